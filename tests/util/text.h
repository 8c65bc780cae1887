// Small helpers for the text tests look at: how often a piece occurs in an output, and
// bytes written out as hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zantor::testing {

// How many times `what` occurs in `text`, overlapping occurrences included.
inline size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two lower-case hexadecimal digits for each of the `n` bytes at `bytes`.
inline std::string hex(const void* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<const unsigned char*>(bytes)[i];
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
inline std::string hex(std::string_view bytes) {
  return hex(bytes.data(), bytes.size());
}

}  // namespace zantor::testing
