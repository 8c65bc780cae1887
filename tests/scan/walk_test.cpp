#include "scan/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <set>
#include <string>

#include "codec/digest.h"
#include "codec/formats.h"
#include "fake/fake_platform.h"
#include "scan/progress.h"

namespace zantor {
namespace {

using testing::FakeNode;
using testing::FakePlatform;

TEST(ScanNameMatches, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "a", true},
      {"*", ".profile", true},
      {"*.*", "README", true},        // a trailing ".*" also matches without it
      {"*.*", "a.b.c", true},
      {"*.*", ".hidden", true},
      {"*.txt", "A.TXT", true},       // letters of either case
      {"*.TXT", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "txt", false},
      {"a*b*c", "aXbYbZc", true},     // backtracking over several stars
      {"a*b*c", "aXbYbZ", false},
      {"*a", "baaa", true},
      {"**x", "abx", true},           // stars are not consumed with the next character
      {"?", "a", true},
      {"?", "ab", false},
      {"??.c", "ab.c", true},
      {"a?", "a", false},
      {"data.*", "data", true},
      {"data.*", "data.csv", true},
      {"data.*", "database", false},
      {"\xe9*", "\xc9t\xe9", false},  // only a-z fold
      {"\xe9*", "\xe9t\xe9", true},
      {"", "a", false},               // an empty pattern matches nothing
      {"[ab]", "a", false},           // brackets are literal
      {"[ab]", "[AB]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(c.match, scan_name_matches(c.name, c.pattern));
  }
}

class WalkTest : public ::testing::Test {
 protected:
  // Walks `directory` with `pattern` into image_ and returns the walk count; outcome_
  // is the walk's outcome.
  int walk(const std::string& directory, const std::string& pattern = "*",
           int capacity = MAX_FILES) {
    Walk w(fake_, fake_, image_, capacity,
           [this](std::string_view dir) { shown_.emplace_back(dir); });
    image_.entries.reserve(static_cast<size_t>(capacity));
    outcome_ = w.GetFileList(directory, pattern);
    notices_ = w.notices();
    skipped_.clear();
    for (const SkippedPath& p : w.skipped()) skipped_.emplace_back(p.path, p.error);
    return w.count();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const FileEntry& e : image_.entries) all.emplace_back(e.name);
    return all;
  }

  FakePlatform fake_;
  Image image_;
  WalkOutcome outcome_ = WalkOutcome::kWalked;
  std::vector<std::string> shown_;
  std::vector<std::string> notices_;
  std::vector<std::pair<std::string, int>> skipped_;  // raw paths, for the JSON report
};

using Names = std::vector<std::string>;

std::string skipped(const std::string& path) {
  return "\nSkipped (path longer than 255 characters): " + path;
}

TEST_F(WalkTest, FilesOfADirectoryComeBeforeItsSubdirectoriesDepthFirst) {
  fake_.add_file("/t/b/x");
  fake_.add_file("/t/b/c/y");
  fake_.add_file("/t/a/z");
  fake_.add_file("/t/z");
  fake_.add_dir("/t/empty");
  EXPECT_EQ(4, walk("/t/"));
  EXPECT_EQ(WalkOutcome::kWalked, outcome_);
  EXPECT_EQ((Names{"/t/z", "/t/a/z", "/t/b/x", "/t/b/c/y"}), names());
  // The top directory is never shown; each subdirectory is, before its files.
  EXPECT_EQ((Names{"/t/a/", "/t/b/", "/t/b/c/", "/t/empty/"}), shown_);
}

TEST_F(WalkTest, OnlyPlainDirectoriesAreEnteredButHiddenAndReadOnlyFilesAreRecorded) {
  fake_.add_dir("/t/ro").attrib |= kAttrReadOnly;  // a directory its owner may not write
  fake_.add_file("/t/ro/lost");
  fake_.add_file("/t/.git/lost");
  fake_.add_file("/t/.hidden", "12345");
  FakeNode& ro = fake_.add_file("/t/readonly");
  ro.attrib = kAttrReadOnly;
  ro.wr_date = 0x5a21;
  ro.wr_time = 0x1234;
  EXPECT_EQ(2, walk("/t/"));
  EXPECT_EQ(WalkOutcome::kWalked, outcome_);
  ASSERT_EQ((Names{"/t/.hidden", "/t/readonly"}), names());
  EXPECT_TRUE(shown_.empty());
  const FileEntry& hidden = image_.entries[0];
  EXPECT_EQ(kAttrHidden, hidden.attrib);
  EXPECT_EQ(5u, hidden.size);
  EXPECT_EQ(0u, hidden.crc);
  const FileEntry& readonly = image_.entries[1];
  EXPECT_EQ(kAttrReadOnly, readonly.attrib);
  EXPECT_EQ(0x5a21, readonly.wr_date);
  EXPECT_EQ(0x1234, readonly.wr_time);
}

TEST_F(WalkTest, PatternChoosesFilesButEverySubdirectoryIsWalked) {
  fake_.add_file("/t/a.TXT");
  fake_.add_file("/t/b.doc");
  fake_.add_file("/t/sub.txt/c.txt");  // a directory whose name matches is not a file
  fake_.add_file("/t/sub.txt/d");
  EXPECT_EQ(2, walk("/t", "*.txt"));  // a separator is added to the directory
  EXPECT_EQ(WalkOutcome::kWalked, outcome_);
  EXPECT_EQ((Names{"/t/a.TXT", "/t/sub.txt/c.txt"}), names());
}

TEST_F(WalkTest, MissingDirectoryGivesNothingButANotice) {
  EXPECT_EQ(0, walk("/no\twhere/"));
  EXPECT_EQ(WalkOutcome::kUnreadable, outcome_);
  EXPECT_TRUE(image_.entries.empty());
  EXPECT_EQ((Names{"\nSCAN directory cannot be read: /no\\011where/ (No such file or directory)"}),
            notices_);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"/no\twhere/", ENOENT}}), skipped_);
}

TEST_F(WalkTest, FullImageEndsTheWalkAtEveryDepth) {
  fake_.add_file("/t/a/1");
  fake_.add_file("/t/a/2");
  fake_.add_file("/t/a/3");
  fake_.add_file("/t/a/b/4");
  fake_.add_file("/t/z/5");
  EXPECT_EQ(5, walk("/t/", "*", 6));
  EXPECT_EQ(WalkOutcome::kWalked, outcome_);
  image_ = Image();
  shown_.clear();
  // Three files fit; the fourth one ends the walk and the last directory is never
  // entered. (Three directories fit as well.)
  EXPECT_EQ(3, walk("/t/", "*", 3));
  EXPECT_EQ(WalkOutcome::kFull, outcome_);
  EXPECT_EQ((Names{"/t/a/1", "/t/a/2", "/t/a/3"}), names());
  EXPECT_EQ((Names{"/t/a/", "/t/a/b/"}), shown_);
}

