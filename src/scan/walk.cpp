#include "scan/walk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "codec/digest.h"
#include "core/permute.h"
#include "core/xattrs.h"
#include "platform/platform.h"
#include "scan/progress.h"
#include "scan/readahead.h"
#include "text/display.h"
#include "text/patmat.h"
#include "text/rules.h"

namespace zantor {

namespace {

// Entries reserved before the walk; the image grows from there.
constexpr int kFirstReservation = 32768;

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

namespace {

// What a listing made of a directory: a closed set, each outcome with what the walk does.
enum class DirOutcome : uint8_t {
  kListed,           // read to its end: its files are taken, its subdirectories walked
  kNotEntered,       // gone, or no longer the directory the listing saw: passed over
  kNotWalked,        // could not be opened (its errno value kept): said, passed over
  kFull,             // more matching files than the capacity: listing stopped, the walk ends
  kFullDirectories,  // more subdirectories than the capacity: likewise
  kFullSkipped,      // more names too long to store than the walk takes: likewise
  kNoMemory,         // listing stopped for want of memory: the walk ends
  kFailed,           // the reading failed (its errno value kept): the walk ends
};

// Whether a subdirectory that could not be opened is simply not there any more as the
// listing saw it (gone, or a link, a file or another directory in its place), which the
// walk passes over without a word as if it had been listed so: its files are gone from
// there. Any other reason that is no failure of the reading (no permission, a file
// system whose server went) leaves it not walked, and said.
bool gone_or_replaced(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE;
}

// Why a subdirectory that the listing gave cannot be walked, as its line says it.
std::string unwalkable_why(Unwalkable unwalkable) {
  return unwalkable == Unwalkable::kForeignFuse ? "another user's FUSE mount" : std::string();
}

// The read-ahead's bound: entries (files and subdirectories) held by listings that the
// walk has not reached yet.
constexpr size_t kReadAheadEntries = 65536;

// Watched records reserved for a directory's files before it is listed, and entries at
// its first file: a directory of a few files grows its tables once, or not at all.
constexpr size_t kFirstNodeRecords = 16;

}  // namespace

// One directory of a tree, as the read-ahead lists it.
struct Walk::Node : ReadAhead::Node {
  // How the parent's listing saw it, and its parent, whose directory stays open until
  // every subdirectory of it has been opened. The subdirectories of a directory are
  // made together, in one allocation that lives as long as its parent's list of
  // children holds one of them: until the walking thread is done with the last of them
  // and all below it. What each one holds goes as soon as the walk is done with it. The
  // read-ahead's end() waits for the helpers before the tree goes.
  Node* parent = nullptr;
  std::string name;
  FileId id;
  std::string path;  // ending in the separator

  std::unique_ptr<OpenDirectory> dir;  // null for the top, and once its children are open
  OpenDirectory* open = nullptr;
  std::atomic<size_t> unopened{0};  // subdirectories not yet opened

  // Set by the thread that listed it, read by the walking thread once it is listed.
  DirOutcome outcome = DirOutcome::kNotEntered;
  int error = 0;  // with kFailed and kNotWalked
  std::vector<FileEntry> files;
  std::vector<FileId> ids;  // with keep_links(): the identity of each file, in order
  WatchTable watch;  // when the walk records watched values: one record per file
  // With the word dirs: the subdirectories to walk as entries (their names ending in the
  // separator), with their values.
  std::vector<FileEntry> dirs;
  WatchTable dirs_watch;
  // The files it passes over, each with its line: matching names too long to store, and
  // names the listing could not look at. The files recorded before each, and its path.
  std::vector<std::pair<size_t, SkippedPath>> passed;
  // The subdirectories to walk, in the order listed; `node` is null for one whose path
  // is too long to store, and for one the listing says cannot be walked.
  struct Child {
    std::string name;
    FileId id;
    std::shared_ptr<Node> node;
    Unwalkable unwalkable = Unwalkable::kNo;
    int error = 0;
  };
  std::vector<Child> children;
  // For the sort, when listed to its end: the rank of each file among the names of the
  // files and the subdirectories, and of each subdirectory with the size of its run,
  // which the walking thread sets once it has walked it.
  std::vector<uint32_t> ranks;
  std::vector<PlacedRun> runs;
  bool placeable = true;  // see rank_names()
};

// The digest of one entry's extended attributes, taken as a listing reads them; and,
// where they are recorded by name (kWatchXattrNames), their list (core/xattrs.h).
class AttributeDigest final : public AttributeSink {
 public:
  void begin() override {
    if (taken_) digest_->reset();
    taken_ = false;
    if (names_) names_->begin();
  }
  void take(std::string_view bytes) override {
    if (!digest_) digest_ = std::make_unique<Digest>(DigestKind::kSha256);
    digest_->update(bytes);
    taken_ = !bytes.empty() || taken_;
    if (names_) names_->take(bytes);
  }
  // Whether the attributes are listed by name too.
  void by_name(bool on) {
    if (!on) {
      names_.reset();
    } else if (!names_) {
      value_digest_ = std::make_unique<Digest>(DigestKind::kSha256);
      Digest* d = value_digest_.get();
      names_ = std::make_unique<XattrListBuilder>(XattrListBuilder::Hasher{
          [d] { d->reset(); }, [d](std::string_view b) { d->update(b); },
          [d](unsigned char* out) { d->finish(out); }});
    }
  }
  // The list of the attributes taken since begin(); false when they have none by name
  // (not listed, or a list too long for the pool).
  bool names(std::string& list) { return names_ && names_->finish(list); }
  // The digest of the attributes taken since begin(), into `out`.
  void finish(std::array<unsigned char, kXattrDigestSize>& out) {
    if (!taken_) {
      // No attributes at all, as most entries have: taken once.
      if (!none_taken_) {
        if (!digest_) digest_ = std::make_unique<Digest>(DigestKind::kSha256);
        digest_->finish(none_.data());
        none_taken_ = true;
      }
      out = none_;
      return;
    }
    digest_->finish(out.data());
    taken_ = false;
  }

