/*
 * Exercises name matching, the directory walk and the whole scan phase against a fake platform
 * whose tree each test builds itself. The walk tests go through one helper that fills a shared
 * image and keeps the directories shown and the paths skipped. The scan phase tests build on the
 * same fixture, adding run settings, and compare the printed text as well as the resulting image.
 * Trees and settings must be in place before the walk or build is called, since the results are
 * read from the fixture afterwards.
 */
#include "scan.h"

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "progress.h"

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
    // The name goes first here, the reverse of the table's columns.
    EXPECT_EQ(c.match, scan_name_matches(c.name, c.pattern));
  }
}

// Results pile up in image_ and shown_ from one walk to the next, so a test that walks twice for
// separate results must reset both. skipped_ is replaced by each walk.
class WalkTest : public ::testing::Test {
 protected:
  // Walks `directory` with `pattern` into image_ and returns the result.
  int walk(const std::string& directory, const std::string& pattern = "*",
           int capacity = MAX_FILES) {
    Walk w(fake_, image_, capacity, [this](std::string_view dir) { shown_.emplace_back(dir); });
    // Room for the full capacity is made before the walk starts, so appending up to that many
    // entries does not reallocate the vector.
    image_.entries.reserve(static_cast<size_t>(capacity));
    int result = w.GetFileList(directory, pattern);
    skipped_ = w.skipped();
    return result;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const FileEntry& e : image_.entries) all.emplace_back(e.name);
    return all;
  }

  FakePlatform fake_;
  Image image_;
  std::vector<std::string> shown_;
  std::vector<std::string> skipped_;
};

using Names = std::vector<std::string>;

// /t/z is added last and sorts after the subdirectories by name, yet comes first because it lies
// directly in /t/. The result counts files only: /t/empty/ is shown but adds nothing to the 4.
TEST_F(WalkTest, FilesOfADirectoryComeBeforeItsSubdirectoriesDepthFirst) {
  fake_.add_file("/t/b/x");
  fake_.add_file("/t/b/c/y");
  fake_.add_file("/t/a/z");
  fake_.add_file("/t/z");
  fake_.add_dir("/t/empty");
  EXPECT_EQ(4, walk("/t/"));
  EXPECT_EQ((Names{"/t/z", "/t/a/z", "/t/b/x", "/t/b/c/y"}), names());
  // The top directory is never shown; each subdirectory is, before its files.
  EXPECT_EQ((Names{"/t/a/", "/t/b/", "/t/b/c/", "/t/empty/"}), shown_);
}

TEST_F(WalkTest, OnlyPlainDirectoriesAreEnteredButHiddenAndReadOnlyFilesAreRecorded) {
  // The bit is or-ed in so that what add_dir set stays; the read-only file below has its
  // attributes replaced outright.
  fake_.add_dir("/t/ro").attrib |= kAttrReadOnly;  // a directory its owner may not write
  fake_.add_file("/t/ro/lost");
  fake_.add_file("/t/.git/lost");
  fake_.add_file("/t/.hidden", "12345");
  FakeNode& ro = fake_.add_file("/t/readonly");
  ro.attrib = kAttrReadOnly;
  ro.wr_date = 0x5a21;
  ro.wr_time = 0x1234;
  EXPECT_EQ(2, walk("/t/"));
  ASSERT_EQ((Names{"/t/.hidden", "/t/readonly"}), names());
  // The read-only and the hidden directory are passed over before they would be shown, not entered
  // and found empty.
  EXPECT_TRUE(shown_.empty());
  const FileEntry& hidden = image_.entries[0];
  EXPECT_EQ(kAttrHidden, hidden.attrib);
  EXPECT_EQ(5u, hidden.size);
  // The file has contents, but the walk itself leaves the checksum at zero.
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
  EXPECT_EQ((Names{"/t/a.TXT", "/t/sub.txt/c.txt"}), names());
}

// A directory that does not exist counts as zero files: it is neither an error result nor a
// skipped path.
TEST_F(WalkTest, MissingDirectoryGivesNothing) {
  EXPECT_EQ(0, walk("/nowhere/"));
  EXPECT_TRUE(image_.entries.empty());
  EXPECT_TRUE(skipped_.empty());
}

