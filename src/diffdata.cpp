#include "platform.h"
#include "report.h"

namespace zantor {

Status writediffdata(Platform& platform, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes) {
  (void)platform;
  (void)changes;
  (void)dupes;
  return Status::ok();
}

}  // namespace zantor
