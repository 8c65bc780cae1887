// The walker over the real platform, on real temporary trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "image/store.h"
#include "platform/platform.h"
#include "platform/posix/platform_posix.h"
#include "scan/checksum.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;
using testing::write_file;

using Names = std::vector<std::string>;

class ScanPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = make_temp_dir("scan");
    ASSERT_NE("", made);
    top_ = made + "/";
  }
  void TearDown() override { remove_temp_dir(top_); }
  void dir(const std::string& relative, mode_t mode = 0755) {
    ASSERT_EQ(0, ::mkdir((top_ + relative).c_str(), mode)) << relative;
    ASSERT_EQ(0, ::chmod((top_ + relative).c_str(), mode));  // whatever the umask
  }
  void file(const std::string& relative, const std::string& bytes = "", mode_t mode = 0644) {
    write_file(top_ + relative, bytes, mode);
  }
  // Walks the whole temporary tree; the names are given relative to it.
  Names walk(const std::string& pattern = "*") {
    image_.entries.reserve(100);
    Walk w(*platform_, *platform_, image_, 100,
           [this](std::string_view d) { shown_.emplace_back(d); });
    w.GetFileList(top_, pattern);
    Names names;
    for (const FileEntry& e : image_.entries) names.emplace_back(e.name.substr(top_.size()));
    std::sort(names.begin(), names.end());
    return names;
  }
  const FileEntry* entry(const std::string& relative) const {
    for (const FileEntry& e : image_.entries)
      if (e.name == top_ + relative) return &e;
    return nullptr;
  }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string top_;
  Image image_;
  Names shown_;
};

TEST_F(ScanPosixTest, WalksEveryDirectoryWithoutALeadingDotWhateverItsPermissions) {
  dir("sub");
  file("sub/kept");
  dir("locked");
  file("locked/kept");
  ASSERT_EQ(0, ::chmod((top_ + "locked").c_str(), 0555));
  dir(".git");
  file(".git/lost");
  file(".hidden", "abc");
  file("readonly", "", 0444);
  EXPECT_EQ((Names{".hidden", "locked/kept", "readonly", "sub/kept"}), walk());
  std::sort(shown_.begin(), shown_.end());  // in the order the directories were listed
  EXPECT_EQ((Names{top_ + "locked/", top_ + "sub/"}), shown_);
  EXPECT_EQ(kAttrHidden, entry(".hidden")->attrib);
  EXPECT_EQ(3u, entry(".hidden")->size);
  EXPECT_EQ(kAttrReadOnly, entry("readonly")->attrib);
  EXPECT_EQ(0, entry("sub/kept")->attrib);
}

TEST_F(ScanPosixTest, LinksAndSpecialFilesAreRecordedAsFilesAndNeverEntered) {
  dir("real");
  file("real/inside");
  ASSERT_EQ(0, ::symlink((top_ + "real").c_str(), (top_ + "link").c_str()));
  ASSERT_EQ(0, ::symlink("/", (top_ + "root").c_str()));
  ASSERT_EQ(0, ::symlink("missing", (top_ + "dangling").c_str()));
  ASSERT_EQ(0, ::mkfifo((top_ + "fifo").c_str(), 0644));  // would block if opened
  EXPECT_EQ((Names{"dangling", "fifo", "link", "real/inside", "root"}), walk());
  EXPECT_EQ((Names{top_ + "real/"}), shown_);
  // A link has the size lstat gives it: the length of its target.
  EXPECT_EQ(7u, entry("dangling")->size);
  EXPECT_EQ(0, entry("link")->attrib & kAttrDirectory);
}

