// The wildcard matcher shared by every pattern list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zantor {

// 1 when the whole `string` matches the whole `pattern`, else 0. "*" followed by a
// character (the key) skips to each occurrence of the key ("?" as key: any character;
// "*" as key: a literal asterisk); a "*" at the end matches anything; "?" matches one
// character. Case-sensitive. Allocates nothing, does not recurse, and takes time at
// most proportional to the product of the two lengths, for texts of any length.
int patmat(const char* string, const char* pattern);

// The bytes a-z upper-cased; every other byte unchanged.
inline char upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string upper_ascii(std::string_view text);

// 1 when the upper-cased `name` matches at least one pattern of `list`, else 0.
int isvalid(std::string_view name, const std::vector<std::string>& list);
// The same, upper-casing into `upper`, a buffer kept by a caller that tests many names.
int isvalid(std::string_view name, const std::vector<std::string>& list, std::string& upper);

}  // namespace zantor
