// The scan phase end to end: the built program on real trees.
#include <sys/stat.h>

#include <algorithm>

#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

using testing::image_header;
using testing::le32;

constexpr const char* kScanPhases = "Building current image...\nScanning ";

class ScanTest : public TempDirTest {
 protected:
  // A configuration that scans `tree` (relative to the temporary directory) with every
  // name, keeping the image in the temporary directory too.
  std::string scan_config(const std::string& tree) {
    return config("DBNAME " + path("zantor.idx") + "\nSCAN " + path(tree) + "/*\n");
  }
  void files(const std::string& dir, int count) {
    make_dirs(path(dir));
    for (int i = 0; i < count; ++i) write_bytes(path(dir + "/" + std::to_string(i)), "");
  }
};

TEST_F(ScanTest, PrintsThePhasesWithoutIncludeEntries) {
  RunResult r = run_zantor({config("DBNAME " + path("zantor.idx") + "\n")}, dir_);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(std::string(kScanPhases) + "\nSorting...\n")) << r.out;
  EXPECT_EQ("", r.err);
}

TEST_F(ScanTest, ReportsPathsTooLongToStoreAndGoesOn) {
  const std::string deep = path("t/" + std::string(200, 'd'));
  make_dirs(deep + "/" + std::string(60, 's'));
  write_bytes(deep + "/" + std::string(60, 'f'), "");
  write_bytes(deep + "/" + std::string(60, 's') + "/x", "");
  write_bytes(path("t/short"), "");
  RunResult r = run_zantor({scan_config("t")}, dir_);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find(std::string(kScanPhases) +
                       "\nSkipped (path longer than 255 characters): " + deep + "/" +
                       std::string(60, 'f') +
                       "\nSkipped (path longer than 255 characters): " + deep + "/" +
                       std::string(60, 's') + "/" + "\nSorting...\n"))
      << r.out;
}

TEST_F(ScanTest, WalkallListsAFilePlantedInADotDirectory) {
  for (const bool walk_all : {false, true}) {
    SCOPED_TRACE(walk_all ? "WALKALL" : "without WALKALL");
    const std::string home = walk_all ? "all/home/u" : "rule/home/u";
    make_dirs(path(home + "/.ssh"));
    write_bytes(path(home + "/.ssh/known_hosts"), "host key\n");
    write_bytes(path(home + "/notes"), "");
    const std::string cfg =
        config("DBNAME " + path(home + ".idx") + "\nSCAN " + path(home) + "/*\n" +
                   (walk_all ? "WALKALL\n" : ""),
               walk_all ? "all.cfg" : "rule.cfg");
    RunResult first = run_zantor({cfg}, dir_);
    ASSERT_EQ(0, first.status) << first.out;

    write_bytes(path(home + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA intruder\n");
    RunResult second = run_zantor({cfg}, dir_);
    ASSERT_EQ(0, second.status) << second.out;
    if (walk_all) {
      EXPECT_EQ(1u, count_of(second.out, "Added: ")) << second.out;
      EXPECT_NE(std::string::npos,
                second.out.find("  Added: " + path(home + "/.ssh/authorized_keys")))
          << second.out;
    } else {
      EXPECT_EQ(0u, count_of(second.out, "Added: ")) << second.out;
    }
    EXPECT_EQ(0u, count_of(second.out, "Changed: ")) << second.out;
    EXPECT_EQ(0u, count_of(second.out, "Deleted: ")) << second.out;
  }
}

TEST_F(ScanTest, ScansOneFileLessThanMaxFilesAndRefusesOneMore) {
  for (int d = 0; d < 6; ++d) files("t/d" + std::to_string(d), 5461);  // 32,766
  RunResult ok = run_zantor({scan_config("t")}, dir_);
  EXPECT_EQ(0, ok.status) << ok.out;
  EXPECT_NE(std::string::npos, ok.out.find("\nSorting...\n"));

  write_bytes(path("t/one-more"), "");
  RunResult full = run_zantor({scan_config("t")}, dir_);
  EXPECT_EQ(1, full.status) << full.out;
  EXPECT_TRUE(full.out.ends_with(std::string(kScanPhases) +
                                 "\nThe maximum number of files (32766) has been reached. "
                                 "Remove entries from the SCAN list or raise MAXFILES."))
      << full.out;
}

// More files than the old limit, with MAXFILES raised: a first run and a check run store
// every file, and the capacity message names the configured value.
TEST_F(ScanTest, RaisedMaxfilesTakesMoreThan32767FilesOnFirstAndCheckRuns) {
  constexpr int kFiles = 40000;
  std::vector<std::string> names;
  for (int d = 0; d < 8; ++d) {
    const std::string dir = "t/d" + std::to_string(d);
    make_dirs(path(dir));
    for (int i = d; i < kFiles; i += 8) {
      names.push_back(path(dir + "/" + std::to_string(i)));
      write_bytes(names.back(), "");
      ::chmod(names.back().c_str(), 0644);
      set_mtime(names.back(), 1700000000);  // 2023-11-14 22:13:20
    }
  }
  std::sort(names.begin(), names.end());
  const std::string stamp = "\xaa\xb1\x6e\x57";
  auto image_with = [&](const std::string& changed, const std::string& changed_stamp) {
    std::string want = image_header(kFiles - 1);
    for (const std::string& n : names)
      want += le32(0) + (n == changed ? changed_stamp : stamp) + le32(0) + le32(0) + '\0';
    for (const std::string& n : names) want += static_cast<char>(n.size()) + n;
    return want;
  };
  const std::string head = "DBNAME " + path("zantor.idx") + "\nSCAN " + path("t") + "/*\n";

  RunResult first = run_zantor({config(head + "MAXFILES 40001\n")}, dir_);
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_TRUE(first.out.ends_with(
      "\nSorting...\nNew image created.\nExit OK - Errorlevel 0"))
      << first.out;
  EXPECT_EQ(image_with("", ""), read_bytes(path("zantor.idx")));

  const std::string& touched = names[12345];
  set_mtime(touched, 1700000010);
  RunResult check = run_zantor({config(head + "MAXFILES 40001\n")}, dir_);
  ASSERT_EQ(0, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("\nSorting...\nLoading previous image...\n"
                                              "Comparing...\n"))
      << check.out;
  EXPECT_EQ(1u, count_of(check.out, "Changed: "));
  EXPECT_EQ(0u, count_of(check.out, "Added: ") + count_of(check.out, "Deleted: "));
  EXPECT_NE(std::string::npos, check.out.find(touched));
  EXPECT_EQ(image_with(touched, "\xaf\xb1\x6e\x57"), read_bytes(path("zantor.idx")));

  // At the configured capacity the run ends before anything is written.
  const std::string before = read_bytes(path("zantor.idx"));
  RunResult full = run_zantor({config(head + "MAXFILES 40000\n")}, dir_);
  EXPECT_EQ(1, full.status);
  EXPECT_TRUE(full.out.ends_with(std::string(kScanPhases) +
                                 "\nThe maximum number of files (39999) has been reached. "
                                 "Remove entries from the SCAN list or raise MAXFILES."))
      << full.out;
  EXPECT_EQ(before, read_bytes(path("zantor.idx")));
}

TEST_F(ScanTest, BadMaxfilesValuesAreRefusedAndTheCapacityStays) {
  files("t", 3);
  RunResult r = run_zantor({config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("t") +
                                   "/*\nMAXFILES 0\nMAXFILES -1\nMAXFILES many\n"
                                   "MAXFILES 2147483647\n")},
                           dir_);
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\aLine 3: MAXFILES needs a number from 1 to 2147483646: 'MAXFILES 0'\n"
                      "\aLine 4: MAXFILES needs a number from 1 to 2147483646: 'MAXFILES -1'\n"
                      "\aLine 5: MAXFILES needs a number from 1 to 2147483646: 'MAXFILES many'\n"
                      "\aLine 6: MAXFILES needs a number from 1 to 2147483646: "
                      "'MAXFILES 2147483647'\n"
                      "\nThe configuration has errors; nothing was scanned."))
      << r.out;
  EXPECT_FALSE(file_exists(path("zantor.idx")));
}

