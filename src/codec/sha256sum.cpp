#include "codec/sha256sum.h"

namespace zantor {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr size_t kHexDigits = 64;

}  // namespace

Sha256sumFault parse_sha256sum_line(std::string_view line, Sha256sumLine& out) {
  if (line.size() > kMaxSha256sumLine) return Sha256sumFault::kTooLong;
  if (line.ends_with('\r')) line.remove_suffix(1);
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  // The digits, a blank, the mode (' ' text, '*' binary), then at least one byte of path.
  if (line.size() < kHexDigits + 3 || line[kHexDigits] != ' ' ||
      (line[kHexDigits + 1] != ' ' && line[kHexDigits + 1] != '*'))
    return Sha256sumFault::kNotALine;
  for (size_t i = 0; i < out.digest.size(); ++i) {
    const int high = hex_value(line[2 * i]);
    const int low = hex_value(line[2 * i + 1]);
    if (high < 0 || low < 0) return Sha256sumFault::kNotALine;
    out.digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  const std::string_view path = line.substr(kHexDigits + 2);
  out.path.clear();
  if (!escaped) {
    out.path.assign(path);
    return Sha256sumFault::kNone;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '\\') {
      out.path += path[i];
      continue;
    }
    if (++i == path.size()) return Sha256sumFault::kBadEscape;
    switch (path[i]) {
      case '\\':
        out.path += '\\';
        break;
      case 'n':
        out.path += '\n';
        break;
      case 'r':
        out.path += '\r';
        break;
      default:
        return Sha256sumFault::kBadEscape;
    }
  }
  return Sha256sumFault::kNone;
}

const char* describe(Sha256sumFault fault) {
  switch (fault) {
    case Sha256sumFault::kNone:
      break;
    case Sha256sumFault::kNotALine:
      return "not a line of sha256sum (64 hexadecimal digits, two blanks or a blank and '*', "
             "a path)";
    case Sha256sumFault::kBadEscape:
      return "an escaped path with a backslash before anything but \\, n or r";
    case Sha256sumFault::kTooLong:
      return "longer than 4096 characters";
  }
  return "";
}

std::string sha256sum_line(const unsigned char* digest, std::string_view path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool escape = path.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line;
  line.reserve(kHexDigits + 4 + path.size() * (escape ? 2 : 1));
  if (escape) line += '\\';
  for (size_t i = 0; i < 32; ++i) {
    line += kDigits[digest[i] >> 4];
    line += kDigits[digest[i] & 15];
  }
  line += "  ";
  if (!escape) {
    line += path;
  } else {
    for (char c : path) {
      if (c == '\\')
        line += "\\\\";
      else if (c == '\n')
        line += "\\n";
      else if (c == '\r')
        line += "\\r";
      else
        line += c;
    }
  }
  line += '\n';
  return line;
}

}  // namespace zantor
