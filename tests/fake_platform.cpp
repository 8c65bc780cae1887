#include "fake_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <system_error>

namespace zantor::testing {

namespace {

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind(kSeparator);
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Writes go to the file that was opened, wherever its name is now: like a descriptor.
class FakeOutputFile final : public OutputFile {
 public:
  FakeOutputFile(FakePlatform& fake, std::string path)
      : fake_(fake), path_(std::move(path)), inode_(fake.nodes.at(path_).inode) {}
  int write(std::string_view bytes) override {
    if (closed_) return EBADF;
    if (auto f = fake_.fail_write.find(path_); f != fake_.fail_write.end()) return f->second;
    if (fake_.fail_write_after >= 0) {
      if (written_ + bytes.size() > static_cast<size_t>(fake_.fail_write_after)) return ENOSPC;
    }
    written_ += bytes.size();
    if (FakeNode* node = fake_.node_by_inode(inode_)) node->bytes.append(bytes);
    return 0;
  }
  int sync() override { return fake_.fail_sync; }
  int close() override {
    closed_ = true;
    return fake_.fail_close;
  }

 private:
  FakePlatform& fake_;
  std::string path_;
  uint64_t inode_;
  size_t written_ = 0;
  bool closed_ = false;
};

// Standard output reached through a path: writes go to the fake's `output`.
class FakeStdoutFile final : public OutputFile {
 public:
  explicit FakeStdoutFile(FakePlatform& fake) : fake_(fake) {}
  int write(std::string_view bytes) override {
    fake_.out(bytes);
    return 0;
  }
  int sync() override { return 0; }
  int close() override { return fake_.check_out(); }

 private:
  FakePlatform& fake_;
};

// Reads the file that was opened, wherever its name is now; once it has no name left,
// what it held when it was opened.
class FakeInputFile final : public InputFile {
 public:
  FakeInputFile(FakePlatform& fake, const FakeNode& node)
      : fake_(fake), inode_(node.inode), kept_(node.bytes) {}
  int read(uint64_t offset, size_t limit, std::string& bytes) override {
    if (fake_.on_input_read) fake_.on_input_read(offset);
    const FakeNode* node = fake_.node_by_inode(inode_);
    const std::string& all = node != nullptr ? node->bytes : kept_;
    bytes = offset < all.size() ? all.substr(static_cast<size_t>(offset), limit) : std::string();
    return 0;
  }
  FileId id() override { return FileId{1, inode_}; }

