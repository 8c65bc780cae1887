// The image store: checksums of chosen files, and the image file that carries the
// image from one run to the next.
//
// The file's layout is in formats.h.
//
// The file is replaced, never rewritten: the new image goes to a fresh temporary file
// beside it, is flushed to the disk, and is renamed over the old one in one step, so a
// complete image is at the image path at every moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats.h"
#include "zantor.h"

namespace zantor {

class Platform;
class ProgressLine;
struct ScanRoot;
using ScanRoots = std::vector<ScanRoot>;

// --- Checksums ---------------------------------------------------------------------
// Files up to this length are read into one buffer of exactly their length.
inline constexpr uint64_t CRC_WHOLE_FILE_LIMIT = 1048576;
// Longer files are read block after block through one buffer of this size.
inline constexpr size_t CRC_BLOCK_SIZE = 524288;

// Gives a buffer of `size` bytes made with new[], or null when there is no memory.
// Tests replace it to see the run end for want of memory.
using CrcBufferAllocator = char* (*)(size_t size);
char* allocate_crc_buffer(size_t size);

// The CRC-32 of the file at `path`, a file of the tree of `root` (its path begins with
// root.directory), opened below root.dir with no link followed and read while no other
// process writes to it. The holes of a sparse file are not read: their zeros are
// counted in. `have` is false when the file could not be opened that way (gone, not a
// regular file, no access, open for writing elsewhere), or changed or could not be read
// in full while it was read; nothing is printed then. Fails only when no buffer can be
// had.
Status filecrc(Platform& platform, const ScanRoot& root, std::string_view path, uint32_t& crc,
               bool& have, CrcBufferAllocator allocate = allocate_crc_buffer);

// Checksums every entry whose upper-cased path matches a pattern of `crcList` (in list
// order, the first match decides), whose size is not 0 and that the walk saw as a
// regular file, showing each such path on the progress line. Files are opened below the
// SCAN directory in `roots` that the entry came from. A checksummed entry gets `crc` and
// ATTRIB_HAS_CRC together.
Status crcimage(Platform& platform, Image& current, const ScanRoots& roots,
                const std::vector<std::string>& crcList, ProgressLine& progress,
                CrcBufferAllocator allocate = allocate_crc_buffer);

// --- The file on disk ------------------------------------------------------------------
// Ends the run for a file that is not an image or is damaged; removes an image of
// another version (the run then goes on as a first run). Does nothing when no file is
// at `imagePath`.
Status checkimage(Platform& platform, const std::string& imagePath);

// Writes the current image to a new temporary file in the directory paths.tempPath
// names, flushed to the disk and closed; paths.tempPath then names the file. On a
// failure the temporary file is removed.
Status saveimage(Platform& platform, const Image& current, RunPaths& paths);

// Reads the image file at `imagePath` into `previous`. Prints "Loading previous
// image...\n".
Status loadimage(Platform& platform, const std::string& imagePath, Image& previous);

// Puts the file at paths.tempPath in place of the image file. When an image file
// exists, it is loaded in full into `previous` first (`loaded` then true), and the new
// file is renamed over it. On a failure the temporary file is removed and the image
// file is left as it was.
Status installimage(Platform& platform, RunPaths& paths, Image& previous, bool& loaded);

}  // namespace zantor
