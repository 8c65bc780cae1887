// What every platform does, run alike against the fake and the POSIX platform: the same
// tree made in each world, the same calls, the same outcomes. A fake that drifts from the
// real platform fails here rather than letting a module test pass on behaviour no system
// has. Only what both worlds can make is here: errors injected into the fake, and a real
// terminal or process, have tests of their own.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/contract_worlds.h"
#include "platform/platform.h"

namespace zantor::testing {
namespace {

// How an output is opened: open_truncate, open_append or open_in_place.
enum class OpenKind { kTruncate, kAppend, kInPlace };

std::unique_ptr<OutputFile> open_output(Platform& p, OpenKind how, const std::string& path,
                                        int& err) {
  switch (how) {
    case OpenKind::kTruncate:
      return p.open_truncate(path, err);
    case OpenKind::kAppend:
      return p.open_append(path, err);
    case OpenKind::kInPlace:
      break;
  }
  return p.open_in_place(path, err);
}

// An output opened one way at one kind of path: the errno value of the open, and
// `written`, what is at `shows` afterwards (a FIFO's: what its reader got) once "x\n" is
// written through a file that opened, or what stays there when the open failed ("-":
// nothing is there).
struct OutputCase {
  const char* path;
  int err;
  const char* shows;
  const char* written;
  bool needs_others = false;
};

template <class World>
class PlatformContract : public ::testing::Test {
 protected:
  World world;
  Platform& platform() { return world.platform(); }
  std::string at(std::string_view relative) const { return world.at(relative); }

