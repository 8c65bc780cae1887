// The platform on POSIX: the administrator's paths, resolved one component at a time.
//
// The run is root's, over trees that other users own. A path that the administrator
// wrote may pass through directories those users own; they may put a symbolic link in
// any of them at any moment. Such a link is never followed: only links that root or the
// run's own user owns are (as the kernel's protected_symlinks does in sticky
// directories, but whatever that setting says and wherever the link is). Root's links
// are the system's own, so /dev/stdout keeps working.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <tuple>

#include "platform/posix/platform_posix.h"

namespace zantor::posix {

namespace {

constexpr long kProcSuperMagic = 0x9fa0;

// Where a path begins: the root for an absolute one, the current directory otherwise.
int open_start(bool absolute) {
  return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Adds the components of `text` in front of `rest`, in their order. A text ending in
// the separator names a directory: its last component is then ".".
void push_components(std::string_view text, std::deque<std::string>& rest) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t slash = text.find(kSeparator, at);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > at) parts.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty() || text.back() == kSeparator) parts.emplace_back(".");
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

bool on_procfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcSuperMagic;
}

}  // namespace

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) std::ignore = ::close(fd_);
  fd_ = fd;
}

int OwnedFd::close() {
  // Linux releases the descriptor even when close() fails (EINTR included): never again.
  const int fd = release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

LinkRule follow_link(const struct stat& st, int& links) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return LinkRule::kOthersLink;
  if (links >= kMaxLinks) return LinkRule::kTooMany;
  ++links;
  return LinkRule::kFollow;
}

int read_link_text(int at, char* text, size_t room, size_t& length) {
  const ssize_t n = ::readlinkat(at, "", text, room);
  if (n < 0) return errno;
  length = static_cast<size_t>(n);
  if (length == room) return ENAMETOOLONG;
  if (length == 0) return ENOENT;
  return 0;
}

int resolve_place(const std::string& path, bool follow_last, Place& place) {
  place.kernel_link = false;
  place.others_link = false;
  place.name.clear();
  // Not the current directory: a path the administrator left empty names no file.
  if (path.empty()) return ENOENT;
  OwnedFd dir(open_start(!path.empty() && path[0] == kSeparator));
  if (dir.get() < 0) return errno;
  std::deque<std::string> rest;
  push_components(path, rest);
  int links = 0;

  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (!last && name == ".") continue;

    // Looked at through a descriptor of the name itself, so that the owner checked is
    // that of the very link whose text is then read.
    OwnedFd at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0) {
      // A last component that is not there (yet) is for the caller's open to meet.
      if (!last) return errno;
      rest.push_back(std::move(name));
      break;
    }
    if (!S_ISLNK(st.st_mode) || (last && !follow_last)) {
      if (last) {
        rest.push_back(std::move(name));
        break;
      }
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      dir.reset(at.release());
      continue;
    }

    // A symbolic link.
    switch (follow_link(st, links)) {
      case LinkRule::kFollow:
        break;
      case LinkRule::kOthersLink:
        place.others_link = true;
        return ELOOP;
      case LinkRule::kTooMany:
        return ELOOP;
    }
    if (on_procfs(at.get())) {
      // Its text (such as "pipe:[1234]") names nothing: the kernel follows it.
      if (last) {
        place.kernel_link = true;
        rest.push_back(std::move(name));
        break;
      }
      OwnedFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (next.get() < 0) return errno;
      dir.reset(next.release());
      continue;
    }
    char text[PATH_MAX];
    size_t length = 0;
    if (int err = read_link_text(at.get(), text, sizeof text, length); err != 0) return err;
    if (text[0] == kSeparator) {
      dir.reset(open_start(true));
      if (dir.get() < 0) return errno;
    }
    push_components(std::string_view(text, length), rest);
  }
  if (rest.empty()) return ENOENT;  // not reached: the loop ends on the last name
  place.name = std::move(rest.back());
  place.dir.reset(dir.release());
  return 0;
}

int open_place(const std::string& path, int flags, unsigned mode, bool* kernel_link) {
  // A link put in the last component's place after it was looked at makes the open fail
  // with ELOOP; the path is then looked at again, a few times at most.
  for (int attempt = 0;; ++attempt) {
    Place place;
    if (int err = resolve_place(path, true, place); err != 0) {
      errno = err;
      return -1;
    }
    if (kernel_link != nullptr) *kernel_link = place.kernel_link;
    const int nofollow = place.kernel_link ? 0 : O_NOFOLLOW;
    int fd = -1;
    do {
      fd = ::openat(place.dir.get(), place.name.c_str(), flags | nofollow | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ELOOP || attempt == 3) return fd;
  }
}

void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Fails only for a descriptor that is not open; a write to a file left non-blocking
  // would then fail and be reported like any other.
  if (flags != -1 && (flags & O_NONBLOCK) != 0)
    std::ignore = ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace zantor::posix
