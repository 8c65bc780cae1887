#include "core/changes.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/settings.h"
#include "core/xattrs.h"
#include "platform/platform.h"

namespace zantor {

uint32_t ChangeLists::rewritten_bytes(size_t pair) const {
  auto it = std::lower_bound(rewritten.begin(), rewritten.end(), pair,
                             [](const std::pair<size_t, uint32_t>& r, size_t p) { return r.first < p; });
  return it != rewritten.end() && it->first == pair ? it->second : 0;
}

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
  if ((both & kHaveFlags) && ((previous.flags ^ current.flags) & previous.flags_mask &
                               current.flags_mask & kInodeFlagBits) != 0)
    differ |= kWatchFlags;
  if (both & kHaveHash) {
    // Only the words both tables hold reach here, so both hashes are of one kind.
    const size_t n = hash_size(words);
    if (n != 0 &&
        !std::equal(previous.hash.begin(), previous.hash.begin() + n, current.hash.begin()))
      differ |= words & kWatchHashes;
  }
  return differ & words;
}

void UnwalkedPaths::add_unwalked(std::string path) {
  ++unwalked_;
  if (!path.empty() && path.back() != kSeparator) {
    exact_.push_back(path);
    path += kSeparator;
  }
  places_.push_back({std::move(path), false});
}

void UnwalkedPaths::add_walked_root(std::string directory) {
  places_.push_back({std::move(directory), true});
}

void UnwalkedPaths::finish() {
  // Of a directory in both lists the walked one comes last, and is the one kept.
  std::sort(places_.begin(), places_.end(), [](const Place& a, const Place& b) {
    return a.directory != b.directory ? a.directory < b.directory : a.walked < b.walked;
  });
  std::vector<Place> kept;
  kept.reserve(places_.size());
  for (Place& place : places_) {
    if (!kept.empty() && kept.back().directory == place.directory) kept.pop_back();
    kept.push_back(std::move(place));
  }
  places_ = std::move(kept);
  std::sort(exact_.begin(), exact_.end());
}

bool UnwalkedPaths::holds(std::string_view path) const {
  if (unwalked_ == 0) return false;
  if (std::binary_search(exact_.begin(), exact_.end(), path, std::less<>())) return true;
  // The directories that hold it, the deepest first: the first one found decides.
  for (size_t end = path.size(); end > 0;) {
    const size_t separator = path.rfind(kSeparator, end - 1);
    if (separator == std::string_view::npos) break;
    const std::string_view directory = path.substr(0, separator + 1);
    auto it = std::lower_bound(places_.begin(), places_.end(), directory,
                               [](const Place& p, std::string_view d) { return p.directory < d; });
    if (it != places_.end() && it->directory == directory) return !it->walked;
    end = separator;
  }
  return false;
}

std::string skip_reason(const SkippedPath& skipped) {
  if (!skipped.why.empty()) return skipped.why;
  return skipped.error != 0 ? std::strerror(skipped.error) : std::string();
}

bool skip_counts_as_change(SkipKind kind) {
  return kind == SkipKind::kTooLong || kind == SkipKind::kNotWalked ||
         kind == SkipKind::kScanUnreadable;
}

VerdictSummary summarize_listed(const ChangeLists& lists) {
  VerdictSummary summary = summarize(lists.verdicts);
  const ChangeVerdicts& v = lists.verdicts;
  for (const MovedFile& m : lists.moved) {
    if (m.from_changed || m.to_changed || m.to >= v.added.size() || m.from >= v.deleted.size())
      continue;
    // Two changes counted, one listed: the one that stays is unexplained unless both were.
    const ChangeVerdict& to = v.added[m.to];
    const ChangeVerdict& from = v.deleted[m.from];
    --summary.changes;
    const ChangeVerdict* dropped = explains(to) ? &to : explains(from) ? &from : nullptr;
    if (dropped == nullptr)
      --summary.unexplained;
    else if (dropped->package == PackageVerdict::kAsShipped)
      --summary.shipped;
    else
      --summary.known;
  }
  const size_t directories =
      lists.dirs.added.size() + lists.dirs.deleted.size() + lists.dirs.changed.size() / 2;
  summary.changes += directories;
  summary.unexplained += directories;
  return summary;
}

int complete_run_status(const RunSettings& settings, const ChangeLists* changes,
                        const std::vector<SkippedPath>& skipped) {
  if (settings.changeStatus == 0) return 0;
  const bool listed = changes != nullptr &&
                      (!changes->addedList.empty() || !changes->deletedList.empty() ||
                       !changes->changedList.empty() || !changes->dirs.empty());
  // Without verdicts (no PACKAGES, no KNOWN file read) every change is unexplained; a
  // changed directory always is (no verdict speaks of directories).
  const bool judged = changes != nullptr &&
                      (changes->verdicts.judged || !changes->known.files.empty());
  const bool unexplained = listed && (!judged || !changes->dirs.empty() ||
                                      summarize(changes->verdicts).unexplained > 0);
  const bool counted = settings.changeStatusUnexplained ? unexplained : listed;
  const bool passed_over = std::any_of(skipped.begin(), skipped.end(), [](const SkippedPath& s) {
    return skip_counts_as_change(s.kind);
  });
  return counted || passed_over ? settings.changeStatus : 0;
}

}  // namespace zantor
