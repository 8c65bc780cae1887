// The platform on POSIX: the walk's directories, each reached through its parent's
// descriptor, and opening files for their checksums, below a SCAN directory without
// following any symbolic link, while no other process writes to them.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "platform/posix/platform_posix.h"

namespace zantor::posix {

namespace {

// Directories below a SCAN directory: never through a link. Non-blocking, so that
// nothing put in a directory's place can hold the run up.
constexpr int kSubdirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Files for their checksums: never a link, and non-blocking, so that a FIFO put in the
// file's place or a file under another process's lease can never hold the run up.
constexpr int kChecksumFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Bytes of directory entries fetched at a time.
constexpr size_t kListingBlock = 32 * 1024;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Copies `name` into `out` (of `size` bytes) with a terminating zero; false when it
// does not fit or holds a zero byte.
bool terminated_copy(std::string_view name, char* out, size_t size) {
  if (name.size() >= size || name.find('\0') != std::string_view::npos) return false;
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return true;
}

// An entry, opened only as a place (O_PATH): neither read nor written, so a FIFO, a
// device or a file under another's lease is not disturbed, and a link is the link.
constexpr int kEntryPlaceFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// listxattrat and getxattrat (Linux 6.13): the attributes of an entry named in a
// directory, with AT_SYMLINK_NOFOLLOW those of a link itself. By their numbers where the
// C library's headers are older than the calls, and only where the numbers are known:
// x86-64 and the table arm64 and 64-bit RISC-V share give them the same ones. Elsewhere
// the attributes are always read through a descriptor of each entry.
#if defined(SYS_listxattrat) && defined(SYS_getxattrat)
constexpr bool kXattratKnown = true;
constexpr long kSysGetxattrat = SYS_getxattrat;
constexpr long kSysListxattrat = SYS_listxattrat;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__) || \
    (defined(__riscv) && defined(__LP64__))
constexpr bool kXattratKnown = true;
constexpr long kSysGetxattrat = 464;
constexpr long kSysListxattrat = 465;
#else
constexpr bool kXattratKnown = false;
constexpr long kSysGetxattrat = -1;
constexpr long kSysListxattrat = -1;
#endif

// getxattrat's room for a value (the kernel's struct xattr_args).
struct XattrArgs {
  alignas(8) uint64_t value;  // the address of the room
  uint32_t size;              // its size
  uint32_t flags;             // 0
};
static_assert(sizeof(XattrArgs) == 16);

// The watched values of the entries of one listing, and the room they are read into,
// kept from one entry to the next.
class EntryWatcher {
 public:
  // `xattrat_missing` is the platform's note that listxattrat and getxattrat are refused;
  // `attributes` takes the extended attributes of each entry as they are read.
  EntryWatcher(unsigned words, std::atomic<bool>& xattrat_missing, AttributeSink& attributes)
      : all_words_(words), words_(words), xattrat_missing_(xattrat_missing), sink_(attributes) {}

  // The words of the next entry looked at: of those the watcher was made with.
  void only(unsigned words) { words_ = all_words_ & words; }

  // What look() gives for an entry that cannot be looked at for a reason about it
  // (refusal()).
  static constexpr int kNotLookedAt = -3;

  // Looks at the entry `name` of `dir`: its lstat into `st`, its watched values into
  // `watched` (its attributes to the sink). 0, -1 for an entry to pass over (gone since
  // the directory was read, or no longer what was looked at), kNotLookedAt, or the errno
  // value of a reading that failed.
  int look(int dir, const char* name, struct stat& st, Watched& watched) {
    if (!xattrs() || (kXattratKnown && !xattrat_missing_.load(std::memory_order_relaxed))) {
      // The stat as without watching, then the attributes by the same name: the name is
      // never followed, so nothing outside the tree is read. Unlike one descriptor for
      // both, two calls by name may each meet another file, where one was renamed in
      // the other's place in between; only the tree's owner can do that, and all it shows
      // is what the tree held at some moment.
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return not_looked_at(errno);
      const int err = read(dir, name, -1, st, watched);
      if (err != kCallsRefused) return err;
      // From here on, and for this entry again, through a descriptor of each entry.
      xattrat_missing_.store(true, std::memory_order_relaxed);
    }
    // Opened as a place, kept until the next entry, and looked at through that
    // descriptor, so that its stat and its attributes are of one file.
    entry_.reset(::openat(dir, name, kEntryPlaceFlags));
    if (!entry_.valid() || ::fstat(entry_.get(), &st) != 0) return not_looked_at(errno);
    return read(dir, name, entry_.get(), st, watched);
  }

  // Why the entry look() gave kNotLookedAt for could not be looked at: its errno value.
  int refusal() const { return refusal_; }

 private:
  // What read() gives when listxattrat or getxattrat is refused.
  static constexpr int kCallsRefused = -2;

  // What look() gives where the stat of an entry failed with `err`.
  int not_looked_at(int err) {
    if (err == ENOENT) return -1;  // gone since the directory was read
    if (reading_failed(err)) return err;
    refusal_ = err;
    return kNotLookedAt;
  }

  bool xattrs() const { return (words_ & kWatchXattrs) != 0; }

