#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "run/run.h"

namespace {

// Enough for the run's first steps and for the exception that reports a want of memory
// later (the C++ run-time sets aside a pool for such exceptions while the program is
// loaded, but where even that could not be had, a failed allocation could not be thrown
// and the program would abort).
constexpr size_t kStartingMemory = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // Too little memory to start at all: said without needing any, before anything is
  // looked at or changed.
  void* probe = std::malloc(kStartingMemory);
  if (probe == nullptr) {
    std::fputs("zantor: not enough memory to start\n", stderr);
    return 1;
  }
  std::free(probe);
  // run() turns every failure into a message and status 1, a want of memory included;
  // this is the last guard, for one that strikes while the failure itself is reported.
  try {
    auto platform = zantor::make_posix_platform();
    return zantor::run(*platform, argc, argv);
  } catch (...) {
    return 1;
  }
}
