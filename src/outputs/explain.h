// zantor --explain: for each path, which lines of the configuration apply to it and what
// the last image holds of it. Nothing is written, nothing locked.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/platform.h"

namespace zantor {

// The first argument that explains paths: "--explain".
inline constexpr std::string_view kExplainOption = "--explain";

// The lines for `path` under `settings` (read from the configuration), `image` the last
// image of the run (null: none could be read, `image_state` says why, or "none"):
//   PATH
//     SCAN: line N                  (or: none (outside every tree), none (line N walks
//                                    DIR for files named PATTERN), none (line N does not
//                                    enter the dot directory DIR; WALKALL does))
//     EXCLUDE: line N, line M       (or: none; the same for the lines below)
//     CRCSCAN: line N
//     HASH: line N (sha256)
//     WATCH: line N, line M: owner mode
//     IGNORE: line N: size time crc
//     GROWING: line N
//     Last image: size S, time T, attributes A, crc C   (or: none, does not hold it, or
//                                                        unreadable (REASON))
//     Watched in the last image: owner mode            (when it holds watched values)
std::string explain_path(const std::string& path, const RunSettings& settings, const Image* image,
                         const std::string& image_state);

// Reads the image at `path` read-only, as zantor-dump does (with SEAL's key, its seal
// checked), into `image`. Empty when it was read, else what is said of it: "none" when
// there is no file, "unreadable (REASON)" otherwise.
std::string read_last_image(FileReader& reader, const std::string& path, std::string_view key,
                            Image& image);

}  // namespace zantor