  // Fills `watched` for the entry `name` of the directory `dir` that `st` describes
  // (its attributes to the sink): with xattrs(), the entry open as a place at `entry`, or
  // by its name where `entry` is -1. 0, -1 for an entry to pass over (no longer what was
  // looked at), the errno value of a reading that failed, or kCallsRefused (by name
  // only).
  int read(int dir, const char* name, int entry, const struct stat& st, Watched& watched) {
    watched = Watched();
    watched.have = kHaveStat;
    watched.uid = st.st_uid;
    watched.gid = st.st_gid;
    watched.mode = st.st_mode;
    watched.device = static_cast<uint64_t>(st.st_dev);
    watched.inode = static_cast<uint64_t>(st.st_ino);
    watched.links = st.st_nlink > std::numeric_limits<uint32_t>::max()
                        ? std::numeric_limits<uint32_t>::max()
                        : static_cast<uint32_t>(st.st_nlink);
    watched.ctime_sec = st.st_ctim.tv_sec;
    watched.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    watched.mtime_sec = st.st_mtim.tv_sec;
    watched.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    watched.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if ((words_ & kWatchTarget) && S_ISLNK(st.st_mode)) {
      // The link opened as a place is read itself; otherwise by its name, which the
      // stat just saw as a link.
      const int err = entry >= 0 ? read_target(entry, "", st) : read_target(dir, name, st);
      if (err != 0) return reading_failed(err) ? err : -1;
      watched.target = target_;
      watched.have |= kHaveTarget;
    }
    if (words_ & kWatchFlags) {
      if (const int err = read_flags(dir, name, entry, st, watched); err != 0) return err;
    }
    if (xattrs()) {
      if (const int err = read_xattrs(dir, name, entry); err != 0) return err;
      watched.have |= kHaveXattrs;
      if (unreadable_ != 0) {
        watched.have |= kHaveXattrError;
        watched.xattr_error = static_cast<uint32_t>(unreadable_);
      } else if (has_label_) {
        watched.label = label_;
        watched.have |= kHaveLabel;
      }
    }
    return 0;
  }

  // The inode flags of the entry (statx's attributes, with the mask of those the file
  // system tells), through `entry` when it is open as a place, else by its name without
  // following a link; nothing is opened. 0, -1 for an entry that is no longer the one
  // `st` describes, or the errno value of a reading that failed.
  int read_flags(int dir, const char* name, int entry, const struct stat& st, Watched& watched) {
    struct statx sx {};
    const int got = entry >= 0
                        ? ::statx(entry, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &sx)
                        : ::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &sx);
    if (got != 0) {
      if (errno == ENOENT) return -1;
      // A refusal about this file leaves its flags unknown, as a file system that tells
      // none does; a failure of the reading itself ends the listing.
      return reading_failed(errno) ? errno : 0;
    }
    if (sx.stx_ino != st.st_ino) return -1;
    watched.flags = sx.stx_attributes & sx.stx_attributes_mask;
    watched.flags_mask = sx.stx_attributes_mask;
    watched.have |= kHaveFlags;
    return 0;
  }

