// The platform on POSIX: the console, which is the controlling terminal whether or not
// standard output is redirected.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <tuple>

#include "platform/posix/platform_posix.h"

namespace zantor::posix {

int Terminal::fd() {
  if (!opened_) {
    opened_ = true;
    fd_.reset(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  if (!fd_.valid() || ::tcgetpgrp(fd_.get()) != ::getpgrp()) return -1;
  return fd_.get();
}

bool PosixPlatform::console_size(int& rows, int& columns) {
  int fd = terminal_.fd();
  if (fd < 0) return false;
  struct winsize size;
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return false;
  rows = size.ws_row;
  columns = size.ws_col;
  return true;
}

bool PosixPlatform::console_ask(std::string_view request, char end, std::string& answer) {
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
  // Best effort: a terminal that takes its modes but not back has nothing else to try.
  std::ignore = ::tcsetattr(fd, TCSANOW, &saved);
  return !answer.empty() && answer.back() == end;
}

void PosixPlatform::console_write(std::string_view bytes) {
  int fd = terminal_.fd();
  if (fd >= 0) std::ignore = write_all(fd, bytes);  // the progress line only: never an error
}

bool PosixPlatform::console_read_secret(std::string_view prompt, std::string& secret) {
  secret.clear();
  int fd = terminal_.fd();
  if (fd < 0) return false;
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return false;
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return false;
  bool ok = write_all(fd, prompt);
  while (ok) {
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    if (byte == '\n') break;
    secret += byte;
    if (secret.size() > 4096) ok = false;
  }
  std::ignore = ::tcsetattr(fd, TCSAFLUSH, &saved);
  std::ignore = write_all(fd, "\n");
  return ok;
}

}  // namespace zantor::posix
