// The platform on POSIX: process facts, the wall clock, processors, the standard streams, and
// the factory.
#include "platform/posix/platform_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>
#include <vector>

namespace zantor {

namespace posix {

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

FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

PosixPlatform::PosixPlatform() {
  // A descriptor 0, 1 or 2 that was closed when the program started would be given to
  // the next file it opens, and standard output would then write into that file (the
  // lock file, the image). Each closed one is opened on /dev/null first. Without
  // /dev/null there is nowhere safe to write anything, and the program stops at once.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);  // the lowest free descriptor: `fd`
    if (null_fd != fd) ::_exit(1);
  }
  // A file-size limit makes a write fail with EFBIG, reported like any other write
  // error, instead of ending the program without a word.
  struct sigaction ignore_xfsz {};
  ignore_xfsz.sa_handler = SIG_IGN;
  sigemptyset(&ignore_xfsz.sa_mask);
  std::ignore = ::sigaction(SIGXFSZ, &ignore_xfsz, nullptr);  // fails only for a bad signal
  // A reader that goes away early (`zantor | head -1`) makes a write to standard output
  // fail with EPIPE, a failure of standard output like any other, instead of ending the
  // program without a word and with its temporary files left behind.
  std::ignore = ::sigaction(SIGPIPE, &ignore_xfsz, nullptr);

  // When a process opens a file for writing while this one holds a read lease on it,
  // the kernel tells the lease holder with SIGIO, whose default action ends the
  // program. The lease is given up after the read in any case, so the signal is not
  // needed.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  std::ignore = ::sigaction(SIGIO, &ignore, nullptr);
}

std::string PosixPlatform::program_dir(const char* argv0) {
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

std::string PosixPlatform::state_directory() {
  // A service with several StateDirectory= entries gets them separated by ':'; which of
  // them would hold the image is not ours to guess.
  const char* value = std::getenv("STATE_DIRECTORY");
  if (value == nullptr || value[0] != kSeparator) return {};
  std::string dir = value;
  if (dir.find(':') != std::string::npos) return {};
  while (!dir.empty() && dir.back() == kSeparator) dir.pop_back();
  return dir;  // empty for the root, which is no service's own
}

int PosixPlatform::account_name(bool group, uint32_t id, std::string& name) {
  name.clear();
  std::vector<char> room(1024);
  for (;;) {
    int err = 0;
    const char* found = nullptr;
    if (group) {
      struct group entry {};
      struct group* result = nullptr;
      err = ::getgrgid_r(static_cast<gid_t>(id), &entry, room.data(), room.size(), &result);
      if (err == 0 && result != nullptr) found = result->gr_name;
    } else {
      struct passwd entry {};
      struct passwd* result = nullptr;
      err = ::getpwuid_r(static_cast<uid_t>(id), &entry, room.data(), room.size(), &result);
      if (err == 0 && result != nullptr) found = result->pw_name;
    }
    if (err == ERANGE && room.size() < (1u << 20)) {
      room.resize(room.size() * 4);
      continue;
    }
    if (found != nullptr) name = found;
    // "Not found" is said in several ways (POSIX allows these for an unknown id).
    if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) return 0;
    return err;
  }
}

std::string PosixPlatform::login_user() {
  auto name_of = [](uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      return std::string(found->pw_name);
    return std::to_string(uid);
  };
  // The audit login uid stays that of whoever logged in, across su and sudo.
  if (int fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(text, &end, 10);
      if (end != text && uid != 4294967295UL) return name_of(static_cast<uid_t>(uid));
    }
  }
  if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && sudo[0] != '\0')
    return sudo;
  return name_of(::getuid());
}

int64_t PosixPlatform::now_utc() {
  struct timespec now {};
  std::ignore = ::clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
  return static_cast<int64_t>(now.tv_sec);
}

void PosixPlatform::sleep_ms(unsigned milliseconds) {
  struct timespec left {};
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal cuts the sleep short; the rest is slept.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

uint64_t PosixPlatform::steady_ms() {
  struct timespec now {};
  std::ignore = ::clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int64_t PosixPlatform::process_id() { return static_cast<int64_t>(::getpid()); }

std::string PosixPlatform::host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

int PosixPlatform::random_id(std::string& id) {
  unsigned char bits[16];
  size_t have = 0;
  while (have < sizeof bits) {
    // Waits only while the kernel's generator is not yet seeded, early in a boot.
    const ssize_t n = ::getrandom(bits + have, sizeof bits - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    have += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  id.clear();
  for (unsigned char b : bits) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return 0;
}

void PosixPlatform::out_failed(int err) {
  if (out_error_ == 0) out_error_ = err != 0 ? err : EIO;
}

void PosixPlatform::out(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) out_failed(errno);
}

void PosixPlatform::flush_out() {
  errno = 0;
  if (std::fflush(stdout) != 0) out_failed(errno);
}

int PosixPlatform::check_out() {
  flush_out();
  if (std::ferror(stdout)) out_failed(EIO);
  return out_error_;
}

void PosixPlatform::write_stderr(std::string_view text) {
  // The last word: when even standard error refuses it, nothing is left to tell.
  std::ignore = write_all(STDERR_FILENO, text);
}

bool PosixPlatform::locale_is_utf8() {
  std::call_once(locale_asked_, [this] {
    // Look at the user's character set without leaving the locale changed.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    std::string previous = current != nullptr ? current : "C";
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
      const char* codeset = ::nl_langinfo(CODESET);
      locale_utf8_ = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    }
    std::ignore = std::setlocale(LC_CTYPE, previous.c_str());  // it was the locale before
  });
  return locale_utf8_;
}

unsigned PosixPlatform::online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace posix

std::unique_ptr<Platform> make_posix_platform() { return std::make_unique<posix::PosixPlatform>(); }

}  // namespace zantor
