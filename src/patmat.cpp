#include "patmat.h"

namespace zantor {

int patmat(const char* string, const char* pattern) {
  const char* s = string;
  const char* p = pattern;
  for (;;) {
    if (*p == '\0') return *s == '\0' ? 1 : 0;
    if (*p == '*') {
      char key = p[1];
      if (key == '\0') return 1;
      // The key is consumed with the star; each position of the string holding it (any
      // position when the key is '?') is tried. The string's terminating zero is never a
      // position, so "*?" needs at least one more character.
      for (const char* at = s; *at != '\0'; ++at)
        if ((key == '?' || *at == key) && patmat(at + 1, p + 2)) return 1;
      return 0;
    }
    if (*s == '\0') return 0;
    if (*p != '?' && *p != *s) return 0;
    ++p;
    ++s;
  }
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = upper_ascii(c);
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
