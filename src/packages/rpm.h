// The rpm database of a system, read through librpm, rpm's own library: the only file that
// calls it.
#pragma once

#include <string>
#include <vector>

#include "core/status.h"
#include "packages/owners.h"

namespace zantor {

// The rpm database of the system at `root` ("" for /): ROOT/var/lib/rpm, whatever the
// library's own default.
inline constexpr const char* kRpmDatabase = "/var/lib/rpm";

// The owners of `paths` (absolute, as the system's own paths) by the rpm database at
// `root`, each with the digest and algorithm its package's header gives. A database that
// cannot be opened leaves every verdict out, with a problem.
Status rpm_owners(const std::string& root, const std::vector<std::string>& paths, Ownership& out);

}  // namespace zantor
