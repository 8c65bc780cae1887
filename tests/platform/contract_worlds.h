// The two worlds the platform contract runs in: the fake platform with its tree in
// memory, and the POSIX platform over a real temporary directory. Each makes the same
// tree (directories, files with contents, modes and a time, hard and symbolic links,
// FIFOs, bound datagram sockets, files of another user, locks held elsewhere) and looks
// at what is there apart from the platform under test, so that a case can say once what
// every platform must do.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "fake/fake_platform.h"
#include "platform/platform.h"

namespace zantor::testing {

// The modification time every file, link and FIFO of a world is given:
// 2021-03-04T05:06:08Z.
inline constexpr int64_t kWorldTime = 1614834368;
// The user and group that files given away belong to (nobody's, on Debian).
inline constexpr uint32_t kOtherUser = 65534;

// Whether a FIFO a world makes has a reader.
enum class Reader { kNone, kOpen };

// The fake platform, its tree below /contract.
class FakeWorld {
 public:
  FakeWorld() { fake_.add_dir(root_); }

  Platform& platform() { return fake_; }
  std::string at(std::string_view relative) const {
    return relative.empty() ? root_ : root_ + kSeparator + std::string(relative);
  }
  // The directory itself as the operations that take a directory take it.
  std::string dir_path() const { return root_ + kSeparator; }

  // --- Making the tree ---
  void dir(std::string_view relative) { fake_.add_dir(at(relative)); }
  void file(std::string_view relative, std::string bytes, unsigned mode = 0644) {
    timed(fake_.add_file(at(relative), std::move(bytes))).mode = mode;
  }
  void link(std::string_view relative, const std::string& target) {
    timed(fake_.add_link(at(relative), target));
  }
  void hard_link(std::string_view relative, std::string_view existing) {
    fake_.add_hard_link(at(relative), at(existing));
  }
  void fifo(std::string_view relative, Reader reader = Reader::kNone) {
    timed(fake_.add_fifo(at(relative))).unread = reader == Reader::kNone;
  }
  // A datagram socket bound at the path, read by nobody until datagrams().
  void socket(std::string_view relative) {
    fake_.add_fifo(at(relative));  // a special file, as a socket is
    fake_.sockets[at(relative)];
  }
  // The socket's reader goes; its name stays, as a daemon that stopped leaves it.
  void close_socket(std::string_view relative) { fake_.sockets.erase(at(relative)); }
  // The file grows to `size` bytes, a hole after what it held.
  void grow(std::string_view relative, uint64_t size) {
    fake_.nodes.at(at(relative)).size = static_cast<int64_t>(size);
  }
  // The name (a link itself, not its target) is another user's.
  void give_away(std::string_view relative) {
    FakeNode& node = fake_.nodes.at(at(relative));
    node.other_owner = true;
    node.uid = node.gid = kOtherUser;
  }
  // Another process holds the file's lock.
  void lock_elsewhere(std::string_view relative) { fake_.locked_elsewhere.insert(at(relative)); }
  // Another process holds the file open for writing.
  void open_for_writing_elsewhere(std::string_view relative) {
    fake_.nodes.at(at(relative)).write_locked = true;
  }
  // Whether the checksum open can tell a file open for writing elsewhere.
  bool tells_writers() const { return true; }
  // Moves a name to another, as another process may between two steps.
  void move(std::string_view from, std::string_view to) {
    const std::string source = at(from), target = at(to);
    std::map<std::string, FakeNode> moved;
    for (auto it = fake_.nodes.begin(); it != fake_.nodes.end();) {
      const std::string& path = it->first;
      if (path == source || path.starts_with(source + kSeparator)) {
        moved[target + path.substr(source.size())] = it->second;
        it = fake_.nodes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, node] : moved) fake_.nodes[path] = node;
  }
  // The directory of the tree becomes the current directory.
  void enter() { fake_.current_directory = root_; }
  void set_umask(unsigned mask) { fake_.umask = mask; }
  bool root_user() const { return true; }

  // --- Looking at what is there ---
  bool exists(std::string_view relative) const { return fake_.has(at(relative)); }
  std::string contents(std::string_view relative) const { return fake_.bytes_of(at(relative)); }
  unsigned mode(std::string_view relative) const { return fake_.nodes.at(at(relative)).mode; }
  // What the FIFO's reader got so far.
  std::string fifo_got(std::string_view relative) const { return contents(relative); }
  std::vector<std::string> datagrams(std::string_view relative) const {
    return fake_.sockets.at(at(relative)).datagrams;
  }

 private:
  FakeNode& timed(FakeNode& node) {
    pack_time(kWorldTime, node.wr_date, node.wr_time);
    node.mtime_sec = kWorldTime;
    return node;
  }