  // The target of the link `name` in `dir` into target_; 0 or an errno value.
  int read_target(int dir, const char* name, const struct stat& st) {
    size_t room = std::max<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, 256);
    for (;;) {
      target_.resize(room);
      const ssize_t got = ::readlinkat(dir, name, target_.data(), room);
      if (got < 0) return errno;
      if (static_cast<size_t>(got) < room) {
        target_.resize(static_cast<size_t>(got));
        return 0;
      }
      // The link grew since it was looked at: read it again with more room.
      if (room > kMaxPoolValue) return ENAMETOOLONG;
      room *= 2;
    }
  }

  // Every extended attribute of the entry open as a place at `entry`, through the
  // kernel's link to that descriptor, or, where `entry` is -1, of the entry `name` of
  // `dir` itself (never what a link leads to), handed to the sink sorted by name, and the
  // label. 0 (with unreadable_ set when they could not be read for a reason about the
  // file) or an errno value; by name, -1 for an entry gone since its stat, and
  // kCallsRefused. Whatever the entry holds, no more than one list of names and one
  // value (64 KiB each at most, as the kernel gives them) is held at a time.
  int read_xattrs(int dir, const char* name, int entry) {
    by_name_ = entry < 0;
    dir_ = dir;
    name_ = name;
    if (!by_name_) std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", entry);
    pairs_.clear();
    has_label_ = false;
    unreadable_ = 0;
    sink_.begin();
    // The names: asked for with the room there is, and again with what the kernel says
    // it needs while the list outgrows it, up to the most it ever lists at once (more
    // names than that: E2BIG).
    for (int tries = 0;; ++tries) {
      if (names_.size() < 1024) names_.resize(1024);
      const ssize_t got = list_names(names_.data(), names_.size());
      if (got >= 0) {
        names_.resize(static_cast<size_t>(got));
        break;
      }
      // A file system without extended attributes: the entry has none.
      if (errno == ENOTSUP) {
        names_.clear();
        break;
      }
      if (errno != ERANGE || tries == 8) return not_read(errno);
      const ssize_t need = list_names(nullptr, 0);
      if (need < 0) return not_read(errno);
      names_.resize(std::min<size_t>(static_cast<size_t>(need) + 1024, kNamesRoom));
    }
    sorted_.clear();
    for (size_t at = 0; at < names_.size();) {
      const size_t end = names_.find('\0', at);
      const size_t stop = end == std::string::npos ? names_.size() : end;
      if (stop > at) sorted_.emplace_back(names_.data() + at, stop - at);
      at = stop + 1;
    }
    std::sort(sorted_.begin(), sorted_.end());
    for (std::string_view attribute : sorted_) {
      // The names in names_ each end in their zero byte.
      const char* terminated = attribute.data();
      ssize_t got = -1;
      for (int tries = 0;; ++tries) {
        if (value_.size() < 4096) value_.resize(4096);
        got = get_value(terminated, value_.data(), value_.size());
        if (got >= 0 || errno != ERANGE || tries == 8) break;
        const ssize_t need = get_value(terminated, nullptr, 0);
        if (need < 0) break;
        value_.resize(std::min<size_t>(static_cast<size_t>(need) + 4096, kValueRoom));
      }
      if (got < 0) {
        // Removed since the names were listed: it is no longer one of them.
        if (errno == ENODATA) continue;
        return not_read(errno);
      }
      const auto length = static_cast<uint32_t>(got);
      pairs_.append(attribute);
      pairs_.push_back('\0');
      for (int i = 0; i < 4; ++i) pairs_.push_back(static_cast<char>(length >> (8 * i)));
      pairs_.append(value_.data(), length);
      // Handed on a piece at a time, so that only one value is ever held.
      if (pairs_.size() >= kPiece) {
        sink_.take(pairs_);
        pairs_.clear();
      }
      if (attribute == "security.selinux") {
        label_.assign(value_.data(), length);
        has_label_ = true;
      }
    }
    if (!pairs_.empty()) sink_.take(pairs_);
    return 0;
  }

  // The names of the attributes of what read_xattrs() looks at into `list` (of `size`
  // bytes; none: the room they need), as listxattr() answers.
  ssize_t list_names(char* list, size_t size) const {
    if (!by_name_) return ::listxattr(path_, list, size);
    return static_cast<ssize_t>(
        ::syscall(kSysListxattrat, dir_, name_, AT_SYMLINK_NOFOLLOW, list, size));
  }

  // The value of `attribute` of what read_xattrs() looks at into `value` (of `size`
  // bytes; none: the room it needs), as getxattr() answers.
  ssize_t get_value(const char* attribute, char* value, size_t size) const {
    if (!by_name_) return ::getxattr(path_, attribute, value, size);
    XattrArgs args{};
    args.value = reinterpret_cast<uintptr_t>(value);
    args.size = static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
    return static_cast<ssize_t>(
        ::syscall(kSysGetxattrat, dir_, name_, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args));
  }

  // What read_xattrs() gives for the failure `err` of a reading.
  int not_read(int err) {
    if (by_name_) {
      // The entry went since its stat: passed over, as one gone before it.
      if (err == ENOENT) return -1;
      // ENOSYS: a kernel without the calls. EPERM: a system call filter that refuses
      // them, such as systemd's SystemCallFilter= with SystemCallErrorNumber=EPERM, as
      // our unit has, of a systemd that does not know these calls. listxattr and getxattr
      // give no EPERM for a reading otherwise (an attribute that may not be read is
      // ENODATA, a file that may not be looked at EACCES); should a file system give it
      // all the same, the route through a descriptor meets it again and reports it, and
      // only speed is lost.
      if (err == ENOSYS || err == EPERM) return kCallsRefused;
    }
    // Too many names, values that kept changing: the file's attributes are unreadable
    // in this run, a value of their own, and the listing goes on.
    if (attributes_unreadable(err)) {
      unreadable_ = err;
      return 0;
    }
    return err;
  }

  // The most the kernel lists of an entry's attribute names, and the longest value it
  // gives, at once (XATTR_LIST_MAX, XATTR_SIZE_MAX): room for more is never asked for.
  static constexpr size_t kNamesRoom = XATTR_LIST_MAX;
  static constexpr size_t kValueRoom = XATTR_SIZE_MAX;
  // Bytes of attributes gathered before they are handed to the sink.
  static constexpr size_t kPiece = 64 * 1024;

  unsigned all_words_;
  unsigned words_;  // of the entry looked at
  std::atomic<bool>& xattrat_missing_;
  AttributeSink& sink_;
  OwnedFd entry_;
  // What read_xattrs() looks at: by name (dir_, name_) or through path_.
  bool by_name_ = false;
  int dir_ = -1;
  const char* name_ = nullptr;
  char path_[40] = {};
  std::string target_;
  std::string names_;
  std::vector<std::string_view> sorted_;
  std::string value_;
  std::string pairs_;  // attributes read and not yet handed to the sink
  std::string label_;
  bool has_label_ = false;
  int unreadable_ = 0;  // why the attributes could not be read
  int refusal_ = 0;     // why the last entry could not be looked at
};

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH) && defined(RESOLVE_NO_XDEV)
constexpr bool kOpenat2Known = true;
// No link resolved on the way or at the end, nothing outside the directory reached.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// And no mount point crossed: what is opened is on the directory's own file system.
constexpr uint64_t kBeneathSameDevice = kBeneath | RESOLVE_NO_XDEV;

int call_openat2(int dir, const char* path, int flags, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}
#else
constexpr bool kOpenat2Known = false;
constexpr uint64_t kBeneath = 0;
constexpr uint64_t kBeneathSameDevice = 0;

int call_openat2(int, const char*, int, uint64_t) {
  errno = ENOSYS;
  return -1;
}
#endif

// What an open below a directory with openat2 came to.
enum class Beneath {
  kOpen,     // open
  kFailed,   // the file's own answer: its errno value
  kRefused,  // the call is refused, for the run: the caller opens another way
};

// Whether the failure `err` of an openat2 below `dir` says that the call itself is
// refused rather than the file: ENOSYS, a kernel without it; EPERM, where a system call
// filter answers so for a call it does not know (systemd's SystemCallErrorNumber=EPERM,
// container profiles). EPERM can also be the file's own answer (a fanotify listener or a
// FUSE file system that refuses the open), so the call is tried once more on `dir`
// itself, opened only as a place, which neither a listener nor a file system is asked
// about: refused again, it is the filter.
bool openat2_refused(int err, int dir) {
  if (err == ENOSYS) return true;
  if (err != EPERM) return false;
  OwnedFd probe(call_openat2(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, kBeneath));
  return !probe.valid() && errno == EPERM;
}

