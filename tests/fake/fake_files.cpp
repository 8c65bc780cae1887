// The fake's files: FileReader, OwnFiles, FileLocks, ReportTargets and PathLookup.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "fake/fake_platform.h"

namespace zantor::testing {

namespace {

// Where reads of `node` stop (its end, or its injected read error), and the errno value
// a read that reaches that point gives (0: the file ends there).
size_t read_stop(const FakeNode& node, size_t size, int& err) {
  err = 0;
  if (node.read_error_at >= 0 && static_cast<size_t>(node.read_error_at) < size) {
    err = node.read_error;
    return static_cast<size_t>(node.read_error_at);
  }
  return size;
}

// Writes go to the file that was opened, wherever its name is now: like a descriptor.
class FakeOutputFile final : public OutputFile {
 public:
  // Whether the file holds its lock while it lives (create_unique()), and whether its
  // first write begins with a newline (open_append() of a file cut within a line).
  enum Flags : unsigned { kPlain = 0, kLocked = 1, kNewlineFirst = 2 };
  FakeOutputFile(FakePlatform& fake, std::string path, unsigned flags = kPlain)
      : fake_(fake),
        path_(std::move(path)),
        inode_(fake.nodes.at(path_).inode),
        locked_((flags & kLocked) != 0),
        newline_first_((flags & kNewlineFirst) != 0) {
    if (locked_) fake_.locked_inodes.insert(inode_);
  }
  ~FakeOutputFile() override {
    if (!locked_) return;
    auto lock = fake_.hold();
    fake_.locked_inodes.erase(fake_.locked_inodes.find(inode_));
  }
  [[nodiscard]] int write(std::string_view bytes) override {
    auto lock = fake_.hold();
    fake_.record("write", path_);
    if (closed_) return EBADF;
    std::string with_newline;
    if (newline_first_ && !bytes.empty()) {
      with_newline = "\n" + std::string(bytes);
      bytes = with_newline;
      newline_first_ = false;
    }
    if (auto f = fake_.fail_write.find(path_); f != fake_.fail_write.end()) return f->second;
    if (fake_.fail_write_after >= 0) {
      if (written_ + bytes.size() > static_cast<size_t>(fake_.fail_write_after)) return ENOSPC;
    }
    written_ += bytes.size();
    fake_.write_sizes[path_].push_back(bytes.size());
    if (FakeNode* node = fake_.node_by_inode(inode_)) node->bytes.append(bytes);
    return 0;
  }
  [[nodiscard]] int sync() override {
    auto lock = fake_.hold();
    fake_.record("sync", path_);
    return fake_.fail_sync;
  }
  [[nodiscard]] int close() override {
    auto lock = fake_.hold();
    fake_.record("close", path_);
    closed_ = true;
    return fake_.fail_close;
  }

 private:
  FakePlatform& fake_;
  std::string path_;
  uint64_t inode_;
  bool locked_;
  bool newline_first_;
  size_t written_ = 0;
  bool closed_ = false;
};

// Standard output reached through a path: writes go to the fake's `output`.
class FakeStdoutFile final : public OutputFile {
 public:
  FakeStdoutFile(FakePlatform& fake, std::string path) : fake_(fake), path_(std::move(path)) {}
  [[nodiscard]] int write(std::string_view bytes) override {
    fake_.record("write", path_);
    fake_.out(bytes);
    return 0;
  }
  [[nodiscard]] int sync() override {
    fake_.record("sync", path_);
    return 0;
  }
  [[nodiscard]] int close() override {
    fake_.record("close", path_);
    return fake_.check_out();
  }

