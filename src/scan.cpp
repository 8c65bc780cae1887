#include "scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "display.h"
#include "patmat.h"
#include "platform.h"
#include "progress.h"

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

// One tree of a walk: its directories as nodes, listed by whichever thread takes them,
// and taken in depth-first order by the thread that called GetFileList().
class Walk::Tree {
 public:
  Tree(Walk& walk, std::string_view pattern, uint8_t root)
      : walk_(walk), pattern_(pattern), root_(root) {}
  ~Tree() { finish(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Walks the tree below `top`, whose path is `path`; returns what GetFileList returns.
  int walk(OpenDirectory& top, const std::string& path) {
    int result = -1;
    try {
      top_ = std::make_shared<Node>();
      top_->path = path;
      top_->open = &top;  // the top directory stays open, kept by roots()
      top_->state = kTaken;
      start_helpers();
      list(*top_, own_);
      mark_listed(*top_);
      result = consume(*top_);
    } catch (const std::bad_alloc&) {
      result = -1;
    }
    finish();
    return result == 0 ? walk_.count_ : result;
  }

 private:
  enum State : int { kPending, kTaken, kListed };

  // One directory of the tree.
  struct Node {
    // How the parent's listing saw it, and its parent, whose directory stays open until
    // every subdirectory of it has been opened. A node lives as long as its parent's
    // list of children holds it, which is until the walking thread is done with it and
    // all below it, or until the helpers have stopped.
    Node* parent = nullptr;
    std::string name;
    FileId id;
    std::string path;  // ending in the separator

    std::unique_ptr<OpenDirectory> dir;  // null for the top, and once its children are open
    OpenDirectory* open = nullptr;
    std::atomic<size_t> unopened{0};  // subdirectories not yet opened

    std::atomic<int> state{kPending};
    // Set by the thread that listed it, read by the walking thread once it is kListed.
    bool entered = false;  // it could be opened as the directory the listing saw
    std::vector<FileEntry> files;
    std::vector<LinkedFile> linked;  // the identities of the files marked linked, in order
    // Matching names too long to store: the files recorded before each, and its path.
    std::vector<std::pair<size_t, std::string>> too_long;
    bool full = false;       // more matching files than the capacity: listing stopped
    bool no_memory = false;  // listing stopped for want of memory
    int listing_error = 0;
    // The subdirectories to walk, in the order listed; `node` is null for one whose path
    // is too long to store.
    struct Child {
      std::string name;
      std::shared_ptr<Node> node;
    };
    std::vector<Child> children;
  };

  // What one listing thread keeps for itself.
  struct Lister {
    NameStore names;
    std::string full;  // the full path of the file being recorded
  };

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
      list(node, lister);
    } else if (reading_failed(err)) {
      // Not a directory that cannot be read, but a read that failed: the walk ends there.
      node.entered = true;
      node.listing_error = err;
    }
  }

