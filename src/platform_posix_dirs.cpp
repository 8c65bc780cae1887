// The platform on POSIX: listing directories for the walk, and opening files for their
// checksums while no other process writes to them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform_posix.h"

namespace zantor::posix {

namespace {

bool same_contents_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A regular file open read-only, under a read lease where one could be had. While the
// lease is held, another process that opens the file for writing waits until it is
// released (or the kernel's lease-break time runs out).
class PosixLockedInput final : public LockedInput {
 public:
  PosixLockedInput(int fd, bool leased, const struct stat& opened)
      : fd_(fd), leased_(leased), opened_(opened) {}
  ~PosixLockedInput() override {
    if (leased_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }

  uint64_t length() override { return static_cast<uint64_t>(opened_.st_size); }

  size_t read(char* buffer, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::read(fd_, buffer + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

  bool unchanged() override {
    // A lease that is no longer whole means a writer has asked for the file: it may
    // have been let in after the break time ran out.
    if (leased_ && ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return false;
    struct stat now;
    return ::fstat(fd_, &now) == 0 && same_contents_state(opened_, now);
  }

 private:
  int fd_;
  bool leased_;
  struct stat opened_;
};

}  // namespace

bool PosixPlatform::read_directory(const std::string& dir,
                    const std::function<bool(const DirEntryView&)>& visit) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  const int dfd = ::dirfd(d);
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      complete = errno == 0;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // One lstat per entry, relative to the open directory; an entry that vanished
    // since the directory was read is passed over.
    struct stat st;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntryView v;
    v.name = name;
    v.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    pack_time(st.st_mtime, v.wr_date, v.wr_time);
    if (S_ISDIR(st.st_mode)) v.attrib |= kAttrDirectory;
    if ((st.st_mode & S_IWUSR) == 0) v.attrib |= kAttrReadOnly;
    if (name[0] == '.') v.attrib |= kAttrHidden;
    if (!visit(v)) break;
  }
  ::closedir(d);
  return complete;
}

std::unique_ptr<LockedInput> PosixPlatform::open_deny_write(const std::string& path) {
  // Device nodes are not opened at all: opening one can have effects of its own.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // Non-blocking, so that a FIFO put in the file's place or a file under another
  // process's lease can never hold the run up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  bool leased = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    leased = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ::close(fd);  // open for writing by another process
    return nullptr;
  }
  // Without a lease (not the file's owner, a file system without leases) the read
  // goes on, watched only by comparing the file's state before and after it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixLockedInput>(fd, leased, st);
}

}  // namespace zantor::posix
