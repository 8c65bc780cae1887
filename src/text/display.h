// How paths are shown to people. A name in a scanned tree is written by whoever owns
// that tree, so it is never sent to a terminal or a report as it stands: its control
// bytes could move the cursor, erase lines or forge whole lines of the listing.
//
// And how much room a text takes on a terminal, so that columns line up in the
// character set of the user's locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zantor {

class ProcessFacts;
struct SkippedPath;

// `path` as a person sees it: every control byte (0x00-0x1F and 0x7F) as a backslash and
// three octal digits, the backslash itself as two backslashes, and each character that a
// UTF-8 terminal does not print as such, escaped byte by byte in the same way (its UTF-8
// form): the C1 controls U+0080-U+009F, which some terminals obey, the line and paragraph
// separators U+2028 and U+2029, and the text-direction controls (the marks U+061C, U+200E
// and U+200F, U+202A-U+202E and U+2066-U+2069), which would reorder what is read around
// the name. Every other byte is
// kept, bytes that are not UTF-8 included, so that names read as they are. The image and
// the change data file keep the raw bytes.
std::string shown(std::string_view path);

// The line that tells a person of a path the run passed over, without a line break:
// "Skipped (path longer than 255 characters): PATH", "SCAN directory cannot be read: DIR/
// (REASON)", "Not walked (REASON): DIR/" or "Not checksummed (REASON): PATH", the path
// shown().
std::string skipped_line(const SkippedPath& skipped);

// The character set that output is written in.
enum class Charset {
  kCp437,  // any locale but a UTF-8 one: box drawings as code page 437 bytes, a byte a column
  kUtf8,   // a UTF-8 locale: box drawings in UTF-8, a character a column (wide ones two)
};

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), asked of the
// platform without changing the process's own locale.
Charset locale_charset(ProcessFacts& platform);

// One character at the start of a text: its length in bytes and the columns it takes.
struct Glyph {
  size_t bytes = 0;
  size_t columns = 0;
};

// The first character of `text` ({0, 0} when it is empty). In kCp437 every byte is a
// character of one column. In kUtf8 a well-formed UTF-8 sequence is one character of
// one column, or two when it is wide (East Asian Wide and Fullwidth, emoji shown as
// pictures); a byte that does not begin a well-formed sequence is a character of one
// column by itself, as terminals show one replacement mark for it.
Glyph first_glyph(std::string_view text, Charset charset);

// The columns `text` takes: the sum of its characters' columns.
size_t display_width(std::string_view text, Charset charset);

// The length of the well-formed UTF-8 sequence at the start of `text` (not empty) and
// its code point, or 0 when there is none (a stray continuation byte, an overlong form,
// a surrogate, a value above U+10FFFF, or a sequence cut short). An ASCII byte is a
// sequence of one.
size_t decode_utf8(std::string_view text, char32_t& code);

// Whether the code point `c` takes two columns.
bool is_wide(char32_t c);

}  // namespace zantor
