#include "text/display.h"

#include <algorithm>
#include <iterator>

#include "core/changes.h"
#include "platform/platform.h"

namespace zantor {

namespace {

void put_octal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Code points that take two columns: the East Asian Wide and Fullwidth ones of Unicode
// 14 (EastAsianWidth.txt: W and F, with the reserved CJK ideograph blocks that it gives
// W by default), neighbouring ranges joined over unassigned code points between them,
// and the pictograph block U+1FA70-U+1FAFF taken whole for the emoji added since.
struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4C6},   {0xA960, 0xA97C},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6B},
    {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x1B2FB}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7F0},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x3FFFD},
};

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Code points above ASCII that a UTF-8 locale has no printable form for, or that steer
// how a terminal lays out the text around them: the C1 controls, the line and paragraph
// separators U+2028 and U+2029, and the controls of text direction: the marks (U+061C,
// U+200E, U+200F), embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069),
// which reorder what a reader sees around a name. glibc's iswprint() refuses the first
// two kinds but takes the third for printable, so the rule is this table, the same in
// every UTF-8 locale and every thread.
constexpr CodeRange kUnprintable[] = {
    {0x0080, 0x009F},
    {0x061C, 0x061C},
    {0x200E, 0x200F},
    {0x2028, 0x202E},
    {0x2066, 0x2069},
};

bool is_printable(char32_t c) {
  for (const CodeRange& r : kUnprintable)
    if (c >= r.first && c <= r.last) return false;
  return true;
}

}  // namespace

size_t decode_utf8(std::string_view text, char32_t& code) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(at(i))) return 0;
    value = (value << 6) | (at(i) & 0x3F);
  }
  code = value;
  return length;
}

std::string shown(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte == '\\') {
      out += "\\\\";
      ++i;
    } else if (is_control(byte)) {
      put_octal(out, byte);
      ++i;
    } else if (byte < 0x80) {
      out += path[i++];
    } else {
      // A character that no UTF-8 terminal prints is escaped byte by byte; a byte that
      // begins no well-formed sequence is kept, as every other byte.
      char32_t code = 0;
      const size_t length = decode_utf8(path.substr(i), code);
      if (length != 0 && !is_printable(code)) {
        for (size_t k = 0; k < length; ++k) put_octal(out, static_cast<unsigned char>(path[i + k]));
        i += length;
      } else {
        const size_t keep = length == 0 ? 1 : length;
        out.append(path.substr(i, keep));
        i += keep;
      }
    }
  }
  return out;
}

std::string skipped_line(const SkippedPath& skipped) {
  switch (skipped.kind) {
    case SkipKind::kTooLong:
      return "Skipped (path longer than 255 characters): " + shown(skipped.path);
    case SkipKind::kScanUnreadable:
      return "SCAN directory cannot be read: " + shown(skipped.path) + " (" +
             skip_reason(skipped) + ")";
    case SkipKind::kNotWalked:
      return "Not walked (" + skip_reason(skipped) + "): " + shown(skipped.path);
    case SkipKind::kNotChecksummed:
      return "Not checksummed (" + skip_reason(skipped) + "): " + shown(skipped.path);
  }
  return shown(skipped.path);
}

Charset locale_charset(ProcessFacts& platform) {
  return platform.locale_is_utf8() ? Charset::kUtf8 : Charset::kCp437;
}

bool is_wide(char32_t c) {
  auto it = std::upper_bound(std::begin(kWide), std::end(kWide), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(kWide) && c <= std::prev(it)->last;
}

Glyph first_glyph(std::string_view text, Charset charset) {
  if (text.empty()) return {0, 0};
  if (charset == Charset::kCp437) return {1, 1};
  char32_t code = 0;
  size_t length = decode_utf8(text, code);
  if (length == 0) return {1, 1};
  return {length, is_wide(code) ? size_t{2} : size_t{1}};
}

size_t display_width(std::string_view text, Charset charset) {
  if (charset == Charset::kCp437) return text.size();
  size_t columns = 0;
  while (!text.empty()) {
    Glyph g = first_glyph(text, charset);
    columns += g.columns;
    text.remove_prefix(g.bytes);
  }
  return columns;
}

}  // namespace zantor
