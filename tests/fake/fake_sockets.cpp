// The fake's LocalSockets: datagram sockets whose peers are entries of `sockets`.
#include <cerrno>
#include <memory>

#include "fake/fake_platform.h"

namespace zantor::testing {

namespace {

class FakeDatagramSocket final : public DatagramSocket {
 public:
  FakeDatagramSocket(FakePlatform& fake, std::string path)
      : fake_(fake), path_(std::move(path)) {}

  int send(std::string_view datagram) override {
    auto lock = fake_.hold();
    fake_.record("send", path_);
    auto it = fake_.sockets.find(path_);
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

  int wait_writable(unsigned milliseconds) override {
    auto lock = fake_.hold();
    fake_.record("wait_writable", path_);
    auto it = fake_.sockets.find(path_);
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
};

}  // namespace

std::unique_ptr<DatagramSocket> FakePlatform::connect_datagram(const std::string& path, int& err) {
  auto lock = hold();
  record("connect_datagram", path);
  auto it = sockets.find(path);
  err = it == sockets.end() ? ENOENT : it->second.connect_error;
  if (err != 0) return nullptr;
  ++it->second.connections;
  return std::make_unique<FakeDatagramSocket>(*this, path);
}

}  // namespace zantor::testing
