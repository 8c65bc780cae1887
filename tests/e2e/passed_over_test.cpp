// What the walk passes over, end to end: every such path is said on every run, with
// CHANGESTATUS it ends the run with the status of a change, and what the image held below
// a directory the walk cannot enter is kept, never listed as deleted. Another user's FUSE
// file system is never asked anything; one whose server answers nothing cannot hold the
// run. Names too long to store count against nothing the image holds.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr uid_t kOther = 65534;  // nobody

// The image's listing by zantor-dump: one line per entry, as text.
std::string dump_of(const std::string& image, const std::string& cwd) {
  RunResult r = run_dump({image}, cwd);
  EXPECT_EQ(0, r.status) << r.err;
  return r.out;
}

class PassedOverTest : public TempDirTest {
 protected:
  // The last line of a run's output.
  static std::string last_line(const std::string& out) { return out.substr(out.rfind('\n') + 1); }
};

// A FUSE file system mounted at t/m for the run, by root in the name of `user`, served
// by tests/e2e/fuse_server.cpp ("silent": it answers nothing once mounted). Skipped where
// no FUSE file system can be mounted.
class FuseTest : public PassedOverTest {
 protected:
  RunResult run_beside(const std::string& user, const char* others, const char* mode,
                       const std::string& at_config) {
    return run_program(ZANTOR_FUSE_SERVER,
                       {path("t/m"), user, others, mode, ZANTOR_BINARY, at_config}, dir_);
  }
  // The same with the file system mounted at `where` (absolute), its root of `root_mode`
  // (octal: 100644 mounts a file on a file).
  RunResult run_beside(const std::string& where, const char* root_mode, const std::string& user,
                       const char* others, const char* mode, const std::string& at_config) {
    return run_program(ZANTOR_FUSE_SERVER,
                       {std::string("--rootmode=") + root_mode, where, user, others, mode,
                        ZANTOR_BINARY, at_config},
                       dir_);
  }
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system for another user needs root";
    make_dirs(path("t/m"));
    write_bytes(path("t/a"), "a");
    RunResult probe =
        run_program(ZANTOR_FUSE_SERVER, {path("t/m"), "0", "own_only", "serve", "/bin/true"}, dir_);
    if (probe.status == 77) GTEST_SKIP() << probe.err;
    ASSERT_EQ(0, probe.status) << probe.err;
  }
};

TEST_F(FuseTest, AnotherUsersMountIsNotWalkedNorAskedAndItsFilesAreKept) {
  const std::string cfg = config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("t") +
                                 "/*\nCHANGESTATUS 3\nWATCH mode xattrs\n");
  // Root's own FUSE file system is walked as any other.
  RunResult r = run_beside("0", "own_only", "serve", cfg);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, dump_of(path("zantor.idx"), dir_).find(path("t/m/inside")));

  // Another user's, whether others may use it or not: not walked, on every run, with the
  // status of a change; the server is asked nothing (it would never answer), and the file
  // the image held there is neither deleted nor lost.
  const std::string line =
      "\nNot walked (another user's FUSE mount): " + path("t/m/") + "\nSorting...\n";
  for (const char* others : {"allow_other", "own_only", "allow_other"}) {
    SCOPED_TRACE(others);
    r = run_beside(std::to_string(kOther), others, "silent", cfg);
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
    EXPECT_EQ("Exit OK - Errorlevel 3", last_line(r.out));
    EXPECT_EQ(std::string::npos, r.out.find("Deleted")) << r.out;
    EXPECT_EQ("requests: 0\n", r.err);
    EXPECT_NE(std::string::npos, dump_of(path("zantor.idx"), dir_).find(path("t/m/inside")));
  }
  // Root's again: walked, and nothing changed since it was last seen.
  r = run_beside("0", "own_only", "serve", cfg);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Not walked")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Comparing...\nExit OK - Errorlevel 0")) << r.out;
}

