// refuse_syscall ERRNO NUMBER PROGRAM [ARG...]: runs PROGRAM under a system call filter
// that answers the system call NUMBER with the errno value ERRNO and lets every other
// call through, as a service manager's or a container's filter does for a call it does
// not know. The filter is the kernel's own (seccomp, in classic BPF), inherited by
// everything the program starts; exit status 127 when it cannot be installed or the
// program cannot be started.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kArch = AUDIT_ARCH_RISCV64;
#else
#error "refuse_syscall knows the audit architecture of x86-64, arm64 and riscv64 only"
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: refuse_syscall ERRNO NUMBER PROGRAM [ARG...]\n");
    return 127;
  }
  const auto err = static_cast<unsigned>(std::atoi(argv[1]));
  const auto number = static_cast<unsigned>(std::atoi(argv[2]));
  sock_filter filter[] = {
      // A call of another architecture is refused whole: its numbers mean other calls.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "refuse_syscall: no filter: %s\n", std::strerror(errno));
    return 127;
  }
  ::execv(argv[3], argv + 3);
  std::fprintf(stderr, "refuse_syscall: %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
