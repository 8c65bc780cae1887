#include "platform.h"
#include "report.h"

namespace zantor {

void finddupes(Platform& platform, Image& current, const RunSettings& settings,
               std::vector<FileEntry>& duplicateList) {
  (void)platform;
  (void)current;
  (void)settings;
  (void)duplicateList;
}

}  // namespace zantor
