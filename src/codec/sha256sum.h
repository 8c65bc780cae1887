// The lines of sha256sum(1): "HEX  PATH" (text mode), "HEX *PATH" (binary mode), and the
// escaped form of a path that holds a backslash, a newline or a carriage return: the line
// begins with a backslash, and the path has "\\", "\n" and "\r" in their place.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zantor {

// The longest line read as one (escapes included): longer ones are refused whole.
inline constexpr size_t kMaxSha256sumLine = 4096;

// One line read: the digest and the path, unescaped (raw bytes).
struct Sha256sumLine {
  std::array<unsigned char, 32> digest{};
  std::string path;
};

// Why a line is not one of sha256sum's: a closed set.
enum class Sha256sumFault {
  kNone,
  kNotALine,   // no 64 hexadecimal digits, a blank and a mode character (' ' or '*') before a path
  kBadEscape,  // an escaped line whose path holds a backslash before anything but \, n or r
  kTooLong,    // longer than kMaxSha256sumLine
};

// Reads `line` (without its newline; a carriage return at its end, as a file written on
// another system has, is taken off). Hexadecimal digits in either case. An empty path is
// no line.
Sha256sumFault parse_sha256sum_line(std::string_view line, Sha256sumLine& out);

// What parse_sha256sum_line() says of a fault, for a message.
const char* describe(Sha256sumFault fault);

// The line sha256sum writes for `path` and its digest (32 bytes), text mode, ending in
// "\n": escaped when the path holds a backslash, a newline or a carriage return.
std::string sha256sum_line(const unsigned char* digest, std::string_view path);

}  // namespace zantor
