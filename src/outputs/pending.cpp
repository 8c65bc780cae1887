#include "outputs/pending.h"

#include "core/time.h"
#include "platform/platform.h"

namespace zantor {

std::string pending_text(const LineFormats& formats, const Pending& pending) {
  const ChangeLists& lists = pending.lists;
  std::string out;
  if (pending.count() > 0) {
    out += "\nNot accepted yet since " + iso8601_from_seconds(pending.baselineTime) + ":\n\n";
    for (const FileEntry& e : lists.addedList) out += fmtdata(formats.added, e);
    for (const FileEntry& e : lists.deletedList) out += fmtdata(formats.deleted, e);
    const std::vector<FileEntry>& changed = lists.changedList;
    for (size_t i = 0; i + 1 < changed.size(); i += 2) {
      out += fmtdata(formats.changed_old, changed[i]);
      out += fmtdata(formats.changed_new, changed[i + 1]);
      if (const unsigned differs = lists.watched_differs(i / 2); differs != 0)
        out += watched_lines(differs, lists.watched.previous.get(i / 2),
                             lists.watched.current.get(i / 2));
    }
    if (pending.configChanged) out += std::string("  ") + kConfigChangedLine + "\n";
  }
  out += "\nPending since " + iso8601_from_seconds(pending.baselineTime) + ": " +
         std::to_string(pending.count()) + "\n";
  return out;
}

void listpending(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const Pending& pending, ReportFile& report) {
  platform.out(pending_text(screen, pending));
  if (report.is_open()) report.write(pending_text(report_formats, pending));
}

}  // namespace zantor
