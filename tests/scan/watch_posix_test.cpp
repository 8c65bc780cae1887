// The watched values a listing of the real platform gives, on real temporary files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__x86_64__) && !defined(__ILP32__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/platform_posix.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;
using testing::write_file;

// One entry's values as a listing gave them, its strings copied.
struct Seen {
  Watched values;
  std::string target;
  std::string label;
  std::string pairs;
};

// What a listing hands an AttributeSink of each entry, kept whole.
struct PairsKept final : AttributeSink {
  void begin() override { pairs.clear(); }
  void take(std::string_view bytes) override { pairs.append(bytes); }
  std::string pairs;
};

// The attributes an AttributeSink was given of one entry, by name, each checked to be
// whole and in order.
std::map<std::string, std::string> parse_pairs(const std::string& pairs) {
  std::map<std::string, std::string> out;
  std::string last;
  for (size_t at = 0; at < pairs.size();) {
    const size_t zero = pairs.find('\0', at);
    if (zero == std::string::npos || pairs.size() - zero - 1 < 4) {
      ADD_FAILURE() << "a pair cut short at " << at;
      break;
    }
    std::string name = pairs.substr(at, zero - at);
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<uint32_t>(static_cast<unsigned char>(pairs[zero + 1 + i])) << (8 * i);
    at = zero + 5;
    if (pairs.size() - at < length) {
      ADD_FAILURE() << "a value cut short: " << name;
      break;
    }
    EXPECT_LT(last, name) << "not sorted by name";
    last = name;
    out[name] = pairs.substr(at, length);
    at += length;
  }
  return out;
}

// The ways the attributes are read: by the entry's name, through a descriptor of each
// entry (as on a kernel without listxattrat and getxattrat), and by name on a thread whose
// system call filter refuses those calls, with EPERM as a systemd unit's filter does or
// with ENOSYS, where the first refusal turns the listing to descriptors.
struct Way {
  const char* what;
  bool without_xattrat;
  int refused;  // 0: no filter
};

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr Way kWays[] = {
    {"by name", false, 0},
    {"through descriptors", true, 0},
    {"by name, refused with EPERM", false, EPERM},
    {"by name, refused with ENOSYS", false, ENOSYS},
};

// Runs `body` on a thread of its own whose system call filter answers getxattrat (464)
// and listxattrat (465) with `err`; the rest of the process goes on without the filter.
void run_refusing_xattrat(int err, const std::function<void()>& body) {
  std::thread([&] {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 465, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
    // No flags: the filter is this thread's alone.
    ASSERT_EQ(0, ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    ASSERT_EQ(0, ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program));
    char names[64];
    ASSERT_EQ(-1, ::syscall(465, AT_FDCWD, "/", 0, names, sizeof names));
    ASSERT_EQ(err, errno);
    body();
  }).join();
}
#else
constexpr Way kWays[] = {
    {"by name where the calls are known", false, 0},
    {"through descriptors", true, 0},
};

void run_refusing_xattrat(int, const std::function<void()>&) {
  ADD_FAILURE() << "no filter on this architecture";
}
#endif

class WatchPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = make_temp_dir("watch");
    ASSERT_NE("", made);
    top_ = made + "/";
  }
  void TearDown() override {
    remove_temp_dir(top_);
    remove_temp_dir(outside_);
  }
  // Lists with a new platform that reads the attributes the way `way` says.
  std::map<std::string, Seen> list(const Way& way, unsigned words,
                                   const std::function<void(std::string_view)>& after = {}) {
    platform_ = std::make_unique<posix::PosixPlatform>();
    if (way.without_xattrat) platform_->without_xattrat();
    if (way.refused == 0) return list(words, after);
    std::map<std::string, Seen> seen;
    run_refusing_xattrat(way.refused, [&] { seen = list(words, after); });
    return seen;
  }
  std::string at(const std::string& relative) const { return top_ + relative; }
  void file(const std::string& relative, const std::string& bytes = "") {
    write_file(at(relative), bytes);
  }
  // Lists the temporary directory watching `words`: each entry's values by name. `after`
  // is called with each entry's name once its values are taken.
  std::map<std::string, Seen> list(unsigned words,
                                   const std::function<void(std::string_view)>& after = {}) {
    std::map<std::string, Seen> seen;
    int err = 0;
    auto dir = platform_->open_directory(top_, err);
    EXPECT_NE(nullptr, dir) << err;
    if (!dir) return seen;
    PairsKept kept;
    dir->watch(words, &kept);
    EXPECT_EQ(0, dir->list([&](const DirEntryView& v) {
      Seen& s = seen[std::string(v.name)];
      if (v.watched == nullptr) {
        // A directory's values are of no use to the walk: a listing may leave them out.
        if (!(v.attrib & kAttrDirectory)) ADD_FAILURE() << "no values for " << v.name;
        return true;
      }
      s.values = *v.watched;
      s.target = v.watched->target;
      s.label = v.watched->label;
      s.pairs = kept.pairs;
      if (after) after(v.name);
      return true;
    }));
    return seen;
  }

  std::unique_ptr<posix::PosixPlatform> platform_ = std::make_unique<posix::PosixPlatform>();
  std::string top_;
  std::string outside_;  // a directory out of the tree, where a test makes one
};

