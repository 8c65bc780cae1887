// An in-memory platform for unit tests: a tree of files and directories in a map, a
// scripted console, captured standard output, a record of every operation, and failures
// injected per path.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zantor::testing {

struct FakeNode {
  bool directory = false;
  std::string bytes;        // contents of a file
  uint8_t attrib = 0;       // attribute bits; kAttrDirectory is added for directories
  uint16_t wr_date = 0x2821;  // 2000-01-01
  uint16_t wr_time = 0;
  int64_t size = -1;        // -1: the size of `bytes`
  bool write_locked = false;  // held open for writing by another process
  bool changes_while_read = false;  // another process changes it during a checksum read
  // Reads of this file stop here (the checksum's locked open, and read_file(),
  // open_sequential() and open_regular()) ...
  int64_t read_error_at = -1;
  int read_error = EIO;        // ... with this errno value (0: the file ends there)
  int checksum_open_error = 0;  // the checksum open fails with this errno value
  unsigned links = 1;           // names of this file (add_hard_link())
  // The program's own files: identity, permissions, and kinds other than file and
  // directory.
  uint64_t inode = 0;  // set by add_file() and add_dir(); kept by a rename
  unsigned mode = 0644;
  std::string link;      // a symbolic link to this path when not empty
  bool special = false;  // a FIFO, device or socket
  // A FIFO that nobody has open for reading: an open of it for writing fails with ENXIO,
  // as it does without waiting on the real platform.
  bool unread = false;
  // Owned by another user than the run's: a key file refused (read_key_file()), an
  // output refused (a regular file or FIFO), a symbolic link not followed (ELOOP).
  bool other_owner = false;
  // --- The walk and the checksum open ---
  int open_error = 0;  // entering this directory from its parent fails with this errno
  // Looking at this entry in its parent's listing fails with this errno: given as a
  // directory that cannot be walked, or any other entry that cannot be looked at (a value
  // of reading_failed() fails the listing).
  int stat_error = 0;
  // The root of another user's FUSE file system, mounted on this directory or file:
  // given as one the walk must not enter.
  bool foreign_fuse = false;
  // The listing names no type for it (DT_UNKNOWN): where it cannot be looked at, it is
  // given as what may be a directory.
  bool untyped = false;
  int list_error = 0;           // the listing of this directory fails with this errno ...
  size_t list_error_after = 0;  // ... after this many entries
  // Holes of a sparse file: [begin, end) ranges of `bytes`, which must be zeros there.
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  // --- Watched values, given by a listing asked for them (OpenDirectory::watch()) ---
  // The mode is the type (from `directory`, `link`, `special`: a FIFO) and `mode`; the
  // device 1, the inode and `links` as above, the size as the listing's (64 bits), a
  // link's target `link`.
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime_sec = 946684800;  // 2000-01-01T00:00:00Z
  uint32_t mtime_nsec = 0;
  int64_t ctime_sec = 946684800;
  uint32_t ctime_nsec = 0;
  std::map<std::string, std::string> xattrs;  // by name; "security.selinux" is the label
  // Reading the extended attributes fails with this errno value: one about the file
  // (attributes_unreadable()) makes them unreadable, any other fails the listing.
  int xattr_error = 0;
};

// The whole platform in memory. Its roles are written in files of their own:
// fake_platform.cpp (arranging the tree, the record of operations, ProcessFacts, WallClock,
// Processors, StandardStreams), fake_console.cpp (Console), fake_tree.cpp (TreeReader),
// fake_files.cpp (FileReader, OwnFiles, FileLocks, ReportTargets, PathLookup) and
// fake_sockets.cpp (LocalSockets). tests/platform/contract_test.cpp runs the same cases
// against it and the real platform.
//
// Threads: as the real platform is, the fake is safe to call from several threads at once
// (the walk's helpers, the checksum pass and the image loader call it from theirs), it and
// the files and directories it opens: every operation holds `mutex` while it looks at or
// changes the fake's state, and so do the hooks it calls, except on_input_read. A test
// reads the fields below once the threads of the code it runs have ended.
class FakePlatform : public Platform {
 public:
  // --- Arranging the tree ----------------------------------------------------------------
  // Adds a file (and its parent directories).
  FakeNode& add_file(const std::string& path, std::string bytes = {});
  FakeNode& add_dir(const std::string& path);  // path without a trailing separator
  // A symbolic link, a FIFO. Like add_file(), each replaces whatever was at `path` by a
  // new file (a new inode); changing a node's fields in place keeps its inode.
  FakeNode& add_link(const std::string& path, const std::string& target);
  FakeNode& add_fifo(const std::string& path);
  // Gives the file at `existing` the further name `path`: the same inode and contents,
  // and every name's link count raised by one.
  FakeNode& add_hard_link(const std::string& path, const std::string& existing);
  bool has(const std::string& path) const { return nodes.count(path) != 0; }
  const std::string& bytes_of(const std::string& path) const { return nodes.at(path).bytes; }
  // The node whose inode is `inode`, wherever it is now; null when it has no name left.
  FakeNode* node_by_inode(uint64_t inode);
  // The path that holds `path`, without a trailing separator; empty for a top name.
  static std::string parent_of(const std::string& path);

