// The duplicate finder: entries of one base name that agree on the chosen properties.
#pragma once

#include <functional>
#include <vector>

#include "core/entry.h"
#include "core/settings.h"
#include "core/status.h"

namespace zantor {

class StandardStreams;

// Orders two entries by base name (the part after the last separator), byte by byte.
int comparefname(const FileEntry& a, const FileEntry& b);

// Whether two entries of one base name agree on every property selected in `criteria`.
bool dupes_match(const FileEntry& a, const FileEntry& b, unsigned criteria);

// Makes room for `duplicateList` (a failure prints nothing), prints "Scaning for
// duplicates...\n" and calls `begun` when it is set (the run writes the report's heading
// there), then sorts `current` by base name (stable, so equal names keep their path
// order) and fills `duplicateList`.
Status finddupes(StandardStreams& platform, Image& current, const RunSettings& settings,
                 const std::function<void()>& begun, std::vector<FileEntry>& duplicateList);

}  // namespace zantor