 private:
  FakePlatform& fake_;
  std::string path_;
};

// Reads the file that was opened, wherever its name is now; once it has no name left,
// what it held when it was opened.
class FakeInputFile final : public InputFile {
 public:
  FakeInputFile(FakePlatform& fake, const FakeNode& node, std::string path)
      : fake_(fake), path_(std::move(path)), inode_(node.inode), kept_(node.bytes) {}
  ~FakeInputFile() override { fake_.record("close", path_); }
  [[nodiscard]] int read(uint64_t offset, size_t limit, std::string& bytes) override {
    if (fake_.on_input_read) fake_.on_input_read(offset);
    auto lock = fake_.hold();
    fake_.record("read", path_);
    const FakeNode* node = fake_.node_by_inode(inode_);
    const std::string& all = node != nullptr ? node->bytes : kept_;
    int err = 0;
    const size_t stop = node != nullptr ? read_stop(*node, all.size(), err) : all.size();
    if (err != 0 && offset + limit <= stop) err = 0;  // this read ends before the error
    bytes = offset < stop ? all.substr(static_cast<size_t>(offset),
                                       std::min<size_t>(limit, stop - static_cast<size_t>(offset)))
                          : std::string();
    return err;
  }
  FileId id() override { return FileId{1, inode_}; }

 private:
  FakePlatform& fake_;
  std::string path_;
  uint64_t inode_;
  std::string kept_;
};

// A file read piece by piece: what it held when it was opened, up to its read error.
class FakeSequentialInput final : public SequentialInput {
 public:
  FakeSequentialInput(const std::string& bytes, std::optional<uint64_t> length, int error)
      : bytes_(bytes), length_(length), error_(error) {}
  [[nodiscard]] int read(size_t limit, std::string& bytes) override {
    bytes = bytes_.substr(at_, limit);
    at_ += bytes.size();
    return bytes.size() < limit ? error_ : 0;
  }
  std::optional<uint64_t> length() override { return length_; }

 private:
  std::string bytes_;
  std::optional<uint64_t> length_;
  int error_;
  size_t at_ = 0;
};

// The rule for outputs over a node that is there: a regular file or FIFO of another
// user's, a regular file of several names.
OutputFault output_fault(const FakeNode& node) {
  if (node.directory || !node.link.empty()) return OutputFault::kNone;
  if (node.other_owner) return OutputFault::kOtherOwner;
  if (!node.special && node.links > 1) return OutputFault::kSeveralNames;
  return OutputFault::kNone;
}

int refusal_errno(OutputFault fault) {
  return fault == OutputFault::kNone           ? 0
         : fault == OutputFault::kSeveralNames ? EMLINK
         : fault == OutputFault::kOthersLink   ? ELOOP
                                               : EPERM;
}

class FakeLock final : public FileLock {
 public:
  FakeLock(FakePlatform& fake, std::string path, uint64_t inode)
      : fake_(fake), path_(std::move(path)), inode_(inode) {
    ++fake_.locks_held;
    fake_.locked_inodes.insert(inode_);
  }
  ~FakeLock() override {
    auto lock = fake_.hold();
    fake_.record("unlock", path_);
    --fake_.locks_held;
    fake_.locked_inodes.erase(fake_.locked_inodes.find(inode_));
  }

