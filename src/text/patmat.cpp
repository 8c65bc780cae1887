#include "text/patmat.h"

namespace zantor {

int patmat(const char* string, const char* pattern) {
  // A star with its key is "any run of characters, then one character that the key
  // matches"; every other pattern character matches one character. With only the "any
  // run" part able to stretch, the run of the last star met is the only one that ever
  // needs to grow: when the pattern after it fails, that run takes one more character
  // and the key is tried again at the next position. Earlier stars never need to be
  // revisited, since the last one can take up whatever they would have. So each star
  // walks the string at most once: time at most the product of the two lengths, no
  // recursion and no memory beyond a few pointers, whatever their lengths.
  const char* s = string;
  const char* p = pattern;
  bool at_key = false;              // p stands at a star's key, where "*" is a literal asterisk
  const char* star_key = nullptr;   // the key of the last star met
  const char* star_from = nullptr;  // where that star's key is being tried
  while (*s != '\0') {
    if (!at_key && *p == '*') {
      if (p[1] == '\0') return 1;  // a final star matches whatever is left
      star_key = ++p;
      star_from = s;
      at_key = true;
      continue;
    }
    if (*p != '\0' && (*p == '?' || *p == *s)) {
      ++p;
      ++s;
      at_key = false;
      continue;
    }
    if (star_key == nullptr) return 0;
    p = star_key;
    at_key = true;
    s = ++star_from;
  }
  // The string is used up: only an empty pattern or a final star matches nothing. A key
  // needs one more character, so it fails here.
  return *p == '\0' || (!at_key && p[0] == '*' && p[1] == '\0') ? 1 : 0;
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = upper_ascii(c);
  return upper;
}

int isvalid(std::string_view name, const std::vector<std::string>& list) {
  std::string upper;
  return isvalid(name, list, upper);
}

int isvalid(std::string_view name, const std::vector<std::string>& list, std::string& upper) {
  upper.assign(name);
  for (char& c : upper) c = upper_ascii(c);
  for (const std::string& pattern : list)
    if (patmat(upper.c_str(), pattern.c_str())) return 1;
  return 0;
}

}  // namespace zantor
