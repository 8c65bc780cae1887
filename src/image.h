// The image store: checksums of chosen files, and the image file that carries the
// image from one run to the next.
//
// Image file layout, little-endian, no gaps:
//   header, 82 bytes: "ZANTOR\0" (7), "0.9.9\0" (6), reserved 0 (1),
//                     last_index int32 (4, -1 when empty), 64 zero bytes
//   records, 17 bytes each (see store_entry()), last_index + 1 of them, in compare order
//   names, one per record in record order: a length byte, then the bytes of the name
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zantor.h"

namespace zantor {

class Platform;
class ProgressLine;

inline constexpr size_t kImageHeaderSize = 82;

// --- Checksums ---------------------------------------------------------------------
// Checksums every entry whose upper-cased path matches a pattern of `crcList` (the
// first match decides) and whose size is not 0.
Status crcimage(Platform& platform, Image& current, const std::vector<std::string>& crcList,
                ProgressLine& progress);

// --- The file ------------------------------------------------------------------------
std::string encode_image(const std::vector<FileEntry>& entries);

// Ends the run for a file that is not an image; removes an image of another version.
Status checkimage(Platform& platform, const std::string& imagePath);
// Writes the current image to a new temporary file in the directory paths.tempPath
// names; paths.tempPath then names the file.
Status saveimage(Platform& platform, const Image& current, RunPaths& paths);
// Puts the new file in place of the image file, loading the old one first when there
// is one (`loaded` then true).
Status installimage(Platform& platform, RunPaths& paths, Image& previous, bool& loaded);

}  // namespace zantor