  FakePlatform fake_;
  const std::string root_ = "/contract";
};

// The POSIX platform, its tree in a fresh directory below /tmp, removed afterwards.
class PosixWorld {
 public:
  PosixWorld() {
    char name[] = "/tmp/zantor-contract-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The directory itself may be reached through a link (/tmp on some systems): the
    // platform names what it leads to.
    root_ = std::filesystem::canonical(name).string();
    mask_ = ::umask(022);
  }
  ~PosixWorld() {
    if (cwd_ >= 0) {
      std::ignore = ::fchdir(cwd_);  // back where the test began, as far as it goes
      ::close(cwd_);
    }
    for (const auto& [path, fd] : fds_) ::close(fd);
    ::umask(mask_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PosixWorld(const PosixWorld&) = delete;
  PosixWorld& operator=(const PosixWorld&) = delete;

  Platform& platform() { return *platform_; }
  std::string at(std::string_view relative) const {
    return relative.empty() ? root_ : root_ + kSeparator + std::string(relative);
  }
  std::string dir_path() const { return root_ + kSeparator; }

  // --- Making the tree ---
  void dir(std::string_view relative) { std::filesystem::create_directories(at(relative)); }
  void file(std::string_view relative, const std::string& bytes, unsigned mode = 0644) {
    const std::string path = at(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ensure(fd >= 0);
    ensure(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ensure(::fchmod(fd, mode) == 0);
    ::close(fd);
    timed(path);
  }
  void link(std::string_view relative, const std::string& target) {
    ensure(::symlink(target.c_str(), at(relative).c_str()) == 0);
    timed(at(relative));
  }
  void hard_link(std::string_view relative, std::string_view existing) {
    ensure(::link(at(existing).c_str(), at(relative).c_str()) == 0);
  }
  void fifo(std::string_view relative, Reader reader = Reader::kNone) {
    const std::string path = at(relative);
    ensure(::mkfifo(path.c_str(), 0644) == 0);
    timed(path);
    if (reader == Reader::kOpen)
      keep(path, ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  void socket(std::string_view relative) {
    const std::string path = at(relative);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ensure(path.size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ensure(fd >= 0);
    keep(path, fd);
    ensure(::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0);
  }
  void close_socket(std::string_view relative) {
    auto it = fds_.find(at(relative));
    ensure(it != fds_.end());
    ::close(it->second);
    fds_.erase(it);
  }
  void grow(std::string_view relative, uint64_t size) {
    ensure(::truncate(at(relative).c_str(), static_cast<off_t>(size)) == 0);
    timed(at(relative));
  }
  void give_away(std::string_view relative) {
    ensure(::lchown(at(relative).c_str(), kOtherUser, kOtherUser) == 0);
  }
  // A lock taken through an open of its own: flock() locks of two opens exclude each
  // other as those of two processes do.
  void lock_elsewhere(std::string_view relative) {
    const std::string path = at(relative);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    keep(path + " lock", fd);
    ensure(::flock(fd, LOCK_EX | LOCK_NB) == 0);
  }
  void open_for_writing_elsewhere(std::string_view relative) {
    keep(at(relative) + " writer", ::open(at(relative).c_str(), O_WRONLY | O_CLOEXEC));
  }
  // The checksum open tells a writer by the read lease it cannot take: only where the
  // system grants leases at all (fs.leases-enable, a file system that has them).
  bool tells_writers() const {
    const std::string probe = at(".lease-probe");
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    return leased;
  }
  void move(std::string_view from, std::string_view to) {
    ensure(::rename(at(from).c_str(), at(to).c_str()) == 0);
  }
  void enter() {
    cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ensure(cwd_ >= 0 && ::chdir(root_.c_str()) == 0);
  }
  void set_umask(unsigned mask) { ::umask(static_cast<mode_t>(mask)); }
  bool root_user() const { return ::geteuid() == 0; }

  // --- Looking at what is there ---
  bool exists(std::string_view relative) const {
    struct stat st;
    return ::lstat(at(relative).c_str(), &st) == 0;
  }
  std::string contents(std::string_view relative) const {
    const int fd = ::open(at(relative).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ensure(fd >= 0);
    std::string bytes = read_all(fd);
    ::close(fd);
    return bytes;
  }
  unsigned mode(std::string_view relative) const {
    struct stat st;
    ensure(::lstat(at(relative).c_str(), &st) == 0);
    return st.st_mode & 07777;
  }
  std::string fifo_got(std::string_view relative) const {
    auto reader = fds_.find(at(relative));
    return reader == fds_.end() ? std::string() : read_all(reader->second);
  }
  std::vector<std::string> datagrams(std::string_view relative) const {
    std::vector<std::string> got;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fds_.at(at(relative)), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  static void ensure(bool done) {
    if (!done)
      throw std::runtime_error(std::string("making the world failed: ") + std::strerror(errno));
  }
  static void timed(const std::string& path) {
    const struct timespec times[2] = {{kWorldTime, 0}, {kWorldTime, 0}};
    ensure(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
  }
  // Everything there is to read now, without waiting.
  static std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }
  void keep(const std::string& key, int fd) {
    ensure(fd >= 0);
    fds_[key] = fd;
  }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string root_;
  mode_t mask_ = 022;
  int cwd_ = -1;
  std::map<std::string, int> fds_;  // kept open while the world lives, by path and use
};

}  // namespace zantor::testing
