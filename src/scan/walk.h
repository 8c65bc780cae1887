// The directory walker: the configured trees into the current image.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes.h"
#include "core/entry.h"
#include "core/settings.h"
#include "core/status.h"
#include "platform/platform.h"
#include "scan/treeorder.h"

namespace zantor {

class ProgressLine;
class ReadAhead;

// Whether a file name matches the file-name pattern of a SCAN entry: "*" stands for any
// run of characters (also none), "?" for exactly one; the letters a-z and A-Z match
// either case. A pattern ending in ".*" also matches the names that the pattern without
// it matches, so "*.*" matches every name. An empty pattern matches nothing.
bool scan_name_matches(std::string_view name, std::string_view pattern);

// One SCAN directory of a walk, kept open for the checksum pass, which opens the files
// below it relative to it. The names of its files begin with `directory`.
struct ScanRoot {
  std::string directory;               // as walked, ending in the separator
  std::unique_ptr<OpenDirectory> dir;  // null when it could not be opened
};
// The SCAN directories in the order walked: the files of the one at position i carry
// scan_root i.
using ScanRoots = std::vector<ScanRoot>;

// What became of one tree of a walk (GetFileList): a closed set. The first four let the
// walk go on to the next tree; the others end it (ends_walk()).
enum class WalkOutcome {
  kWalked,           // walked to its end
  kTooLong,          // its path is longer than kMaxPath: not walked (a notice says so)
  kUnreadable,       // it cannot be opened: not walked (a notice and a skipped path say so)
  kTooMany,          // kMaxRoots trees were walked before it: not walked
  kFull,             // the image is full at the capacity: nothing more is stored
  kFullDirectories,  // more directories than the capacity were to be walked
  kFullSkipped,      // more paths were to be passed over than skip_capacity()
  kNoMemory,         // no memory could be had for a name or a listing
  kListingFailed,    // a listing failed part-way: listing_error(), failed_directory()
};
constexpr bool ends_walk(WalkOutcome outcome) {
  return outcome == WalkOutcome::kFull || outcome == WalkOutcome::kFullDirectories ||
         outcome == WalkOutcome::kFullSkipped || outcome == WalkOutcome::kNoMemory ||
         outcome == WalkOutcome::kListingFailed;
}

// One walk over the include entries into an image. The walk count (the number of
// entries filled so far) is shared by every entry walked with the same Walk.
//
// The walk may list directories on several threads at once: the calling thread takes
// the listings in depth-first order, as a walk on one thread makes them, and does all
// that can be seen (the progress line, the entries in their order, the messages, where
// the walk stops), so the outcome is the same with any number of threads. Helpers list
// the directories that come next while the calling thread works through those before
// (ReadAhead, readahead.h: the listings the walk has not reached yet hold at most about
// 65,536 entries, files and subdirectories, beyond which the helpers wait). The helpers
// are started at the first tree walked and serve every tree of the Walk.
class Walk {
 public:
  using Progress = std::function<void(std::string_view)>;

  // Trees one Walk can walk (the configuration allows MAX_LIST_ENTRIES SCAN lines).
  static constexpr size_t kMaxRoots = 256;

  // `image.entries` grows as files are recorded, up to `capacity` entries. `progress`
  // receives each subdirectory, ending in the separator, before it is walked; it may be
  // empty. `threads` is how many threads list directories, the calling one included;
  // with more than one, the platform's directories must allow listing different
  // directories, and opening subdirectories of one, from several threads at once.
  Walk(TreeReader& trees, Processors& processors, Image& image, int capacity, Progress progress,
       unsigned threads = 1);
  // Stops the helpers and joins them; allocates nothing.
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks the tree of `directory` (a separator is added when it has none), recording
  // every non-directory entry whose name matches `pattern`, depth first, a directory's
  // files before its subdirectories. Subdirectories are entered only when their
  // attribute byte is exactly kAttrDirectory and their name does not begin with a dot
  // (with walk_all(), also when it is kAttrDirectory and kAttrHidden alone), each
  // through its parent's open directory and only while it is the directory the listing
  // saw; one that is gone or was replaced is passed over. One that cannot be entered for
  // a reason that is no failure of the reading (EACCES, a server gone), or
  // that is the root of another user's FUSE file system (never entered), is not walked:
  // a skipped path of kind kNotWalked says so, in the order met. The directory itself is
  // opened by its path and kept among roots(). Each call walks the next of at most
  // kMaxRoots trees; kFull whenever the walk count has reached the capacity. The walk
  // holds at most as many directories as the capacity (the tops included), and passes
  // over at most skip_capacity() paths; beyond either it ends (kFullDirectories,
  // kFullSkipped). A name too long to store counts against the latter alone.
  WalkOutcome GetFileList(std::string_view directory, std::string_view pattern);

  // The walk count: entries filled so far, by every tree of this Walk.
  int count() const { return count_; }
  // How many paths the walk passes over at most: the capacity, and never fewer than
  // MAX_FILES, so that a few names too long to store never end a walk of a small one.
  size_t skip_capacity() const { return skip_capacity_; }

