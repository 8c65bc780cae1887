// The administrator's paths end to end: a symbolic link that another user owns is never
// followed on the way to a SCAN directory, a report or a JSON report, while root's are;
// no FIFO holds the run up; the files a run makes are private; and the temporary files of
// runs that were killed are swept, while nothing else is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr uid_t kOther = 65534;  // nobody
constexpr const char* kNotReplaced =
    "\nThe image was not replaced; the next run lists these changes again.";

// A copy of the built program in `dir` (which the other user must be able to enter),
// mode 0755: the build tree may lie below a directory that no other user can enter (a
// clone in /root, or under `mktemp -d`). The program needs nothing of the build tree
// besides itself. Empty, with `why` set, when the copy cannot be made or run as `uid`
// (a file system mounted noexec).
std::string reachable_copy(const std::string& dir, uid_t uid, std::string& why) {
  const std::string copy = dir + "/zantor";
  write_bytes(copy, read_bytes(ZANTOR_BINARY));
  if (read_bytes(copy).empty() || ::chmod(copy.c_str(), 0755) != 0) {
    why = "cannot copy " + std::string(ZANTOR_BINARY) + " to " + copy;
    return {};
  }
  RunResult version = run_bounded({"--version"}, dir, uid, copy);
  if (version.status != 0) {
    why = copy + " cannot be run as user " + std::to_string(uid) + " (status " +
          std::to_string(version.status) + ")";
    return {};
  }
  return copy;
}

class AdminPathsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("tree"));
    write_bytes(path("tree/secret.txt"), "root's own\n");
  }
  std::string head() { return "DBNAME " + path("zantor.idx") + "\n"; }
  bool in_image(const std::string& name) {
    return read_bytes(path("zantor.idx")).find(name) != std::string::npos;
  }
};

// --- Links owned by another user ------------------------------------------------------------

TEST_F(AdminPathsTest, AnotherUsersLinkIsNotFollowedWhereRootsIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  // A directory of another user's, holding links to root's tree and files: the user's own
  // links, and links root made there.
  make_dirs(path("ann/own"));
  write_bytes(path("ann/own/file"), "ann's\n");
  ASSERT_EQ(0, ::chown(path("ann").c_str(), kOther, kOther));
  ASSERT_EQ(0, ::chown(path("ann/own").c_str(), kOther, kOther));
  const std::string victim = path("victim");
  const std::string kept = "precious\n";
  auto link = [&](const std::string& name, const std::string& target, bool others) {
    ASSERT_EQ(0, ::symlink(target.c_str(), path("ann/" + name).c_str()));
    if (others) {
      ASSERT_EQ(0, ::lchown(path("ann/" + name).c_str(), kOther, kOther));
    }
  };
  const std::string eloop = " (Too many levels of symbolic links)";

  for (bool others : {true, false}) {
    SCOPED_TRACE(others ? "links of another user's" : "links of root's");
    std::string tag = others ? "x" : "r";
    link(tag + "tree", path("tree"), others);  // the SCAN directory itself
    link(tag + "dir", path(""), others);       // a directory on the way
    link(tag + "report", victim, others);
    link(tag + "json", victim, others);

    // SCAN: the tree is not read through the link; a directory of the other user's on
    // the way is entered.
    ::unlink(path("zantor.idx").c_str());
    RunResult r = run_bounded({config(head() + "SCAN " + path("ann/" + tag + "tree") + "/*\n" +
                                      "SCAN " + path("ann/" + tag + "dir") + "/tree/*\n" +
                                      "SCAN " + path("ann/own") + "/*\n")},
                              dir_);
    EXPECT_EQ("", r.err);
    for (const std::string& scan : {tag + "tree/", tag + "dir/tree/"}) {
      const std::string message =
          "\nSCAN directory cannot be read: " + path("ann/" + scan) + eloop;
      EXPECT_EQ(others ? 1u : 0u, count_of(r.out, message)) << r.out;
      EXPECT_EQ(!others, in_image(path("ann/" + scan + "secret.txt"))) << scan;
    }
    if (!others) {
      EXPECT_TRUE(in_image(path("ann/own/file")));
    }

    // REPORT and JSONREPORT through another user's link: refused before anything is
    // written, and the image is not replaced.
    const std::string refused =
        " is refused: it leads through a symbolic link of another user"
        "\nNo file was written; nothing was scanned.";
    write_bytes(victim, kept);
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
    const std::string before = read_bytes(path("zantor.idx"));
    r = run_bounded({config(head() + "REPORT " + path("ann/" + tag + "report") + "\n")}, dir_);
    EXPECT_EQ(others ? 1 : 0, r.status) << r.out;
    EXPECT_EQ("", r.err);
    if (others) {
      EXPECT_TRUE(r.out.ends_with("\nREPORT " + path("ann/xreport") + refused)) << r.out;
      EXPECT_EQ(kept, read_bytes(victim));
      EXPECT_EQ(before, read_bytes(path("zantor.idx")));
    } else {
      EXPECT_NE(std::string::npos, read_bytes(victim).find("file change report"))
          << read_bytes(victim);
    }
    EXPECT_EQ(0600u, mode_of(victim));

    write_bytes(victim, kept);
    const std::string image = read_bytes(path("zantor.idx"));
    r = run_bounded({config(head() + "JSONREPORT " + path("ann/" + tag + "json") + "\n")}, dir_);
    EXPECT_EQ("", r.err);
    if (others) {
      EXPECT_EQ(1, r.status);
      EXPECT_TRUE(r.out.ends_with("\nJSONREPORT " + path("ann/xjson") + refused)) << r.out;
      EXPECT_EQ(kept, read_bytes(victim));
      EXPECT_EQ(image, read_bytes(path("zantor.idx")));
    } else {
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_TRUE(read_bytes(victim).starts_with("{\"program\":\"zantor\"")) << read_bytes(victim);
    }
  }
}

