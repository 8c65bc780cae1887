// The files a run writes (REPORT, JSONREPORT, EVENTLOG, diffdata.znt), in a directory where
// every user may make files (a sticky 1777 one, as /tmp): whatever another user put at an
// output's name first, a file, a hard link to a file of root's, a FIFO or a symbolic link,
// the run ends before it writes anything, and leaves what was planted and what it leads to
// byte for byte. The run's own files keep their mode; new ones are private.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr uid_t kOther = 65534;  // nobody

// Runs `act` in a child process as the user kOther (and its group, with no other groups)
// under the file creation mask 0; its errno value, or 0.
int as_other_user(const std::function<int()>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
      ::_exit(125);
    ::umask(0);
    ::_exit(act() == 0 ? 0 : (errno & 0x7f));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

bool is_fifo(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Sets /proc/sys/fs/protected_hardlinks for as long as it lives, and puts the old value
// back.
class ProtectedHardlinks {
 public:
  static constexpr const char* kPath = "/proc/sys/fs/protected_hardlinks";
  explicit ProtectedHardlinks(const std::string& value) {
    old_ = read_bytes(kPath);
    set_ = !old_.empty() && write(value);
  }
  ~ProtectedHardlinks() {
    if (set_) write(old_);
  }
  ProtectedHardlinks(const ProtectedHardlinks&) = delete;
  ProtectedHardlinks& operator=(const ProtectedHardlinks&) = delete;
  bool set() const { return set_; }

 private:
  static bool write(const std::string& value) {
    const int fd = ::open(kPath, O_WRONLY);
    if (fd < 0) return false;
    const bool done = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return done;
  }
  std::string old_;
  bool set_ = false;
};

// One output of the configuration, by its path in the drop directory (the run's current
// directory, for the change data file) and by the name its message gives.
struct Output {
  const char* what;
  const char* name;
};
const Output kOutputs[] = {{"REPORT", "r.txt"},
                           {"JSONREPORT", "r.json"},
                           {"EVENTLOG", "e.jsonl"},
                           {"The change data file", "diffdata.znt"}};

class OutputsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
    // Every user may pass through; only the drop directory is open to all, as /tmp is.
    ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
    make_dirs(path("db"));
    make_dirs(path("tree"));
    make_dirs(path("drop"));
    ASSERT_EQ(0, ::chmod(path("drop").c_str(), 01777));
    write_bytes(path("tree/a.txt"), "a");
    write_bytes(path("rc"), "root's own, 0644\n");
    ASSERT_EQ(0, ::chmod(path("rc").c_str(), 0644));
    write_bytes(path("shared"), "root's, open to all, 0666\n");
    ASSERT_EQ(0, ::chmod(path("shared").c_str(), 0666));
    cfg = config("DBNAME " + path("db/zantor.idx") + "\nSCAN " + path("tree") + "/*\nREPORT " +
                 drop("r.txt") + "\nJSONREPORT " + drop("r.json") + "\nEVENTLOG " +
                 drop("e.jsonl") + "\n");
  }
  std::string drop(const std::string& name) const { return path("drop/" + name); }
  RunResult run() { return run_zantor({cfg}, path("drop")); }
  // Removes what the run wrote into the drop directory, as root.
  void clear_drop() {
    for (const std::string& name : list_dir(path("drop"))) ::unlink(drop(name).c_str());
  }

  std::string cfg;
};

