// Standard output whose reader leaves early (`zantor | head -1`): a failure of standard
// output like any other, never a signal, and no image replaced before it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr int kFiles = 2000;  // their listing is far more than a pipe holds
const std::string kBrokenPipe = "zantor: standard output: Broken pipe\n";

class ClosedOutputTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The programs started here get the default action of SIGPIPE, as from a shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old_);
    make_dirs(path("db"));
    make_dirs(path("t"));
    write_bytes(path("t/first"), "1");
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &old_, nullptr);
    TempDirTest::TearDown();
  }
  std::string cfg(const std::string& extra = "") {
    return config("DBNAME " + path("db/zantor.idx") + "\nSCAN " + path("t") + "/*\n" + extra);
  }
  // A first run, then many files added, for a second run that lists them all.
  void add_files() {
    ASSERT_EQ(0, run_zantor({cfg()}, dir_).status);
    for (int i = 0; i < kFiles; ++i)
      write_bytes(path("t/added-file-number-" + std::to_string(i)), "");
  }
  // Waits for `pid`; its exit status, or -1 - the signal that ended it.
  static int wait_for(pid_t pid) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1 - WTERMSIG(wstatus);
  }
  int error_file() {
    char name[] = "/tmp/zantor-e2e-err-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
  }
  static std::string contents(int fd) {
    ::lseek(fd, 0, SEEK_SET);
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
  }

  struct sigaction old_ {};
};

TEST_F(ClosedOutputTest, AReaderGoneBeforeTheEndFailsTheRunAndKeepsTheImage) {
  add_files();
  const std::string image = read_bytes(path("db/zantor.idx"));
  for (const bool with_head : {false, true}) {
    SCOPED_TRACE(with_head ? "zantor | head -1" : "the reader closed before the run");
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    int err = error_file();
    pid_t head = -1;
    if (with_head) {
      head = ::fork();
      if (head == 0) {
        ::dup2(fds[0], 0);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("head", "head", "-n", "1", static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ::close(fds[0]);
    pid_t pid = spawn_program(ZANTOR_BINARY, {cfg()}, dir_, fds[1], err);
    ::close(fds[1]);
    // The listing is longer than the pipe and head's one read together: the run writes
    // after head has gone, whenever head goes.
    EXPECT_EQ(1, wait_for(pid));
    if (with_head) {
      EXPECT_EQ(0, wait_for(head));
    }
    EXPECT_EQ(kBrokenPipe, contents(err));
    EXPECT_EQ(image, read_bytes(path("db/zantor.idx")));
    EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
    EXPECT_EQ((std::vector<std::string>{"db", "diffdata.znt", "t", "zantor.cfg"}), list_dir(dir_));
  }
  // Nothing was lost: the next run lists every added file.
  RunResult next = run_zantor({cfg()}, dir_);
  EXPECT_EQ(0, next.status);
  EXPECT_EQ(static_cast<size_t>(kFiles), count_of(next.out, "  Added: "));
}

TEST_F(ClosedOutputTest, AReaderGoneOneLineShortOfTheEndStillFailsTheRun) {
  // The JSON report goes to a FIFO that this test reads: the run writes it after its
  // listing has gone to standard output, and cannot go on to its last line before the
  // test has read the document. So the test reads all the listing, closes the pipe, and
  // only then takes the document: like `head -n` one line short of the end, every time.
  add_files();
  const std::string image = read_bytes(path("db/zantor.idx"));
  ASSERT_EQ(0, ::mkfifo(path("run.json").c_str(), 0600));
  int json = ::open(path("run.json").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_LE(0, json);
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));  // the run must not hold the reading end itself
  int err = error_file();
  pid_t pid = spawn_program(ZANTOR_BINARY, {cfg("JSONREPORT " + path("run.json") + "\n")}, dir_,
                            fds[1], err);
  ::close(fds[1]);
  const int out = fds[0];

  std::string listing;
  char buffer[65536];
  for (bool document = false; !document;) {
    pollfd polled[2] = {{out, POLLIN, 0}, {json, POLLIN, 0}};
    ASSERT_LT(0, ::poll(polled, 2, 60000));
    if (polled[0].revents != 0) {
      ssize_t n = ::read(out, buffer, sizeof buffer);
      ASSERT_LT(0, n) << listing;
      listing.append(buffer, static_cast<size_t>(n));
    }
    document = polled[1].revents != 0;
  }
  // The run flushed its output before it opened the FIFO: all of it is in the pipe.
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
    listing.append(buffer, static_cast<size_t>(n));
  ::close(out);
  std::string doc;
  for (;;) {
    pollfd polled{json, POLLIN, 0};
    ASSERT_LT(0, ::poll(&polled, 1, 60000));
    ssize_t n = ::read(json, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) doc.append(buffer, static_cast<size_t>(n));
  }
  ::close(json);

  EXPECT_EQ(1, wait_for(pid));
  EXPECT_EQ(kBrokenPipe, contents(err));
  // Everything but the last line had been read.
  EXPECT_EQ(static_cast<size_t>(kFiles), count_of(listing, "  Added: "));
  EXPECT_TRUE(listing.ends_with("\n")) << listing.substr(listing.size() - 200);
  EXPECT_EQ(std::string::npos, listing.find("Exit OK"));
  EXPECT_TRUE(doc.ends_with("}\n"));
  // The image had been replaced: standard output failed only on the last line.
  EXPECT_NE(image, read_bytes(path("db/zantor.idx")));
  EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
  RunResult next = run_zantor({cfg()}, dir_);
  EXPECT_EQ(0, next.status);
  EXPECT_EQ(0u, count_of(next.out, "  Added: "));
}

}  // namespace
}  // namespace zantor::e2e
