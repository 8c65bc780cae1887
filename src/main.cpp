#include "platform.h"
#include "zantor.h"

int main(int argc, char** argv) {
  // run() turns every failure into a message and status 1, a want of memory included;
  // this is the last guard, for one that strikes while the failure itself is reported.
  try {
    auto platform = zantor::make_posix_platform();
    return zantor::run(*platform, argc, argv);
  } catch (...) {
    return 1;
  }
}