// Opens `path` below the directory `dir` into `fd` with openat2, `flags` and `resolve`
// (kBeneath, kBeneathSameDevice), unless `missing` says that the call is refused, as it
// then says for the rest of the run once the call is found refused. With kFailed, `err`
// is the errno value of the open; either way of opening meets the file's own refusal, so
// a refusal taken for the filter's costs only speed.
Beneath open_beneath(std::atomic<bool>& missing, int dir, const char* path, int flags,
                     uint64_t resolve, OwnedFd& fd, int& err) {
  err = 0;
  if (!kOpenat2Known || missing.load(std::memory_order_relaxed)) return Beneath::kRefused;
  fd.reset(call_openat2(dir, path, flags, resolve));
  if (fd.valid()) return Beneath::kOpen;
  err = errno;
  if (!openat2_refused(err, dir)) return Beneath::kFailed;
  missing.store(true, std::memory_order_relaxed);
  err = 0;
  return Beneath::kRefused;
}

// Where the attributes go when nobody takes them.
class NoAttributeSink final : public AttributeSink {
 public:
  void begin() override {}
  void take(std::string_view) override {}
};

// The flags of a directory's stat in its parent's listing: never following a link, nor
// mounting anything, and taking the attributes the kernel holds as they are (a
// directory's are none of the image's), so that a FUSE server is never asked.
constexpr int kDirectoryStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

uint64_t device_of(const struct statx& sx) {
  return static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
}

// A directory of the walk: a SCAN directory itself, or one below it.
enum class Level : bool { kBelow, kTop };

class PosixDirectory final : public OpenDirectory {
 public:
  // `xattrat_missing`, `openat2_missing` and `mounts`: the platform's, which outlive the
  // directory. `id`: the identity of the directory itself.
  PosixDirectory(OwnedFd fd, const FileId& id, std::atomic<bool>& xattrat_missing,
                 std::atomic<bool>& openat2_missing, MountTable& mounts,
                 Level level = Level::kBelow)
      : fd_(std::move(fd)),
        top_(level == Level::kTop),
        id_(id),
        xattrat_missing_(xattrat_missing),
        openat2_missing_(openat2_missing),
        mounts_(mounts) {}
  int fd() const { return fd_.get(); }

  void watch(unsigned words, AttributeSink* attributes) override {
    watch_ = words & (kWatchStatWords | kWatchTarget | kWatchXattrs | kWatchFlags | kWatchDirs);
    attributes_ = attributes;
  }

  void watch_only(EntryWords* chooser) override { chooser_ = chooser; }

