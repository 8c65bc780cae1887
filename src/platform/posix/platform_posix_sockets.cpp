// The platform on POSIX: datagram sockets of the local domain, for the system log.
//
// The socket's path is one of the administrator's: a symbolic link on the way is followed
// only where root or the run's own user owns it (resolve_place()), so that a user with a
// directory on the way cannot send the run's events to a socket of their own. The socket
// found is opened as a name alone (O_PATH) and connected to through /proc/self/fd, so
// that nothing put in its place after the look is what receives them.
#include "platform/posix/platform_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace zantor::posix {

namespace {

class PosixDatagramSocket final : public DatagramSocket {
 public:
  explicit PosixDatagramSocket(OwnedFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] int send(std::string_view datagram) override {
    // A datagram goes whole or not at all; MSG_NOSIGNAL: a peer that went away is an
    // error value, never a signal.
    while (::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  [[nodiscard]] int wait_writable(unsigned milliseconds) override {
    // For a connected datagram socket of the local domain, POLLOUT also tells that the
    // receiver's queue has room again.
    struct pollfd ready {};
    ready.fd = fd_.get();
    ready.events = POLLOUT;
    const int n = ::poll(&ready, 1, static_cast<int>(milliseconds));
    if (n < 0) return errno == EINTR ? 0 : errno;
    return n == 0 ? ETIMEDOUT : 0;
  }

 private:
  OwnedFd fd_;
};

}  // namespace

std::unique_ptr<DatagramSocket> PosixPlatform::connect_datagram(const std::string& path,
                                                                int& err) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.empty()) {
    err = ENOENT;
    return nullptr;
  }
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
    return nullptr;
  }
  // The connection goes through a short name of its own (below), but a socket's path is
  // held to what a socket address holds, as every other program that sends there.
  if (path.size() >= sizeof address.sun_path) {
    err = ENAMETOOLONG;
    return nullptr;
  }
  OwnedFd place(open_place(path, O_PATH));
  if (!place.valid()) {
    err = errno;
    return nullptr;
  }
  const std::string reached = "/proc/self/fd/" + std::to_string(place.get());
  std::memcpy(address.sun_path, reached.data(), reached.size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    err = errno;
    return nullptr;
  }
  // Connecting a datagram socket of the local domain never waits.
  while (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address),
                   static_cast<socklen_t>(sizeof address)) != 0) {
    if (errno != EINTR) {
      err = errno;
      return nullptr;
    }
  }
  err = 0;
  return std::make_unique<PosixDatagramSocket>(std::move(fd));
}

}  // namespace zantor::posix
