// ChangeSources: the trees' changes as they are made, through fanotify marks on whole file
// systems (the directory's file handle and the entry's name, the process as a pidfd), or
// where a file system takes no such mark, through inotify watches on each directory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/posix/platform_posix.h"

#ifndef FAN_REPORT_PIDFD
#define FAN_REPORT_PIDFD 0x00000080
#endif
#ifndef FAN_EVENT_INFO_TYPE_PIDFD
#define FAN_EVENT_INFO_TYPE_PIDFD 4
#endif
#ifndef FAN_NOPIDFD
#define FAN_NOPIDFD -1
#define FAN_EPIDFD -2
#endif

namespace zantor::posix {

namespace {

constexpr uint64_t kMarkMask = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_RENAME |
                               FAN_ONDIR;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;
// (The watch is added through the magic link of a descriptor opened without following any
// link: the kernel follows that one to the directory itself.)
// What one read takes at most: some thousands of changes.
constexpr size_t kReadBytes = 256 * 1024;
// Directory handles resolved earlier, for the changes in a directory removed since (its
// handle then stale): at most this many, forgotten all at once beyond.
constexpr size_t kMaxKnownDirectories = 4096;
constexpr size_t kMaxKnownUsers = 256;
// The names found already in directories that appeared, given as created, in one read: at
// most this many; beyond, the changes are given as lost (and a full check follows).
constexpr size_t kMaxFound = 65536;

// The text a descriptor's magic link names, or empty (a file removed: " (deleted)").
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string text(4096, '\0');
  const ssize_t n = ::readlink(link, text.data(), text.size());
  if (n <= 0 || static_cast<size_t>(n) >= text.size()) return {};
  text.resize(static_cast<size_t>(n));
  if (text.ends_with(" (deleted)") || text.empty() || text[0] != '/') return {};
  return text;
}

bool read_small(const std::string& path, std::string& text) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return false;
  text.assign(buf, static_cast<size_t>(n));
  return true;
}

struct Root {
  std::string given;     // as given, ending in the separator
  std::string resolved;  // where its descriptor leads, without a trailing separator
  OwnedFd fd;
  fsid_t fsid{};
  bool marked = false;
};

class PosixChangeStream final : public ChangeStream {
 public:
  ~PosixChangeStream() override {
    if (signals_held_) ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  int start(const std::vector<std::string>& directories, const FollowOptions& options) {
    options_ = options;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stop_signals, &old_mask_) != 0) return errno;
    signals_held_ = true;
    signal_fd_.reset(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signal_fd_.valid()) return errno;
    self_ = ::getpid();

    int first_error = 0;
    for (const std::string& dir : directories) {
      Root root;
      root.given = dir;
      root.fd.reset(open_place(dir, O_RDONLY | O_DIRECTORY));
      FollowedTree tree;
      tree.directory = dir;
      if (!root.fd.valid()) {
        const int err = errno;
        if (first_error == 0) first_error = err;
        tree.way = FollowWay::kDirectoryWatches;
        tree.reason = std::string("the directory cannot be opened (") + std::strerror(err) + ")";
      } else {
        root.resolved = path_of(root.fd.get());
        if (root.resolved == "/") root.resolved.clear();
        struct statfs sf{};
        if (::fstatfs(root.fd.get(), &sf) == 0) root.fsid = sf.f_fsid;
      }
      roots_.push_back(std::move(root));
      trees_.push_back(std::move(tree));
    }
    bool any_open = false;
    for (const Root& r : roots_) any_open = any_open || r.fd.valid();
    if (!any_open) return first_error != 0 ? first_error : ENOENT;

