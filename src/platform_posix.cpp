// The platform on POSIX: the process and standard output, and the factory.
#include "platform_posix.h"

#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>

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

PosixPlatform::PosixPlatform() {
  // When a process opens a file for writing while this one holds a read lease on it,
  // the kernel tells the lease holder with SIGIO, whose default action ends the
  // program. The lease is given up after the read in any case, so the signal is not
  // needed.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGIO, &ignore, nullptr);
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

void PosixPlatform::out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void PosixPlatform::flush_out() { std::fflush(stdout); }
bool PosixPlatform::locale_is_utf8() {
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

}  // namespace posix

std::unique_ptr<Platform> make_posix_platform() { return std::make_unique<posix::PosixPlatform>(); }

}  // namespace zantor
