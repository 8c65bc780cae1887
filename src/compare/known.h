// KNOWN: lists of files as they should be (a vendor's manifest, a golden host's list) in
// sha256sum's format, and the verdict they give each added or changed file: "known" when
// its SHA-256 equals the one a line gives for its path. The verdict labels a change; it
// never hides one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/changes.h"
#include "core/status.h"
#include "platform/platform.h"
#include "scan/checksum.h"

namespace zantor {

// A KNOWN file is read up to this many bytes; what follows is left out, with a message.
inline constexpr uint64_t kMaxKnownFileBytes = uint64_t{1} << 30;
// Of the lines of one file that are not sha256sum's, this many are told each with its
// number; the rest are counted in one message.
inline constexpr unsigned kKnownLinesTold = 10;
// Of the lines of all files that name one listed path, this many distinct digests are kept
// (a file that lists a path more often only repeats itself, or is hostile).
inline constexpr size_t kKnownDigestsPerPath = 8;

// Gives `lists.known` the verdicts of the files `known_files` (the KNOWN lines, in their
// order) on the added files and the current records of the changed pairs of `lists`, when
// there is any such file to judge and any KNOWN file; otherwise nothing is read.
//
// Each file is read once, piece by piece, and only the lines that name a listed path are
// kept, so a long list costs the time to read it and no memory beyond the listed files.
// A file that cannot be read, a line that is not sha256sum's, and a file longer than
// kMaxKnownFileBytes are told on `streams` ("KNOWN file PATH ..."), and the run goes on:
// those lines explain nothing, the others keep their verdicts.
//
// The SHA-256 of a listed file is its watched hash when its record holds one (HASH
// sha256); otherwise, only for a regular file that a kept line names, it is read from the
// file (filehash(): below its SCAN directory in `roots`, no link followed, while no
// other process writes it), and a file with a checksum gets a verdict only when the same
// read gives that checksum. A file that cannot be read so gets no verdict. Fails only as
// filehash() fails (a reading that failed, no buffer).
Status judge_known(TreeReader& trees, FileReader& files, StandardStreams& streams,
                   const std::vector<std::string>& known_files, const ScanRoots& roots,
                   ChangeLists& lists, CrcBufferAllocator allocate = allocate_crc_buffer);

}  // namespace zantor
