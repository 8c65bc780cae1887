// zantor-dump's main(): the POSIX platform, and standard error for its messages.
#include <cstdio>
#include <new>
#include <string_view>

#include "dump/dump.h"
#include "platform/platform.h"
#include "text/display.h"

int main(int argc, char** argv) {
  auto platform = zantor::make_posix_platform();
  auto to_stderr = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
  int status = 1;
  try {
    status = zantor::run_dump(*platform, *platform, argc, argv, to_stderr,
                              zantor::locale_charset(*platform));
  } catch (const std::bad_alloc&) {
    // A want of memory while reading a file is that file's message; this is the last
    // guard, for one before any file.
    to_stderr("zantor-dump: not enough memory\n");
    return 1;
  }
  // The platform writes standard output through stdio: a listing that could not be
  // written in full (a full disk) must not end with status 0.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    to_stderr("zantor-dump: error writing standard output\n");
    return 1;
  }
  return status;
}
