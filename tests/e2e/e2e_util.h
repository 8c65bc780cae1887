// Helpers for end-to-end tests: run the built program on real temporary trees and
// look at its exact output and the exact bytes of the files it writes.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace zantor::e2e {

// The lines the program starts its output with, and the empty line after them.
inline const std::string kBanner =
    "Zantor version 0.9.9. Reports what changed in directory trees since the last run.\n"
    "Image, report and change data file of fixed layout; see zantor(1).\n"
    "\n";

struct RunResult {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when the program did not exit normally
};

// Starts `program` with `args` in the directory `cwd`, with no terminal and no input,
// its standard output and error on `out_fd` and `err_fd`; returns its process id.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, int out_fd, int err_fd);

// Runs `program` with `args` in the directory `cwd`, with no terminal and no input.
// Given an `out_fd`, the program writes its standard output there and `out` stays empty.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, int out_fd = -1);

// Runs the built zantor.
RunResult run_zantor(const std::vector<std::string>& args, const std::string& cwd,
                     int out_fd = -1);

// Runs the built zantor-dump.
RunResult run_dump(const std::vector<std::string>& args, const std::string& cwd);

// Runs zantor like run_zantor(), but kills it and fails the test when it has not ended
// after 20 seconds: a run that waits on a FIFO or a socket must not hang the test suite.
// With `uid`, the run is made as that user (and its group), with no supplementary groups,
// of the program at `program` (one that user can reach), and its standard output is that
// user's, as a pipe of cron's would be.
RunResult run_bounded(const std::vector<std::string>& args, const std::string& cwd,
                      std::optional<uid_t> uid = std::nullopt,
                      const std::string& program = ZANTOR_BINARY);

using testing::count_of;

std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The permission bits of `path` itself (a link is not followed); 0 when it is not there.
mode_t mode_of(const std::string& path);
void make_dirs(const std::string& path);
// Sets a file's modification time (seconds since the epoch, UTC).
void set_mtime(const std::string& path, long long seconds);
// Sorted names in `dir`.
std::vector<std::string> list_dir(const std::string& dir);

// A time as the watched lines show it: UTC, ISO 8601, nine digits of nanoseconds.
std::string iso_ns(const struct timespec& t);
// The lstat() of `path`, a failure of the test when there is none.
struct stat lstat_of(const std::string& path);
// A CRC-32 as the listings show it: eight lower-case hexadecimal digits.
std::string hex8(uint32_t crc);
// The four bytes that, appended to `data`, give the whole the CRC-32 `target`: the
// register's last four steps worked back through the table (each top byte of the
// reflected table's entries is unique), then the bytes that lead there.
std::string crc_forge(const std::string& data, uint32_t target);

// Sets LC_ALL for the programs started while it lives, and puts the old value back.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* value);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::optional<std::string> old_;
};

// A fresh temporary directory per test; removed afterwards unless the test failed.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Absolute path of `relative` inside the temporary directory.
  std::string path(const std::string& relative = "") const { return dir_ + "/" + relative; }
  // Writes a configuration file and returns the "@" argument naming it.
  std::string config(const std::string& text, const std::string& name = "zantor.cfg");
  std::string dir_;
};

// A TempDirTest in the C locale, whatever the environment: the bracket glyphs are code
// page 437 bytes and columns count bytes.
class CLocaleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    locale_.emplace("C");
  }
  void TearDown() override {
    locale_.reset();
    TempDirTest::TearDown();
  }
  // Writes `bytes` to the file `full` (its directories made) with `mode`, modified at
  // 2024-03-05 14:07:30 UTC; returns `full`.
  std::string put(const std::string& full, const std::string& bytes, mode_t mode = 0644);
  std::optional<ScopedLocale> locale_;
};

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace zantor::e2e
