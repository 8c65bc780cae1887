#include "core/changes.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/settings.h"

namespace zantor {

unsigned differing_fields(const FileEntry& previous, const FileEntry& current) {
  unsigned fields = 0;
  if (previous.size != current.size) fields |= kDiffersSize;
  if (previous.wr_time != current.wr_time || previous.wr_date != current.wr_date)
    fields |= kDiffersTime;
  if ((previous.attrib & 0x7f) != (current.attrib & 0x7f)) fields |= kDiffersAttributes;
  // Gaining or losing a checksum is no change by itself.
  if ((previous.attrib & ATTRIB_HAS_CRC) && (current.attrib & ATTRIB_HAS_CRC) &&
      previous.crc != current.crc)
    fields |= kDiffersCrc;
  return fields;
}

bool entries_differ(const FileEntry& previous, const FileEntry& current) {
  return differing_fields(previous, current) != 0;
}

unsigned differing_watched(unsigned words, const Watched& previous, const Watched& current) {
  unsigned differ = 0;
  const uint8_t both = previous.have & current.have;
  if (both & kHaveStat) {
    if (previous.uid != current.uid || previous.gid != current.gid) differ |= kWatchOwner;
    if (previous.mode != current.mode) differ |= kWatchMode;
    if (previous.device != current.device || previous.inode != current.inode ||
        previous.links != current.links)
      differ |= kWatchInode;
    if (previous.ctime_sec != current.ctime_sec || previous.ctime_nsec != current.ctime_nsec)
      differ |= kWatchCtime;
    if (previous.mtime_sec != current.mtime_sec || previous.mtime_nsec != current.mtime_nsec)
      differ |= kWatchMtime;
    if (previous.size != current.size) differ |= kWatchSize;
  }
  if ((both & kHaveTarget) && previous.target != current.target) differ |= kWatchTarget;
  if (both & kHaveXattrs) {
    const bool unread = previous.have & kHaveXattrError;
    const bool labelled = previous.have & kHaveLabel;
    if (unread || (current.have & kHaveXattrError)) {
      // "unreadable (REASON)" is a value of its own: it differs from every digest, and
      // from another reason.
      if (unread != static_cast<bool>(current.have & kHaveXattrError) ||
          previous.xattr_error != current.xattr_error)
        differ |= kWatchXattrs;
    } else if (previous.xattr_digest != current.xattr_digest ||
               labelled != static_cast<bool>(current.have & kHaveLabel) ||
               (labelled && previous.label != current.label)) {
      differ |= kWatchXattrs;
    }
  }
  if (both & kHaveHash) {
    // Only the words both tables hold reach here, so both hashes are of one kind.
    const size_t n = hash_size(words);
    if (n != 0 &&
        !std::equal(previous.hash.begin(), previous.hash.begin() + n, current.hash.begin()))
      differ |= words & kWatchHashes;
  }
  return differ & words;
}

namespace {

// Sorts `paths` (each ending in the separator) and leaves out those inside another.
void outermost_only(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> kept;
  for (std::string& path : paths)
    if (kept.empty() || !path.starts_with(kept.back())) kept.push_back(std::move(path));
  paths = std::move(kept);
}

// Whether `path` lies below one of `directories` (sorted, none inside another): only the
// last one that sorts before it can hold it, since every path between a directory and
// one below it lies below it too.
bool below_one_of(const std::vector<std::string>& directories, std::string_view path) {
  auto it = std::upper_bound(directories.begin(), directories.end(), path,
                             [](std::string_view p, const std::string& d) { return p < d; });
  return it != directories.begin() && path.starts_with(*std::prev(it));
}

}  // namespace

void UnwalkedDirectories::finish() {
  outermost_only(directories_);
  std::erase_if(roots_,
                [this](const std::string& root) { return !below_one_of(directories_, root); });
  outermost_only(roots_);
}

bool UnwalkedDirectories::holds(std::string_view path) const {
  return below_one_of(directories_, path) && !below_one_of(roots_, path);
}

std::string skip_reason(const SkippedPath& skipped) {
  if (!skipped.why.empty()) return skipped.why;
  return skipped.error != 0 ? std::strerror(skipped.error) : std::string();
}

bool skip_counts_as_change(SkipKind kind) {
  return kind == SkipKind::kTooLong || kind == SkipKind::kNotWalked ||
         kind == SkipKind::kScanUnreadable;
}

int complete_run_status(const RunSettings& settings, const ChangeLists* changes,
                        const std::vector<SkippedPath>& skipped) {
  if (settings.changeStatus == 0) return 0;
  const bool listed = changes != nullptr &&
                      (!changes->addedList.empty() || !changes->deletedList.empty() ||
                       !changes->changedList.empty());
  const bool passed_over = std::any_of(skipped.begin(), skipped.end(), [](const SkippedPath& s) {
    return skip_counts_as_change(s.kind);
  });
  return listed || passed_over ? settings.changeStatus : 0;
}

}  // namespace zantor
