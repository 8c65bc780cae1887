#include "core/settings.h"

#include "platform/platform.h"

namespace zantor {

namespace {

constexpr struct {
  const char* name;
  int number;
} kFacilities[] = {
    {"kern", 0},    {"user", 1},      {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},  {"lpr", 6},       {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19}, {"local4", 20},   {"local5", 21}, {"local6", 22}, {"local7", 23},
};

// Whether `a` and `b` are the same but for the case of the letters a to z.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const char* const kSyslogFacilityNames =
    "kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, authpriv, ftp, local0 to "
    "local7";

std::optional<int> syslog_facility(std::string_view name) {
  for (const auto& f : kFacilities)
    if (same_ignoring_case(name, f.name)) return f.number;
  return std::nullopt;
}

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
