#include "changes.h"

#include "settings.h"

namespace zantor {

unsigned differing_fields(const FileEntry& previous, const FileEntry& current) {
  unsigned fields = 0;
  if (previous.size != current.size) fields |= kDiffersSize;
  if (previous.wr_time != current.wr_time || previous.wr_date != current.wr_date)
    fields |= kDiffersTime;
  if ((previous.attrib & 0x7f) != (current.attrib & 0x7f)) fields |= kDiffersAttributes;
  // Gaining or losing a checksum is no change by itself.
  if ((previous.attrib & ATTRIB_HAS_CRC) && (current.attrib & ATTRIB_HAS_CRC) &&
      previous.crc != current.crc)
    fields |= kDiffersCrc;
  return fields;
}

bool entries_differ(const FileEntry& previous, const FileEntry& current) {
  return differing_fields(previous, current) != 0;
}

int complete_run_status(const RunSettings& settings, const ChangeLists* changes) {
  if (settings.changeStatus == 0 || changes == nullptr) return 0;
  const bool listed = !changes->addedList.empty() || !changes->deletedList.empty() ||
                      !changes->changedList.empty();
  return listed ? settings.changeStatus : 0;
}

}  // namespace zantor