TEST_F(AdminPathsTest, AnotherUsersLinkToTheConfigurationOrImageIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  make_dirs(path("ann"));
  ASSERT_EQ(0, ::chown(path("ann").c_str(), kOther, kOther));
  const std::string cfg = head() + "SCAN " + path("tree") + "/*\n";
  write_bytes(path("real.cfg"), cfg);
  ASSERT_EQ(0, ::symlink(path("real.cfg").c_str(), path("ann/z.cfg").c_str()));
  ASSERT_EQ(0, ::lchown(path("ann/z.cfg").c_str(), kOther, kOther));
  RunResult r = run_bounded({"@" + path("ann/z.cfg")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with(
      "\nError #40 (Too many levels of symbolic links) on configuration file loading"))
      << r.out;

  // DBNAME through another user's link: refused before anything is written there.
  ASSERT_EQ(0, ::symlink(path("tree").c_str(), path("ann/db").c_str()));
  ASSERT_EQ(0, ::lchown(path("ann/db").c_str(), kOther, kOther));
  r = run_bounded({config("DBNAME " + path("ann/db/zantor.idx") + "\n")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("Error #40 (Too many levels of symbolic links)"))
      << r.out;
  EXPECT_EQ((std::vector<std::string>{"secret.txt"}), list_dir(path("tree")));
}

TEST_F(AdminPathsTest, AnUnprivilegedRunWritesItsJsonReportToStandardOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // Everything the run needs, readable and writable by that user.
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
  make_dirs(path("home/t"));
  write_bytes(path("home/t/file"), "hello\n");
  write_bytes(path("home/z.cfg"), "DBNAME " + path("home/z.idx") + "\nSCAN " + path("home/t") +
                                      "/*\nJSONREPORT /dev/stdout\n");
  for (const char* p : {"home", "home/t", "home/t/file", "home/z.cfg"})
    ASSERT_EQ(0, ::chown(path(p).c_str(), kOther, kOther));
  std::string why;
  const std::string program = reachable_copy(dir_, kOther, why);
  if (program.empty()) GTEST_SKIP() << why;
  RunResult r = run_bounded({"@" + path("home/z.cfg")}, path("home"), kOther, program);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("{\"program\":\"zantor\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(path("home/z.idx"))) << r.out;
  EXPECT_TRUE(file_exists(path("home/z.idx")));
}

// --- FIFOs ----------------------------------------------------------------------------------

TEST_F(AdminPathsTest, AFifoWithoutAReaderHoldsNoRunUpAndOneWithAReaderGetsTheText) {
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  const std::string base = head() + "SCAN " + path("tree") + "/*\n";
  ASSERT_EQ(0, run_bounded({config(base)}, dir_).status);
  const std::string image = read_bytes(path("zantor.idx"));

  // A report: none, and no message; the run goes on and commits.
  RunResult r = run_bounded({config(base + "REPORT " + path("fifo") + "\n")}, dir_);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(r.out.ends_with("Exit OK - Errorlevel 0")) << r.out;

  // A JSON report: the run ends, the image kept and the lock released.
  r = run_bounded({config(base + "JSONREPORT " + path("fifo") + "\n")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nError #6 (No such device or address) on JSON report writing " +
                              path("fifo") + kNotReplaced))
      << r.out;
  EXPECT_EQ(image, read_bytes(path("zantor.idx")));
  const int lock = ::open(path("zantor.idx.lock").c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(0, ::flock(lock, LOCK_EX | LOCK_NB));
  ::close(lock);

  // With a reader, the reader gets the text. The reader is open before the run starts,
  // and the text fits in the pipe, so it is read once the run has ended.
  for (const char* line : {"REPORT ", "JSONREPORT "}) {
    SCOPED_TRACE(line);
    const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = run_bounded({config(base + line + path("fifo") + "\n")}, dir_);
    EXPECT_EQ(0, r.status) << r.out;
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    ::close(reader);
    EXPECT_NE(std::string::npos,
              got.find(line[0] == 'R' ? "file change report" : "{\"program\":\"zantor\""))
        << got;
    EXPECT_TRUE(got.ends_with("\n")) << got;
  }
}

// --- Modes of new files ---------------------------------------------------------------------

TEST_F(AdminPathsTest, NewFilesArePrivateWhateverTheUmaskAndExistingOnesKeepTheirMode) {
  const std::string base = head() + "SCAN " + path("tree") + "/*\n";
  const std::vector<std::string> files = {"r.txt", "r.json", "diffdata.znt"};
  const std::string lines =
      base + "REPORT " + path("r.txt") + "\nJSONREPORT " + path("r.json") + "\n";
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    for (const std::string& f : files) ::unlink(path(f).c_str());
    const mode_t old = ::umask(mask);
    RunResult made = run_bounded({config(lines)}, dir_);
    ::umask(old);
    ASSERT_EQ(0, made.status) << made.out;
    for (const std::string& f : files) EXPECT_EQ(0600u, mode_of(path(f))) << f;

    // Opened up once by the administrator: so they stay.
    for (const std::string& f : files) ASSERT_EQ(0, ::chmod(path(f).c_str(), 0644));
    ::umask(mask);
    RunResult again = run_bounded({config(lines)}, dir_);
    ::umask(old);
    ASSERT_EQ(0, again.status) << again.out;
    for (const std::string& f : files) EXPECT_EQ(0644u, mode_of(path(f))) << f;
  }
}

// --- Temporary files ------------------------------------------------------------------------

TEST_F(AdminPathsTest, StaleTemporaryFilesAreSweptAndNothingElse) {
  make_dirs(path("json"));
  const std::string cfg = config(head() + "SCAN " + path("tree") + "/*\nJSONREPORT " +
                                 path("json/r.json") + "\n");
  // What runs killed before their end left behind, beside each file they write.
  const std::vector<std::string> stale = {
      ".zantor.idx.zantor-tmp-Ab3xY9", "json/.r.json.zantor-tmp-000000",
      ".diffdata.znt.zantor-tmp-zzzzzz"};
  const std::vector<std::string> kept = {
      ".zantor.idx.202612",          ".zantor.idx.bak",     ".zantor.idx.abc123",
      "json/.r.json.abc123",         ".diffdata.znt.bak",   ".zantor.idx.zantor-tmp-Ab3xY",
      "json/.r.json.zantor-tmp-a-b-c0", ".other.zantor-tmp-Ab3xY9",
      ".diffdata.znt.zantor-tmp-held01"};  // held by a writer that still runs
  for (const std::string& f : stale) write_bytes(path(f), "left by a killed run");
  for (const std::string& f : kept) write_bytes(path(f), "keep");
  const int held = ::open(path(".diffdata.znt.zantor-tmp-held01").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB));

  RunResult r = run_bounded({cfg}, dir_);
  ::close(held);
  EXPECT_EQ(0, r.status) << r.out;
  for (const std::string& f : stale) EXPECT_FALSE(file_exists(path(f))) << f;
  for (const std::string& f : kept) EXPECT_EQ("keep", read_bytes(path(f))) << f;
  // And the run's own are gone once it has ended.
  for (const std::string& f : list_dir(dir_)) {
    const bool temporary = f.find(".zantor-tmp-") != std::string::npos;
    EXPECT_TRUE(!temporary || std::find(kept.begin(), kept.end(), f) != kept.end()) << f;
  }
  EXPECT_EQ((std::vector<std::string>{".r.json.abc123", ".r.json.zantor-tmp-a-b-c0", "r.json"}),
            list_dir(path("json")));
}

}  // namespace
}  // namespace zantor::e2e