  // --- ProcessFacts, WallClock, Processors (fake_platform.cpp) -------------------------------
  std::string program_dir(const char* argv0) override;
  std::string host_name() override;
  bool locale_is_utf8() override;
  int64_t process_id() override;
  // `run_id`, or `fail_random_id` when that is set.
  [[nodiscard]] int random_id(std::string& id) override;
  std::string state_directory() override;
  [[nodiscard]] int account_name(bool group, uint32_t id, std::string& name) override;
  std::string login_user() override;
  int64_t now_utc() override;
  // Sleeps not at all: adds to `slept_ms`.
  void sleep_ms(unsigned milliseconds) override;
  // `steady_start` + `slept_ms`: the time moves by what the fake slept and waited.
  uint64_t steady_ms() override;
  unsigned online_processors() override;
  // Throws std::system_error (EAGAIN) once `threads_left` threads have been started.
  std::thread start_thread(std::function<void()> body) override;

  // --- StandardStreams (fake_platform.cpp) ---------------------------------------------------
  void out(std::string_view text) override;
  void flush_out() override;
  [[nodiscard]] int check_out() override;
  void write_stderr(std::string_view text) override;

  // --- Console (fake_console.cpp) -------------------------------------------------------------
  bool console_size(int& rows, int& columns) override;
  bool console_ask(std::string_view request, char end, std::string& answer) override;
  // Plays the bytes on `screen` as a terminal would, for the control sequences the
  // program sends: ESC 7, ESC 8, ESC [ ? 7 l, ESC [ ? 7 h and ESC [ row ; column H.
  void console_write(std::string_view bytes) override;
  bool console_read_secret(std::string_view prompt, std::string& secret) override;

  // --- TreeReader (fake_tree.cpp) -------------------------------------------------------------
  // A link at `path` is followed unless `other_owner` (ELOOP). Listings give a file whose
  // `mode` lacks the owner's write bit as read-only, as the real listing does; a
  // subdirectory whose name is now a link is no directory (ENOTDIR).
  [[nodiscard]] std::unique_ptr<OpenDirectory> open_directory(const std::string& path,
                                                              int& err) override;
  // No link is followed on the way or at the end (ELOOP), a name on the way that is no
  // directory gives ENOTDIR, a directory, FIFO or device at the end EINVAL.
  [[nodiscard]] std::unique_ptr<LockedInput> open_growing(const OpenDirectory& root,
                                                          std::string_view relative,
                                                          int& err) override;
  // Both: denying writers or not.
  std::unique_ptr<LockedInput> open_for_checksum(const OpenDirectory& root,
                                                 std::string_view relative, bool deny_write,
                                                 int& err);
  [[nodiscard]] std::unique_ptr<LockedInput> open_deny_write(const OpenDirectory& root,
                                                             std::string_view relative,
                                                             int& err) override;

  // --- FileReader (fake_files.cpp) ------------------------------------------------------------
  // Both follow a link unless `other_owner` (ELOOP), and stop at a node's
  // `read_error_at` with its `read_error`. open_sequential() opens a directory too, whose
  // read fails with EISDIR; only a regular file has a length.
  [[nodiscard]] int read_file(const std::string& path, std::string& bytes, size_t limit) override;
  [[nodiscard]] std::unique_ptr<SequentialInput> open_sequential(const std::string& path,
                                                                 int& err) override;
  // Refuses a link, a directory or special file, `other_owner`, a mode with a group or
  // other read or write bit, an empty file or one longer than kMaxKeyFileSize.
  [[nodiscard]] int read_key_file(const std::string& path, std::string& key,
                                  KeyFileFault& fault) override;

