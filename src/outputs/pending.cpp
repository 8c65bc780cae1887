#include "outputs/pending.h"

#include "core/time.h"
#include "platform/platform.h"

namespace zantor {

namespace {

// The lines of the pending files; with `sections`, under the report's headings of the
// change listing.
std::string pending_lines(const LineFormats& formats, const Pending& pending, bool sections) {
  const ChangeLists& lists = pending.lists;
  std::string out;
  if (pending.count() > 0) {
    out += "\nNot accepted yet since " + iso8601_from_seconds(pending.baselineTime) + ":\n\n";
    if (sections) out += "Files added:\n\n";
    for (const FileEntry& e : lists.addedList) out += fmtdata(formats.added, e);
    if (sections) out += "\nFiles deleted:\n\n";
    for (const FileEntry& e : lists.deletedList) out += fmtdata(formats.deleted, e);
    if (sections) out += "\nFiles changed:\n\n";
    const std::vector<FileEntry>& changed = lists.changedList;
    for (size_t i = 0; i + 1 < changed.size(); i += 2) {
      out += fmtdata(formats.changed_old, changed[i]);
      out += fmtdata(formats.changed_new, changed[i + 1]);
      if (const unsigned differs = lists.watched_differs(i / 2); differs != 0)
        out += watched_lines(differs, lists.watched.previous.get(i / 2),
                             lists.watched.current.get(i / 2));
    }
    if (pending.configChanged) {
      if (sections) out += "\n";
      out += std::string("  ") + kConfigChangedLine + "\n";
    }
  }
  out += "\nPending since " + iso8601_from_seconds(pending.baselineTime) + ": " +
         std::to_string(pending.count()) + "\n";
  return out;
}

}  // namespace

std::string pending_text(const LineFormats& formats, const Pending& pending) {
  return pending_lines(formats, pending, false);
}

void listpending(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const Pending& pending, ReportFile& report) {
  platform.out(pending_text(screen, pending));
  if (report.is_open()) report.write(pending_lines(report_formats, pending, true));
}

}  // namespace zantor
