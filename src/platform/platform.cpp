// The parts of the platform layer that need no operating system.
#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

namespace zantor {

namespace {

// What a temporary file's name holds between "." + the final file's name and its suffix.
constexpr std::string_view kUniqueMark = ".zantor-tmp-";

}  // namespace

std::string key_file_problem(int err, KeyFileFault fault) {
  if (err != 0) return std::string("cannot be read (") + std::strerror(err) + ")";
  switch (fault) {
    case KeyFileFault::kNone:
      break;
    case KeyFileFault::kLink:
      return "is a symbolic link; name the file itself";
    case KeyFileFault::kNotRegular:
      return "is not a regular file";
    case KeyFileFault::kOtherOwner:
      return "belongs to another user than the one running zantor";
    case KeyFileFault::kOpenToOthers:
      return "may be read or written by others than its owner (chmod 600 it)";
    case KeyFileFault::kEmpty:
      return "is empty";
    case KeyFileFault::kTooLong:
      return "is longer than " + std::to_string(kMaxKeyFileSize) + " bytes";
  }
  return "is fine";
}

std::string output_problem(OutputFault fault) {
  switch (fault) {
    case OutputFault::kNone:
      break;
    case OutputFault::kOtherOwner:
      return "belongs to another user than the one running zantor";
    case OutputFault::kSeveralNames:
      return "has more than one name (a hard link)";
    case OutputFault::kOthersLink:
      return "leads through a symbolic link of another user";
  }
  return "is fine";
}

std::string output_refusal(std::string_view what, std::string_view path, OutputFault fault) {
  std::string line = "\n";
  line.append(what).append(" ").append(path).append(" is refused: it ");
  return line + output_problem(fault);
}

std::thread Processors::start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

bool reading_failed(int err) {
  return err == EIO || err == ENOMEM || err == EMFILE || err == ENFILE;
}

bool attributes_unreadable(int err) {
  return err == E2BIG || err == ERANGE || err == ENODATA;
}

void sweep_temporary_files(OwnFiles& platform, const std::string& dir, std::string_view name) {
  std::vector<std::string> names;
  if (platform.list_names(dir, names) != 0) return;
  for (const std::string& n : names)
    // One held by a living run (EWOULDBLOCK), or gone already, is not for this sweep.
    if (is_unique_name_for(n, name)) std::ignore = platform.remove_stale(dir + n);
}

std::string unique_name_for(std::string_view target, std::string_view suffix) {
  std::string name;
  name.reserve(1 + target.size() + kUniqueMark.size() + suffix.size());
  name += '.';
  name += target;
  name += kUniqueMark;
  name += suffix;
  return name;
}

bool is_unique_name_for(std::string_view name, std::string_view target) {
  const size_t prefix = 1 + target.size() + kUniqueMark.size();
  if (target.empty() || name.size() != prefix + kUniqueSuffixLength) return false;
  if (name[0] != '.' || name.substr(1, target.size()) != target ||
      name.substr(1 + target.size(), kUniqueMark.size()) != kUniqueMark)
    return false;
  for (char c : name.substr(prefix)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace zantor