  // Reads the directory of `node`: its matching files recorded, its subdirectories
  // noted, each to be entered later; the ones that can be are put on the stack.
  void list(Node& node, Lister& lister) {
    node.entered = true;
    size_t matching = 0;
    const int listed = node.open->list([&](const DirEntryView& entry) {
      if (entry.attrib & kAttrDirectory) {
        if (entry.attrib == kAttrDirectory && entry.name[0] != '.') {
          auto child = node.path.size() + entry.name.size() + 1 > kMaxPath
                           ? nullptr
                           : std::make_shared<Node>();
          if (child) {
            child->name = entry.name;
            child->id = entry.id;
          }
          node.children.push_back({std::string(entry.name), std::move(child)});
        }
        return true;
      }
      if (!scan_name_matches(entry.name, pattern_)) return true;
      // The walk stops within this directory for sure: the rest is of no use.
      if (++matching > static_cast<size_t>(walk_.capacity_)) {
        node.full = true;
        return false;
      }
      if (node.path.size() + entry.name.size() > kMaxPath) {
        std::string too_long = node.path;
        too_long.append(entry.name);
        node.too_long.emplace_back(node.files.size(), std::move(too_long));
        return true;
      }
      lister.full.assign(node.path);
      lister.full.append(entry.name);
      FileEntry file;
      if (!lister.names.add(lister.full, file.name)) {
        node.no_memory = true;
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
      node.files.push_back(file);
      if (file.linked) node.linked.push_back({file.name.data(), entry.id.device, entry.id.inode});
      return true;
    });
    if (listed != 0 && !node.full && !node.no_memory) node.listing_error = listed;
    if (node.full || node.no_memory || node.listing_error != 0) node.children.clear();

    // The subdirectories, each with the path it is shown by, first on top of the stack.
    size_t subdirectories = 0;
    for (Node::Child& child : node.children) {
      if (!child.node) continue;
      child.node->path = node.path + child.name + kSeparator;
      child.node->parent = &node;
      ++subdirectories;
    }
    node.unopened = subdirectories;
    if (subdirectories == 0 && node.dir) {
      node.open = nullptr;
      node.dir.reset();
    }
    if (subdirectories > 0 && !helpers_.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
        if (it->node) stack_.push_back(it->node);
      more_.notify_all();
    }
  }

  // Runs on the walking thread: the nodes in depth-first order, each one waited for (or
  // listed here, when nobody has taken it yet). Returns 0 when the walk goes on, or the
  // result that ends it.
  int consume(Node& node) {
    try {
      return consume_listed(node);
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }

  int consume_listed(Node& node) {
    if (node.state.load() != kListed) {
      int pending = kPending;
      if (node.state.compare_exchange_strong(pending, kTaken)) {
        try {
          enter(node, own_);
        } catch (const std::bad_alloc&) {
          node.no_memory = true;
          node.entered = true;
        }
        mark_listed(node);
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        listed_.wait(lock, [&node] { return node.state.load() == kListed; });
      }
    }
    // A subdirectory that could not be entered, or is no longer the one listed (its owner
    // put a link or another directory in its place), is passed over like an unreadable one.
    if (!node.entered) return 0;

    // The files as the listing gave them, each matching one checked against the
    // capacity before it is stored.
    int& count = walk_.count_;
    const size_t capacity = static_cast<size_t>(walk_.capacity_);
    size_t taken = 0;
    size_t linked_taken = 0;
    auto take = [&](size_t upto) {
      const size_t room = capacity - static_cast<size_t>(count);
      const size_t n = upto - taken;
      if (n > room) return false;
      const auto first = node.files.begin() + static_cast<ptrdiff_t>(taken);
      const auto last = node.files.begin() + static_cast<ptrdiff_t>(upto);
      const auto linked = static_cast<size_t>(
          std::count_if(first, last, [](const FileEntry& file) { return file.linked; }));
      walk_.image_.linked.insert(
          walk_.image_.linked.end(), node.linked.begin() + static_cast<ptrdiff_t>(linked_taken),
          node.linked.begin() + static_cast<ptrdiff_t>(linked_taken + linked));
      linked_taken += linked;
      walk_.image_.entries.insert(walk_.image_.entries.end(), first, last);
      count += static_cast<int>(n);
      taken = upto;
      return true;
    };
    for (auto& [before, path] : node.too_long) {
      if (!take(before) || static_cast<size_t>(count) >= capacity) return walk_.capacity_;
      walk_.skip_too_long(std::move(path));
    }
    if (!take(node.files.size()) || node.full) return walk_.capacity_;
    if (node.no_memory) return -1;
    if (node.listing_error != 0) {
      // The entries not yet read would be taken for deleted.
      walk_.listing_error_ = node.listing_error;
      walk_.failed_directory_ = node.path;
      return kListingFailed;
    }
    std::vector<FileEntry>().swap(node.files);
    std::vector<LinkedFile>().swap(node.linked);

    for (Node::Child& child : node.children) {
      if (!child.node) {
        std::string too_long = node.path;
        too_long.append(child.name);
        too_long += kSeparator;
        walk_.skip_too_long(std::move(too_long));
        continue;
      }
      if (walk_.progress_) walk_.progress_(child.node->path);
      if (const int result = consume_listed(*child.node); result != 0) return result;
      // Nothing of it or below it is in use any more: every node there has been listed.
      child.node.reset();
      if (count >= walk_.capacity_) return walk_.capacity_;
    }
    return 0;
  }

  void mark_listed(Node& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    node.state = kListed;
    listed_.notify_one();
  }

  // A helper: the node on top of the stack, again and again, until the walk is done.
  void help(Lister& lister) {
    for (;;) {
      std::shared_ptr<Node> node;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        more_.wait(lock, [this] { return done_ || !stack_.empty(); });
        if (done_) return;
        node = std::move(stack_.back());
        stack_.pop_back();
      }
      int pending = kPending;
      if (!node->state.compare_exchange_strong(pending, kTaken)) continue;
      try {
        enter(*node, lister);
      } catch (const std::bad_alloc&) {
        node->no_memory = true;
        node->entered = true;
      }
      mark_listed(*node);
    }
  }

  void start_helpers() {
    const unsigned helpers = walk_.threads_ > 1 ? walk_.threads_ - 1 : 0;
    listers_.resize(helpers);
    helpers_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        helpers_.push_back(walk_.platform_.start_thread([this, i] { help(listers_[i]); }));
      } catch (const std::system_error&) {
        break;  // the walk goes on with the helpers it has, or alone
      }
    }
  }

  // Stops the helpers and hands the names they recorded to the image.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      more_.notify_all();
    }
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
    stack_.clear();
    walk_.image_.names.adopt(std::move(own_.names));
    for (Lister& lister : listers_) walk_.image_.names.adopt(std::move(lister.names));
  }

  Walk& walk_;
  std::string_view pattern_;
  uint8_t root_;
  std::shared_ptr<Node> top_;  // destroyed last: every node hangs from it
  Lister own_;
  std::vector<Lister> listers_;  // one per helper
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable more_;    // the stack has nodes, or the walk is done
  std::condition_variable listed_;  // a node has been listed
  std::vector<std::shared_ptr<Node>> stack_;
  bool done_ = false;
};
Walk::Walk(Uses<TreeReader, StandardStreams, Processors> platform, Image& image, int capacity,
           Progress progress, unsigned threads)
    : platform_(platform),
      image_(image),
      capacity_(capacity),
      progress_(std::move(progress)),
      threads_(threads) {}

