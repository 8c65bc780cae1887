#include "e2e_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "codec/crc32.h"

extern char** environ;

namespace zantor::e2e {

namespace {

// Reads from the descriptor's current offset up to the end, so a caller that has just had the file
// written must seek back first.
std::string slurp_fd(int fd) {
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

}  // namespace

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, int out_fd, int err_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // No controlling terminal, no input: as under cron or CI.
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The child leaves by _exit, so it neither flushes stdio buffers copied from the parent nor
    // runs its exit handlers. Status 126 means the directory could not be entered, 127 that the
    // exec failed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, int out_fd) {
  // Output goes to files rather than pipes, so a large output can never block the child.
  const bool own_out = out_fd < 0;
  if (own_out) {
    // Unlinked while still open, the file has no name left to clean up and vanishes with its last
    // descriptor.
    char out_name[] = "/tmp/zantor-e2e-out-XXXXXX";
    out_fd = ::mkstemp(out_name);
    ::unlink(out_name);
  }
  char err_name[] = "/tmp/zantor-e2e-err-XXXXXX";
  int err_fd = ::mkstemp(err_name);
  ::unlink(err_name);

  pid_t pid = spawn_program(program, args, cwd, out_fd, err_fd);
  RunResult result;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The child wrote through a duplicate that shares this offset, so it now stands at the end of
  // the output. A caller's own descriptor is neither rewound nor closed.
  if (own_out) {
    ::lseek(out_fd, 0, SEEK_SET);
    result.out = slurp_fd(out_fd);
    ::close(out_fd);
  }
  ::lseek(err_fd, 0, SEEK_SET);
  result.err = slurp_fd(err_fd);
  ::close(err_fd);
  return result;
}

RunResult run_zantor(const std::vector<std::string>& args, const std::string& cwd, int out_fd) {
  return run_program(ZANTOR_BINARY, args, cwd, out_fd);
}

RunResult run_dump(const std::vector<std::string>& args, const std::string& cwd) {
  return run_program(ZANTOR_DUMP_BINARY, args, cwd);
}

RunResult run_bounded(const std::vector<std::string>& args, const std::string& cwd,
                      std::optional<uid_t> uid, const std::string& program) {
  char out_name[] = "/tmp/zantor-e2e-out-XXXXXX";
  char err_name[] = "/tmp/zantor-e2e-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Its standard output is its own, as a pipe of cron's would be: /dev/stdout reopens it.
    if (uid && (::fchown(out_fd, *uid, *uid) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
      ::_exit(125);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult result;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the run did not end within 20 seconds";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  for (auto [fd, text] : {std::pair{out_fd, &result.out}, std::pair{err_fd, &result.err}}) {
    ::lseek(fd, 0, SEEK_SET);
    *text = slurp_fd(fd);
    ::close(fd);
  }
  return result;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  // "/a//b" makes "/a/" and then "/a/b/"; a directory that already exists just makes mkdir fail,
  // which is ignored.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    ::mkdir(partial.c_str(), 0755);
  }
}

void set_mtime(const std::string& path, long long seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string iso_ns(const struct timespec& t) {
  struct tm tm {};
  const time_t seconds = t.tv_sec;
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.tv_nsec);
  return text;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

std::string hex8(uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

std::string crc_forge(const std::string& data, uint32_t target) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t index_of_top[256];
  for (uint32_t i = 0; i < 256; ++i) index_of_top[table[i] >> 24] = i;

  uint32_t want = target ^ 0xFFFFFFFFu;
  uint32_t indices[4];
  for (int step = 3; step >= 0; --step) {
    indices[step] = index_of_top[want >> 24];
    want = (want ^ table[indices[step]]) << 8;
  }
  uint32_t reg = crc32_update(0, data.data(), data.size()) ^ 0xFFFFFFFFu;
  std::string tail;
  for (uint32_t index : indices) {
    const auto byte = static_cast<unsigned char>((reg ^ index) & 0xFF);
    tail += static_cast<char>(byte);
    reg = (reg >> 8) ^ table[(reg ^ byte) & 0xFF];
  }
  return tail;
}

std::string CLocaleTest::put(const std::string& full, const std::string& bytes, mode_t mode) {
  make_dirs(full.substr(0, full.rfind('/')));
  write_bytes(full, bytes);
  ::chmod(full.c_str(), mode);
  set_mtime(full, 1709647650);  // 2024-03-05 14:07:30
  return full;
}

ScopedLocale::ScopedLocale(const char* value) {
  // old_ stays empty when LC_ALL was unset, which the destructor tells apart from an empty value.
  if (const char* old = std::getenv("LC_ALL")) old_ = old;
  ::setenv("LC_ALL", value, 1);
}

ScopedLocale::~ScopedLocale() {
  if (old_) {
    ::setenv("LC_ALL", old_->c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

void TempDirTest::SetUp() {
  char name[] = "/tmp/zantor-e2e-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(name));
  dir_ = name;
}

void TempDirTest::TearDown() {
  if (HasFailure()) {
    std::fprintf(stderr, "Note: test data has been left in %s\n", dir_.c_str());
    return;
  }
  // Permissions come back first, as rm cannot empty a directory a test made unwritable.
  std::string command = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

std::string TempDirTest::config(const std::string& text, const std::string& name) {
  write_bytes(path(name), text);
  return "@" + path(name);
}

}  // namespace zantor::e2e
