// A FUSE file system for the end-to-end tests, and the run of a program beside it:
//
//   fuse_server [--rootmode=OCTAL] MOUNT-POINT USER-ID {allow_other|own_only}
//               {silent|serve|gone} PROGRAM ARGS...
//
// In a mount namespace of its own (so that nothing else on the machine sees the file
// system, and it goes with the last process that uses it), mounts a FUSE file system at
// MOUNT-POINT whose user_id= is USER-ID, as the kernel records the user who mounted one
// (root may name any), then runs PROGRAM in that namespace and exits with its status.
// The root is a directory (40755), or what --rootmode= says: 100644 mounts a file on the
// file MOUNT-POINT. "silent": the server answers the kernel's INIT and nothing after it,
// as a server that wants to hold whoever calls it: any call into the file system then
// waits. "serve": a root directory holding one file, "inside" (6 bytes), or a root file
// of 6 bytes, answered at once. "gone": the server goes once it has answered INIT, as one
// that was killed, and every call gets ENOTCONN.
//
// Standard output is the program's. On standard error, once the program has ended:
// "requests: N" (the calls the file system got while it ran, INIT aside) and the
// operation codes. A program that has not ended after 20 seconds: "the program did not
// end", status 124 (leaving, the server's end of the connection closes, which ends every
// call that waits).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int fuse_fd = -1;
bool serve = false;
bool gone = false;
unsigned root_mode = S_IFDIR | 0755;
std::atomic<int> requests{0};
std::mutex codes_mutex;
std::string codes;

void reply(uint64_t unique, int error, const void* data, size_t size) {
  fuse_out_header out{};
  out.len = static_cast<uint32_t>(sizeof out + size);
  out.error = -error;
  out.unique = unique;
  std::vector<char> bytes(sizeof out + size);
  std::memcpy(bytes.data(), &out, sizeof out);
  if (size != 0) std::memcpy(bytes.data() + sizeof out, data, size);
  if (::write(fuse_fd, bytes.data(), bytes.size()) < 0 && errno != ENOENT)
    std::perror("fuse_server: reply");
}

fuse_attr attributes_of(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mtime = attr.ctime = attr.atime = 946684800;  // 2000-01-01
  const bool directory = node == FUSE_ROOT_ID && S_ISDIR(root_mode);
  attr.nlink = directory ? 2 : 1;
  attr.mode = node == FUSE_ROOT_ID ? root_mode : S_IFREG | 0644;
  attr.size = directory ? 0 : 6;
  attr.blksize = 4096;
  return attr;
}

// Appends one directory entry to `out`, padded as the kernel reads them.
void add_entry(std::string& out, uint64_t ino, uint64_t next, unsigned type, const char* name) {
  const size_t length = std::strlen(name);
  std::string bytes(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length), '\0');
  fuse_dirent entry{};
  entry.ino = ino;
  entry.off = next;
  entry.namelen = static_cast<uint32_t>(length);
  entry.type = type;
  std::memcpy(bytes.data(), &entry, FUSE_NAME_OFFSET);
  std::memcpy(bytes.data() + FUSE_NAME_OFFSET, name, length);
  out += bytes;
}

void answer(const fuse_in_header& in, const char* body) {
  switch (in.opcode) {
    case FUSE_LOOKUP: {
      if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, "inside") != 0)
        return reply(in.unique, ENOENT, nullptr, 0);
      fuse_entry_out entry{};
      entry.nodeid = 2;
      entry.attr = attributes_of(2);
      return reply(in.unique, 0, &entry, sizeof entry);
    }
    case FUSE_GETATTR: {
      fuse_attr_out attr{};
      attr.attr = attributes_of(in.nodeid);
      return reply(in.unique, 0, &attr, sizeof attr);
    }
    case FUSE_OPENDIR: {
      fuse_open_out open{};
      return reply(in.unique, 0, &open, sizeof open);
    }
    case FUSE_READDIR: {
      fuse_read_in read{};
      std::memcpy(&read, body, sizeof read);
      std::string out;
      if (read.offset < 1) add_entry(out, FUSE_ROOT_ID, 1, DT_DIR, ".");
      if (read.offset < 2) add_entry(out, FUSE_ROOT_ID, 2, DT_DIR, "..");
      if (read.offset < 3) add_entry(out, 2, 3, DT_REG, "inside");
      return reply(in.unique, 0, out.data(), out.size());
    }
    case FUSE_STATFS: {
      fuse_statfs_out statfs{};
      statfs.st.bsize = 4096;
      statfs.st.namelen = 255;
      return reply(in.unique, 0, &statfs, sizeof statfs);
    }
    case FUSE_RELEASEDIR:
    case FUSE_RELEASE:
    case FUSE_FLUSH:
    case FUSE_ACCESS:
      return reply(in.unique, 0, nullptr, 0);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // never answered
    default:
      return reply(in.unique, ENOSYS, nullptr, 0);
  }
}

