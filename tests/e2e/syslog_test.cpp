// The SYSLOG destination on real sockets: the socket's path resolved by the rule for the
// administrator's paths (another user's link refused, root's followed), and a daemon that
// reads too slowly, which ends the run at the SYSLOGTIMEOUT deadline with the image kept.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr uid_t kOther = 65534;  // nobody
const std::string kNotReplaced =
    "\nThe image was not replaced; the next run lists these changes again.";

// A datagram socket bound at a path, standing for the syslog daemon. It reads only when
// asked, or, with pace(), one datagram per interval on a thread of its own.
class Receiver {
 public:
  explicit Receiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  ~Receiver() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The datagrams waiting now, each read and counted.
  int drain() {
    char buffer[16384];
    int n = 0;
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
  void pace(std::chrono::milliseconds interval) {
    reader_ = std::thread([this, interval] {
      while (!stop_) {
        std::this_thread::sleep_for(interval);
        char buffer[16384];
        if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++read_;
      }
    });
  }
  int read() const { return read_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> read_{0};
  std::thread reader_;
};

class SyslogEndToEnd : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("tree"));
    write_bytes(path("tree/a.txt"), "a");
  }
  std::string setup(const std::string& extra) {
    return config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("tree") + "/*\n" + extra);
  }
};

TEST_F(SyslogEndToEnd, AnotherUsersLinkToTheSocketIsRefusedWhereRootsIsFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  Receiver daemon(path("log.sock"));
  ASSERT_TRUE(daemon.bound());
  // A directory another user can write, and their link in it to a socket of theirs; the
  // same link made by root is the system's own, as /dev/log is.
  make_dirs(path("drop"));
  ASSERT_EQ(0, ::chmod(path("drop").c_str(), 01777));
  ASSERT_EQ(0, ::symlink(path("log.sock").c_str(), path("drop/root-log").c_str()));
  ASSERT_EQ(0, ::symlink(path("log.sock").c_str(), path("drop/user-log").c_str()));
  ASSERT_EQ(0, ::lchown(path("drop/user-log").c_str(), kOther, kOther));

  RunResult r = run_bounded({setup("SYSLOG " + path("drop/root-log") + "\n")}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(2, daemon.drain());  // start and end
  const std::string image = read_bytes(path("zantor.idx"));

  write_bytes(path("tree/b.txt"), "b");
  r = run_bounded({setup("SYSLOG " + path("drop/user-log") + "\n")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nError #40 (Too many levels of symbolic links) on syslog socket " +
                              path("drop/user-log") + kNotReplaced))
      << r.out;
  EXPECT_EQ(0, daemon.drain());
  EXPECT_EQ(image, read_bytes(path("zantor.idx")));
}

TEST_F(SyslogEndToEnd, AReaderTooSlowEndsTheRunAtTheDeadlineAndTheImageStays) {
  Receiver daemon(path("log.sock"));
  ASSERT_TRUE(daemon.bound());
  const std::string cfg = setup("SYSLOG " + path("log.sock") + "\nSYSLOGTIMEOUT 1\n");
  RunResult r = run_bounded({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(2, daemon.drain());
  const std::string image = read_bytes(path("zantor.idx"));

  // 2000 added files: more events than the socket's queue holds, taken one every 250
  // ms. Each one waits less than the bound of one datagram; all of them would take
  // minutes.
  for (int i = 0; i < 2000; ++i) write_bytes(path("tree/f" + std::to_string(i)), "");
  daemon.pace(std::chrono::milliseconds(250));
  r = run_bounded({cfg}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with(
      "\nError #110 (Connection timed out) on syslog socket " + path("log.sock") +
      ": the events were not delivered within 1 second (SYSLOGTIMEOUT)" + kNotReplaced))
      << r.out;
  EXPECT_EQ(image, read_bytes(path("zantor.idx")));
}

}  // namespace
}  // namespace zantor::e2e