Walk::~Walk() = default;

int Walk::GetFileList(std::string_view directory, std::string_view pattern) {
  if (roots_.size() >= kMaxRoots) return count_;
  std::string path(directory);
  if (path.empty() || path.back() != kSeparator) path += kSeparator;
  const auto root = static_cast<uint8_t>(roots_.size());
  roots_.push_back({path, nullptr});
  if (path.size() > kMaxPath) {
    skip_too_long(path);
    return count_;
  }
  // The top directory is opened by its path as configured, a link on the way followed
  // only where root or the run's user owns it. Everything below it is reached from it.
  int err = 0;
  std::unique_ptr<OpenDirectory> top = platform_.open_directory(path, err);
  if (!top) {
    notices_.push_back("\nSCAN directory cannot be read: " + shown(path) + " (" +
                       std::strerror(err) + ")");
    skipped_.push_back({path, err});
    return count_;
  }
  roots_.back().dir = std::move(top);
  Tree tree(*this, pattern, root);
  return tree.walk(*roots_.back().dir, path);
}

void Walk::skip_too_long(std::string path) {
  notices_.push_back("\nSkipped (path longer than 255 characters): " + shown(path));
  skipped_.push_back({std::move(path), 0});
}

unsigned walk_threads(Processors& platform) {
  const unsigned processors = platform.online_processors();
  return processors > 1 ? std::min(processors, kMaxWalkHelpers) + 1 : 1;
}

Status buildimage(Uses<TreeReader, StandardStreams, Processors> platform,
                  const RunSettings& settings, ProgressLine& progress, Image& current,
                  ScanRoots& roots, std::vector<SkippedPath>* skipped) {
  platform.out("Building current image...\nScanning ");
  platform.flush_out();

  current.entries.clear();
  current.names.clear();
  current.linked.clear();
  roots.clear();
  // The image grows as the walk fills it, up to the capacity; only a first piece is
  // reserved, so that a large MAXFILES costs nothing until the files are there.
  const int capacity = settings.maxFiles;
  try {
    current.entries.reserve(static_cast<size_t>(std::min(capacity, kFirstReservation)));
  } catch (const std::bad_alloc&) {
    return error(ENOMEM, "on index memory allocation");
  }
  progress.savecursor();

  Walk walk(
      platform, current, capacity, [&progress](std::string_view dir) { progress.printcdir(dir); },
      walk_threads(platform));
  walk.keep_links(settings.crcScan);  // only the checksum pass needs them
  int result = 0;
  for (const IncludeEntry& entry : settings.includeList) {
    result = walk.GetFileList(entry.directory, entry.pattern);
    if (result < 0 || result >= capacity) break;
  }
  for (const std::string& notice : walk.notices()) platform.out(notice);
  if (result == -1) return error(ENOMEM, "on file list memory allocation");
  if (result == Walk::kListingFailed)
    return error(walk.listing_error(), "on directory reading " + shown(walk.failed_directory()));
  if (result >= capacity)
    return Status::failure("\nThe maximum number of files (" + std::to_string(capacity - 1) +
                           ") has been reached. Remove entries from the SCAN list or raise "
                           "MAXFILES.");
  // A SCAN directory missing, not mounted or not readable must not turn into every file
  // of its tree deleted: the run ends, and the next one, the tree back, lists only what
  // really changed.
  if (std::any_of(walk.skipped().begin(), walk.skipped().end(),
                  [](const SkippedPath& s) { return s.error != 0; }))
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

  platform.out("\nSorting...\n");
  std::sort(current.entries.begin(), current.entries.end(), compare_less);
  return Status::ok();
}

}  // namespace zantor