TEST_F(ScanPosixTest, EntriesCarrySizeAndUniversalTime) {
  file("a.TXT", std::string(1000, 'x'));
  file("b.doc");
  // 2021-06-15 13:45:31 UTC: the seconds are halved, rounded down.
  struct timespec times[2] = {{1623764731, 0}, {1623764731, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (top_ + "a.TXT").c_str(), times, 0));
  EXPECT_EQ((Names{"a.TXT"}), walk("*.txt"));
  const FileEntry& a = image_.entries[0];
  EXPECT_EQ(1000u, a.size);
  EXPECT_EQ(((2021 - 1980) << 9) | (6 << 5) | 15, a.wr_date);
  EXPECT_EQ((13 << 11) | (45 << 5) | 15, a.wr_time);
  EXPECT_EQ(0u, a.crc);
}

TEST_F(ScanPosixTest, MissingDirectoryGivesNothingButANotice) {
  image_.entries.reserve(1);
  Walk w(*platform_, *platform_, image_, 1, {});
  EXPECT_EQ(WalkOutcome::kUnreadable, w.GetFileList(top_ + "missing", "*"));
  EXPECT_EQ(0, w.count());
  EXPECT_EQ(
      (Names{"\nSCAN directory cannot be read: " + top_ + "missing/ (No such file or directory)"}),
      w.notices());
}

TEST_F(ScanPosixTest, ScanDirectoryReachedThroughALinkIsWalked) {
  dir("real");
  file("real/inside");
  ASSERT_EQ(0, ::symlink((top_ + "real").c_str(), (top_ + "via").c_str()));
  image_.entries.reserve(10);
  Walk w(*platform_, *platform_, image_, 10, {});
  EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList(top_ + "via/", "*"));
  EXPECT_EQ(1, w.count());
  ASSERT_EQ(1u, image_.entries.size());
  EXPECT_EQ(top_ + "via/inside", image_.entries[0].name);
}

// Walks with several threads listing directories give what a walk on one thread gives:
// the entries in their order, the progress line, the messages, and the place where a
// full image stops the walk, on a tree with every kind of entry.
TEST_F(ScanPosixTest, SeveralListingThreadsWalkAsOneDoes) {
  const std::string deep(180, 'd');
  for (int a = 0; a < 8; ++a) {
    const std::string da = "a" + std::to_string(a);
    dir(da);
    for (int b = 0; b < 6; ++b) {
      const std::string db = da + "/b" + std::to_string(b);
      dir(db, b == 5 ? 0555 : 0755);  // the last one its owner may not write
      for (int f = 0; f < 7 * a + b; ++f) file(db + "/f" + std::to_string(f), std::string(f, 'x'));
      if (b == 5) ::chmod((top_ + db).c_str(), 0555);
    }
    dir(da + "/.hidden");
    file(da + "/.hidden/lost");
    file(da + "/file.txt");
    ASSERT_EQ(0, ::symlink("/", (top_ + da + "/link").c_str()));
    ASSERT_EQ(0, ::mkfifo((top_ + da + "/fifo").c_str(), 0644));
    if (a % 3 == 0) {
      dir(da + "/" + deep);
      file(da + "/" + deep + "/" + std::string(60, 'l'));  // too long to store
      dir(da + "/" + deep + "/" + std::string(70, 's'));   // too long to enter
      file(da + "/" + deep + "/short");
    }
  }
  struct Outcome {
    WalkOutcome outcome = WalkOutcome::kWalked;
    int result = 0;  // the walk count
    Names names;
    Names shown;
    Names notices;
    Names skipped;
    std::vector<uint32_t> sizes;
  };
  auto walk_with = [&](unsigned threads, int capacity) {
    Outcome o;
    Image image;
    Walk w(
        *platform_, *platform_, image, capacity,
        [&o](std::string_view d) { o.shown.emplace_back(d); }, threads);
    o.outcome = w.GetFileList(top_, "*");
    if (!ends_walk(o.outcome)) o.outcome = w.GetFileList(top_ + "a1/", "f*");
    o.result = w.count();
    for (const FileEntry& e : image.entries) {
      o.names.emplace_back(e.name);
      o.sizes.push_back(e.size);
    }
    o.notices = w.notices();
    for (const SkippedPath& p : w.skipped())
      o.skipped.push_back(p.path + "/" + std::to_string(p.error));
    return o;
  };
  const Outcome whole = walk_with(1, 100000);
  ASSERT_EQ(WalkOutcome::kWalked, whole.outcome);
  ASSERT_GT(whole.result, 700);
  EXPECT_EQ(whole.result, static_cast<int>(whole.names.size()));
  EXPECT_EQ(6u, whole.notices.size());  // three files and three directories too long
  EXPECT_EQ(6u, whole.skipped.size());
  // Capacities that stop the walk in the first directory, at a directory's last file,
  // just after it, within the long names, and in the second tree.
  for (int capacity :
       {1, 5, 33, 34, 300, 301, whole.result - 20, whole.result, whole.result + 1, 100000}) {
    SCOPED_TRACE(capacity);
    const Outcome one = walk_with(1, capacity);
    for (unsigned threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(threads);
      const Outcome several = walk_with(threads, capacity);
      EXPECT_EQ(one.outcome, several.outcome);
      EXPECT_EQ(one.result, several.result);
      EXPECT_EQ(one.names, several.names);
      EXPECT_EQ(one.sizes, several.sizes);
      EXPECT_EQ(one.shown, several.shown);
      EXPECT_EQ(one.notices, several.notices);
      EXPECT_EQ(one.skipped, several.skipped);
    }
  }
}