 private:
  FakePlatform& fake_;
  uint64_t inode_;
  std::string kept_;
};

// A file read piece by piece: what it held when it was opened.
class FakeSequentialInput final : public SequentialInput {
 public:
  explicit FakeSequentialInput(const std::string& bytes) : bytes_(bytes) {}
  int read(size_t limit, std::string& bytes) override {
    bytes = bytes_.substr(at_, limit);
    at_ += bytes.size();
    return 0;
  }
  std::optional<uint64_t> length() override { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

class FakeLock final : public FileLock {
 public:
  explicit FakeLock(FakePlatform& fake) : fake_(fake) { ++fake_.locks_held; }
  ~FakeLock() override { --fake_.locks_held; }

 private:
  FakePlatform& fake_;
};

class FakeLockedInput final : public LockedInput {
 public:
  FakeLockedInput(FakePlatform& fake, const FakeNode& node)
      : fake_(fake),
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
  uint64_t length() override { return bytes_.size(); }
  FileId id() override { return {1, inode_}; }
  size_t read(uint64_t offset, char* buffer, size_t n, int& err) override {
    std::lock_guard<std::mutex> lock(fake_.checksum_mutex.mutex);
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
  const std::string& path() const { return path_; }

  int list(const std::function<bool(const DirEntryView&)>& visit) override {
    auto self = fake_.nodes.find(path_);
    if (self == fake_.nodes.end()) return 0;  // removed meanwhile: nothing left
    const int fail = self->second.list_error;
    const size_t fail_after = self->second.list_error_after;
    size_t listed = 0;
    std::string prefix = path_ + kSeparator;
    for (auto it = fake_.nodes.lower_bound(prefix); it != fake_.nodes.end(); ++it) {
      const std::string& path = it->first;
      if (path.compare(0, prefix.size(), prefix) != 0) break;
      if (path.find(kSeparator, prefix.size()) != std::string::npos) continue;
      if (fail != 0 && listed == fail_after) return fail;
      FakeNode& node = it->second;
      DirEntryView v;
      v.name = std::string_view(path).substr(prefix.size());
      v.attrib = node.attrib;
      if (v.name[0] == '.') v.attrib |= kAttrHidden;
      v.wr_date = node.wr_date;
      v.wr_time = node.wr_time;
      int64_t size = node.size >= 0 ? node.size : static_cast<int64_t>(node.bytes.size());
      v.size = size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
      v.regular = !node.directory && node.link.empty() && !node.special;
      v.linked = v.regular && node.links > 1;
      v.id = {1, inode_of(node)};
      ++listed;
      if (!visit(v)) return 0;
    }
    return fail != 0 && listed == fail_after ? fail : 0;
  }

  std::unique_ptr<OpenDirectory> open_subdirectory(std::string_view name, const FileId& seen,
                                                   int& err) override {
    std::string path = path_ + kSeparator + std::string(name);
    if (fake_.before_enter) fake_.before_enter(path + kSeparator);
    auto it = fake_.nodes.find(path);
    err = it == fake_.nodes.end()                   ? ENOENT
          : !it->second.link.empty()         ? ELOOP
          : !it->second.directory                   ? ENOTDIR
          : FileId{1, inode_of(it->second)} != seen ? ESTALE
                                                    : it->second.open_error;
    if (err != 0) return nullptr;
    return std::make_unique<FakeDirectory>(fake_, path);
  }

 private:
  uint64_t inode_of(FakeNode& node) {
    if (node.inode == 0) node.inode = fake_.next_inode++;
    return node.inode;
  }

  FakePlatform& fake_;
  std::string path_;
};

}  // namespace

FakeNode& FakePlatform::add_dir(const std::string& path) {
  std::string parent = parent_of(path);
  if (!parent.empty() && !has(parent)) add_dir(parent);
  FakeNode& node = nodes[path];
  if (!node.directory) node.inode = next_inode++;
  node.directory = true;
  node.attrib |= kAttrDirectory;
  return node;
}

FakeNode& FakePlatform::add_file(const std::string& path, std::string bytes) {
  std::string parent = parent_of(path);
  if (!parent.empty() && !has(parent)) add_dir(parent);
  FakeNode& node = nodes[path];
  node = FakeNode();
  node.bytes = std::move(bytes);
  node.inode = next_inode++;
  return node;
}

FakeNode& FakePlatform::add_link(const std::string& path, const std::string& target) {
  FakeNode& node = add_file(path);
  node.link = target;
  node.mode = 0777;
  node.size = static_cast<int64_t>(target.size());  // lstat's size of a link
  return node;
}

FakeNode& FakePlatform::add_hard_link(const std::string& path, const std::string& existing) {
  FakeNode copy = nodes.at(existing);
  ++copy.links;
  for (auto& [name, node] : nodes)
    if (node.inode == copy.inode) node.links = copy.links;
  std::string parent = parent_of(path);
  if (!parent.empty() && !has(parent)) add_dir(parent);
  return nodes[path] = copy;
}

std::thread FakePlatform::start_thread(std::function<void()> body) {
  if (threads_left == 0) throw std::system_error(EAGAIN, std::generic_category());
  if (threads_left > 0) --threads_left;
  ++threads_started;
  return std::thread(std::move(body));
}

FakeNode& FakePlatform::add_fifo(const std::string& path) {
  FakeNode& node = add_file(path);
  node.special = true;
  return node;
}

FakeNode* FakePlatform::node_by_inode(uint64_t inode) {
  for (auto& [path, node] : nodes)
    if (node.inode == inode) return &node;
  return nullptr;
}

std::string FakePlatform::program_dir(const char*) { return program_directory; }

bool FakePlatform::console_size(int& rows, int& columns) {
  if (!terminal) return false;
  rows = console_rows;
  columns = console_columns;
  return true;
}

bool FakePlatform::console_ask(std::string_view request, char end, std::string& answer) {
  if (!terminal || !answers_cursor || request != "\x1b[6n" || end != 'R') return false;
  answer = "\x1b[" + std::to_string(cursor_row + 1) + ";" + std::to_string(cursor_column + 1) + "R";
  return true;
}

void FakePlatform::console_write(std::string_view bytes) {
  if (!terminal) return;
  ++console_writes;
  screen.resize(static_cast<size_t>(console_rows),
                std::string(static_cast<size_t>(console_columns), ' '));
  int saved_row = cursor_row, saved_column = cursor_column;
  bool pending_wrap = false;  // the last column was written with wrap on
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1b') {
      std::string_view rest = bytes.substr(i + 1);
      size_t used = 0;
      int r = 0, col = 0;
      if (rest.starts_with("7")) {
        saved_row = cursor_row;
        saved_column = cursor_column;
        used = 1;
      } else if (rest.starts_with("8")) {
        cursor_row = saved_row;
        cursor_column = saved_column;
        used = 1;
      } else if (rest.starts_with("[?7l")) {
        autowrap = false;
        used = 4;
      } else if (rest.starts_with("[?7h")) {
        autowrap = true;
        used = 4;
      } else if (std::sscanf(std::string(rest.substr(0, 16)).c_str(), "[%d;%dH", &r, &col) == 2) {
        used = rest.find('H') + 1;
        cursor_row = r - 1;
        cursor_column = col - 1;
      } else {
        console_unknown += std::string(rest.substr(0, 8));
        return;
      }
      pending_wrap = false;
      i += used;
      continue;
    }
    if (pending_wrap) {
      pending_wrap = false;
      cursor_column = 0;
      if (++cursor_row == console_rows) {
        scrolled = true;
        return;
      }
    }
    screen[static_cast<size_t>(cursor_row)][static_cast<size_t>(cursor_column)] = c;
    if (cursor_column + 1 < console_columns)
      ++cursor_column;
    else if (autowrap)
      pending_wrap = true;
  }
}

int FakePlatform::read_file(const std::string& path, std::string& bytes, size_t limit) {
  if (auto f = fail_open.find(path); f != fail_open.end()) return f->second;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  if (it->second.directory) return EISDIR;
  bytes = it->second.bytes.substr(0, limit);
  return 0;
}

std::unique_ptr<SequentialInput> FakePlatform::open_sequential(const std::string& path,
                                                               int& err) {
  if (on_file_op) on_file_op("open_sequential", path);
  std::string bytes;
  err = read_file(path, bytes, SIZE_MAX);
  if (err != 0) return nullptr;
  return std::make_unique<FakeSequentialInput>(bytes);
}

std::unique_ptr<OutputFile> FakePlatform::open_truncate(const std::string& path, int& err) {
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  err = 0;
  // Emptied, keeping its mode; or made private to the run's user.
  if (auto it = nodes.find(path); it != nodes.end() && !it->second.directory &&
                                  it->second.link.empty() && !it->second.special)
    it->second.bytes.clear();
  else
    add_file(path).mode = kOwnerOnly;
  return std::make_unique<FakeOutputFile>(*this, path);
}

std::unique_ptr<OutputFile> FakePlatform::create_unique(const std::string& dir,
                                                        const std::string& name,
                                                        NewFilePermissions permissions,
                                                        std::string& path, int& err) {
  if (on_file_op) on_file_op("create_unique", dir);
  if (auto f = fail_open.find(dir); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  err = 0;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06d", ++unique_counter);
  path = dir + "." + name + ".zantor-tmp-" + suffix;
  add_file(path).mode = permissions ? *permissions & 0777 : 0666 & ~umask;
  auto file = std::make_unique<FakeOutputFile>(*this, path);
  if (on_file_op) on_file_op("created", path);
  return file;
}

int FakePlatform::file_kind(const std::string& path, FileKind& kind, unsigned& permissions) {
  if (on_file_op) on_file_op("file_kind", path);
  if (auto f = fail_lstat.find(path); f != fail_lstat.end()) return f->second;
  auto it = nodes.find(path);
  if (it == nodes.end()) {
    kind = FileKind::kMissing;
    permissions = kOwnerOnly;
    return 0;
  }
  const FakeNode& node = it->second;
  const bool regular = !node.directory && !node.special && node.link.empty();
  kind = regular ? FileKind::kRegular : FileKind::kOther;
  permissions = node.mode;
  return 0;
}

std::unique_ptr<OutputFile> FakePlatform::open_in_place(const std::string& path, int& err) {
  if (on_file_op) on_file_op("open_in_place", path);
  err = 0;
  if (auto f = fail_open.find(path); f != fail_open.end()) {
    err = f->second;
    return nullptr;
  }
  if (stdout_paths.count(path) != 0) return std::make_unique<FakeStdoutFile>(*this);
  std::string target;
  if (int e = resolve_link(path, target); e != 0) {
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
  if (!it->second.special) it->second.bytes.clear();
  return std::make_unique<FakeOutputFile>(*this, target);
}

int FakePlatform::rename_file(const std::string& from, const std::string& to) {
  if (on_file_op) on_file_op("rename_file", to);
  if (auto f = fail_rename.find(to); f != fail_rename.end()) return f->second;
  return move_node(from, to);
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
  if (on_file_op) on_file_op("remove_file", path);
  if (nodes.erase(path) == 0) return ENOENT;
  removed.push_back(path);
  return 0;
}

int FakePlatform::remove_stale(const std::string& path) {
  if (on_file_op) on_file_op("remove_stale", path);
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  const FakeNode& node = it->second;
  if (node.directory || node.special || !node.link.empty()) return EINVAL;
  if (locked_elsewhere.count(path) != 0) return EWOULDBLOCK;
  nodes.erase(it);
  removed.push_back(path);
  return 0;
}

std::unique_ptr<OpenDirectory> FakePlatform::open_directory(const std::string& path, int& err) {
  if (auto f = fail_open_directory.find(path); f != fail_open_directory.end()) {
    err = f->second;
    return nullptr;
  }
  std::string key = path;
  if (!key.empty() && key.back() == kSeparator) key.pop_back();
  // A SCAN directory is opened by its path: a link there is followed.
  for (int links = 0;; ++links) {
    auto it = nodes.find(key);
    if (it == nodes.end() || links == 8) {
      err = links == 8 ? ELOOP : ENOENT;
      return nullptr;
    }
    if (it->second.link.empty()) {
      if (!it->second.directory) {
        err = ENOTDIR;
        return nullptr;
      }
      break;
    }
    key = it->second.link;
    if (!key.empty() && key.back() == kSeparator) key.pop_back();
  }
  err = 0;
  return std::make_unique<FakeDirectory>(*this, key);
}

std::unique_ptr<LockedInput> FakePlatform::open_deny_write(const OpenDirectory& root,
                                                           std::string_view relative, int& err) {
  std::lock_guard<std::mutex> lock(checksum_mutex.mutex);
  const std::string& top = static_cast<const FakeDirectory&>(root).path();
  const std::string path = top + kSeparator + std::string(relative);
  if (before_checksum_open) before_checksum_open(path);
  // Every directory on the way must be a directory, not a link to one.
  err = ELOOP;
  for (size_t slash = path.find(kSeparator, top.size() + 1); slash != std::string::npos;
       slash = path.find(kSeparator, slash + 1)) {
    auto dir = nodes.find(path.substr(0, slash));
    if (dir == nodes.end() || !dir->second.directory || !dir->second.link.empty()) {
      if (dir == nodes.end()) err = ENOENT;
      return nullptr;
    }
  }
  auto it = nodes.find(path);
  err = ENOENT;
  if (it == nodes.end()) return nullptr;
  const FakeNode& node = it->second;
  err = node.checksum_open_error;
  if (err == 0 && (node.directory || !node.link.empty() || node.special)) err = ELOOP;
  if (err == 0 && node.write_locked) err = EWOULDBLOCK;
  if (err != 0) return nullptr;
  opened_deny_write.push_back(path);
  return std::make_unique<FakeLockedInput>(*this, node);
}

int FakePlatform::check_out() {
  ++flushes;
  return fail_out;
}

int FakePlatform::resolve_link(const std::string& path, std::string& target) {
  std::string current = path;
  for (int links = 0;; ++links) {
    if (auto f = fail_lstat.find(current); f != fail_lstat.end()) return f->second;
    auto it = nodes.find(current);
    if (it == nodes.end() || it->second.link.empty()) break;
    if (links == 40) return ELOOP;
    const std::string& link = it->second.link;
    current = link[0] == kSeparator ? link : parent_of(current) + kSeparator + link;
  }
  target = current;
  return 0;
}

std::unique_ptr<FileLock> FakePlatform::lock_file(const std::string& path, int& err) {
  if (on_file_op) on_file_op("lock_file", path);
  err = 0;
  if (auto f = fail_open.find(path); f != fail_open.end()) err = f->second;
  auto it = nodes.find(path);
  if (err == 0 && it != nodes.end() && !it->second.link.empty()) err = ELOOP;
  if (err == 0 && it != nodes.end() && (it->second.directory || it->second.special)) err = EINVAL;
  if (err == 0 && locked_elsewhere.count(path) != 0) err = EWOULDBLOCK;
  if (err != 0) return nullptr;
  if (it == nodes.end()) add_file(path).mode = 0600;
  return std::make_unique<FakeLock>(*this);
}

std::unique_ptr<InputFile> FakePlatform::open_regular(const std::string& path, FileKind& kind,
                                                      int& err) {
  if (on_file_op) on_file_op("open_regular", path);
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
  return std::make_unique<FakeInputFile>(*this, node);
}

int FakePlatform::file_id(const std::string& path, FileId& id) {
  if (on_file_op) on_file_op("file_id", path);
  if (auto f = fail_lstat.find(path); f != fail_lstat.end()) return f->second;
  auto it = nodes.find(path);
  if (it == nodes.end()) return ENOENT;
  id = FileId{1, it->second.inode};
  return 0;
}

int FakePlatform::rename_noreplace(const std::string& from, const std::string& to) {
  if (on_file_op) on_file_op("rename_noreplace", to);
  if (auto f = fail_rename.find(to); f != fail_rename.end()) return f->second;
  if (has(to)) return EEXIST;
  return move_node(from, to);
}

int FakePlatform::list_names(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  std::string key = dir;
  if (!key.empty() && key.back() == kSeparator) key.pop_back();
  if (!key.empty() && (!has(key) || !nodes.at(key).directory)) return ENOENT;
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

Location FakePlatform::locate(const std::string& path) {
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
  std::string where = !path.empty() && path[0] == kSeparator ? root : std::string();
  std::deque<std::string> names;
  push_names(path, names);
  bool missing = false;
  for (int links = 0; !names.empty();) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      size_t slash = where.rfind(kSeparator);
      where = slash == std::string::npos ? std::string() : where.substr(0, slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = where.empty() ? name : (where == root ? root + name : where + root + name);
    if (!missing && has(next) && !nodes.at(next).link.empty() && links < 40) {
      ++links;
      const std::string& link = nodes.at(next).link;
      if (link[0] == kSeparator) where = root;
      push_names(link, names);
      continue;
    }
    missing = missing || !has(next);
    where = std::move(next);
  }
  Location location;
  location.path = where;
  if (!missing && has(where)) {
    location.exists = true;
    location.id = FileId{1, nodes.at(where).inode};
  }
  return location;
}

}  // namespace zantor::testing