TEST_F(WatchPosixTest, StatValuesOfEveryKindOfEntry) {
  file("setuid", "#!/bin/sh\n");
  ASSERT_EQ(0, ::chmod(at("setuid").c_str(), 04755));
  file("owned");
  const bool root = ::geteuid() == 0;
  // Root gives the file to anyone; anyone else to a group of their own.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (root) {
    uid = 4321;
    gid = 8765;
  } else {
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    for (int i = 0; i < n; ++i)
      if (groups[i] != gid) gid = groups[i];
  }
  ASSERT_EQ(0, ::lchown(at("owned").c_str(), uid, gid));
  file("linked", "x");
  ASSERT_EQ(0, ::link(at("linked").c_str(), at("second").c_str()));
  const std::string target("../elsewhere/\xff\x01name", 19);
  ASSERT_EQ(0, ::symlink(target.c_str(), at("link").c_str()));
  ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0600));
  file("sparse");
  ASSERT_EQ(0, ::truncate(at("sparse").c_str(), 5LL << 30));  // 5 GiB, all of it a hole
  ASSERT_EQ(0, ::mkdir(at("dir").c_str(), 0750));

  std::map<std::string, Seen> seen = list(kWatchStatWords | kWatchTarget);
  ASSERT_EQ(8u, seen.size());
  EXPECT_EQ(0, seen["dir"].values.have);
  for (const auto& [name, s] : seen) {
    SCOPED_TRACE(name);
    if (name == "dir") continue;
    struct stat st;
    ASSERT_EQ(0, ::lstat(at(name).c_str(), &st));
    EXPECT_EQ(name == "link" ? kHaveStat | kHaveTarget : kHaveStat, s.values.have);
    EXPECT_EQ(st.st_uid, s.values.uid);
    EXPECT_EQ(st.st_gid, s.values.gid);
    EXPECT_EQ(st.st_mode, s.values.mode);
    EXPECT_EQ(st.st_dev, s.values.device);
    EXPECT_EQ(st.st_ino, s.values.inode);
    EXPECT_EQ(st.st_nlink, s.values.links);
    EXPECT_EQ(st.st_ctim.tv_sec, s.values.ctime_sec);
    EXPECT_EQ(st.st_ctim.tv_nsec, s.values.ctime_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, s.values.mtime_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, s.values.mtime_nsec);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), s.values.size);
    EXPECT_EQ(0, s.values.have & kHaveXattrs);  // not asked for
  }
  EXPECT_EQ(S_IFREG | 04755u, seen["setuid"].values.mode);
  EXPECT_EQ(uid, seen["owned"].values.uid);
  EXPECT_EQ(gid, seen["owned"].values.gid);
  EXPECT_EQ(2u, seen["linked"].values.links);
  EXPECT_EQ(seen["linked"].values.inode, seen["second"].values.inode);
  EXPECT_EQ(target, seen["link"].target);  // the raw bytes
  EXPECT_EQ(S_IFIFO | 0600u, seen["fifo"].values.mode);
  EXPECT_EQ(5ULL << 30, seen["sparse"].values.size);
}

TEST_F(WatchPosixTest, CtimeShowsAnEditWhoseModificationTimeWasSetBack) {
  file("f", "before");
  const std::map<std::string, Seen> first = list(kWatchCtime | kWatchMtime);
  struct stat st;
  ASSERT_EQ(0, ::stat(at("f").c_str(), &st));
  ::usleep(20000);
  file("f", "after!");  // the same size
  const struct timespec times[2] = {st.st_atim, st.st_mtim};  // as touch -r puts them back
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, at("f").c_str(), times, 0));
  const std::map<std::string, Seen> second = list(kWatchCtime | kWatchMtime);
  const Watched& a = first.at("f").values;
  const Watched& b = second.at("f").values;
  EXPECT_EQ(a.mtime_sec, b.mtime_sec);
  EXPECT_EQ(a.mtime_nsec, b.mtime_nsec);
  EXPECT_TRUE(a.ctime_sec != b.ctime_sec || a.ctime_nsec != b.ctime_nsec);
}

