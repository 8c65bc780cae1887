// A file the run writes for other programs and replaces in one step, as it does the change
// data file and the JSON report: looked at again by the rule for outputs just before it is
// written, then written to a temporary file beside it (AtomicFile) that takes its name only
// once it is complete on the disk, so that a reader finds the old file or the whole new one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

// What an output is called in the messages of its failures.
struct OutputTexts {
  std::string_view refused_as;  // what a refusal begins with: "JSONREPORT"
  std::string shown_path;       // its path as shown to a person
  std::string writing;          // "on ... writing ...": looking at it, making, writing, flushing
  std::string directory_flush;  // "on ... directory flush ...": the flush of its directory
  std::string renaming;         // "on ... renaming ...": the rename onto its path
};

// Looks at what is at `path` (ReportTargets::look_at_output()) as the run is about to write
// there: the name may have been given to another file since the run looked at its outputs.
// `there` receives what was found. A failure to look is error(err, texts.writing); what the
// rule for outputs refuses is output_refusal(texts.refused_as, texts.shown_path, ...), and
// is then neither written nor replaced.
Status look_before_writing(ReportTargets& targets, const std::string& path,
                           const OutputTexts& texts, OutputTarget& there);

// Replaces the file at `path` in one step (AtomicFile, CommitKind::kReplace): a temporary
// file beside it, made with `permissions`, takes the contents from `write` (0, or the
// errno value of the write that failed), is flushed to the disk and renamed over `path`,
// the directory flushed before and after the rename. A failure is error(err, ...) with
// texts.directory_flush for a flush of the directory, texts.renaming for the rename, and
// texts.writing for the rest; no temporary file is left.
Status replace_output(OwnFiles& files, const std::string& path, unsigned permissions,
                      const OutputTexts& texts, const std::function<int(OutputFile&)>& write);

}  // namespace zantor
