#include "patmat.h"

namespace zantor {

int patmat(const char* string, const char* pattern) {
  (void)string;
  (void)pattern;
  return 0;  // filled by the matcher's own change
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

int isvalid(std::string_view name, const std::vector<std::string>& list) {
  std::string upper = upper_ascii(name);
  int found = 0;
  for (const std::string& pattern : list)
    if (patmat(upper.c_str(), pattern.c_str())) found = 1;
  return found;
}

}  // namespace zantor
