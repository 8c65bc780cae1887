// The real platform against real temporary directories.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace zantor {
namespace {

TEST(PosixPlatform, ProgramDirIsAbsoluteWithTrailingSeparator) {
  auto platform = make_posix_platform();
  std::string dir = platform->program_dir("");
  // Stops the test here on an empty result, since front() and back() below are undefined on an
  // empty string.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ('/', dir.front());
  EXPECT_EQ('/', dir.back());
}

TEST(PosixPlatform, StateDirectoryIsOneAbsoluteDirectoryFromTheEnvironment) {
  const char* saved = std::getenv("STATE_DIRECTORY");
  // Copied before the loop, because setenv() and unsetenv() may invalidate what getenv() returned;
  // afterwards `saved` serves only to tell unset from set.
  const std::string old = saved != nullptr ? saved : "";
  struct Case {
    const char* value;  // null: unset
    const char* dir;
  } cases[] = {
      {nullptr, ""},
      {"/var/lib/zantor/www", "/var/lib/zantor/www"},
      {"/var/lib/zantor/www//", "/var/lib/zantor/www"},
      {"", ""},
      {"var/lib/zantor", ""},               // relative: not systemd's
      {"/var/lib/a:/var/lib/b", ""},        // several: which one is not ours to guess
      {"/", ""},
  };
  // One platform serves every case, so the expected values hold only if state_directory() looks at
  // the environment on each call.
  auto platform = make_posix_platform();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr)
      ::setenv("STATE_DIRECTORY", c.value, 1);
    else
      ::unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(c.dir, platform->state_directory());
  }
  // An unset variable and an empty one both leave `old` empty, so the pointer decides which state
  // is restored.
  if (saved != nullptr)
    ::setenv("STATE_DIRECTORY", old.c_str(), 1);
  else
    ::unsetenv("STATE_DIRECTORY");
}

}  // namespace
}  // namespace zantor
