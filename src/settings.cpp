#include "settings.h"

#include "platform.h"

namespace zantor {

RunSettings::RunSettings() = default;
RunSettings::~RunSettings() = default;
RunSettings::RunSettings(RunSettings&&) noexcept = default;
RunSettings& RunSettings::operator=(RunSettings&&) noexcept = default;

std::string directory_of(std::string_view path) {
  size_t slash = path.rfind(kSeparator);
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind(kSeparator);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zantor
