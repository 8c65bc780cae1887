// The floor of a walk: the least work one thread can do to list a tree and look at every
// entry, to measure zantor's walk against. getdents64 in 1 MiB blocks, one fstatat per
// entry (no link followed), subdirectories opened from their parent's descriptor; nothing
// sorted, nothing stored beyond the stack of open directories.
//
//   floor_walk DIR     prints "ENTRIES USER_SECONDS SYSTEM_SECONDS" of this process
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

constexpr size_t kBlock = 1 << 20;
uint64_t entries = 0;
int errors = 0;

// One block per depth, taken once and reused for every directory at that depth.
std::vector<std::unique_ptr<char[]>> blocks;

void walk(int dir, size_t depth) {
  if (blocks.size() <= depth) blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  char* block = blocks[depth].get();
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, block, kBlock);
    if (n <= 0) {
      if (n < 0) ++errors;
      return;
    }
    // Subdirectories are entered once this block is done with, so one buffer per level.
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(block + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st;
      if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++errors;
        continue;
      }
      ++entries;
      if (S_ISDIR(st.st_mode)) {
        const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          ++errors;
          continue;
        }
        walk(sub, depth + 1);
        close(sub);
      }
    }
  }
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_walk DIR\n");
    return 2;
  }
  const int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    std::fprintf(stderr, "floor_walk: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  walk(top, 0);
  close(top);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%llu %.3f %.3f\n", static_cast<unsigned long long>(entries), seconds(usage.ru_utime),
              seconds(usage.ru_stime));
  return errors == 0 ? 0 : 1;
}