// FUSE mounts a file system on a file as well as on a directory. Another user's mounted
// on a file is not looked at either, neither with a stat nor, with WATCH, for its
// attributes: its line on every run, the status of a change, nothing asked of its
// server, and the file the image held there kept. A file whose own file system cannot
// tell anything of it (root's own, whose server went: ENOTCONN) has its line too, with
// that reason.
TEST_F(FuseTest, AMountOnAFileIsNotLookedAtNorAskedAndTheFileIsKept) {
  write_bytes(path("t/f"), "plain");
  make_dirs(path("t/d/e"));
  write_bytes(path("t/d/e/g"), "deeper");
  for (const char* watch : {"", "WATCH mode xattrs\n"}) {
    for (const char* file : {"t/f", "t/d/e/g"}) {
      SCOPED_TRACE(std::string(watch) + file);
      const std::string image =
          path(std::string(*watch != '\0' ? "watched-" : "plain-") + file[2] + ".idx");
      const std::string cfg =
          config("DBNAME " + image + "\nSCAN " + path("t") + "/*\nCHANGESTATUS 3\n" + watch);
      RunResult r = run_zantor({cfg}, dir_);
      ASSERT_EQ(0, r.status) << r.out;
      const struct {
        std::string user;
        const char* others;
        const char* mode;
        const char* reason;
      } cases[] = {
          {std::to_string(kOther), "allow_other", "silent", "another user's FUSE mount"},
          {std::to_string(kOther), "own_only", "silent", "another user's FUSE mount"},
          {std::to_string(kOther), "allow_other", "silent", "another user's FUSE mount"},
          {"0", "own_only", "gone", "Transport endpoint is not connected"},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.others) + " " + c.mode);
        r = run_beside(path(file), "100644", c.user, c.others, c.mode, cfg);
        EXPECT_EQ(3, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("\nNot walked (" + std::string(c.reason) +
                                                "): " + path(file) + "\nSorting...\n"))
            << r.out;
        EXPECT_EQ("Exit OK - Errorlevel 3", last_line(r.out));
        EXPECT_EQ(std::string::npos, r.out.find("Deleted")) << r.out;
        EXPECT_EQ("requests: 0\n", r.err);
        EXPECT_NE(std::string::npos, dump_of(image, dir_).find(path(file) + "\n"));
      }
      // Not mounted any more: the file as it was, no change.
      r = run_zantor({cfg}, dir_);
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_EQ(std::string::npos, r.out.find("Not walked")) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("Comparing...\nExit OK - Errorlevel 0")) << r.out;
    }
  }
}

// Learning where another user's mounts are is a reading like any other: when the lookup of
// the directory that holds one fails as such (no descriptor left), the run ends there and
// keeps its image, rather than look at the mount point by its name, which would ask the
// server (and hang, for one that answers nothing).
TEST_F(FuseTest, AMountPointThatCannotBeLearntEndsTheRunAndAsksNothing) {
  make_dirs(path("t/d"));
  write_bytes(path("t/d/f"), "plain");
  const std::string image = path("zantor.idx");
  const std::string cfg = config("DBNAME " + image + "\nSCAN " + path("t") + "/*\n");
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  const std::string before = read_bytes(image);
  ScopedEnv preload("LD_PRELOAD", ZANTOR_FAIL_FSYNC_LIBRARY);
  ScopedEnv place("ZANTOR_FAIL_PLACE", "d");
  ScopedEnv err("ZANTOR_FAIL_PLACE_ERRNO", std::to_string(EMFILE));
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
  std::optional<ScopedEnv> asan_options;
  if (kAddressSanitizer) asan_options.emplace("ASAN_OPTIONS", asan);
  RunResult r =
      run_beside(path("t/d/f"), "100644", std::to_string(kOther), "allow_other", "silent", cfg);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("\nError #24 (Too many open files) on directory reading " + path("t/")))
      << r.out;
  EXPECT_EQ("requests: 0\n", r.err);
  EXPECT_EQ(before, read_bytes(image));
}

