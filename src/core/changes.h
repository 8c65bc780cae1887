// The outcome of change detection, as the listings, the change data file and the JSON
// report all read it: three lists of entries, and the fields in which two records of one
// path differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entry.h"
#include "core/verdict.h"
#include "core/watch.h"

namespace zantor {

struct RunSettings;

// What WATCH and HASH recorded of the listed entries, copied out of the two images so
// that it stays with the lists whatever is later done to the images. A table is empty
// when its image holds no watched values; then so is every list of it.
struct WatchedLists {
  WatchTable added;     // one record per entry of addedList, in the current image's words
  WatchTable deleted;   // one per entry of deletedList, in the previous image's words
  WatchTable previous;  // one per changed pair: its previous record
  WatchTable current;   // one per changed pair: its current record
  // One per changed pair: the WatchWord bits whose values differ (0 when only the
  // stored fields do). Empty when the two images have no word in common.
  std::vector<uint16_t> differs;
};

// The names of the user ids (false) and group ids (true) that the ACLs of listed records
// name, looked up once for every listing; an id the system does not know has an empty
// name (and is shown as its number).
using AccountNames = std::map<std::pair<bool, uint32_t>, std::string>;

// A file that a run found under another name (find_moves, compare/moves.h): its old path
// is a deleted one (an index into deletedList) or a changed one whose file was replaced
// (a changed pair's index, `from_changed`); its new path an added one (into addedList)
// or a changed one that now names it (`to_changed`), as where a log is renamed and a new
// file takes its name.
struct MovedFile {
  uint32_t from = 0;
  uint32_t to = 0;
  bool from_changed = false;
  bool to_changed = false;
};

// With the word dirs in both images: the directories added, deleted and changed
// (find_directory_changes, compare/dirs.h), their names ending in the separator, with
// their records; `changed` holds two entries per directory, as changedList does.
struct DirectoryChanges {
  bool sought = false;
  std::vector<FileEntry> added{}, deleted{}, changed{};
  WatchTable added_watch{}, deleted_watch{}, previous_watch{}, current_watch{};
  std::vector<uint16_t> differs{};  // one per changed pair: the words that differ
  bool empty() const { return added.empty() && deleted.empty() && changed.empty(); }
};

// KNOWN: the changes that a line of a KNOWN file explains, each with the file that does:
// an added file, or the current record of a changed pair, whose SHA-256 equals the one
// the line gives for its path. Empty when the run has no KNOWN line or nothing to judge;
// then no entry has a verdict.
struct KnownVerdicts {
  std::vector<std::string> files;  // the KNOWN files, in the order of their lines
  // One per entry of addedList, one per changed pair (or empty: none): 0 when no line
  // explains it, else 1 + the index in `files` of the first file whose line does.
  std::vector<uint16_t> added;
  std::vector<uint16_t> changed;

  // The KNOWN file that explains entry `i` of addedList, or changed pair `pair`; null
  // when none does.
  const std::string* of_added(size_t i) const { return of(added, i); }
  const std::string* of_changed(size_t pair) const { return of(changed, pair); }

