// The fake's TreeReader: the walk's directories and the checksum's locked open, over the
// fake's tree; called from several threads at once.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>

#include "fake/fake_platform.h"

namespace zantor::testing {

namespace {

class FakeLockedInput final : public LockedInput {
 public:
  FakeLockedInput(FakePlatform& fake, const FakeNode& node, std::string path)
      : fake_(fake),
        path_(std::move(path)),
        bytes_(node.bytes),
        holes_(node.holes),
        changes_(node.changes_while_read),
        inode_(node.inode) {
    if (node.read_error_at >= 0 && static_cast<size_t>(node.read_error_at) < bytes_.size()) {
      readable_ = static_cast<size_t>(node.read_error_at);
      read_error_ = node.read_error;
    } else {
      readable_ = bytes_.size();
    }
    std::sort(holes_.begin(), holes_.end());
  }
  ~FakeLockedInput() override { fake_.record("close", path_); }
  uint64_t length() override { return bytes_.size(); }
  FileId id() override { return {1, inode_}; }
  size_t read(uint64_t offset, char* buffer, size_t n, int& err) override {
    auto lock = fake_.hold();
    fake_.record("read", path_);
    size_t left = offset < readable_ ? readable_ - static_cast<size_t>(offset) : 0;
    err = 0;
    if (n > left) {
      n = left;
      err = read_error_;
    }
    bytes_.copy(buffer, n, static_cast<size_t>(offset));
    fake_.deny_write_reads.push_back(n);
    return n;
  }
  void next_data(uint64_t offset, uint64_t& start, uint64_t& end) override {
    start = offset;
    end = bytes_.size();
    for (const auto& [begin, stop] : holes_)
      if (begin <= start && start < stop) start = stop;
    if (start >= bytes_.size()) {
      start = end = bytes_.size();
      return;
    }
    for (const auto& [begin, stop] : holes_) {
      if (begin > start) {
        end = std::min<uint64_t>(end, begin);
        break;
      }
    }
  }
  bool unchanged() override { return !changes_; }

 private:
  FakePlatform& fake_;
  std::string path_;
  std::string bytes_;
  std::vector<std::pair<uint64_t, uint64_t>> holes_;
  bool changes_;
  uint64_t inode_;
  size_t readable_;
  int read_error_ = 0;
};

// A directory of the fake tree, found by its path (without the trailing separator).
class FakeDirectory final : public OpenDirectory {
 public:
  FakeDirectory(FakePlatform& fake, std::string path) : fake_(fake), path_(std::move(path)) {}
  ~FakeDirectory() override { fake_.record("close", path_); }
  const std::string& path() const { return path_; }

  void watch(unsigned words, AttributeSink* attributes) override {
    auto lock = fake_.hold();
    fake_.record("watch", path_);
    watch_ = words & (kWatchStatWords | kWatchTarget | kWatchXattrs | kWatchDirs);
    attributes_ = attributes;
  }

  void watch_only(EntryWords* chooser) override {
    auto lock = fake_.hold();
    chooser_ = chooser;
  }

