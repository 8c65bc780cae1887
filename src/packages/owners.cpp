#include "packages/owners.h"

namespace zantor {

std::string UsrAliases::canonical(const std::string& path) const {
  for (const std::string& name : names) {
    if (path.size() < name.size() + 1 || path[0] != '/' ||
        path.compare(1, name.size(), name) != 0)
      continue;
    if (path.size() == name.size() + 1 || path[name.size() + 1] == '/') return "/usr" + path;
  }
  return path;
}

bool fit_name(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    const bool fit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '+' || c == '-' || c == '~' || c == ':' || c == '_';
    if (!fit) return false;
  }
  return true;
}

}  // namespace zantor
