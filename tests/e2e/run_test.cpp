// The run sequence end to end: paths, banner, configuration, errors, exit status.
#include <sys/stat.h>

#include <functional>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

// What a first run over no trees prints after the loading message.
const std::string kEmptyFirstRun =
    "Building current image...\nScanning \nSorting...\nNew image created.\n"
    "Exit OK - Errorlevel 0";

class RunTest : public TempDirTest {
 protected:
  // A copy of the program in its own folder, so that its default paths are ours.
  std::string install_copy() {
    make_dirs(path("bin"));
    std::string copy = path("bin/zantor");
    write_bytes(copy, read_bytes(ZANTOR_BINARY));
    ::chmod(copy.c_str(), 0755);
    return copy;
  }
};

TEST_F(RunTest, WithoutArgumentsTheConfigurationAndImageLieBesideTheProgram) {
  std::string program = install_copy();
  write_bytes(path("bin/zantor.cfg"), "; nothing to scan\n");
  RunResult r = run_program(program, {"not-an-at-argument", "@ignored.cfg"}, dir_);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("bin/zantor.cfg") + "...\n" +
                kEmptyFirstRun,
            r.out);
  EXPECT_TRUE(file_exists(path("bin/zantor.idx")));
}

TEST_F(RunTest, AtArgumentNamesTheConfigurationFile) {
  std::string at = config("DBNAME " + path("z.idx") + "\n", "some where.cfg");
  RunResult r = run_zantor({at, "@second.cfg"}, dir_);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("some where.cfg") + "...\n" +
                kEmptyFirstRun,
            r.out);
  EXPECT_TRUE(file_exists(path("z.idx")));
}

TEST_F(RunTest, MissingConfigurationFileFailsWithStatusOne) {
  RunResult r = run_zantor({"@" + path("nope.cfg")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("nope.cfg") + "...\n" +
                "\nError #2 (No such file or directory) on configuration file loading",
            r.out);
}

TEST_F(RunTest, ChangeStatusTellsWhetherACompleteRunListedAChange) {
  make_dirs(path("t"));
  write_bytes(path("t/a.txt"), "a");
  const std::string image = path("z.idx");
  const std::string at = config("SCAN " + path("t/*") + "\nDBNAME " + image + "\nCHANGESTATUS 3\n");
  struct Step {
    const char* what;
    std::function<void()> arrange;
    int status;
    std::string tail;
  } steps[] = {
      {"first run", [] {}, 0, "New image created.\nExit OK - Errorlevel 0"},
      {"no change", [] {}, 0, "Comparing...\nExit OK - Errorlevel 0"},
      {"a change", [this] { write_bytes(path("t/b.txt"), "b"); }, 3,
       "\nExit OK - Errorlevel 3"},
      {"a damaged image", [&] { write_bytes(image, std::string("ZANTOR\0", 7)); }, 1,
       image + " is a damaged zantor database.  Delete it or restore it from a backup."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.arrange();
    RunResult r = run_zantor({at}, dir_);
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(r.out.ends_with(s.tail)) << r.out;
  }
}

TEST_F(RunTest, AnUnknownOptionEndsWithStatusTwoAndNothingElseDone) {
  std::string program = install_copy();
  write_bytes(path("bin/zantor.cfg"), "; nothing to scan\n");
  struct Case {
    std::vector<std::string> args;
    std::string unknown;
  } cases[] = {
      {{"-c", "x.cfg"}, "-c"},
      {{"@" + path("bin/zantor.cfg"), "--verbose"}, "--verbose"},
  };
  for (const Case& c : cases) {
    RunResult r = run_program(program, c.args, dir_);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("zantor: unknown option " + c.unknown + "\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ((std::vector<std::string>{"zantor", "zantor.cfg"}), list_dir(path("bin")));
    EXPECT_EQ((std::vector<std::string>{"bin"}), list_dir(dir_));
  }
}

TEST_F(RunTest, UnknownDirectivesAreAllReportedAndTheRunEndsBeforeTheLock) {
  std::string at = config("; a comment\n\nDBNAME " + path("z.idx") + "\nfrobnicate now\n" +
                          std::string(300, 'q') + "\nREPORT\n");
  RunResult r = run_zantor({at}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("zantor.cfg") + "...\n" +
                "\aLine 4: Unknown configuration directive 'frobnicate now'\n"
                "\aLine 5: Unknown configuration directive '" + std::string(255, 'q') + "'\n"
                "\aLine 6: Unknown configuration directive '" + std::string(45, 'q') + "'\n"
                "\aLine 7: Unknown configuration directive 'REPORT'\n"
                "\nThe configuration has errors; nothing was scanned.",
            r.out);
  EXPECT_EQ((std::vector<std::string>{"zantor.cfg"}), list_dir(dir_));
}

TEST_F(RunTest, ScanListTakes128EntriesAndRefusesThe129th) {
  make_dirs(path("tree"));
  std::string lines = "DBNAME " + path("z.idx") + "\n";
  for (int i = 0; i < 128; ++i) lines += "SCAN " + path("tree/*") + "\n";
  RunResult ok = run_zantor({config(lines)}, dir_);
  EXPECT_EQ(0, ok.status);
  EXPECT_TRUE(ok.out.ends_with("Exit OK - Errorlevel 0"));

  RunResult full = run_zantor({config(lines + "SCAN " + path("tree/*") + "\n")}, dir_);
  EXPECT_EQ(1, full.status);
  EXPECT_EQ("", full.err);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("zantor.cfg") + "...\n" +
                "To many include list entries.  Found 129, Maximum 128",
            full.out);
}

TEST_F(RunTest, ReportDirectiveCreatesAndEmptiesItsFile) {
  write_bytes(path("old.txt"), "yesterday's report\n");
  std::string at = config("DBNAME " + path("z.idx") + "\nREPORT " + path("old.txt") +
                          "\nREPORT " + path("new.txt") + "\n");
  RunResult r = run_zantor({at}, dir_);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", read_bytes(path("old.txt")));
  EXPECT_TRUE(file_exists(path("new.txt")));
  EXPECT_EQ("", read_bytes(path("new.txt")));  // a first run without duplicates writes nothing
}

}  // namespace
}  // namespace zantor::e2e
