// Change detection: the merge of two images into the lists, the watched values it
// compares, and what the current image keeps of the previous one.
#include "compare/change_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "fake/fake_platform.h"
#include "outputs/listing.h"
#include "text/patmat.h"
#include "util/file_bytes.h"
#include "util/watched.h"

namespace zantor {
namespace {

using testing::FakePlatform;
using testing::dated_entry;
using testing::kWatchTime;
using testing::watched_values;

Image image_of(std::vector<FileEntry> entries) {
  Image image;
  image.entries = std::move(entries);
  return image;
}

std::vector<std::string> names_of(const std::vector<FileEntry>& list) {
  std::vector<std::string> names;
  for (const FileEntry& e : list) names.emplace_back(e.name);
  return names;
}

// --- Change detection ----------------------------------------------------------------------

TEST(EntriesDiffer, TestsEveryFieldAndTheChecksumOnlyWhenBothHaveOne) {
  const FileEntry base = dated_entry("p", 10, 0x2821, 0x1000, 0x20, 0);
  struct Case {
    const char* what;
    FileEntry previous, current;
    bool differ;
  } cases[] = {
      {"same", base, base, false},
      {"size", base, dated_entry("p", 11, 0x2821, 0x1000, 0x20), true},
      {"time", base, dated_entry("p", 10, 0x2821, 0x1001, 0x20), true},
      {"date", base, dated_entry("p", 10, 0x2822, 0x1000, 0x20), true},
      {"archive bit cleared", base, dated_entry("p", 10, 0x2821, 0x1000, 0x00), true},
      {"read-only bit set", base, dated_entry("p", 10, 0x2821, 0x1000, 0x21), true},
      {"checksums differ", dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 1),
       dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 2), true},
      {"checksums equal", dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 7),
       dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 7), false},
      {"checksum gained", base, dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 0x1234), false},
      {"checksum lost", dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 0x1234), base, false},
      {"stale crc without the flag", dated_entry("p", 10, 0x2821, 0x1000, 0x20, 5),
       dated_entry("p", 10, 0x2821, 0x1000, 0xA0, 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.differ, entries_differ(c.previous, c.current));
  }
}

TEST(FindChanges, SortsFilesIntoDeletedChangedAndAddedPairsOldFirst) {
  FakePlatform fake;
  Image previous = image_of({dated_entry("/t/a", 1), dated_entry("/t/b", 2), dated_entry("/t/c", 3),
                             dated_entry("/t/d", 4), dated_entry("/t/gone", 5)});
  Image current = image_of({dated_entry("/t/b", 20), dated_entry("/t/c", 3), dated_entry("/t/d", 40),
                            dated_entry("/t/e", 5), dated_entry("/t/f", 6)});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  EXPECT_EQ("Comparing...\n", fake.output);
  EXPECT_EQ((std::vector<std::string>{"/t/a", "/t/gone"}), names_of(lists.deletedList));
  EXPECT_EQ((std::vector<std::string>{"/t/e", "/t/f"}), names_of(lists.addedList));
  ASSERT_EQ(4u, lists.changedList.size());  // two files: last index 3
  EXPECT_EQ((std::vector<std::string>{"/t/b", "/t/b", "/t/d", "/t/d"}),
            names_of(lists.changedList));
  EXPECT_EQ(2u, lists.changedList[0].size);  // previous record first
  EXPECT_EQ(20u, lists.changedList[1].size);
  EXPECT_EQ(4u, lists.changedList[2].size);
  EXPECT_EQ(40u, lists.changedList[3].size);
  // The records are copies that share the images' name strings.
  EXPECT_EQ(previous.entries[0].name.data(), lists.deletedList[0].name.data());
  EXPECT_EQ(current.entries[0].name.data(), lists.changedList[1].name.data());
}

TEST(FindChanges, ExclusionHidesFromEveryListRegardlessOfCase) {
  FakePlatform fake;
  Image previous = image_of({dated_entry("/t/Keep.log", 1), dated_entry("/t/old.LOG", 1),
                             dated_entry("/t/x.txt", 1)});
  Image current = image_of({dated_entry("/t/Keep.log", 2), dated_entry("/t/new.log", 1),
                            dated_entry("/t/x.txt", 1)});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {"*.LOG"}, lists).failed());
  EXPECT_TRUE(lists.addedList.empty());
  EXPECT_TRUE(lists.deletedList.empty());
  EXPECT_TRUE(lists.changedList.empty());
}

TEST(FindChanges, ARenameOrACaseChangeIsADeletionAndAnAddition) {
  FakePlatform fake;
  Image previous = image_of({dated_entry("/t/Report.txt", 5), dated_entry("/t/a.txt", 1)});
  Image current = image_of({dated_entry("/t/b.txt", 1), dated_entry("/t/report.txt", 5)});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  EXPECT_EQ((std::vector<std::string>{"/t/Report.txt", "/t/a.txt"}), names_of(lists.deletedList));
  EXPECT_EQ((std::vector<std::string>{"/t/b.txt", "/t/report.txt"}), names_of(lists.addedList));
  EXPECT_TRUE(lists.changedList.empty());
}

