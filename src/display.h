// How paths are shown to people. A name in a scanned tree is written by whoever owns
// that tree, so it is never sent to a terminal or a report as it stands: its control
// bytes could move the cursor, erase lines or forge whole lines of the listing.
#pragma once

#include <string>
#include <string_view>

namespace zantor {

// `path` as a person sees it: every control byte (0x00-0x1F and 0x7F) as a backslash and
// three octal digits, the backslash itself as two backslashes, and the C1 control
// characters U+0080-U+009F, which some terminals obey, escaped byte by byte in the same
// way (their UTF-8 form, 0xC2 0x80-0x9F). Every other byte is kept, so that names in
// UTF-8 read as they are. The image and the change data file keep the raw bytes.
std::string shown(std::string_view path);

}  // namespace zantor
