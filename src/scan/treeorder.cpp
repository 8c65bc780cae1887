#include "scan/treeorder.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/permute.h"
#include "platform/platform.h"

namespace zantor {

int compare_listed(const ListedName& a, const ListedName& b) {
  // Byte by byte: the names of one directory are short, and most differ early.
  const size_t common = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a.name[i]);
    const auto y = static_cast<unsigned char>(b.name[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // One name begins the other: what follows decides, the separator after a directory's
  // name, nothing after a file's (nothing comes first).
  auto at = [](const ListedName& n, size_t i) -> int {
    if (i < n.name.size()) return static_cast<unsigned char>(n.name[i]);
    return i == n.name.size() && n.directory ? static_cast<unsigned char>(kSeparator) : -1;
  };
  for (size_t i = common;; ++i) {
    const int x = at(a, i);
    const int y = at(b, i);
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

bool rank_names(std::span<const ListedName> names, std::span<uint32_t> ranks,
                std::vector<uint32_t>& sorted) {
  sorted.resize(names.size());
  std::iota(sorted.begin(), sorted.end(), 0u);
  std::sort(sorted.begin(), sorted.end(), [names](uint32_t a, uint32_t b) {
    return compare_listed(names[a], names[b]) < 0;
  });
  bool placeable = true;
  for (size_t r = 0; r < sorted.size(); ++r) {
    ranks[sorted[r]] = static_cast<uint32_t>(r);
    // Equal names are next to each other; a file and a subdirectory are never equal.
    if (r > 0 && names[sorted[r]].directory &&
        compare_listed(names[sorted[r - 1]], names[sorted[r]]) == 0)
      placeable = false;
  }
  return placeable;
}

void place_directory(std::span<uint32_t> run, size_t files,
                     std::span<const PlacedRun> subdirectories, std::vector<uint32_t>& room) {
  // Where each name's entries begin, by rank: a file is one entry, a subdirectory as
  // many as its tree gave.
  std::vector<uint32_t>& begins = room;
  begins.assign(files + subdirectories.size(), 1);
  for (const PlacedRun& sub : subdirectories) begins[sub.rank] = sub.size;
  uint32_t at = 0;
  for (uint32_t& begin : begins) at += std::exchange(begin, at);
  for (size_t i = 0; i < files; ++i) run[i] = begins[run[i]];
  // Each subdirectory's entries move with it, by where it begins.
  size_t from = files;
  for (const PlacedRun& sub : subdirectories) {
    if (const uint32_t shift = begins[sub.rank]; shift != 0)
      for (uint32_t& place : run.subspan(from, sub.size)) place += shift;
    from += sub.size;
  }
}

namespace {

// Turns the permutation `p` (what is at i goes to p[i]) into its inverse (p[k] is what
// goes to k), in place, one cycle at a time; the top bit marks what is done.
void invert(std::vector<uint32_t>& p) {
  constexpr uint32_t kDone = 1u << 31;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] & kDone) continue;
    auto prev = static_cast<uint32_t>(i);
    uint32_t next = p[i];
    while (next != i) {
      const uint32_t after = p[next];
      p[next] = prev | kDone;
      prev = next;
      next = after;
    }
    p[i] = prev | kDone;
  }
  for (uint32_t& v : p) v &= ~kDone;
}

// A tree's run and where its entries go.
struct Tree {
  size_t start = 0;
  size_t size = 0;
  size_t first = 0;  // the entry at its first place, and at its last
  size_t last = 0;
  size_t base = 0;   // where its first place goes in the order
};

// Merges the trees of one group, whose sorted runs follow one another in `order` (place
// k: the entry that is there), from the first's base on: each entry's crc becomes where
// it goes.
void merge(std::span<FileEntry> entries, std::vector<uint32_t>& order,
           std::span<const Tree> group) {
  struct Cursor {
    size_t at;
    size_t end;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(group.size());
  for (const Tree& tree : group) cursors.push_back({tree.base, tree.base + tree.size});
  auto after = [&](const Cursor& a, const Cursor& b) {
    return compare(entries[order[a.at]], entries[order[b.at]]) > 0;
  };
  std::make_heap(cursors.begin(), cursors.end(), after);
  auto to = static_cast<uint32_t>(group.front().base);
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), after);
    Cursor& next = cursors.back();
    entries[order[next.at]].crc = to++;
    if (++next.at == next.end)
      cursors.pop_back();
    else
      std::push_heap(cursors.begin(), cursors.end(), after);
  }
}

}  // namespace

void order_runs(std::span<FileEntry> entries, std::vector<uint32_t>& places,
                std::span<const TreeRun> runs) {
  std::vector<Tree> trees;
  for (const TreeRun& run : runs)
    if (run.size > 0) trees.push_back({run.start, run.size});
  // Trees one after another in the order of their first entries, each group of trees
  // that overlap merged in its place. A tree overlaps the group before it when its first
  // entry sorts before the group's last one; one that begins with the group's last name
  // may follow it, as entries of equal name come in either order.
  std::vector<std::span<const Tree>> groups;
  if (trees.size() > 1) {
    for (Tree& tree : trees) {
      for (size_t i = tree.start; i < tree.start + tree.size; ++i) {
        if (places[i] == 0) tree.first = i;
        if (places[i] == tree.size - 1) tree.last = i;
      }
    }
    std::stable_sort(trees.begin(), trees.end(), [entries](const Tree& a, const Tree& b) {
      return compare_less(entries[a.first], entries[b.first]);
    });
    size_t group = 0;   // where the group begins among the trees
    size_t last = 0;    // its last entry
    size_t base = 0;
    for (size_t t = 0; t < trees.size(); ++t) {
      Tree& tree = trees[t];
      if (t == 0 || compare(entries[tree.first], entries[last]) >= 0) {
        if (t - group > 1) groups.emplace_back(trees.data() + group, t - group);
        group = t;
        last = tree.last;
      } else if (compare_less(entries[last], entries[tree.last])) {
        last = tree.last;
      }
      tree.base = base;
      base += tree.size;
    }
    if (trees.size() - group > 1) groups.emplace_back(trees.data() + group, trees.size() - group);
  }
  for (const Tree& tree : trees) {
    if (tree.base == 0) continue;
    for (size_t i = tree.start; i < tree.start + tree.size; ++i)
      places[i] += static_cast<uint32_t>(tree.base);
  }
  if (groups.empty()) return;
  // The merges read each tree's entries in their order: what is at each place, for a
  // while. Then the places again, those of merged trees from their entries' crc.
  invert(places);
  for (std::span<const Tree> group : groups) merge(entries, places, group);
  invert(places);
  for (std::span<const Tree> group : groups) {
    for (const Tree& tree : group) {
      for (size_t i = tree.start; i < tree.start + tree.size; ++i)
        places[i] = std::exchange(entries[i].crc, 0);
    }
  }
}

void permute_entries(std::span<FileEntry> entries, const std::vector<uint32_t>& places) {
  FileEntry carried;
  move_to_places(
      places, [&](size_t i) { carried = entries[i]; },
      [&](size_t k) { std::swap(carried, entries[k]); },
      [&](size_t i) { __builtin_prefetch(&entries[i]); });
}

}  // namespace zantor