TEST(FindChanges, EmptyImages) {
  FakePlatform fake;
  Image empty;
  Image some = image_of({dated_entry("/t/a"), dated_entry("/t/b"), dated_entry("/t/skip.tmp")});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, empty, some, {"*.TMP"}, lists).failed());
  EXPECT_EQ((std::vector<std::string>{"/t/a", "/t/b"}), names_of(lists.addedList));
  EXPECT_TRUE(lists.deletedList.empty());
  EXPECT_TRUE(lists.changedList.empty());

  ASSERT_FALSE(findchanges(fake, some, empty, {"*.TMP"}, lists).failed());
  EXPECT_EQ((std::vector<std::string>{"/t/a", "/t/b"}), names_of(lists.deletedList));
  EXPECT_TRUE(lists.addedList.empty());
  EXPECT_TRUE(lists.changedList.empty());
}

TEST(FindChanges, FindsEveryPathInALargeImage) {
  // Binary search over many entries, with every third file changed.
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("/t/f" + std::to_string(1000 + i));
  Image previous, current;
  for (int i = 0; i < 1000; ++i) {
    previous.entries.push_back(dated_entry(names[i], 1));
    current.entries.push_back(dated_entry(names[i], i % 3 == 0 ? 2 : 1));
  }
  FakePlatform fake;
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  EXPECT_TRUE(lists.addedList.empty());
  EXPECT_TRUE(lists.deletedList.empty());
  EXPECT_EQ(2u * 334, lists.changedList.size());
}

// What change detection lists, worked out the plain way: each previous entry looked up
// by binary search among the current ones (the first of its path), each current entry
// looked up among the previous ones.
ChangeLists lists_by_search(const Image& previous, const Image& current,
                            const std::vector<std::string>& excludes) {
  auto find = [](const Image& image, const FileEntry& key) -> const FileEntry* {
    auto it = std::lower_bound(image.entries.begin(), image.entries.end(), key, compare_less);
    return it == image.entries.end() || compare(*it, key) != 0 ? nullptr : &*it;
  };
  ChangeLists lists;
  for (const FileEntry& old_entry : previous.entries) {
    const FileEntry* new_entry = find(current, old_entry);
    if (isvalid(old_entry.name, excludes)) continue;
    if (new_entry == nullptr) {
      lists.deletedList.push_back(old_entry);
    } else if (entries_differ(old_entry, *new_entry)) {
      lists.changedList.push_back(old_entry);
      lists.changedList.push_back(*new_entry);
    }
  }
  for (const FileEntry& new_entry : current.entries)
    if (find(previous, new_entry) == nullptr && !isvalid(new_entry.name, excludes))
      lists.addedList.push_back(new_entry);
  return lists;
}

// Every field of two lists, names and records alike; `same_names`: the names are those
// of the images themselves.
void expect_same_list(const std::vector<FileEntry>& want, const std::vector<FileEntry>& got,
                      bool same_names = true) {
  ASSERT_EQ(names_of(want), names_of(got));
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(want[k].size, got[k].size) << want[k].name;
    if (same_names) {
      EXPECT_EQ(want[k].name.data(), got[k].name.data()) << "the record of another image";
    }
  }
}

// The lists of a finder handed `previous` as a loader hands an image without watched
// records over: one entry at a time, each name valid only during its call.
ChangeLists lists_streamed(const Image& previous, const Image& current,
                           const std::vector<std::string>& excludes) {
  ChangeFinder finder(current, excludes);
  EXPECT_TRUE(finder.take_entries(previous.entries.size()));
  std::string scratch;
  for (const FileEntry& old_entry : previous.entries) {
    scratch.assign(old_entry.name);
    FileEntry handed = old_entry;
    handed.name = scratch;
    finder.entry(handed);
    scratch.assign(scratch.size(), '?');  // what the reader's next piece puts there
  }
  EXPECT_FALSE(finder.begin(Image()));  // no records to come, and the entries stay
  finder.end();
  EXPECT_TRUE(finder.ended());
  EXPECT_FALSE(finder.status().failed());
  return finder.take_lists();
}

