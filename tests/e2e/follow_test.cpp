// zantor --follow on the test's own tree: every kind of change with its exact event, made
// by a child running as another user; what the walk leaves out gives nothing; the
// directory watches give the same table without the process; a queue overflow gives its
// event and one full check run; SIGTERM in a burst ends it with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "codec/json.h"
#include "e2e/e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr uid_t kOther = 65534;  // nobody
const std::string kOtherGroup = std::to_string(kOther);

std::string host() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string own_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The event log's lines with the run's identifier and the time made constant.
// The value of the member `key` in `line` made `value`.
void replace_member(std::string& line, const std::string& key, const std::string& value) {
  const std::string opening = "\"" + key + "\":\"";
  const size_t at = line.find(opening);
  if (at == std::string::npos) return;
  const size_t begin = at + opening.size();
  const size_t end = line.find('"', begin);
  if (end != std::string::npos) line.replace(begin, end - begin, value);
}

std::vector<std::string> normalized_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    replace_member(line, "run", "R");
    replace_member(line, "event_time", "T");
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Validates every line of the event log argv[2] against the schema argv[1], and that the
// bytes of each path_base64 are those of its path.
constexpr const char* kValidate = R"py(
import base64, json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
validator = jsonschema.Draft202012Validator(schema)
for line in open(sys.argv[2], "rb").read().splitlines():
    event = json.loads(line.decode("ascii"))
    validator.validate(event)
    if "path_base64" in event:
        assert base64.b64decode(event["path_base64"]) == event["path"].encode("utf-8", "surrogateescape")
)py";

class FollowTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
    tree_ = path("tree");
    make_dirs(tree_ + "/sub");
    make_dirs(tree_ + "/.hid");
    for (const char* d : {"", "/sub", "/.hid"}) ASSERT_EQ(0, ::chmod((tree_ + d).c_str(), 0777));
    log_ = path("events.log");
    cfg_ = config("SCAN " + tree_ + "/*.*\nEXCLUDE *.TMP\nEVENTLOG " + log_ + "\nDBNAME " +
                  path("zantor.idx") + "\n");
  }

  void TearDown() override {
    if (follower_ > 0) {
      ::kill(follower_, SIGKILL);
      ::waitpid(follower_, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  // Starts the follower and waits for its first "follow" event.
  void start(const std::string& option) {
    out_ = path("follow.out");
    const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    follower_ = spawn_program(ZANTOR_BINARY, {option, cfg_}, dir_, out_fd, out_fd);
    ::close(out_fd);
    ASSERT_TRUE(wait_for("\"event\":\"follow\"")) << read_bytes(out_);
  }

  // Waits at most 30 seconds for `needle` in the event log.
  bool wait_for(const std::string& needle, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (file_exists(log_) && read_bytes(log_).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM, and the follower's exit status (-1: not a normal exit).
  int stop() {
    ::kill(follower_, SIGTERM);
    int wstatus = 0;
    ::waitpid(follower_, &wstatus, 0);
    follower_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  // Runs `steps` in a child as the other user, which stays alive until the log holds
  // `last` (its process is read while it runs); its pid, and whether every step worked.
  pid_t write_as_other(const std::vector<std::function<bool()>>& steps, const std::string& last,
                       bool& ok) {
    int release[2];
    EXPECT_EQ(0, ::pipe(release));
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
        ::_exit(100);
      for (size_t i = 0; i < steps.size(); ++i)
        if (!steps[i]()) ::_exit(static_cast<int>(101 + i));
      char c;
      std::ignore = ::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(release[0]);
    EXPECT_TRUE(wait_for(last)) << read_bytes(log_);
    ::close(release[1]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    EXPECT_TRUE(ok) << "step " << WEXITSTATUS(wstatus) - 101 << " failed";
    return child;
  }

  std::string tree_, log_, cfg_, out_;
  pid_t follower_ = -1;
};

bool make(const std::string& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  return fd >= 0 && ::close(fd) == 0;
}
bool append(const std::string& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
  const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  return ::close(fd) == 0 && ok;
}

TEST_F(FollowTest, EveryKindOfChangeGivesItsEventWithTheProcessAndUser) {
  for (const char* f : {"/b.txt", "/c.txt", "/d.txt"}) {
    write_bytes(tree_ + f, "0123456789");
    ASSERT_EQ(0, ::chown((tree_ + f).c_str(), kOther, kOther));
  }
  for (const std::string option : {"--follow", "--follow-watches"}) {
    SCOPED_TRACE(option);
    const bool marks = option == "--follow";
    ::unlink(log_.c_str());
    start(option);
    const std::string t = tree_ + "/";
    const std::string odd = t + "c\x01\xff" + option + ".txt";  // control byte, not UTF-8
    const std::string sfx = option;  // each pass makes names of its own
    const std::vector<std::function<bool()>> steps = {
        [&] { return make(t + "a" + sfx + ".txt"); },
        [&] { return append(t + "a" + sfx + ".txt", "abc"); },
        [&] { return ::truncate((t + "b.txt").c_str(), marks ? 1 : 2) == 0; },
        [&] { return ::chmod((t + "b.txt").c_str(), marks ? 0600 : 0640) == 0; },
        [&] { return ::chown((t + "c.txt").c_str(), kOther, kOther) == 0; },
        [&] { return ::setxattr((t + "d.txt").c_str(), "user.k", sfx.data(), sfx.size(), 0) == 0; },
        [&] { return ::rename((t + "a" + sfx + ".txt").c_str(), (t + "e" + sfx + ".txt").c_str()) == 0; },
        [&] { return ::rename((t + "e" + sfx + ".txt").c_str(), (t + "sub/e" + sfx + ".txt").c_str()) == 0; },
        [&] { return ::unlink((t + "sub/e" + sfx + ".txt").c_str()) == 0; },
        [&] { return ::mkdir((t + "dir" + sfx).c_str(), 0755) == 0; },
        [&] { return ::rmdir((t + "dir" + sfx).c_str()) == 0; },
        [&] { return ::symlink("target", (t + "l" + sfx + ".lnk").c_str()) == 0; },
        // Nothing for these: an excluded name, a dot-directory.
        [&] { return make(t + "x" + sfx + ".tmp"); },
        [&] { return make(t + ".hid/q" + sfx + ".txt"); },
        [&] { return make(odd); },
        [&] { return make(t + "zz" + sfx + ".end"); },
    };
    bool ok = false;
    const pid_t child = write_as_other(steps, "zz" + sfx + ".end", ok);
    ASSERT_EQ(0, stop());
    const std::string head = "\"run\":\"R\",\"host\":\"" + host() +
                             "\",\"event_time\":\"T\",\"image\":\"" + path("zantor.idx") + "\"";
    const std::string process =
        marks ? ",\"pid\":" + std::to_string(child) +
                    ",\"uid\":65534,\"user\":\"nobody\",\"exe\":\"" + own_exe() +
                    "\",\"comm\":\"e2e_tests\""
              : "";
    auto ev = [&](const std::string& kind, const std::string& p, bool dir,
                  const std::string& extra = "") {
      return "{\"event\":\"" + kind + "\"," + head + ",\"path\":\"" + p + "\"" + extra +
             ",\"directory\":" + (dir ? "true" : "false") + process + "}";
    };
    const std::string odd_json = t + "c\\u0001\\udcff" + option + ".txt";
    std::vector<std::string> expected = {
        marks ? "{\"event\":\"follow\"," + head + ",\"tree\":\"" + t +
                    "\",\"way\":\"filesystem\",\"reason\":null}"
              : "{\"event\":\"follow\"," + head + ",\"tree\":\"" + t +
                    "\",\"way\":\"directories\",\"reason\":\"directory watches were asked "
                    "for\",\"watched\":2,\"unwatched\":0}",
        ev("created", t + "a" + sfx + ".txt", false),
        ev("modified", t + "a" + sfx + ".txt", false),
        ev("modified", t + "b.txt", false),
        ev("attributes", t + "b.txt", false),
        ev("attributes", t + "c.txt", false),
        ev("attributes", t + "d.txt", false),
        ev("moved", t + "e" + sfx + ".txt", false, ",\"from\":\"" + t + "a" + sfx + ".txt\""),
        ev("moved", t + "sub/e" + sfx + ".txt", false, ",\"from\":\"" + t + "e" + sfx + ".txt\""),
        ev("deleted", t + "sub/e" + sfx + ".txt", false),
        ev("created", t + "dir" + sfx, true),
        ev("deleted", t + "dir" + sfx, true),
        ev("created", t + "l" + sfx + ".lnk", false),
        ev("created", odd_json, false, ",\"path_base64\":\"" + base64(odd) + "\""),
        ev("created", t + "zz" + sfx + ".end", false),
    };
    EXPECT_EQ(expected, normalized_lines(read_bytes(log_))) << read_bytes(out_);
    const RunResult valid = run_program(
        "/usr/bin/python3",
        {"-c", kValidate, ZANTOR_SOURCE_DIR "/schema/zantor-event.schema.json", log_}, dir_);
    EXPECT_EQ(0, valid.status) << valid.err;
    if (HasFailure()) return;
  }
}

// overlayfs takes no filesystem mark on this kernel: the tree is followed by watches, and
// its event says why.
TEST_F(FollowTest, TreeOnAFileSystemWithoutMarksIsWatchedAndSaysWhy) {
  for (const char* d : {"/lower", "/upper", "/work", "/tree"}) make_dirs(path("ov") + d);
  const std::string merged = path("ov/tree");
  const std::string options = "lowerdir=" + path("ov/lower") + ",upperdir=" + path("ov/upper") +
                              ",workdir=" + path("ov/work");
  if (std::system(("mount -t overlay overlay -o " + options + " '" + merged + "' 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "no overlay mount here";
  cfg_ = config("SCAN " + merged + "/*.*\nEVENTLOG " + log_ + "\nDBNAME " + path("z.idx") + "\n");
  start("--follow");
  ASSERT_TRUE(make(merged + "/new.txt"));
  const bool seen = wait_for("new.txt");
  EXPECT_EQ(0, stop());
  std::ignore = std::system(("umount '" + merged + "'").c_str());
  ASSERT_TRUE(seen) << read_bytes(log_);
  const std::vector<std::string> lines = normalized_lines(read_bytes(log_));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("\"tree\":\"" + merged + "/\",\"way\":\"directories\",\"reason\":\"its "
                          "file system takes no mark (Operation not supported)\",\"watched\":1,"
                          "\"unwatched\":0}"))
      << lines[0];
  EXPECT_NE(std::string::npos,
            lines[1].find("\"path\":\"" + merged + "/new.txt\",\"directory\":false}"))
      << lines[1];
  EXPECT_NE(std::string::npos,
            read_bytes(out_).find("Following " + merged + "/ by 1 directory watches: its file "
                                  "system takes no mark (Operation not supported); no process "
                                  "is named.\n"));
}

// A follower without CAP_SYS_ADMIN (another user's) may take no mark: it watches, and says
// why.
TEST_F(FollowTest, WithoutCapSysAdminTheTreesAreWatchedAndSayWhy) {
  const std::string program = path("zantor");
  ASSERT_EQ(0, std::system(("cp '" ZANTOR_BINARY "' '" + program + "'").c_str()));
  make_dirs(path("logs"));
  ASSERT_EQ(0, ::chown(path("logs").c_str(), kOther, kOther));
  log_ = path("logs/events.log");
  cfg_ = config("SCAN " + tree_ + "/*.*\nEVENTLOG " + log_ + "\nDBNAME " + path("logs/z.idx") +
                "\n");
  ASSERT_EQ(0, ::chmod(cfg_.substr(1).c_str(), 0644));
  out_ = path("logs/follow.out");
  follower_ = ::fork();
  if (follower_ == 0) {
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::setgroups(0, nullptr) != 0 ||
        ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
      ::_exit(125);
    ::execl(program.c_str(), program.c_str(), "--follow", cfg_.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(wait_for("\"event\":\"follow\"")) << read_bytes(out_);
  ASSERT_TRUE(make(tree_ + "/sub/seen.txt"));
  ASSERT_TRUE(wait_for("seen.txt"));
  EXPECT_EQ(0, stop());
  const std::vector<std::string> lines = normalized_lines(read_bytes(log_));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("\"way\":\"directories\",\"reason\":\"fanotify is not allowed (no "
                          "CAP_SYS_ADMIN)\",\"watched\":2,\"unwatched\":0}"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("\"path\":\"" + tree_ + "/sub/seen.txt\",\"directory\":false}"))
      << lines[1];
}

TEST_F(FollowTest, FileCreatedAndRemovedAtOnceGivesBothEvents) {
  start("--follow");
  const std::string f = tree_ + "/brief.txt";
  ASSERT_TRUE(make(f));
  ASSERT_EQ(0, ::unlink(f.c_str()));
  ASSERT_TRUE(make(tree_ + "/zz.end"));
  ASSERT_TRUE(wait_for("zz.end"));
  EXPECT_EQ(0, stop());
  const std::string log = read_bytes(log_);
  EXPECT_EQ(2u, count_of(log, "\"event\":\"created\",")) << log;  // and zz.end's
  EXPECT_EQ(1u, count_of(log, "\"event\":\"deleted\",")) << log;
  EXPECT_LT(log.find("brief.txt\",\"directory\":false,\"pid\""), log.rfind("\"deleted\"")) << log;
}

TEST_F(FollowTest, OverflowGivesItsEventAndOneFullCheckRun) {
  for (const std::string option : {"--follow", "--follow-watches"}) {
    SCOPED_TRACE(option);
    ::unlink(log_.c_str());
    ASSERT_EQ(0, run_zantor({cfg_}, dir_).status);  // the image the check compares with
    ::unlink(log_.c_str());
    const std::string burst = tree_ + "/burst" + option;  // watched from the start
    make_dirs(burst);
    start(option);
    // More changes than the kernel's queue holds while the follower reads none.
    ::kill(follower_, SIGSTOP);
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(make(burst + "/f" + std::to_string(i) + ".txt"));
    ::kill(follower_, SIGCONT);
    ASSERT_TRUE(wait_for("\"event\":\"end\"", 120)) << read_bytes(out_);
    EXPECT_EQ(0, stop());
    // Up to the end of the first full check: the whole file system is marked, and other
    // work on it may fill the queue again while a slow check runs (then another follows).
    const std::string all = read_bytes(log_);
    const std::string log = all.substr(0, all.find('\n', all.find("\"event\":\"end\"")) + 1);
    EXPECT_EQ(1u, count_of(log, "\"event\":\"overflow\",")) << read_bytes(out_);
    EXPECT_NE(std::string::npos, log.find("\"tree\":null,\"reason\":\"the queue of changes overflowed\"}"));
    EXPECT_EQ(1u, count_of(log, "\"event\":\"start\","));
    EXPECT_NE(std::string::npos, log.find("\"added\":20000,")) << log.substr(log.rfind('{'));
    const std::string whole_out = read_bytes(out_);
    const std::string out = whole_out.substr(0, whole_out.find("The full check run ended"));
    EXPECT_EQ(1u, count_of(out, "Changes were lost")) << whole_out;
    EXPECT_NE(std::string::npos,
              out.find("Changes were lost (the queue of changes overflowed); a full check run "
                       "follows.\n" + kBanner + "Loading configuration file " + cfg_.substr(1)))
        << out;
    EXPECT_NE(std::string::npos, whole_out.find("Exit OK - Errorlevel 0\nThe full check run ended "
                                                "with status 0.\n"));
    // The check stored its image as a run does: the next run finds nothing new.
    const RunResult again = run_zantor({cfg_}, dir_);
    EXPECT_EQ(std::string::npos, again.out.find("burst")) << again.out;
    ASSERT_EQ(0, std::system(("rm -rf '" + burst + "'").c_str()));
    ASSERT_EQ(0, run_zantor({cfg_}, dir_).status);
    if (HasFailure()) return;
  }
}

TEST_F(FollowTest, SigtermDuringBurstEndsWithStatusZeroAndWholeLines) {
  start("--follow");
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 0; i < 200000; ++i)
      if (!make(tree_ + "/w" + std::to_string(i) + ".txt")) ::_exit(1);
    ::_exit(0);
  }
  ASSERT_TRUE(wait_for("w100.txt"));
  EXPECT_EQ(0, stop());
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  const std::string log = read_bytes(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ('\n', log.back());
  EXPECT_EQ('}', log[log.size() - 2]);
  EXPECT_NE(std::string::npos, read_bytes(out_).find("Following ended.\nExit OK - Errorlevel 0"));
}

}  // namespace
}  // namespace zantor::e2e