 private:
  std::unique_ptr<Digest> digest_;  // made when first needed
  bool taken_ = false;              // bytes were given since the last digest
  std::unique_ptr<Digest> value_digest_;      // of one value, for names_
  std::unique_ptr<XattrListBuilder> names_;  // with by_name()
  std::array<unsigned char, kXattrDigestSize> none_{};
  bool none_taken_ = false;
};

// The words each entry of one directory is watched for, by the WATCH lines with patterns
// that may match there (set() for each directory listed).
class RuleWords final : public EntryWords {
 public:
  // For the directory `path`: the rules of `rules` that may match below it; false when
  // none of them adds, to `everywhere`, a word the listing reads beyond the stat.
  // `words` becomes what the listing is to be asked for in this directory.
  bool set(const std::string& path, const std::vector<PathRule>& rules, unsigned everywhere,
           unsigned& words) {
    everywhere_ = everywhere;
    candidates_.clear();
    upper_path_.assign(path);
    for (char& c : upper_path_) c = upper_ascii(c);
    unsigned added = 0;
    for (const PathRule& rule : rules)
      if (rule_may_match_below(rule, upper_path_)) {
        candidates_.push_back(&rule);
        added |= rule.words;
      }
    words &= everywhere | added;
    return ((added & ~everywhere) & (kWatchTarget | kWatchXattrs)) != 0;
  }

  unsigned words_of(std::string_view name) override {
    upper_.assign(upper_path_);
    for (char c : name) upper_ += upper_ascii(c);
    unsigned words = everywhere_;
    for (const PathRule* rule : candidates_)
      if ((rule->words & ~words) != 0 && rule_matches(*rule, upper_)) words |= rule->words;
    return words;
  }

