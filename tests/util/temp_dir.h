// Real temporary directories for the tests of the POSIX platform: one made per test,
// files written in it, and everything removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace zantor::testing {

// Makes the new directory /tmp/zantor-WHAT-XXXXXX, the X's made unique, and returns its
// path (without a slash at the end); "" when it cannot be made.
inline std::string make_temp_dir(std::string_view what) {
  std::string name = "/tmp/zantor-" + std::string(what) + "-XXXXXX";
  return ::mkdtemp(name.data()) != nullptr ? name : std::string();
}

// Removes `dir` and everything below it, directories a test left without permissions
// included; a failure to is the test's. Nothing happens for "".
inline void remove_temp_dir(const std::string& dir) {
  if (dir.empty()) return;
  const std::string command = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
}

// Writes `bytes` to the file `path`, made or emptied, and gives it `mode` whatever the
// umask; the file is made private first, so that no one else ever sees it more open.
inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size())) << path;
  ASSERT_EQ(0, ::close(fd)) << path;
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

}  // namespace zantor::testing
