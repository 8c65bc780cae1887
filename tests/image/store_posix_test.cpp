// The deny-write open and the checksum of real files; the image's own files: the lock,
// the one open of the file at the image path, links, renames and new files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "image/store.h"
#include "platform/platform.h"
#include "platform/posix/platform_posix.h"
#include "scan/checksum.h"
#include "scan/walk.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = make_temp_dir("platform");
    ASSERT_NE("", made);
    dir_ = made + "/";
    root_.directory = dir_;
    int err = 0;
    root_.dir = platform_->open_directory(dir_, err);
    ASSERT_NE(nullptr, root_.dir);
  }
  void TearDown() override { remove_temp_dir(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
    return dir_ + name;
  }

  // The checksum open of a file of the temporary directory, as the walk would have it.
  std::unique_ptr<LockedInput> open(const std::string& path) {
    int err = 0;
    return open(path, err);
  }
  std::unique_ptr<LockedInput> open(const std::string& path, int& err) {
    return platform_->open_deny_write(*root_.dir, path.substr(dir_.size()), err);
  }

  posix::PosixPlatform& posix_() { return static_cast<posix::PosixPlatform&>(*platform_); }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string dir_;
  ScanRoot root_;
};

TEST_F(PosixFilesTest, ChecksumsOfWholeAndBlockReadFilesMatchZlib) {
  for (size_t length : {size_t{0}, size_t{9}, size_t{1048576}, size_t{1048577}, size_t{1572864}}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    std::string path = write("f" + std::to_string(length), bytes);
    uint32_t crc = 1;
    bool have = false;
    ASSERT_FALSE(filecrc(*platform_, root_, path, crc, have).failed());
    ASSERT_TRUE(have);
    EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uInt>(bytes.size())),
              crc);
  }
}

TEST_F(PosixFilesTest, DenyWriteOpenRefusesWhatItCannotReadSafely) {
  std::string file = write("plain", "data");
  ASSERT_EQ(0, ::symlink(file.c_str(), (dir_ + "link").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir_ + "fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((dir_ + "dir").c_str(), 0700));
  int err = -1;
  EXPECT_NE(nullptr, open(file, err));
  EXPECT_EQ(0, err);
  // Each refusal tells why, and none of the reasons is a reading that failed.
  struct Case {
    const char* name;
    int err;
  } cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"dir", EINVAL}, {"missing", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullptr, open(dir_ + c.name, err));
    EXPECT_EQ(c.err, err);
    EXPECT_FALSE(reading_failed(err));
  }
  // Open for writing elsewhere: the read lease cannot be had.
  int writer = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(nullptr, open(file, err));
  EXPECT_EQ(EAGAIN, err);
  EXPECT_FALSE(reading_failed(err));
  ::close(writer);
  EXPECT_NE(nullptr, open(file));
}

// The walk tells a regular file of several names, and the checksum open says which file
// it opened, in the terms of the walk's listing.
TEST_F(PosixFilesTest, ListingMarksFilesOfSeveralNamesAndTheOpenGivesTheirIdentity) {
  const std::string one = write("one", "single");
  const std::string first = write("first", "shared");
  ASSERT_EQ(0, ::link(first.c_str(), (dir_ + "second").c_str()));
  ASSERT_EQ(0, ::mkdir((dir_ + "dir").c_str(), 0700));
  std::map<std::string, DirEntryView> seen;
  ASSERT_EQ(0, root_.dir->list([&seen](const DirEntryView& v) {
    seen[std::string(v.name)] = v;
    return true;
  }));
  ASSERT_EQ(4u, seen.size());
  EXPECT_FALSE(seen["one"].linked);
  EXPECT_TRUE(seen["first"].linked);
  EXPECT_TRUE(seen["second"].linked);
  EXPECT_FALSE(seen["dir"].linked);  // a directory's link count says nothing of this
  EXPECT_EQ(seen["first"].id, seen["second"].id);
  auto in = open(dir_ + "second");
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(seen["first"].id, in->id());
  EXPECT_EQ(seen["one"].id, open(one)->id());
}