  [[nodiscard]] int list(const std::function<bool(const DirEntryView&)>& visit) override {
    alignas(8) char block[kListingBlock];
    // Made only when something is watched: without, the listing is as it always was.
    std::unique_ptr<EntryWatcher> watcher;
    NoAttributeSink nobody;
    if (watch_ != 0)
      watcher = std::make_unique<EntryWatcher>(watch_, xattrat_missing_,
                                               attributes_ != nullptr ? *attributes_ : nobody);
    Watched watched;
    // Where other users' FUSE file systems are mounted in the tree is learnt as it begins.
    if (top_)
      if (const int err = mounts_.look_below(fd_.get()); err != 0) return err;
    mounts_.mount_points_in(id_, mount_points_);
    for (;;) {
      const ssize_t got = ::getdents64(fd_.get(), block, sizeof block);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        // A directory removed since it was opened has nothing left to list: it could
        // only be removed once it was empty.
        return errno == ENOENT ? 0 : errno;
      }
      for (ssize_t at = 0; at < got;) {
        unsigned short length = 0;
        std::memcpy(&length, block + at + offsetof(struct dirent64, d_reclen), sizeof length);
        if (length == 0) return EIO;
        const char* name = block + at + offsetof(struct dirent64, d_name);
        const auto type = static_cast<unsigned char>(block[at + offsetof(struct dirent64, d_type)]);
        at += length;
        if (is_dot_or_dot_dot(name)) continue;
        DirEntryView v;
        v.name = name;
        // Where another user's FUSE file system is mounted, by what the kernel holds
        // alone: on a file as well as on a directory, and where the listing names no
        // type, a stat would ask its server.
        if (!mount_points_.empty() && type != DT_DIR &&
            std::find(mount_points_.begin(), mount_points_.end(), name) != mount_points_.end()) {
          const int looked = look_at_mount_point(name, type, v);
          if (looked > 0) return looked;
          if (looked < 0) continue;
          if (v.unwalkable != Unwalkable::kNo) {
            if (!visit(v)) return 0;
            continue;
          }
        }
        // A directory as the listing names it is looked at as a directory: the walk
        // needs only its identity, and whether it may be entered.
        if (type == DT_DIR) {
          const int looked = look_at_directory(name, v);
          if (looked > 0) return looked;
          if (looked < 0) continue;
          if (v.attrib != 0) {
            if (watcher && (watch_ & kWatchDirs) && v.unwalkable == Unwalkable::kNo) {
              // With dirs, a directory's own values too, looked at as any entry's.
              struct stat dir_st;
              const int err = watcher->look(fd_.get(), name, dir_st, watched);
              if (err > 0) return err;
              if (err == 0 && S_ISDIR(dir_st.st_mode) && id_of(dir_st) == v.id) {
                v.watched = &watched;
                v.size = dir_st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu
                                                       : static_cast<uint32_t>(dir_st.st_size);
                pack_time(dir_st.st_mtime, v.wr_date, v.wr_time);
              }
            }
            if (!visit(v)) return 0;
            continue;
          }
          // No longer a directory: looked at as any entry.
        }
        // One lstat per entry, relative to this directory; an entry gone since the
        // directory was read is passed over, one that may not be looked at is given as
        // such.
        struct stat st;
        int refused = 0;
        if (watcher) {
          if (chooser_ != nullptr) watcher->only(chooser_->words_of(name));
          const int err = watcher->look(fd_.get(), name, st, watched);
          if (err > 0) return err;
          if (err == EntryWatcher::kNotLookedAt)
            refused = watcher->refusal();
          else if (err < 0)
            continue;
          else
            v.watched = &watched;
        } else if (::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          refused = errno;
          if (refused == ENOENT) continue;
          if (reading_failed(refused)) return refused;
        }
        if (refused != 0) {
          not_looked_at(name, type, refused, v);
          if (!visit(v)) return 0;
          continue;
        }
        v.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        pack_time(st.st_mtime, v.wr_date, v.wr_time);
        // A directory's write bit is about making entries in it: a directory is never
        // read-only, so one whose owner took that bit away is walked like any other.
        if (S_ISDIR(st.st_mode))
          v.attrib |= kAttrDirectory;
        else if ((st.st_mode & S_IWUSR) == 0)
          v.attrib |= kAttrReadOnly;
        if (name[0] == '.') v.attrib |= kAttrHidden;
        v.regular = S_ISREG(st.st_mode);
        v.linked = v.regular && st.st_nlink > 1;
        v.id = id_of(st);
        if (S_ISDIR(st.st_mode)) {
          if (!(watch_ & kWatchDirs)) v.watched = nullptr;
          if (const int err = check_mount(v); err != 0) return err;
        }
        if (!visit(v)) return 0;
      }
    }
  }

  [[nodiscard]] std::unique_ptr<OpenDirectory> open_subdirectory(std::string_view name,
                                                                 const FileId& seen,
                                                                 int& err) override {
    char terminated[NAME_MAX + 1];
    if (!terminated_copy(name, terminated, sizeof terminated) ||
        name.find('/') != std::string_view::npos || is_dot_or_dot_dot(terminated)) {
      err = EINVAL;
      return nullptr;
    }
    err = 0;
    OwnedFd fd;
    // A directory the listing saw on this directory's device is no mount point: opened
    // without crossing one, so that a file system mounted there since is never asked
    // anything. Where one is there now (or a bind mount of this file system all along),
    // or where openat2 is refused, it is looked at as a mount point is.
    Beneath opened = Beneath::kRefused;
    if (seen.device == id_.device)
      opened = open_beneath(openat2_missing_, fd_.get(), terminated, kSubdirectoryFlags,
                            kBeneathSameDevice, fd, err);
    if (opened == Beneath::kOpen) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) {
        err = errno;
        return nullptr;
      }
      if (id_of(st) != seen) {
        err = ESTALE;
        return nullptr;
      }
    } else if (opened == Beneath::kFailed && err != EXDEV) {
      return nullptr;
    } else if (!open_through_place(terminated, seen, fd, err)) {
      return nullptr;
    }
    err = 0;
    return std::make_unique<PosixDirectory>(std::move(fd), seen, xattrat_missing_, openat2_missing_,
                                            mounts_);
  }

 private:
  // Opens the subdirectory `name` that the listing saw as `seen` into `fd`, first only as
  // a place, which asks the file system nothing: whatever was mounted there since the
  // listing, or put in its place, is found out before it is opened. False with `err`.
  bool open_through_place(const char* name, const FileId& seen, OwnedFd& fd, int& err) {
    OwnedFd place(::openat(fd_.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place.valid()) {
      err = errno;
      return false;
    }
    struct statx sx;
    if (::statx(place.get(), "", AT_EMPTY_PATH | kDirectoryStatFlags, STATX_TYPE | STATX_INO,
                &sx) != 0) {
      err = errno;
      return false;
    }
    // The directory entered must be the one the listing saw: between the two, its
    // owner may have put another directory in its place, or mounted one on it.
    if (FileId{device_of(sx), sx.stx_ino} != seen) {
      err = ESTALE;
      return false;
    }
    // Opened through the place: "." is that very directory, never what a file system
    // mounted on it since shows.
    fd.reset(::openat(place.get(), ".", kSubdirectoryFlags));
    if (!fd.valid()) {
      err = errno;
      return false;
    }
    return true;
  }

  // Fills `v` for the entry `name` that the listing says is a directory: its identity,
  // or why it cannot be walked. 0 (`v.attrib` 0 when it is no directory any more), -1
  // for one gone, or the errno value of a reading that failed.
  int look_at_directory(const char* name, DirEntryView& v) {
    struct statx sx;
    if (::statx(fd_.get(), name, kDirectoryStatFlags, STATX_TYPE | STATX_INO, &sx) != 0) {
      const int err = errno;
      if (err == ENOENT) return -1;
      if (reading_failed(err)) return err;
      // A directory that may not be looked at (a FUSE file system refuses whoever did
      // not mount it, a server gone answers ENOTCONN): not walked. Its device alone,
      // which the kernel gives without asking the file system, tells whether it is
      // another user's FUSE file system.
      v.attrib = kAttrDirectory | (name[0] == '.' ? kAttrHidden : 0);
      v.unwalkable = Unwalkable::kError;
      v.error = err;
      struct statx device_only;
      if (::statx(fd_.get(), name, kDirectoryStatFlags, 0, &device_only) == 0 &&
          device_of(device_only) != id_.device) {
        bool foreign = false;
        if (const int failed = mounts_.foreign_fuse(device_of(device_only), foreign); failed != 0)
          return failed;
        if (foreign) {
          v.unwalkable = Unwalkable::kForeignFuse;
          v.error = 0;
          v.id = {device_of(device_only), device_only.stx_ino};
        }
      }
      return 0;
    }
    if (!S_ISDIR(sx.stx_mode)) return 0;
    v.attrib = kAttrDirectory | (name[0] == '.' ? kAttrHidden : 0);
    v.id = {device_of(sx), sx.stx_ino};
    return check_mount(v);
  }

  // Fills `v` for the entry `name` (of the listing's `type`, which is not DT_DIR) on which
  // another user's FUSE file system was mounted when the table of mounts was read: the
  // root of that file system, never looked at but by what the kernel holds, as a
  // directory or anything else not walked. 0 (`v.unwalkable` kNo when no such file
  // system is mounted there now: the entry is looked at as any other), -1 for one gone,
  // or the errno value of a reading that failed.
  int look_at_mount_point(const char* name, unsigned char type, DirEntryView& v) {
    struct statx sx;
    // Its device alone, which the kernel gives without asking the file system.
    if (::statx(fd_.get(), name, kDirectoryStatFlags, 0, &sx) != 0) {
      const int err = errno;
      if (err == ENOENT) return -1;
      if (reading_failed(err)) return err;
      not_looked_at(name, type, err, v);
      return 0;
    }
    const uint64_t device = device_of(sx);
    if (device == id_.device) return 0;
    bool foreign = false;
    if (const int err = mounts_.foreign_fuse(device, foreign); err != 0) return err;
    if (!foreign) return 0;
    v.unwalkable = Unwalkable::kForeignFuse;
    v.error = 0;
    // A directory or not: by the attributes the kernel holds of the file system's root,
    // where it gives them to this process (allow_other), else as the listing says.
    bool known = type != DT_UNKNOWN;
    bool directory = false;
    if (::statx(fd_.get(), name, kDirectoryStatFlags, STATX_TYPE | STATX_INO, &sx) == 0 &&
        (sx.stx_mask & STATX_TYPE) != 0) {
      known = true;
      directory = S_ISDIR(sx.stx_mode);
      v.id = {device_of(sx), sx.stx_ino};
    }
    v.attrib = (directory ? kAttrDirectory : 0) | (name[0] == '.' ? kAttrHidden : 0);
    v.maybe_directory = !known;
    return 0;
  }

  // Fills `v` for the entry `name` (of the listing's `type`) that could not be looked at
  // for the reason `err`, which is about it: whether it is a directory is known only
  // where the listing's type says it is not one.
  static void not_looked_at(const char* name, unsigned char type, int err, DirEntryView& v) {
    v.unwalkable = Unwalkable::kError;
    v.error = err;
    v.attrib = name[0] == '.' ? kAttrHidden : 0;
    v.maybe_directory = type == DT_UNKNOWN || type == DT_DIR;
  }

  // A directory `v` on another device than this one is a mount point: marked when it is
  // another user's FUSE file system. 0 or the errno value of a reading that failed.
  int check_mount(DirEntryView& v) {
    if (v.id.device == id_.device) return 0;
    bool foreign = false;
    if (const int err = mounts_.foreign_fuse(v.id.device, foreign); err != 0) return err;
    if (foreign) v.unwalkable = Unwalkable::kForeignFuse;
    return 0;
  }

  OwnedFd fd_;
  bool top_;
  FileId id_;
  std::atomic<bool>& xattrat_missing_;
  std::atomic<bool>& openat2_missing_;
  MountTable& mounts_;
  unsigned watch_ = 0;
  AttributeSink* attributes_ = nullptr;
  EntryWords* chooser_ = nullptr;  // watch_only()
  // The names in it on which another user's FUSE file system is mounted (list()).
  std::vector<std::string> mount_points_;
};