// An ext4 file system of the test's own at `where` (root only, through a loop device),
// whose listings name no type of entry (DT_UNKNOWN), as some file systems' do.
class UntypedFileSystem {
 public:
  UntypedFileSystem(const std::string& image, const std::string& where) : where_(where) {
    make_dirs(where);
    const std::string command = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -O " +
                                "^filetype,^has_journal '" + image + "' && mount -o loop '" +
                                image + "' '" + where + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~UntypedFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Where the listing names no type, a directory is looked at as any entry is: another
// user's FUSE mount there, on a directory or on a file, is told from the table of mounts
// before it is looked at. Whether it is a directory is known where the kernel gives the
// attributes it holds of its root (allow_other); else the line has no separator, and
// what the image held at that path and below it is kept.
TEST_F(FuseTest, WhereTheListingNamesNoTypeAMountIsToldBeforeItIsLookedAt) {
  UntypedFileSystem untyped(path("ext4.img"), path("u"));
  if (!untyped.mounted()) GTEST_SKIP() << "no ext4 file system could be mounted on a loop device";
  make_dirs(path("u/m"));
  write_bytes(path("u/m/inside"), "underneath");
  write_bytes(path("u/f"), "plain");
  write_bytes(path("u/z"), "z");
  const std::string image = path("u.idx");
  const std::string cfg =
      config("DBNAME " + image + "\nSCAN " + path("u") + "/*\nCHANGESTATUS 3\n", "u.cfg");
  RunResult r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  const struct {
    const char* where;
    const char* root_mode;
    const char* others;
    const char* shown;
  } cases[] = {
      {"u/m", "40755", "allow_other", "u/m/"},
      {"u/m", "40755", "own_only", "u/m"},
      {"u/f", "100644", "allow_other", "u/f"},
      {"u/f", "100644", "own_only", "u/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " " + c.others);
    r = run_beside(path(c.where), c.root_mode, std::to_string(kOther), c.others, "silent", cfg);
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(
        std::string::npos,
        r.out.find("\nNot walked (another user's FUSE mount): " + path(c.shown) + "\nSorting...\n"))
        << r.out;
    EXPECT_EQ(1u, count_of(r.out, "Not walked")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Deleted")) << r.out;
    EXPECT_EQ("requests: 0\n", r.err);
    const std::string dump = dump_of(image, dir_);
    EXPECT_NE(std::string::npos, dump.find(path("u/m/inside") + "\n")) << dump;
    EXPECT_NE(std::string::npos, dump.find(path("u/f") + "\n")) << dump;
  }
}

// Runs zantor as the user `kOther`, from a copy of the program that user can reach (a
// build directory may lie below one only its owner may enter).
class OtherUserTest : public PassedOverTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
    write_bytes(path("zantor"), read_bytes(ZANTOR_BINARY));
    ASSERT_EQ(0, ::chmod(path("zantor").c_str(), 0755));
  }
  // In the directory `cwd`, which that user may write (the change data file goes there).
  RunResult run_as_other(const std::string& at_config, const std::string& cwd) {
    return run_program("/usr/bin/setpriv",
                       {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                        "--clear-groups", path("zantor"), at_config},
                       cwd);
  }
  // Gives everything below `relative` to kOther.
  void give(const std::string& relative) {
    ASSERT_EQ(0, std::system(("chown -R " + std::to_string(kOther) + ":" + std::to_string(kOther) +
                              " '" + path(relative) + "'")
                                 .c_str()));
  }
};

TEST_F(OtherUserTest, ADirectoryThatRefusesTheRunIsNotWalkedAndItsFilesAreKept) {
  make_dirs(path("t/d/sub"));
  write_bytes(path("t/a"), "a");
  write_bytes(path("t/d/f"), "f");
  write_bytes(path("t/d/sub/g"), "g");
  make_dirs(path("db"));
  give("t");
  give("db");
  const std::string cfg =
      config("DBNAME " + path("db/zantor.idx") + "\nSCAN " + path("t") + "/*\nCHANGESTATUS 3\n");
  ASSERT_EQ(0, ::chmod(cfg.substr(1).c_str(), 0644));
  RunResult r = run_as_other(cfg, path("db"));
  ASSERT_EQ(0, r.status) << r.out << r.err;

  ASSERT_EQ(0, ::chmod(path("t/d").c_str(), 0));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    r = run_as_other(cfg, path("db"));
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("\nNot walked (Permission denied): " + path("t/d/") + "\nSorting...\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Comparing...\nExit OK - Errorlevel 3")) << r.out;
  }
  // Back: an edit made meanwhile is listed, nothing else.
  ASSERT_EQ(0, ::chmod(path("t/d").c_str(), 0755));
  write_bytes(path("t/d/sub/g"), "edited");
  r = run_as_other(cfg, path("db"));
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("Not walked")) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "Changed: ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Changed: " + path("t/d/sub/g"))) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Added")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Deleted")) << r.out;
}