// A read that lasts longer than the lease is known to hold (here: any read, with a
// break time of 0) is checked afterwards: a writer that asked for the file meanwhile
// makes it count as changed.
TEST_F(PosixFilesTest, WriterArrivingDuringALongReadIsSeenAndDoesNotEndTheProgram) {
  posix_().set_lease_break_time(std::chrono::nanoseconds(0));
  std::string file = write("watched", "0123456789");
  auto in = open(file);
  ASSERT_NE(nullptr, in);
  char buffer[16];
  int err = -1;
  EXPECT_EQ(10u, in->read(0, buffer, sizeof buffer, err));
  EXPECT_EQ(0, err);
  EXPECT_TRUE(in->unchanged());
  // Another process asks to write: the lease holder is signalled and the writer, not
  // willing to wait, is turned away.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    ::_exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(in->unchanged());
}

TEST_F(PosixFilesTest, ChangedFileIsNotUnchangedAfterALongRead) {
  posix_().set_lease_break_time(std::chrono::nanoseconds(0));
  std::string file = write("grows", "abc");
  auto in = open(file);
  ASSERT_NE(nullptr, in);
  // New times without opening the file: its times no longer match the ones of the open.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  EXPECT_FALSE(in->unchanged());
}

// What spares the check after a quick read: while the lease is held, a writer that
// opens the file waits until the file is closed, so the contents read are the ones the
// file has until then.
TEST_F(PosixFilesTest, WriterWaitsForTheLeaseSoAQuickReadNeedsNoCheck) {
  std::string file = write("leased", "before");
  auto in = open(file);
  ASSERT_NE(nullptr, in);
  // The writer is a program of its own: a child that kept this process's descriptors
  // would keep the leased file open after this process closes it.
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string command = "printf after! >'" + file + "'";
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(300000);
  int status = 0;
  EXPECT_EQ(0, ::waitpid(pid, &status, WNOHANG)) << "the writer did not wait for the lease";
  char buffer[16];
  int err = -1;
  ASSERT_EQ(6u, in->read(0, buffer, sizeof buffer, err));
  EXPECT_EQ("before", std::string(buffer, 6));
  EXPECT_TRUE(in->unchanged());
  in.reset();  // closing releases the lease and lets the writer in
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream after(file);
  EXPECT_EQ("after!", std::string(std::istreambuf_iterator<char>(after), {}));
}

