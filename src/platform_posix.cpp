// The platform on Linux and other POSIX systems: the only file that calls the
// operating system.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace zantor {

namespace {

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int write(std::string_view bytes) override {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return 0;
  }

  int sync() override { return ::fsync(fd_) == 0 ? 0 : errno; }

  int close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool same_contents_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A regular file open read-only, under a read lease where one could be had. While the
// lease is held, another process that opens the file for writing waits until it is
// released (or the kernel's lease-break time runs out).
class PosixLockedInput final : public LockedInput {
 public:
  PosixLockedInput(int fd, bool leased, const struct stat& opened)
      : fd_(fd), leased_(leased), opened_(opened) {}
  ~PosixLockedInput() override {
    if (leased_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }

  uint64_t length() override { return static_cast<uint64_t>(opened_.st_size); }

  size_t read(char* buffer, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::read(fd_, buffer + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  bool unchanged() override {
    // A lease that is no longer whole means a writer has asked for the file: it may
    // have been let in after the break time ran out.
    if (leased_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return false;
    struct stat now;
    return ::fstat(fd_, &now) == 0 && same_contents_state(opened_, now);
  }

 private:
  int fd_;
  bool leased_;
  struct stat opened_;
};

// Writes all of `bytes`, in one write unless the kernel takes less; false on an error.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The controlling terminal, opened on first use.
class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The terminal's descriptor; -1 without one, or while the process is not in the
  // terminal's foreground (a background job must not touch the terminal: changing its
  // modes would stop the job).
  int fd() {
    if (fd_ == kUnopened) {
      fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) fd_ = -1;
    }
    if (fd_ < 0 || ::tcgetpgrp(fd_) != ::getpgrp()) return -1;
    return fd_;
  }

 private:
  static constexpr int kUnopened = -2;
  int fd_ = kUnopened;
};

class PosixPlatform final : public Platform {
  Terminal terminal_;

 public:
  PosixPlatform() {
    // When a process opens a file for writing while this one holds a read lease on it,
    // the kernel tells the lease holder with SIGIO, whose default action ends the
    // program. The lease is given up after the read in any case, so the signal is not
    // needed.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGIO, &ignore, nullptr);
  }

  std::string program_dir(const char* argv0) override {
    std::string path;
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
      path.assign(buffer, static_cast<size_t>(n));
    } else if (argv0 != nullptr && argv0[0] != '\0') {
      path = argv0;
      if (path[0] != kSeparator && ::getcwd(buffer, sizeof buffer) != nullptr)
        path = std::string(buffer) + kSeparator + path;
    }
    size_t slash = path.rfind(kSeparator);
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  }

  void out(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void flush_out() override { std::fflush(stdout); }
  bool out_is_utf8_terminal() override {
    if (!::isatty(STDOUT_FILENO)) return false;
    // Look at the user's character set without leaving the locale changed.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    std::string previous = current != nullptr ? current : "C";
    bool utf8 = false;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
      const char* codeset = ::nl_langinfo(CODESET);
      utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    }
    std::setlocale(LC_CTYPE, previous.c_str());
    return utf8;
  }

  bool console_size(int& rows, int& columns) override {
    int fd = terminal_.fd();
    if (fd < 0) return false;
    struct winsize size;
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
      return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
  }

  bool console_ask(std::string_view request, char end, std::string& answer) override {
    answer.clear();
    int fd = terminal_.fd();
    if (fd < 0) return false;
    struct termios saved;
    if (::tcgetattr(fd, &saved) != 0) return false;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return false;
    bool asked = write_all(fd, request);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(200);
    // One byte at a time, so that nothing typed after the answer is taken from the user.
    while (asked && answer.size() < 64 && (answer.empty() || answer.back() != end)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      struct pollfd wait = {fd, POLLIN, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char byte;
      ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer += byte;
    }
    ::tcsetattr(fd, TCSANOW, &saved);
    return !answer.empty() && answer.back() == end;
  }

  void console_write(std::string_view bytes) override {
    int fd = terminal_.fd();
    if (fd >= 0) write_all(fd, bytes);
  }

  bool read_directory(const std::string& dir,
                      const std::function<bool(const DirEntryView&)>& visit) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return false;
    const int dfd = ::dirfd(d);
    bool complete = true;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        complete = errno == 0;
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      // One lstat per entry, relative to the open directory; an entry that vanished
      // since the directory was read is passed over.
      struct stat st;
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      DirEntryView v;
      v.name = name;
      v.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
      pack_time(st.st_mtime, v.wr_date, v.wr_time);
      if (S_ISDIR(st.st_mode)) v.attrib |= kAttrDirectory;
      if ((st.st_mode & S_IWUSR) == 0) v.attrib |= kAttrReadOnly;
      if (name[0] == '.') v.attrib |= kAttrHidden;
      if (!visit(v)) break;
    }
    ::closedir(d);
    return complete;
  }

  bool exists(const std::string& path) override {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  int read_file(const std::string& path, std::string& bytes, size_t limit) override {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    int err = 0;
    while (bytes.size() < limit) {
      size_t want = sizeof buffer;
      if (limit - bytes.size() < want) want = limit - bytes.size();
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return err;
  }

  std::unique_ptr<OutputFile> open_truncate(const std::string& path, int& err) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
      return nullptr;
    }
    err = 0;
    return std::make_unique<PosixOutputFile>(fd);
  }

  std::unique_ptr<OutputFile> create_unique(const std::string& dir, std::string& path,
                                            int& err) override {
    std::string name = dir + "zantor-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
    if (fd < 0) {
      err = errno;
      return nullptr;
    }
    err = 0;
    path = name;
    return std::make_unique<PosixOutputFile>(fd);
  }

  int set_default_mode(const std::string& path) override {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return ::chmod(path.c_str(), 0666 & ~mask) == 0 ? 0 : errno;
  }

  int rename_file(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int remove_file(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }

  std::unique_ptr<LockedInput> open_deny_write(const std::string& path) override {
    // Device nodes are not opened at all: opening one can have effects of its own.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // Non-blocking, so that a FIFO put in the file's place or a file under another
    // process's lease can never hold the run up.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    bool leased = false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      leased = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ::close(fd);  // open for writing by another process
      return nullptr;
    }
    // Without a lease (not the file's owner, a file system without leases) the read
    // goes on, watched only by comparing the file's state before and after it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<PosixLockedInput>(fd, leased, st);
  }
};

}  // namespace

std::unique_ptr<Platform> make_posix_platform() { return std::make_unique<PosixPlatform>(); }

}  // namespace zantor
