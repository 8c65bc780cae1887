// A library for end-to-end tests, loaded into the program with LD_PRELOAD: fsync() and
// fdatasync() fail with EIO for every file whose path holds the text of the environment
// variable ZANTOR_FAIL_FSYNC, and for the directory whose path is the text of
// ZANTOR_FAIL_DIRSYNC, as a disk that cannot write would make them fail; every other file
// is flushed by the C library's own functions. And an open of a place (O_PATH) of the name
// ZANTOR_FAIL_PLACE fails with the errno value ZANTOR_FAIL_PLACE_ERRNO, as a process out of
// descriptors would see it. Built only with the tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether the file open at `fd` is one whose flush is to fail.
bool fails(int fd) {
  const char* wanted = std::getenv("ZANTOR_FAIL_FSYNC");
  const char* directory = std::getenv("ZANTOR_FAIL_DIRSYNC");
  const bool files = wanted != nullptr && *wanted != '\0';
  if (!files && (directory == nullptr || *directory == '\0')) return false;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char path[4096];
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  if (files && std::strstr(path, wanted) != nullptr) return true;
  struct stat st;
  return directory != nullptr && std::strcmp(path, directory) == 0 && ::fstat(fd, &st) == 0 &&
         S_ISDIR(st.st_mode);
}

using SyncFunction = int (*)(int);

int call_next(const char* name, int fd) {
  auto next = reinterpret_cast<SyncFunction>(::dlsym(RTLD_NEXT, name));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return call_next("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return call_next("fdatasync", fd);
}

namespace {

// Whether the open of `name` with `flags` is one that is to fail; its errno value then.
int place_fails(const char* name, int flags) {
  const char* wanted = std::getenv("ZANTOR_FAIL_PLACE");
  const char* err = std::getenv("ZANTOR_FAIL_PLACE_ERRNO");
  if (wanted == nullptr || err == nullptr || (flags & O_PATH) == 0 || name == nullptr) return 0;
  return std::strcmp(name, wanted) == 0 ? std::atoi(err) : 0;
}

using OpenatFunction = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" int openat(int dir, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (const int err = place_fails(name, flags); err != 0) {
    errno = err;
    return -1;
  }
  auto next = reinterpret_cast<OpenatFunction>(::dlsym(RTLD_NEXT, "openat"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(dir, name, flags, mode);
}
