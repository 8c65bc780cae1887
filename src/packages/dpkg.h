// The dpkg database of a system, read as dpkg leaves it: the status file, each installed
// package's file list and digests below info/, and the diversions.
#pragma once

#include <string>
#include <vector>

#include "core/status.h"
#include "packages/owners.h"
#include "platform/platform.h"

namespace zantor {

// The largest file of the database read: a larger one is damaged (a sparse file, or one
// grown without bound) and is refused with a problem, never read whole.
inline constexpr size_t kMaxDatabaseFile = 32 * 1024 * 1024;

// The admin directory of the system at `root` ("" for /): ROOT/var/lib/dpkg/.
std::string dpkg_admin_directory(const std::string& root);

// The owners of `paths` (absolute, as the system's own paths, each in the /usr spelling
// of `aliases`) in the dpkg database at `root`: diversions resolved (a path a diversion
// leads to is the diverted file of the packages other than the diverting one; a diverted
// path is the diverting package's alone). What a damaged file hides is left out, with its
// problem. The status and diversions files are read through one open of the admin
// directory, the lists below info/ through one open of that directory (`trees`: no link
// followed, no FIFO waited on, a file being written refused). Fails only when a read
// failed as such (reading_failed()).
Status dpkg_owners(TreeReader& trees, const std::string& root, const UsrAliases& aliases,
                   const std::vector<std::string>& paths, Ownership& out);

}  // namespace zantor