  // The files, links and FIFOs that most cases look at.
  void make_common_tree() {
    world.file("plain", "hello");
    world.file("readonly", "r", 0444);
    world.file("two", "same");
    world.hard_link("two-b", "two");
    world.link("link", "plain");
    world.link("link-two", "two");
    world.link("dangling", "nowhere");
    world.fifo("fifo");
    world.dir("sub");
    world.file("sub/inner", "inside");
    world.link("dirlink", "sub");
  }
  // Files and links of another user's; false where they cannot be made.
  bool make_others_files() {
    if (!world.root_user()) return false;
    world.file("theirs", "their text");
    world.give_away("theirs");
    world.fifo("their-fifo", Reader::kOpen);
    world.give_away("their-fifo");
    world.file("target", "target text");
    world.link("their-link", "target");
    world.give_away("their-link");
    return true;
  }
  void check_outputs(OpenKind how, const std::vector<OutputCase>& cases) {
    make_common_tree();
    world.file("private", "private text", 0640);
    world.file("cut", "cut sho", 0600);
    world.fifo("read-fifo", Reader::kOpen);
    const bool others = make_others_files();
    world.set_umask(0);  // a file made is private all the same
    for (const OutputCase& c : cases) {
      if (c.needs_others && !others) continue;
      SCOPED_TRACE(c.path);
      const bool fifo = std::string_view(c.shows).find("fifo") != std::string_view::npos;
      FileId before;
      const bool existed = platform().file_id(at(c.shows), before) == 0;
      int err = -1;
      auto file = open_output(platform(), how, at(c.path), err);
      EXPECT_EQ(c.err, err);
      ASSERT_EQ(c.err == 0, file != nullptr);
      if (file) {
        EXPECT_EQ(0, file->write("x\n"));
        EXPECT_EQ(0, file->close());
      }
      if (std::string_view(c.written) == "-") {
        EXPECT_FALSE(world.exists(c.shows));
        continue;
      }
      EXPECT_EQ(c.written, fifo ? world.fifo_got(c.shows) : world.contents(c.shows));
      FileId after;
      ASSERT_EQ(0, platform().file_id(at(c.shows), after));
      if (existed) {
        EXPECT_EQ(before, after);  // the same file
      } else {
        EXPECT_EQ(0600u, world.mode(c.shows));
      }
    }
    EXPECT_EQ(0640u, world.mode("private"));
  }
};

struct WorldNames {
  template <class World>
  static std::string GetName(int) {
    return std::is_same_v<World, FakeWorld> ? "Fake" : "Posix";
  }
};

using Worlds = ::testing::Types<FakeWorld, PosixWorld>;
TYPED_TEST_SUITE(PlatformContract, Worlds, WorldNames);

// One entry of a listing, kept beyond the visit.
struct Listed {
  uint8_t attrib = 0;
  uint32_t size = 0;
  uint16_t wr_date = 0, wr_time = 0;
  bool regular = false, linked = false;
  FileId id;
  Unwalkable unwalkable = Unwalkable::kNo;
  std::optional<Watched> watched;  // its string views dropped
  std::string target;
};

std::map<std::string, Listed> list_all(OpenDirectory& dir) {
  std::map<std::string, Listed> entries;
  const int err = dir.list([&entries](const DirEntryView& v) {
    Listed& e = entries[std::string(v.name)];
    e = {v.attrib, v.size, v.wr_date, v.wr_time, v.regular, v.linked, v.id, v.unwalkable, {}, {}};
    if (v.watched != nullptr) {
      e.watched = *v.watched;
      e.target = std::string(v.watched->target);
      e.watched->target = {};
      e.watched->label = {};
    }
    return true;
  });
  EXPECT_EQ(0, err);
  return entries;
}

// --- Listing -------------------------------------------------------------------------------

TYPED_TEST(PlatformContract, AnAccountIsNamedByItsIdAndAnUnknownOneIsNoName) {
  // The superuser and its group are root in both worlds; no one has the id 4000000000.
  for (bool group : {false, true}) {
    std::string name = "left over";
    ASSERT_EQ(0, this->platform().account_name(group, 0, name));
    EXPECT_EQ("root", name);
    ASSERT_EQ(0, this->platform().account_name(group, 4000000000u, name));
    EXPECT_EQ("", name);
  }
}

TYPED_TEST(PlatformContract, AListingGivesEachEntryItsAttributesAndFollowsNoLink) {
  this->make_common_tree();
  this->world.file(".hidden", "");
  this->world.dir(".dot");
  this->world.file("large", "");
  this->world.grow("large", 5ull << 30);
  int err = -1;
  auto dir = this->platform().open_directory(this->at(""), err);
  ASSERT_NE(nullptr, dir) << err;
  const auto entries = list_all(*dir);
  std::set<std::string> names;
  for (const auto& [name, entry] : entries) names.insert(name);
  EXPECT_EQ((std::set<std::string>{".dot", ".hidden", "dangling", "dirlink", "fifo", "large",
                                   "link", "link-two", "plain", "readonly", "sub", "two", "two-b"}),
            names);

  uint16_t date = 0, time = 0;
  pack_time(kWorldTime, date, time);
  struct Case {
    const char* name;
    uint8_t attrib;
    uint32_t size;
    bool regular, linked;
  } cases[] = {
      {"plain", 0, 5, true, false},
      {"readonly", kAttrReadOnly, 1, true, false},
      {".hidden", kAttrHidden, 0, true, false},
      {"large", 0, 0xFFFFFFFFu, true, false},  // saturated
      {"two", 0, 4, true, true},
      {"two-b", 0, 4, true, true},
      {"link", 0, 5, false, false},  // the link itself: its size is its text's
      {"dirlink", 0, 3, false, false},
      {"fifo", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listed& e = entries.at(c.name);
    EXPECT_EQ(c.attrib, e.attrib);
    EXPECT_EQ(c.size, e.size);
    EXPECT_EQ(c.regular, e.regular);
    EXPECT_EQ(c.linked, e.linked);
    EXPECT_EQ(date, e.wr_date);
    EXPECT_EQ(time, e.wr_time);
    EXPECT_EQ(Unwalkable::kNo, e.unwalkable);
  }
  // A directory is known by its attribute and its identity; its size and time are the
  // file system's own business.
  EXPECT_EQ(kAttrDirectory, entries.at("sub").attrib);
  EXPECT_EQ(kAttrDirectory | kAttrHidden, entries.at(".dot").attrib);
  EXPECT_FALSE(entries.at("sub").regular);
  // Each entry's identity is the one of what is at its name, a link's its own.
  for (const char* name : {"plain", "two", "link", "sub", "fifo"}) {
    SCOPED_TRACE(name);
    FileId id;
    ASSERT_EQ(0, this->platform().file_id(this->at(name), id));
    EXPECT_EQ(id, entries.at(name).id);
  }
  EXPECT_EQ(entries.at("two").id, entries.at("two-b").id);
  EXPECT_NE(entries.at("link").id, entries.at("plain").id);
}

TYPED_TEST(PlatformContract, AWatchedListingGivesTheStatValuesAndALinksTarget) {
  this->make_common_tree();
  if (this->world.root_user()) {
    this->world.file("theirs", "x", 0600);
    this->world.give_away("theirs");
  }
  int err = -1;
  auto dir = this->platform().open_directory(this->at(""), err);
  ASSERT_NE(nullptr, dir) << err;
  dir->watch(kWatchStatWords | kWatchTarget);
  const auto entries = list_all(*dir);
  struct Case {
    const char* name;
    uint8_t have;
    uint32_t mode;
    uint32_t links;
    uint64_t size;
    const char* target;
  } cases[] = {
      {"plain", kHaveStat, 0100644, 1, 5, ""},
      {"readonly", kHaveStat, 0100444, 1, 1, ""},
      {"two", kHaveStat, 0100644, 2, 4, ""},
      {"link", kHaveStat | kHaveTarget, 0120777, 1, 5, "plain"},
      {"dangling", kHaveStat | kHaveTarget, 0120777, 1, 7, "nowhere"},
      {"fifo", kHaveStat, 0010644, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listed& e = entries.at(c.name);
    ASSERT_TRUE(e.watched.has_value());
    EXPECT_EQ(c.have, e.watched->have);
    EXPECT_EQ(c.mode, e.watched->mode);
    EXPECT_EQ(c.links, e.watched->links);
    EXPECT_EQ(c.size, e.watched->size);
    EXPECT_EQ(c.target, e.target);
    if (this->world.root_user()) {
      EXPECT_EQ(0u, e.watched->uid);
    }
    EXPECT_EQ(kWorldTime, e.watched->mtime_sec);
    EXPECT_EQ(e.id.inode, e.watched->inode);
  }
  if (this->world.root_user()) {
    EXPECT_EQ(kOtherUser, entries.at("theirs").watched->uid);
    EXPECT_EQ(kOtherUser, entries.at("theirs").watched->gid);
  }
}

TYPED_TEST(PlatformContract, WithDirsADirectoryHasItsOwnValuesAndWithoutNone) {
  this->make_common_tree();
  for (bool dirs : {true, false}) {
    SCOPED_TRACE(dirs ? "dirs" : "without");
    int err = -1;
    auto dir = this->platform().open_directory(this->at(""), err);
    ASSERT_NE(nullptr, dir) << err;
    dir->watch(kWatchStatWords | (dirs ? unsigned{kWatchDirs} : 0u));
    const auto entries = list_all(*dir);
    const Listed& sub = entries.at("sub");
    EXPECT_EQ(kAttrDirectory, sub.attrib);
    ASSERT_EQ(dirs, sub.watched.has_value());
    if (!dirs) continue;
    EXPECT_EQ(kHaveStat, sub.watched->have);
    EXPECT_EQ(0040000u, sub.watched->mode & 0170000);
    EXPECT_EQ(sub.id.inode, sub.watched->inode);
    // A file's values are as without.
    EXPECT_EQ(0100644u, entries.at("plain").watched->mode);
  }
}

TYPED_TEST(PlatformContract, ASubdirectoryIsEnteredOnlyAsTheDirectoryTheListingSaw) {
  this->make_common_tree();
  this->world.dir("other");
  int err = -1;
  auto dir = this->platform().open_directory(this->at(""), err);
  ASSERT_NE(nullptr, dir) << err;
  const auto entries = list_all(*dir);
  auto sub = dir->open_subdirectory("sub", entries.at("sub").id, err);
  ASSERT_NE(nullptr, sub) << err;
  const auto inside = list_all(*sub);
  ASSERT_EQ(1u, inside.size());
  EXPECT_EQ("inner", inside.begin()->first);
  EXPECT_EQ(6u, inside.begin()->second.size);

  struct Case {
    const char* name;
    FileId seen;
    int err;
  } cases[] = {
      {"dirlink", entries.at("dirlink").id, ENOTDIR},  // a link is no directory
      {"plain", entries.at("plain").id, ENOTDIR},
      {"none", FileId{}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    err = 0;
    EXPECT_EQ(nullptr, dir->open_subdirectory(c.name, c.seen, err));
    EXPECT_EQ(c.err, err);
  }
  // Another directory put in its place since the listing is not entered.
  this->world.move("sub", "sub-old");
  this->world.move("other", "sub");
  EXPECT_EQ(nullptr, dir->open_subdirectory("sub", entries.at("sub").id, err));
  EXPECT_EQ(ESTALE, err);
}

TYPED_TEST(PlatformContract, ATreeIsOpenedByItsPathThroughTheRunsOwnLinksOnly) {
  this->make_common_tree();
  const bool others = this->make_others_files();
  if (others) {
    this->world.link("their-dirlink", "sub");
    this->world.give_away("their-dirlink");
  }
  struct Case {
    const char* path;
    int err;
    bool needs_others;
  } cases[] = {
      {"sub", 0, false},       {"dirlink", 0, false},          {"plain", ENOTDIR, false},
      {"none", ENOENT, false}, {"their-dirlink", ELOOP, true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    int err = -1;
    auto dir = this->platform().open_directory(this->at(c.path), err);
    EXPECT_EQ(c.err, err);
    ASSERT_EQ(c.err == 0, dir != nullptr);
    if (dir) {
      EXPECT_EQ(1u, list_all(*dir).count("inner"));
    }
  }
}

// --- Reading -------------------------------------------------------------------------------

TYPED_TEST(PlatformContract, AFileIsReadWholeOrUpToALimitWhereTheRunsLinksLead) {
  this->make_common_tree();
  const bool others = this->make_others_files();
  struct Case {
    const char* path;
    size_t limit;
    int err;
    const char* bytes;
    bool needs_others;
  } cases[] = {
      {"plain", SIZE_MAX, 0, "hello", false},
      {"plain", 3, 0, "hel", false},
      {"link", SIZE_MAX, 0, "hello", false},
      {"fifo", SIZE_MAX, 0, "", false},  // no writer: at its end at once
      {"sub", SIZE_MAX, EISDIR, "", false},
      {"none", SIZE_MAX, ENOENT, "", false},
      {"dangling", SIZE_MAX, ENOENT, "", false},
      {"their-link", SIZE_MAX, ELOOP, "", true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    std::string bytes = "before";
    EXPECT_EQ(c.err, this->platform().read_file(this->at(c.path), bytes, c.limit));
    EXPECT_EQ(c.bytes, bytes);
  }
}

TYPED_TEST(PlatformContract, AFileIsReadInPiecesAndOnlyARegularOneHasALength) {
  this->make_common_tree();
  const bool others = this->make_others_files();
  struct Case {
    const char* path;
    int open_err;
    std::optional<uint64_t> length;
    int read_err;
    std::vector<std::string> pieces;  // of 3 bytes at most each, until one is short
    bool needs_others;
  } cases[] = {
      {"plain", 0, 5, 0, {"hel", "lo"}, false},
      {"link", 0, 5, 0, {"hel", "lo"}, false},
      {"fifo", 0, std::nullopt, 0, {""}, false},
      // A directory opens, and reading it fails.
      {"sub", 0, std::nullopt, EISDIR, {""}, false},
      {"none", ENOENT, std::nullopt, 0, {}, false},
      {"their-link", ELOOP, std::nullopt, 0, {}, true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    int err = -1;
    auto input = this->platform().open_sequential(this->at(c.path), err);
    EXPECT_EQ(c.open_err, err);
    ASSERT_EQ(c.open_err == 0, input != nullptr);
    if (!input) continue;
    EXPECT_EQ(c.length, input->length());
    std::vector<std::string> pieces;
    std::string piece;
    for (;;) {
      err = input->read(3, piece);
      pieces.push_back(piece);
      if (err != 0 || piece.size() < 3) break;
    }
    EXPECT_EQ(c.read_err, err);
    EXPECT_EQ(c.pieces, pieces);
  }
}

TYPED_TEST(PlatformContract, TheChecksumOpenTakesOnlyARegularFileBelowTheTreeWithNoLink) {
  this->make_common_tree();
  this->world.file("busy", "being written");
  this->world.open_for_writing_elsewhere("busy");
  const bool tells_writers = this->world.tells_writers();
  int err = -1;
  auto root = this->platform().open_directory(this->at(""), err);
  ASSERT_NE(nullptr, root) << err;
  struct Case {
    const char* relative;
    int err;
    const char* bytes;
    bool needs_leases = false;
  } cases[] = {
      {"plain", 0, "hello"},        {"two-b", 0, "same"},
      {"sub/inner", 0, "inside"},   {"link", ELOOP, ""},
      {"dirlink/inner", ELOOP, ""}, {"plain/inner", ENOTDIR, ""},
      {"fifo", EINVAL, ""},         {"sub", EINVAL, ""},
      {"none", ENOENT, ""},         {"busy", EWOULDBLOCK, "", true},  // open for writing elsewhere
  };
  for (const Case& c : cases) {
    if (c.needs_leases && !tells_writers) continue;
    SCOPED_TRACE(c.relative);
    err = -1;
    auto input = this->platform().open_deny_write(*root, c.relative, err);
    EXPECT_EQ(c.err, err);
    ASSERT_EQ(c.err == 0, input != nullptr);
    if (!input) continue;
    EXPECT_EQ(std::string(c.bytes).size(), input->length());
    FileId id;
    ASSERT_EQ(0, this->platform().file_id(this->at(c.relative), id));
    EXPECT_EQ(id, input->id());
    char buffer[64];
    int read_err = -1;
    const size_t got = input->read(0, buffer, sizeof buffer, read_err);
    EXPECT_EQ(0, read_err);
    EXPECT_EQ(c.bytes, std::string(buffer, got));
    EXPECT_TRUE(input->unchanged());
  }
}

// The open of a file that may only grow keeps the checksum open's rules about the way and
// the file, but denies no writer: a file open for writing elsewhere is opened.
TYPED_TEST(PlatformContract, TheGrowingOpenTakesAFileOpenForWritingElsewhere) {
  this->make_common_tree();
  this->world.file("busy", "being written");
  this->world.open_for_writing_elsewhere("busy");
  int err = -1;
  auto root = this->platform().open_directory(this->at(""), err);
  ASSERT_NE(nullptr, root) << err;
  struct Case {
    const char* relative;
    int err;
    const char* bytes;
  } cases[] = {
      {"busy", 0, "being written"}, {"plain", 0, "hello"}, {"link", ELOOP, ""},
      {"dirlink/inner", ELOOP, ""}, {"fifo", EINVAL, ""},  {"none", ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    err = -1;
    auto input = this->platform().open_growing(*root, c.relative, err);
    EXPECT_EQ(c.err, err);
    ASSERT_EQ(c.err == 0, input != nullptr);
    if (!input) continue;
    FileId id;
    ASSERT_EQ(0, this->platform().file_id(this->at(c.relative), id));
    EXPECT_EQ(id, input->id());
    char buffer[64];
    int read_err = -1;
    const size_t got = input->read(0, buffer, sizeof buffer, read_err);
    EXPECT_EQ(0, read_err);
    EXPECT_EQ(c.bytes, std::string(buffer, got));
  }
}

TYPED_TEST(PlatformContract, AKeyFileIsTheRunsUsersOwnRegularFileThatNobodyElseMayRead) {
  this->make_common_tree();
  this->world.file("key", "secret", 0600);
  this->world.file("shared", "secret", 0640);
  this->world.file("empty", "", 0600);
  this->world.file("long", std::string(kMaxKeyFileSize + 1, 'k'), 0600);
  this->world.link("keylink", "key");
  const bool others = this->world.root_user();
  if (others) {
    this->world.file("their-key", "secret", 0600);
    this->world.give_away("their-key");
  }
  struct Case {
    const char* path;
    int err;
    KeyFileFault fault;
    const char* key;
    bool needs_others;
  } cases[] = {
      {"key", 0, KeyFileFault::kNone, "secret", false},
      {"shared", 0, KeyFileFault::kOpenToOthers, "", false},
      {"empty", 0, KeyFileFault::kEmpty, "", false},
      {"long", 0, KeyFileFault::kTooLong, "", false},
      {"keylink", 0, KeyFileFault::kLink, "", false},
      {"fifo", 0, KeyFileFault::kNotRegular, "", false},
      {"sub", 0, KeyFileFault::kNotRegular, "", false},
      {"none", ENOENT, KeyFileFault::kNone, "", false},
      {"their-key", 0, KeyFileFault::kOtherOwner, "", true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    std::string key = "before";
    KeyFileFault fault = KeyFileFault::kTooLong;
    EXPECT_EQ(c.err, this->platform().read_key_file(this->at(c.path), key, fault));
    EXPECT_EQ(c.fault, fault);
    EXPECT_EQ(c.key, key);
  }
}

// --- The program's own files -----------------------------------------------------------------

TYPED_TEST(PlatformContract, OnlyARegularFileIsOpenedAsOneOfTheProgramsOwn) {
  this->make_common_tree();
  struct Case {
    const char* path;
    FileKind kind;
  } cases[] = {
      {"plain", FileKind::kRegular}, {"two", FileKind::kRegular}, {"link", FileKind::kOther},
      {"fifo", FileKind::kOther},    {"sub", FileKind::kOther},   {"none", FileKind::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileKind kind = FileKind::kMissing;
    int err = -1;
    auto input = this->platform().open_regular(this->at(c.path), kind, err);
    EXPECT_EQ(0, err);
    EXPECT_EQ(c.kind, kind);
    ASSERT_EQ(c.kind == FileKind::kRegular, input != nullptr);
    if (!input) continue;
    std::string bytes;
    EXPECT_EQ(0, input->read(1, 100, bytes));
    EXPECT_EQ(this->world.contents(c.path).substr(1), bytes);
    FileId id;
    ASSERT_EQ(0, this->platform().file_id(this->at(c.path), id));
    EXPECT_EQ(id, input->id());
  }
}

TYPED_TEST(PlatformContract, ALinkIsResolvedToItsLastTargetByTheRunsLinksOnly) {
  this->make_common_tree();
  this->world.link("chain", "link");
  this->world.link("absolute", this->at("sub/inner"));
  const bool others = this->make_others_files();
  struct Case {
    const char* path;
    int err;
    std::string target;
    bool needs_others;
  } cases[] = {
      {"link", 0, this->at("plain"), false},
      {"chain", 0, this->at("plain"), false},
      {"absolute", 0, this->at("sub/inner"), false},
      {"dangling", 0, this->at("nowhere"), false},
      {"plain", 0, this->at("plain"), false},
      {"none", 0, this->at("none"), false},
      {"their-link", ELOOP, "", true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    std::string target;
    EXPECT_EQ(c.err, this->platform().resolve_link(this->at(c.path), target));
    EXPECT_EQ(c.target, target);
  }
}

TYPED_TEST(PlatformContract, ATemporaryFileHasItsFormAndModeAndKeepsItsLockWhileItLives) {
  this->world.set_umask(027);
  const std::string dir = this->world.dir_path();
  std::string path;
  int err = -1;
  auto file = this->platform().create_unique(dir, "z.idx", std::nullopt, path, err);
  ASSERT_NE(nullptr, file) << err;
  ASSERT_TRUE(path.starts_with(dir)) << path;
  const std::string name = path.substr(dir.size());
  EXPECT_TRUE(is_unique_name_for(name, "z.idx")) << name;
  EXPECT_EQ(0640u, this->world.mode(name));  // 0666 less the umask
  EXPECT_EQ(0, file->write("abc"));
  EXPECT_EQ(0, file->sync());

  std::string second_path;
  auto second = this->platform().create_unique(dir, "z.idx", 0604, second_path, err);
  ASSERT_NE(nullptr, second) << err;
  EXPECT_NE(path, second_path);
  EXPECT_EQ(0604u, this->world.mode(second_path.substr(dir.size())));  // as given

  // Closed, it is still locked until it goes: no sweep takes it.
  EXPECT_EQ(0, file->close());
  EXPECT_EQ("abc", this->world.contents(name));
  EXPECT_EQ(EWOULDBLOCK, this->platform().remove_stale(path));
  EXPECT_TRUE(this->world.exists(name));
  file.reset();
  EXPECT_EQ(0, this->platform().remove_stale(path));
  EXPECT_FALSE(this->world.exists(name));

  std::string none;
  EXPECT_EQ(nullptr, this->platform().create_unique(this->world.at("none") + kSeparator, "z.idx",
                                                    std::nullopt, none, err));
  EXPECT_EQ(ENOENT, err);
}

TYPED_TEST(PlatformContract, ARenameReplacesInOneStepAndTheOtherRenameTakesOnlyAFreeName) {
  this->make_common_tree();
  this->world.file("new", "new bytes");
  this->world.file("old", "old bytes");
  FileId new_id, id;
  ASSERT_EQ(0, this->platform().file_id(this->at("new"), new_id));
  EXPECT_EQ(0, this->platform().rename_file(this->at("new"), this->at("old")));
  EXPECT_FALSE(this->world.exists("new"));
  EXPECT_EQ("new bytes", this->world.contents("old"));
  ASSERT_EQ(0, this->platform().file_id(this->at("old"), id));
  EXPECT_EQ(new_id, id);

  EXPECT_EQ(EEXIST, this->platform().rename_noreplace(this->at("old"), this->at("plain")));
  EXPECT_EQ("new bytes", this->world.contents("old"));
  EXPECT_EQ("hello", this->world.contents("plain"));
  EXPECT_EQ(0, this->platform().rename_noreplace(this->at("old"), this->at("free")));
  EXPECT_EQ("new bytes", this->world.contents("free"));
  EXPECT_FALSE(this->world.exists("old"));

  struct Case {
    const char* what;
    std::string from, to;
    int replace_err, noreplace_err;
  } cases[] = {
      {"nothing to move", this->at("none"), this->at("plain"), ENOENT, ENOENT},
      {"onto a directory", this->at("free"), this->at("sub"), EISDIR, EEXIST},
      {"into a directory that is not there", this->at("free"), this->at("none/x"), ENOENT, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.replace_err, this->platform().rename_file(c.from, c.to));
    EXPECT_EQ(c.noreplace_err, this->platform().rename_noreplace(c.from, c.to));
  }
  EXPECT_EQ("new bytes", this->world.contents("free"));
  EXPECT_EQ("inside", this->world.contents("sub/inner"));
}

TYPED_TEST(PlatformContract, ARemovalTakesTheNameItselfAndAStaleOneOnlyAnUnlockedFile) {
  this->make_common_tree();
  this->world.file("stale", "left");
  this->world.file("held", "in use");
  this->world.lock_elsewhere("held");
  struct Case {
    const char* path;
    int remove_stale;
  } stale_cases[] = {
      {"stale", 0},     {"held", EWOULDBLOCK}, {"sub", EINVAL},
      {"fifo", EINVAL}, {"link", ELOOP},       {"none", ENOENT},
  };
  for (const Case& c : stale_cases) {
    SCOPED_TRACE(c.path);
    const bool was = this->world.exists(c.path);
    EXPECT_EQ(c.remove_stale, this->platform().remove_stale(this->at(c.path)));
    EXPECT_EQ(was && c.remove_stale != 0, this->world.exists(c.path));
  }
  EXPECT_EQ(0, this->platform().remove_file(this->at("link")));
  EXPECT_FALSE(this->world.exists("link"));
  EXPECT_TRUE(this->world.exists("plain"));
  EXPECT_EQ(ENOENT, this->platform().remove_file(this->at("link")));
  EXPECT_EQ(EISDIR, this->platform().remove_file(this->at("sub")));
  EXPECT_TRUE(this->world.exists("sub/inner"));
}

TYPED_TEST(PlatformContract, TheIdentityNamesAndFlushOfADirectory) {
  this->make_common_tree();
  FileId two, two_b, link, plain;
  ASSERT_EQ(0, this->platform().file_id(this->at("two"), two));
  ASSERT_EQ(0, this->platform().file_id(this->at("two-b"), two_b));
  ASSERT_EQ(0, this->platform().file_id(this->at("link"), link));
  ASSERT_EQ(0, this->platform().file_id(this->at("plain"), plain));
  EXPECT_EQ(two, two_b);
  EXPECT_NE(link, plain);
  FileId none;
  EXPECT_EQ(ENOENT, this->platform().file_id(this->at("none"), none));

  std::vector<std::string> names;
  ASSERT_EQ(0, this->platform().list_names(this->world.dir_path(), names));
  EXPECT_EQ((std::set<std::string>{"dangling", "dirlink", "fifo", "link", "link-two", "plain",
                                   "readonly", "sub", "two", "two-b"}),
            std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(ENOENT, this->platform().list_names(this->at("none") + kSeparator, names));
  EXPECT_EQ(ENOTDIR, this->platform().list_names(this->at("plain") + kSeparator, names));

  EXPECT_EQ(0, this->platform().sync_directory(this->world.dir_path()));
  EXPECT_EQ(0, this->platform().sync_directory(this->at("sub") + kSeparator));
  EXPECT_EQ(ENOENT, this->platform().sync_directory(this->at("none") + kSeparator));
  EXPECT_EQ(ENOTDIR, this->platform().sync_directory(this->at("plain") + kSeparator));
}

// --- Process facts ---------------------------------------------------------------------------

TYPED_TEST(PlatformContract, TheLoginUserIsANameOrDigitsOnOneLine) {
  const std::string user = this->platform().login_user();
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(std::string::npos, user.find_first_of("\n\r "));
  EXPECT_EQ(user, this->platform().login_user());  // the same each time
}

// --- Locks ---------------------------------------------------------------------------------

TYPED_TEST(PlatformContract, ALockIsHeldByOneHolderAtATime) {
  this->make_common_tree();
  this->world.file("theirs.lock", "");
  this->world.lock_elsewhere("theirs.lock");
  int err = -1;
  auto lock = this->platform().lock_file(this->at("z.lock"), err);
  ASSERT_NE(nullptr, lock) << err;
  EXPECT_EQ(0600u, this->world.mode("z.lock"));  // made where none was
  // Taken again while it is held: refused, whoever asks.
  EXPECT_EQ(nullptr, this->platform().lock_file(this->at("z.lock"), err));
  EXPECT_EQ(EWOULDBLOCK, err);
  lock.reset();
  lock = this->platform().lock_file(this->at("z.lock"), err);
  EXPECT_NE(nullptr, lock) << err;

  struct Case {
    const char* path;
    int err;
  } cases[] = {
      {"theirs.lock", EWOULDBLOCK}, {"sub", EISDIR}, {"fifo", EINVAL}, {"link", ELOOP},
      {"none/z.lock", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    err = 0;
    EXPECT_EQ(nullptr, this->platform().lock_file(this->at(c.path), err));
    EXPECT_EQ(c.err, err);
  }
  EXPECT_EQ("hello", this->world.contents("plain"));
}

// --- Report targets ------------------------------------------------------------------------

TYPED_TEST(PlatformContract, TheLookAtAnOutputTellsWhatIsThereAndWhatTheRuleSaysOfIt) {
  this->make_common_tree();
  this->world.file("private", "p", 0640);
  const bool others = this->make_others_files();
  struct Case {
    const char* path;
    FileKind kind;
    unsigned permissions;
    OutputFault fault;
    bool needs_others;
  } cases[] = {
      {"none", FileKind::kMissing, 0600, OutputFault::kNone, false},
      {"private", FileKind::kRegular, 0640, OutputFault::kNone, false},
      {"readonly", FileKind::kRegular, 0444, OutputFault::kNone, false},
      {"two", FileKind::kRegular, 0644, OutputFault::kSeveralNames, false},
      {"fifo", FileKind::kOther, 0600, OutputFault::kNone, false},
      {"sub", FileKind::kOther, 0600, OutputFault::kNone, false},
      {"link", FileKind::kOther, 0600, OutputFault::kNone, false},
      {"link-two", FileKind::kOther, 0600, OutputFault::kSeveralNames, false},
      {"dangling", FileKind::kOther, 0600, OutputFault::kNone, false},
      {"theirs", FileKind::kRegular, 0644, OutputFault::kOtherOwner, true},
      {"their-fifo", FileKind::kOther, 0600, OutputFault::kOtherOwner, true},
      {"their-link", FileKind::kOther, 0600, OutputFault::kOthersLink, true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    OutputTarget target;
    target.permissions = 01;
    EXPECT_EQ(0, this->platform().look_at_output(this->at(c.path), target));
    EXPECT_EQ(c.kind, target.kind);
    EXPECT_EQ(c.permissions, target.permissions);
    EXPECT_EQ(c.fault, target.fault);
  }
}

TYPED_TEST(PlatformContract, AnOutputEmptiedAsOTruncDoesKeepsItsFileAndMode) {
  this->check_outputs(OpenKind::kTruncate,
                      {
                          {"private", 0, "private", "x\n"},
                          {"new", 0, "new", "x\n"},
                          {"link", 0, "plain", "x\n"},
                          {"dangling", 0, "nowhere", "x\n"},  // made where the link leads
                          {"read-fifo", 0, "read-fifo", "x\n"},
                          {"fifo", ENXIO, "fifo", ""},  // nobody reads it: no wait
                          {"two", EMLINK, "two", "same"},
                          {"sub", EISDIR, "sub/inner", "inside"},
                          {"theirs", EPERM, "theirs", "their text", true},
                          {"their-fifo", EPERM, "their-fifo", "", true},
                          {"their-link", ELOOP, "target", "target text", true},
                      });
}

TYPED_TEST(PlatformContract, AnOutputOfLinesIsAppendedToAndACutLineEnded) {
  this->check_outputs(OpenKind::kAppend, {
                                             {"private", 0, "private", "private text\nx\n"},
                                             {"cut", 0, "cut", "cut sho\nx\n"},
                                             {"new", 0, "new", "x\n"},
                                             {"link", 0, "plain", "hello\nx\n"},
                                             {"read-fifo", 0, "read-fifo", "x\n"},
                                             {"fifo", ENXIO, "fifo", ""},
                                             {"two", EMLINK, "two", "same"},
                                             {"sub", EISDIR, "sub/inner", "inside"},
                                             {"theirs", EPERM, "theirs", "their text", true},
                                             {"their-fifo", EPERM, "their-fifo", "", true},
                                             {"their-link", ELOOP, "target", "target text", true},
                                         });
}

TYPED_TEST(PlatformContract, AnOutputWrittenInPlaceIsWhatIsThereAndNothingIsMade) {
  this->check_outputs(OpenKind::kInPlace, {
                                              {"private", 0, "private", "x\n"},
                                              {"link", 0, "plain", "x\n"},
                                              {"read-fifo", 0, "read-fifo", "x\n"},
                                              {"new", ENOENT, "new", "-"},
                                              {"dangling", ENOENT, "nowhere", "-"},
                                              {"fifo", ENXIO, "fifo", ""},
                                              {"two", EMLINK, "two", "same"},
                                              {"sub", EISDIR, "sub/inner", "inside"},
                                              {"theirs", EPERM, "theirs", "their text", true},
                                              {"their-fifo", EPERM, "their-fifo", "", true},
                                              {"their-link", ELOOP, "target", "target text", true},
                                          });
}

// --- Path lookup ---------------------------------------------------------------------------

TYPED_TEST(PlatformContract, APathLeadsThroughTheRunsLinksNameByName) {
  this->world.file("db/z.idx", "image");
  this->world.link("dblink", "db");
  this->world.link("imagelink", this->at("db/z.idx"));
  this->world.link("chain", "imagelink");
  this->world.hard_link("hard", "db/z.idx");
  this->world.file("d/x", "x");
  this->world.dir("d/sub");
  this->world.link("deep", "d/sub");
  const bool others = this->world.root_user();
  if (others) {
    this->world.link("theirs", "db/z.idx");
    this->world.give_away("theirs");
    this->world.link("their-dir", "db");
    this->world.give_away("their-dir");
  }
  const Location image = this->platform().locate(this->at("db/z.idx"));
  ASSERT_TRUE(image.exists);
  EXPECT_EQ(this->at("db/z.idx"), image.path);
  EXPECT_EQ(DescriptorPath::kNone, image.descriptor);
  struct Case {
    const char* path;
    const char* leads;
    bool exists;
    bool is_image;
    bool needs_others = false;
  } cases[] = {
      {"dblink/z.idx", "db/z.idx", true, true},
      {"imagelink", "db/z.idx", true, true},
      {"chain", "db/z.idx", true, true},
      {"db/../dblink/./z.idx", "db/z.idx", true, true},
      {"db//z.idx", "db/z.idx", true, true},
      {"hard", "hard", true, true},
      // A link is followed before the ".." after it.
      {"deep/../x", "d/x", true, false},
      // Names not there yet: the rest as written.
      {"dblink/z.idx.lock", "db/z.idx.lock", false, false},
      {"dblink/none/../z.idx.lock", "db/z.idx.lock", false, false},
      // Another user's link is taken as it is, and leads nowhere further.
      {"theirs", "theirs", true, false, true},
      {"their-dir/z.idx", "their-dir/z.idx", false, false, true},
      {"their-dir/../db/z.idx", "db/z.idx", false, false, true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    const Location l = this->platform().locate(this->at(c.path));
    EXPECT_EQ(this->at(c.leads), l.path);
    EXPECT_EQ(c.exists, l.exists);
    if (c.exists) {
      EXPECT_EQ(c.is_image, l.id == image.id);
    }
  }

  // A relative path is taken from the current directory, and given absolute.
  this->world.enter();
  const Location relative = this->platform().locate("./db/../dblink/z.idx");
  EXPECT_EQ(image.path, relative.path);
  EXPECT_TRUE(relative.exists);
  EXPECT_EQ(image.id, relative.id);
  const Location fresh = this->platform().locate("fresh.json");
  EXPECT_EQ(this->at("fresh.json"), fresh.path);
  EXPECT_FALSE(fresh.exists);
}

// --- Sockets -------------------------------------------------------------------------------

TYPED_TEST(PlatformContract, ADatagramGoesToTheSocketBoundWhereThePathLeads) {
  this->make_common_tree();
  this->world.socket("log");
  this->world.link("loglink", "log");
  this->world.socket("stopped");
  this->world.close_socket("stopped");
  this->world.socket("going");
  const bool others = this->world.root_user();
  if (others) {
    this->world.link("their-log", "log");
    this->world.give_away("their-log");
  }
  for (const char* path : {"log", "loglink"}) {
    SCOPED_TRACE(path);
    int err = -1;
    auto socket = this->platform().connect_datagram(this->at(path), err);
    ASSERT_NE(nullptr, socket) << err;
    EXPECT_EQ(0, socket->send(std::string("to ") + path));
  }
  EXPECT_EQ((std::vector<std::string>{"to log", "to loglink"}), this->world.datagrams("log"));

  struct Case {
    std::string path;
    int err;
    bool needs_others = false;
  } cases[] = {
      {this->at("none"), ENOENT},
      {this->at("plain"), ECONNREFUSED},    // no socket
      {this->at("stopped"), ECONNREFUSED},  // nobody reads there any more
      {this->at(std::string(120, 'l')), ENAMETOOLONG},
      {this->at("their-log"), ELOOP, true},
  };
  for (const Case& c : cases) {
    if (c.needs_others && !others) continue;
    SCOPED_TRACE(c.path);
    int err = -1;
    EXPECT_EQ(nullptr, this->platform().connect_datagram(c.path, err));
    EXPECT_EQ(c.err, err);
  }

  // The reader goes after the connection: the next datagram is refused.
  int err = -1;
  auto socket = this->platform().connect_datagram(this->at("going"), err);
  ASSERT_NE(nullptr, socket) << err;
  this->world.close_socket("going");
  EXPECT_EQ(ECONNREFUSED, socket->send("late"));
}

}  // namespace
}  // namespace zantor::testing