TEST(FindChanges, TheMergeListsWhatLookingUpEachPathWould) {
  // Random images over a few names, so that paths repeat within an image (two SCAN lines
  // of one tree, or an image that holds a path twice), one is the prefix of another, and
  // the images overlap in every way.
  const std::vector<std::string> pool = {"/t",     "/t/a",   "/t/a.x", "/t/a/b", "/t/ab",
                                         "/t/b",   "/t/b.x", "/t/c",   "/u",     "/u/a.x"};
  uint32_t seed = 20270102;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    auto random_image = [&] {
      Image image;
      const size_t n = next() % 12;
      for (size_t k = 0; k < n; ++k)
        image.entries.push_back(dated_entry(pool[next() % pool.size()], next() % 3));
      std::sort(image.entries.begin(), image.entries.end(), compare_less);
      return image;
    };
    const Image previous = random_image();
    const Image current = random_image();
    const std::vector<std::string> excludes =
        round % 4 == 0 ? std::vector<std::string>{"*.X"} : std::vector<std::string>{};
    const ChangeLists want = lists_by_search(previous, current, excludes);
    FakePlatform fake;
    ChangeLists got;
    ASSERT_FALSE(findchanges(fake, previous, current, excludes, got).failed());
    expect_same_list(want.deletedList, got.deletedList);
    expect_same_list(want.changedList, got.changedList);
    expect_same_list(want.addedList, got.addedList);
    // The same lists from entries handed one at a time, whose names are kept with them.
    const ChangeLists streamed = lists_streamed(previous, current, excludes);
    expect_same_list(want.deletedList, streamed.deletedList, false);
    expect_same_list(want.changedList, streamed.changedList, false);
    expect_same_list(want.addedList, streamed.addedList);
  }
}

TEST(FindChanges, RecordsHandedOneAtATimeGiveTheListsOfTheWholeTable) {
  // The previous image as the loader hands it over: entries, names and pool, and then
  // its records one by one, never kept in its table.
  Image previous = image_of({dated_entry("/t/a"), dated_entry("/t/b"), dated_entry("/t/c"), dated_entry("/t/gone")});
  Image current = image_of({dated_entry("/t/a"), dated_entry("/t/b"), dated_entry("/t/c"), dated_entry("/t/new")});
  previous.watch.reset(kWatchMode | kWatchTarget);
  current.watch.reset(kWatchMode | kWatchTarget);
  const uint32_t old_modes[] = {0100644, 0100644, 0120777, 0100600};
  const uint32_t new_modes[] = {0100644, 0104755, 0120777, 0100644};
  const char* old_targets[] = {"", "", "one", ""};
  const char* new_targets[] = {"", "", "two", ""};
  auto record = [](uint32_t mode, std::string_view target) {
    Watched v;
    v.have = kHaveStat | (target.empty() ? 0 : kHaveTarget);
    v.mode = mode;
    v.target = target;
    return v;
  };
  for (size_t k = 0; k < 4; ++k) {
    ASSERT_TRUE(previous.watch.append(record(old_modes[k], old_targets[k])));
    ASSERT_TRUE(current.watch.append(record(new_modes[k], new_targets[k])));
  }
  FakePlatform fake;
  ChangeLists whole;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, whole).failed());

  Image handed = image_of(previous.entries);
  handed.watch.reset(previous.watch.words());
  handed.watch.assign_pool(previous.watch.pool());
  const std::vector<std::string> no_excludes;
  ChangeFinder finder(current, no_excludes);
  ASSERT_TRUE(finder.begin(handed));
  for (size_t k = 0; k < 4; ++k)
    finder.record(previous.watch.records().data() + k * previous.watch.record_size());
  finder.end();
  ASSERT_TRUE(finder.ended());
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, finder, lists).failed());

  EXPECT_EQ((std::vector<std::string>{"/t/b", "/t/b", "/t/c", "/t/c"}),
            names_of(lists.changedList));
  EXPECT_EQ((std::vector<uint16_t>{kWatchMode, kWatchTarget}), lists.watched.differs);
  for (const auto& [a, b] : {std::pair{&whole.watched.previous, &lists.watched.previous},
                             std::pair{&whole.watched.current, &lists.watched.current},
                             std::pair{&whole.watched.deleted, &lists.watched.deleted},
                             std::pair{&whole.watched.added, &lists.watched.added}}) {
    EXPECT_EQ(a->records(), b->records());
    EXPECT_EQ(a->pool(), b->pool());
  }
  ASSERT_EQ(2u, lists.watched.previous.size());
  EXPECT_EQ("one", lists.watched.previous.get(1).target);
  EXPECT_EQ(0100600u, lists.watched.deleted.get(0).mode);
  EXPECT_EQ(names_of(whole.deletedList), names_of(lists.deletedList));
  EXPECT_EQ(names_of(whole.addedList), names_of(lists.addedList));
}

// --- Watched values --------------------------------------------------------------------------

constexpr unsigned kWatchWords = kWatchAllWords & ~kWatchSha512;

