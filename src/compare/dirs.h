// The directories of two images (the word dirs): which were added, deleted or changed.
#pragma once

#include <string>
#include <vector>

#include "core/changes.h"
#include "core/entry.h"
#include "text/rules.h"

namespace zantor {

// The words in which two records of one directory are compared: owner, mode, inode
// (device and inode number; not the link count, which its subdirectories make), the
// attributes and the flags. Its times and size change with every file made or removed in
// it, which is listed as such.
inline constexpr unsigned kDirectoryWords =
    kWatchOwner | kWatchMode | kWatchInode | kWatchXattrs | kWatchXattrNames | kWatchFlags;

// Compares the directories of `previous` and `current` (both in compare order) into
// `lists.dirs`, when both images hold the word dirs; a directory of the previous image at
// or below a path not walked (`unwalked`) is not taken for deleted, and one whose path
// (ending in the separator) EXCLUDE matches is not listed. The names are copied into
// `lists.names`. With `rules`, a changed directory is compared only in the words the
// WATCH lines give its path (without the separator) and not in those IGNORE takes away.
// Throws std::bad_alloc.
void find_directory_changes(const Image& previous, const Image& current,
                            const UnwalkedPaths& unwalked,
                            const std::vector<std::string>& excludeList, ChangeLists& lists,
                            const PathRules* rules = nullptr);

}  // namespace zantor
