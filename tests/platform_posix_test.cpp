// The real platform against real temporary directories.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform.h"

namespace zantor {
namespace {

TEST(PosixPlatform, ProgramDirIsAbsoluteWithTrailingSeparator) {
  auto platform = make_posix_platform();
  std::string dir = platform->program_dir("");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ('/', dir.front());
  EXPECT_EQ('/', dir.back());
}

}  // namespace
}  // namespace zantor