  [[nodiscard]] int list(const std::function<bool(const DirEntryView&)>& visit) override {
    auto lock = fake_.hold();
    fake_.record("list", path_);
    Watched watched;
    std::string pairs;
    auto self = fake_.nodes.find(path_);
    if (self == fake_.nodes.end()) return 0;  // removed meanwhile: nothing left
    const int fail = self->second.list_error;
    const size_t fail_after = self->second.list_error_after;
    size_t listed = 0;
    std::string prefix = path_ + kSeparator;
    std::vector<std::map<std::string, FakeNode>::iterator> entries;
    for (auto it = fake_.nodes.lower_bound(prefix); it != fake_.nodes.end(); ++it) {
      const std::string& path = it->first;
      if (path.compare(0, prefix.size(), prefix) != 0) break;
      if (path.find(kSeparator, prefix.size()) != std::string::npos) continue;
      entries.push_back(it);
    }
    if (fake_.listing_seed != 0) {
      std::mt19937 shuffle(fake_.listing_seed ^ static_cast<unsigned>(std::hash<std::string>()(path_)));
      std::shuffle(entries.begin(), entries.end(), shuffle);
    }
    for (size_t k = 0; k < entries.size(); ++k) {
      if (fake_.listed_twice.count(entries[k]->first) == 0) continue;
      const auto again = entries[k];
      entries.insert(entries.begin() + static_cast<ptrdiff_t>(++k), again);
    }
    for (auto it : entries) {
      const std::string& path = it->first;
      if (fail != 0 && listed == fail_after) return fail;
      FakeNode& node = it->second;
      DirEntryView v;
      v.name = std::string_view(path).substr(prefix.size());
      v.attrib = node.attrib;
      // As the real listing's: a file whose owner may not write it is read-only; a
      // directory never is.
      if (!node.directory && (node.mode & 0200) == 0) v.attrib |= kAttrReadOnly;
      if (v.name[0] == '.') v.attrib |= kAttrHidden;
      v.wr_date = node.wr_date;
      v.wr_time = node.wr_time;
      int64_t size = node.size >= 0 ? node.size : static_cast<int64_t>(node.bytes.size());
      v.size = size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
      v.regular = !node.directory && node.link.empty() && !node.special;
      v.linked = v.regular && node.links > 1;
      v.id = {1, inode_of(node)};
      if (node.stat_error != 0 || node.foreign_fuse) {
        // Looked at as the real listing looks at an entry: one that cannot be is given as
        // such, or failed the listing; what it is, only where the listing says.
        if (reading_failed(node.stat_error)) return node.stat_error;
        v.unwalkable = node.stat_error != 0 ? Unwalkable::kError : Unwalkable::kForeignFuse;
        v.error = node.stat_error;
        if (node.untyped || !node.directory) {
          v.attrib &= kAttrHidden;
          v.maybe_directory = node.untyped;
        }
        if (!node.foreign_fuse || !node.directory || node.untyped) v.id = {};
      } else if (watch_ != 0 && (!node.directory || (watch_ & kWatchDirs))) {
        // The words of this entry, as the real listing asks them before reading.
        entry_words_ = chooser_ != nullptr ? watch_ & chooser_->words_of(v.name) : watch_;
        watched_values(node, size, watched, pairs);
        v.watched = &watched;
        if ((entry_words_ & kWatchXattrs) && node.xattr_error != 0) {
          // Of the file, like the real listing's: its attributes are unreadable. Any
          // other error ends the listing.
          if (!attributes_unreadable(node.xattr_error)) return node.xattr_error;
          watched.have |= kHaveXattrError;
          watched.have &= static_cast<uint8_t>(~kHaveLabel);
          watched.xattr_error = static_cast<uint32_t>(node.xattr_error);
        }
        if (attributes_ != nullptr && (entry_words_ & kWatchXattrs)) {
          // Handed in two pieces, cut anywhere, as the real listing may.
          attributes_->begin();
          attributes_->take(std::string_view(pairs).substr(0, pairs.size() / 2));
          attributes_->take(std::string_view(pairs).substr(pairs.size() / 2));
        }
      }
      ++listed;
      if (!visit(v)) return 0;
    }
    return fail != 0 && listed == fail_after ? fail : 0;
  }

  [[nodiscard]] std::unique_ptr<OpenDirectory> open_subdirectory(std::string_view name,
                                                                 const FileId& seen,
                                                                 int& err) override {
    auto lock = fake_.hold();
    std::string path = path_ + kSeparator + std::string(name);
    fake_.record("open_subdirectory", path);
    if (fake_.before_enter) fake_.before_enter(path + kSeparator);
    auto it = fake_.nodes.find(path);
    // A link put in its place is no directory, as the real open (O_DIRECTORY with
    // O_NOFOLLOW) says.
    err = it == fake_.nodes.end()                   ? ENOENT
          : !it->second.directory                   ? ENOTDIR
          : FileId{1, inode_of(it->second)} != seen ? ESTALE
                                                    : it->second.open_error;
    if (err != 0) return nullptr;
    return std::make_unique<FakeDirectory>(fake_, path);
  }

