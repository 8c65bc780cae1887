// The platform on POSIX: files of the program's own (configuration, image and its lock,
// report, JSON report and change data file).
//
// None of them is changed through its path once it has been created: modes are set and
// contents written through descriptors, so that a name swapped for a symbolic link in
// between leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform_posix.h"

namespace zantor::posix {

namespace {

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int write(std::string_view bytes) override { return write_all(fd_, bytes) ? 0 : errno; }

  int sync() override { return ::fsync(fd_) == 0 ? 0 : errno; }

  int close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The process's own standard output, reached through a path such as /dev/stdout: written
// through the same stream as every message, so that nothing is written twice at one
// place of the file it goes to, and the order stays.
class StandardOutputFile final : public OutputFile {
 public:
  explicit StandardOutputFile(PosixPlatform& platform) : platform_(platform) {}
  int write(std::string_view bytes) override {
    platform_.out(bytes);
    return 0;  // a failure is kept by the stream and reported by close()
  }
  int sync() override { return 0; }
  int close() override { return platform_.check_out(); }

 private:
  PosixPlatform& platform_;
};

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(int fd, FileId id) : fd_(fd), id_(id) {}
  ~PosixInputFile() override { ::close(fd_); }

  int read(uint64_t offset, size_t limit, std::string& bytes) override {
    bytes.clear();
    char buffer[65536];
    while (bytes.size() < limit) {
      size_t want = sizeof buffer;
      if (limit - bytes.size() < want) want = limit - bytes.size();
      ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(offset + bytes.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return 0;
  }

  FileId id() override { return id_; }

 private:
  int fd_;
  FileId id_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }  // closing the last descriptor unlocks

 private:
  int fd_;
};

// An error of renameat2() that says the call or its flag is not supported here.
bool unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// 0666 less the process's file creation mask: what a file made for others to read gets.
unsigned default_file_permissions() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

int PosixPlatform::read_file(const std::string& path, std::string& bytes, size_t limit) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  int err = 0;
  while (bytes.size() < limit) {
    size_t want = sizeof buffer;
    if (limit - bytes.size() < want) want = limit - bytes.size();
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

std::unique_ptr<OutputFile> PosixPlatform::open_truncate(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixOutputFile>(fd);
}

std::unique_ptr<OutputFile> PosixPlatform::create_unique(const std::string& dir,
                                                         const std::string& name,
                                                         NewFilePermissions permissions,
                                                         std::string& path, int& err) {
  std::string unique = dir + "." + name + ".XXXXXX";
  int fd = ::mkostemp(unique.data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  const unsigned mode = permissions ? *permissions & 0777 : default_file_permissions();
  // Through the descriptor: the name may already lead somewhere else.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(unique.c_str());
    return nullptr;
  }
  err = 0;
  path = unique;
  return std::make_unique<PosixOutputFile>(fd);
}

int PosixPlatform::rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixPlatform::remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixPlatform::file_kind(const std::string& path, FileKind& kind, unsigned& permissions) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    kind = FileKind::kMissing;
    permissions = default_file_permissions();
    return 0;
  }
  kind = S_ISREG(st.st_mode) ? FileKind::kRegular : FileKind::kOther;
  permissions = st.st_mode & 0777;
  return 0;
}

std::unique_ptr<OutputFile> PosixPlatform::open_in_place(const std::string& path, int& err) {
  // Nothing is created (a link that leads nowhere makes no file where it points), and
  // nothing is emptied before it is known not to be standard output's own file.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  struct stat st, out_st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  if (::fstat(STDOUT_FILENO, &out_st) == 0 && id_of(st) == id_of(out_st)) {
    ::close(fd);
    err = 0;
    return std::make_unique<StandardOutputFile>(*this);
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixOutputFile>(fd);
}

int PosixPlatform::resolve_link(const std::string& path, std::string& target) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string current = path;
  for (int links = 0;; ++links) {
    // One look at each name: what is not a link (EINVAL) or not there ends the chain.
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) break;
      return errno;
    }
    if (links == kMaxLinks) return ELOOP;
    if (static_cast<size_t>(n) == sizeof buffer) return ENAMETOOLONG;
    std::string link(buffer, static_cast<size_t>(n));
    if (link.empty()) return ENOENT;
    if (link[0] == kSeparator) {
      current = link;
    } else {
      size_t slash = current.rfind(kSeparator);
      current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
    }
  }
  target = current;
  return 0;
}

std::unique_ptr<FileLock> PosixPlatform::lock_file(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    ::close(fd);
    return nullptr;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    err = errno == EAGAIN ? EWOULDBLOCK : errno;
    ::close(fd);
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixFileLock>(fd);
}

std::unique_ptr<InputFile> PosixPlatform::open_regular(const std::string& path, FileKind& kind,
                                                       int& err) {
  err = 0;
  kind = FileKind::kMissing;
  // Look first: a device or FIFO is never opened at all.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) err = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    kind = FileKind::kOther;
    return nullptr;
  }
  // Then open without following a link or waiting, and look again at what was opened:
  // the name may have been given to something else in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      kind = FileKind::kOther;
    else if (errno != ENOENT)
      err = errno;
    return nullptr;
  }
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    kind = FileKind::kOther;
    ::close(fd);
    return nullptr;
  }
  kind = FileKind::kRegular;
  return std::make_unique<PosixInputFile>(fd, id_of(st));
}

int PosixPlatform::file_id(const std::string& path, FileId& id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  id = id_of(st);
  return 0;
}

int PosixPlatform::rename_noreplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  // A file system without that rename: a hard link is refused just as well when the name
  // is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST || !(errno == EPERM || unsupported(errno))) return errno;
  // Nor hard links (FAT): look, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixPlatform::list_names(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return err;
}

namespace {

class PosixSequentialInput final : public SequentialInput {
 public:
  PosixSequentialInput(int fd, std::optional<uint64_t> length) : fd_(fd), length_(length) {}
  ~PosixSequentialInput() override { ::close(fd_); }

  int read(size_t limit, std::string& bytes) override {
    bytes.clear();
    bytes.resize(limit);
    size_t got = 0;
    while (got < limit) {
      ssize_t n = ::read(fd_, bytes.data() + got, limit - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        bytes.resize(got);
        return err;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return 0;
  }

  std::optional<uint64_t> length() override { return length_; }

 private:
  int fd_;
  std::optional<uint64_t> length_;
};

}  // namespace

std::unique_ptr<SequentialInput> PosixPlatform::open_sequential(const std::string& path,
                                                                int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  struct stat st;
  std::optional<uint64_t> length;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) length = static_cast<uint64_t>(st.st_size);
  err = 0;
  return std::make_unique<PosixSequentialInput>(fd, length);
}

}  // namespace zantor::posix
