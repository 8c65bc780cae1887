#include "platform.h"
#include "zantor.h"

int main(int argc, char** argv) {
  auto platform = zantor::make_posix_platform();
  return zantor::run(*platform, argc, argv);
}