// Opens `relative` below the directory `root` one component at a time, each directory
// with O_NOFOLLOW, as on a kernel without openat2. `relative` is changed in place.
int open_by_steps(int root, char* relative) {
  OwnedFd dir;
  int at = root;
  char* name = relative;
  for (char* slash; (slash = std::strchr(name, '/')) != nullptr; name = slash + 1) {
    *slash = '\0';
    if (name[0] == '\0' || std::strcmp(name, "..") == 0) {
      errno = EXDEV;
      return -1;
    }
    int next = ::openat(at, name, kSubdirectoryFlags);
    if (next < 0) return -1;
    dir.reset(next);
    at = next;
  }
  if (name[0] == '\0' || std::strcmp(name, "..") == 0) {
    errno = EXDEV;
    return -1;
  }
  return ::openat(at, name, kChecksumFlags);
}

bool same_contents_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A regular file open read-only, under a read lease where one could be had. While the
// lease is held, another process that opens the file for writing (or truncates it)
// waits until the lease is released, which closing the file does, or until the kernel's
// lease-break time runs out.
class PosixLockedInput final : public LockedInput {
 public:
  using Clock = std::chrono::steady_clock;

  // `safe` is how long after `leased_at` the file's contents are known to stay as they
  // are without asking: no writer can be let in before then.
  // Closing releases the lease: no F_UNLCK of its own is needed.
  PosixLockedInput(OwnedFd fd, bool leased, Clock::time_point leased_at, Clock::duration safe,
                   const struct stat& opened)
      : fd_(std::move(fd)), leased_(leased), leased_at_(leased_at), safe_(safe), opened_(opened) {}

  uint64_t length() override { return static_cast<uint64_t>(opened_.st_size); }

  FileId id() override { return id_of(opened_); }

