// The platform on Linux and other POSIX systems, private to its implementation files,
// one or two roles each (see platform.h):
//   platform_posix.cpp          ProcessFacts, WallClock, Processors, StandardStreams
//   platform_posix_console.cpp  Console (the controlling terminal)
//   platform_posix_dirs.cpp     TreeReader (directory listing and the checksum open)
//   platform_posix_files.cpp    FileReader, OwnFiles, FileLocks, ReportTargets
//   platform_posix_locate.cpp   PathLookup
//   platform_posix_sockets.cpp  LocalSockets (the system log's datagram socket)
//   platform_posix_follow.cpp   ChangeSources (fanotify marks, inotify watches, the process)
//   platform_posix_paths.cpp    the resolution of the administrator's paths they share
// These are the only files that call the operating system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

struct stat;

namespace zantor::posix {

// Writes all of `bytes` to `fd`, in one write unless the kernel takes less; false on an
// error (errno tells which).
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// The identity of the file `st` describes.
FileId id_of(const struct stat& st);

// The one owner of a descriptor: closed when it goes out of scope, or by close(), which
// reports. Moved, never copied.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~OwnedFd() { reset(-1); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held (its error not reported: nothing was written through it,
  // or close() reported it) and takes `fd`.
  void reset(int fd);
  // Closes the descriptor now: 0 or the errno value of close(). It is closed whatever
  // close() says, and not again later.
  [[nodiscard]] int close();
  // Gives the descriptor up to a new owner.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Where an administrator's path leads (the configuration file, the image and the files
// beside it, the SCAN directories, REPORT, JSONREPORT, the change data file): the
// directory that holds its last component, open, and that component's name in it.
struct Place {
  OwnedFd dir;
  std::string name;
  // The last component is a link of /proc (such as /proc/self/fd/1, where /dev/stdout
  // leads) that may be followed but whose text names no path: only the kernel can
  // follow it, in the open itself.
  bool kernel_link = false;
  // Set when resolve_place() gave ELOOP for a link that another user owns (rather than
  // for a path through too many links).
  bool others_link = false;
};

// How many symbolic links one path may lead through, as the kernel allows in one lookup.
constexpr int kMaxLinks = 40;

// What the rule for links says of a symbolic link met on an administrator's path.
enum class LinkRule {
  kFollow,      // followed
  kOthersLink,  // not followed: neither root nor the process's effective user owns it
  kTooMany,     // not followed: kMaxLinks were followed on the path already
};

// The rule for following a symbolic link on an administrator's path, the one rule of
// every walk of such a path (resolve_place(), resolve_link(), locate()): only a link that
// root or the process's effective user owns, and at most kMaxLinks of them on one path.
// `st` describes the link itself; `links` counts the links followed on the path so far,
// this one included when it is to be followed.
[[nodiscard]] LinkRule follow_link(const struct stat& st, int& links);

// Reads the text of the symbolic link `at` (a descriptor of the link itself, O_PATH) into
// `text`, which has room for `room` bytes; `length` receives its length. 0, the errno
// value of readlinkat(), ENAMETOOLONG for a text that fills the room, or ENOENT for an
// empty one, which names nothing.
[[nodiscard]] int read_link_text(int at, char* text, size_t room, size_t& length);

// Resolves `path` one component at a time from the root or the current directory
// (`openat` with O_NOFOLLOW, `readlinkat` on a link), entering every directory on the
// way whoever owns it, and following a symbolic link only where root or the process's
// effective user owns it: a link owned by anyone else gives ELOOP. With `follow_last`
// a link at the last component is followed by the same rule; otherwise the last
// component is left as it is, whatever it is. An empty path names no file (ENOENT); a
// path ending in the separator names the directory itself ("." in it). 0 or an errno
// value.
[[nodiscard]] int resolve_place(const std::string& path, bool follow_last, Place& place);

// Opens `path`, resolved as resolve_place() with `follow_last` does, with `flags`
// (O_NOFOLLOW and O_CLOEXEC added, so that nothing swapped in after the resolution is
// followed) and `mode`. The descriptor, or -1 with errno set. `kernel_link`, when given,
// tells whether the last component was a link of /proc that the kernel followed
// (Place::kernel_link).
[[nodiscard]] int open_place(const std::string& path, int flags, unsigned mode = 0,
                             bool* kernel_link = nullptr);

// Clears O_NONBLOCK on `fd`, for the writes and reads after a non-blocking open.
void make_blocking(int fd);

// The controlling terminal, opened on first use.
class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The terminal's descriptor; -1 without one, or while the process is not in the
  // terminal's foreground (a background job must not touch the terminal: changing its
  // modes would stop the job).
  int fd();

