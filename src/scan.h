// The directory walker: the configured trees into the current image.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zantor.h"

namespace zantor {

class Platform;
class ProgressLine;

// Whether a file name matches the file-name pattern of a SCAN entry: "*" stands for any
// run of characters (also none), "?" for exactly one; the letters a-z and A-Z match
// either case. A pattern ending in ".*" also matches the names that the pattern without
// it matches, so "*.*" matches every name. An empty pattern matches nothing.
bool scan_name_matches(std::string_view name, std::string_view pattern);

// One walk over the include entries into an image. The walk count (the number of
// entries filled so far) is shared by every entry walked with the same Walk.
class Walk {
 public:
  using Progress = std::function<void(std::string_view)>;

  // `image.entries` should have room for `capacity` entries, so that the walk never
  // reallocates it. `progress` receives each subdirectory, ending in the separator,
  // before it is walked; it may be empty.
  Walk(Platform& platform, Image& image, int capacity, Progress progress);

  // Walks the tree of `directory` (a separator is added when it has none), recording
  // every non-directory entry whose name matches `pattern`, depth first, a directory's
  // files before its subdirectories. Subdirectories are entered only when their
  // attribute byte is exactly kAttrDirectory and their name does not begin with a dot.
  // Returns the walk count; the capacity when the image is full (nothing more is
  // stored); -1 when no memory could be had for a name.
  int GetFileList(std::string_view directory, std::string_view pattern);

  int count() const { return count_; }
  // Paths longer than kMaxPath met by the walk, in the order met: neither stored nor
  // entered. A directory is given with its trailing separator.
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  // Walks the directory in path_; the pattern is pattern_.
  int walk_directory();

  Platform& platform_;
  Image& image_;
  int capacity_;
  Progress progress_;
  int count_ = 0;
  std::string_view pattern_;
  std::string path_;     // the directory being read, ending in the separator
  std::string full_;     // the full path of the file being recorded
  std::string pending_;  // subdirectory names still to walk, each ended by '\0', a stack
  std::vector<std::string> skipped_;
};

// Prints "Building current image...\nScanning ", walks every include entry into
// `current` showing each subdirectory on the progress line, reports the paths too long
// to store, prints "\nSorting...\n" and sorts the image with compare().
Status buildimage(Platform& platform, const RunSettings& settings, ProgressLine& progress,
                  Image& current);

}  // namespace zantor
