// The platform on POSIX: where a path leads, for telling whether two of the
// administrator's paths name one file. Nothing is opened.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "platform/posix/platform_posix.h"

namespace zantor::posix {

namespace {

// The names of `path` in order, empty ones (repeated separators) left out.
void push_names(std::string_view path, std::deque<std::string>& names) {
  std::deque<std::string> mine;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(kSeparator, at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) mine.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  names.insert(names.begin(), mine.begin(), mine.end());
}

void drop_last_name(std::string& path) {
  size_t slash = path.rfind(kSeparator);
  path.erase(slash == 0 ? 1 : slash);
}

constexpr long kProcSuperMagic = 0x9fa0;

// Whether `dir` (absolute, its links resolved) is a process's directory of open
// descriptors: /proc/PID/fd or /proc/PID/task/TID/fd, on the proc file system. `own`
// tells whether PID is this process's.
bool descriptor_directory(const std::string& dir, bool& own) {
  const std::string_view proc = "/proc/";
  if (!dir.starts_with(proc) || !dir.ends_with("/fd")) return false;
  std::string_view rest = std::string_view(dir).substr(proc.size());
  const std::string_view pid = rest.substr(0, rest.find(kSeparator));
  rest.remove_prefix(pid.size());
  if (rest != "/fd" && !(rest.starts_with("/task/") && rest.ends_with("/fd") &&
                         rest.find(kSeparator, 6) == rest.size() - 3))
    return false;
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != kProcSuperMagic)
    return false;
  own = pid == std::to_string(::getpid());
  return true;
}

}  // namespace

Location PosixPlatform::locate(const std::string& path) {
  std::string where(1, kSeparator);
  if (path.empty() || path[0] != kSeparator) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) where = cwd;
  }
  std::deque<std::string> names;
  push_names(path, names);
  bool missing = false;  // from here on the names are taken as written
  int links = 0;
  DescriptorPath descriptor = DescriptorPath::kNone;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      drop_last_name(where);
      continue;
    }
    // A name in a directory of descriptors: only the process's own standard output and
    // error, as the last name, are files the path itself names.
    bool own = false;
    const bool in_descriptors = !missing && descriptor_directory(where, own);
    if (in_descriptors) {
      const bool standard = own && names.empty() && (name == "1" || name == "2");
      if (!standard || descriptor == DescriptorPath::kNone)
        descriptor = standard ? DescriptorPath::kStandard : DescriptorPath::kOther;
    }
    std::string next = where;
    if (next.back() != kSeparator) next += kSeparator;
    next += name;
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      missing = true;
      where = std::move(next);
      continue;
    }
    // A link is followed by the rule for links, its text read by its path (nothing is
    // opened here); one that is not, or whose text cannot be read, is taken as it is.
    if (S_ISLNK(st.st_mode) && follow_link(st, links) == LinkRule::kFollow) {
      char buffer[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), buffer, sizeof buffer);
      if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
        const std::string_view target(buffer, static_cast<size_t>(n));
        if (target[0] != kSeparator && in_descriptors) {
          // What the kernel says a descriptor is ("pipe:[1234]"): no path.
          missing = true;
          where = std::move(next);
          continue;
        }
        if (target[0] == kSeparator) where = std::string(1, kSeparator);
        push_names(target, names);
        continue;
      }
    }
    // A link taken as it is leads nowhere further: the kernel would follow it.
    if (S_ISLNK(st.st_mode) && !names.empty()) missing = true;
    where = std::move(next);
  }
  Location location;
  location.path = where;
  location.descriptor = descriptor;
  struct stat st {};
  if (!missing && ::lstat(where.c_str(), &st) == 0) {
    location.exists = true;
    location.id = id_of(st);
  }
  return location;
}

}  // namespace zantor::posix