  // --- OwnFiles (fake_files.cpp) --------------------------------------------------------------
  [[nodiscard]] int resolve_link(const std::string& path, std::string& target) override;
  // The file's reads stop at the node's `read_error_at` with its `read_error`, as they
  // find it at each read.
  [[nodiscard]] std::unique_ptr<InputFile> open_regular(const std::string& path, FileKind& kind,
                                                        int& err) override;
  [[nodiscard]] int file_id(const std::string& path, FileId& id) override;
  [[nodiscard]] int list_names(const std::string& dir, std::vector<std::string>& names) override;
  // Only in a directory that is there (directory_error()). The file is locked while it
  // lives (`locked_inodes`).
  [[nodiscard]] std::unique_ptr<OutputFile> create_unique(const std::string& dir,
                                                          const std::string& name,
                                                          NewFilePermissions permissions,
                                                          std::string& path, int& err) override;
  // Both give ENOENT for a missing `from` first, then for a missing directory of `to`;
  // a file renamed onto a directory is refused (EISDIR, or EEXIST for the one that takes
  // only a free name).
  [[nodiscard]] int rename_file(const std::string& from, const std::string& to) override;
  [[nodiscard]] int rename_noreplace(const std::string& from, const std::string& to) override;
  // A directory is not removed (EISDIR).
  [[nodiscard]] int remove_file(const std::string& path) override;
  // Removes a regular file unless it is in `locked_elsewhere` or `locked_inodes`
  // (EWOULDBLOCK); a link is not followed (ELOOP), anything else gives EINVAL.
  [[nodiscard]] int remove_stale(const std::string& path) override;
  // Records "sync_directory DIR"; gives `fail_dir_sync`'s value for DIR, or
  // directory_error()'s.
  [[nodiscard]] int sync_directory(const std::string& dir) override;

  // --- FileLocks (fake_files.cpp) -------------------------------------------------------------
  // Held elsewhere (`locked_elsewhere`) or by this process already (`locked_inodes`):
  // EWOULDBLOCK. A link gives ELOOP, a directory EISDIR, a FIFO or device EINVAL; a new
  // lock file (mode 0600) only in a directory that is there.
  [[nodiscard]] std::unique_ptr<FileLock> lock_file(const std::string& path, int& err) override;

  // --- ReportTargets (fake_files.cpp) ---------------------------------------------------------
  // The node at `path` itself, and the rule for outputs over what a link there leads
  // to: `other_owner` (a regular file or FIFO; a link: kOthersLink), `links` above 1.
  [[nodiscard]] int look_at_output(const std::string& path, OutputTarget& target) override;
  // As O_TRUNC does: a link is followed (one of `other_owner`: ELOOP), a regular file
  // keeps its inode and mode and loses its contents, a FIFO or device is written as it
  // is (a FIFO that is `unread`: ENXIO), a directory gives EISDIR; where nothing is, a
  // new file of mode 0600 is made in the directory there (directory_error() where there
  // is none). What the rule for outputs refuses (look_at_output()) gives EPERM or
  // EMLINK, and nothing is emptied.
  [[nodiscard]] std::unique_ptr<OutputFile> open_truncate(const std::string& path,
                                                          int& err) override;
  // Writes to the node at `path` (a link followed), appending; a regular file is emptied
  // first. A path in `stdout_paths` writes to `output`. The rule for outputs as
  // open_truncate().
  [[nodiscard]] std::unique_ptr<OutputFile> open_in_place(const std::string& path,
                                                          int& err) override;
  // Appends to the node at `path` (a link followed); where nothing is, a new file of
  // mode 0600 is made. A regular file that ends within a line gets a newline before the
  // first write. A path in `stdout_paths` writes to `output`. The rule for outputs, and
  // the rest, as open_truncate().
  [[nodiscard]] std::unique_ptr<OutputFile> open_append(const std::string& path, int& err) override;

  // --- PathLookup (fake_files.cpp) ------------------------------------------------------------
  // Links are followed unless `other_owner`; what is below a link not followed is not
  // there. A relative path is taken from `current_directory`, and stays relative where
  // that is empty. A name in a directory of `descriptor_dirs` sets the location's
  // `descriptor`.
  Location locate(const std::string& path) override;

  // --- LocalSockets (fake_sockets.cpp) -------------------------------------------------------
  // Connects to the entry of `sockets` where `path` leads (a link followed unless
  // `other_owner`, ELOOP; a path longer than a socket address holds: ENAMETOOLONG): its
  // `connect_error` when set; without an entry, ECONNREFUSED where a node is (a socket
  // whose daemon stopped, or no socket at all) and ENOENT where none is. Each send is
  // recorded as "send PATH" and gives the next of the entry's `send_errors`, or 0 once
  // they are used up; a datagram sent with 0 is added to its `datagrams`, or refused
  // with EMSGSIZE when longer than its `max_datagram`. A wait for room returns when the
  // entry `wakes`, after its `wake_after_ms` (added to `slept_ms`) when the wait is that
  // long; otherwise it adds its time to `slept_ms` and gives ETIMEDOUT.
  [[nodiscard]] std::unique_ptr<DatagramSocket> connect_datagram(const std::string& path,
                                                                 int& err) override;