  // Messages for after the walk, in the order met, each beginning with a line break:
  // paths longer than kMaxPath (neither stored nor entered; a directory with its
  // trailing separator) and SCAN directories that cannot be opened.
  const std::vector<std::string>& notices() const { return notices_; }
  // The paths of those messages, in the same order.
  std::vector<SkippedPath>& skipped() { return skipped_; }
  // After kListingFailed: the errno value and the directory, ending in the separator.
  int listing_error() const { return listing_error_; }
  const std::string& failed_directory() const { return failed_directory_; }
  // The trees walked so far, in order, their top directories still open.
  ScanRoots& roots() { return roots_; }
  // Whether the identity of every file taken is kept in the image's `ids`, and files of
  // several names are marked `linked` (for a checksum pass); on unless set off.
  void keep_links(bool keep) { keep_links_ = keep; }
  // The WatchWord bits recorded of every entry, set before the first tree: the image's
  // `watch` is emptied and set to these words, and, with any, gets one record per entry
  // taken, in the entries' order, with the values the listing gave (the hash is left to
  // the checksum pass). 0, as a Walk begins: nothing is recorded.
  void watch(unsigned words) {
    watch_words_ = words;
    image_.watch.reset(words);
    if (words & kWatchDirs) image_.dirs_watch.reset(words);
  }
  // Whether subdirectories whose name begins with a dot are entered too; off unless set.
  void walk_all(bool all) { walk_all_ = all; }
  // WATCH lines with patterns: of the words set by watch(), an entry's listing reads
  // only `everywhere` and the words of the rules whose patterns its path matches
  // (`rules` must outlive the walk); none, as a Walk begins: every entry all of them.
  void watch_rules(const std::vector<PathRule>* rules, unsigned everywhere) {
    watch_rules_ = rules != nullptr && !rules->empty() ? rules : nullptr;
    watch_everywhere_ = everywhere;
  }

  // Puts the entries this walk took (those after the ones the image held before it) in
  // compare() order, their watched records alike, from the order of names the listings
  // and the walk worked out on the way (treeorder.h): no path is compared with another
  // except where trees overlap. Only after trees that were all walked to their end or
  // not walked at all (no outcome that ends_walk()). Throws std::bad_alloc.
  void sort();

 private:
  struct Node;
  struct Lister;
  class Tree;

  WalkOutcome walk_tree(std::string_view directory, std::string_view pattern);
  // Puts the identities of the entries taken where sort() put the entries.
  void permute_ids();
  // Puts the image's directories (dirs) in compare order, each once, with their records.
  void sort_directories();
  // Hands the names every lister recorded to the image. Throws std::bad_alloc.
  void adopt_names();

  // Notes a path passed over, for the messages and the skipped paths; false, with
  // nothing noted, when skip_capacity() of them are noted already.
  [[nodiscard]] bool skip(SkippedPath skipped);

  TreeReader& trees_;
  Processors& processors_;
  Image& image_;
  int capacity_;
  Progress progress_;
  unsigned threads_;
  int count_ = 0;
  int directories_ = 0;  // walked so far, the tops included
  size_t skip_capacity_;
  std::vector<std::string> notices_;
  std::vector<SkippedPath> skipped_;
  int listing_error_ = 0;
  std::string failed_directory_;
  ScanRoots roots_;
  bool keep_links_ = true;
  unsigned watch_words_ = 0;
  const std::vector<PathRule>* watch_rules_ = nullptr;
  unsigned watch_everywhere_ = 0;
  bool walk_all_ = false;
  std::vector<Lister> listers_;       // one per thread that lists, the calling one first
  std::unique_ptr<ReadAhead> ahead_;  // from the first tree walked
  // For the sort: one place for each entry taken, from the image's entry first_ on (see
  // treeorder.h), each tree's run among them, and room for place_directory().
  size_t first_;
  std::vector<uint32_t> places_;
  std::vector<TreeRun> runs_;
  bool placeable_ = true;  // no listing gave a subdirectory's name twice
  std::vector<uint32_t> room_;
};

// How many threads list directories in a run's walk (Walk's `threads`): with one
// processor, the walking thread alone; with more, one helper per processor, at most
// kMaxWalkHelpers, besides the walking thread, which lists a directory only when it
// needs one that no helper has taken yet.
inline constexpr unsigned kMaxWalkHelpers = 4;
unsigned walk_threads(Processors& platform);

// Prints "Building current image...\nScanning ", walks every include entry into
// `current` (fewer than settings.maxFiles files in all), showing each subdirectory on
// the progress line, prints the messages of the walk (paths too long to store, SCAN
// directories that cannot be opened), prints "\nSorting...\n" and sorts the image with
// compare(), `current.watch` (settings.watchWords: a record per entry, or none) sorted
// alike; WALKALL enters dot-directories too. `roots` receives the SCAN directories,
// open, for the checksum pass, and `skipped` (when given) the paths of the walk's
// messages. A listing that fails part-way, or whose watched values cannot be read, ends
// the run ("on directory reading"), so that no unread file is ever taken for deleted and
// no unread value for unchanged. `expected_files` (the previous image's size, 0 when
// unknown) sizes the table of watched records once, so that it is not copied as it grows.
Status buildimage(TreeReader& trees, StandardStreams& streams, Processors& processors,
                  const RunSettings& settings, ProgressLine& progress, Image& current,
                  ScanRoots& roots, std::vector<SkippedPath>* skipped = nullptr,
                  size_t expected_files = 0);

}  // namespace zantor