// A directory not walked below a SCAN directory that lies inside another directory not
// walked keeps what the image held below it: the deepest of the directories not walked
// and the SCAN directories walked that hold a path decides, not the outermost one.
TEST_F(OtherUserTest, ADirectoryNotWalkedInsideAScanDirectoryInsideAnotherKeepsItsFiles) {
  make_dirs(path("t/a/b/c"));
  write_bytes(path("t/x"), "x");
  write_bytes(path("t/a/y"), "y");
  write_bytes(path("t/a/b/j"), "j");
  write_bytes(path("t/a/b/c/k"), "k");
  make_dirs(path("db"));
  give("t");
  give("db");
  const std::string cfg = config("DBNAME " + path("db/zantor.idx") + "\nSCAN " + path("t") +
                                 "/*\nSCAN " + path("t/a/b") + "/*\nCHANGESTATUS 3\n");
  ASSERT_EQ(0, ::chmod(cfg.substr(1).c_str(), 0644));
  RunResult r = run_as_other(cfg, path("db"));
  ASSERT_EQ(0, r.status) << r.out << r.err;

  // t/a may be passed through but not listed, t/a/b/c neither.
  ASSERT_EQ(0, ::chmod(path("t/a").c_str(), 0311));
  ASSERT_EQ(0, ::chmod(path("t/a/b/c").c_str(), 0));
  write_bytes(path("t/a/b/j"), "edited");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    r = run_as_other(cfg, path("db"));
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nNot walked (Permission denied): " + path("t/a/") +
                                            "\nNot walked (Permission denied): " +
                                            path("t/a/b/c/") + "\nSorting...\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Deleted")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Added")) << r.out;
    // The walked SCAN directory's own files are compared as ever.
    EXPECT_EQ(run == 0, r.out.find("Changed: " + path("t/a/b/j")) != std::string::npos) << r.out;
  }
  const std::string dump = dump_of(path("db/zantor.idx"), dir_);
  for (const char* kept : {"t/a/y", "t/a/b/c/k"})
    EXPECT_NE(std::string::npos, dump.find(path(kept) + "\n")) << kept << "\n" << dump;
  // Back: nothing else happened.
  ASSERT_EQ(0, ::chmod(path("t/a").c_str(), 0755));
  ASSERT_EQ(0, ::chmod(path("t/a/b/c").c_str(), 0755));
  r = run_as_other(cfg, path("db"));
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Comparing...\nExit OK - Errorlevel 0")) << r.out;
}

// A tmpfs of the test's own at `where` (root only), which takes more attribute names than
// the kernel lists at once.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& where) : where_(where) {
    make_dirs(where);
    mounted_ = ::mount("zantor-test", where.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// Gives the file `path` `count` attributes of names long enough that, from 5,000 on,
// the kernel lists them no more (E2BIG), or takes them all away again.
void many_names(const std::string& path, int count, bool set) {
  char name[40];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "trusted.n%05d-xxxxx", i);
    if (set)
      ASSERT_EQ(0, ::setxattr(path.c_str(), name, "1", 1, 0)) << name;
    else
      ASSERT_EQ(0, ::removexattr(path.c_str(), name)) << name;
  }
}