// Without a lease (a file another user owns, read by a process without the right to
// lease it) nothing keeps writers out, and every read is checked, however quick.
TEST_F(PosixFilesTest, WithoutALeaseAChangeDuringAQuickReadIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  std::string file = write("others", "abc");
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
  int ready[2], go[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(go));
  pid_t pid = ::fork();
  if (pid == 0) {
    char byte = 0;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto in = open(file);
    if (!in || ::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
    ::_exit(in->unchanged() ? 1 : 0);
  }
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  ASSERT_EQ(1, ::write(go[1], "g", 1));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// --- The image's own files ---------------------------------------------------------------------

TEST_F(PosixFilesTest, OpenRegularOpensRegularFilesOnlyAndNeverWaits) {
  std::string file = write("plain", "data");
  ASSERT_EQ(0, ::symlink(file.c_str(), (dir_ + "link").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir_ + "fifo").c_str(), 0600));  // no writer: an open would wait
  ASSERT_EQ(0, ::mkdir((dir_ + "dir").c_str(), 0700));
  struct Case {
    std::string path;
    FileKind kind;
    int err;
  } cases[] = {
      {file, FileKind::kRegular, 0},
      {dir_ + "link", FileKind::kOther, 0},
      {dir_ + "fifo", FileKind::kOther, 0},
      {dir_ + "dir", FileKind::kOther, 0},
      {"/dev/null", FileKind::kOther, 0},
      {dir_ + "missing", FileKind::kMissing, 0},
      {file + "/below", FileKind::kMissing, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileKind kind = FileKind::kRegular;
    int err = -1;
    auto in = platform_->open_regular(c.path, kind, err);
    EXPECT_EQ(c.err, err);
    if (c.err == 0) {
      EXPECT_EQ(c.kind, kind);
    }
    EXPECT_EQ(c.kind == FileKind::kRegular && c.err == 0, in != nullptr);
  }
}

TEST_F(PosixFilesTest, AnOpenFileIsReadWhateverIsPutAtItsPathLater) {
  std::string file = write("image", "old image");
  FileKind kind;
  int err = 0;
  auto in = platform_->open_regular(file, kind, err);
  ASSERT_NE(nullptr, in);
  FileId before;
  ASSERT_EQ(0, platform_->file_id(file, before));
  EXPECT_EQ(before, in->id());

  std::string other = write("other", "someone else's");
  ASSERT_EQ(0, ::rename(other.c_str(), file.c_str()));
  std::string bytes;
  ASSERT_EQ(0, in->read(0, 100, bytes));
  EXPECT_EQ("old image", bytes);
  ASSERT_EQ(0, in->read(4, 3, bytes));
  EXPECT_EQ("ima", bytes);
  FileId after;
  ASSERT_EQ(0, platform_->file_id(file, after));
  EXPECT_NE(after, in->id());
  EXPECT_EQ(ENOENT, platform_->file_id(dir_ + "missing", after));
}

TEST_F(PosixFilesTest, LockIsExclusiveCreatedPrivateAndNeverThroughALink) {
  const std::string lock = dir_ + "image.lock";
  int err = -1;
  auto held = platform_->lock_file(lock, err);
  ASSERT_NE(nullptr, held);
  EXPECT_EQ(0, err);
  struct stat st;
  ASSERT_EQ(0, ::stat(lock.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0077);
  // Another open of the same file, as another run would make: refused while held.
  EXPECT_EQ(nullptr, platform_->lock_file(lock, err));
  EXPECT_EQ(EWOULDBLOCK, err);
  held.reset();
  EXPECT_NE(nullptr, platform_->lock_file(lock, err));

  std::string target = write("target", "");
  ASSERT_EQ(0, ::symlink(target.c_str(), (dir_ + "link.lock").c_str()));
  EXPECT_EQ(nullptr, platform_->lock_file(dir_ + "link.lock", err));
  EXPECT_EQ(ELOOP, err);
  ASSERT_EQ(0, ::mkfifo((dir_ + "fifo.lock").c_str(), 0600));
  EXPECT_EQ(nullptr, platform_->lock_file(dir_ + "fifo.lock", err));
  EXPECT_EQ(EINVAL, err);
}

TEST_F(PosixFilesTest, ResolveLinkFollowsLinksToTheirLastTarget) {
  ASSERT_EQ(0, ::mkdir((dir_ + "store").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("store/real.idx", (dir_ + "relative").c_str()));
  ASSERT_EQ(0, ::symlink((dir_ + "relative").c_str(), (dir_ + "absolute").c_str()));
  ASSERT_EQ(0, ::symlink("loop-b", (dir_ + "loop-a").c_str()));
  ASSERT_EQ(0, ::symlink("loop-a", (dir_ + "loop-b").c_str()));
  std::string target;
  ASSERT_EQ(0, platform_->resolve_link(dir_ + "absolute", target));
  EXPECT_EQ(dir_ + "store/real.idx", target);  // missing: still where it leads
  ASSERT_EQ(0, platform_->resolve_link(dir_ + "plain", target));
  EXPECT_EQ(dir_ + "plain", target);
  {
    std::ofstream(dir_ + "store/real.idx") << "x";
  }
  ASSERT_EQ(0, platform_->resolve_link(dir_ + "absolute", target));  // a file at the end
  EXPECT_EQ(dir_ + "store/real.idx", target);
  EXPECT_EQ(ELOOP, platform_->resolve_link(dir_ + "loop-a", target));
}

TEST_F(PosixFilesTest, NewFilesAndRenames) {
  const mode_t mask = ::umask(027);
  std::string private_path, shared_path;
  int err = 0;
  auto private_file =
      platform_->create_unique(dir_, "zantor.idx", kOwnerOnly, private_path, err);
  auto shared_file =
      platform_->create_unique("", "x", std::nullopt, shared_path, err);  // cwd
  ::umask(mask);
  ASSERT_NE(nullptr, private_file);
  ASSERT_NE(nullptr, shared_file);
  struct stat st;
  ASSERT_EQ(0, ::stat(shared_path.c_str(), &st));
  ::unlink(shared_path.c_str());
  // The default mode under the umask of the moment.
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_TRUE(is_unique_name_for(shared_path, "x")) << shared_path;
  EXPECT_EQ(dir_, private_path.substr(0, dir_.size()));
  EXPECT_TRUE(is_unique_name_for(private_path.substr(dir_.size()), "zantor.idx")) << private_path;
  ASSERT_EQ(0, ::stat(private_path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::vector<std::string> names;
  ASSERT_EQ(0, platform_->list_names(dir_, names));
  EXPECT_EQ(std::vector<std::string>{private_path.substr(dir_.size())}, names);

  std::string taken = write("taken", "keep me");
  EXPECT_EQ(EEXIST, platform_->rename_noreplace(private_path, taken));
  std::string kept;
  ASSERT_EQ(0, platform_->read_file(taken, kept));
  EXPECT_EQ("keep me", kept);
  EXPECT_EQ(0, platform_->rename_noreplace(private_path, dir_ + "free"));
  EXPECT_FALSE(std::filesystem::exists(private_path));

  // The rename made durable: the directory flushed, here or by its own name, and a
  // directory that is not there is an error.
  EXPECT_EQ(0, platform_->sync_directory(dir_));
  EXPECT_EQ(0, platform_->sync_directory(""));
  EXPECT_EQ(ENOENT, platform_->sync_directory(dir_ + "none/"));
  EXPECT_EQ(ENOTDIR, platform_->sync_directory(dir_ + "free/"));
}

TEST_F(PosixFilesTest, ATemporaryFileIsHeldUntilReleasedAndOnlyThenSwept) {
  std::string temp;
  int err = 0;
  auto file = platform_->create_unique(dir_, "r.json", 0644u, temp, err);
  ASSERT_NE(nullptr, file) << err;
  struct stat st;
  ASSERT_EQ(0, ::stat(temp.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);  // its final mode, whatever the umask
  ASSERT_EQ(0, file->write("text"));
  ASSERT_EQ(0, file->close());
  // Closed for writing, but still its writer's until released.
  EXPECT_EQ(EWOULDBLOCK, platform_->remove_stale(temp));
  const int other = ::open(temp.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  EXPECT_NE(0, ::flock(other, LOCK_EX | LOCK_NB));
  file.reset();
  EXPECT_EQ(0, ::flock(other, LOCK_EX | LOCK_NB));
  EXPECT_EQ(EWOULDBLOCK, platform_->remove_stale(temp));  // now held by this test
  ::close(other);
  EXPECT_EQ(0, platform_->remove_stale(temp));
  EXPECT_FALSE(std::filesystem::exists(temp));
  // Nothing but a regular file is removed.
  ASSERT_EQ(0, ::symlink("elsewhere", (dir_ + ".r.json.zantor-tmp-link00").c_str()));
  EXPECT_NE(0, platform_->remove_stale(dir_ + ".r.json.zantor-tmp-link00"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + ".r.json.zantor-tmp-link00"));
}

}  // namespace
}  // namespace zantor

namespace zantor {
namespace {

// Paths resolved one name at a time: what the kernel would do with links of root's or of
// the run's own user, and ELOOP for a link of anyone else's, on the way or at the end.
TEST_F(PosixFilesTest, AdministratorsPathsFollowOnlyTheRunsOwnLinks) {
  std::filesystem::create_directories(dir_ + "sub/deep");
  write("sub/deep/f", "found");
  ASSERT_EQ(0, ::symlink("sub/", (dir_ + "rel").c_str()));
  ASSERT_EQ(0, ::symlink((dir_ + "sub/deep").c_str(), (dir_ + "abs").c_str()));
  ASSERT_EQ(0, ::symlink("../rel/deep/f", (dir_ + "sub/up").c_str()));
  ASSERT_EQ(0, ::symlink("loop-b", (dir_ + "loop-a").c_str()));
  ASSERT_EQ(0, ::symlink("loop-a", (dir_ + "loop-b").c_str()));
  std::string bytes;
  for (const std::string& p : {dir_ + "rel/deep/f", dir_ + "abs/f", dir_ + "sub/up",
                               dir_ + "sub/deep/../deep/./f", dir_ + "rel/../abs//f"}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(0, platform_->read_file(p, bytes));
    EXPECT_EQ("found", bytes);
  }
  EXPECT_EQ(ELOOP, platform_->read_file(dir_ + "loop-a", bytes));
  EXPECT_EQ(ENOTDIR, platform_->read_file(dir_ + "sub/deep/f/x", bytes));
  int err = 0;
  EXPECT_NE(nullptr, platform_->open_directory(dir_ + "rel/deep/", err));
  EXPECT_NE(nullptr, platform_->open_directory(dir_ + "abs", err));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t kOther = 65534;
  for (const char* link : {"rel", "abs", "sub/up"})
    ASSERT_EQ(0, ::lchown((dir_ + link).c_str(), kOther, kOther));
  for (const std::string& p : {dir_ + "rel/deep/f", dir_ + "abs/f", dir_ + "sub/up"})
    EXPECT_EQ(ELOOP, platform_->read_file(p, bytes)) << p;
  EXPECT_EQ(nullptr, platform_->open_directory(dir_ + "abs/", err));
  EXPECT_EQ(ELOOP, err);
  EXPECT_EQ(nullptr, platform_->open_truncate(dir_ + "sub/up", err));
  EXPECT_EQ(ELOOP, err);
  EXPECT_EQ(nullptr, platform_->open_in_place(dir_ + "sub/up", err));
  EXPECT_EQ(ELOOP, err);
  std::string temp;
  EXPECT_EQ(nullptr, platform_->create_unique(dir_ + "rel/", "x", kOwnerOnly, temp, err));
  EXPECT_EQ(ELOOP, err);
  // An output there is refused, the link at the name or one on the way.
  for (const std::string& p : {dir_ + "sub/up", dir_ + "rel/deep/f"}) {
    OutputTarget there;
    EXPECT_EQ(0, platform_->look_at_output(p, there)) << p;
    EXPECT_EQ(OutputFault::kOthersLink, there.fault) << p;
  }
  std::string target;
  EXPECT_EQ(ELOOP, platform_->resolve_link(dir_ + "sub/up", target));
  EXPECT_EQ("found", [&] {
    std::ifstream in(dir_ + "sub/deep/f");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // Root's own link /dev/stdin, through /proc, is followed.
  EXPECT_EQ(0, platform_->read_file("/dev/stdin", bytes, 0));
}

// --- Outputs ---------------------------------------------------------------------------------

TEST_F(PosixFilesTest, OutputsAreLookedAtAndOpenedOnlyWhereTheRuleForOutputsAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kOther = 65534;
  const std::string kept = "not to be written\n";
  auto give = [&](const std::string& name) {
    ASSERT_EQ(0, ::lchown((dir_ + name).c_str(), kOther, kOther));
  };
  write("mine", kept);
  ASSERT_EQ(0, ::chmod((dir_ + "mine").c_str(), 0640));
  write("theirs", kept);
  give("theirs");
  write("linked", kept);
  ASSERT_EQ(0, ::link((dir_ + "linked").c_str(), (dir_ + "linked-too").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir_ + "my-fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo((dir_ + "their-fifo").c_str(), 0600));
  give("their-fifo");
  ASSERT_EQ(0, ::symlink((dir_ + "mine").c_str(), (dir_ + "their-link").c_str()));
  give("their-link");
  ASSERT_EQ(0, ::symlink((dir_ + "theirs").c_str(), (dir_ + "my-link-to-theirs").c_str()));
  ASSERT_EQ(0, ::symlink((dir_ + "linked").c_str(), (dir_ + "my-link-to-linked").c_str()));
  ASSERT_EQ(0, ::symlink(dir_.c_str(), (dir_ + "their-dir").c_str()));
  give("their-dir");
  // Readers, so that the FIFOs can be opened at all.
  const int my_reader = ::open((dir_ + "my-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  const int their_reader = ::open((dir_ + "their-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(my_reader, 0);
  ASSERT_GE(their_reader, 0);

  struct Case {
    std::string path;
    FileKind kind;
    unsigned permissions;
    OutputFault fault;
    int open_err;  // of open_truncate, open_append and open_in_place
  } cases[] = {
      {dir_ + "mine", FileKind::kRegular, 0640, OutputFault::kNone, 0},
      {dir_ + "theirs", FileKind::kRegular, 0644, OutputFault::kOtherOwner, EPERM},
      {dir_ + "linked", FileKind::kRegular, 0644, OutputFault::kSeveralNames, EMLINK},
      {dir_ + "my-fifo", FileKind::kOther, kOwnerOnly, OutputFault::kNone, 0},
      {dir_ + "their-fifo", FileKind::kOther, kOwnerOnly, OutputFault::kOtherOwner, EPERM},
      {dir_ + "their-link", FileKind::kOther, kOwnerOnly, OutputFault::kOthersLink, ELOOP},
      {dir_ + "my-link-to-theirs", FileKind::kOther, kOwnerOnly, OutputFault::kOtherOwner, EPERM},
      {dir_ + "my-link-to-linked", FileKind::kOther, kOwnerOnly, OutputFault::kSeveralNames,
       EMLINK},
      {dir_ + "their-dir/mine", FileKind::kMissing, kOwnerOnly, OutputFault::kOthersLink, ELOOP},
      {"/dev/null", FileKind::kOther, kOwnerOnly, OutputFault::kNone, 0},
      {"/dev/stderr", FileKind::kOther, kOwnerOnly, OutputFault::kNone, -1},  // not opened here
      {dir_ + "new", FileKind::kMissing, kOwnerOnly, OutputFault::kNone, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OutputTarget there;
    ASSERT_EQ(0, platform_->look_at_output(c.path, there));
    EXPECT_EQ(c.kind, there.kind);
    EXPECT_EQ(c.permissions, there.permissions);
    EXPECT_EQ(c.fault, there.fault);
    if (c.open_err < 0) continue;
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(how);
      int err = -1;
      std::unique_ptr<OutputFile> file = how == 0   ? platform_->open_truncate(c.path, err)
                                         : how == 1 ? platform_->open_append(c.path, err)
                                                    : platform_->open_in_place(c.path, err);
      EXPECT_EQ(c.open_err, err);
      EXPECT_EQ(c.open_err == 0, file != nullptr);
    }
  }
  // Nothing refused was emptied or written.
  for (const char* name : {"theirs", "linked", "linked-too"}) {
    std::string bytes;
    ASSERT_EQ(0, platform_->read_file(dir_ + name, bytes));
    EXPECT_EQ(kept, bytes) << name;
  }
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_ + "mine").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  char byte;
  EXPECT_GT(1, ::read(their_reader, &byte, 1));  // nothing came
  ::close(my_reader);
  ::close(their_reader);
  // Where nothing is, the opens make the run's own file, 0600 whatever the umask.
  const mode_t mask = ::umask(0);
  int err = -1;
  EXPECT_NE(nullptr, platform_->open_append(dir_ + "new", err));
  ::umask(mask);
  ASSERT_EQ(0, ::stat((dir_ + "new").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(PosixFilesTest, ADirectoryIsFlushedByItsPathAndAnEmptyPathNamesNoFile) {
  EXPECT_EQ(0, platform_->sync_directory(dir_));
  EXPECT_EQ(0, platform_->sync_directory(""));  // the current directory
  EXPECT_EQ(ENOENT, platform_->sync_directory(dir_ + "none/"));
  EXPECT_EQ(ENOTDIR, platform_->sync_directory(write("file", "x") + "/"));
  // An administrator's path left empty is no file, not the current directory.
  std::string bytes;
  EXPECT_EQ(ENOENT, platform_->read_file("", bytes));
  int err = 0;
  EXPECT_EQ(nullptr, platform_->open_sequential("", err));
  EXPECT_EQ(ENOENT, err);
  KeyFileFault fault = KeyFileFault::kNone;
  EXPECT_EQ(ENOENT, platform_->read_key_file("", bytes, fault));
  EXPECT_EQ(nullptr, platform_->open_append("", err));
  EXPECT_EQ(ENOENT, err);

  // A directory the run's user may write but not read (a drop directory, mode 1733)
  // cannot be opened to be flushed: nothing more can be done for it, as on a file system
  // without the flush, and a run writing there is not failed for it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string drop = dir_ + "drop/";
  ASSERT_EQ(0, ::mkdir(drop.c_str(), 01733));
  ASSERT_EQ(0, ::chmod(drop.c_str(), 01733));
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(platform_->sync_directory(drop) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace zantor
