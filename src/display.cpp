#include "display.h"

namespace zantor {

namespace {

void put_octal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string shown(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (is_control(byte)) {
      put_octal(out, byte);
    } else if (byte == 0xC2 && i + 1 < path.size() &&
               static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      put_octal(out, byte);
      put_octal(out, static_cast<unsigned char>(path[++i]));
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace zantor
