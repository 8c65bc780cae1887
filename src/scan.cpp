#include "scan.h"

#include <algorithm>

#include "platform.h"
#include "progress.h"

namespace zantor {

Status buildimage(Platform& platform, const RunSettings& settings, ProgressLine& progress,
                  Image& current) {
  (void)settings;
  platform.out("Building current image...\nScanning ");
  platform.flush_out();
  progress.savecursor();
  platform.out("\nSorting...\n");
  std::sort(current.entries.begin(), current.entries.end(), compare_less);
  return Status::ok();
}

}  // namespace zantor