TEST_F(PassedOverTest, AttributesTooManyToListAreAValueAndStopNobodysWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Tmpfs tmpfs(path("t"));
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
  write_bytes(path("t/a"), "a");
  write_bytes(path("t/many"), "m");
  make_dirs(path("t/d"));
  write_bytes(path("t/d/z"), "z");
  many_names(path("t/many"), 6000, true);
  const std::string cfg = config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("t") +
                                 "/*\nWATCH xattrs\nJSONREPORT " + path("run.json") + "\n");
  RunResult r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            dump_of(path("zantor.idx"), dir_)
                .find(path("t/many") + "\n    xattrs unreadable (Argument list too long)\n"));

  // The value changes as the file's attributes become readable, and again when they are
  // not; the other files' changes are seen in the same runs.
  const std::string changed = "Changed: " + path("t/many");
  many_names(path("t/many"), 6000, false);
  ASSERT_EQ(0, ::setxattr(path("t/d/z").c_str(), "trusted.z", "1", 1, 0));
  r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    xattrs readable again\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(changed)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Changed: " + path("t/d/z"))) << r.out;
  many_names(path("t/many"), 6000, true);
  r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("    xattrs unreadable (Argument list too long)\n"))
      << r.out;
  // Still so: nothing to list.
  r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Comparing...\nExit OK - Errorlevel 0")) << r.out;
  // The JSON report holds the value as the listing says it, as its schema allows.
  write_bytes(path("t/many"), "edited");
  r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(
      std::string::npos,
      read_bytes(path("run.json")).find(R"x("xattrs":"unreadable (Argument list too long)")x"))
      << read_bytes(path("run.json"));
  if (file_exists("/usr/bin/python3")) {
    RunResult check = run_program(
        "/usr/bin/python3",
        {"-c",
         "import json, sys, jsonschema\n"
         "schema = json.load(open(sys.argv[1]))\n"
         "doc = json.load(open(sys.argv[2]))\n"
         "jsonschema.Draft202012Validator(schema).validate(doc)\n",
         std::string(ZANTOR_SOURCE_DIR) + "/schema/zantor-report.schema.json", path("run.json")},
        dir_);
    EXPECT_EQ(0, check.status) << check.err;
  }
}

TEST_F(PassedOverTest, APathTooLongToStoreIsAChangeForTheStatusAndNoFileOfTheImage) {
  make_dirs(path("t"));
  write_bytes(path("t/a"), "a");
  const std::string name(255 - path("t/").size() + 1, 'x');  // one byte too many
  const std::string cfg =
      config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("t") + "/*\nCHANGESTATUS 3\n");
  RunResult r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  // A new file at a path too long to store: never stored, so its line is all that tells
  // of it, on every run while it is there.
  write_bytes(path("t/" + name), "new");
  for (int run = 0; run < 2; ++run) {
    r = run_zantor({cfg}, dir_);
    EXPECT_EQ(3, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\nSkipped (path longer than 255 characters): " + path("t/" + name)))
        << r.out;
    EXPECT_EQ("Exit OK - Errorlevel 3", last_line(r.out));
  }
  ASSERT_EQ(0, ::unlink(path("t/" + name).c_str()));
  r = run_zantor({cfg}, dir_);
  EXPECT_EQ(0, r.status) << r.out;

  // Three of them beside one file, under MAXFILES 2 (one file at most): a complete run.
  for (char c : {'x', 'y', 'z'}) write_bytes(path("t/" + std::string(name.size(), c)), "");
  r = run_zantor(
      {config("DBNAME " + path("small.idx") + "\nSCAN " + path("t") + "/*\nMAXFILES 2\n")}, dir_);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(3u, count_of(r.out, "\nSkipped (path longer than 255 characters): ")) << r.out;
  EXPECT_EQ("Exit OK - Errorlevel 0", last_line(r.out));
}

}  // namespace
}  // namespace zantor::e2e
