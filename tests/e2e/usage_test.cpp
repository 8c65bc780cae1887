// --help, -h and --version of both programs: exit status 0, the usage or the version on
// standard output, and nothing else done.
#include <sys/stat.h>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

class UsageTest : public TempDirTest {};

TEST_F(UsageTest, ZantorAnswersHelpAndVersionWithoutRunning) {
  // A copy of the program in a folder of its own, with nothing beside it: a run would
  // fail for want of zantor.cfg.
  make_dirs(path("bin"));
  const std::string program = path("bin/zantor");
  write_bytes(program, read_bytes(ZANTOR_BINARY));
  ::chmod(program.c_str(), 0755);

  RunResult help = run_program(program, {"--help", "@ignored.cfg"}, dir_);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  EXPECT_TRUE(help.out.starts_with("Usage: zantor [@CONFIG]\n")) << help.out;
  for (const std::string& expected :
       {"@CONFIG       the configuration file; without it: " + path("bin/zantor.cfg") + "\n",
        "  DBNAME FILE        the image file; without it: " + path("bin/zantor.idx") + "\n",
        std::string("  SCAN DIR/PATTERN "), std::string("  EXCLUDE PATTERN "),
        std::string("  CRCSCAN PATTERN "), std::string("  REPORT FILE "),
        std::string("  REPORTWIDTH N "), std::string("  JSONREPORT FILE "),
        std::string("  EVENTLOG FILE "), std::string("  SYSLOG [SOCKET] "),
        std::string("  SYSLOGFACILITY F "), std::string("  SYSLOGTIMEOUT S "),
        std::string("  DUPESCAN "), std::string("  DUPEDETECT WORDS "), std::string("  VIEWER "),
        std::string("       zantor --reseal [@CONFIG]\n"), std::string("  SEAL KEYFILE "),
        std::string("       zantor --dry-run [@CONFIG]\n"), std::string("  METRICS FILE "),
        std::string("See zantor(1)")})
    EXPECT_NE(std::string::npos, help.out.find(expected)) << expected;
  EXPECT_EQ(help.out, run_program(program, {"-h"}, dir_).out);

  RunResult version = run_program(program, {"--version"}, dir_);
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("zantor 0.9.9\n", version.out);
  EXPECT_EQ("", version.err);
  EXPECT_EQ(std::vector<std::string>{"zantor"}, list_dir(path("bin")));
  EXPECT_EQ(std::vector<std::string>{"bin"}, list_dir(dir_));

  // Only the first argument is looked at: elsewhere these are ignored as before.
  RunResult later = run_program(program, {"@" + path("none.cfg"), "--version"}, dir_);
  EXPECT_EQ(1, later.status);
  EXPECT_TRUE(later.out.ends_with("on configuration file loading")) << later.out;
}

TEST_F(UsageTest, ZantorDumpAnswersHelpAndVersion) {
  RunResult help = run_dump({"--help"}, dir_);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  EXPECT_TRUE(help.out.starts_with("Usage: zantor-dump [--json | --check] [--] FILE...\n"))
      << help.out;
  EXPECT_EQ(help.out, run_dump({"-h"}, dir_).out);

  RunResult version = run_dump({"--version"}, dir_);
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("zantor-dump 0.9.9\n", version.out);
  EXPECT_EQ("", version.err);
}

}  // namespace
}  // namespace zantor::e2e
