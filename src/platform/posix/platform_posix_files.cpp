// The platform on POSIX: files of the program's own (configuration, image and its lock,
// report, JSON report and change data file).
//
// Every path is resolved by resolve_place() (platform_posix_paths.cpp): a symbolic link
// is followed only where root or the run's own user owns it. None of the files is changed
// through its path once it has been created: modes are set and contents written through
// descriptors, so that a name swapped for a symbolic link in between leads nowhere. No
// open waits: FIFOs and devices are opened non-blocking, and made blocking once open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <utility>

#include "platform/posix/platform_posix.h"

namespace zantor::posix {

namespace {

class PosixOutputFile final : public OutputFile {
 public:
  // `lock_fd`, when given, holds a lock on the file until this object is destroyed,
  // close() or not.
  explicit PosixOutputFile(OwnedFd fd, OwnedFd lock_fd = OwnedFd())
      : lock_fd_(std::move(lock_fd)), fd_(std::move(fd)) {}

  [[nodiscard]] int write(std::string_view bytes) override {
    return write_all(fd_.get(), bytes) ? 0 : errno;
  }

  [[nodiscard]] int sync() override { return ::fsync(fd_.get()) == 0 ? 0 : errno; }

  [[nodiscard]] int close() override { return fd_.close(); }

 private:
  // Destroyed in reverse order: the file closed first, then its lock released.
  OwnedFd lock_fd_;
  OwnedFd fd_;
};

// The process's own standard output, reached through a path such as /dev/stdout: written
// through the same stream as every message, so that nothing is written twice at one
// place of the file it goes to, and the order stays.
class StandardOutputFile final : public OutputFile {
 public:
  explicit StandardOutputFile(PosixPlatform& platform) : platform_(platform) {}
  [[nodiscard]] int write(std::string_view bytes) override {
    platform_.out(bytes);
    return 0;  // a failure is kept by the stream and reported by close()
  }
  [[nodiscard]] int sync() override { return 0; }
  [[nodiscard]] int close() override { return platform_.check_out(); }

 private:
  PosixPlatform& platform_;
};

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(OwnedFd fd, FileId id) : fd_(std::move(fd)), id_(id) {}

  [[nodiscard]] int read(uint64_t offset, size_t limit, std::string& bytes) override {
    bytes.clear();
    char buffer[65536];
    while (bytes.size() < limit) {
      size_t want = sizeof buffer;
      if (limit - bytes.size() < want) want = limit - bytes.size();
      ssize_t n = ::pread(fd_.get(), buffer, want, static_cast<off_t>(offset + bytes.size()));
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

  void will_need() override {
    // Read ahead in the background; a file system that cannot is of no concern here.
    (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_WILLNEED);
  }

 private:
  OwnedFd fd_;
  FileId id_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(OwnedFd fd) : fd_(std::move(fd)) {}

 private:
  OwnedFd fd_;  // closing the last descriptor unlocks
};

// An error of renameat2() that says the call or its flag is not supported here.
bool unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// 0666 less the process's file creation mask: what a file made for others to read gets.
unsigned default_file_permissions() {
  mode_t mask = ::umask(0);
  std::ignore = ::umask(mask);  // gives back the 0 just set
  return 0666 & ~mask;
}

// The suffix of a temporary file's name (unique_name_for()): kUniqueSuffixLength fresh
// letters or digits; `attempt` tells the tries of one name apart.
std::string random_suffix(unsigned attempt) {
  static constexpr char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kUniqueSuffixLength];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Unlikely; the exclusive creation makes any name safe, a fresh one only saves tries.
    struct timespec now {};
    std::ignore = ::clock_gettime(CLOCK_REALTIME, &now);  // a zero time is a seed too
    uint64_t seed = static_cast<uint64_t>(::getpid()) * 2654435761u + attempt +
                    static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(now.tv_sec);
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<unsigned char>(seed >> 33);
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kChars[b % (sizeof kChars - 1)];
  return suffix;
}

// What is at `place`, a link itself and not its target.
// A file of lines, appended to: each write is one write() call, so that a line of this
// process and one of another appending to the same file never mix. A call the kernel
// takes only part of (a full disk, a signal in the middle of a large write to a pipe)
// is a failure: the rest written later could land after another process's line. The
// rest is offered once all the same, so that the failure is the kernel's own reason
// (ENOSPC, EDQUOT, EFBIG) rather than a guess, and a line cut short is completed where
// the system takes it.
static_assert(kWholeWriteBytes <= PIPE_BUF, "a batch of lines must be one atomic pipe write");
class LineOutputFile final : public OutputFile {
 public:
  // Writes to `fd`, or, when that holds none, to `unowned_fd` (standard output's,
  // which stays open). With `newline_first`, the first write begins with a newline.
  explicit LineOutputFile(OwnedFd fd, int unowned_fd = -1, bool newline_first = false)
      : fd_(std::move(fd)),
        raw_(fd_.valid() ? fd_.get() : unowned_fd),
        newline_first_(newline_first) {}