// A directory the tree's owner does not let the walk see into, outside the tree.
class SwapTest : public ScanPosixTest {
 protected:
  void SetUp() override {
    ScanPosixTest::SetUp();
    secret_ = make_temp_dir("secret");
    ASSERT_NE("", secret_);
    for (const char* f : {"/secret-name", "/file"}) {
      int fd = ::open((secret_ + f).c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(6, ::write(fd, "secret", 6));
      ::close(fd);
    }
  }
  void TearDown() override {
    remove_temp_dir(secret_);
    ScanPosixTest::TearDown();
  }
  // Puts a link to the secret directory, or to a file in it, in the place of `relative`.
  void swap_for_link(const std::string& relative, const std::string& target) {
    ASSERT_EQ(0, ::rename((top_ + relative).c_str(), (top_ + "moved-away").c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), (top_ + relative).c_str()));
  }
  std::string secret_;
};

TEST_F(SwapTest, SubdirectorySwappedAfterItsListingIsPassedOver) {
  // The progress line is told of a subdirectory after its parent's listing and before
  // it is entered: the moment a racing owner needs.
  // A file system mounted on it (by root here; a user mounts a FUSE one on a directory
  // of their own) is not entered either: its server is never asked anything. Both ways
  // of opening a subdirectory are tried.
  enum class Swap { kLink, kDirectory, kMount, kMountWithoutOpenat2 };
  for (Swap swap : {Swap::kLink, Swap::kDirectory, Swap::kMount, Swap::kMountWithoutOpenat2}) {
    SCOPED_TRACE(static_cast<int>(swap));
    if (swap >= Swap::kMount && ::geteuid() != 0) continue;
    auto posix = std::make_unique<posix::PosixPlatform>();
    if (swap == Swap::kMountWithoutOpenat2) posix->without_openat2();
    platform_ = std::move(posix);
    dir("sub");
    file("sub/own");
    dir("zz");
    file("zz/kept");
    image_ = Image();
    shown_.clear();
    image_.entries.reserve(10);
    bool mounted = false;
    Walk w(*platform_, *platform_, image_, 10, [&](std::string_view d) {
      shown_.emplace_back(d);
      if (d != top_ + "sub/") return;
      if (swap == Swap::kLink) {
        swap_for_link("sub", secret_);
      } else if (swap == Swap::kDirectory) {
        ASSERT_EQ(0, ::rename((top_ + "sub").c_str(), (top_ + "moved-away").c_str()));
        dir("sub");
        file("sub/planted");
      } else {  // a mount
        mounted = ::mount("zantor-test", (top_ + "sub").c_str(), "tmpfs", 0, "size=1m") == 0;
        ASSERT_TRUE(mounted) << std::strerror(errno);
        file("sub/planted");
      }
    });
    EXPECT_EQ(WalkOutcome::kWalked, w.GetFileList(top_, "*"));
    if (mounted) {
      ASSERT_EQ(0, ::umount2((top_ + "sub").c_str(), MNT_DETACH));
    }
    EXPECT_EQ(1, w.count());
    ASSERT_EQ(1u, image_.entries.size());
    EXPECT_EQ(top_ + "zz/kept", image_.entries[0].name);
    EXPECT_EQ((Names{top_ + "sub/", top_ + "zz/"}), shown_);
    EXPECT_TRUE(w.notices().empty());
    std::string command = "rm -rf '" + top_ + "'*";
    ASSERT_EQ(0, std::system(command.c_str()));
  }
}