 private:
  // What the real listing gives of `node` for the words watched.
  void watched_values(FakeNode& node, int64_t size, Watched& watched, std::string& pairs) {
    watched = Watched();
    watched.have = kHaveStat;
    watched.uid = node.uid;
    watched.gid = node.gid;
    const uint32_t type = node.directory       ? 0040000
                          : !node.link.empty() ? 0120000
                          : node.special       ? 0010000
                                               : 0100000;
    watched.mode = type | (node.mode & 07777);
    watched.device = 1;
    watched.inode = inode_of(node);
    watched.links = node.links;
    watched.ctime_sec = node.ctime_sec;
    watched.ctime_nsec = node.ctime_nsec;
    watched.mtime_sec = node.mtime_sec;
    watched.mtime_nsec = node.mtime_nsec;
    watched.size = static_cast<uint64_t>(size);
    pairs.clear();
    if ((entry_words_ & kWatchTarget) && !node.link.empty()) {
      watched.target = node.link;
      watched.have |= kHaveTarget;
    }
    if (entry_words_ & kWatchXattrs) {
      for (const auto& [name, value] : node.xattrs) {  // a map: sorted by name
        pairs += name;
        pairs += '\0';
        for (int i = 0; i < 4; ++i) pairs += static_cast<char>(value.size() >> (8 * i));
        pairs += value;
      }
      watched.have |= kHaveXattrs;
      if (auto label = node.xattrs.find("security.selinux"); label != node.xattrs.end()) {
        watched.label = label->second;
        watched.have |= kHaveLabel;
      }
    }
  }

  uint64_t inode_of(FakeNode& node) {
    if (node.inode == 0) node.inode = fake_.next_inode++;
    return node.inode;
  }

  FakePlatform& fake_;
  std::string path_;
  unsigned watch_ = 0;
  unsigned entry_words_ = 0;  // of the entry being listed
  AttributeSink* attributes_ = nullptr;
  EntryWords* chooser_ = nullptr;
};

}  // namespace

std::unique_ptr<OpenDirectory> FakePlatform::open_directory(const std::string& path, int& err) {
  auto lock = hold();
  record("open_directory", path);
  if (auto f = fail_open_directory.find(path); f != fail_open_directory.end()) {
    err = f->second;
    return nullptr;
  }
  std::string key = path;
  if (!key.empty() && key.back() == kSeparator) key.pop_back();
  // A SCAN directory is opened by its path: a link there is followed by the rule for
  // links (another user's: ELOOP).
  if (err = follow_links(key, key); err != 0) return nullptr;
  auto it = nodes.find(key);
  err = it == nodes.end() ? ENOENT : !it->second.directory ? ENOTDIR : 0;
  if (err != 0) return nullptr;
  return std::make_unique<FakeDirectory>(*this, key);
}

std::unique_ptr<LockedInput> FakePlatform::open_growing(const OpenDirectory& root,
                                                        std::string_view relative, int& err) {
  return open_for_checksum(root, relative, false, err);
}

std::unique_ptr<LockedInput> FakePlatform::open_deny_write(const OpenDirectory& root,
                                                           std::string_view relative, int& err) {
  return open_for_checksum(root, relative, true, err);
}

std::unique_ptr<LockedInput> FakePlatform::open_for_checksum(const OpenDirectory& root,
                                                             std::string_view relative,
                                                             bool deny_write, int& err) {
  auto lock = hold();
  const std::string& top = static_cast<const FakeDirectory&>(root).path();
  const std::string path = top + kSeparator + std::string(relative);
  record(deny_write ? "open_deny_write" : "open_growing", path);
  if (before_checksum_open) before_checksum_open(path);
  // Every name on the way must be a directory: a link to one is not followed (ELOOP),
  // anything else is none (ENOTDIR).
  for (size_t slash = path.find(kSeparator, top.size() + 1); slash != std::string::npos;
       slash = path.find(kSeparator, slash + 1)) {
    auto dir = nodes.find(path.substr(0, slash));
    err = dir == nodes.end()          ? ENOENT
          : !dir->second.link.empty() ? ELOOP
          : !dir->second.directory    ? ENOTDIR
                                      : 0;
    if (err != 0) return nullptr;
  }
  auto it = nodes.find(path);
  err = ENOENT;
  if (it == nodes.end()) return nullptr;
  const FakeNode& node = it->second;
  err = node.checksum_open_error;
  // A link is not followed; a directory, FIFO or device is opened and refused as no
  // regular file.
  if (err == 0 && !node.link.empty()) err = ELOOP;
  if (err == 0 && (node.directory || node.special)) err = EINVAL;
  if (err == 0 && node.write_locked && deny_write) err = EWOULDBLOCK;
  if (err != 0) return nullptr;
  opened_deny_write.push_back(path);
  return std::make_unique<FakeLockedInput>(*this, node, path);
}

}  // namespace zantor::testing