TEST_F(WalkTest, PathsLongerThan255AreSkippedAndNamedInTheOrderMet) {
  const std::string d200(200, 'd');
  const std::string top = "/t/" + d200 + "/";  // 204 characters
  fake_.add_file(top + std::string(51, 'f'));  // 255: fits
  fake_.add_file(top + std::string(52, 'g'));  // 256: skipped
  fake_.add_file(top + std::string(50, 's') + "/x");  // the directory itself fits (255)
  fake_.add_file(top + std::string(51, 'u') + "/y");  // the directory does not (256)
  EXPECT_EQ(1, walk(top));
  EXPECT_EQ(WalkOutcome::kWalked, outcome_);
  EXPECT_EQ((Names{top + std::string(51, 'f')}), names());
  EXPECT_EQ((Names{skipped(top + std::string(52, 'g')), skipped(top + std::string(50, 's') + "/x"),
                   skipped(top + std::string(51, 'u') + "/")}),
            notices_);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{top + std::string(52, 'g'), 0},
                                                      {top + std::string(50, 's') + "/x", 0},
                                                      {top + std::string(51, 'u') + "/", 0}}),
            skipped_);
  // A SCAN directory too long itself is not opened.
  EXPECT_EQ(0, walk("/" + std::string(255, 'x')));
  EXPECT_EQ(WalkOutcome::kTooLong, outcome_);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"/" + std::string(255, 'x') + "/", 0}}),
            skipped_);
}

TEST_F(WalkTest, WalkCountIsSharedByTheEntriesOfOneWalk) {
  fake_.add_file("/t/a");
  fake_.add_file("/t/sub/b");
  image_.entries.reserve(10);
  Walk w(fake_, fake_, image_, 10, {});
  EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
  EXPECT_EQ(2, w.count());
  EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/sub/", "*"));
  EXPECT_EQ(3, w.count());  // overlapping entries double the path
  EXPECT_EQ((Names{"/t/a", "/t/sub/b", "/t/sub/b"}), names());
}

TEST_F(WalkTest, EntriesCarryTheirTreeAndWhetherTheyAreRegularFiles) {
  fake_.add_file("/t/plain", "x");
  fake_.add_link("/t/link", "/t/plain");
  fake_.add_file("/t/fifo").special = true;
  fake_.add_file("/u/other");
  image_.entries.reserve(10);
  Walk w(fake_, fake_, image_, 10, {});
  EXPECT_EQ(WalkOutcome::kUnreadable, w.GetFileList("/missing/", "*"));
  EXPECT_EQ(0, w.count());
  EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
  EXPECT_EQ(3, w.count());
  EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/u", "*"));
  EXPECT_EQ(4, w.count());
  struct Want {
    const char* name;
    uint8_t scan_root;
    bool regular;
  } want[] = {{"/t/fifo", 1, false}, {"/t/link", 1, false}, {"/t/plain", 1, true},
              {"/u/other", 2, true}};
  ASSERT_EQ(std::size(want), image_.entries.size());
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(want[i].name, image_.entries[i].name);
    EXPECT_EQ(want[i].scan_root, image_.entries[i].scan_root);
    EXPECT_EQ(want[i].regular, image_.entries[i].regular);
  }
  // One root per tree walked, in order, with the text its files' names begin with.
  ASSERT_EQ(3u, w.roots().size());
  EXPECT_EQ(nullptr, w.roots()[0].dir);
  EXPECT_NE(nullptr, w.roots()[1].dir);
  EXPECT_EQ("/u/", w.roots()[2].directory);
}

