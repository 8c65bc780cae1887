// Moves: a file found under another name than the previous run recorded it.
#pragma once

#include "core/changes.h"

namespace zantor {

// Pairs the old paths of `lists` (deleted entries, and the previous records of changed
// pairs whose device or inode differ) with the new paths (added entries, and the current
// records of those changed pairs) that hold the same file: the same device and inode, both
// recorded (the inode word in both images), the same stored size, and the same checksum
// where both have one. Each end is paired at most once; an old path takes the first new
// path of its file in list order (added before changed). Fills `lists.moved` (in the
// order of the old paths), the marks of the added and deleted lists, and
// `moves_sought`; nothing more when either image lacks the inode word. Throws
// std::bad_alloc.
void find_moves(ChangeLists& lists);

}  // namespace zantor