// A mount point is entered as any directory, whichever way subdirectories are opened: a
// bind mount of the tree's own file system, and another file system.
TEST_F(ScanPosixTest, DirectoriesMountedInTheTreeAreWalked) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  dir("elsewhere");
  file("elsewhere/bound");
  dir("bind");
  dir("tmpfs");
  if (::mount((top_ + "elsewhere").c_str(), (top_ + "bind").c_str(), nullptr, MS_BIND, nullptr) !=
      0)
    GTEST_SKIP() << "no bind mount: " << std::strerror(errno);
  const bool tmpfs = ::mount("zantor-test", (top_ + "tmpfs").c_str(), "tmpfs", 0, "size=1m") == 0;
  if (tmpfs) file("tmpfs/mounted");
  for (bool without_openat2 : {false, true}) {
    SCOPED_TRACE(without_openat2);
    auto posix = std::make_unique<posix::PosixPlatform>();
    if (without_openat2) posix->without_openat2();
    platform_ = std::move(posix);
    image_ = Image();
    Names want{"bind/bound", "elsewhere/bound"};
    if (tmpfs) want.push_back("tmpfs/mounted");
    EXPECT_EQ(want, walk());
  }
  if (tmpfs) ::umount2((top_ + "tmpfs").c_str(), MNT_DETACH);
  ::umount2((top_ + "bind").c_str(), MNT_DETACH);
}

TEST_F(SwapTest, ChecksumNeverFollowsALinkSwappedInAfterTheWalk) {
  struct Case {
    const char* what;
    const char* replaced;  // relative to the tree
    const char* target;    // relative to the secret directory
    bool openat2;
  } cases[] = {
      {"nothing swapped", nullptr, nullptr, true},
      {"the file", "d/file", "/secret-name", true},
      {"its directory", "d", "", true},
      {"nothing swapped, without openat2", nullptr, nullptr, false},
      {"the file, without openat2", "d/file", "/secret-name", false},
      {"its directory, without openat2", "d", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    posix::PosixPlatform platform;
    if (!c.openat2) platform.without_openat2();
    dir("d");
    file("d/file", "own contents");
    RunSettings settings;
    settings.includeList = {{top_, "*"}};
    ProgressLine progress(platform, platform);
    ScanRoots roots;
    image_ = Image();
    ASSERT_FALSE(
        buildimage(platform, platform, platform, settings, progress, image_, roots).failed());
    ASSERT_EQ(1u, image_.entries.size());
    if (c.replaced != nullptr) swap_for_link(c.replaced, secret_ + c.target);
    ASSERT_FALSE(crcimage(platform, platform, image_, roots, {"*"}, progress).failed());
    const FileEntry& e = image_.entries[0];
    if (c.replaced == nullptr) {
      EXPECT_EQ(ATTRIB_HAS_CRC, e.attrib & ATTRIB_HAS_CRC);
      EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>("own contents"), 12), e.crc);
    } else {
      EXPECT_EQ(0, e.attrib & ATTRIB_HAS_CRC);
      EXPECT_EQ(0u, e.crc);
    }
    std::string command = "rm -rf '" + top_ + "'*";
    ASSERT_EQ(0, std::system(command.c_str()));
  }
}

