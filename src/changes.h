// The outcome of change detection, as the listings, the change data file and the JSON
// report all read it: three lists of entries, and the fields in which two records of one
// path differ.
#pragma once

#include <vector>

#include "entry.h"

namespace zantor {

struct RunSettings;

// The three lists of change detection. `changedList` holds two records per changed
// file: the previous one, then the current one.
struct ChangeLists {
  std::vector<FileEntry> addedList;
  std::vector<FileEntry> deletedList;
  std::vector<FileEntry> changedList;
};

// The exit status of a run that completed: the CHANGESTATUS value of `settings` when it
// has one and `changes` lists an added, deleted or changed file, else 0. `changes` is
// null for a first run (no previous image), which lists no change. A failed run's status
// is 1 whatever this says.
int complete_run_status(const RunSettings& settings, const ChangeLists* changes);

// The fields in which two records of one path differ: size, time (and date), the
// attribute bits without ATTRIB_HAS_CRC, and the checksums where both have one.
enum : unsigned {
  kDiffersSize = 1,
  kDiffersTime = 2,
  kDiffersAttributes = 4,
  kDiffersCrc = 8,
};
unsigned differing_fields(const FileEntry& previous, const FileEntry& current);

// True when two records of one path differ in any of those fields.
bool entries_differ(const FileEntry& previous, const FileEntry& current);

}  // namespace zantor
