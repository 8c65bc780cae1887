// The watched values of one entry, for the tests of change detection and of its lines.
#pragma once

#include <cstdint>

#include "core/watch.h"

namespace zantor::testing {

constexpr int64_t kWatchTime = 1797606000;  // 2026-12-18T15:00:00Z

// One entry's values with every `have` bit: a file of mode 0755, owned by root.
inline Watched watched_values() {
  Watched v;
  v.have = kHaveStat | kHaveTarget | kHaveXattrs | kHaveLabel | kHaveHash;
  v.mode = 0100755;
  v.device = 2049;
  v.inode = 1311;
  v.links = 1;
  v.ctime_sec = kWatchTime;
  v.ctime_nsec = 123456789;
  v.mtime_sec = kWatchTime;
  v.size = 4294967296;
  v.target = "old";
  v.label = "system_u:object_r:bin_t:s0";
  return v;
}

}  // namespace zantor::testing