// Refuses every open of the directories and files it is given with EPERM, as a fanotify
// listener (an access control or antivirus daemon) may, until it goes.
class OpenRefuser {
 public:
  explicit OpenRefuser(const std::vector<std::string>& paths) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd_ < 0) return;
    for (const std::string& path : paths)
      if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, path.c_str()) !=
          0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    listener_ = std::thread([this] {
      alignas(fanotify_event_metadata) char buffer[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t n = got; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
          fanotify_response response{event->fd, FAN_DENY};
          EXPECT_EQ(static_cast<ssize_t>(sizeof response),
                    ::write(fd_, &response, sizeof response));
          ::close(event->fd);
        }
      }
    });
  }
  ~OpenRefuser() {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

// EPERM from an open below a SCAN directory is the file's own answer where the directory
// itself can be opened as a place with openat2: then openat2 stays in use for the rest of
// the run, for subdirectories and checksums alike (only a system call filter's refusal
// of the call itself gives it up).
TEST_F(ScanPosixTest, AFilesOwnRefusalOfAnOpenLeavesOpenat2InUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening to fanotify's permission events needs root";
  dir("denied");
  dir("ok");
  file("ok/kept", "kept");
  file("refused", "refused");
  OpenRefuser refuser({top_ + "denied", top_ + "refused"});
  if (!refuser.listening()) GTEST_SKIP() << "no fanotify permission events here";
  posix::PosixPlatform platform;
  int err = 0;
  std::unique_ptr<OpenDirectory> root = platform.open_directory(top_, err);
  ASSERT_NE(nullptr, root) << std::strerror(err);
  std::map<std::string, FileId> ids;
  ASSERT_EQ(0, root->list([&](const DirEntryView& v) {
    ids[std::string(v.name)] = v.id;
    return true;
  }));
  EXPECT_EQ(nullptr, root->open_subdirectory("denied", ids["denied"], err));
  EXPECT_EQ(EPERM, err);
  EXPECT_TRUE(platform.uses_openat2());
  EXPECT_NE(nullptr, root->open_subdirectory("ok", ids["ok"], err)) << std::strerror(err);
  EXPECT_EQ(nullptr, platform.open_deny_write(*root, "refused", err));
  EXPECT_EQ(EPERM, err);
  EXPECT_TRUE(platform.uses_openat2());
  EXPECT_NE(nullptr, platform.open_deny_write(*root, "ok/kept", err)) << std::strerror(err);
  EXPECT_TRUE(platform.uses_openat2());
}

// The capacity through the scan phase: 32,766 files fit, one more ends the run.
TEST_F(ScanPosixTest, ScansOneFileLessThanMaxFilesAndRefusesMore) {
  for (int d = 0; d < 100; ++d) {
    dir("d" + std::to_string(d));
    for (int f = d; f < MAX_FILES - 1; f += 100) file("d" + std::to_string(d) + "/" + std::to_string(f));
  }
  RunSettings settings;
  settings.includeList = {{top_, "*"}};
  ProgressLine progress(*platform_, *platform_);
  ScanRoots roots;
  ASSERT_FALSE(
      buildimage(*platform_, *platform_, *platform_, settings, progress, image_, roots).failed());
  ASSERT_EQ(MAX_FILES - 2, image_.last_index());
  for (int i = 1; i <= image_.last_index(); ++i)
    ASSERT_LT(compare(image_.entries[i - 1], image_.entries[i]), 0);

  file("one-more");
  Status s = buildimage(*platform_, *platform_, *platform_, settings, progress, image_, roots);
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nThe maximum number of files (32766) has been reached. Remove entries from the "
            "SCAN list or raise MAXFILES.",
            s.text());
}

}  // namespace
}  // namespace zantor