 private:
  const std::string* of(const std::vector<uint16_t>& list, size_t i) const {
    return i < list.size() && list[i] != 0 && list[i] <= files.size() ? &files[list[i] - 1]
                                                                      : nullptr;
  }
};

// The three lists of change detection. `changedList` holds two records per changed
// file: the previous one, then the current one.
struct ChangeLists {
  std::vector<FileEntry> addedList;
  std::vector<FileEntry> deletedList;
  std::vector<FileEntry> changedList;
  WatchedLists watched;
  // The names of listed entries that were read from an image that is not held whole
  // (deleted files of a previous image compared as it was read).
  NameStore names;
  // KNOWN: the verdicts of the KNOWN files, given after change detection (compare/known).
  KnownVerdicts known{};
  // The WatchWord bits of changed pair `pair` (its index in changedList / 2) whose values
  // differ; 0 when none or nothing is compared.
  unsigned watched_differs(size_t pair) const {
    return pair < watched.differs.size() ? watched.differs[pair] : 0;
  }
  // The moved files, in the order of their old paths; `moves_sought` when both images
  // recorded the inode word, so that moves could be told (the JSON report says "moved"
  // only then). A deleted or added path of a move is listed as moved alone; a changed one
  // stays changed too. The change data file keeps each as it was found.
  std::vector<MovedFile> moved{};
  bool moves_sought = false;
  std::vector<bool> moved_added{};  // index for index with addedList when `moved` is not empty
  std::vector<bool> moved_deleted{};  // ... with deletedList
  bool added_moved(size_t i) const { return i < moved_added.size() && moved_added[i]; }
  bool deleted_moved(size_t i) const { return i < moved_deleted.size() && moved_deleted[i]; }
  AccountNames account_names{};
  DirectoryChanges dirs{};
  // The paths and records of a move's two ends.
  const FileEntry& moved_from(const MovedFile& m) const {
    return m.from_changed ? changedList[2 * m.from] : deletedList[m.from];
  }
  const FileEntry& moved_to(const MovedFile& m) const {
    return m.to_changed ? changedList[2 * m.to + 1] : addedList[m.to];
  }
  const WatchTable& moved_to_watched(const MovedFile& m) const {
    return m.to_changed ? watched.current : watched.added;
  }
  // GROWING: whether a GROWING line was read (the lists below are made), the files that
  // grew with their old part as it was (current entries, not listed), and the changed
  // pairs of GROWING files whose old part differs: the pair's index and the previous
  // size, in pair order.
  bool growing = false;
  std::vector<FileEntry> grownList{};
  std::vector<std::pair<size_t, uint32_t>> rewritten{};
  // The old part's length of changed pair `pair` when it was rewritten, else 0.
  uint32_t rewritten_bytes(size_t pair) const;
  // What PACKAGES (and KNOWN) say of each listed change; not judged without them.
  ChangeVerdicts verdicts{};
};

// GROWING: a file of the current image (`index`) that a GROWING line matches and the
// previous image holds with a checksum: its previous size and CRC-32, and what the
// checksum pass found of the current file's first `old_size` bytes, in the same read.
struct GrowthCheck {
  size_t index = 0;
  uint32_t old_size = 0;
  uint32_t old_crc = 0;
  bool read = false;        // the first old_size bytes were read ...
  uint32_t prefix_crc = 0;  // ... and this is their CRC-32
};

// What a run passed over, each with a line of its own: a path it met but could not store,
// enter or verify. A closed set.
enum class SkipKind : uint8_t {
  kTooLong,         // longer than kMaxPath: neither stored nor entered
  kScanUnreadable,  // a SCAN directory that cannot be opened (the run ends after the walk)
  kNotWalked,       // a directory below a SCAN directory that cannot be entered
  kNotChecksummed,  // a file chosen by CRCSCAN that could not be read for its checksum
};

// One path passed over, in the order met.
struct SkippedPath {
  SkippedPath(std::string path_, SkipKind kind_, int error_ = 0, std::string why_ = {})
      : path(std::move(path_)), kind(kind_), error(error_), why(std::move(why_)) {}

  std::string path;  // raw bytes; a directory ends in the separator
  SkipKind kind = SkipKind::kTooLong;
  int error = 0;    // the errno value that says why, where one does
  std::string why;  // the program's own words for why, where no errno value says it
};

// The paths a walk could not look at (SkipKind::kNotWalked): directories it could not
// enter, and files it could not look at. What the previous image holds there is not
// known to be gone: change detection lists none of it as deleted, and the new image keeps
// it as it was, so that the run that can look there again compares with what was last
// seen. Where a SCAN directory was walked by a tree of its own below such a directory,
// the deepest of them decides: below a walked SCAN directory, entries are as its tree
// found them, unless they lie below a directory not walked inside it.
class UnwalkedPaths {
 public:
  // A path not walked: a directory, ending in the separator (what lies below it), or
  // anything else (that very path, and what lies below it, should it be a directory).
  void add_unwalked(std::string path);
  // A SCAN directory that was walked, ending in the separator.
  void add_walked_root(std::string directory);
  // Once everything is added: before holds().
  void finish();
  bool empty() const { return unwalked_ == 0; }
  // Whether `path` lies at or below a path not walked, with no walked SCAN directory
  // between.
  bool holds(std::string_view path) const;

