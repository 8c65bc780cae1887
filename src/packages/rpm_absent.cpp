// A build without librpm: the rpm database cannot be read.
#include "packages/rpm.h"

namespace zantor {

Status rpm_owners(const std::string& root, const std::vector<std::string>& paths, Ownership& out) {
  out.owners.assign(paths.size(), PathOwner{});
  for (PathOwner& owner : out.owners) owner.left_out = true;
  out.problems.push_back(root + kRpmDatabase +
                         " cannot be read: this zantor was built without librpm");
  return Status::ok();
}

}  // namespace zantor