TEST(WatchedChanges, EachValueAloneGivesItsWordAndExactlyItsLines) {
  struct Case {
    const char* what;
    void (*change)(Watched& previous, Watched& current);
    unsigned differs;
    const char* lines;
  } cases[] = {
      {"nothing", [](Watched&, Watched&) {}, 0, ""},
      {"chown", [](Watched&, Watched& c) { c.uid = c.gid = 1000; }, kWatchOwner,
       "    owner 0:0 -> 1000:1000\n"},
      {"chgrp", [](Watched&, Watched& c) { c.gid = 50; }, kWatchOwner, "    owner 0:0 -> 0:50\n"},
      {"chmod u+s", [](Watched&, Watched& c) { c.mode = 0104755; }, kWatchMode,
       "    mode 0755 -> 4755\n"},
      {"chmod g+w", [](Watched&, Watched& c) { c.mode = 0100775; }, kWatchMode,
       "    mode 0755 -> 0775\n"},
      {"file became a link",
       [](Watched& p, Watched& c) {
         p.mode = 0100644;
         c.mode = 0120777;
       },
       kWatchMode, "    mode 100644 -> 120777\n"},
      {"device", [](Watched&, Watched& c) { c.device = 2050; }, kWatchInode,
       "    device 2049 -> 2050\n"},
      {"inode", [](Watched&, Watched& c) { c.inode = 1400; }, kWatchInode,
       "    inode 1311 -> 1400\n"},
      {"hard link added", [](Watched&, Watched& c) { c.links = 2; }, kWatchInode,
       "    links 1 -> 2\n"},
      {"inode and links",
       [](Watched&, Watched& c) {
         c.inode = 1400;
         c.links = 3;
       },
       kWatchInode, "    inode 1311 -> 1400\n    links 1 -> 3\n"},
      {"ctime, nanoseconds",
       [](Watched&, Watched& c) {
         c.ctime_sec = kWatchTime + 1;
         c.ctime_nsec = 0;
       },
       kWatchCtime, "    ctime 2026-12-18T15:00:00.123456789Z -> 2026-12-18T15:00:01.000000000Z\n"},
      {"mtime, nanoseconds alone", [](Watched&, Watched& c) { c.mtime_nsec = 5; }, kWatchMtime,
       "    mtime 2026-12-18T15:00:00.000000000Z -> 2026-12-18T15:00:00.000000005Z\n"},
      {"size above 4 GiB", [](Watched&, Watched& c) { c.size = 5368709120; }, kWatchSize,
       "    size 4294967296 -> 5368709120\n"},
      {"target, escaped", [](Watched&, Watched& c) { c.target = "ne\nw"; }, kWatchTarget,
       "    target old -> ne\\012w\n"},
      {"xattrs", [](Watched&, Watched& c) { c.xattr_digest[31] = 1; }, kWatchXattrs,
       "    xattrs changed\n"},
      {"label",
       [](Watched&, Watched& c) {
         c.xattr_digest[0] = 9;
         c.label = "system_u:object_r:shadow_t:s0";
       },
       kWatchXattrs,
       "    xattrs changed\n"
       "    selinux system_u:object_r:bin_t:s0 -> system_u:object_r:shadow_t:s0\n"},
      {"label gained", [](Watched& p, Watched&) { p.have &= ~kHaveLabel; }, kWatchXattrs,
       "    selinux (none) -> system_u:object_r:bin_t:s0\n"},
      {"label lost", [](Watched&, Watched& c) { c.have &= ~kHaveLabel; }, kWatchXattrs,
       "    selinux system_u:object_r:bin_t:s0 -> (none)\n"},
      // A label that reads "(none)" is not taken for none: its parenthesis is escaped.
      {"a label named (none), lost",
       [](Watched& p, Watched& c) {
         p.label = "(none)";
         c.have &= ~kHaveLabel;
       },
       kWatchXattrs, "    selinux \\050none) -> (none)\n"},
      {"a label named (none), gained",
       [](Watched& p, Watched& c) {
         p.have &= ~kHaveLabel;
         c.label = "(none)";
       },
       kWatchXattrs, "    selinux (none) -> \\050none)\n"},
      {"sha256", [](Watched&, Watched& c) { c.hash[31] = 0xff; }, kWatchSha256,
       "    sha256 changed\n"},
      // Attributes that could not be read: a value of their own, with no label to show.
      {"xattrs unreadable",
       [](Watched&, Watched& c) {
         c.have |= kHaveXattrError;
         c.xattr_error = E2BIG;
       },
       kWatchXattrs, "    xattrs unreadable (Argument list too long)\n"},
      {"xattrs readable again",
       [](Watched& p, Watched&) {
         p.have |= kHaveXattrError;
         p.xattr_error = E2BIG;
       },
       kWatchXattrs, "    xattrs readable again\n"},
      {"xattrs unreadable for another reason",
       [](Watched& p, Watched& c) {
         p.have |= kHaveXattrError;
         p.xattr_error = E2BIG;
         c.have |= kHaveXattrError;
         c.xattr_error = ERANGE;
       },
       kWatchXattrs, "    xattrs unreadable (Numerical result out of range)\n"},
      {"xattrs unreadable for the same reason, whatever the labels",
       [](Watched& p, Watched& c) {
         p.have |= kHaveXattrError;
         p.xattr_error = E2BIG;
         c.have |= kHaveXattrError;
         c.xattr_error = E2BIG;
         c.label = "system_u:object_r:shadow_t:s0";
       },
       0, ""},
      {"every word, in word order",
       [](Watched&, Watched& c) {
         c.uid = 7;
         c.mode = 0100700;
         c.links = 2;
         c.ctime_nsec = 0;
         c.mtime_sec = 0;
         c.size = 0;
         c.target = "x";
         c.xattr_digest[1] = 1;
         c.hash[0] = 1;
       },
       kWatchWords,
       "    owner 0:0 -> 7:0\n"
       "    mode 0755 -> 0700\n"
       "    links 1 -> 2\n"
       "    ctime 2026-12-18T15:00:00.123456789Z -> 2026-12-18T15:00:00.000000000Z\n"
       "    mtime 2026-12-18T15:00:00.000000000Z -> 1970-01-01T00:00:00.000000000Z\n"
       "    size 4294967296 -> 0\n"
       "    target old -> x\n"
       "    xattrs changed\n"
       "    sha256 changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watched previous = watched_values();
    Watched current = watched_values();
    c.change(previous, current);
    const unsigned differs = differing_watched(kWatchWords, previous, current);
    EXPECT_EQ(c.differs, differs);
    EXPECT_EQ(c.lines, watched_lines(differs, previous, current));
  }
  // The other hash.
  Watched previous = watched_values();
  Watched current = watched_values();
  current.hash[63] = 1;
  EXPECT_EQ(unsigned{kWatchSha512}, differing_watched(kWatchSha512, previous, current));
  EXPECT_EQ("    sha512 changed\n", watched_lines(kWatchSha512, previous, current));
  // Past the 32 bytes of a SHA-256, the array is not compared under sha256.
  EXPECT_EQ(0u, differing_watched(kWatchSha256, previous, current));
}

TEST(WatchedChanges, AValueOnlyOneRecordHasOrAWordNotComparedIsNoChange) {
  struct Case {
    const char* what;
    unsigned words;
    uint8_t previous_lacks;
    void (*change)(Watched& current);
  } cases[] = {
      {"owner, previous not stat'ed", kWatchWords, kHaveStat, [](Watched& c) { c.uid = 1; }},
      {"size, previous not stat'ed", kWatchWords, kHaveStat, [](Watched& c) { c.size = 1; }},
      {"target, previous not a link", kWatchWords, kHaveTarget,
       [](Watched& c) { c.target = "elsewhere"; }},
      {"xattrs, previous not read", kWatchWords, kHaveXattrs | kHaveLabel,
       [](Watched& c) { c.xattr_digest[0] = 1; }},
      {"hash, previous not hashed", kWatchWords, kHaveHash, [](Watched& c) { c.hash[0] = 1; }},
      {"owner, not among the words", kWatchWords & ~kWatchOwner, 0, [](Watched& c) { c.uid = 1; }},
      {"hash, not among the words", kWatchStatWords, 0, [](Watched& c) { c.hash[0] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watched previous = watched_values();
    previous.have &= static_cast<uint8_t>(~c.previous_lacks);
    Watched current = watched_values();
    c.change(current);
    EXPECT_EQ(0u, differing_watched(c.words, previous, current));
    EXPECT_EQ(0u, differing_watched(c.words, current, previous));
  }
}

// An image of `entries` whose watch table holds `words` and `values`, one per entry.
Image watched_image(std::vector<FileEntry> entries, unsigned words,
                    const std::vector<Watched>& values) {
  Image image = image_of(std::move(entries));
  image.watch.reset(words);
  for (const Watched& v : values) EXPECT_TRUE(image.watch.append(v));
  return image;
}

// The deepest directory of either list that holds a path decides: one not walked inside
// a walked SCAN directory that itself lies inside one not walked holds what is below it.
// A path not walked without a separator holds itself, and what lies below it.
TEST(UnwalkedPaths, TheDeepestDirectoryNotWalkedOrWalkedThatHoldsAPathDecides) {
  UnwalkedPaths unwalked;
  for (const char* d : {"/t/m/deeper/", "/t/m/", "/t/a/", "/u/", "/w/a/", "/w/a/b/c/", "/t/f",
                        "/t/m/own/in/file"})
    unwalked.add_unwalked(d);
  for (const char* r : {"/t/", "/t/m/own/", "/t/a/", "/v/", "/w/", "/w/a/b/"})
    unwalked.add_walked_root(r);
  unwalked.finish();
  const struct {
    const char* path;
    bool held;
  } cases[] = {
      {"/t/m/x", true},  {"/t/m/deeper/x", true}, {"/t/m/own/x", false},  // walked itself
      {"/t/a/x", false},  // a SCAN directory of its own, walked
      {"/t/m", false},   {"/t/mx", false},        {"/t/m.txt", false},   {"/t/b", false},
      {"/u/x", true},    {"/u", false},           {"/a", false},         {"/z", false},
      // Not walked, inside a walked SCAN directory inside one not walked.
      {"/w/a/x", true},  {"/w/a/b/x", false},     {"/w/a/b/c/k", true},  {"/w/a/b/c/d/k", true},
      {"/w/a/b/cd", false}, {"/w/x", false},
      // Files not looked at: that path, and below it.
      {"/t/f", true},    {"/t/f/x", true},        {"/t/fg", false},      {"/t/f.txt", false},
      {"/t/m/own/in/file", true}, {"/t/m/own/in/filed", false}, {"/t/m/own/in/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.held, unwalked.holds(c.path)) << c.path;
  EXPECT_TRUE(UnwalkedPaths().empty());
  UnwalkedPaths roots_only;
  roots_only.add_walked_root("/t/");
  roots_only.finish();
  EXPECT_TRUE(roots_only.empty());
  EXPECT_FALSE(roots_only.holds("/t/x"));
}

// What the previous image holds below a directory the walk could not enter is not known
// to be gone: no list holds it, and it goes to the new image as it was, its watched
// values in the current words where the previous image held them whole.
TEST(FindChanges, EntriesBelowADirectoryNotWalkedAreCarriedNotDeleted) {
  Watched old_values = watched_values();
  old_values.have = kHaveStat | kHaveXattrs | kHaveLabel;
  Watched new_values = old_values;
  new_values.have = kHaveStat;
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched);
    Image previous = image_of({dated_entry("/t/a", 1), dated_entry("/t/m/x", 2, 0x2821, 0, 0x80, 77),
                               dated_entry("/t/m/y/z", 3), dated_entry("/t/mx", 4), dated_entry("/t/zz", 5)});
    Image current = image_of({dated_entry("/t/a", 1), dated_entry("/t/b", 9), dated_entry("/t/n", 8)});
    if (watched) {
      previous.watch.reset(kWatchMode | kWatchOwner | kWatchXattrs);
      for (size_t i = 0; i < previous.entries.size(); ++i)
        ASSERT_TRUE(previous.watch.append(old_values));
      current.watch.reset(kWatchMode | kWatchXattrs | kWatchCtime);  // ctime: not held before
      for (size_t i = 0; i < current.entries.size(); ++i)
        ASSERT_TRUE(current.watch.append(new_values));
    }
    UnwalkedPaths unwalked;
    unwalked.add_unwalked("/t/m/");
    unwalked.finish();
    const std::vector<std::string> no_excludes;
    ChangeFinder finder(current, no_excludes);
    finder.carry_below(&unwalked);
    if (finder.begin(previous)) {
      const WatchTable& table = previous.watch;
      for (size_t i = 0; i < table.size(); ++i)
        finder.record(table.records().data() + i * table.record_size());
    }
    finder.end();
    FakePlatform fake;
    ChangeLists lists;
    ASSERT_FALSE(findchanges(fake, finder, lists).failed());
    EXPECT_EQ((std::vector<std::string>{"/t/mx", "/t/zz"}), names_of(lists.deletedList));
    EXPECT_EQ((std::vector<std::string>{"/t/b", "/t/n"}), names_of(lists.addedList));
    EXPECT_TRUE(lists.changedList.empty());

    CarriedEntries carried = finder.take_carried();
    previous = Image();  // the carried entries keep their own names
    add_carried(current, std::move(carried));
    EXPECT_EQ((std::vector<std::string>{"/t/a", "/t/b", "/t/m/x", "/t/m/y/z", "/t/n"}),
              names_of(current.entries));
    const FileEntry& x = current.entries[2];
    EXPECT_EQ(2u, x.size);
    EXPECT_EQ(0x80, x.attrib);  // the checksum last verified, with its flag
    EXPECT_EQ(77u, x.crc);
    if (watched) {
      ASSERT_EQ(5u, current.watch.size());
      // Stat values are not kept whole (no ctime before): only the attributes are.
      EXPECT_EQ(kHaveXattrs | kHaveLabel, current.watch.get(2).have);
      EXPECT_EQ(old_values.label, current.watch.get(3).label);
      EXPECT_EQ(kHaveStat, current.watch.get(4).have);
    } else {
      EXPECT_TRUE(current.watch.empty());
    }
  }
}

TEST(FindChanges, ComparesOnlyTheWordsBothImagesHold) {
  FakePlatform fake;
  const Watched base = watched_values();
  Watched chmod = base;
  chmod.mode = 0104755;
  Watched chown = base;
  chown.uid = 1000;
  Watched touched = base;
  touched.ctime_sec += 5;
  // Previous: owner and mode. Current: mode and ctime. Only mode is compared.
  Image previous = watched_image({dated_entry("/t/a", 1), dated_entry("/t/b", 1), dated_entry("/t/c", 1)},
                                 kWatchOwner | kWatchMode, {base, base, base});
  Image current = watched_image({dated_entry("/t/a", 1), dated_entry("/t/b", 1), dated_entry("/t/c", 1)},
                                kWatchMode | kWatchCtime, {chmod, chown, touched});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  EXPECT_EQ((std::vector<std::string>{"/t/a", "/t/a"}), names_of(lists.changedList));
  ASSERT_EQ(1u, lists.watched.differs.size());
  EXPECT_EQ(unsigned{kWatchMode}, lists.watched_differs(0));
  EXPECT_EQ(kWatchOwner | kWatchMode, lists.watched.previous.words());
  EXPECT_EQ(kWatchMode | kWatchCtime, lists.watched.current.words());
  EXPECT_EQ(0100755u, lists.watched.previous.get(0).mode);
  EXPECT_EQ(0104755u, lists.watched.current.get(0).mode);
}

// What carry_into() gives an entry left without a checksum: the previous entry's CRC-32
// (and hash of the same kind) only when that one had it and the walk saw the same size,
// time and attributes; nothing is listed for the carried value.
TEST(FindChanges, AnEntryNotChecksummedCarriesWhatWasVerifiedOfWhatTheWalkSawAgain) {
  constexpr uint8_t kCrc = ATTRIB_HAS_CRC;
  Watched hashed;
  hashed.have = kHaveHash;
  hashed.hash.fill(0xAB);
  const Watched none;
  struct Case {
    const char* what;
    unsigned old_words, new_words;
    FileEntry old_entry, new_entry;
    Watched old_values;
    bool crc_carried, hash_carried, listed;
  } cases[] = {
      {"the same", kWatchSha256, kWatchSha256, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 4, 0x2821, 9, 0x20), hashed, true, true, false},
      {"without HASH", 0, 0, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 4, 0x2821, 9, 0x20), none, true, false, false},
      {"no checksum before", kWatchSha256, kWatchSha256, dated_entry("/t/f", 4, 0x2821, 9, 0x20),
       dated_entry("/t/f", 4, 0x2821, 9, 0x20), none, false, false, false},
      {"no hash before", kWatchSha256, kWatchSha256, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 4, 0x2821, 9, 0x20), none, true, false, false},
      {"another hash", kWatchSha256, kWatchSha512, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 4, 0x2821, 9, 0x20), hashed, true, false, false},
      {"size", kWatchSha256, kWatchSha256, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 5, 0x2821, 9, 0x20), hashed, false, false, true},
      {"time", kWatchSha256, kWatchSha256, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 4, 0x2821, 10, 0x20), hashed, false, false, true},
      {"attributes", kWatchSha256, kWatchSha256, dated_entry("/t/f", 4, 0x2821, 9, 0x20 | kCrc, 77),
       dated_entry("/t/f", 4, 0x2821, 9, 0x21), hashed, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Around the entry, one that is equal but was read, and one new: neither carries.
    Image previous = watched_image(
        {dated_entry("/t/a", 4, 0x2821, 9, 0x20 | kCrc, 5), c.old_entry}, c.old_words,
        c.old_words != 0 ? std::vector<Watched>{hashed, c.old_values} : std::vector<Watched>{});
    Image current = watched_image(
        {dated_entry("/t/a", 4, 0x2821, 9, 0x20), c.new_entry, dated_entry("/t/g", 4, 0x2821, 9, 0x20)},
        c.new_words,
        c.new_words != 0 ? std::vector<Watched>{none, none, none} : std::vector<Watched>{});
    const std::vector<std::string> no_excludes;
    ChangeFinder finder(current, no_excludes);
    finder.carry_into(current, {1, 2});
    if (finder.begin(previous)) {
      for (size_t k = 0; k < previous.watch.size(); ++k)
        finder.record(previous.watch.records().data() + k * previous.watch.record_size());
    }
    finder.end();
    FakePlatform fake;
    ChangeLists lists;
    ASSERT_FALSE(findchanges(fake, finder, lists).failed());

    const FileEntry& carried = current.entries[1];
    EXPECT_EQ(c.crc_carried ? 77u : 0u, carried.crc);
    EXPECT_EQ(c.new_entry.attrib | (c.crc_carried ? kCrc : 0), carried.attrib);
    if (c.new_words != 0) {
      const Watched got = current.watch.get(1);
      EXPECT_EQ(c.hash_carried ? kHaveHash : 0, got.have & kHaveHash);
      if (c.hash_carried) {
        EXPECT_TRUE(std::equal(got.hash.begin(), got.hash.begin() + 32, hashed.hash.begin()));
      }
    }
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(0x20, current.entries[i].attrib);
      if (c.new_words != 0) {
        EXPECT_EQ(0, current.watch.get(i).have & kHaveHash);
      }
    }
    EXPECT_EQ(c.listed ? (std::vector<std::string>{"/t/f", "/t/f"}) : std::vector<std::string>{},
              names_of(lists.changedList));
    EXPECT_EQ((std::vector<std::string>{"/t/g"}), names_of(lists.addedList));
  }
}