  // --- ChangeSources (fake_follow.cpp) -------------------------------------------------------
  // Gives `follow_error` when set; otherwise a stream whose trees() are `followed` (when
  // empty: each directory given, by a filesystem mark), and whose next() hands out the
  // batches of `change_batches` in order, one a call, each after `change_gap_ms` (added to
  // `slept_ms`: the steady clock moves by it), then says stop. Recorded as
  // "follow_changes DIR" for the first directory, and "next_changes".
  [[nodiscard]] std::unique_ptr<ChangeStream> follow_changes(
      const std::vector<std::string>& directories, const FollowOptions& options,
      int& err) override;
  int follow_error = 0;
  std::vector<FollowedTree> followed;
  std::vector<std::vector<Change>> change_batches;
  unsigned change_gap_ms = 10;
  FollowOptions follow_options;  // as the last follow_changes() was given them

  // --- The record of operations --------------------------------------------------------------
  // Every operation of every role, and of the files and directories they open, in the
  // order made: "name path" (the operation's name, then the path it was given: the
  // directory for create_unique(), the target for the renames, the full path for
  // open_deny_write(), the opened file's path for "read", "write", "sync" and "close", the
  // directory for "list" and "open_subdirectory"), or "name" alone for the operations of
  // the streams, the console, the clock, the processors and the process.
  std::vector<std::string> operations;
  // Called with each operation as it is recorded (`path` empty for those without one).
  std::function<void(const std::string& op, const std::string& path)> on_operation;
  // The index in `operations` of the first record that equals `op`, or that begins with
  // it followed by a space; operations.size() when there is none.
  size_t first_operation(const std::string& op) const;

