// The outcome of change detection, as the listings, the change data file and the JSON
// report all read it: three lists of entries, and the fields in which two records of one
// path differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry.h"
#include "watch.h"

namespace zantor {

struct RunSettings;

// What WATCH and HASH recorded of the listed entries, copied out of the two images so
// that it stays with the lists whatever is later done to the images. A table is empty
// when its image holds no watched values; then so is every list of it.
struct WatchedLists {
  WatchTable added;     // one record per entry of addedList, in the current image's words
  WatchTable deleted;   // one per entry of deletedList, in the previous image's words
  WatchTable previous;  // one per changed pair: its previous record
  WatchTable current;   // one per changed pair: its current record
  // One per changed pair: the WatchWord bits whose values differ (0 when only the
  // stored fields do). Empty when the two images have no word in common.
  std::vector<uint16_t> differs;
};

// The three lists of change detection. `changedList` holds two records per changed
// file: the previous one, then the current one.
struct ChangeLists {
  std::vector<FileEntry> addedList;
  std::vector<FileEntry> deletedList;
  std::vector<FileEntry> changedList;
  WatchedLists watched;
  // The names of listed entries that were read from an image that is not held whole
  // (deleted files of a previous image compared as it was read).
  NameStore names;
  // The WatchWord bits of changed pair `pair` (its index in changedList / 2) whose values
  // differ; 0 when none or nothing is compared.
  unsigned watched_differs(size_t pair) const {
    return pair < watched.differs.size() ? watched.differs[pair] : 0;
  }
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

// The words of `words` (WatchWord bits) whose values differ between two records of one
// path. A value is compared only when both records have it (their `have` bits): a link
// target only between two links whose targets were read, a hash only between two files
// that were hashed. `inode` stands for any of device, inode and link count; `xattrs` for
// the digest of the attributes or the SELinux label (a label only one side has differs).
unsigned differing_watched(unsigned words, const Watched& previous, const Watched& current);

}  // namespace zantor