TEST(FindChanges, TablesOfTheSameWordsCompareEveryValueIncludingThoseInThePool) {
  FakePlatform fake;
  Watched file = watched_values();
  file.have = kHaveStat;
  Watched chowned = file;
  chowned.uid = 1000;
  Watched link = watched_values();
  link.have = kHaveStat | kHaveTarget;
  link.target = "aaaa";
  Watched retargeted = link;
  retargeted.target = "bbbb";
  // The records of /t/l have the same bytes in both tables (their targets are at the same
  // offset of each pool): only the pools tell them apart.
  const unsigned words = kWatchStatWords | kWatchTarget;
  Image previous =
      watched_image({dated_entry("/t/a"), dated_entry("/t/b"), dated_entry("/t/l")}, words, {file, file, link});
  Image current = watched_image({dated_entry("/t/a"), dated_entry("/t/b"), dated_entry("/t/l")}, words,
                                {file, chowned, retargeted});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  EXPECT_EQ((std::vector<std::string>{"/t/b", "/t/b", "/t/l", "/t/l"}),
            names_of(lists.changedList));
  EXPECT_EQ((std::vector<uint16_t>{kWatchOwner, kWatchTarget}), lists.watched.differs);
}

TEST(FindChanges, WatchedValuesGoWithEveryListedEntryAndOutliveTheImages) {
  FakePlatform fake;
  ChangeLists lists;
  {
    Watched old_link = watched_values();
    Watched new_link = old_link;
    new_link.target = "new";
    Watched gone = watched_values();
    gone.target = "gone";
    Watched planted = watched_values();
    planted.mode = 0104755;
    planted.target = "planted";
    // /t/s changes only its stored size: listed, with no watched word differing.
    Image previous = watched_image({dated_entry("/t/gone"), dated_entry("/t/link"), dated_entry("/t/s", 1)},
                                   kWatchMode | kWatchTarget, {gone, old_link, old_link});
    Image current = watched_image({dated_entry("/t/link"), dated_entry("/t/new"), dated_entry("/t/s", 2)},
                                  kWatchMode | kWatchTarget, {new_link, planted, old_link});
    ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  }
  // The images are gone; the lists keep their own copies of the values.
  EXPECT_EQ((std::vector<std::string>{"/t/link", "/t/link", "/t/s", "/t/s"}),
            names_of(lists.changedList));
  EXPECT_EQ((std::vector<uint16_t>{kWatchTarget, 0}), lists.watched.differs);
  EXPECT_EQ("old", lists.watched.previous.get(0).target);
  EXPECT_EQ("new", lists.watched.current.get(0).target);
  ASSERT_EQ(1u, lists.watched.added.size());
  EXPECT_EQ("planted", lists.watched.added.get(0).target);
  EXPECT_EQ(0104755u, lists.watched.added.get(0).mode);
  ASSERT_EQ(1u, lists.watched.deleted.size());
  EXPECT_EQ("gone", lists.watched.deleted.get(0).target);
}