 private:
  bool opened_ = false;  // tried once
  OwnedFd fd_;
};

// Which file systems the walk must not enter because another user mounted them with
// FUSE (Unwalkable::kForeignFuse), by device number, from /proc/self/mountinfo: its
// type ("fuse", "fuseblk", or either with a subtype) and the user_id= of its options,
// which the kernel sets to the user who mounted it. Root's and the effective user's own
// are walked; one without user_id=, which the kernel never makes, is taken for
// another's. The table is read again for a device it does not hold (a file system
// mounted since), and what it says of each device is kept for the run. Where the table
// cannot be read at all (no /proc), no file system is taken for another user's: the
// walk goes on as it would without this check. Safe from several threads at once.
//
// It also knows where each of those file systems is mounted below a SCAN directory, so
// that a listing can pass over its mount point without looking at it, whatever its type
// (FUSE mounts a file system on a file as well as on a directory, and some file systems
// list no type): the directory that holds the mount point, by its device and inode, and
// the mount point's name in it. That directory is looked up from the SCAN directory one
// name at a time, as a place, and only through file systems that are none of those, so
// that none of them is asked anything, and nothing outside the trees is looked at. Where
// they are as the table said when each SCAN directory was first listed.
class MountTable {
 public:
  // Whether `device` is another user's FUSE file system, into `foreign`: 0, or the errno
  // value of a reading of the table that failed (reading_failed()).
  [[nodiscard]] int foreign_fuse(uint64_t device, bool& foreign);
  // Reads the table again and learns where other users' FUSE file systems are mounted
  // below the directory open at `top` (a SCAN directory, found by its path from the
  // process's root). 0, or the errno value of a reading of the table that failed.
  [[nodiscard]] int look_below(int top);
  // The names in the directory `dir` on which another user's FUSE file system is
  // mounted, into `names`: none for nearly every directory, at the cost of one atomic
  // load where none is known.
  void mount_points_in(const FileId& dir, std::vector<std::string>& names);

 private:
  // Reads the table: every device it holds into known_ (those known already kept as
  // they are), and, when given, other users' FUSE file systems into `devices` and their
  // mount points into `points`. Under the lock. 0, or the errno value of a reading that
  // failed.
  int read_locked(std::vector<uint64_t>* devices, std::vector<std::string>* points);

  struct MountPoint {
    FileId dir;        // the directory that holds it
    std::string name;  // its name there
  };

  std::mutex mutex_;
  std::vector<std::pair<uint64_t, bool>> known_;  // device, foreign; in the order learnt
  std::vector<MountPoint> points_;
  std::atomic<bool> any_points_{false};  // set under the lock, read without it
};

class PosixPlatform final : public Platform {
 public:
  PosixPlatform();

  // --- ProcessFacts, WallClock, Processors, StandardStreams (platform_posix.cpp) ---
  std::string program_dir(const char* argv0) override;
  std::string host_name() override;
  bool locale_is_utf8() override;
  int64_t process_id() override;
  [[nodiscard]] int random_id(std::string& id) override;
  std::string state_directory() override;
  [[nodiscard]] int account_name(bool group, uint32_t id, std::string& name) override;
  std::string login_user() override;
  int64_t now_utc() override;
  void sleep_ms(unsigned milliseconds) override;
  uint64_t steady_ms() override;
  unsigned online_processors() override;
  void out(std::string_view text) override;
  void flush_out() override;
  [[nodiscard]] int check_out() override;
  void write_stderr(std::string_view text) override;

  // --- Console (platform_posix_console.cpp) ---
  bool console_size(int& rows, int& columns) override;
  bool console_ask(std::string_view request, char end, std::string& answer) override;
  void console_write(std::string_view bytes) override;
  bool console_read_secret(std::string_view prompt, std::string& secret) override;

