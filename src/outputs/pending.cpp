#include "outputs/pending.h"

#include "core/time.h"
#include "core/verdict.h"
#include "platform/platform.h"
#include "text/display.h"

namespace zantor {

namespace {

// The verdict lines of item `i` of one of the lists, where the run judged what is pending
// (PACKAGES), then the KNOWN file's line.
std::string verdict_of(const std::vector<ChangeVerdict>& verdicts, size_t i,
                       const std::string* known = nullptr) {
  std::string lines = i < verdicts.size() ? verdict_lines(verdicts[i]) : std::string();
  if (known != nullptr) lines += "    known: " + shown(*known) + "\n";
  return lines;
}

// The lines of the pending files; with `sections`, under the report's headings of the
// change listing.
std::string pending_lines(const LineFormats& formats, const Pending& pending, bool sections) {
  const ChangeLists& lists = pending.lists;
  std::string out;
  if (pending.count() > 0) {
    out += "\nNot accepted yet since " + iso8601_from_seconds(pending.baselineTime) + ":\n\n";
    if (sections) out += "Files added:\n\n";
    for (size_t i = 0; i < lists.addedList.size(); ++i) {
      out += fmtdata(formats.added, lists.addedList[i]);
      out += verdict_of(lists.verdicts.added, i, lists.known.of_added(i));
    }
    if (sections) out += "\nFiles deleted:\n\n";
    for (size_t i = 0; i < lists.deletedList.size(); ++i) {
      out += fmtdata(formats.deleted, lists.deletedList[i]);
      out += verdict_of(lists.verdicts.deleted, i);
    }
    if (sections) out += "\nFiles changed:\n\n";
    const std::vector<FileEntry>& changed = lists.changedList;
    for (size_t i = 0; i + 1 < changed.size(); i += 2) {
      out += fmtdata(formats.changed_old, changed[i]);
      out += fmtdata(formats.changed_new, changed[i + 1]);
      if (const unsigned differs = lists.watched_differs(i / 2); differs != 0)
        out += watched_lines(differs, lists.watched.previous.get(i / 2),
                             lists.watched.current.get(i / 2));
      out += verdict_of(lists.verdicts.changed, i / 2, lists.known.of_changed(i / 2));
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
