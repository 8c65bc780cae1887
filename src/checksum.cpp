// File checksums: the CRC-32 of the files that CRCSCAN chooses.
#include <cerrno>
#include <memory>
#include <new>

#include "crc32.h"
#include "image.h"
#include "patmat.h"
#include "platform.h"
#include "progress.h"

namespace zantor {

char* allocate_crc_buffer(size_t size) { return new (std::nothrow) char[size]; }

Status filecrc(Platform& platform, const std::string& path, uint32_t& crc, bool& have,
               CrcBufferAllocator allocate) {
  crc = 0;
  have = false;
  std::unique_ptr<LockedInput> in = platform.open_deny_write(path);
  if (!in) return Status::ok();

  // The length measured now, not the size the scan recorded, decides what is read.
  const uint64_t length = in->length();
  uint32_t value = 0;
  uint64_t total = 0;
  if (length <= CRC_WHOLE_FILE_LIMIT) {
    const auto size = static_cast<size_t>(length);
    std::unique_ptr<char[]> buffer(allocate(size));
    if (!buffer) return error(ENOMEM, "on CRC buffer allocation (file " + path + ")");
    size_t got = in->read(buffer.get(), size);
    value = crc32_update(value, buffer.get(), got);
    total = got;
  } else {
    std::unique_ptr<char[]> buffer(allocate(CRC_BLOCK_SIZE));
    if (!buffer) return error(ENOMEM, "on CRC buffer block allocation (file " + path + ")");
    while (size_t got = in->read(buffer.get(), CRC_BLOCK_SIZE)) {
      value = crc32_update(value, buffer.get(), got);
      total += got;
    }
  }
  // A short read (a read error) or a file that changed meanwhile would give a
  // checksum of contents the file never had.
  if (total != length || !in->unchanged()) return Status::ok();
  crc = value;
  have = true;
  return Status::ok();
}

Status crcimage(Platform& platform, Image& current, const std::vector<std::string>& crcList,
                ProgressLine& progress, CrcBufferAllocator allocate) {
  for (FileEntry& entry : current.entries) {
    const std::string upper = upper_ascii(entry.name);
    for (const std::string& pattern : crcList) {
      if (patmat(upper.c_str(), pattern.c_str()) == 0) continue;
      if (entry.size == 0) continue;
      progress.printcdir(entry.name);
      uint32_t crc = 0;
      bool have = false;
      if (Status s = filecrc(platform, std::string(entry.name), crc, have, allocate); s.failed())
        return s;
      if (have) {
        entry.crc = crc;
        entry.attrib |= ATTRIB_HAS_CRC;
      }
      break;
    }
  }
  return Status::ok();
}

}  // namespace zantor
