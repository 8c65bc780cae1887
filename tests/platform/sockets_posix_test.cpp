// The real platform's datagram sockets against sockets bound in a temporary directory.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;

class SocketsPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("sockets");
    ASSERT_NE("", dir_);
    path_ = dir_ + "/log.sock";
  }
  void TearDown() override {
    if (receiver_ >= 0) ::close(receiver_);
    remove_temp_dir(dir_);
  }
  // A receiver bound at path_ that reads only when asked.
  void bind_receiver() {
    receiver_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(receiver_, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(0, ::bind(receiver_, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
  }
  std::string receive() {
    char buffer[16384];
    ssize_t n = ::recv(receiver_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
  }
  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string dir_, path_;
  int receiver_ = -1;
};

TEST_F(SocketsPosixTest, SendsWholeDatagramsAndWaitsForRoomWithinItsBound) {
  bind_receiver();
  int err = -1;
  auto socket = platform_->connect_datagram(path_, err);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(0, err);
  EXPECT_EQ(0, socket->send("<86>1 one"));
  EXPECT_EQ(0, socket->send(std::string(8192, 'x')));
  EXPECT_EQ("<86>1 one", receive());
  EXPECT_EQ(std::string(8192, 'x'), receive());
  // Nobody reads: the receiver's queue fills and sends give EAGAIN instead of waiting.
  int sent = 0;
  while ((err = socket->send("fill")) == 0 && sent < 100000) ++sent;
  EXPECT_EQ(EAGAIN, err);
  EXPECT_EQ(ETIMEDOUT, socket->wait_writable(20));
  // One datagram read makes room, and the wait says so at once.
  EXPECT_EQ("fill", receive());
  EXPECT_EQ(0, socket->wait_writable(5000));
  EXPECT_EQ(0, socket->send("again"));
  // The receiver gone: the next send is refused.
  ::close(receiver_);
  receiver_ = -1;
  EXPECT_EQ(ECONNREFUSED, socket->send("late"));
}

TEST_F(SocketsPosixTest, ConnectingFailsWithWhatIsAtThePath) {
  int err = 0;
  EXPECT_EQ(nullptr, platform_->connect_datagram(path_, err));
  EXPECT_EQ(ENOENT, err);
  // A socket file whose daemon has gone.
  bind_receiver();
  ::close(receiver_);
  receiver_ = -1;
  EXPECT_EQ(nullptr, platform_->connect_datagram(path_, err));
  EXPECT_EQ(ECONNREFUSED, err);
  EXPECT_EQ(nullptr, platform_->connect_datagram(dir_ + "/" + std::string(120, 'n'), err));
  EXPECT_EQ(ENAMETOOLONG, err);
  EXPECT_EQ(nullptr, platform_->connect_datagram("", err));
  EXPECT_EQ(ENOENT, err);
}

// The socket's path is resolved as the administrator's other paths are: a symbolic link,
// to the socket or to a directory on the way, is followed only where root or the run's
// own user owns it, so that no other user can have the run's events sent to a socket of
// theirs.
TEST_F(SocketsPosixTest, ALinkIsFollowedOnlyWhereRootOrTheRunsUserOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kOther = 65534;  // nobody
  bind_receiver();
  const struct {
    const char* name;
    std::string target;
    bool others;
    std::string through;  // the path connected to, by way of the link
  } cases[] = {
      {"root's link to the socket", path_, false, dir_ + "/root-sock"},
      {"root's link to the directory", dir_, false, dir_ + "/root-dir/log.sock"},
      {"another user's link to the socket", path_, true, dir_ + "/other-sock"},
      {"another user's link to the directory", dir_, true, dir_ + "/other-dir/log.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = c.through.substr(0, c.through.find('/', dir_.size() + 1));
    ASSERT_EQ(0, ::symlink(c.target.c_str(), link.c_str()));
    if (c.others) {
      ASSERT_EQ(0, ::lchown(link.c_str(), kOther, kOther));
    }
    int err = -1;
    auto socket = platform_->connect_datagram(c.through, err);
    if (c.others) {
      EXPECT_EQ(nullptr, socket);
      EXPECT_EQ(ELOOP, err);
    } else {
      ASSERT_NE(nullptr, socket);
      EXPECT_EQ(0, socket->send(c.name));
      EXPECT_EQ(c.name, receive());
    }
    ::unlink(link.c_str());
  }
  EXPECT_EQ("<none>", receive());
}

}  // namespace
}  // namespace zantor
