// Checksums of chosen files: the CRC-32 of each file that a CRCSCAN pattern chooses,
// read once however many names it has, while no other process writes to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/digest.h"
#include "core/changes.h"
#include "core/entry.h"
#include "core/status.h"
#include "platform/platform.h"
#include "text/rules.h"

namespace zantor {

class ProgressLine;
struct ScanRoot;
using ScanRoots = std::vector<ScanRoot>;

// Files up to this length are read into one buffer of exactly their length.
inline constexpr uint64_t CRC_WHOLE_FILE_LIMIT = 1048576;
// Longer files are read block after block through one buffer of this size.
inline constexpr size_t CRC_BLOCK_SIZE = 524288;

// Gives a buffer of `size` bytes made with new[], or null when there is no memory.
// Tests replace it to see the run end for want of memory.
using CrcBufferAllocator = char* (*)(size_t size);
char* allocate_crc_buffer(size_t size);

// Why a file chosen for its checksum got none: a closed set.
enum class NotRead : uint8_t {
  kRefused,         // its open or a read was refused for a reason of its own: `error`
  kHeldForWriting,  // another process holds it open for writing (no read lease)
  kChanged,         // it changed, or was cut short, while it was read
  kReplaced,        // its name leads to another file than the walk saw, to no regular
                    // file, or through a link put on its way
};

// A chosen entry that got no checksum: its index in the image, and why.
struct Unchecksummed {
  size_t index = 0;
  NotRead why = NotRead::kRefused;
  int error = 0;  // with kRefused: the errno value
};

// The path passed over that `unread` (of an entry of `image`) is, for its line
// ("Not checksummed (REASON): PATH"), the JSON report and the events: REASON is "held
// open for writing", "changed while read", "replaced", or the system's text for the
// errno value of a refusal ("Permission denied").
SkippedPath not_checksummed(const Image& image, const Unchecksummed& unread);

// The CRC-32 of the file at `path`, a file of the tree of `root` (its path begins with
// root.directory), opened below root.dir with no link followed and read while no other
// process writes to it. The holes of a sparse file are not read: their zeros are
// counted in. `have` is false when the file could not be opened that way (gone, not a
// regular file, no access, open for writing elsewhere), or changed or could not be read
// in full while it was read; nothing is printed then.
// Fails only when no buffer can be had, or when the reading itself failed
// (reading_failed()).
Status filecrc(TreeReader& platform, const ScanRoot& root, std::string_view path, uint32_t& crc,
               bool& have, CrcBufferAllocator allocate = allocate_crc_buffer);

// The strong hash (`kind`) of the file at `path`, opened and read as filecrc() opens and
// reads it (below root.dir, no link followed, while no other process writes to it, holes
// as zeros), into `hash` (digest_size(kind) bytes) with `have` true; `have` false for a
// file that could not be opened or read in full that way, nothing printed; with `crc`, the
// CRC-32 of the same read too. Fails as filecrc() does. For the verdicts that need the
// digest of a few listed files.
Status filehash(TreeReader& platform, const ScanRoot& root, std::string_view path, DigestKind kind,
                unsigned char* hash, bool& have, uint32_t* crc = nullptr,
                CrcBufferAllocator allocate = allocate_crc_buffer);

// Checksums every entry whose upper-cased path matches a pattern of `crcList` (in list
// order, the first match decides), whose size is not 0 and that the walk saw as a
// regular file. Files are opened below the SCAN directory in `roots` that the entry came
// from. A checksummed entry gets `crc` and ATTRIB_HAS_CRC together. When the image's
// watch table holds a hash (HASH: kWatchSha256 or kWatchSha512, one record per entry),
// each such entry also gets that hash of the same read (WatchTable::set_hash), holes
// and every name of a file alike; an entry without a checksum gets no hash either.
//
// When the image holds the identities the walk saw (Image::ids), a file is read only
// when what its name opens is that file; the identities are dropped once the pass is
// done. A chosen entry that gets no checksum goes to `unread` (when given), in image
// order; after a failure, only the entries before the one that failed.
//
// With `rules` that have GROWING lines, the files they match are chosen too, and read as
// files that may only grow: without denying writers (a log is always open for writing),
// only up to the size the walk saw, and not refused for changing while read. Where
// `growth` (in index order) has an entry's previous size, the same read gives the CRC-32
// of its first that many bytes (GrowthCheck::read and prefix_crc).
//
// With `threads` 1 the files are read one after another on the calling thread, and each
// chosen path is shown on the progress line before its file is read. With more, that
// many threads read them, in image order as they take them, and the calling thread shows
// the path of a file being read every tenth of a second. The entries come out the same
// either way; when buffers cannot be had for several files, the failure of the first in
// image order is the one returned.
Status crcimage(TreeReader& trees, Processors& processors, Image& current, const ScanRoots& roots,
                const std::vector<std::string>& crcList, ProgressLine& progress,
                unsigned threads = 1, CrcBufferAllocator allocate = allocate_crc_buffer,
                std::vector<Unchecksummed>* unread = nullptr, const PathRules* rules = nullptr,
                std::vector<GrowthCheck>* growth = nullptr);

// The readers of a run's checksum pass: one per processor online, but at least
// kMinChecksumThreads, so that a disk read cold always has a queue of reads, and at
// most kMaxChecksumThreads, each with a buffer of up to 1 MiB.
inline constexpr unsigned kMinChecksumThreads = 4;
inline constexpr unsigned kMaxChecksumThreads = 64;
unsigned checksum_threads(Processors& platform);

}  // namespace zantor
