#include "compare/moves.h"

#include <algorithm>
#include <tuple>

namespace zantor {

namespace {

// A new path of a file: an added entry, or the current record of a changed pair.
struct Candidate {
  uint64_t device;
  uint64_t inode;
  bool changed;
  uint32_t index;
};

bool before(const Candidate& a, const Candidate& b) {
  return std::tie(a.device, a.inode, a.changed, a.index) <
         std::tie(b.device, b.inode, b.changed, b.index);
}

// As the comparison of one path takes a file for unchanged: the same size and time, and
// the same CRC-32 and hash where both records have one. A rename keeps them all; a new
// file given a freed inode number seldom does.
bool same_contents(const FileEntry& a, const FileEntry& b, const Watched& old_record,
                   unsigned old_words, const Watched& new_record, unsigned new_words) {
  if (a.size != b.size || a.wr_time != b.wr_time || a.wr_date != b.wr_date) return false;
  if ((a.attrib & ATTRIB_HAS_CRC) && (b.attrib & ATTRIB_HAS_CRC) && a.crc != b.crc) return false;
  const size_t hash_bytes = hash_size(old_words);
  if ((old_record.have & new_record.have & kHaveHash) && hash_bytes != 0 &&
      hash_bytes == hash_size(new_words) &&
      !std::equal(old_record.hash.begin(), old_record.hash.begin() + hash_bytes,
                  new_record.hash.begin()))
    return false;
  return true;
}

// Whether changed pair `pair` names another file now: both records hold the device and
// inode, and they differ.
bool replaced(const ChangeLists& lists, size_t pair, Watched& previous, Watched& current) {
  previous = lists.watched.previous.get(pair);
  current = lists.watched.current.get(pair);
  return (previous.have & current.have & kHaveStat) &&
         (previous.device != current.device || previous.inode != current.inode);
}

}  // namespace

void find_moves(ChangeLists& lists) {
  lists.moved.clear();
  lists.moved_added.clear();
  lists.moved_deleted.clear();
  const WatchedLists& w = lists.watched;
  lists.moves_sought = (w.added.words() & kWatchInode) && (w.deleted.words() & kWatchInode);
  if (!lists.moves_sought) return;
  const size_t pairs = lists.changedList.size() / 2;
  if (w.added.size() != lists.addedList.size() || w.deleted.size() != lists.deletedList.size() ||
      w.previous.size() != pairs || w.current.size() != pairs)
    return;

  // The new paths by device and inode; each taken once.
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < w.added.size(); ++i) {
    const Watched v = w.added.get(i);
    if (v.have & kHaveStat)
      candidates.push_back({v.device, v.inode, false, static_cast<uint32_t>(i)});
  }
  std::vector<bool> replaced_pair(pairs, false);
  for (size_t p = 0; p < pairs; ++p) {
    Watched previous, current;
    if (!replaced(lists, p, previous, current)) continue;
    replaced_pair[p] = true;
    candidates.push_back({current.device, current.inode, true, static_cast<uint32_t>(p)});
  }
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end(), before);
  std::vector<bool> taken(candidates.size(), false);

  // An old path's record `v` (of `entry`): the first free new path of its file, if any.
  const auto pair_with = [&](const Watched& v, unsigned v_words, const FileEntry& entry,
                             MovedFile move) {
    auto it = std::lower_bound(candidates.begin(), candidates.end(),
                               Candidate{v.device, v.inode, false, 0}, before);
    for (; it != candidates.end() && it->device == v.device && it->inode == v.inode; ++it) {
      const size_t k = static_cast<size_t>(it - candidates.begin());
      if (taken[k]) continue;
      if (move.from_changed && it->changed && it->index == move.from) continue;
      const FileEntry& to = it->changed ? lists.changedList[2 * it->index + 1]
                                        : lists.addedList[it->index];
      const Watched to_record = it->changed ? w.current.get(it->index) : w.added.get(it->index);
      const unsigned to_words = it->changed ? w.current.words() : w.added.words();
      if (!same_contents(entry, to, v, v_words, to_record, to_words)) continue;
      taken[k] = true;
      move.to = it->index;
      move.to_changed = it->changed;
      lists.moved.push_back(move);
      return;
    }
  };
  for (size_t d = 0; d < w.deleted.size(); ++d) {
    const Watched v = w.deleted.get(d);
    if (v.have & kHaveStat)
      pair_with(v, w.deleted.words(), lists.deletedList[d],
                {static_cast<uint32_t>(d), 0, false, false});
  }
  for (size_t p = 0; p < pairs; ++p)
    if (replaced_pair[p])
      pair_with(w.previous.get(p), w.previous.words(), lists.changedList[2 * p],
                {static_cast<uint32_t>(p), 0, true, false});
  if (lists.moved.empty()) return;

  std::stable_sort(lists.moved.begin(), lists.moved.end(),
                   [&](const MovedFile& a, const MovedFile& b) {
                     return compare(lists.moved_from(a), lists.moved_from(b)) < 0;
                   });
  lists.moved_added.assign(lists.addedList.size(), false);
  lists.moved_deleted.assign(lists.deletedList.size(), false);
  for (const MovedFile& m : lists.moved) {
    if (!m.to_changed) lists.moved_added[m.to] = true;
    if (!m.from_changed) lists.moved_deleted[m.from] = true;
  }
}

}  // namespace zantor