TEST_F(WalkTest, SubdirectorySwappedAfterItsListingIsPassedOver) {
  // Between the listing of /t and the entry into /t/sub, the tree's owner puts something
  // else in the place of sub. Whatever it is, nothing of it is recorded.
  struct Case {
    const char* what;
    void (*swap)(FakePlatform&);
  } cases[] = {
      {"a link to a directory outside the tree",
       [](FakePlatform& f) { f.add_link("/t/sub", "/secret"); }},
      {"another directory", [](FakePlatform& f) { f.add_file("/t/sub/planted"); }},
      {"a file", [](FakePlatform& f) { f.add_file("/t/sub", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakePlatform();
    image_ = Image();
    shown_.clear();
    fake_.add_file("/t/sub/own");
    fake_.add_file("/t/zz/kept");
    fake_.add_file("/secret/key");
    fake_.before_enter = [this, &c](const std::string& dir) {
      if (dir != "/t/sub/") return;
      std::erase_if(fake_.nodes, [](const auto& node) {
        return node.first == "/t/sub" || node.first.starts_with("/t/sub/");
      });
      c.swap(fake_);
    };
    EXPECT_EQ(1, walk("/t/"));
    EXPECT_EQ(WalkOutcome::kWalked, outcome_);
    EXPECT_EQ((Names{"/t/zz/kept"}), names());
    EXPECT_EQ((Names{"/t/sub/", "/t/zz/"}), shown_);
    EXPECT_TRUE(notices_.empty());
  }
}

TEST_F(WalkTest, AListingThatFailsPartWayEndsTheWalk) {
  fake_.add_file("/t/a/1");
  fake_.add_file("/t/a/2");
  fake_.add_file("/t/a/3");
  fake_.add_file("/t/b/4");
  FakeNode& a = fake_.nodes["/t/a"];
  a.list_error = EIO;
  a.list_error_after = 1;
  image_.entries.reserve(10);
  Walk w(fake_, fake_, image_, 10, [this](std::string_view dir) { shown_.emplace_back(dir); });
  EXPECT_EQ(WalkOutcome::kListingFailed, w.GetFileList("/t/", "*"));
  EXPECT_EQ(EIO, w.listing_error());
  EXPECT_EQ("/t/a/", w.failed_directory());
  EXPECT_EQ((Names{"/t/a/"}), shown_);  // nothing after it is walked

  // The same for the top directory, before its first entry.
  fake_.nodes["/t/b"].list_error = EACCES;
  Walk top(fake_, fake_, image_, 10, {});
  EXPECT_EQ(WalkOutcome::kListingFailed, top.GetFileList("/t/b/", "*"));
  EXPECT_EQ(EACCES, top.listing_error());
  EXPECT_EQ("/t/b/", top.failed_directory());
}

// A subdirectory that cannot be entered ends the walk when the entering itself failed:
// passed over, its files would be listed as deleted. One that is gone, or has a link, a
// file or another directory in its place, is passed over as if listed so; one refused
// for a reason about it (no permission, a file system whose server went) is not walked,
// and said, and the walk goes on.
TEST_F(WalkTest, EnteringASubdirectoryEndsTheWalkOnlyWhenTheReadingFailed) {
  const struct {
    int error;
    bool ends;
    const char* notice;
  } cases[] = {{EACCES, false, "\nNot walked (Permission denied): /t/b/"},
               {ENOTCONN, false, "\nNot walked (Transport endpoint is not connected): /t/b/"},
               {ELOOP, false, nullptr},
               {ENOTDIR, false, nullptr},
               {ENOENT, false, nullptr},
               {ESTALE, false, nullptr},
               {EIO, true, nullptr},
               {ENOMEM, true, nullptr},
               {EMFILE, true, nullptr},
               {ENFILE, true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakePlatform fake;
    fake.add_file("/t/a/1");
    fake.add_file("/t/b/2");
    fake.add_file("/t/c/3");
    fake.nodes["/t/b"].open_error = c.error;
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      Image image;
      image.entries.reserve(10);
      Walk w(fake, fake, image, 10, {}, threads);
      if (c.ends) {
        EXPECT_EQ(WalkOutcome::kListingFailed, w.GetFileList("/t/", "*"));
        EXPECT_EQ(c.error, w.listing_error());
        EXPECT_EQ("/t/b/", w.failed_directory());
      } else {
        EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
        EXPECT_EQ(2, w.count());
        ASSERT_EQ(2u, image.entries.size());
        EXPECT_EQ("/t/a/1", image.entries[0].name);
        EXPECT_EQ("/t/c/3", image.entries[1].name);
        if (c.notice != nullptr) {
          EXPECT_EQ((Names{c.notice}), w.notices());
          ASSERT_EQ(1u, w.skipped().size());
          EXPECT_EQ(SkipKind::kNotWalked, w.skipped()[0].kind);
          EXPECT_EQ("/t/b/", w.skipped()[0].path);
          EXPECT_EQ(c.error, w.skipped()[0].error);
        } else {
          EXPECT_TRUE(w.notices().empty());
        }
      }
    }
  }
}

// What the listing says cannot be walked is never opened: a directory that may not be
// looked at, and above all another user's FUSE file system, whose server could hold the
// walk for ever. Each is said in the order met, among the paths too long to store.
TEST_F(WalkTest, DirectoriesTheListingSaysCannotBeWalkedAreSaidAndNeverOpened) {
  const std::string long_name(253, 'n');
  fake_.add_file("/t/a/1");
  fake_.add_file("/t/fuse/inside");
  fake_.nodes["/t/fuse"].foreign_fuse = true;
  fake_.add_file("/t/gone/inside");
  fake_.nodes["/t/gone"].stat_error = ENOTCONN;
  fake_.add_file("/t/" + long_name);
  fake_.add_file("/t/z/2");
  fake_.add_file("/t/.dot/x");
  fake_.nodes["/t/.dot"].foreign_fuse = true;  // not entered anyway, without WALKALL
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    image_ = Image();
    image_.entries.reserve(10);
    fake_.operations.clear();
    Walk w(
        fake_, fake_, image_, 10, [this](std::string_view dir) { shown_.emplace_back(dir); },
        threads);
    EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
    EXPECT_EQ((Names{"/t/a/1", "/t/z/2"}), names());
    EXPECT_EQ(
        (Names{skipped("/t/" + long_name), "\nNot walked (another user's FUSE mount): /t/fuse/",
               "\nNot walked (Transport endpoint is not connected): /t/gone/"}),
        w.notices());
    for (const auto& operation : fake_.operations) {
      EXPECT_EQ(std::string::npos, operation.find("/t/fuse")) << operation;
      EXPECT_EQ(std::string::npos, operation.find("/t/gone")) << operation;
    }
    ASSERT_EQ(3u, w.skipped().size());
    EXPECT_EQ("another user's FUSE mount", skip_reason(w.skipped()[1]));
    EXPECT_EQ(ENOTCONN, w.skipped()[2].error);
  }
  // A failure of the reading while looking at one fails the listing.
  fake_.nodes["/t/gone"].stat_error = EIO;
  EXPECT_EQ(0, walk("/t/"));
  EXPECT_EQ(WalkOutcome::kListingFailed, outcome_);
}

// An entry the listing cannot look at is no file of the image: it is said, in the order
// met, where it is one of the tree's files (its name matches the SCAN pattern) or, the
// listing not knowing its type, may be a directory the walk would enter; a reading that
// fails while looking at one fails the listing.
TEST_F(WalkTest, FilesTheListingCannotLookAtAreSaidWhereTheyAreFilesOfTheTree) {
  const std::string long_name(252, 'n');
  fake_.add_file("/t/a.txt");
  fake_.add_file("/t/b.txt").stat_error = EACCES;
  fake_.add_file("/t/c.bin").stat_error = EACCES;  // no file of the tree
  fake_.add_file("/t/d.txt").foreign_fuse = true;
  fake_.add_file("/t/e.txt").stat_error = ENOTCONN;
  fake_.add_file("/t/" + long_name + ".txt").stat_error = EACCES;
  fake_.add_file("/t/u/x.txt");
  fake_.nodes["/t/u"].untyped = true;
  fake_.nodes["/t/u"].foreign_fuse = true;
  fake_.add_file("/t/.v/x.txt");
  fake_.nodes["/t/.v"].untyped = true;
  fake_.nodes["/t/.v"].stat_error = EACCES;  // not entered anyway, without WALKALL
  fake_.add_file("/t/w.bin").untyped = true;
  fake_.nodes["/t/w.bin"].stat_error = EACCES;  // may be a directory to walk
  fake_.add_file("/t/z/y.txt");
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    image_ = Image();
    image_.entries.reserve(10);
    fake_.operations.clear();
    Walk w(fake_, fake_, image_, 10, {}, threads);
    EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*.txt"));
    EXPECT_EQ((Names{"/t/a.txt", "/t/z/y.txt"}), names());
    EXPECT_EQ((Names{"\nNot walked (Permission denied): /t/b.txt",
                     "\nNot walked (another user's FUSE mount): /t/d.txt",
                     "\nNot walked (Transport endpoint is not connected): /t/e.txt",
                     skipped("/t/" + long_name + ".txt"),
                     "\nNot walked (another user's FUSE mount): /t/u",
                     "\nNot walked (Permission denied): /t/w.bin"}),
              w.notices());
    ASSERT_EQ(6u, w.skipped().size());
    EXPECT_EQ(SkipKind::kNotWalked, w.skipped()[0].kind);
    EXPECT_EQ(EACCES, w.skipped()[0].error);
    EXPECT_EQ("/t/d.txt", w.skipped()[1].path);
    EXPECT_EQ("another user's FUSE mount", skip_reason(w.skipped()[1]));
    EXPECT_EQ(SkipKind::kTooLong, w.skipped()[3].kind);
    for (const auto& operation : fake_.operations) {
      EXPECT_EQ(std::string::npos, operation.find("/t/u")) << operation;
      EXPECT_EQ(std::string::npos, operation.find("/t/.v")) << operation;
    }
  }
  // A failure of the reading while looking at one fails the listing.
  fake_.nodes["/t/c.bin"].stat_error = EIO;
  walk("/t/", "*.txt");
  EXPECT_EQ(WalkOutcome::kListingFailed, outcome_);
}

// Helpers that cannot be started leave the walk to those that could, or to the walking
// thread alone: the same entries either way.
TEST_F(WalkTest, HelpersThatCannotBeStartedLeaveTheWalkToTheOthers) {
  for (int i = 0; i < 30; ++i) fake_.add_file("/t/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  Names alone;
  for (int allowed : {-1, 0, 1}) {
    SCOPED_TRACE(allowed);
    fake_.threads_left = allowed;
    fake_.threads_started = 0;
    Image image;
    image.entries.reserve(100);
    Walk w(fake_, fake_, image, 100, {}, 4);
    EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
    EXPECT_EQ(30, w.count());
    EXPECT_EQ(allowed < 0 ? 3 : allowed, fake_.threads_started);
    Names got;
    for (const FileEntry& e : image.entries) got.emplace_back(e.name);
    if (alone.empty()) alone = got;
    EXPECT_EQ(alone, got);
  }
}

// The helpers are started at the first tree walked and serve every tree after it.
TEST_F(WalkTest, HelpersAreStartedOncePerWalk) {
  for (int i = 0; i < 30; ++i)
    fake_.add_file("/t/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  image_.entries.reserve(100);
  Walk w(fake_, fake_, image_, 100, {}, 4);
  EXPECT_EQ(WalkOutcome::kUnreadable, w.GetFileList("/missing/", "*"));
  EXPECT_EQ(0, fake_.threads_started);
  for (const char* tree : {"/t/", "/t/d1/", "/t/d2"})
    EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList(tree, "*"));
  EXPECT_EQ(30 + 5 + 4, w.count());
  EXPECT_EQ(3, fake_.threads_started);
}

// The identity of every file is kept beside the image, index for index with its entries,
// through the sort too, and the files of several names are marked.
TEST_F(WalkTest, EveryFileKeepsItsIdentityAndFilesOfSeveralNamesAreMarked) {
  fake_.listing_seed = 7;  // listed out of order: the sort moves them
  fake_.add_file("/t/a/one", "x");
  fake_.add_hard_link("/t/b/two", "/t/a/one");
  fake_.add_file("/t/a/single", "y");
  for (int i = 0; i < 40; ++i) fake_.add_file("/t/c/f" + std::to_string(i), "z");
  fake_.add_dir("/t/d");
  Walk walk(fake_, fake_, image_, 100, {});
  ASSERT_EQ(WalkOutcome::kWalked, walk.GetFileList("/t/", "*"));
  walk.sort();
  ASSERT_EQ(43u, image_.entries.size());
  ASSERT_TRUE(std::is_sorted(image_.entries.begin(), image_.entries.end(), compare_less));
  ASSERT_EQ(image_.entries.size(), image_.ids.size());
  for (size_t i = 0; i < image_.entries.size(); ++i) {
    const FileEntry& e = image_.entries[i];
    SCOPED_TRACE(e.name);
    const FakeNode& node = fake_.nodes[std::string(e.name)];
    EXPECT_EQ((FileId{1, node.inode}), image_.ids[i]);
    EXPECT_EQ(node.links > 1, e.linked);
  }
  EXPECT_EQ(image_.ids[0], image_.ids[2]);  // /t/a/one and /t/b/two

  // Without a checksum pass to need them, nothing is kept.
  Image image;
  image.entries.reserve(100);
  Walk w(fake_, fake_, image, 100, {});
  w.keep_links(false);
  EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
  EXPECT_EQ(43, w.count());
  EXPECT_TRUE(image.ids.empty());
  for (const FileEntry& e : image.entries) EXPECT_FALSE(e.linked);
}

// The SHA-256 of `bytes`, for the digest of extended attributes.
std::array<unsigned char, kXattrDigestSize> sha256_of(const std::string& bytes) {
  std::array<unsigned char, kXattrDigestSize> out{};
  Digest digest(DigestKind::kSha256);
  digest.update(bytes);
  digest.finish(out.data());
  return out;
}

TEST_F(WalkTest, EachEntryGetsTheWatchedValuesTheListingGave) {
  FakeNode& tool = fake_.add_file("/t/tool", "12345");
  tool.uid = 1000;
  tool.gid = 50;
  tool.mode = 04755;
  tool.ctime_sec = 1700000000;
  tool.ctime_nsec = 123456789;
  tool.mtime_nsec = 42;
  tool.size = 5000000000;  // 64 bits, where the entry holds 4294967295
  tool.xattrs = {{"user.b", "2"}, {"security.selinux", std::string("system_u:bin_t\0", 15)}};
  fake_.add_link("/t/sub/link", "../tool");
  fake_.add_fifo("/t/sub/fifo");
  image_.entries.reserve(10);
  Walk w(fake_, fake_, image_, 10, {});
  w.watch(kWatchStatWords | kWatchTarget | kWatchXattrs | kWatchSha256);
  ASSERT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
  ASSERT_EQ((Names{"/t/tool", "/t/sub/fifo", "/t/sub/link"}), names());
  ASSERT_EQ(3u, image_.watch.size());
  EXPECT_EQ(kWatchStatWords | kWatchTarget | kWatchXattrs | kWatchSha256, image_.watch.words());

  const Watched t = image_.watch.get(0);
  EXPECT_EQ(kHaveStat | kHaveXattrs | kHaveLabel, t.have);  // no target, no hash yet
  EXPECT_EQ(1000u, t.uid);
  EXPECT_EQ(50u, t.gid);
  EXPECT_EQ(0104755u, t.mode);
  EXPECT_EQ(tool.inode, t.inode);
  EXPECT_EQ(1u, t.links);
  EXPECT_EQ(1700000000, t.ctime_sec);
  EXPECT_EQ(123456789u, t.ctime_nsec);
  EXPECT_EQ(946684800, t.mtime_sec);
  EXPECT_EQ(42u, t.mtime_nsec);
  EXPECT_EQ(5000000000u, t.size);
  EXPECT_EQ(4294967295u, image_.entries[0].size);
  EXPECT_EQ(std::string("system_u:bin_t\0", 15), t.label);
  // Sorted by name: each its name, a zero byte, the length (u32 little-endian), the value.
  EXPECT_EQ(sha256_of(std::string("security.selinux\0\x0f\0\0\0system_u:bin_t\0", 36) +
                      std::string("user.b\0\x01\0\0\0" "2", 12)),
            t.xattr_digest);

  const Watched fifo = image_.watch.get(1);
  EXPECT_EQ(kHaveStat | kHaveXattrs, fifo.have);
  EXPECT_EQ(0010644u, fifo.mode);
  EXPECT_EQ(sha256_of(""), fifo.xattr_digest);  // no attributes: the digest of nothing

  const Watched link = image_.watch.get(2);
  EXPECT_EQ(kHaveStat | kHaveTarget | kHaveXattrs, link.have);
  EXPECT_EQ(0120777u, link.mode);
  EXPECT_EQ("../tool", link.target);
  EXPECT_EQ(7u, link.size);
}

TEST_F(WalkTest, NothingIsAskedOrRecordedWithoutWatchedWords) {
  fake_.add_file("/t/a");
  fake_.add_file("/t/sub/b");
  EXPECT_EQ(2, walk("/t/"));
  EXPECT_TRUE(image_.watch.empty());
  EXPECT_EQ(fake_.operations.size(), fake_.first_operation("watch"));

  // A hash alone gives records, of the hash only, that the walk leaves empty.
  Image image;
  image.entries.reserve(10);
  Walk w(fake_, fake_, image, 10, {});
  w.watch(kWatchSha512);
  ASSERT_EQ(WalkOutcome::kWalked, w.GetFileList("/t/", "*"));
  ASSERT_EQ(2u, image.watch.size());
  EXPECT_EQ(1u + 64u, image.watch.record_size());
  EXPECT_EQ(0, image.watch.get(0).have);
  EXPECT_EQ(0, image.watch.get(1).have);
}

TEST_F(WalkTest, DotDirectoriesAreEnteredOnlyWithWalkAll) {
  fake_.add_file("/home/u/.ssh/authorized_keys");
  fake_.add_file("/home/u/.profile");
  fake_.add_file("/home/u/notes");
  fake_.add_dir("/home/u/.ro").attrib |= kAttrReadOnly;
  fake_.add_file("/home/u/.ro/kept");
  EXPECT_EQ(2, walk("/home/u/"));
  EXPECT_EQ((Names{"/home/u/.profile", "/home/u/notes"}), names());

  image_ = Image();
  shown_.clear();
  image_.entries.reserve(10);
  Walk w(fake_, fake_, image_, 10, [this](std::string_view dir) { shown_.emplace_back(dir); });
  w.walk_all(true);
  ASSERT_EQ(WalkOutcome::kWalked, w.GetFileList("/home/u/", "*"));
  // The rule of the attribute byte stays: hidden is the one bit more a directory may have.
  EXPECT_EQ((Names{"/home/u/.profile", "/home/u/notes", "/home/u/.ssh/authorized_keys"}),
            names());
  EXPECT_EQ((Names{"/home/u/.ssh/"}), shown_);
}

// The scan phase as the run sequence calls it.
class BuildImageTest : public WalkTest {
 protected:
  Status build() {
    ProgressLine progress(fake_, fake_);
    return buildimage(fake_, fake_, fake_, settings_, progress, image_, roots_);
  }
  RunSettings settings_;
  ScanRoots roots_;
};

TEST_F(BuildImageTest, PrintsThePhasesAndSortsByteWise) {
  fake_.add_file("/t/a/b/c.txt");
  fake_.add_file("/t/a/b.txt");
  fake_.add_file("/t/a/B");
  fake_.add_file("/t/a/\xe9");
  fake_.add_file("/t/a/z");
  fake_.add_file("/u/x");
  settings_.includeList = {{"/u/", "*"}, {"/t/", "*"}};
  fake_.terminal = true;
  fake_.cursor_row = 3;
  fake_.cursor_column = 9;
  ASSERT_FALSE(build().failed());
  EXPECT_EQ("Building current image...\nScanning \nSorting...\n", fake_.output);
  EXPECT_EQ(1, fake_.flushes);
  EXPECT_EQ((Names{"/t/a/B", "/t/a/b.txt", "/t/a/b/c.txt", "/t/a/z", "/t/a/\xe9", "/u/x"}),
            names());
  EXPECT_EQ(image_.entries.size() + 2, image_.entries.capacity());
  // The last subdirectory shown stands behind "Scanning ".
  EXPECT_EQ("/t/a/b/", fake_.screen[3].substr(9, 7));
}

TEST_F(BuildImageTest, NoIncludeEntriesGiveAnEmptyImage) {
  ASSERT_FALSE(build().failed());
  EXPECT_EQ("Building current image...\nScanning \nSorting...\n", fake_.output);
  EXPECT_EQ(-1, image_.last_index());
}

TEST_F(BuildImageTest, SkippedPathsAreReportedBeforeSorting) {
  fake_.add_file("/t/" + std::string(253, 'n'));
  fake_.add_file("/t/ok");
  settings_.includeList = {{"/t/", "*"}};
  ASSERT_FALSE(build().failed());
  EXPECT_EQ("Building current image...\nScanning "
            "\nSkipped (path longer than 255 characters): /t/" + std::string(253, 'n') +
                "\nSorting...\n",
            fake_.output);
  EXPECT_EQ((Names{"/t/ok"}), names());
}

TEST_F(BuildImageTest, HoldsOneFileLessThanMaxFiles) {
  for (int i = 0; i < MAX_FILES - 1; ++i) fake_.add_file("/t/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  settings_.includeList = {{"/t/", "*"}};
  ASSERT_FALSE(build().failed());
  EXPECT_EQ(MAX_FILES - 2, image_.last_index());

  // One more file, in a second include entry: the shared count reaches the capacity.
  fake_.add_file("/u/last");
  settings_.includeList.push_back({"/u/", "*"});
  fake_.output.clear();
  Status s = build();
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("Building current image...\nScanning ", fake_.output);
  EXPECT_EQ("\nThe maximum number of files (32766) has been reached. Remove entries from the "
            "SCAN list or raise MAXFILES.",
            s.text());
}

TEST_F(BuildImageTest, MaxfilesSetsTheCapacityAndTheImageGrowsToIt) {
  for (int i = 0; i < 40000; ++i) fake_.add_file("/t/d" + std::to_string(i % 13) + "/f" + std::to_string(i));
  settings_.includeList = {{"/t/", "*"}};
  struct Case {
    int maxFiles;
    bool fits;
    const char* message;
  } cases[] = {
      {40001, true, ""},
      {40000, false, "files (39999)"},
      // The walk holds at most MAXFILES directories too: /t and /t/d0 are two.
      {1, false, "directories (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxFiles);
    settings_.maxFiles = c.maxFiles;
    fake_.output.clear();
    Status s = build();
    if (c.fits) {
      ASSERT_FALSE(s.failed()) << s.text();
      EXPECT_EQ(39999, image_.last_index());
      for (int i = 1; i <= image_.last_index(); ++i)
        ASSERT_LT(compare(image_.entries[i - 1], image_.entries[i]), 0);
    } else {
      EXPECT_EQ(std::string("\nThe maximum number of ") + c.message +
                    " has been reached. Remove entries from the SCAN list or raise MAXFILES.",
                s.text());
      EXPECT_EQ("Building current image...\nScanning ", fake_.output);
    }
  }
}

TEST_F(BuildImageTest, TheWalkHoldsAtMostMaxfilesDirectoriesAsWell) {
  // A million empty directories once cost half a gigabyte: directories count like files,
  // the SCAN directory among them, whether side by side or one in another.
  struct Case {
    const char* what;
    int directories;  // below /t
    bool nested;
    int maxFiles;
    bool fits;
  } cases[] = {
      {"side by side, as many as MAXFILES", 5, false, 6, true},
      {"side by side, one more", 6, false, 6, false},
      {"one in another, as many as MAXFILES", 5, true, 6, true},
      {"one in another, one more", 6, true, 6, false},
      {"many more in one directory", 1000, false, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakePlatform();
    fake_.add_file("/t/file");
    std::string path = "/t";
    for (int i = 0; i < c.directories; ++i) {
      if (!c.nested) path = "/t";
      path += "/d" + std::to_string(i);
      fake_.add_dir(path);
    }
    settings_.includeList = {{"/t/", "*"}};
    settings_.maxFiles = c.maxFiles;
    Status s = build();
    if (c.fits) {
      ASSERT_FALSE(s.failed()) << s.text();
      EXPECT_EQ((Names{"/t/file"}), names());
    } else {
      EXPECT_EQ("\nThe maximum number of directories (" + std::to_string(c.maxFiles) +
                    ") has been reached. Remove entries from the SCAN list or raise MAXFILES.",
                s.text());
    }
  }
}

TEST_F(BuildImageTest, NamesTooLongToStoreDoNotCountAgainstMaxfiles) {
  // Three of them beside one file under MAXFILES 2 (one file at most): the run goes on.
  fake_.add_file("/t/file");
  for (char c : {'x', 'y', 'z'}) fake_.add_file("/t/" + std::string(253, c));
  settings_.includeList = {{"/t/", "*"}};
  settings_.maxFiles = 2;
  Status s = build();
  ASSERT_FALSE(s.failed()) << s.text();
  EXPECT_EQ((Names{"/t/file"}), names());
  EXPECT_EQ("Building current image...\nScanning " + skipped("/t/" + std::string(253, 'x')) +
                skipped("/t/" + std::string(253, 'y')) + skipped("/t/" + std::string(253, 'z')) +
                "\nSorting...\n",
            fake_.output);

  // They are bounded all the same: at most MAXFILES paths passed over, and never fewer
  // than 32767.
  for (int i = 0; i < MAX_FILES - 3; ++i)
    fake_.add_file("/t/" + std::to_string(i) + "-" + std::string(253, 'n'));
  fake_.output.clear();
  EXPECT_FALSE(build().failed());
  fake_.add_file("/t/last-" + std::string(253, 'n'));
  s = build();
  EXPECT_EQ(
      "\nThe maximum number of paths passed over (32767) has been reached. Remove "
      "entries from the SCAN list or raise MAXFILES.",
      s.text());
  settings_.maxFiles = MAX_FILES + 1;
  EXPECT_FALSE(build().failed());

  // Directories too long to store are no directories the walk holds either.
  fake_ = FakePlatform();
  fake_.add_file("/t/file");
  for (char c : {'x', 'y', 'z'}) fake_.add_dir("/t/" + std::string(252, c));
  settings_.maxFiles = 2;
  s = build();
  ASSERT_FALSE(s.failed()) << s.text();
  size_t lines = 0;
  for (size_t at = 0; (at = fake_.output.find("\nSkipped (", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(3u, lines) << fake_.output;
}

TEST_F(BuildImageTest, UnreadableScanDirectoriesAreReportedInTheOrderMetAndEndTheRun) {
  const std::string long_name(253, 'n');
  fake_.add_file("/t/" + long_name);
  fake_.add_file("/t/ok");
  fake_.add_file("/u/x");
  fake_.add_file("/v/file-not-directory");
  fake_.add_link("/w", "/u");  // the administrator's own link is followed
  fake_.fail_open_directory["/locked/"] = EACCES;
  settings_.includeList = {{"/missing/", "*"}, {"/t/", "*"}, {"/locked/", "*"},
                           {"/v/file-not-directory/", "*"}, {"/w/", "*"}};
  // Every tree is walked, and every message printed, before the run ends: the files of a
  // tree that is not there must not be taken for deleted.
  Status s = build();
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nA SCAN directory could not be read; the image is left as it was.", s.text());
  EXPECT_EQ("Building current image...\nScanning "
            "\nSCAN directory cannot be read: /missing/ (No such file or directory)" +
                skipped("/t/" + long_name) +
                "\nSCAN directory cannot be read: /locked/ (Permission denied)"
                "\nSCAN directory cannot be read: /v/file-not-directory/ (Not a directory)",
            fake_.output);
  EXPECT_EQ((Names{"/t/ok", "/w/x"}), names());
  EXPECT_EQ(1, image_.entries[0].scan_root);
  EXPECT_EQ(4, image_.entries[1].scan_root);

  // A SCAN directory too long to store is passed over with its message, and keeps its
  // place among the trees, as every SCAN line does.
  fake_.output.clear();
  settings_.includeList = {{"/" + std::string(255, 'd') + "/", "*"}, {"/w/", "*"}};
  ASSERT_FALSE(build().failed());
  EXPECT_EQ("Building current image...\nScanning " + skipped("/" + std::string(255, 'd') + "/") +
                "\nSorting...\n",
            fake_.output);
  EXPECT_EQ((Names{"/w/x"}), names());
  EXPECT_EQ(1, image_.entries[0].scan_root);
  ASSERT_EQ(2u, roots_.size());  // handed on for the checksums, open
  EXPECT_EQ(nullptr, roots_[0].dir);
  EXPECT_NE(nullptr, roots_[1].dir);
  EXPECT_EQ("/w/", roots_[1].directory);
}

TEST_F(BuildImageTest, PathsInMessagesAreShownEscaped) {
  fake_.add_file("/t/" + std::string(250, 'n') + "\r\x1b[2K");
  fake_.add_file("/t/ok");
  fake_.fail_open_directory["/m\nx/"] = ENOENT;
  settings_.includeList = {{"/m\nx/", "*"}, {"/t/", "*"}};
  ASSERT_TRUE(build().failed());
  EXPECT_EQ("Building current image...\nScanning "
            "\nSCAN directory cannot be read: /m\\012x/ (No such file or directory)" +
                skipped("/t/" + std::string(250, 'n') + "\\015\\033[2K"),
            fake_.output);
}

TEST_F(BuildImageTest, SortingKeepsEachWatchedRecordWithItsEntry) {
  // Walked as /u/x, /t/b, /t/z, /t/a/x, /t/a/y (a directory's files before its
  // subdirectories): the sort moves every one but /t/z.
  const char* const paths[] = {"/t/a/x", "/t/a/y", "/t/b", "/t/z", "/u/x"};
  uint32_t uid = 100;
  for (const char* path : paths) fake_.add_file(path).uid = uid++;
  settings_.includeList = {{"/u/", "*"}, {"/t/", "*"}};
  settings_.watchWords = kWatchOwner | kWatchSha256;
  ASSERT_FALSE(build().failed());
  ASSERT_EQ((Names{"/t/a/x", "/t/a/y", "/t/b", "/t/z", "/u/x"}), names());
  ASSERT_EQ(5u, image_.watch.size());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(100 + i, image_.watch.get(i).uid);
    EXPECT_EQ(0u, image_.entries[i].crc);  // as the checksum pass expects it
  }

  // A run without watched words leaves none from the run before.
  settings_.watchWords = 0;
  ASSERT_FALSE(build().failed());
  EXPECT_TRUE(image_.watch.empty());
}

// Random trees whose names begin one another, differ in case, hold '.', '-' and bytes
// above 0x7f, and files named like a subdirectory with ".txt" after it; empty
// directories, dot-directories, paths too long to store; SCAN lines whose trees overlap
// or repeat; listings in no order of names. The image must be in the order that
// comparing whole paths gives, each watched record with its entry.
class RandomTree {
 public:
  RandomTree(FakePlatform& fake, unsigned seed) : fake_(fake), random_(seed) {}

  // Fills `dir` (no trailing separator) with up to `depth` levels below it.
  void fill(const std::string& dir, int depth) {
    fake_.add_dir(dir);
    dirs_.push_back(dir + "/");
    std::set<std::string> used;
    const int items = pick(9);
    for (int i = 0; i < items; ++i) {
      std::string name = this->name();
      if (!used.insert(name).second) continue;
      if (depth > 0 && pick(3) == 0) {
        fill(dir + "/" + name, depth - 1);
        // Files named like it, with more after the name.
        for (const char* more : {".txt", "-", "0"})
          if (pick(2) == 0 && used.insert(name + more).second) file(dir + "/" + name + more);
      } else {
        file(dir + "/" + name);
      }
    }
  }
  // A SCAN directory: a top one, or one of the directories filled.
  std::string scan_directory() {
    return pick(3) == 0 ? dirs_[static_cast<size_t>(pick(static_cast<int>(dirs_.size())))]
                        : std::string(pick(2) == 0 ? "/t/" : "/u/");
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  std::string name() {
    static const char* const pieces[] = {"a", "b", "B", ".", "-", "0", "\x80", "\xe9", "\xff"};
    if (pick(40) == 0) return std::string(250, 'L');  // too long to store below /t/
    std::string name;
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) name += pieces[pick(static_cast<int>(std::size(pieces)))];
    return name;
  }
  void file(const std::string& path) { fake_.add_file(path).uid = ++uid_; }

  FakePlatform& fake_;
  std::mt19937 random_;
  std::vector<std::string> dirs_;
  uint32_t uid_ = 0;
};

TEST_F(BuildImageTest, SortsRandomTreesAsComparingWholePathsDoes) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    fake_ = FakePlatform();
    fake_.listing_seed = seed;
    fake_.processors = seed % 2 == 0 ? 3 : 1;
    RandomTree tree(fake_, seed);
    tree.fill("/t", 4);
    tree.fill("/u", 2);
    settings_ = RunSettings();
    settings_.walkAll = tree.pick(4) == 0;
    settings_.watchWords = seed % 3 == 0 ? 0u : unsigned{kWatchOwner};
    const int lines = 1 + tree.pick(4);
    for (int i = 0; i < lines; ++i)
      settings_.includeList.push_back({tree.scan_directory(), tree.pick(4) == 0 ? "*.txt" : "*"});

    // The entries as the walk takes them, and in the order wanted.
    Image walked;
    Walk w(fake_, fake_, walked, MAX_FILES, {});
    w.walk_all(settings_.walkAll);
    for (const IncludeEntry& entry : settings_.includeList)
      ASSERT_FALSE(ends_walk(w.GetFileList(entry.directory, entry.pattern)));
    std::sort(walked.entries.begin(), walked.entries.end(), compare_less);
    Names want;
    for (const FileEntry& e : walked.entries) want.emplace_back(e.name);

    ASSERT_FALSE(build().failed());
    ASSERT_EQ(want, names());
    EXPECT_EQ(settings_.watchWords == 0 ? 0u : want.size(), image_.watch.size());
    for (size_t i = 0; i < image_.entries.size(); ++i) {
      SCOPED_TRACE(want[i]);
      EXPECT_EQ(0u, image_.entries[i].crc);
      if (settings_.watchWords != 0) {
        EXPECT_EQ(fake_.nodes.at(want[i]).uid, image_.watch.get(i).uid);
      }
    }
  }
}

// A listing that gives a subdirectory's name twice has its tree walked twice; the image is
// still in order (the next run would refuse it otherwise), its records with their entries.
TEST_F(BuildImageTest, ASubdirectoryListedTwiceStillGivesAnImageInOrder) {
  for (unsigned words : {0u, unsigned{kWatchOwner}}) {
    SCOPED_TRACE(words);
    fake_ = FakePlatform();
    fake_.add_file("/t/d/a").uid = 1;
    fake_.add_file("/t/d/c").uid = 2;
    fake_.add_file("/t/d.txt").uid = 3;
    fake_.add_file("/t/e").uid = 4;
    fake_.listed_twice = {"/t/d", "/t/e"};
    settings_ = RunSettings();
    settings_.includeList = {{"/t/", "*"}};
    settings_.watchWords = words;
    ASSERT_FALSE(build().failed());
    const Names want{"/t/d.txt", "/t/d/a", "/t/d/a", "/t/d/c", "/t/d/c", "/t/e", "/t/e"};
    ASSERT_EQ(want, names());
    const uint32_t uids[] = {3, 1, 1, 2, 2, 4, 4};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(0u, image_.entries[i].crc);
      if (words != 0) {
        EXPECT_EQ(uids[i], image_.watch.get(i).uid) << want[i];
      }
    }
    Image back;
    EXPECT_EQ(DecodeResult::kOk, decode_image(encode_image(image_, false), back));
  }
}

TEST_F(BuildImageTest, WatchedValuesThatCannotBeKeptEndTheRun) {
  fake_.add_file("/t/a");
  fake_.add_link("/t/long", std::string(kMaxPoolValue + 1, 'x'));
  settings_.includeList = {{"/t/", "*"}};
  settings_.watchWords = kWatchTarget;
  Status s = build();
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #12 (Cannot allocate memory) on file list memory allocation", s.text());

  // Attributes whose reading failed, or failed for a reason not about the file, end it
  // as a listing that failed.
  fake_.add_link("/t/long", "short");
  fake_.add_file("/t/d/f").xattr_error = EACCES;
  settings_.watchWords = kWatchXattrs;
  s = build();
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #13 (Permission denied) on directory reading /t/d/", s.text());
  fake_.nodes["/t/d/f"].xattr_error = EIO;
  s = build();
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #5 (Input/output error) on directory reading /t/d/", s.text());
  settings_.watchWords = kWatchMode;  // not asked for: not read
  EXPECT_FALSE(build().failed());
}

TEST_F(BuildImageTest, AttributesUnreadableForAReasonAboutTheFileAreItsValue) {
  // One user's file with more attribute names than the system lists (E2BIG), or whose
  // values kept changing while read (ERANGE), stops nobody's walk: its value is
  // "unreadable", every other file's digest is taken as always.
  fake_.add_file("/t/a").xattrs = {{"user.a", "1"}};
  // What the listing handed of them before it gave up is of no use to the next file.
  FakeNode& big = fake_.add_file("/t/big");
  big.xattrs = {{"user.part", "read"}};
  big.xattr_error = E2BIG;
  FakeNode& racing = fake_.add_file("/t/d/racing");
  racing.xattrs = {{"user.part", "read"}};
  racing.xattr_error = ERANGE;
  fake_.add_file("/t/d/z").xattrs = {{"user.z", "2"}};
  settings_.includeList = {{"/t/", "*"}};
  settings_.watchWords = kWatchXattrs | kWatchMode;
  ASSERT_FALSE(build().failed());
  ASSERT_EQ((Names{"/t/a", "/t/big", "/t/d/racing", "/t/d/z"}), names());
  const Watched unreadable = image_.watch.get(1);
  EXPECT_EQ(kHaveStat | kHaveXattrs | kHaveXattrError, unreadable.have);
  EXPECT_EQ(uint32_t{E2BIG}, unreadable.xattr_error);
  EXPECT_EQ(uint32_t{ERANGE}, image_.watch.get(2).xattr_error);
  // The digests of the others are those of their own attributes, as if the unreadable
  // ones had never been met.
  Image alone;
  {
    FakePlatform other;
    other.add_file("/t/a").xattrs = {{"user.a", "1"}};
    other.add_file("/t/d/z").xattrs = {{"user.z", "2"}};
    ProgressLine progress(other, other);
    ScanRoots roots;
    ASSERT_FALSE(buildimage(other, other, other, settings_, progress, alone, roots).failed());
  }
  EXPECT_EQ(alone.watch.get(0).xattr_digest, image_.watch.get(0).xattr_digest);
  EXPECT_EQ(alone.watch.get(1).xattr_digest, image_.watch.get(3).xattr_digest);
  EXPECT_EQ(0, image_.watch.get(3).have & kHaveXattrError);
  Image back;
  EXPECT_EQ(DecodeResult::kOk, decode_image(encode_image(image_, false), back));
  EXPECT_EQ(uint32_t{E2BIG}, back.watch.get(1).xattr_error);
}

TEST_F(BuildImageTest, AListingThatFailsPartWayEndsTheRunNamingTheDirectory) {
  fake_.add_file("/t/" + std::string(200, 'x'));
  fake_.add_file("/t/" + std::string(253, 'y'));  // too long: reported before the error
  fake_.add_file("/t/d\x1b]0;owned\x07/f1");
  fake_.add_file("/t/d\x1b]0;owned\x07/f2");
  FakeNode& d = fake_.nodes["/t/d\x1b]0;owned\x07"];
  d.list_error = EIO;
  d.list_error_after = 1;
  settings_.includeList = {{"/t/", "*"}};
  Status s = build();
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #5 (Input/output error) on directory reading /t/d\\033]0;owned\\007/",
            s.text());
  EXPECT_EQ("Building current image...\nScanning " + skipped("/t/" + std::string(253, 'y')),
            fake_.output);
}

}  // namespace
}  // namespace zantor
