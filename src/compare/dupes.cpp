#include "compare/dupes.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/platform.h"
#include "text/patmat.h"

namespace zantor {

namespace {

// The checksum an entry carries: its own when it has one, 0 (the CRC-32 of no bytes) for
// an empty file. False when it carries none.
bool carried_crc(const FileEntry& e, uint32_t& crc) {
  if (e.attrib & ATTRIB_HAS_CRC) {
    crc = e.crc;
    return true;
  }
  if (e.size == 0) {
    crc = 0;
    return true;
  }
  return false;
}

}  // namespace

int comparefname(const FileEntry& a, const FileEntry& b) {
  int c = base_name(a.name).compare(base_name(b.name));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool dupes_match(const FileEntry& a, const FileEntry& b, unsigned criteria) {
  if ((criteria & DUPE_SIZE) && a.size != b.size) return false;
  if ((criteria & DUPE_DATE) && a.wr_date != b.wr_date) return false;
  if ((criteria & DUPE_TIME) && a.wr_time != b.wr_time) return false;
  if ((criteria & DUPE_ATTR) && (a.attrib & 0x7f) != (b.attrib & 0x7f)) return false;
  if (criteria & DUPE_CRC) {
    // Without a checksum on both sides there is nothing to show the contents agree.
    uint32_t crc_a = 0, crc_b = 0;
    if (!carried_crc(a, crc_a) || !carried_crc(b, crc_b) || crc_a != crc_b) return false;
  }
  return true;
}

Status finddupes(StandardStreams& platform, Image& current, const RunSettings& settings,
                 const std::function<void()>& begun, std::vector<FileEntry>& duplicateList) {
  duplicateList.clear();
  try {
    duplicateList.reserve(current.entries.size());
  } catch (const std::bad_alloc&) {
    return error(ENOMEM, "on duplicate list memory allocation");
  }
  platform.out("Scaning for duplicates...\n");
  if (begun) begun();

  std::vector<FileEntry>& image = current.entries;
  // Stable: entries of one base name stay in full-path order.
  std::stable_sort(image.begin(), image.end(),
                   [](const FileEntry& a, const FileEntry& b) { return comparefname(a, b) < 0; });

  const std::vector<std::string>& excluded = settings.dupeExcludeList;
  const unsigned criteria = settings.dupeCriteria;
  size_t i = 0;
  while (i + 1 < image.size()) {
    const FileEntry& anchor = image[i];
    size_t j = i + 1;
    if (comparefname(anchor, image[j]) != 0 || isvalid(anchor.name, excluded) ||
        isvalid(image[j].name, excluded) || !dupes_match(anchor, image[j], criteria)) {
      ++i;
      continue;
    }
    duplicateList.push_back(anchor);
    duplicateList.push_back(image[j]);
    for (++j; j < image.size() && comparefname(anchor, image[j]) == 0; ++j) {
      if (!isvalid(image[j].name, excluded) && dupes_match(anchor, image[j], criteria))
        duplicateList.push_back(image[j]);
    }
    i = j;
  }
  return Status::ok();
}

}  // namespace zantor
