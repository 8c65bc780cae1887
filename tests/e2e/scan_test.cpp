// The scan phase end to end: the built program on real trees.
#include <sys/stat.h>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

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

TEST_F(ScanTest, ScansOneFileLessThanMaxFilesAndRefusesOneMore) {
  for (int d = 0; d < 6; ++d) files("t/d" + std::to_string(d), 5461);  // 32,766
  RunResult ok = run_zantor({scan_config("t")}, dir_);
  EXPECT_EQ(0, ok.status) << ok.out;
  EXPECT_NE(std::string::npos, ok.out.find("\nSorting...\n"));

  write_bytes(path("t/one-more"), "");
  RunResult full = run_zantor({scan_config("t")}, dir_);
  EXPECT_EQ(1, full.status) << full.out;
  const size_t at = full.out.find(std::string(kScanPhases) + "\nThe maximum number of files");
  ASSERT_NE(std::string::npos, at) << full.out;
  EXPECT_NE(std::string::npos, full.out.find("SCAN list", at));
  EXPECT_EQ(std::string::npos, full.out.find("Sorting"));
}

TEST_F(ScanTest, UnreadableScanDirectoriesAreReportedAndTheRunGoesOn) {
  files("t/locked", 1);  // a directory its owner may not write is passed over silently
  ::chmod(path("t/locked").c_str(), 0555);
  write_bytes(path("plain"), "");
  files("u", 1);
  const std::string at =
      config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("missing") + "/*\nSCAN " +
             path("t") + "/*\nSCAN " + path("plain") + "/*.txt\nSCAN " + path("u") + "/*\n");
  RunResult r = run_zantor({at}, dir_);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Zantor version 0.9.9. Reports what changed in directory trees since the last run.\n"
            "Image, report and change data file of fixed layout; see zantor(1).\n"
            "\n"
            "Loading configuration file " + path("zantor.cfg") + "...\n" + kScanPhases +
                "\nSCAN directory cannot be read: " + path("missing") +
                "/ (No such file or directory)"
                "\nSCAN directory cannot be read: " + path("plain") + "/ (Not a directory)"
                "\nSorting...\nNew image created.\nExit OK - Errorlevel 0",
            r.out);
}

}  // namespace
}  // namespace zantor::e2e
