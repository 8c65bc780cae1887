// The digest a package database keeps of a file, computed of the file on the disk through
// the checksum pass's open: below its SCAN directory, no link followed, writers denied.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

struct ScanRoot;

// The digest named `algorithm` (libcrypto's name: "MD5", "SHA256", ...) of the file at
// `path` of the tree of `root`, in lower-case hexadecimal. `have` false when the file
// could not be opened so, changed while it was read, or the algorithm is unknown.
// Fails only when the reading itself failed (reading_failed()) or no memory could be had.
Status file_digest(TreeReader& trees, const ScanRoot& root, std::string_view path,
                   const std::string& algorithm, std::string& hex, bool& have);

}  // namespace zantor