TEST_F(WalkTest, FullImageEndsTheWalkAtEveryDepth) {
  fake_.add_file("/t/a/1");
  fake_.add_file("/t/a/2");
  fake_.add_file("/t/a/b/3");
  fake_.add_file("/t/z/4");
  // Capacity 5 is one above the four files, so this walk runs to its end and returns less than the
  // capacity. A result equal to the capacity, as in the second walk, is how a full image shows.
  EXPECT_EQ(4, walk("/t/", "*", 5));
  image_ = Image();
  shown_.clear();
  // Two files fit; the third one ends the walk and the last directory is never entered.
  EXPECT_EQ(2, walk("/t/", "*", 2));
  EXPECT_EQ((Names{"/t/a/1", "/t/a/2"}), names());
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
  EXPECT_EQ((Names{top + std::string(51, 'f')}), names());
  // A directory that is too long is named once, with its separator, and the file y below it is not
  // mentioned. The file directly in the top directory comes first, as files precede
  // subdirectories.
  EXPECT_EQ((Names{top + std::string(52, 'g'), top + std::string(50, 's') + "/x",
                   top + std::string(51, 'u') + "/"}),
            skipped_);
}

TEST_F(WalkTest, WalkCountIsSharedByTheEntriesOfOneWalk) {
  fake_.add_file("/t/a");
  fake_.add_file("/t/sub/b");
  image_.entries.reserve(10);
  Walk w(fake_, image_, 10, {});
  EXPECT_EQ(2, w.GetFileList("/t/", "*"));
  // The result is the running total of this Walk, 2 + 1 = 3, not the one file this call found.
  EXPECT_EQ(3, w.GetFileList("/t/sub/", "*"));  // overlapping entries double the path
  EXPECT_EQ((Names{"/t/a", "/t/sub/b", "/t/sub/b"}), names());
}

// The scan phase as the run sequence calls it.
class BuildImageTest : public WalkTest {
 protected:
  Status build() {
    ProgressLine progress(fake_);
    return buildimage(fake_, settings_, progress, image_);
  }
  RunSettings settings_;
};

TEST_F(BuildImageTest, PrintsThePhasesAndSortsByteWise) {
  fake_.add_file("/t/a/b/c.txt");
  fake_.add_file("/t/a/b.txt");
  fake_.add_file("/t/a/B");
  fake_.add_file("/t/a/\xe9");
  fake_.add_file("/t/a/z");
  fake_.add_file("/u/x");
  // The entries stand in the opposite order to the expected names, so only the sort can put /t/
  // before /u/.
  settings_.includeList = {{"/u/", "*"}, {"/t/", "*"}};
  fake_.terminal = true;
  fake_.cursor_row = 3;
  // "Scanning " is nine characters long, so column 9 is where the directory names are drawn.
  fake_.cursor_column = 9;
  ASSERT_FALSE(build().failed());
  EXPECT_EQ("Building current image...\nScanning \nSorting...\n", fake_.output);
  EXPECT_EQ(1, fake_.flushes);
  // '.' (0x2e) sorts before '/' (0x2f), so b.txt precedes b/c.txt. The byte 0xe9 comes after 'z'
  // only if bytes are compared as unsigned.
  EXPECT_EQ((Names{"/t/a/B", "/t/a/b.txt", "/t/a/b/c.txt", "/t/a/z", "/t/a/\xe9", "/u/x"}),
            names());
  // Six entries must leave a capacity of exactly eight.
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
  // 3 + 253 = 256 characters, one more than fits.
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
  // The first entry brings the count to MAX_FILES - 1 and this one file makes it MAX_FILES, which
  // is already too many.
  settings_.includeList.push_back({"/u/", "*"});
  fake_.output.clear();
  Status s = build();
  ASSERT_TRUE(s.failed());
  // The build stops with the "Scanning " line still open, which is why the error text begins with
  // a line break of its own.
  EXPECT_EQ("Building current image...\nScanning ", fake_.output);
  EXPECT_TRUE(s.text().starts_with("\nThe maximum number of files")) << s.text();
  EXPECT_NE(std::string::npos, s.text().find("SCAN list")) << s.text();
}

}  // namespace
}  // namespace zantor