TEST_F(WatchPosixTest, ExtendedAttributesOfFilesLinksAndFifosSortedWithTheLabel) {
  file("plain");
  file("user");
  ASSERT_EQ(0, ::setxattr(at("user").c_str(), "user.zeta", "z", 1, 0));
  // More than the first room for a value, where the file system takes that much (ext4
  // keeps a file's attributes in one block).
  std::string big(10000, 'v');
  if (::setxattr(at("user").c_str(), "user.alpha", big.data(), big.size(), 0) != 0) {
    big.resize(3000);
    ASSERT_EQ(0, ::setxattr(at("user").c_str(), "user.alpha", big.data(), big.size(), 0));
  }
  file("acl");
  ASSERT_EQ(0, std::system(("setfacl -m u:123:r '" + at("acl") + "'").c_str()));
  file("labelled");
  const std::string label("system_u:object_r:etc_t:s0\0", 27);
  const bool labels = ::setxattr(at("labelled").c_str(), "security.selinux", label.data(),
                                 label.size(), 0) == 0;
  ASSERT_EQ(0, ::symlink("user", at("link").c_str()));
  ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0600));
  // Root can give a link attributes of its own: they, not its target's, are the link's.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, ::lsetxattr(at("link").c_str(), "trusted.mark", "1", 1, 0));
  }

  std::map<std::string, Seen> first;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    std::map<std::string, Seen> seen = list(way, kWatchXattrs | kWatchTarget);
    ASSERT_EQ(6u, seen.size());
    for (auto& [name, s] : seen) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(s.values.have & kHaveXattrs);
      // Whatever else the system puts there (a security module's label), these are
      // whole, sorted, and as each entry has them.
      std::map<std::string, std::string> pairs = parse_pairs(s.pairs);
      for (const auto& [attribute, value] : pairs) {
        std::string read(65536, '\0');
        const ssize_t n =
            ::lgetxattr(at(name).c_str(), attribute.c_str(), read.data(), read.size());
        ASSERT_GE(n, 0) << attribute;
        EXPECT_EQ(read.substr(0, static_cast<size_t>(n)), value) << attribute;
      }
      std::vector<char> names(65536);
      const ssize_t listed = ::llistxattr(at(name).c_str(), names.data(), names.size());
      ASSERT_GE(listed, 0);
      EXPECT_EQ(static_cast<size_t>(std::count(names.begin(), names.begin() + listed, '\0')),
                pairs.size());
      EXPECT_EQ(pairs.count("security.selinux") != 0, (s.values.have & kHaveLabel) != 0);
      // Every way gives the same bytes, which the digest is made of.
      if (!first.empty()) {
        EXPECT_EQ(first[name].pairs, s.pairs);
      }
    }
    const std::map<std::string, std::string> user = parse_pairs(seen["user"].pairs);
    EXPECT_EQ("z", user.at("user.zeta"));
    EXPECT_EQ(big, user.at("user.alpha"));
    EXPECT_EQ(1u, parse_pairs(seen["acl"].pairs).count("system.posix_acl_access"));
    if (labels) {
      EXPECT_TRUE(seen["labelled"].values.have & kHaveLabel);
      EXPECT_EQ(label, seen["labelled"].label);
    }
    EXPECT_TRUE(seen["link"].values.have & kHaveTarget);
    EXPECT_EQ("user", seen["link"].target);
    if (root) {
      EXPECT_EQ("1", parse_pairs(seen["link"].pairs).at("trusted.mark"));
    }
    EXPECT_EQ(0u, parse_pairs(seen["link"].pairs).count("user.zeta"));
    if (first.empty()) first = seen;
  }
}

// A file system of our own, mounted below the test's directory for one test (root only).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& where) : where_(where) {
    if (::mkdir(where.c_str(), 0755) != 0) return;
    mounted_ = ::mount("zantor-test", where.c_str(), "tmpfs", 0, "size=64m") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string where_;
  bool mounted_ = false;
  std::string why_ = "no directory for it";
};