  size_t read(uint64_t offset, char* buffer, size_t n, int& err) override {
    err = 0;
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_.get(), buffer + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) err = errno;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  void next_data(uint64_t offset, uint64_t& start, uint64_t& end) override {
    const uint64_t last = length();
    start = offset;
    end = last;
    const off_t data = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
      // No data at or after `offset`: the rest is a hole. Any other answer (a file
      // system that cannot tell): the rest is read as data.
      if (errno == ENXIO) start = last;
      return;
    }
    start = static_cast<uint64_t>(data) < last ? static_cast<uint64_t>(data) : last;
    const off_t hole = ::lseek(fd_.get(), data, SEEK_HOLE);
    if (hole > data && static_cast<uint64_t>(hole) < last) end = static_cast<uint64_t>(hole);
  }

  bool unchanged() override {
    // Under a lease taken less than the safe time ago, nobody can have written: a writer
    // that came meanwhile still waits for the lease, and a writer that came before it
    // would have kept the lease from being granted. This spares the two calls below for
    // every file that is read quickly, which is nearly every file; a read that lasts
    // longer (a large file, a slow disk) is checked.
    if (leased_ && Clock::now() - leased_at_ < safe_) return true;
    // A lease that is no longer whole means a writer has asked for the file: it may
    // have been let in after the break time ran out.
    if (leased_ && ::fcntl(fd_.get(), F_GETLEASE) != F_RDLCK) return false;
    struct stat now;
    return ::fstat(fd_.get(), &now) == 0 && same_contents_state(opened_, now);
  }

 private:
  OwnedFd fd_;
  bool leased_;
  Clock::time_point leased_at_;
  Clock::duration safe_;
  struct stat opened_;
};

// Half the kernel's lease-break time: how long a file read under a lease is known to be
// unwritten. Zero when the time cannot be read, so that every read is checked.
std::chrono::nanoseconds read_lease_safe_time() {
  OwnedFd fd(::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::chrono::nanoseconds(0);
  char text[32];
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return std::chrono::nanoseconds(0);
  long long seconds = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && seconds < 1000000; ++i)
    seconds = seconds * 10 + (text[i] - '0');
  return std::chrono::nanoseconds(std::chrono::seconds(seconds)) / 2;
}

}  // namespace

namespace {

// Whether a file system type of /proc/self/mountinfo is FUSE: "fuse", "fuseblk", or
// either with a subtype ("fuse.sshfs").
bool is_fuse_type(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") ||
         type.starts_with("fuseblk.");
}

// The user_id= of a FUSE file system's options ("rw,user_id=1000,group_id=1000"), if
// there is one.
std::optional<uint64_t> fuse_owner(std::string_view options) {
  for (size_t at = 0; at <= options.size();) {
    size_t comma = options.find(',', at);
    if (comma == std::string_view::npos) comma = options.size();
    const std::string_view option = options.substr(at, comma - at);
    if (option.starts_with("user_id=")) {
      uint64_t uid = 0;
      const std::string_view digits = option.substr(8);
      if (digits.empty() || digits.size() > 10) return std::nullopt;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<uint64_t>(c - '0');
      }
      return uid;
    }
    at = comma + 1;
  }
  return std::nullopt;
}

// The n-th field (from 0) of a line of /proc/self/mountinfo, fields being separated by
// one blank (blanks inside a field are written \040).
std::string_view field(std::string_view line, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  const size_t end = line.find(' ', at);
  return line.substr(at, end == std::string_view::npos ? line.size() - at : end - at);
}

// Reads /proc/self/mountinfo whole into `text`: 0 or an errno value.
int read_mount_table(std::string& text) {
  OwnedFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  text.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// A field of /proc/self/mountinfo as the path it stands for: the kernel writes a blank,
// a tab, a line feed and a backslash in a path as a backslash and three octal digits.
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && field.size() - i >= 4 && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The path of the directory open at `fd` from the process's root, as the table of mounts
// writes paths, into `path`; empty where the kernel cannot tell it. 0, or the errno value
// of a reading that failed as such (reading_failed()).
int path_of(int fd, std::string& path) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  path.assign(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link, path.data(), path.size());
  if (got < 0 && reading_failed(errno)) return errno;
  if (got <= 0 || static_cast<size_t>(got) >= path.size() || path[0] != '/') {
    path.clear();
    return 0;
  }
  path.resize(static_cast<size_t>(got));
  return 0;
}

// The identity of the directory `relative` below the directory open at `top` (empty:
// `top` itself) into `id`, looked up one name at a time, each opened only as a place (no
// link followed) and looked at by what the kernel holds. `found` is false where it cannot
// be (gone, not a directory, not permitted), or where `top`, a directory on the way or
// the directory itself lies on one of the file systems `avoided`, which are then never
// asked anything (nothing is looked up in them). 0, or the errno value of a lookup that
// failed as such (reading_failed()): a mount point not learnt would be looked at by name.
int identity_below(int top, const std::string& relative, const std::vector<uint64_t>& avoided,
                   FileId& id, bool& found) {
  found = false;
  OwnedFd held;
  int at = top;
  for (size_t from = 0;;) {
    struct statx sx;
    if (::statx(at, "", AT_EMPTY_PATH | kDirectoryStatFlags, STATX_TYPE | STATX_INO, &sx) != 0)
      return reading_failed(errno) ? errno : 0;
    const uint64_t device = device_of(sx);
    if (std::find(avoided.begin(), avoided.end(), device) != avoided.end()) return 0;
    if (from >= relative.size()) {
      id = {device, sx.stx_ino};
      found = true;
      return 0;
    }
    size_t slash = relative.find('/', from);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(from, slash - from);
    from = slash + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return 0;
    held.reset(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid()) return reading_failed(errno) ? errno : 0;
    at = held.get();
  }
}

}  // namespace

int MountTable::foreign_fuse(uint64_t device, bool& foreign) {
  std::lock_guard<std::mutex> lock(mutex_);
  foreign = false;
  auto find = [&] {
    return std::find_if(known_.begin(), known_.end(),
                        [device](const auto& known) { return known.first == device; });
  };
  if (auto it = find(); it != known_.end()) {
    foreign = it->second;
    return 0;
  }
  if (const int err = read_locked(nullptr, nullptr); err != 0) return err;
  // A device the table does not hold (a subvolume, a file system gone meanwhile, or no
  // table at all) is no FUSE file system of anybody's that the walk could enter
  // through it.
  if (auto it = find(); it != known_.end()) {
    foreign = it->second;
  } else {
    known_.emplace_back(device, false);
  }
  return 0;
}