  // --- State and records ------------------------------------------------------------------
  std::map<std::string, FakeNode> nodes;  // directories without a trailing separator
  std::string program_directory = "/opt/zantor/";
  int64_t clock = 1733146216;  // now_utc(): 2024-12-02T13:30:16Z
  std::string host = "testhost";
  std::string run_id = "0123456789abcdef0123456789abcdef";  // random_id()
  int fail_random_id = 0;
  std::string service_state_dir;  // state_directory(): empty, as outside a service
  // account_name(): the names of users (false) and groups (true); an id not here is
  // unknown, and fail_account_name fails every lookup.
  std::map<std::pair<bool, uint32_t>, std::string> accounts{{{false, 0}, "root"}, {{true, 0}, "root"}};
  int fail_account_name = 0;
  std::string login_name = "tester";  // login_user()
  std::string typed_secret;            // what console_read_secret() reads, with a terminal
  std::set<std::string> stdout_paths;  // paths that lead to standard output
  // Where locate() takes a relative path from (absolute, no trailing separator); empty:
  // a relative path stays relative.
  std::string current_directory;
  // Directories of a process's open descriptors (/proc/PID/fd), without a trailing
  // separator, each with whether the process is this one.
  std::map<std::string, bool> descriptor_dirs;
  std::string output;      // everything written to standard output
  int flushes = 0;
  bool utf8_locale = false;  // the user's locale uses UTF-8
  bool terminal = false;   // a console exists
  bool answers_cursor = true;  // the terminal answers the cursor position request
  int console_rows = 25, console_columns = 80;
  int cursor_row = 0, cursor_column = 0;
  std::vector<std::string> screen;  // console cells, one string per row
  int console_writes = 0;
  bool autowrap = true;
  bool scrolled = false;             // a write went past the screen's end
  std::string console_unknown;       // control sequences the fake does not know
  struct FakeSocket {
    std::vector<std::string> datagrams;  // what arrived, in order
    int connect_error = 0;
    std::vector<int> send_errors;  // what the next sends give, the first first
    size_t max_datagram = SIZE_MAX;
    bool wakes = false;          // the receiver reads: a wait for room ends at once,
    unsigned wake_after_ms = 0;  // or after this long (a wait shorter than that times out)
    int connections = 0;
  };
  std::map<std::string, FakeSocket> sockets;  // by path
  int64_t pid = 4242;     // process_id()
  uint64_t slept_ms = 0;  // the time sleep_ms() and full sockets waited, in all
  uint64_t steady_start = 5000;      // steady_ms() before anything slept
  std::vector<std::string> renames;  // "from -> to"
  std::map<std::string, std::vector<size_t>> write_sizes;  // of each write taken, by path
  std::vector<std::string> removed;
  // --- The walk and the checksum open ---
  unsigned processors = 1;  // what online_processors() reports
  // Held by every operation, recursively (a hook may call the fake again). A copy of the
  // fake gets a mutex of its own.
  struct Mutex {
    Mutex() = default;
    Mutex(const Mutex&) {}
    Mutex& operator=(const Mutex&) { return *this; }
    std::recursive_mutex mutex;
  } mutex;
  std::vector<std::string> opened_deny_write;  // full paths
  std::vector<size_t> deny_write_reads;  // bytes given by each read of a locked open
  std::map<std::string, int> fail_open_directory;  // SCAN directories, as given
  // Not 0: every directory lists its entries in an order shuffled from this and its
  // path, as a file system's own order is, rather than by name.
  unsigned listing_seed = 0;
  // Full paths that their directory's listing gives twice in a row, as a file system
  // may (a FUSE one, or a directory changed while it is read).
  std::set<std::string> listed_twice;
  // Called with a subdirectory's path (ending in the separator) after its parent was
  // listed and before it is entered, and with a file's full path before it is opened
  // for its checksum: the moment another process could swap things.
  std::function<void(const std::string&)> before_enter;
  std::function<void(const std::string&)> before_checksum_open;
  int threads_left = -1;  // threads start_thread() may still start; -1: any number
  int threads_started = 0;
  // Called with the offset of each read of the program's own files (open_regular()),
  // on the thread that reads, without `mutex` held: it may wait for another thread.
  std::function<void(uint64_t)> on_input_read;
  // Failures: the errno value an operation on this path gives.
  // read_file, open_truncate, open_append, create_unique (dir)
  std::map<std::string, int> fail_open;
  std::map<std::string, int> fail_rename;   // by target
  int fail_write_after = -1;                // bytes; -1: writes never fail
  std::map<std::string, int> fail_write;    // every write to a file opened at this path
  std::map<std::string, int> fail_lstat;    // open_regular, file_id, resolve_link
  int fail_out = 0;                         // what check_out() reports
  std::string errout;                       // everything written to standard error
  // Lock files, and temporary files of create_unique(), that another process holds.
  std::set<std::string> locked_elsewhere;
  int locks_held = 0;                       // locks this process holds now
  // The files this process holds a lock on, by inode, once per lock: lock_file()'s, and
  // create_unique()'s while its file lives. Another lock_file() or remove_stale() of
  // one of them is refused (EWOULDBLOCK), as a lock of another open is on the real
  // platform.
  std::multiset<uint64_t> locked_inodes;
  // Called with an operation's name and path before each operation on the program's own
  // files ("create_unique" with the directory, "rename_file" and "rename_noreplace" with
  // the target, "remove_file", "remove_stale", "lock_file", "open_regular", "file_id",
  // "look_at_output", "open_in_place", "open_append", "open_sequential",
  // "sync_directory" with the directory), and with "created" once
  // create_unique() has made its file, so that a test can change the files between two
  // steps of a run. (`operations` and on_operation have every operation.)
  std::function<void(const std::string& op, const std::string& path)> on_file_op;
  unsigned umask = 022;
  uint64_t next_inode = 1;
  int fail_sync = 0;
  std::map<std::string, int> fail_dir_sync;  // sync_directory(), by directory as given
  int fail_close = 0;
  int unique_counter = 0;

  // Holds `mutex` for as long as it lives.
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(mutex.mutex); }
  // Records the operation `op` on `path` and calls on_operation; with `mutex` held.
  void record(const std::string& op, const std::string& path = {});
  // Calls on_file_op, with `mutex` held.
  void file_op(const std::string& op, const std::string& path);

 private:
  // resolve_link() without its record, for the operations that follow links themselves.
  int follow_links(const std::string& path, std::string& target);
  // Moves the node at `from` to `to`, replacing any node there, and records the rename;
  // ENOENT when `from` does not exist.
  int move_node(const std::string& from, const std::string& to);
  // What a rename of `from` to `to` meets first: ENOENT where `from` is missing, or
  // what directory_error() says of the directory of `to`; 0 otherwise.
  int rename_error(const std::string& from, const std::string& to);
  // 0 when `dir` (without a trailing separator; empty: the current directory) is a
  // directory; ENOENT where nothing is, ENOTDIR where something else is.
  int directory_error(const std::string& dir);
};

}  // namespace zantor::testing