// More attribute names than the kernel lists at once (tmpfs, XFS and btrfs take them):
// listxattr answers E2BIG. That file's attributes are unreadable, a value of its own, and
// the listing goes on; a value of the largest size is read whole.
TEST_F(WatchPosixTest, AttributesBeyondWhatTheKernelListsAreUnreadableNotAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TmpfsMount tmpfs(at("mnt"));
  if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << tmpfs.why();
  const std::string test_dir = top_;
  top_ = at("mnt/");
  file("a-before");
  file("many");
  file("z-after");
  char name[32];
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(name, sizeof name, "trusted.n%05d-xxxx", i);
    ASSERT_EQ(0, ::setxattr(at("many").c_str(), name, "v", 1, 0)) << name;
  }
  std::vector<char> room(65536);
  ASSERT_EQ(-1, ::listxattr(at("many").c_str(), room.data(), room.size()));
  ASSERT_EQ(E2BIG, errno);
  const std::string largest(65536, 'L');
  ASSERT_EQ(0,
            ::setxattr(at("z-after").c_str(), "trusted.large", largest.data(), largest.size(), 0));
  ASSERT_EQ(0, ::setxattr(at("a-before").c_str(), "trusted.small", "s", 1, 0));

  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    std::map<std::string, Seen> seen = list(way, kWatchXattrs | kWatchMode);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(kHaveStat | kHaveXattrs | kHaveXattrError, seen["many"].values.have);
    EXPECT_EQ(uint32_t{E2BIG}, seen["many"].values.xattr_error);
    EXPECT_EQ(kHaveStat | kHaveXattrs, seen["z-after"].values.have);
    EXPECT_EQ(largest, parse_pairs(seen["z-after"].pairs).at("trusted.large"));
    EXPECT_EQ("s", parse_pairs(seen["a-before"].pairs).at("trusted.small"));
  }
  top_ = test_dir;
}

// An entry its owner swaps for a link to a file outside the tree after the directory was
// read gives the link's own values, never the file's.
TEST_F(WatchPosixTest, AnEntrySwappedForALinkOutOfTheTreeIsTheLink) {
  outside_ = make_temp_dir("watch-outside");
  ASSERT_NE("", outside_);
  const std::string outside = outside_ + "/secret";
  file("a");
  file("b");
  ASSERT_EQ(0, ::rename(at("a").c_str(), outside.c_str()));
  ASSERT_EQ(0, ::setxattr(outside.c_str(), "user.secret", "s", 1, 0));
  // Root can give the link an attribute of its own, which is then what must be read.
  const bool root = ::geteuid() == 0;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    for (const char* entry : {"a", "b"}) {
      ::unlink(at(entry).c_str());
      file(entry);
      ASSERT_EQ(0, ::setxattr(at(entry).c_str(), "user.own", "1", 1, 0));
    }
    // Both names are read from the directory before the first entry is looked at:
    // the other one is swapped then.
    std::string swapped;
    std::map<std::string, Seen> seen =
        list(way, kWatchXattrs | kWatchTarget, [&](std::string_view entry) {
          if (!swapped.empty()) return;
          swapped = entry == "a" ? "b" : "a";
          ASSERT_EQ(0, ::unlink(at(swapped).c_str()));
          ASSERT_EQ(0, ::symlink(outside.c_str(), at(swapped).c_str()));
          if (root) {
            ASSERT_EQ(0, ::lsetxattr(at(swapped).c_str(), "trusted.link", "l", 1, 0));
          }
        });
    ASSERT_EQ(2u, seen.size());
    const Seen& kept = seen[swapped == "a" ? "b" : "a"];
    EXPECT_EQ(1u, parse_pairs(kept.pairs).count("user.own"));
    const Seen& link = seen[swapped];
    EXPECT_TRUE(S_ISLNK(link.values.mode));
    EXPECT_EQ(outside, link.target);
    EXPECT_TRUE(link.values.have & kHaveXattrs);
    const std::map<std::string, std::string> pairs = parse_pairs(link.pairs);
    EXPECT_EQ(0u, pairs.count("user.secret"));
    EXPECT_EQ(0u, pairs.count("user.own"));
    if (root) {
      EXPECT_EQ("l", pairs.at("trusted.link"));
    }
  }
}

TEST_F(WatchPosixTest, NothingMoreWithoutWatchedWords) {
  file("f");
  int err = 0;
  auto dir = platform_->open_directory(top_, err);
  ASSERT_NE(nullptr, dir);
  dir->watch(kWatchSha256);  // a hash is none of the listing's
  int entries = 0;
  ASSERT_EQ(0, dir->list([&](const DirEntryView& v) {
    EXPECT_EQ(nullptr, v.watched);
    ++entries;
    return true;
  }));
  EXPECT_EQ(1, entries);
}

}  // namespace
}  // namespace zantor