  [[nodiscard]] int write(std::string_view bytes) override {
    if (bytes.empty()) return 0;
    std::string with_newline;
    if (newline_first_) {
      with_newline = "\n";
      with_newline += bytes;
      bytes = with_newline;
    }
    ssize_t n = write_once(bytes);
    if (n < 0) return errno;  // nothing written: the line can go again
    newline_first_ = false;
    if (static_cast<size_t>(n) == bytes.size()) return 0;
    bytes.remove_prefix(static_cast<size_t>(n));
    n = write_once(bytes);
    return n < 0 ? errno : EIO;
  }

  [[nodiscard]] int sync() override { return ::fsync(raw_) == 0 ? 0 : errno; }

  [[nodiscard]] int close() override { return fd_.valid() ? fd_.close() : 0; }

 private:
  // One write() of `bytes`, begun again when a signal came before anything was written.
  ssize_t write_once(std::string_view bytes) {
    ssize_t n = -1;
    do {
      n = ::write(raw_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n;
  }

  OwnedFd fd_;
  int raw_;
  bool newline_first_;
};

int stat_at(const Place& place, struct stat& st) {
  return ::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                         : errno;
}

}  // namespace

int PosixPlatform::read_file(const std::string& path, std::string& bytes, size_t limit) {
  bytes.clear();
  OwnedFd fd(open_place(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errno;
  make_blocking(fd.get());
  char buffer[65536];
  int err = 0;
  while (bytes.size() < limit) {
    size_t want = sizeof buffer;
    if (limit - bytes.size() < want) want = limit - bytes.size();
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return err;
}

namespace {

// What the rule for outputs says of the file `st` describes, reached by its own name
// (not through a link of /proc, which leads to a descriptor of the process's own): a
// regular file is written only when the run's user owns it and it has one name, a FIFO
// only when root or the run's user owns it; anything else (a device) as it is.
OutputFault output_fault(const struct stat& st) {
  const uid_t me = ::geteuid();
  if (S_ISREG(st.st_mode)) {
    if (st.st_uid != me) return OutputFault::kOtherOwner;
    if (st.st_nlink > 1) return OutputFault::kSeveralNames;
  } else if (S_ISFIFO(st.st_mode) && st.st_uid != 0 && st.st_uid != me) {
    return OutputFault::kOtherOwner;
  }
  return OutputFault::kNone;
}

// The errno value with which an open refuses what output_fault() found.
int refusal_errno(OutputFault fault) {
  switch (fault) {
    case OutputFault::kNone:
      return 0;
    case OutputFault::kSeveralNames:
      return EMLINK;
    case OutputFault::kOthersLink:
      return ELOOP;
    case OutputFault::kOtherOwner:
      break;
  }
  return EPERM;
}

// The output at `path` opened with `flags`: made anew (O_CREAT | O_EXCL, mode 0600
// whatever the umask) when nothing is there, or, when something is, opened as it is
// (never O_CREAT, never O_TRUNC: nothing is changed before it is checked) and then
// checked on its descriptor by the rule for outputs. A file that comes or goes in
// between is tried again. `st` receives what was opened. An invalid descriptor with
// `err` set on failure; `err` is 0 otherwise.
OwnedFd open_output(const std::string& path, int flags, struct stat& st, int& err) {
  OwnedFd fd;
  bool kernel_link = false;
  bool made = false;
  for (int attempt = 0; !fd.valid() && attempt < 4; ++attempt) {
    fd.reset(open_place(path, flags | O_CREAT | O_EXCL, kOwnerOnly, &kernel_link));
    if (fd.valid()) {
      made = true;
      if (::fchmod(fd.get(), kOwnerOnly) != 0) {
        err = errno;
        return OwnedFd();
      }
      break;
    }
    if (errno != EEXIST) break;
    fd.reset(open_place(path, flags, 0, &kernel_link));
    if (!fd.valid() && errno != ENOENT) break;  // ENOENT: gone in between, try again
  }
  if (!fd.valid()) {
    err = errno;
    return OwnedFd();
  }
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return OwnedFd();
  }
  // A file made just now is the run's own; one reached through a link of /proc is a
  // descriptor of the process's own (its standard output), taken as it is.
  if (!made && !kernel_link) {
    if (int refused = refusal_errno(output_fault(st)); refused != 0) {
      err = refused;
      return OwnedFd();
    }
  }
  err = 0;
  return fd;
}

}  // namespace

std::unique_ptr<OutputFile> PosixPlatform::open_truncate(const std::string& path, int& err) {
  // A new file is the run's own, mode 0600 whatever the umask; one that exists keeps its
  // mode, and is emptied only once it is known to be one the run may write. A FIFO
  // without a reader fails at once (ENXIO) instead of waiting for one.
  struct stat st;
  OwnedFd fd = open_output(path, O_WRONLY | O_NONBLOCK | O_NOCTTY, st, err);
  if (!fd.valid()) return nullptr;
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    err = errno;
    return nullptr;
  }
  make_blocking(fd.get());
  return std::make_unique<PosixOutputFile>(std::move(fd));
}

std::unique_ptr<OutputFile> PosixPlatform::create_unique(const std::string& dir,
                                                         const std::string& name,
                                                         NewFilePermissions permissions,
                                                         std::string& path, int& err) {
  OwnedFd dir_fd(open_place(dir.empty() ? "." : dir, O_PATH | O_DIRECTORY));
  if (dir_fd.get() < 0) {
    err = errno;
    return nullptr;
  }
  const unsigned mode = permissions ? *permissions & 0777 : default_file_permissions();
  constexpr unsigned kTries = 100;
  for (unsigned tries = 0; tries < kTries; ++tries) {
    const std::string unique = unique_name_for(name, random_suffix(tries));
    OwnedFd fd(::openat(dir_fd.get(), unique.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      err = errno;
      return nullptr;
    }
    // Held under the lock while it exists: a run that sweeps temporary files left by
    // killed runs takes their lock first. Should one have removed this file before the
    // lock was taken here, the name no longer leads to it, and another is made.
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && errno != EWOULDBLOCK) {  // no locks here: no file is left either
      err = errno;
      std::ignore = ::unlinkat(dir_fd.get(), unique.c_str(), 0);  // best effort, as it failed
      return nullptr;
    }
    struct stat mine, named;
    if (locked != 0 || ::fstat(fd.get(), &mine) != 0 ||
        ::fstatat(dir_fd.get(), unique.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        id_of(mine) != id_of(named))
      continue;  // a sweeper has it, and removes it
    // Its final mode, whatever the umask, set through the descriptor before anything is
    // written.
    if (::fchmod(fd.get(), mode) != 0) {
      err = errno;
      std::ignore = ::unlinkat(dir_fd.get(), unique.c_str(), 0);  // best effort, as it failed
      return nullptr;
    }
    OwnedFd lock_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_fd.valid()) {
      err = errno;
      std::ignore = ::unlinkat(dir_fd.get(), unique.c_str(), 0);  // best effort, as it failed
      return nullptr;
    }
    err = 0;
    path = dir + unique;
    return std::make_unique<PosixOutputFile>(std::move(fd), std::move(lock_fd));
  }
  err = EEXIST;
  return nullptr;
}

int PosixPlatform::rename_file(const std::string& from, const std::string& to) {
  Place source, target;
  if (int err = resolve_place(from, false, source); err != 0) return err;
  if (int err = resolve_place(to, false, target); err != 0) return err;
  return ::renameat(source.dir.get(), source.name.c_str(), target.dir.get(),
                    target.name.c_str()) == 0
             ? 0
             : errno;
}

int PosixPlatform::remove_file(const std::string& path) {
  Place place;
  if (int err = resolve_place(path, false, place); err != 0) return err;
  return ::unlinkat(place.dir.get(), place.name.c_str(), 0) == 0 ? 0 : errno;
}

int PosixPlatform::remove_stale(const std::string& path) {
  Place place;
  if (int err = resolve_place(path, false, place); err != 0) return err;
  OwnedFd fd(::openat(place.dir.get(), place.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st, named;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  // Under its lock, and still the file at that name: no writer has it.
  if (int err = stat_at(place, named); err != 0) return err;
  if (id_of(named) != id_of(st)) return ESTALE;
  return ::unlinkat(place.dir.get(), place.name.c_str(), 0) == 0 ? 0 : errno;
}

int PosixPlatform::look_at_output(const std::string& path, OutputTarget& target) {
  target = OutputTarget();
  // The name itself first, then, for a link, what it leads to: each looked at through a
  // descriptor of its own (O_PATH: no FIFO or device is opened), so that the owner and
  // names checked are those of the very file found.
  Place place;
  if (int err = resolve_place(path, false, place); err != 0) {
    if (err != ELOOP || !place.others_link) return err;
    target.fault = OutputFault::kOthersLink;
    return 0;
  }
  OwnedFd at(::openat(place.dir.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!at.valid() || ::fstat(at.get(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISLNK(st.st_mode)) {
    target.kind = S_ISREG(st.st_mode) ? FileKind::kRegular : FileKind::kOther;
    if (S_ISREG(st.st_mode)) target.permissions = st.st_mode & 0777;
    target.fault = output_fault(st);
    return 0;
  }
  target.kind = FileKind::kOther;
  Place leads;
  if (int err = resolve_place(path, true, leads); err != 0) {
    if (err != ELOOP || !leads.others_link) return err;
    target.fault = OutputFault::kOthersLink;
    return 0;
  }
  // A link of /proc (/dev/stdout's): a descriptor of the process's own.
  if (leads.kernel_link) return 0;
  at.reset(::openat(leads.dir.get(), leads.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // A link that leads nowhere: the open of the output meets it.
  if (!at.valid() || ::fstat(at.get(), &st) != 0) return errno == ENOENT ? 0 : errno;
  target.fault = output_fault(st);
  return 0;
}

int PosixPlatform::sync_directory(const std::string& dir) {
  OwnedFd fd(open_place(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  // A directory the run's user may write but not read (a drop directory, 1733) cannot be
  // opened to be flushed by that user: nothing more can be done, as below.
  if (!fd.valid()) return errno == EACCES ? 0 : errno;
  // EINVAL: a file system that cannot flush a directory at all; nothing more can be done.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

std::unique_ptr<OutputFile> PosixPlatform::open_in_place(const std::string& path, int& err) {
  // Nothing is created (a link that leads nowhere makes no file where it points), and
  // nothing is emptied before it is known not to be standard output's own file.
  // Never waiting: a FIFO without a reader fails at once (ENXIO).
  bool kernel_link = false;
  OwnedFd fd(open_place(path, O_WRONLY | O_NOCTTY | O_NONBLOCK, 0, &kernel_link));
  if (!fd.valid()) {
    err = errno;
    return nullptr;
  }
  struct stat st, out_st;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  // Checked on the descriptor, before anything is emptied or written: what a link led
  // to may be another user's file.
  if (!kernel_link) {
    if (int refused = refusal_errno(output_fault(st)); refused != 0) {
      err = refused;
      return nullptr;
    }
  }
  make_blocking(fd.get());
  if (::fstat(STDOUT_FILENO, &out_st) == 0 && id_of(st) == id_of(out_st)) {
    err = 0;
    return std::make_unique<StandardOutputFile>(*this);
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    err = errno;
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixOutputFile>(std::move(fd));
}

std::unique_ptr<OutputFile> PosixPlatform::open_append(const std::string& path, int& err) {
  // As open_truncate(), without emptying anything: a new file is the run's own, mode
  // 0600 whatever the umask; one that exists is checked by the rule for outputs; a FIFO
  // without a reader fails at once (ENXIO).
  struct stat st, out_st;
  OwnedFd fd = open_output(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, st, err);
  if (!fd.valid()) return nullptr;
  make_blocking(fd.get());
  if (::fstat(STDOUT_FILENO, &out_st) == 0 && id_of(st) == id_of(out_st)) {
    // Standard output's own file: its descriptor's place is where the next message
    // goes, and a line written elsewhere in the file would be written over.
    flush_out();
    return std::make_unique<LineOutputFile>(OwnedFd(), STDOUT_FILENO);
  }
  // A regular file that ends within a line (one cut short by a full disk) gets a newline
  // before the first line, so that the lines written now are whole lines of their own.
  // The descriptor is for writing only: the file is read through a second open of the
  // same file, which needs read permission; without it the file is taken as it is.
  // A line that another writer is appending at this very moment can be seen in part (the
  // file's length grows page by page within one write): a cut line is one only when the
  // length stays as it was a while later, so that a run beside another does not add an
  // empty line after the other's whole one (unless that writer stalls for longer).
  char last = '\n';
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const std::string same = "/proc/self/fd/" + std::to_string(fd.get());
    OwnedFd reader(::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!reader.valid() || ::pread(reader.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') {
      const struct timespec pause = {0, 100 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      struct stat later;
      if (::fstat(fd.get(), &later) != 0 || later.st_size != st.st_size ||
          ::pread(reader.get(), &last, 1, st.st_size - 1) != 1)
        last = '\n';
    }
  }
  return std::make_unique<LineOutputFile>(std::move(fd), -1, last != '\n');
}

int PosixPlatform::resolve_link(const std::string& path, std::string& target) {
  std::string current = path;
  int links = 0;
  for (;;) {
    // The directories on the way are resolved by the rule for links; the last component
    // is looked at through a descriptor of its own, so that the owner checked is that of
    // the link read.
    Place place;
    if (int err = resolve_place(current, false, place); err != 0) {
      if (err == ENOENT) break;
      return err;
    }
    const int fd =
        ::openat(place.dir.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) break;
      return errno;
    }
    OwnedFd at(fd);
    struct stat st;
    if (::fstat(at.get(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) break;
    if (follow_link(st, links) != LinkRule::kFollow) return ELOOP;
    char buffer[PATH_MAX];
    size_t length = 0;
    if (int err = read_link_text(at.get(), buffer, sizeof buffer, length); err != 0) return err;
    const std::string link(buffer, length);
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
  Place place;
  if (int e = resolve_place(path, false, place); e != 0) {
    err = e;
    return nullptr;
  }
  OwnedFd fd(::openat(place.dir.get(), place.name.c_str(),
                      O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    err = errno;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    return nullptr;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    err = errno == EAGAIN ? EWOULDBLOCK : errno;
    return nullptr;
  }
  err = 0;
  return std::make_unique<PosixFileLock>(std::move(fd));
}

std::unique_ptr<InputFile> PosixPlatform::open_regular(const std::string& path, FileKind& kind,
                                                       int& err) {
  err = 0;
  kind = FileKind::kMissing;
  // Look first: a device or FIFO is never opened at all.
  Place place;
  struct stat st;
  if (int e = resolve_place(path, false, place); e != 0 || (e = stat_at(place, st)) != 0) {
    if (e != ENOENT) err = e;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    kind = FileKind::kOther;
    return nullptr;
  }
  // Then open without following a link or waiting, and look again at what was opened:
  // the name may have been given to something else in between.
  OwnedFd fd(::openat(place.dir.get(), place.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP)
      kind = FileKind::kOther;
    else if (errno != ENOENT)
      err = errno;
    return nullptr;
  }
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    kind = FileKind::kOther;
    return nullptr;
  }
  kind = FileKind::kRegular;
  return std::make_unique<PosixInputFile>(std::move(fd), id_of(st));
}

int PosixPlatform::file_id(const std::string& path, FileId& id) {
  Place place;
  struct stat st;
  if (int err = resolve_place(path, false, place); err != 0) return err;
  if (int err = stat_at(place, st); err != 0) return err;
  id = id_of(st);
  return 0;
}

int PosixPlatform::rename_noreplace(const std::string& from, const std::string& to) {
  Place source, target;
  if (int err = resolve_place(from, false, source); err != 0) return err;
  if (int err = resolve_place(to, false, target); err != 0) return err;
  const int from_dir = source.dir.get(), to_dir = target.dir.get();
  const char* from_name = source.name.c_str();
  const char* to_name = target.name.c_str();
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return 0;
  if (!unsupported(errno)) return errno;
  // A file system without that rename: a hard link is refused just as well when the name
  // is taken.
  if (::linkat(from_dir, from_name, to_dir, to_name, 0) == 0) {
    // The file is in place; its old name, should it stay, is a temporary one that a later
    // run sweeps.
    std::ignore = ::unlinkat(from_dir, from_name, 0);
    return 0;
  }
  if (errno == EEXIST || !(errno == EPERM || unsupported(errno))) return errno;
  // Nor hard links (FAT): look, then rename.
  struct stat st;
  if (int err = stat_at(target, st); err == 0) return EEXIST;
  else if (err != ENOENT) return err;
  return ::renameat(from_dir, from_name, to_dir, to_name) == 0 ? 0 : errno;
}

int PosixPlatform::list_names(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  OwnedFd fd(open_place(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  if (!fd.valid()) return errno;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return errno;
  std::ignore = fd.release();  // the stream owns it now: closedir() closes it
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
  std::ignore = ::closedir(d);  // only read from: nothing to lose
  return err;
}

namespace {

class PosixSequentialInput final : public SequentialInput {
 public:
  PosixSequentialInput(OwnedFd fd, std::optional<uint64_t> length)
      : fd_(std::move(fd)), length_(length) {}

  [[nodiscard]] int read(size_t limit, std::string& bytes) override {
    bytes.clear();
    bytes.resize(limit);
    size_t got = 0;
    while (got < limit) {
      ssize_t n = ::read(fd_.get(), bytes.data() + got, limit - got);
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
  OwnedFd fd_;
  std::optional<uint64_t> length_;
};

}  // namespace

std::unique_ptr<SequentialInput> PosixPlatform::open_sequential(const std::string& path,
                                                                int& err) {
  // Resolved and opened as read_file() opens: links by the rule for the administrator's
  // paths, and a FIFO without a writer never waited for.
  OwnedFd fd(open_place(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    err = errno;
    return nullptr;
  }
  make_blocking(fd.get());
  struct stat st;
  std::optional<uint64_t> length;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    length = static_cast<uint64_t>(st.st_size);
  err = 0;
  return std::make_unique<PosixSequentialInput>(std::move(fd), length);
}

int PosixPlatform::read_key_file(const std::string& path, std::string& key,
                                 KeyFileFault& fault) {
  key.clear();
  fault = KeyFileFault::kNone;
  Place place;
  if (int err = resolve_place(path, false, place); err != 0) return err;
  // Looked at first, so that nothing but a regular file is ever opened (a device's open
  // may do something); then opened without following a link, and checked again on the
  // descriptor, for whatever was put at the name in between.
  struct stat st;
  if (int err = stat_at(place, st); err != 0) return err;
  auto refuse = [&fault](const struct stat& at) {
    if (S_ISLNK(at.st_mode))
      fault = KeyFileFault::kLink;
    else if (!S_ISREG(at.st_mode))
      fault = KeyFileFault::kNotRegular;
    else if (at.st_uid != ::geteuid())
      fault = KeyFileFault::kOtherOwner;
    else if ((at.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
      fault = KeyFileFault::kOpenToOthers;
    else if (at.st_size == 0)
      fault = KeyFileFault::kEmpty;
    else if (static_cast<uint64_t>(at.st_size) > kMaxKeyFileSize)
      fault = KeyFileFault::kTooLong;
    return fault != KeyFileFault::kNone;
  };
  if (refuse(st)) return 0;
  OwnedFd fd;
  do {
    fd.reset(::openat(place.dir.get(), place.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    if (errno != ELOOP) return errno;
    fault = KeyFileFault::kLink;
    return 0;
  }
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (refuse(st)) return 0;
  // One byte more than a key may have tells a file grown since it was looked at.
  char buffer[kMaxKeyFileSize + 1];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) fault = KeyFileFault::kEmpty;
  if (got > kMaxKeyFileSize) fault = KeyFileFault::kTooLong;
  if (fault == KeyFileFault::kNone) key.assign(buffer, got);
  return 0;
}

}  // namespace zantor::posix
