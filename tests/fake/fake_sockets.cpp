// The fake's LocalSockets: datagram sockets whose peers are entries of `sockets`.
#include <cerrno>
#include <memory>

#include "fake/fake_platform.h"

namespace zantor::testing {

namespace {

// The longest path a socket address holds, its terminating zero left out (sun_path of
// Linux's sockaddr_un is 108 bytes).
constexpr size_t kMaxSocketPath = 107;

class FakeDatagramSocket final : public DatagramSocket {
 public:
  // Connected through `path` to the socket at `peer`, where the path leads.
  FakeDatagramSocket(FakePlatform& fake, std::string path, std::string peer)
      : fake_(fake), path_(std::move(path)), peer_(std::move(peer)) {}

  [[nodiscard]] int send(std::string_view datagram) override {
    auto lock = fake_.hold();
    fake_.record("send", path_);
    auto it = fake_.sockets.find(peer_);
    if (it == fake_.sockets.end()) return ECONNREFUSED;  // the peer is gone
    FakePlatform::FakeSocket& peer = it->second;
    if (!peer.send_errors.empty()) {
      int err = peer.send_errors.front();
      peer.send_errors.erase(peer.send_errors.begin());
      if (err != 0) return err;
    }
    if (datagram.size() > peer.max_datagram) return EMSGSIZE;
    peer.datagrams.emplace_back(datagram);
    return 0;
  }

  [[nodiscard]] int wait_writable(unsigned milliseconds) override {
    auto lock = fake_.hold();
    fake_.record("wait_writable", path_);
    auto it = fake_.sockets.find(peer_);
    if (it != fake_.sockets.end() && it->second.wakes && it->second.wake_after_ms <= milliseconds) {
      fake_.slept_ms += it->second.wake_after_ms;
      return 0;
    }
    fake_.slept_ms += milliseconds;
    return ETIMEDOUT;
  }

 private:
  FakePlatform& fake_;
  std::string path_;
  std::string peer_;
};

}  // namespace

std::unique_ptr<DatagramSocket> FakePlatform::connect_datagram(const std::string& path, int& err) {
  auto lock = hold();
  record("connect_datagram", path);
  err = path.size() > kMaxSocketPath ? ENAMETOOLONG : 0;
  // The path leads where the rule for links says (another user's link: ELOOP).
  std::string peer;
  if (err == 0) err = follow_links(path, peer);
  if (err != 0) return nullptr;
  auto it = sockets.find(peer);
  // A file there that no socket reads (a daemon's socket left after it stopped, or any
  // other file) refuses the connection; nothing there is ENOENT.
  err = it != sockets.end() ? it->second.connect_error : has(peer) ? ECONNREFUSED : ENOENT;
  if (err != 0) return nullptr;
  ++it->second.connections;
  return std::make_unique<FakeDatagramSocket>(*this, path, peer);
}

}  // namespace zantor::testing
