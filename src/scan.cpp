#include "scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "display.h"
#include "patmat.h"
#include "platform.h"
#include "progress.h"

namespace zantor {

namespace {

// "*" and "?" wildcards, letters of either case. Backtracks only to the last "*": a
// later star can always cover whatever an earlier one would have had to take.
bool glob_matches(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos;  // position in the pattern after the last "*"
  size_t star_n = 0;                     // where that star's run ends in the name
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || upper_ascii(pattern[p]) == upper_ascii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool scan_name_matches(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return false;
  if (glob_matches(name, pattern)) return true;
  return pattern.ends_with(".*") && glob_matches(name, pattern.substr(0, pattern.size() - 2));
}

Walk::Walk(Platform& platform, Image& image, int capacity, Progress progress)
    : platform_(platform), image_(image), capacity_(capacity), progress_(std::move(progress)) {}

int Walk::GetFileList(std::string_view directory, std::string_view pattern) {
  if (roots_.size() >= kMaxRoots) return count_;
  pattern_ = pattern;
  path_.reserve(kMaxPath + 1);
  full_.reserve(kMaxPath + 1);
  path_.assign(directory);
  if (path_.empty() || path_.back() != kSeparator) path_ += kSeparator;
  pending_.clear();
  pending_names_.clear();
  root_ = static_cast<uint8_t>(roots_.size());
  roots_.push_back({path_, nullptr});
  if (path_.size() > kMaxPath) {
    notices_.push_back("\nSkipped (path longer than 255 characters): " + shown(path_));
    skipped_.push_back({path_, 0});
    return count_;
  }
  // The top directory is opened by its path as configured: a link there is the
  // administrator's own. Everything below it is reached from it.
  int err = 0;
  std::unique_ptr<OpenDirectory> top = platform_.open_directory(path_, err);
  if (!top) {
    notices_.push_back("\nSCAN directory cannot be read: " + shown(path_) + " (" +
                       std::strerror(err) + ")");
    skipped_.push_back({path_, err});
    return count_;
  }
  roots_.back().dir = std::move(top);
  return walk_directory(*roots_.back().dir);
}

int Walk::walk_directory(OpenDirectory& dir) {
  // One read of the directory serves both searches: its files are recorded as they
  // come, its subdirectories are noted and walked afterwards, in the order read.
  const size_t pending_begin = pending_.size();
  const size_t names_begin = pending_names_.size();
  int stop = 0;  // 0, or the result that ends the whole walk
  const int listed = dir.list([&](const DirEntryView& entry) {
    if (entry.attrib & kAttrDirectory) {
      if (entry.attrib == kAttrDirectory && entry.name[0] != '.') {
        try {
          pending_.push_back({pending_names_.size(), entry.name.size(), entry.id});
          pending_names_.append(entry.name);
        } catch (const std::bad_alloc&) {
          stop = -1;
          return false;
        }
      }
      return true;
    }
    if (!scan_name_matches(entry.name, pattern_)) return true;
    if (count_ >= capacity_) {
      stop = capacity_;
      return false;
    }
    if (path_.size() + entry.name.size() > kMaxPath) {
      std::string too_long = path_;
      too_long.append(entry.name);
      notices_.push_back("\nSkipped (path longer than 255 characters): " + shown(too_long));
      skipped_.push_back({std::move(too_long), 0});
      return true;
    }
    full_.assign(path_);  // never reallocates: room for kMaxPath was reserved
    full_.append(entry.name);
    FileEntry file;
    if (!image_.names.add(full_, file.name)) {
      stop = -1;
      return false;
    }
    file.wr_time = entry.wr_time;
    file.wr_date = entry.wr_date;
    file.size = entry.size;
    file.attrib = entry.attrib;
    file.crc = 0;
    file.scan_root = root_;
    file.regular = entry.regular;
    try {
      image_.entries.push_back(file);
    } catch (const std::bad_alloc&) {
      stop = -1;
      return false;
    }
    ++count_;
    return true;
  });
  if (stop != 0) return stop;
  if (listed != 0) {
    // The entries not yet read would be taken for deleted.
    listing_error_ = listed;
    failed_directory_ = path_;
    return kListingFailed;
  }

  const size_t pending_end = pending_.size();
  const size_t dir_length = path_.size();
  for (size_t i = pending_begin; i < pending_end; ++i) {
    // The names may move while the subdirectories below are walked: take it anew.
    const Pending sub = pending_[i];
    std::string_view name(pending_names_.data() + sub.name_at, sub.name_size);
    if (dir_length + name.size() + 1 > kMaxPath) {
      std::string too_long = path_;
      too_long.append(name);
      too_long += kSeparator;
      notices_.push_back("\nSkipped (path longer than 255 characters): " + shown(too_long));
      skipped_.push_back({std::move(too_long), 0});
      continue;
    }
    path_.append(name);
    path_ += kSeparator;
    if (progress_) progress_(path_);
    // A subdirectory that cannot be entered, or is no longer the one listed (its owner
    // put a link or another directory in its place), is passed over like an unreadable
    // one.
    int err = 0;
    if (std::unique_ptr<OpenDirectory> sub_dir = dir.open_subdirectory(name, sub.id, err)) {
      int result = walk_directory(*sub_dir);
      if (result < 0 || result >= capacity_) return result;
    }
    path_.resize(dir_length);
  }
  pending_.resize(pending_begin);
  pending_names_.resize(names_begin);
  return count_;
}

Status buildimage(Platform& platform, const RunSettings& settings, ProgressLine& progress,
                  Image& current, ScanRoots& roots, std::vector<SkippedPath>* skipped) {
  platform.out("Building current image...\nScanning ");
  platform.flush_out();

  current.entries.clear();
  current.names.clear();
  roots.clear();
  try {
    current.entries.reserve(MAX_FILES);
  } catch (const std::bad_alloc&) {
    return error(ENOMEM, "on index memory allocation");
  }
  progress.savecursor();

  Walk walk(platform, current, MAX_FILES,
            [&progress](std::string_view dir) { progress.printcdir(dir); });
  int result = 0;
  for (const IncludeEntry& entry : settings.includeList) {
    result = walk.GetFileList(entry.directory, entry.pattern);
    if (result < 0 || result >= MAX_FILES) break;
  }
  for (const std::string& notice : walk.notices()) platform.out(notice);
  if (result == -1) return error(ENOMEM, "on file list memory allocation");
  if (result == Walk::kListingFailed)
    return error(walk.listing_error(), "on directory reading " + shown(walk.failed_directory()));
  if (result >= MAX_FILES)
    return Status::failure(
        "\nThe maximum number of files (" + std::to_string(MAX_FILES - 1) +
        ") has been reached. Remove entries from the SCAN list and run again.");
  roots = std::move(walk.roots());
  if (skipped != nullptr) *skipped = std::move(walk.skipped());

  // Trim the array to what it holds and room for two more; without memory for that,
  // go on with the array as it is.
  try {
    std::vector<FileEntry> trimmed;
    trimmed.reserve(current.entries.size() + 2);
    trimmed.assign(current.entries.begin(), current.entries.end());
    current.entries.swap(trimmed);
  } catch (const std::bad_alloc&) {
  }

  platform.out("\nSorting...\n");
  std::sort(current.entries.begin(), current.entries.end(), compare_less);
  return Status::ok();
}

}  // namespace zantor