 private:
  std::string upper_path_;  // of the directory
  unsigned everywhere_ = 0;
  std::vector<const PathRule*> candidates_;
  std::string upper_;
};

// What one listing thread keeps for itself.
struct Walk::Lister {
  RuleWords rule_words;
  NameStore names;
  std::string full;  // the full path of the file being recorded
  AttributeDigest attributes;
  std::string xattr_list;  // the list of the entry being recorded
  // Room for ranking the names of a directory.
  std::vector<ListedName> listed;
  std::vector<uint32_t> sorted;
};

// One tree of a walk: the walk's rules over the read-ahead's nodes. Any thread lists a
// directory (list()); the thread that called GetFileList() takes the listings in depth-
// first order (consume()) and does all that can be seen.
class Walk::Tree final : public ReadAhead::Listing {
 public:
  Tree(Walk& walk, std::string_view pattern, uint8_t root)
      : walk_(walk), ahead_(*walk.ahead_), pattern_(pattern), root_(root) {
    ahead_.begin(*this);
  }
  ~Tree() { ahead_.end(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Walks the tree below `top`, whose path is `path`.
  WalkOutcome walk(OpenDirectory& top, const std::string& path) {
    top_ = std::make_shared<Node>();
    top_->path = path;
    top_->open = &top;  // the top directory stays open, kept by roots()
    return consume(*top_);
  }

  // Lists `node`: the top in place, any other through its parent's directory.
  size_t list(ReadAhead::Node& base, unsigned lister) override {
    Node& node = static_cast<Node&>(base);
    Lister& own = walk_.listers_[lister];
    try {
      if (node.parent == nullptr)
        read(node, own);
      else
        enter(node, own);
    } catch (const std::bad_alloc&) {
      node.outcome = DirOutcome::kNoMemory;
      node.children.clear();
      if (node.parent == nullptr) {  // nothing of the top is taken
        node.files.clear();
        node.ids.clear();
        node.passed.clear();
        node.watch.reset(0);
      }
      node.runs.clear();
    }
    return node.files.size() + node.children.size() + node.passed.size();
  }

 private:
  // Opens `node` through its parent's directory and lists it.
  void enter(Node& node, Lister& lister) {
    Node& parent = *node.parent;
    int err = 0;
    node.dir = parent.open->open_subdirectory(node.name, node.id, err);
    // The last child opened closes its parent (the top directory is kept).
    if (parent.unopened.fetch_sub(1) == 1 && parent.dir) {
      parent.open = nullptr;
      parent.dir.reset();
    }
    node.open = node.dir.get();
    if (node.open != nullptr) {
      read(node, lister);
    } else if (reading_failed(err)) {
      // Not a directory that cannot be read, but a read that failed: the walk ends there.
      node.outcome = DirOutcome::kFailed;
      node.error = err;
    } else if (!gone_or_replaced(err)) {
      node.outcome = DirOutcome::kNotWalked;
      node.error = err;
    }
  }

  // Reads the directory of `node`: its matching files recorded, its subdirectories
  // noted, each to be entered later and offered to the helpers.
  void read(Node& node, Lister& lister) {
    node.outcome = DirOutcome::kListed;
    size_t matching = 0;
    const unsigned words = walk_.watch_words_;
    // With WATCH lines that name paths, a subdirectory is recorded only where one asks
    // for dirs (the listing reads nothing of it elsewhere).
    bool dirs_by_rule = false;
    if (words != 0) {
      node.watch.reset(words);
      node.watch.reserve(kFirstNodeRecords);
      if (words & kWatchDirs) node.dirs_watch.reset(words);
      lister.attributes.by_name((words & kWatchXattrNames) != 0);
      // With WATCH lines that name paths: only what some line asks of a path is read.
      unsigned listed_words = words;
      const bool per_entry =
          walk_.watch_rules_ != nullptr &&
          lister.rule_words.set(node.path, *walk_.watch_rules_, walk_.watch_everywhere_,
                                listed_words);
      dirs_by_rule = walk_.watch_rules_ != nullptr && (words & kWatchDirs) &&
                     !(walk_.watch_everywhere_ & kWatchDirs);
      node.open->watch(listed_words, &lister.attributes);
      if (per_entry) node.open->watch_only(&lister.rule_words);
    }
    const bool walk_all = walk_.walk_all_;
    const auto capacity = static_cast<size_t>(walk_.capacity_);
    size_t storable_subdirectories = 0, too_long_subdirectories = 0;
    // Passes a file over with its line; false when the walk passes over no more.
    const auto pass_over = [&](SkippedPath skipped) {
      if (node.passed.size() >= walk_.skip_capacity_) {
        node.outcome = DirOutcome::kFullSkipped;
        return false;
      }
      node.passed.emplace_back(node.files.size(), std::move(skipped));
      return true;
    };
    const int listed = node.open->list([&](const DirEntryView& entry) {
      if (entry.unwalkable != Unwalkable::kNo && !(entry.attrib & kAttrDirectory)) {
        // A name the listing could not look at is no file of the image: said where it is
        // one of the tree's files, or, the listing not knowing, may be a directory the
        // walk would enter.
        if (!scan_name_matches(entry.name, pattern_) &&
            !(entry.maybe_directory && (entry.name[0] != '.' || walk_all)))
          return true;
        std::string path = node.path;
        path.append(entry.name);
        if (path.size() > kMaxPath) return pass_over({std::move(path), SkipKind::kTooLong});
        return pass_over(
            {std::move(path), SkipKind::kNotWalked, entry.error, unwalkable_why(entry.unwalkable)});
      }
      if (entry.attrib & kAttrDirectory) {
        const bool plain = entry.attrib == kAttrDirectory && entry.name[0] != '.';
        if (plain || (walk_all && entry.attrib == (kAttrDirectory | kAttrHidden))) {
          // More subdirectories than the walk may hold, or more too long to store than it
          // passes over: it stops within this directory.
          if (node.path.size() + entry.name.size() + 1 > kMaxPath) {
            if (++too_long_subdirectories > walk_.skip_capacity_) {
              node.outcome = DirOutcome::kFullSkipped;
              return false;
            }
          } else if (++storable_subdirectories > capacity) {
            node.outcome = DirOutcome::kFullDirectories;
            return false;
          }
          node.children.push_back(
              {std::string(entry.name), entry.id, nullptr, entry.unwalkable, entry.error});
          if ((words & kWatchDirs) && entry.unwalkable == Unwalkable::kNo &&
              (!dirs_by_rule || (lister.rule_words.words_of(entry.name) & kWatchDirs)) &&
              node.path.size() + entry.name.size() + 1 <= kMaxPath &&
              !record_directory(node, entry, lister)) {
            node.outcome = DirOutcome::kNoMemory;
            return false;
          }
        }
        return true;
      }
      if (!scan_name_matches(entry.name, pattern_)) return true;
      // A name too long to store is no file of the image: it counts against the names
      // passed over, not against the capacity.
      if (node.path.size() + entry.name.size() > kMaxPath) {
        std::string too_long = node.path;
        too_long.append(entry.name);
        return pass_over({std::move(too_long), SkipKind::kTooLong});
      }
      // The walk stops within this directory for sure: the rest is of no use.
      if (++matching > capacity) {
        node.outcome = DirOutcome::kFull;
        return false;
      }
      lister.full.assign(node.path);
      lister.full.append(entry.name);
      FileEntry file;
      if (!lister.names.add(lister.full, file.name)) {
        node.outcome = DirOutcome::kNoMemory;
        return false;
      }
      file.wr_time = entry.wr_time;
      file.wr_date = entry.wr_date;
      file.size = entry.size;
      file.attrib = entry.attrib;
      file.crc = 0;
      file.scan_root = root_;
      file.regular = entry.regular;
      file.linked = entry.linked && walk_.keep_links_;
      if (words != 0 && !record_watched(node, entry, lister)) {
        node.outcome = DirOutcome::kNoMemory;
        return false;
      }
      // The identity first: a file taken into the image without its identity would have
      // the walk take one of another file's in its place.
      if (walk_.keep_links_) {
        if (node.ids.capacity() == 0) node.ids.reserve(kFirstNodeRecords);
        node.ids.push_back(entry.id);
      }
      if (node.files.capacity() == 0) node.files.reserve(kFirstNodeRecords);
      node.files.push_back(file);
      return true;
    });
    if (listed != 0 && node.outcome == DirOutcome::kListed) {
      node.outcome = DirOutcome::kFailed;
      node.error = listed;
    }
    if (node.outcome != DirOutcome::kListed) node.children.clear();
    if (node.outcome == DirOutcome::kListed) rank(node, lister);

    // The subdirectories, each with the path it is shown by; none for a path too long
    // to store, nor for one the listing says cannot be walked.
    const auto fits = [&node](const Node::Child& child) {
      return node.path.size() + child.name.size() + 1 <= kMaxPath &&
             child.unwalkable == Unwalkable::kNo;
    };
    const auto subdirectories =
        static_cast<size_t>(std::count_if(node.children.begin(), node.children.end(), fits));
    if (subdirectories > 0) {
      // One allocation for all, freed by one thread at once: many small ones, made on a
      // helper and freed on the walking thread, had the two wait for the allocator.
      std::shared_ptr<Node[]> nodes(new Node[subdirectories]);
      size_t made = 0;
      for (Node::Child& child : node.children) {
        if (!fits(child)) continue;
        child.node = std::shared_ptr<Node>(nodes, &nodes[made++]);
        child.node->name = child.name;
        child.node->id = child.id;
        std::string& path = child.node->path;
        path.reserve(node.path.size() + child.name.size() + 1);  // one allocation
        path.append(node.path).append(child.name) += kSeparator;
        child.node->parent = &node;
      }
    }
    node.unopened = subdirectories;
    if (subdirectories == 0 && node.dir) {
      node.open = nullptr;
      node.dir.reset();
    }
    if (subdirectories > 0)
      ahead_.offer(node.children.begin(), node.children.end(),
                   [](const Node::Child& child) { return child.node; });
  }

  // Ranks the names of the files and subdirectories of `node` for the sort, here, where
  // they are short and the listings run side by side.
  void rank(Node& node, Lister& lister) {
    const size_t files = node.files.size();
    lister.listed.clear();
    for (const FileEntry& file : node.files)
      lister.listed.push_back({file.name.substr(node.path.size()), false});
    for (const Node::Child& child : node.children) lister.listed.push_back({child.name, true});
    node.ranks.resize(lister.listed.size());
    node.placeable = rank_names(lister.listed, node.ranks, lister.sorted);
    node.runs.resize(node.children.size());
    for (size_t j = 0; j < node.runs.size(); ++j) node.runs[j].rank = node.ranks[files + j];
    node.ranks.resize(files);
  }

  // Adds the watched values the listing gave of `entry` to the records of `node`, with
  // the digest of the extended attributes the listing handed to this thread's sink. False
  // when the table has no room.
  bool record_watched(Node& node, const DirEntryView& entry, Lister& lister) {
    return record_watched(node.watch, entry, lister);
  }
  bool record_watched(WatchTable& table, const DirEntryView& entry, Lister& lister) {
    if (entry.watched == nullptr) return table.append(Watched());
    const uint8_t have = entry.watched->have;
    // Attributes that could not be read have no digest: what was handed of them is of no
    // use, and goes at the next entry's begin().
    if (!(have & kHaveXattrs) || (have & kHaveXattrError)) return table.append(*entry.watched);
    Watched values = *entry.watched;
    // The list goes before the digest, which begins the next entry's.
    if (lister.attributes.names(lister.xattr_list)) {
      values.xattr_names = lister.xattr_list;
      values.have |= kHaveXattrNames;
    }
    lister.attributes.finish(values.xattr_digest);
    return table.append(values);
  }

  // Records the subdirectory `entry` of `node` (dirs): its path with the separator, its
  // size, time and attribute, and the values the listing gave. False without room.
  bool record_directory(Node& node, const DirEntryView& entry, Lister& lister) {
    lister.full.assign(node.path);
    lister.full.append(entry.name);
    lister.full += kSeparator;
    FileEntry dir;
    if (!lister.names.add(lister.full, dir.name)) return false;
    dir.wr_time = entry.wr_time;
    dir.wr_date = entry.wr_date;
    dir.size = entry.size;
    dir.attrib = kAttrDirectory;
    if (!record_watched(node.dirs_watch, entry, lister)) return false;
    node.dirs.push_back(dir);
    return true;
  }

  // Runs on the walking thread: the nodes in depth-first order, each one waited for (or
  // listed here, when nobody has taken it yet). Returns kWalked when the walk goes on,
  // or the outcome that ends it.
  WalkOutcome consume(Node& node) {
    try {
      return consume_listed(node);
    } catch (const std::bad_alloc&) {
      return WalkOutcome::kNoMemory;
    }
  }

  WalkOutcome consume_listed(Node& node) {
    ahead_.take(node);
    // A subdirectory that is gone, or is no longer the one listed (its owner put a link
    // or another directory in its place), is passed over as if it had been listed so.
    if (node.outcome == DirOutcome::kNotEntered) return WalkOutcome::kWalked;
    // One that could not be opened or listed is said, and passed over.
    if (node.outcome == DirOutcome::kNotWalked)
      return walk_.skip({node.path, SkipKind::kNotWalked, node.error}) ? WalkOutcome::kWalked
                                                                       : WalkOutcome::kFullSkipped;
    // Directories are held by the walk like files: at most as many as the capacity. A
    // full image is told first.
    if (walk_.count_ >= walk_.capacity_) return WalkOutcome::kFull;
    if (++walk_.directories_ > walk_.capacity_) return WalkOutcome::kFullDirectories;
    if (!node.placeable) walk_.placeable_ = false;

    // The files as the listing gave them, each matching one checked against the
    // capacity before it is stored.
    int& count = walk_.count_;
    const size_t capacity = static_cast<size_t>(walk_.capacity_);
    std::vector<uint32_t>& places = walk_.places_;
    const size_t run = places.size();  // where the run of this directory begins
    size_t taken = 0;
    auto take = [&](size_t upto) {
      const size_t room = capacity - static_cast<size_t>(count);
      const size_t n = upto - taken;
      if (n > room) return false;
      const auto first = node.files.begin() + static_cast<ptrdiff_t>(taken);
      const auto last = node.files.begin() + static_cast<ptrdiff_t>(upto);
      // The watched records first: a table without room ends the walk like a want of
      // memory, before the entries get ahead of their records.
      if (walk_.watch_words_ != 0 && !walk_.image_.watch.append_from(node.watch, taken, upto))
        throw std::bad_alloc();
      if (walk_.keep_links_)
        walk_.image_.ids.insert(walk_.image_.ids.end(),
                                node.ids.begin() + static_cast<ptrdiff_t>(taken),
                                node.ids.begin() + static_cast<ptrdiff_t>(upto));
      // Each file's rank, for the sort; a listing that ends the walk has none.
      if (node.ranks.size() == node.files.size())
        places.insert(places.end(), node.ranks.begin() + static_cast<ptrdiff_t>(taken),
                      node.ranks.begin() + static_cast<ptrdiff_t>(upto));
      else
        places.resize(places.size() + n);
      walk_.image_.entries.insert(walk_.image_.entries.end(), first, last);
      count += static_cast<int>(n);
      taken = upto;
      return true;
    };
    for (auto& [before, skipped] : node.passed) {
      if (!take(before)) return WalkOutcome::kFull;
      if (!walk_.skip(std::move(skipped))) return WalkOutcome::kFullSkipped;
    }
    if (!take(node.files.size()) || node.outcome == DirOutcome::kFull) return WalkOutcome::kFull;
    if (node.outcome == DirOutcome::kFullDirectories) return WalkOutcome::kFullDirectories;
    if (node.outcome == DirOutcome::kFullSkipped) return WalkOutcome::kFullSkipped;
    if (node.outcome == DirOutcome::kNoMemory) return WalkOutcome::kNoMemory;
    if (node.outcome == DirOutcome::kFailed) {
      // The entries not yet read would be taken for deleted.
      walk_.listing_error_ = node.error;
      walk_.failed_directory_ = node.path;
      return WalkOutcome::kListingFailed;
    }
    if (!node.dirs.empty()) {
      if (!walk_.image_.dirs_watch.append_from(node.dirs_watch, 0, node.dirs.size()))
        throw std::bad_alloc();
      walk_.image_.dirs.insert(walk_.image_.dirs.end(), node.dirs.begin(), node.dirs.end());
      std::vector<FileEntry>().swap(node.dirs);
      node.dirs_watch = WatchTable();
    }
    const size_t files = node.files.size();
    std::vector<FileEntry>().swap(node.files);
    std::vector<FileId>().swap(node.ids);
    std::vector<uint32_t>().swap(node.ranks);
    node.watch = WatchTable();
    ahead_.release(node);  // what is left of it is on the walk's path

    for (size_t j = 0; j < node.children.size(); ++j) {
      Node::Child& child = node.children[j];
      if (!child.node) {
        std::string path = node.path;
        path.append(child.name);
        path += kSeparator;
        const bool said = path.size() > kMaxPath
                              ? walk_.skip({std::move(path), SkipKind::kTooLong})
                              : walk_.skip({std::move(path), SkipKind::kNotWalked, child.error,
                                            unwalkable_why(child.unwalkable)});
        if (!said) return WalkOutcome::kFullSkipped;
        continue;
      }
      if (walk_.progress_) walk_.progress_(child.node->path);
      const size_t before = places.size();
      if (const WalkOutcome outcome = consume_listed(*child.node); outcome != WalkOutcome::kWalked)
        return outcome;
      node.runs[j].size = static_cast<uint32_t>(places.size() - before);
      // Nothing of it or below it is in use any more: every node there has been listed.
      child.node.reset();
      if (count >= walk_.capacity_) return WalkOutcome::kFull;
    }
    // Every entry below it taken: each entry of its run gets its place in the sorted run.
    place_directory(std::span(places).subspan(run), files, node.runs, walk_.room_);
    // What it holds goes now; the node itself goes with the last of its siblings.
    std::vector<Node::Child>().swap(node.children);
    std::vector<PlacedRun>().swap(node.runs);
    std::vector<std::pair<size_t, SkippedPath>>().swap(node.passed);
    std::string().swap(node.path);
    return WalkOutcome::kWalked;
  }

  Walk& walk_;
  ReadAhead& ahead_;
  std::string_view pattern_;
  uint8_t root_;
  std::shared_ptr<Node> top_;  // every node hangs from it
};

Walk::Walk(TreeReader& trees, Processors& processors, Image& image, int capacity, Progress progress,
           unsigned threads)
    : trees_(trees),
      processors_(processors),
      image_(image),
      capacity_(capacity),
      progress_(std::move(progress)),
      threads_(threads),
      skip_capacity_(static_cast<size_t>(std::max(capacity, MAX_FILES))),
      first_(image.entries.size()) {}

Walk::~Walk() = default;

WalkOutcome Walk::GetFileList(std::string_view directory, std::string_view pattern) {
  const WalkOutcome outcome = walk_tree(directory, pattern);
  // A walk count at the capacity ends the walk, whatever this tree's outcome.
  if (!ends_walk(outcome) && count_ >= capacity_) return WalkOutcome::kFull;
  return outcome;
}

WalkOutcome Walk::walk_tree(std::string_view directory, std::string_view pattern) {
  if (roots_.size() >= kMaxRoots) return WalkOutcome::kTooMany;
  std::string path(directory);
  if (path.empty() || path.back() != kSeparator) path += kSeparator;
  const auto root = static_cast<uint8_t>(roots_.size());
  roots_.push_back({path, nullptr});
  if (path.size() > kMaxPath) {
    if (!skip({path, SkipKind::kTooLong})) return WalkOutcome::kFullSkipped;
    return WalkOutcome::kTooLong;
  }
  // The top directory is opened by its path as configured, a link on the way followed
  // only where root or the run's user owns it. Everything below it is reached from it.
  int err = 0;
  std::unique_ptr<OpenDirectory> top = trees_.open_directory(path, err);
  if (!top) {
    if (!skip({path, SkipKind::kScanUnreadable, err})) return WalkOutcome::kFullSkipped;
    return WalkOutcome::kUnreadable;
  }
  roots_.back().dir = std::move(top);
  try {
    // The helpers, started at the first tree, serve every tree of the walk.
    if (!ahead_) {
      listers_.resize(threads_ > 0 ? threads_ : 1);
      ahead_ = std::make_unique<ReadAhead>(processors_, threads_ > 1 ? threads_ - 1 : 0,
                                           kReadAheadEntries);
    }
    // The places follow the entries: room for as many as the image has room for (never
    // needed, the walk grows them as it must without it).
    if (places_.empty() && image_.entries.capacity() > image_.entries.size()) {
      try {
        places_.reserve(image_.entries.capacity() - image_.entries.size());
      } catch (const std::bad_alloc&) {
      }
    }
    WalkOutcome outcome;
    const size_t start = places_.size();
    try {
      Tree tree(*this, pattern, root);
      outcome = tree.walk(*roots_.back().dir, path);
      if (outcome == WalkOutcome::kWalked) runs_.push_back({start, places_.size() - start});
    } catch (...) {
      adopt_names();  // the entries taken keep their names, whatever is thrown
      throw;
    }
    adopt_names();
    return outcome;
  } catch (const std::bad_alloc&) {
    return WalkOutcome::kNoMemory;
  }
}

void Walk::sort() {
  std::span<FileEntry> entries(image_.entries.data() + first_, places_.size());
  if (!placeable_) {
    // A listing gave one subdirectory's name twice: whole paths decide. Every crc is 0
    // until the checksum pass: during the sort it carries each entry's place in the
    // walk, which then gives its record its place.
    for (size_t i = 0; i < entries.size(); ++i) entries[i].crc = static_cast<uint32_t>(i);
    std::sort(entries.begin(), entries.end(), compare_less);
    for (size_t k = 0; k < entries.size(); ++k)
      places_[std::exchange(entries[k].crc, 0)] = static_cast<uint32_t>(k);
  } else {
    order_runs(entries, places_, runs_);
    permute_entries(entries, places_);
  }
  if (watch_words_ != 0) image_.watch.permute(places_);
  if (keep_links_) permute_ids();
  if (watch_words_ & kWatchDirs) sort_directories();
  std::vector<uint32_t>().swap(places_);
  runs_.clear();
}

void Walk::sort_directories() {
  // In compare order, each once (trees that overlap walk a directory twice).
  std::vector<FileEntry>& dirs = image_.dirs;
  std::vector<uint32_t> order(dirs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&dirs](uint32_t a, uint32_t b) { return compare_less(dirs[a], dirs[b]); });
  std::vector<FileEntry> sorted;
  sorted.reserve(dirs.size());
  WatchTable table;
  table.reset(image_.dirs_watch.words());
  table.reserve(dirs.size());
  for (uint32_t i : order) {
    if (!sorted.empty() && compare(sorted.back(), dirs[i]) == 0) continue;
    if (!table.append_from(image_.dirs_watch, i, i + 1)) throw std::bad_alloc();
    sorted.push_back(dirs[i]);
  }
  dirs = std::move(sorted);
  image_.dirs_watch = std::move(table);
}

void Walk::permute_ids() {
  // The identities of the entries this walk took are the last ones, one for each.
  FileId* ids = image_.ids.data() + (image_.ids.size() - places_.size());
  FileId carried;
  move_to_places(
      places_, [&](size_t i) { carried = ids[i]; }, [&](size_t k) { std::swap(carried, ids[k]); },
      [&](size_t i) { __builtin_prefetch(&ids[i]); });
}

void Walk::adopt_names() {
  // The helpers are idle: the names they recorded go to the image.
  for (Lister& lister : listers_) image_.names.adopt(std::move(lister.names));
}

bool Walk::skip(SkippedPath skipped) {
  if (skipped_.size() >= skip_capacity_) return false;
  // Built in two steps: GCC takes "\n" + a temporary for an overlapping copy at -O3.
  std::string notice = "\n";
  notice += skipped_line(skipped);
  notices_.push_back(std::move(notice));
  skipped_.push_back(std::move(skipped));
  return true;
}

unsigned walk_threads(Processors& platform) {
  const unsigned processors = platform.online_processors();
  return processors > 1 ? std::min(processors, kMaxWalkHelpers) + 1 : 1;
}

Status buildimage(TreeReader& trees, StandardStreams& streams, Processors& processors,
                  const RunSettings& settings, ProgressLine& progress, Image& current,
                  ScanRoots& roots, std::vector<SkippedPath>* skipped, size_t expected_files) {
  streams.out("Building current image...\nScanning ");
  streams.flush_out();

  current.entries.clear();
  current.names.clear();
  current.ids.clear();
  current.watch.reset(0);
  roots.clear();
  // The image grows as the walk fills it, up to the capacity; only a first piece is
  // reserved, so that a large MAXFILES costs nothing until the files are there.
  const int capacity = settings.maxFiles;
  try {
    current.entries.reserve(static_cast<size_t>(std::min(capacity, kFirstReservation)));
  } catch (const std::bad_alloc&) {
    return error(ENOMEM, "on index memory allocation");
  }
  // A tree about as large as last time gets its room at once, with a sixty-fourth to
  // spare: an array grown by doubling is copied at every step, and holds the old and the
  // new array at once at the last. Without memory for it, the array grows as it must.
  if (expected_files > 0) {
    try {
      const size_t room =
          std::min(expected_files + expected_files / 64 + 2, static_cast<size_t>(capacity));
      current.entries.reserve(room);
      // The identities of the files go when the checksum pass is done: no trim below.
      if (settings.crcScan) current.ids.reserve(room);
    } catch (const std::bad_alloc&) {
    }
  }
  progress.savecursor();

  Walk walk(
      trees, processors, current, capacity,
      [&progress](std::string_view dir) { progress.printcdir(dir); }, walk_threads(processors));
  walk.keep_links(settings.crcScan);  // only the checksum pass needs them
  walk.watch(recorded_words(settings.watchWords));
  // A table grown by doubling holds up to twice its records at its end, and three times
  // while it is copied: sized once for a tree about as large as last time, with a
  // sixty-fourth to spare, it is copied only when the tree grew more.
  if (settings.watchWords != 0 && expected_files > 0) {
    try {
      current.watch.reserve(std::min(expected_files + expected_files / 64,
                                     static_cast<size_t>(capacity)));
    } catch (const std::bad_alloc&) {
    }
  }
  walk.walk_all(settings.walkAll);
  walk.watch_rules(&settings.watchRules, settings.watchEverywhere);
  WalkOutcome outcome = WalkOutcome::kWalked;
  for (const IncludeEntry& entry : settings.includeList) {
    outcome = walk.GetFileList(entry.directory, entry.pattern);
    if (ends_walk(outcome)) break;
  }
  for (const std::string& notice : walk.notices()) streams.out(notice);
  if (outcome == WalkOutcome::kNoMemory) return error(ENOMEM, "on file list memory allocation");
  if (outcome == WalkOutcome::kListingFailed)
    return error(walk.listing_error(), "on directory reading " + shown(walk.failed_directory()));
  if (outcome == WalkOutcome::kFull)
    return Status::failure("\nThe maximum number of files (" + std::to_string(capacity - 1) +
                           ") has been reached. Remove entries from the SCAN list or raise "
                           "MAXFILES.");
  if (outcome == WalkOutcome::kFullDirectories)
    return Status::failure("\nThe maximum number of directories (" + std::to_string(capacity) +
                           ") has been reached. Remove entries from the SCAN list or raise "
                           "MAXFILES.");
  if (outcome == WalkOutcome::kFullSkipped)
    return Status::failure("\nThe maximum number of paths passed over (" +
                           std::to_string(walk.skip_capacity()) +
                           ") has been reached. Remove entries from the SCAN list or raise "
                           "MAXFILES.");
  // A SCAN directory missing, not mounted or not readable must not turn into every file
  // of its tree deleted: the run ends, and the next one, the tree back, lists only what
  // really changed.
  if (std::any_of(walk.skipped().begin(), walk.skipped().end(),
                  [](const SkippedPath& s) { return s.kind == SkipKind::kScanUnreadable; }))
    return Status::failure("\nA SCAN directory could not be read; the image is left as it was.");
  roots = std::move(walk.roots());
  if (skipped != nullptr) *skipped = std::move(walk.skipped());

  // Trim the array to what it holds and room for two more, when that frees more than a
  // sixteenth of it: the copy needs both arrays at once, which for a large image that
  // grew to nearly its size would cost more memory than it saves. Without memory for
  // it, go on with the array as it is.
  const size_t size = current.entries.size();
  if (current.entries.capacity() - size > size / 16 + 2) {
    try {
      std::vector<FileEntry> trimmed;
      trimmed.reserve(size + 2);
      trimmed.assign(current.entries.begin(), current.entries.end());
      current.entries.swap(trimmed);
    } catch (const std::bad_alloc&) {
    }
  }

  streams.out("\nSorting...\n");
  try {
    walk.sort();
  } catch (const std::bad_alloc&) {
    return error(ENOMEM, "on file list memory allocation");
  }
  return Status::ok();
}

}  // namespace zantor