TEST_F(OutputsTest, WhatAnotherUserPutAtAnOutputIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(0, run().status);            // the image of the run's own outputs
  write_bytes(path("tree/b.txt"), "b");  // a change the refused runs never take
  const std::string image = read_bytes(path("db/zantor.idx"));
  const std::string mine = " is refused: it belongs to another user than the one running zantor";
  const std::string linked = " is refused: it has more than one name (a hard link)";
  const std::string through = " is refused: it leads through a symbolic link of another user";

  struct Planted {
    const char* what;
    const char* hardlinks;  // protected_hardlinks while it is planted; null: as it is
    std::string target;     // what it leads to, which must stay as it is; empty: itself
    std::function<int(const std::string&)> plant;
    std::string problem;
  };
  const Planted planted[] = {
      {"a file", nullptr, "",
       [](const std::string& at) {
         const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         if (fd < 0 || ::write(fd, "planted\n", 8) != 8) return -1;
         return ::close(fd);
       },
       mine},
      {"a hard link to a file of root's", "0", path("rc"),
       [this](const std::string& at) { return ::link(path("rc").c_str(), at.c_str()); }, linked},
      {"a hard link to a file of root's that all may write", "1", path("shared"),
       [this](const std::string& at) { return ::link(path("shared").c_str(), at.c_str()); },
       linked},
      {"a FIFO", nullptr, "", [](const std::string& at) { return ::mkfifo(at.c_str(), 0666); },
       mine},
      {"a symbolic link to a file of root's", nullptr, path("rc"),
       [this](const std::string& at) { return ::symlink(path("rc").c_str(), at.c_str()); },
       through},
  };
  for (const Planted& p : planted) {
    std::optional<ProtectedHardlinks> hardlinks;
    if (p.hardlinks != nullptr) {
      hardlinks.emplace(p.hardlinks);
      if (!hardlinks->set()) {
        std::fprintf(stderr, "skipped: %s (cannot set %s)\n", p.what, ProtectedHardlinks::kPath);
        continue;
      }
    }
    for (const Output& o : kOutputs) {
      SCOPED_TRACE(std::string(o.what) + ", " + p.what);
      clear_drop();
      ASSERT_EQ(0, as_other_user([&] { return p.plant(drop(o.name)); }));
      // A reader of the FIFO sees whatever the run would write there.
      const std::string target = p.target.empty() ? drop(o.name) : p.target;
      const bool fifo = is_fifo(target);
      const int reader = fifo ? ::open(target.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      const std::string before = fifo ? std::string() : read_bytes(target);
      RunResult r = run();
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.err);
      const bool changes = o.what == std::string("The change data file");
      const std::string shown = changes ? std::string(o.name) : drop(o.name);
      EXPECT_TRUE(r.out.ends_with("zantor.cfg...\n\n" + std::string(o.what) + " " + shown +
                                  p.problem + "\nNo file was written; nothing was scanned."))
          << r.out;
      // Nothing but what was planted, and that as it was; the image as it was.
      EXPECT_EQ(std::vector<std::string>{o.name}, list_dir(path("drop")));
      struct stat st {};
      ASSERT_EQ(0, ::lstat(drop(o.name).c_str(), &st));
      EXPECT_EQ(p.hardlinks != nullptr ? 0u : kOther, st.st_uid);  // a hard link is root's file
      if (fifo) {
        char byte;
        EXPECT_GT(1, ::read(reader, &byte, 1));
        ::close(reader);
      } else {
        EXPECT_EQ(before, read_bytes(target));
      }
      EXPECT_EQ(image, read_bytes(path("db/zantor.idx")));
      EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
    }
  }
  EXPECT_EQ("root's own, 0644\n", read_bytes(path("rc")));
  EXPECT_EQ("root's, open to all, 0666\n", read_bytes(path("shared")));

  // Once it is gone, the run takes the change it refused.
  clear_drop();
  RunResult r = run();
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Added: " + path("tree/b.txt"))) << r.out;
}

TEST_F(OutputsTest, TheRunsOwnOutputsKeepTheirModeAndNewOnesArePrivate) {
  for (const Output& o : kOutputs) {
    write_bytes(drop(o.name), "old\n");
    ASSERT_EQ(0, ::chmod(drop(o.name).c_str(), 0640));
  }
  RunResult r = run();
  ASSERT_EQ(0, r.status) << r.out;
  for (const Output& o : kOutputs) {
    EXPECT_EQ(0640u, mode_of(drop(o.name))) << o.name;
    EXPECT_NE("old\n", read_bytes(drop(o.name))) << o.name;
  }
  clear_drop();
  const mode_t mask = ::umask(0);
  r = run();
  ::umask(mask);
  ASSERT_EQ(0, r.status) << r.out;
  for (const Output& o : kOutputs) EXPECT_EQ(0600u, mode_of(drop(o.name))) << o.name;
}

}  // namespace
}  // namespace zantor::e2e