  // --- TreeReader (platform_posix_dirs.cpp) ---
  [[nodiscard]] std::unique_ptr<OpenDirectory> open_directory(const std::string& path,
                                                              int& err) override;
  [[nodiscard]] std::unique_ptr<LockedInput> open_growing(const OpenDirectory& root,
                                                          std::string_view relative,
                                                          int& err) override;
  // Both: with a read lease (kRead), or without (kNone).
  enum class Lease { kRead, kNone };
  [[nodiscard]] std::unique_ptr<LockedInput> open_for_checksum(const OpenDirectory& root,
                                                               std::string_view relative,
                                                               Lease lease, int& err);
  [[nodiscard]] std::unique_ptr<LockedInput> open_deny_write(const OpenDirectory& root,
                                                             std::string_view relative,
                                                             int& err) override;
  // Opens files for their checksums, and the walk's subdirectories, as on a kernel
  // without openat2 (one directory at a time; each subdirectory through a place); for
  // tests of that way.
  void without_openat2() { openat2_missing_ = true; }
  // Whether opens below a SCAN directory still go through openat2 (no refusal of the call
  // itself taken so far); for tests.
  bool uses_openat2() const { return !openat2_missing_.load(std::memory_order_relaxed); }
  // Reads watched extended attributes as on a kernel without listxattrat and getxattrat
  // (or under a filter that refuses them), through a descriptor of each entry; for tests
  // of that way.
  void without_xattrat() { xattrat_missing_ = true; }
  // Takes `break_time` for the kernel's lease-break time instead of the one read from
  // /proc/sys/fs/lease-break-time at the first checksum open; for tests (0: a file read
  // under a lease is checked after the read like one read without).
  void set_lease_break_time(std::chrono::nanoseconds break_time);

  // --- FileReader, OwnFiles, FileLocks, ReportTargets (platform_posix_files.cpp) ---
  [[nodiscard]] int read_file(const std::string& path, std::string& bytes, size_t limit) override;
  [[nodiscard]] std::unique_ptr<SequentialInput> open_sequential(const std::string& path,
                                                                 int& err) override;
  [[nodiscard]] int read_key_file(const std::string& path, std::string& key,
                                  KeyFileFault& fault) override;
  [[nodiscard]] int resolve_link(const std::string& path, std::string& target) override;
  [[nodiscard]] std::unique_ptr<InputFile> open_regular(const std::string& path, FileKind& kind,
                                                        int& err) override;
  [[nodiscard]] int file_id(const std::string& path, FileId& id) override;
  [[nodiscard]] int list_names(const std::string& dir, std::vector<std::string>& names) override;
  [[nodiscard]] std::unique_ptr<OutputFile> create_unique(const std::string& dir,
                                                          const std::string& name,
                                                          NewFilePermissions permissions,
                                                          std::string& path, int& err) override;
  [[nodiscard]] int rename_file(const std::string& from, const std::string& to) override;
  [[nodiscard]] int rename_noreplace(const std::string& from, const std::string& to) override;
  [[nodiscard]] int remove_file(const std::string& path) override;
  [[nodiscard]] int remove_stale(const std::string& path) override;
  [[nodiscard]] int sync_directory(const std::string& dir) override;
  [[nodiscard]] std::unique_ptr<FileLock> lock_file(const std::string& path, int& err) override;
  [[nodiscard]] int look_at_output(const std::string& path, OutputTarget& target) override;
  [[nodiscard]] std::unique_ptr<OutputFile> open_truncate(const std::string& path,
                                                          int& err) override;
  [[nodiscard]] std::unique_ptr<OutputFile> open_in_place(const std::string& path,
                                                          int& err) override;
  [[nodiscard]] std::unique_ptr<OutputFile> open_append(const std::string& path, int& err) override;

  // --- PathLookup (platform_posix_locate.cpp) ---
  Location locate(const std::string& path) override;

  // --- LocalSockets (platform_posix_sockets.cpp) ---
  [[nodiscard]] std::unique_ptr<DatagramSocket> connect_datagram(const std::string& path,
                                                                 int& err) override;

  // --- ChangeSources (platform_posix_follow.cpp) ---
  [[nodiscard]] std::unique_ptr<ChangeStream> follow_changes(
      const std::vector<std::string>& directories, const FollowOptions& options,
      int& err) override;

 private:
  // Notes the first failure of standard output.
  void out_failed(int err);
  // How long after a lease was taken the file is known to be unwritten.
  std::chrono::nanoseconds lease_safe_time();

  Terminal terminal_;
  // The kernel, or a filter, has refused openat2: every open below a SCAN directory, of a
  // subdirectory or of a file for its checksum, looks at this one.
  std::atomic<bool> openat2_missing_ = false;
  // The kernel (or a filter) has refused listxattrat or getxattrat. Every directory the
  // platform opens for the walk, and each one below it, looks at this one.
  std::atomic<bool> xattrat_missing_ = false;
  std::atomic<int64_t> lease_safe_ns_ = -1;    // -1: not read yet
  // The file systems the walk meets below mount points; every directory looks at it.
  MountTable mounts_;
  // The locale's character set is looked at once: setlocale() is not safe while other
  // threads run, and the progress line asks during the walk.
  std::once_flag locale_asked_;
  bool locale_utf8_ = false;
  int out_error_ = 0;
};

}  // namespace zantor::posix