TEST_F(ScanTest, UnreadableScanDirectoriesAreReportedAfterTheWalkAndEndTheRun) {
  files("t/locked", 1);  // a directory its owner may not write is walked like any other
  ::chmod(path("t/locked").c_str(), 0555);
  write_bytes(path("plain"), "");
  files("u", 1);
  const std::string at =
      config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("missing") + "/*\nSCAN " +
             path("t") + "/*\nSCAN " + path("plain") + "/*.txt\nSCAN " + path("u") + "/*\n");
  RunResult r = run_zantor({at}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("zantor.cfg") + "...\n" + kScanPhases +
                "\nSCAN directory cannot be read: " + path("missing") +
                "/ (No such file or directory)"
                "\nSCAN directory cannot be read: " + path("plain") + "/ (Not a directory)"
                "\nA SCAN directory could not be read; the image is left as it was.",
            r.out);
  EXPECT_FALSE(file_exists(path("zantor.idx")));
}

TEST_F(ScanTest, DirectoriesTheirOwnersMayNotWriteAreWalked) {
  // A directory's write bit is about making entries in it: chmod 555 and chmod u-w take
  // nothing out of the walk.
  for (const char* d : {"t/open", "t/all555", "t/owner-no-w"}) {
    make_dirs(path(d));
    write_bytes(path(std::string(d) + "/f"), "x");
    set_mtime(path(std::string(d) + "/f"), 1733059815);  // 2024-12-01T13:30:15Z
  }
  ASSERT_EQ(0, ::chmod(path("t/all555").c_str(), 0555));
  ASSERT_EQ(0, ::chmod(path("t/owner-no-w").c_str(), 0775 & ~S_IWUSR));
  RunResult r = run_zantor({scan_config("t")}, dir_);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("zantor.cfg") + "...\n" + kScanPhases +
                "\nSorting...\nNew image created.\nExit OK - Errorlevel 0",
            r.out);
  const auto line = [&](const std::string& p) {
    return "         1  2024-12-01T13:30:14Z  -     -         " + path(p) + "\n";
  };
  r = run_dump({path("zantor.idx")}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(line("t/all555/f") + line("t/open/f") + line("t/owner-no-w/f"), r.out);
}

}  // namespace
}  // namespace zantor::e2e