TEST(FindChanges, ATableOnlyOneImageHoldsComparesNothing) {
  FakePlatform fake;
  Watched a = watched_values();
  Watched b = a;
  b.uid = 1000;
  for (bool previous_holds : {true, false}) {
    SCOPED_TRACE(previous_holds ? "previous holds it" : "current holds it");
    Image previous = image_of({dated_entry("/t/a", 1), dated_entry("/t/b", 1)});
    Image current = image_of({dated_entry("/t/a", 1), dated_entry("/t/b", 2)});
    WatchTable& table = (previous_holds ? previous : current).watch;
    table.reset(kWatchOwner);
    ASSERT_TRUE(table.append(a));
    ASSERT_TRUE(table.append(b));
    ChangeLists lists;
    ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
    // Only the stored size of /t/b shows.
    EXPECT_EQ((std::vector<std::string>{"/t/b", "/t/b"}), names_of(lists.changedList));
    EXPECT_TRUE(lists.watched.differs.empty());
    EXPECT_EQ(0u, lists.watched_differs(0));
    EXPECT_EQ(previous_holds, !lists.watched.previous.empty());
    EXPECT_EQ(!previous_holds, !lists.watched.current.empty());
  }
}

TEST(FindChanges, WithoutWatchedValuesTheListsCarryNone) {
  FakePlatform fake;
  Image previous = image_of({dated_entry("/t/a", 1), dated_entry("/t/gone")});
  Image current = image_of({dated_entry("/t/a", 2), dated_entry("/t/new")});
  ChangeLists lists;
  ASSERT_FALSE(findchanges(fake, previous, current, {}, lists).failed());
  EXPECT_EQ(2u, lists.changedList.size());
  for (const WatchTable* t : {&lists.watched.added, &lists.watched.deleted, &lists.watched.previous,
                              &lists.watched.current})
    EXPECT_TRUE(t->empty() && t->size() == 0);
  EXPECT_TRUE(lists.watched.differs.empty());
}

}  // namespace
}  // namespace zantor