    std::string refused;  // why no mark can be had on any file system
    if (options.directory_watches) {
      refused = "directory watches were asked for";
    } else {
      const unsigned base = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME;
      fan_fd_.reset(::fanotify_init(base | FAN_REPORT_PIDFD, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
      if (!fan_fd_.valid() && errno == EINVAL)
        fan_fd_.reset(::fanotify_init(base, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
      if (!fan_fd_.valid())
        refused = errno == EPERM ? "fanotify is not allowed (no CAP_SYS_ADMIN)"
                                 : std::string("fanotify is not available (") +
                                       std::strerror(errno) + ")";
    }
    for (size_t i = 0; i < roots_.size(); ++i) {
      Root& root = roots_[i];
      if (!root.fd.valid()) continue;
      if (refused.empty()) {
        if (::fanotify_mark(fan_fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask,
                            root.fd.get(), nullptr) == 0) {
          root.marked = true;
          continue;
        }
        const int err = errno;
        trees_[i].reason = err == EXDEV   ? "a subvolume, whose file system takes no mark (EXDEV)"
                           : err == EPERM ? "no mark is allowed on its file system (EPERM)"
                                          : std::string("its file system takes no mark (") +
                                                std::strerror(err) + ")";
      } else {
        trees_[i].reason = refused;
      }
      trees_[i].way = FollowWay::kDirectoryWatches;
      if (int err = watch_tree(i); err != 0) return err;
    }
    return 0;
  }

  int next(unsigned milliseconds, std::vector<Change>& changes, bool& stop) override {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signal_fd_.get(), POLLIN, 0};
    if (fan_fd_.valid()) fds[n++] = {fan_fd_.get(), POLLIN, 0};
    if (in_fd_.valid()) fds[n++] = {in_fd_.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(milliseconds));
    if (ready < 0) return errno == EINTR ? 0 : errno;
    if (fds[0].revents & POLLIN) {
      // Taken, so that it is not delivered once the signals are let through again.
      signalfd_siginfo info;
      std::ignore = ::read(signal_fd_.get(), &info, sizeof info);
      stop = true;
      return 0;
    }
    batch_processes_.clear();
    if (fan_fd_.valid())
      if (int err = read_marks(changes); err != 0) return err;
    if (in_fd_.valid())
      if (int err = read_watches(changes); err != 0) return err;
    return 0;
  }

  const std::vector<FollowedTree>& trees() const override { return trees_; }

 private:
  // --- Filesystem marks ---

  // The kernel's records follow each other without regard to alignment: each field is
  // copied out before it is read.
  int read_marks(std::vector<Change>& changes) {
    if (buffer_.empty()) buffer_.resize(kReadBytes);
    const ssize_t got = ::read(fan_fd_.get(), buffer_.data(), buffer_.size());
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : errno;
    const size_t len = static_cast<size_t>(got);
    for (size_t off = 0; off + sizeof(fanotify_event_metadata) <= len;) {
      fanotify_event_metadata meta;
      std::memcpy(&meta, buffer_.data() + off, sizeof meta);
      if (meta.vers != FANOTIFY_METADATA_VERSION) return EPROTO;
      if (meta.event_len < sizeof meta || meta.event_len > len - off) break;
      one_mark_event(meta, buffer_.data() + off, changes);
      off += meta.event_len;
    }
    return 0;
  }

  void one_mark_event(const fanotify_event_metadata& meta, const char* record,
                      std::vector<Change>& changes) {
    if (meta.fd >= 0) ::close(meta.fd);
    const char* p = record + meta.metadata_len;
    const char* end = record + meta.event_len;
    std::string path, from;
    bool have_path = false, have_from = false;
    int pidfd = FAN_NOPIDFD;
    bool had_pidfd = false;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      fanotify_event_info_header hdr;
      std::memcpy(&hdr, p, sizeof hdr);
      if (hdr.len < sizeof hdr || hdr.len > static_cast<size_t>(end - p)) break;
      const char* info_end = p + hdr.len;
      if (hdr.info_type == FAN_EVENT_INFO_TYPE_PIDFD && hdr.len >= sizeof hdr + sizeof(int32_t)) {
        int32_t fd;
        std::memcpy(&fd, p + sizeof hdr, sizeof fd);
        pidfd = fd;
        had_pidfd = true;
      } else if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                 hdr.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ||
                 hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
        std::string resolved;
        const bool ok = resolve(p + sizeof hdr, info_end, resolved);
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
          have_from = ok;
          from = std::move(resolved);
        } else {
          have_path = ok;
          path = std::move(resolved);
        }
      }
      p = info_end;
    }
    OwnedFd owned_pidfd(pidfd >= 0 ? pidfd : -1);
    if (meta.mask & FAN_Q_OVERFLOW) {
      changes.push_back({ChangeKind::kOverflow, false, {}, {}, {}});
      return;
    }
    if (meta.pid == self_) return;
    Change c;
    c.directory = (meta.mask & FAN_ONDIR) != 0;
    if (meta.mask & FAN_RENAME) {
      if (!have_path && !have_from) return;
      if (c.directory) known_dirs_.clear();
      if (have_path && have_from) {
        c.kind = ChangeKind::kMoved;
        c.path = std::move(path);
        c.from = std::move(from);
      } else if (have_path) {  // into a tree from elsewhere
        c.kind = ChangeKind::kCreated;
        c.path = std::move(path);
      } else {  // out of the trees
        c.kind = ChangeKind::kDeleted;
        c.path = std::move(from);
      }
    } else {
      if (!have_path) return;
      c.path = std::move(path);
    }
    ChangeProcess process;
    if (had_pidfd && pidfd < 0)  // gone before the kernel could name it
      process = ChangeProcess{ChangeProcess::Known::kExited, meta.pid, -1, {}, {}, {}};
    else if (had_pidfd)
      process = process_of(meta.pid, owned_pidfd.get());
    else if (meta.pid > 0)
      process = process_of(meta.pid, -1);
    if (meta.mask & FAN_RENAME) {
      c.process = std::move(process);
      changes.push_back(std::move(c));
      return;
    }
    // The kernel merges the changes of one process to one name that follow each other
    // into one record: they are told apart again, in the order they can happen.
    // A name both made and removed is there now when it was removed first (only looked
    // at, never opened).
    if (c.directory && (meta.mask & FAN_DELETE)) known_dirs_.clear();
    struct stat st{};
    const bool removed_first = (meta.mask & FAN_CREATE) && (meta.mask & FAN_DELETE) &&
                               ::lstat(c.path.c_str(), &st) == 0;
    if (removed_first) changes.push_back({ChangeKind::kDeleted, c.directory, c.path, {}, process});
    for (const auto& [bit, kind] : {std::pair{FAN_CREATE, ChangeKind::kCreated},
                                    std::pair{FAN_MODIFY, ChangeKind::kModified},
                                    std::pair{FAN_ATTRIB, ChangeKind::kAttributes},
                                    std::pair{FAN_DELETE, ChangeKind::kDeleted}}) {
      if (!(meta.mask & bit) || (removed_first && bit == FAN_DELETE)) continue;
      Change one{kind, c.directory, c.path, {}, process};
      changes.push_back(std::move(one));
    }
  }

  // The path of a directory's handle and an entry's name, under the tree of the file
  // system that holds it: false where the directory is below no tree, or is gone and not
  // known from before.
  // `info` is the record's file system identifier, then its file handle, then the name.
  bool resolve(const char* info, const char* end, std::string& out) {
    fsid_t fsid;
    file_handle head;
    if (static_cast<size_t>(end - info) < sizeof fsid + sizeof head) return false;
    std::memcpy(&fsid, info, sizeof fsid);
    const char* h = info + sizeof fsid;
    std::memcpy(&head, h, sizeof head);
    if (head.handle_bytes > static_cast<size_t>(end - h) - sizeof head) return false;
    const char* name = h + sizeof head + head.handle_bytes;
    const size_t name_len = ::strnlen(name, static_cast<size_t>(end - name));
    std::string key(h, sizeof head + head.handle_bytes);
    key.append(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    std::string dir;
    if (auto known = known_dirs_.find(key); known != known_dirs_.end()) {
      dir = known->second;
    } else {
      for (const Root& root : roots_) {
        if (!root.marked || std::memcmp(&root.fsid, &fsid, sizeof fsid) != 0) continue;
        // The handle is copied to memory aligned for the call.
        std::vector<uint64_t> copy((sizeof head + head.handle_bytes) / sizeof(uint64_t) + 1);
        std::memcpy(copy.data(), h, sizeof head + head.handle_bytes);
        OwnedFd d(::open_by_handle_at(root.fd.get(), reinterpret_cast<file_handle*>(copy.data()),
                                      O_PATH | O_CLOEXEC));
        if (d.valid()) dir = path_of(d.get());
        break;
      }
      if (dir.empty()) return false;
      if (known_dirs_.size() >= kMaxKnownDirectories) known_dirs_.clear();
      known_dirs_.emplace(std::move(key), dir);
    }
    for (const Root& root : roots_) {
      if (!root.marked) continue;
      if (dir.size() < root.resolved.size() || dir.compare(0, root.resolved.size(), root.resolved))
        continue;
      if (dir.size() > root.resolved.size() && dir[root.resolved.size()] != '/') continue;
      out = root.given;
      if (dir.size() > root.resolved.size()) {
        out.append(dir, root.resolved.size() + 1);
        out += '/';
      }
      if (name_len == 1 && name[0] == '.') {  // the directory itself
        if (!out.empty() && out != root.given) out.pop_back();
      } else {
        out.append(name, name_len);
      }
      return true;
    }
    return false;
  }

  // --- The process ---

  ChangeProcess process_of(int64_t pid, int pidfd) {
    ChangeProcess p;
    p.pid = pid;
    p.known = ChangeProcess::Known::kExited;
    if (pid <= 0) return p;
    auto alive = [&] {
      if (pidfd < 0) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
      // EPERM: there, though no signal of ours may reach it (no CAP_KILL is needed).
      return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
    };
    // Read once per process in one read of the queue, while this change's process runs.
    if (auto it = batch_processes_.find(pid); it != batch_processes_.end())
      return alive() ? it->second : p;
    if (alive()) {
      const std::string proc = "/proc/" + std::to_string(pid);
      std::string status;
      if (read_small(proc + "/status", status)) {
        const size_t at = status.find("\nUid:");
        if (at != std::string::npos) {
          long long real = -1, effective = -1;
          if (std::sscanf(status.c_str() + at + 5, "%lld %lld", &real, &effective) == 2)
            p.uid = effective;
        }
      }
      if (read_small(proc + "/comm", p.comm) && p.comm.ends_with('\n')) p.comm.pop_back();
      std::string exe(4096, '\0');
      const ssize_t n = ::readlink((proc + "/exe").c_str(), exe.data(), exe.size());
      if (n > 0 && static_cast<size_t>(n) < exe.size()) p.exe.assign(exe.data(), static_cast<size_t>(n));
      // Still running once all was read: the identifier was its own all along, and what
      // was read is its.
      if (alive() && p.uid >= 0) {
        p.known = ChangeProcess::Known::kRunning;
        p.user = user_of(p.uid);
      } else {
        p = ChangeProcess{ChangeProcess::Known::kExited, pid, -1, {}, {}, {}};
      }
    }
    batch_processes_.emplace(pid, p);
    return p;
  }

  std::string user_of(int64_t uid) {
    if (auto it = users_.find(uid); it != users_.end()) return it->second;
    std::string name;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 &&
        found != nullptr)
      name = pw.pw_name;
    if (users_.size() >= kMaxKnownUsers) users_.clear();
    users_.emplace(uid, name);
    return name;
  }

  // --- Directory watches ---

  int watch_tree(size_t tree) {
    if (!in_fd_.valid()) {
      in_fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!in_fd_.valid()) return errno;
      std::string limit;
      if (read_small("/proc/sys/fs/inotify/max_user_watches", limit)) {
        const unsigned long long n = std::strtoull(limit.c_str(), nullptr, 10);
        if (n > 0 && n < watch_limit_) watch_limit_ = n;
      }
      if (options_.max_watches < watch_limit_) watch_limit_ = options_.max_watches;
    }
    OwnedFd top(::fcntl(roots_[tree].fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!top.valid()) return errno;
    return watch_directory(tree, std::move(top), roots_[tree].given, 0, true);
  }

  // Watches the directory `fd` of `path` and every directory below it that the walk would
  // enter. 0, or the errno value of a failure that is none of the directory's.
  // `found`, for a directory that appeared while followed, receives a creation for each
  // name already in it, made before its watch could see them.
  int watch_directory(size_t tree, OwnedFd fd, const std::string& path, int depth, bool top,
                      std::vector<Change>* found = nullptr) {
    FollowedTree& t = trees_[tree];
    if (watches_.size() >= watch_limit_ || path.size() > kMaxPath) {
      ++t.unwatched;
      return 0;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    const int wd = ::inotify_add_watch(in_fd_.get(), link.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        ++t.unwatched;
        return 0;
      }
      if (errno == ENOMEM) return errno;
      return 0;
    }
    watches_[wd] = {tree, path, top};
    ++t.watched;
    if (depth > 200) return 0;
    DIR* d = ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (d == nullptr) return errno == ENOMEM || errno == EMFILE || errno == ENFILE ? errno : 0;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (found != nullptr) {
        if (found->size() < kMaxFound)
          found->push_back({ChangeKind::kCreated, is_dir, path + e->d_name, {}, {}});
        else
          found_lost_ = true;
      }
      if (is_dir && (name[0] != '.' || options_.walk_all)) subdirs.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : subdirs) {
      OwnedFd child(::openat(fd.get(), name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return errno;
        continue;
      }
      if (int err = watch_directory(tree, std::move(child), path + name + "/", depth + 1, false,
                                    found);
          err != 0)
        return err;
    }
    return 0;
  }

  // A directory that appeared at `path` below the tree: opened from the tree's top one
  // name at a time, no link followed, and watched with what is below it.
  void watch_new(size_t tree, const std::string& path, std::vector<Change>& found) {
    const std::string& top = roots_[tree].given;
    OwnedFd at(::fcntl(roots_[tree].fd.get(), F_DUPFD_CLOEXEC, 0));
    size_t pos = top.size();
    while (at.valid() && pos < path.size()) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      const std::string name = path.substr(pos, slash - pos);
      at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      pos = slash + 1;
    }
    if (at.valid()) std::ignore = watch_directory(tree, std::move(at), path + "/", 0, false, &found);
  }

  int read_watches(std::vector<Change>& changes) {
    if (buffer_.empty()) buffer_.resize(kReadBytes);
    const ssize_t got = ::read(in_fd_.get(), buffer_.data(), buffer_.size());
    if (got < 0) return errno == EAGAIN || errno == EINTR ? 0 : errno;
    std::map<uint32_t, size_t> moved_from;  // cookie: the change that took it
    for (size_t off = 0; off + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event ev;
      std::memcpy(&ev, buffer_.data() + off, sizeof ev);
      const char* name = buffer_.data() + off + sizeof ev;
      const size_t name_len = ::strnlen(name, ev.len);
      off += sizeof ev + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) {
        changes.push_back({ChangeKind::kOverflow, false, {}, {}, {}});
        continue;
      }
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) continue;
      const size_t tree = it->second.tree;
      if (ev.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (it->second.top && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)))
          changes.push_back({ChangeKind::kLost, true, roots_[tree].given, {}, {}});
        if (ev.mask & IN_IGNORED) {
          watches_.erase(it);
          --trees_[tree].watched;
        }
        continue;
      }
      Change c;
      c.directory = (ev.mask & IN_ISDIR) != 0;
      c.path = it->second.path;
      c.path.append(name, name_len);
      const bool enters = c.directory && (name[0] != '.' || options_.walk_all);
      if (ev.mask & IN_MOVED_FROM) {
        c.kind = ChangeKind::kDeleted;  // out of the trees, unless its other half comes
        moved_from[ev.cookie] = changes.size();
      } else if (ev.mask & IN_MOVED_TO) {
        if (auto from = moved_from.find(ev.cookie); from != moved_from.end()) {
          Change& old = changes[from->second];
          old.kind = ChangeKind::kMoved;
          old.from = std::move(old.path);
          old.path = std::move(c.path);
          moved_from.erase(from);
          if (old.directory) rename_watches(old.from + "/", old.path + "/");
          continue;
        }
        c.kind = ChangeKind::kCreated;
      } else if (ev.mask & IN_CREATE) {
        c.kind = ChangeKind::kCreated;
      } else if (ev.mask & IN_DELETE) {
        c.kind = ChangeKind::kDeleted;
      } else if (ev.mask & IN_MODIFY) {
        c.kind = ChangeKind::kModified;
      } else {
        c.kind = ChangeKind::kAttributes;
      }
      const bool watch = enters && c.kind == ChangeKind::kCreated;
      const std::string dir = watch ? c.path : std::string();
      changes.push_back(std::move(c));
      if (watch) watch_new(tree, dir, changes);
    }
    if (found_lost_) {
      changes.push_back({ChangeKind::kOverflow, false, {}, {}, {}});
      found_lost_ = false;
    }
    return 0;
  }

  void rename_watches(const std::string& from, const std::string& to) {
    for (auto& [wd, w] : watches_)
      if (w.path.starts_with(from)) w.path = to + w.path.substr(from.size());
  }

  struct Watch {
    size_t tree = 0;
    std::string path;  // ending in the separator
    bool top = false;
  };

  FollowOptions options_;
  std::vector<Root> roots_;
  std::vector<FollowedTree> trees_;
  OwnedFd signal_fd_;
  OwnedFd fan_fd_;
  OwnedFd in_fd_;
  sigset_t old_mask_{};
  bool signals_held_ = false;
  int64_t self_ = 0;
  std::vector<char> buffer_;
  std::unordered_map<std::string, std::string> known_dirs_;
  std::unordered_map<int64_t, ChangeProcess> batch_processes_;  // of one read
  std::unordered_map<int64_t, std::string> users_;
  std::unordered_map<int, Watch> watches_;
  unsigned long long watch_limit_ = ~0ull;
  bool found_lost_ = false;
};

}  // namespace

std::unique_ptr<ChangeStream> PosixPlatform::follow_changes(
    const std::vector<std::string>& directories, const FollowOptions& options, int& err) {
  auto stream = std::make_unique<PosixChangeStream>();
  err = stream->start(directories, options);
  if (err != 0) return nullptr;
  return stream;
}

}  // namespace zantor::posix
