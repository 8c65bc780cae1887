// The pending listing (BASELINE): what differs from the baseline and is not accepted yet,
// in the layout of the change listing, after it.
#pragma once

#include <string>

#include "core/changes.h"
#include "outputs/listing.h"

namespace zantor {

class StandardStreams;

// The words of the configuration's pending line.
inline constexpr const char* kConfigChangedLine =
    "configuration changed since the baseline was accepted";

// On the console, and in the report file when it is open: "\nNot accepted yet since
// DATE:\n\n" (DATE the baseline's, ISO 8601 UTC) and the lines of the pending added,
// deleted and changed files in the listing's formats (with their watched lines; in the
// report under the change listing's "Files added:", "Files deleted:" and "Files
// changed:"), then the configuration's line when it changed; nothing of it when nothing
// is pending. Then, in both, the summary line "Pending since DATE: N".
void listpending(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const Pending& pending, ReportFile& report);

// The pending lines alone, in the console's formats (zantor --pending).
std::string pending_text(const LineFormats& formats, const Pending& pending);

}  // namespace zantor
