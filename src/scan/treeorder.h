// The sorted order of a walked image, built from the walk's own structure instead of
// comparing whole paths.
//
// A walk takes a directory's files, in the order listed, before the trees of its
// subdirectories, so every directory's subtree is one run of entries. Sorted by
// compare(), the entries of a run are its files and its subdirectories together in the
// order of their names, a subdirectory's name counting as followed by the separator,
// each subdirectory standing for its own run, sorted alike. So the order comes from small
// sorts of the names of each directory (rank_names(), on the thread that listed it), one
// step a directory that gives each entry of its run its place (place_directory()), and,
// over the trees of the walk, one step that turns those into places among all the
// entries (order_runs()), merging trees that overlap; then one permutation moves every
// entry to its place (permute_entries()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/entry.h"

namespace zantor {

// One name of a directory's listing: a file's or a subdirectory's.
struct ListedName {
  std::string_view name;
  bool directory = false;
};

// Orders two names of one directory as compare() orders the paths of their entries:
// byte by byte as unsigned values, a prefix first, a subdirectory's name followed by the
// separator (so "b.txt" < "b/" < "b0"). Negative, zero or positive.
int compare_listed(const ListedName& a, const ListedName& b);

// ranks[i] becomes the place of names[i] among all of `names` in compare_listed() order
// (equal names in either order). `sorted` is room the caller keeps from one call to the
// next. False when two subdirectories have one name (a file system may list a name
// twice): their trees' entries then interleave, and the runs of this directory cannot be
// placed one after another. Throws std::bad_alloc.
bool rank_names(std::span<const ListedName> names, std::span<uint32_t> ranks,
                std::vector<uint32_t>& sorted);

// A subdirectory's run within its parent's: its rank among the parent's names, and how
// many entries its tree gave.
struct PlacedRun {
  uint32_t rank = 0;
  uint32_t size = 0;
};

// Places the run of one directory. `run` holds the ranks of its `files` files, in the
// order walked, then the runs of its subdirectories, in the order walked (`subdirectories`,
// their ranks among the same names), each already placed within itself: places 0 to its
// size - 1. Afterwards every entry of `run` holds its place in the sorted run. `room` is
// kept by the caller from one call to the next. Throws std::bad_alloc.
void place_directory(std::span<uint32_t> run, size_t files,
                     std::span<const PlacedRun> subdirectories, std::vector<uint32_t>& room);

// One tree's run of entries in the walk: `size` entries from `start`, each holding its
// place within the tree's sorted run.
struct TreeRun {
  size_t start = 0;
  size_t size = 0;
};

// Turns the places of the trees' runs, which together cover `places` (one for each of
// `entries`, fewer than 2^31), into places among all the entries in compare() order:
// places[i] becomes where entry i goes. Trees whose runs overlap (a tree nested in
// another, or the same tree twice) are merged by comparing their entries, whose crc (0,
// as the walk leaves it) holds where each goes meanwhile and is 0 again afterwards;
// entries of equal name come in either order. Throws std::bad_alloc.
void order_runs(std::span<FileEntry> entries, std::vector<uint32_t>& places,
                std::span<const TreeRun> runs);

// Moves every entry i to place places[i], in place; `places` is a permutation of
// 0..entries.size()-1. Throws std::bad_alloc.
void permute_entries(std::span<FileEntry> entries, const std::vector<uint32_t>& places);

}  // namespace zantor
