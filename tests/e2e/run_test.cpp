// The run sequence end to end: paths, banner, configuration errors, exit status.
#include "e2e_util.h"

namespace zantor::e2e {
namespace {

class RunTest : public TempDirTest {};

TEST_F(RunTest, MissingConfigurationFileFailsWithStatusOne) {
  RunResult r = run_zantor({"@" + path("nope.cfg")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find("Loading configuration file " + path("nope.cfg") + "...\n"));
  EXPECT_TRUE(r.out.ends_with(
      "\nError #2 (No such file or directory) on configuration file loading"));
}

}  // namespace
}  // namespace zantor::e2e
