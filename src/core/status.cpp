#include "core/status.h"

#include <cstring>

namespace zantor {

Status error(int errnum, std::string_view text) {
  std::string line = "\nError #" + std::to_string(errnum) + " (" + std::strerror(errnum) + ") ";
  if (text.empty())
    line += "on unknown resource.";
  else
    line += text;
  return Status::failure(std::move(line));
}

}  // namespace zantor