 private:
  FakePlatform& fake_;
  std::string path_;
  uint64_t inode_;
};

// A FIFO that nobody reads cannot be opened for writing without waiting: ENXIO.
int open_for_writing_error(const FakeNode& node) {
  return node.special && node.unread ? ENXIO : 0;
}

}  // namespace

// --- FileReader -----------------------------------------------------------------------------

int FakePlatform::read_file(const std::string& path, std::string& bytes, size_t limit) {
  auto lock = hold();
  record("read_file", path);
  bytes.clear();
  if (auto f = fail_open.find(path); f != fail_open.end()) return f->second;
  std::string target;
  if (int err = follow_links(path, target); err != 0) return err;
  auto it = nodes.find(target);
  if (it == nodes.end()) return ENOENT;
  if (it->second.directory) return EISDIR;
  int err = 0;
  const size_t stop = read_stop(it->second, std::min(limit, it->second.bytes.size()), err);
  bytes = it->second.bytes.substr(0, stop);
  return err;
}

std::unique_ptr<SequentialInput> FakePlatform::open_sequential(const std::string& path,
                                                               int& err) {
  auto lock = hold();
  record("open_sequential", path);
  file_op("open_sequential", path);
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  std::string target;
  if (err = follow_links(path, target); err != 0) return nullptr;
  auto it = nodes.find(target);
  if (it == nodes.end()) {
    err = ENOENT;
    return nullptr;
  }
  const FakeNode& node = it->second;
  // A directory opens, and reading it fails; only a regular file has a length.
  if (node.directory) return std::make_unique<FakeSequentialInput>("", std::nullopt, EISDIR);
  int read_err = 0;
  const std::string& all = node.bytes;
  const size_t stop = read_stop(node, all.size(), read_err);
  std::optional<uint64_t> length;
  if (!node.special) length = all.size();
  return std::make_unique<FakeSequentialInput>(all.substr(0, stop), length, read_err);
}

int FakePlatform::read_key_file(const std::string& path, std::string& key,
                                KeyFileFault& fault) {
  auto lock = hold();
  record("read_key_file", path);
  key.clear();
  fault = KeyFileFault::kNone;
  if (auto f = fail_open.find(path); f != fail_open.end()) return f->second;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  const FakeNode& node = it->second;
  if (!node.link.empty())
    fault = KeyFileFault::kLink;
  else if (node.directory || node.special)
    fault = KeyFileFault::kNotRegular;
  else if (node.other_owner)
    fault = KeyFileFault::kOtherOwner;
  else if ((node.mode & 066) != 0)
    fault = KeyFileFault::kOpenToOthers;
  else if (node.bytes.empty())
    fault = KeyFileFault::kEmpty;
  else if (node.bytes.size() > kMaxKeyFileSize)
    fault = KeyFileFault::kTooLong;
  else
    key = node.bytes;
  return 0;
}

// --- ReportTargets ----------------------------------------------------------------------------

std::unique_ptr<OutputFile> FakePlatform::open_truncate(const std::string& path, int& err) {
  auto lock = hold();
  record("open_truncate", path);
  file_op("open_truncate", path);
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  std::string target;
  if (err = follow_links(path, target); err != 0) return nullptr;
  auto it = nodes.find(target);
  if (it == nodes.end()) {
    // A new file, private to the run's user.
    if (err = directory_error(parent_of(target)); err != 0) return nullptr;
    add_file(target).mode = kOwnerOnly;
  } else if (it->second.directory) {
    err = EISDIR;
    return nullptr;
  } else if ((err = open_for_writing_error(it->second)) != 0 ||
             (err = refusal_errno(output_fault(it->second))) != 0) {
    return nullptr;
  } else if (!it->second.special) {
    it->second.bytes.clear();  // the same file, its mode kept, emptied
  }
  return std::make_unique<FakeOutputFile>(*this, target);
}

int FakePlatform::look_at_output(const std::string& path, OutputTarget& target) {
  auto lock = hold();
  record("look_at_output", path);
  file_op("look_at_output", path);
  target = OutputTarget();
  if (auto f = fail_lstat.find(path); f != fail_lstat.end()) return f->second;
  auto it = nodes.find(path);
  if (it == nodes.end()) return 0;
  const FakeNode& node = it->second;
  const bool regular = !node.directory && !node.special && node.link.empty();
  target.kind = regular ? FileKind::kRegular : FileKind::kOther;
  if (regular) target.permissions = node.mode;
  if (node.link.empty()) {
    target.fault = output_fault(node);
    return 0;
  }
  std::string leads;
  if (int err = follow_links(path, leads); err != 0) {
    if (err != ELOOP) return err;
    target.fault = OutputFault::kOthersLink;
    return 0;
  }
  if (auto t = nodes.find(leads); t != nodes.end()) target.fault = output_fault(t->second);
  return 0;
}

std::unique_ptr<OutputFile> FakePlatform::open_in_place(const std::string& path, int& err) {
  auto lock = hold();
  record("open_in_place", path);
  file_op("open_in_place", path);
  err = 0;
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  if (stdout_paths.count(path) != 0) return std::make_unique<FakeStdoutFile>(*this, path);
  std::string target;
  if (int e = follow_links(path, target); e != 0) {
    err = e;
    return nullptr;
  }
  auto it = nodes.find(target);
  if (it == nodes.end()) {
    err = ENOENT;
    return nullptr;
  }
  if (it->second.directory) {
    err = EISDIR;
    return nullptr;
  }
  if ((err = open_for_writing_error(it->second)) != 0) return nullptr;
  if ((err = refusal_errno(output_fault(it->second))) != 0) return nullptr;
  if (!it->second.special) it->second.bytes.clear();
  return std::make_unique<FakeOutputFile>(*this, target);
}

std::unique_ptr<OutputFile> FakePlatform::open_append(const std::string& path, int& err) {
  auto lock = hold();
  record("open_append", path);
  file_op("open_append", path);
  err = 0;
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  if (stdout_paths.count(path) != 0) return std::make_unique<FakeStdoutFile>(*this, path);
  std::string target;
  if (err = follow_links(path, target); err != 0) return nullptr;
  auto it = nodes.find(target);
  unsigned flags = FakeOutputFile::kPlain;
  if (it == nodes.end()) {
    if (err = directory_error(parent_of(target)); err != 0) return nullptr;
    add_file(target).mode = kOwnerOnly;
  } else if (it->second.directory) {
    err = EISDIR;
    return nullptr;
  } else if ((err = open_for_writing_error(it->second)) != 0 ||
             (err = refusal_errno(output_fault(it->second))) != 0) {
    return nullptr;
  } else if (const std::string& bytes = it->second.bytes;
             !it->second.special && !bytes.empty() && bytes.back() != '\n') {
    // Cut within a line: the lines written now begin on a line of their own.
    flags = FakeOutputFile::kNewlineFirst;
  }
  return std::make_unique<FakeOutputFile>(*this, target, flags);
}

// --- OwnFiles -------------------------------------------------------------------------------

std::unique_ptr<OutputFile> FakePlatform::create_unique(const std::string& dir,
                                                        const std::string& name,
                                                        NewFilePermissions permissions,
                                                        std::string& path, int& err) {
  auto lock = hold();
  record("create_unique", dir);
  file_op("create_unique", dir);
  if (auto f = fail_open.find(dir); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  std::string key = dir;
  if (!key.empty() && key.back() == kSeparator) key.pop_back();
  if (err = directory_error(key); err != 0) return nullptr;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06d", ++unique_counter);
  path = dir + unique_name_for(name, suffix);
  add_file(path).mode = permissions ? *permissions & 0777 : 0666 & ~umask;
  // Locked while it lives, its close() included.
  auto file = std::make_unique<FakeOutputFile>(*this, path, FakeOutputFile::kLocked);
  file_op("created", path);
  return file;
}

int FakePlatform::rename_file(const std::string& from, const std::string& to) {
  auto lock = hold();
  record("rename_file", to);
  file_op("rename_file", to);
  if (auto f = fail_rename.find(to); f != fail_rename.end()) return f->second;
  if (int err = rename_error(from, to); err != 0) return err;
  if (auto there = nodes.find(to);
      there != nodes.end() && there->second.directory && !nodes.at(from).directory)
    return EISDIR;
  return move_node(from, to);
}

int FakePlatform::rename_error(const std::string& from, const std::string& to) {
  if (!has(from)) return ENOENT;
  return directory_error(parent_of(to));
}

int FakePlatform::directory_error(const std::string& dir) {
  if (dir.empty()) return 0;  // the current directory, or a top name's
  auto it = nodes.find(dir);
  return it == nodes.end() ? ENOENT : it->second.directory ? 0 : ENOTDIR;
}

int FakePlatform::move_node(const std::string& from, const std::string& to) {
  auto it = nodes.find(from);
  if (it == nodes.end()) return ENOENT;
  FakeNode node = it->second;
  nodes.erase(it);
  nodes[to] = node;
  renames.push_back(from + " -> " + to);
  return 0;
}

int FakePlatform::remove_file(const std::string& path) {
  auto lock = hold();
  record("remove_file", path);
  file_op("remove_file", path);
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  if (it->second.directory) return EISDIR;
  nodes.erase(it);
  removed.push_back(path);
  return 0;
}

int FakePlatform::remove_stale(const std::string& path) {
  auto lock = hold();
  record("remove_stale", path);
  file_op("remove_stale", path);
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  const FakeNode& node = it->second;
  if (!node.link.empty()) return ELOOP;  // not followed
  if (node.directory || node.special) return EINVAL;
  if (locked_elsewhere.count(path) != 0 || locked_inodes.count(node.inode) != 0) return EWOULDBLOCK;
  nodes.erase(it);
  removed.push_back(path);
  return 0;
}

int FakePlatform::sync_directory(const std::string& dir) {
  auto lock = hold();
  record("sync_directory", dir);
  file_op("sync_directory", dir);
  if (auto f = fail_dir_sync.find(dir); f != fail_dir_sync.end()) return f->second;
  std::string key = dir;
  if (!key.empty() && key.back() == kSeparator) key.pop_back();
  return directory_error(key);
}

int FakePlatform::resolve_link(const std::string& path, std::string& target) {
  auto lock = hold();
  record("resolve_link", path);
  return follow_links(path, target);
}

int FakePlatform::follow_links(const std::string& path, std::string& target) {
  std::string current = path;
  for (int links = 0;; ++links) {
    if (auto f = fail_lstat.find(current); f != fail_lstat.end()) return f->second;
    auto it = nodes.find(current);
    if (it == nodes.end() || it->second.link.empty()) break;
    if (links == 40 || it->second.other_owner) return ELOOP;
    const std::string& link = it->second.link;
    current = link[0] == kSeparator ? link : parent_of(current) + kSeparator + link;
  }
  target = current;
  return 0;
}

std::unique_ptr<InputFile> FakePlatform::open_regular(const std::string& path, FileKind& kind,
                                                      int& err) {
  auto lock = hold();
  record("open_regular", path);
  file_op("open_regular", path);
  err = 0;
  kind = FileKind::kMissing;
  if (auto f = fail_lstat.find(path); f != fail_lstat.end()) {
    err = f->second;
    return nullptr;
  }
  auto it = nodes.find(path);
  if (it == nodes.end()) return nullptr;
  const FakeNode& node = it->second;
  if (node.directory || node.special || !node.link.empty()) {
    kind = FileKind::kOther;
    return nullptr;
  }
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  kind = FileKind::kRegular;
  return std::make_unique<FakeInputFile>(*this, node, path);
}

int FakePlatform::file_id(const std::string& path, FileId& id) {
  auto lock = hold();
  record("file_id", path);
  file_op("file_id", path);
  if (auto f = fail_lstat.find(path); f != fail_lstat.end()) return f->second;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  id = FileId{1, it->second.inode};
  return 0;
}

int FakePlatform::rename_noreplace(const std::string& from, const std::string& to) {
  auto lock = hold();
  record("rename_noreplace", to);
  file_op("rename_noreplace", to);
  if (auto f = fail_rename.find(to); f != fail_rename.end()) return f->second;
  if (int err = rename_error(from, to); err != 0) return err;
  if (has(to)) return EEXIST;
  return move_node(from, to);
}

int FakePlatform::list_names(const std::string& dir, std::vector<std::string>& names) {
  auto lock = hold();
  record("list_names", dir);
  names.clear();
  std::string key = dir;
  if (!key.empty() && key.back() == kSeparator) key.pop_back();
  if (int err = directory_error(key); err != 0) return err;
  const std::string prefix = key.empty() ? std::string() : key + kSeparator;
  for (auto it = nodes.lower_bound(prefix); it != nodes.end(); ++it) {
    const std::string& path = it->first;
    if (path.compare(0, prefix.size(), prefix) != 0) break;
    if (path.size() == prefix.size() || path.find(kSeparator, prefix.size()) != std::string::npos)
      continue;
    names.push_back(path.substr(prefix.size()));
  }
  return 0;
}

// --- FileLocks -------------------------------------------------------------------------------

std::unique_ptr<FileLock> FakePlatform::lock_file(const std::string& path, int& err) {
  auto lock = hold();
  record("lock_file", path);
  file_op("lock_file", path);
  err = 0;
  if (auto f = fail_open.find(path); f != fail_open.end()) err = f->second;
  auto it = nodes.find(path);
  if (err == 0 && it == nodes.end()) err = directory_error(parent_of(path));
  if (err == 0 && it != nodes.end()) {
    const FakeNode& node = it->second;
    // Opened as O_CREAT opens, without following a link: a directory is refused by the
    // open itself, anything else but a regular file afterwards.
    err = !node.link.empty() ? ELOOP : node.directory ? EISDIR : node.special ? EINVAL : 0;
  }
  // Held elsewhere, or by this process through another open: each open's lock excludes
  // the others.
  if (err == 0 && (locked_elsewhere.count(path) != 0 ||
                   (it != nodes.end() && locked_inodes.count(it->second.inode) != 0)))
    err = EWOULDBLOCK;
  if (err != 0) return nullptr;
  if (it == nodes.end()) {
    FakeNode& made = add_file(path);
    made.mode = 0600;
    return std::make_unique<FakeLock>(*this, path, made.inode);
  }
  return std::make_unique<FakeLock>(*this, path, it->second.inode);
}

// --- PathLookup ------------------------------------------------------------------------------

Location FakePlatform::locate(const std::string& path) {
  auto lock = hold();
  record("locate", path);
  auto push_names = [](std::string_view text, std::deque<std::string>& names) {
    std::deque<std::string> mine;
    for (size_t at = 0; at <= text.size();) {
      size_t end = std::min(text.find(kSeparator, at), text.size());
      if (end > at) mine.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    names.insert(names.begin(), mine.begin(), mine.end());
  };
  const std::string root(1, kSeparator);
  std::string where = !path.empty() && path[0] == kSeparator ? root : current_directory;
  std::deque<std::string> names;
  push_names(path, names);
  bool missing = false;
  DescriptorPath descriptor = DescriptorPath::kNone;
  for (int links = 0; !names.empty();) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      size_t slash = where.rfind(kSeparator);
      where = slash == std::string::npos ? std::string() : where.substr(0, slash == 0 ? 1 : slash);
      continue;
    }
    if (auto d = descriptor_dirs.find(where); !missing && d != descriptor_dirs.end()) {
      const bool standard = d->second && names.empty() && (name == "1" || name == "2");
      if (!standard || descriptor == DescriptorPath::kNone)
        descriptor = standard ? DescriptorPath::kStandard : DescriptorPath::kOther;
    }
    std::string next = where.empty() ? name : (where == root ? root + name : where + root + name);
    const bool link = !missing && has(next) && !nodes.at(next).link.empty();
    if (link && !nodes.at(next).other_owner && links < 40) {
      ++links;
      const std::string& text = nodes.at(next).link;
      if (text[0] == kSeparator) where = root;
      push_names(text, names);
      continue;
    }
    // A link taken as it is leads nowhere further: what is below it is not there.
    missing = missing || !has(next) || (link && !names.empty());
    where = std::move(next);
  }
  Location location;
  location.path = where;
  location.descriptor = descriptor;
  if (!missing && has(where)) {
    location.exists = true;
    location.id = FileId{1, nodes.at(where).inode};
  }
  return location;
}

}  // namespace zantor::testing