 private:
  // A directory of either list, ending in the separator; one that is both a directory not
  // walked and a walked SCAN directory was walked.
  struct Place {
    std::string directory;
    bool walked = false;
  };
  std::vector<Place> places_;       // sorted by directory, each once
  std::vector<std::string> exact_;  // the paths not walked without a separator, sorted
  size_t unwalked_ = 0;             // paths not walked added
};

// Why `skipped` was passed over, as its line and the JSON report say it: `why`, or else
// the system's text for `error`; empty for a path too long to store.
std::string skip_reason(const SkippedPath& skipped);

// Whether a path passed over counts as a listed change for the exit status: a path too
// long to store or a directory not walked hides whatever changed there. A file not
// checksummed does not: its last verified checksum is carried to the next run.
bool skip_counts_as_change(SkipKind kind);

// The exit status of a run that completed: the CHANGESTATUS value of `settings` when it
// has one and `changes` lists an added, deleted or changed file, or `skipped` a path that
// counts as one (skip_counts_as_change), else 0. `changes` is null for a first run (no
// previous image), which lists no change. With CHANGESTATUS n unexplained, only a change
// that no verdict explains (or a path that counts as one) gives n: a run whose every
// change is as shipped by packages ends with 0. A failed run's status is 1 whatever this
// says.
int complete_run_status(const RunSettings& settings, const ChangeLists* changes,
                        const std::vector<SkippedPath>& skipped);

// The summary of the changes as `lists` lists them: a move whose old and new paths are
// listed only by its Moved line is one change (explained only when both paths were), and
// every directory added, deleted or changed is one that no verdict explains.
VerdictSummary summarize_listed(const ChangeLists& lists);

// The fields in which two records of one path differ: size, time (and date), the
// attribute bits without ATTRIB_HAS_CRC, and the checksums where both have one.
enum : unsigned {
  kDiffersSize = 1,
  kDiffersTime = 2,
  kDiffersAttributes = 4,
  kDiffersCrc = 8,
};
unsigned differing_fields(const FileEntry& previous, const FileEntry& current);

// True when two records of one path differ in any of those fields.
bool entries_differ(const FileEntry& previous, const FileEntry& current);

// The words of `words` (WatchWord bits) whose values differ between two records of one
// path. A value is compared only when both records have it (their `have` bits): a link
// target only between two links whose targets were read, a hash only between two files
// that were hashed. `inode` stands for any of device, inode and link count; `xattrs` for
// the digest of the attributes or the SELinux label (a label only one side has differs),
// or attributes that could not be read (kHaveXattrError) on either side, with another
// reason or none.
unsigned differing_watched(unsigned words, const Watched& previous, const Watched& current);

}  // namespace zantor

namespace zantor {

// With BASELINE: what differs between the baseline and the current image (or, for a
// review, the last image) and was not accepted yet, found by the rules of change
// detection. The plain facts a run keeps of its baseline, for every writer that tells
// them (the listing, the JSON report, the events, the exit status).
struct Pending {
  ChangeLists lists;           // the baseline as the previous image, the current as current
  bool configChanged = false;  // SIGN: the configuration is not the one accepted
  int64_t baselineTime = 0;    // when the baseline was made or last accepted, seconds since 1970
  // Added, deleted and changed files, and the configuration when it changed.
  size_t count() const {
    return lists.addedList.size() + lists.deletedList.size() + lists.changedList.size() / 2 +
           (configChanged ? 1 : 0);
  }
};

}  // namespace zantor
