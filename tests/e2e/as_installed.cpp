// as_installed SOURCE=TARGET... -- PROGRAM [ARG...]: runs PROGRAM in a mount namespace of
// its own, each SOURCE directory bound over the TARGET directory in the order given, so
// that a program staged by `cmake --install` with DESTDIR runs from where it was built to
// be installed, over copies of the system's trees, and nothing on the machine changes:
// the mounts go with the namespace when the program ends. A later pair may bind over a
// directory the program's libraries come from (/usr/lib): it is made last, just before the
// program starts. STATE_DIRECTORY is unset, as for a run outside systemd. Exit status 127
// when the namespace or a mount cannot be made or the program cannot be started.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int first_program = 1;
  while (first_program < argc && std::strcmp(argv[first_program], "--") != 0) ++first_program;
  if (first_program + 1 >= argc) {
    std::fprintf(stderr, "usage: as_installed SOURCE=TARGET... -- PROGRAM [ARG...]\n");
    return 127;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "as_installed: no mount namespace: %s\n", std::strerror(errno));
    return 127;
  }
  // Nothing mounted here reaches the namespace the program was started from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "as_installed: mounts not made private: %s\n", std::strerror(errno));
    return 127;
  }
  for (int i = 1; i < first_program; ++i) {
    const std::string pair = argv[i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "as_installed: not SOURCE=TARGET: %s\n", argv[i]);
      return 127;
    }
    const std::string source = pair.substr(0, eq);
    const std::string target = pair.substr(eq + 1);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      std::fprintf(stderr, "as_installed: %s over %s: %s\n", source.c_str(), target.c_str(),
                   std::strerror(errno));
      return 127;
    }
  }
  ::unsetenv("STATE_DIRECTORY");
  ::execv(argv[first_program + 1], argv + first_program + 1);
  std::fprintf(stderr, "as_installed: %s: %s\n", argv[first_program + 1], std::strerror(errno));
  return 127;
}