// Answers INIT, then every request as the mode says, until the connection goes.
void serve_requests() {
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
  for (bool initialised = false;;) {
    const ssize_t got = ::read(fuse_fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
    fuse_in_header in;
    std::memcpy(&in, buffer.data(), sizeof in);
    const char* body = buffer.data() + sizeof in;
    if (!initialised && in.opcode == FUSE_INIT) {
      fuse_init_in init_in{};
      std::memcpy(&init_in, body, std::min(sizeof init_in, static_cast<size_t>(got) - sizeof in));
      fuse_init_out init{};
      init.major = FUSE_KERNEL_VERSION;
      init.minor = std::min<uint32_t>(init_in.minor, FUSE_KERNEL_MINOR_VERSION);
      init.max_readahead = init_in.max_readahead;
      init.max_write = 4096;
      init.time_gran = 1;
      reply(in.unique, 0, &init, sizeof init);
      initialised = true;
      if (gone) {
        // The last descriptor of the connection: closing it aborts the connection.
        ::close(fuse_fd);
        return;
      }
      continue;
    }
    if (in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET && in.opcode != FUSE_INTERRUPT) {
      ++requests;
      std::lock_guard<std::mutex> lock(codes_mutex);
      codes += " " + std::to_string(in.opcode);
    }
    if (serve) answer(in, body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string root_mode_text = "40755";
  if (argc > 1 && std::strncmp(argv[1], "--rootmode=", 11) == 0) {
    root_mode_text = argv[1] + 11;
    root_mode = static_cast<unsigned>(std::strtoul(root_mode_text.c_str(), nullptr, 8));
    --argc;
    ++argv;
  }
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: fuse_server [--rootmode=OCTAL] MOUNT-POINT USER-ID "
                 "{allow_other|own_only} {silent|serve|gone} PROGRAM ARGS...\n");
    return 2;
  }
  const std::string mount_point = argv[1];
  const std::string user = argv[2];
  const bool allow_other = std::strcmp(argv[3], "allow_other") == 0;
  serve = std::strcmp(argv[4], "serve") == 0;
  gone = std::strcmp(argv[4], "gone") == 0;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "fuse_server: no mount namespace of its own: %s\n", std::strerror(errno));
    return 77;
  }
  fuse_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    std::fprintf(stderr, "fuse_server: /dev/fuse: %s\n", std::strerror(errno));
    return 77;
  }
  const std::string options = "fd=" + std::to_string(fuse_fd) + ",rootmode=" + root_mode_text +
                              ",user_id=" + user + ",group_id=" + user +
                              (allow_other ? ",allow_other" : "");
  if (::mount("zantor-test", mount_point.c_str(), "fuse.zantortest", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    std::fprintf(stderr, "fuse_server: mount: %s\n", std::strerror(errno));
    return 77;
  }
  // The kernel sends INIT once mounted; a call made before it is answered waits for it.
  std::thread(serve_requests).detach();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[5], argv + 5);
    std::perror("fuse_server: exec");
    ::_exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the program did not end\n");
      std::fflush(stderr);
      ::_exit(124);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(codes_mutex);
    std::fprintf(stderr, "requests: %d%s\n", requests.load(), codes.c_str());
  }
  std::fflush(stderr);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}