int MountTable::look_below(int top) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> devices;
  std::vector<std::string> points;
  if (const int err = read_locked(&devices, &points); err != 0) return err;
  if (points.empty()) return 0;
  std::string below;
  if (const int err = path_of(top, below); err != 0) return err;
  if (below.empty()) return 0;
  if (below.back() != '/') below += '/';
  for (const std::string& point : points) {
    if (point.size() <= below.size() || !point.starts_with(below)) continue;
    const std::string relative = point.substr(below.size());
    const size_t slash = relative.rfind('/');
    MountPoint found;
    found.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (found.name.empty()) continue;
    bool known = false;
    if (const int err = identity_below(
            top, slash == std::string::npos ? "" : relative.substr(0, slash), devices, found.dir,
            known);
        err != 0)
      return err;
    if (!known) continue;
    if (std::none_of(points_.begin(), points_.end(), [&](const MountPoint& p) {
          return p.dir == found.dir && p.name == found.name;
        }))
      points_.push_back(std::move(found));
  }
  if (!points_.empty()) any_points_.store(true, std::memory_order_release);
  return 0;
}

void MountTable::mount_points_in(const FileId& dir, std::vector<std::string>& names) {
  names.clear();
  if (!any_points_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const MountPoint& point : points_)
    if (point.dir == dir) names.push_back(point.name);
}

int MountTable::read_locked(std::vector<uint64_t>* devices, std::vector<std::string>* points) {
  std::string text;
  if (const int err = read_mount_table(text); err != 0) {
    // Without the table nothing is known of who mounted what: nothing is passed over.
    return reading_failed(err) ? err : 0;
  }
  const uint64_t user = ::geteuid();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const std::string_view numbers = field(line, 2);
    const size_t colon = numbers.find(':');
    const size_t dash = line.find(" - ");
    if (colon == std::string_view::npos || dash == std::string_view::npos) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(std::string(numbers).c_str(), "%u:%u", &major, &minor) != 2) continue;
    const uint64_t dev = static_cast<uint64_t>(makedev(major, minor));
    const std::string_view rest = line.substr(dash + 3);
    bool is_foreign = false;
    if (is_fuse_type(field(rest, 0))) {
      const std::optional<uint64_t> owner = fuse_owner(field(rest, 2));
      is_foreign = !owner || (*owner != 0 && *owner != user);
    }
    if (is_foreign && devices != nullptr) devices->push_back(dev);
    if (is_foreign && points != nullptr) points->push_back(unescaped(field(line, 4)));
    if (std::none_of(known_.begin(), known_.end(),
                     [dev](const auto& known) { return known.first == dev; }))
      known_.emplace_back(dev, is_foreign);
  }
  return 0;
}

std::unique_ptr<OpenDirectory> PosixPlatform::open_directory(const std::string& path, int& err) {
  // Resolved by the rule for the administrator's paths: a link on the way is followed
  // only where root or the run's own user owns it.
  OwnedFd fd(open_place(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  if (fd.get() < 0) {
    err = errno;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixDirectory>(std::move(fd), id_of(st), xattrat_missing_,
                                          openat2_missing_, mounts_, Level::kTop);
}

std::unique_ptr<LockedInput> PosixPlatform::open_growing(const OpenDirectory& root,
                                                         std::string_view relative, int& err) {
  return open_for_checksum(root, relative, Lease::kNone, err);
}

std::unique_ptr<LockedInput> PosixPlatform::open_deny_write(const OpenDirectory& root,
                                                            std::string_view relative, int& err) {
  return open_for_checksum(root, relative, Lease::kRead, err);
}

std::unique_ptr<LockedInput> PosixPlatform::open_for_checksum(const OpenDirectory& root,
                                                              std::string_view relative,
                                                              Lease lease, int& err) {
  const int root_fd = static_cast<const PosixDirectory&>(root).fd();
  char path[PATH_MAX];
  err = EINVAL;
  if (relative.empty() || relative.front() == '/' || !terminated_copy(relative, path, sizeof path))
    return nullptr;

  // No stat comes first: the walk has seen a regular file here, and the checks below
  // are made on what was actually opened.
  OwnedFd fd;
  switch (open_beneath(openat2_missing_, root_fd, path, kChecksumFlags, kBeneath, fd, err)) {
    case Beneath::kOpen:
      break;
    case Beneath::kFailed:
      return nullptr;
    case Beneath::kRefused:
      fd.reset(open_by_steps(root_fd, path));
      if (!fd.valid()) {
        err = errno;
        return nullptr;
      }
      break;
  }

  // The lease first, then the length: once the lease is held, the length cannot change
  // under it.
  bool leased = false;
  if (lease == Lease::kNone) {
    // A file that grows is written to as it is read: nobody is kept out.
  } else if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    leased = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    err = errno;
    return nullptr;  // open for writing by another process
  }
  const auto leased_at = PosixLockedInput::Clock::now();
  // Without a lease (not the file's owner, a file system without leases) the read
  // goes on, watched only by comparing the file's state before and after it.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return nullptr;  // closing unlocks
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixLockedInput>(std::move(fd), leased, leased_at, lease_safe_time(),
                                            st);
}

std::chrono::nanoseconds PosixPlatform::lease_safe_time() {
  int64_t safe = lease_safe_ns_.load(std::memory_order_relaxed);
  if (safe < 0) {
    safe = read_lease_safe_time().count();
    lease_safe_ns_.store(safe, std::memory_order_relaxed);
  }
  return std::chrono::nanoseconds(safe);
}

void PosixPlatform::set_lease_break_time(std::chrono::nanoseconds break_time) {
  lease_safe_ns_.store((break_time / 2).count(), std::memory_order_relaxed);
}

}  // namespace zantor::posix
