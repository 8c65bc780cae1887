// The change data file, diffdata.znt, for other programs. Its layout and its encoder are
// in formats.h.
#pragma once

#include <vector>

#include "core/changes.h"
#include "core/entry.h"
#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

// Writes the change data file to a new file in the current directory and renames it
// over "diffdata.znt", so a reader sees the old file or the whole new one; the directory
// is flushed before and after the rename. A file there that the rule for outputs refuses
// (ReportTargets) is not replaced: "The change data file diffdata.znt is refused: it ...".
Status writediffdata(ReportTargets& targets, OwnFiles& files, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes);

}  // namespace zantor
