// The platform on POSIX: files of the program's own (configuration, image, report and
// change data file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

  int write(std::string_view bytes) override {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return 0;
  }

  int sync() override { return ::fsync(fd_) == 0 ? 0 : errno; }

  int close() override {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

bool PosixPlatform::exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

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

std::unique_ptr<OutputFile> PosixPlatform::create_unique(const std::string& dir, std::string& path,
                                          int& err) {
  std::string name = dir + "zantor-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  err = 0;
  path = name;
  return std::make_unique<PosixOutputFile>(fd);
}

int PosixPlatform::set_default_mode(const std::string& path) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return ::chmod(path.c_str(), 0666 & ~mask) == 0 ? 0 : errno;
}

int PosixPlatform::rename_file(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixPlatform::remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace zantor::posix
