// File checksums: the CRC-32 of the files that CRCSCAN chooses.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "crc32.h"
#include "display.h"
#include "image.h"
#include "patmat.h"
#include "platform.h"
#include "progress.h"
#include "scan.h"

namespace zantor {

char* allocate_crc_buffer(size_t size) { return new (std::nothrow) char[size]; }

Status filecrc(Platform& platform, const ScanRoot& root, std::string_view path, uint32_t& crc,
               bool& have, CrcBufferAllocator allocate) {
  crc = 0;
  have = false;
  if (!root.dir || !path.starts_with(root.directory)) return Status::ok();
  std::unique_ptr<LockedInput> in =
      platform.open_deny_write(*root.dir, path.substr(root.directory.size()));
  if (!in) return Status::ok();

  // The length measured now, not the size the scan recorded, decides what is read.
  const uint64_t length = in->length();
  uint32_t value = 0;
  if (length <= CRC_WHOLE_FILE_LIMIT) {
    const auto size = static_cast<size_t>(length);
    std::unique_ptr<char[]> buffer(allocate(size));
    if (!buffer) return error(ENOMEM, "on CRC buffer allocation (file " + shown(path) + ")");
    // A short read (a read error) would give a checksum of contents the file never had.
    if (in->read(0, buffer.get(), size) != size) return Status::ok();
    value = crc32_update(value, buffer.get(), size);
  } else {
    std::unique_ptr<char[]> buffer(allocate(CRC_BLOCK_SIZE));
    if (!buffer) return error(ENOMEM, "on CRC buffer block allocation (file " + shown(path) + ")");
    // The data is read block after block; the holes between (a sparse file's unwritten
    // parts) are zeros by definition and enter the checksum by arithmetic alone.
    uint64_t at = 0;
    while (at < length) {
      uint64_t start = 0, end = 0;
      in->next_data(at, start, end);
      start = std::clamp(start, at, length);
      end = end > start && end <= length ? end : length;
      value = crc32_zeros(value, start - at);
      for (at = start; at < end;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(CRC_BLOCK_SIZE, end - at));
        const size_t got = in->read(at, buffer.get(), want);
        if (got == 0) return Status::ok();  // a read error or a file cut short
        value = crc32_update(value, buffer.get(), got);
        at += got;
      }
    }
  }
  // A file that changed meanwhile would give a checksum of contents it never had.
  if (!in->unchanged()) return Status::ok();
  crc = value;
  have = true;
  return Status::ok();
}

Status crcimage(Platform& platform, Image& current, const ScanRoots& roots,
                const std::vector<std::string>& crcList, ProgressLine& progress,
                CrcBufferAllocator allocate) {
  for (FileEntry& entry : current.entries) {
    // Only what the walk saw as a regular file is ever opened: a link, FIFO, socket or
    // device is never read.
    if (!entry.regular || entry.size == 0 || entry.scan_root >= roots.size()) continue;
    const std::string upper = upper_ascii(entry.name);
    for (const std::string& pattern : crcList) {
      if (patmat(upper.c_str(), pattern.c_str()) == 0) continue;
      progress.printcdir(entry.name);
      uint32_t crc = 0;
      bool have = false;
      if (Status s = filecrc(platform, roots[entry.scan_root], entry.name, crc, have, allocate);
          s.failed())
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
