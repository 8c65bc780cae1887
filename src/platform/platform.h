// The operations the program needs of the operating system, behind small interfaces by
// role (process facts, the clock, processors, standard streams, the console, reading the
// trees, reading a named file, the program's own files, locks, report targets, path
// lookup, local sockets), gathered in Platform.
//
// Abstract so that every module above it can be tested against an in-memory fake
// (tests/fake/fake_platform.h). The real implementation, make_posix_platform(), lives in
// the posix/ files, the only ones that include operating-system headers.
//
// How a module takes its roles: each one it uses as a reference of its own, parameter or
// member (`TreeReader& trees, StandardStreams& streams`), so that its signature says what
// it may touch; a fact that it reads once, where the moment of reading it does not matter
// (the host name, the process id, the time the run began), as a value instead. The caller
// that holds a Platform passes it for each role; a unit test passes the fake.
//
// Error results are errno values (0 for success), so that the run sequence can report
// them with their number and text. Every operation that returns an errno value or an
// opened file is [[nodiscard]], here and in every implementation; a caller that drops one
// on purpose says so with `std::ignore =`.
//
// The administrator's paths. Every operation below that takes a path (the
// configuration file, the image, its lock and temporary files, the SCAN directories,
// REPORT, JSONREPORT, EVENTLOG, the change data file) resolves it one component at a time and
// follows a symbolic link on the way only where root or the run's own (effective) user
// owns it; a link owned by anyone else is not followed, and the operation fails with
// ELOOP as if the kernel had refused it. Directories on the way are entered whoever owns
// them. Root's links are the system's own, so /dev/stdout keeps working. No open of such
// a path waits: FIFOs and devices are opened non-blocking (a FIFO without a reader to
// write to: ENXIO) and made blocking once open. An empty path names no file: ENOENT
// (a caller that means the current directory says ".").
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/entry.h"
#include "core/watch.h"

namespace zantor {

// The directory separator of every path the program builds or takes apart.
inline constexpr char kSeparator = '/';

// Attribute bits of a directory entry.
inline constexpr uint8_t kAttrReadOnly = 0x01;  // the owner may not write it
inline constexpr uint8_t kAttrHidden = 0x02;    // its name begins with a dot
inline constexpr uint8_t kAttrDirectory = 0x10;

// Why an entry that a listing gave cannot be walked (DirEntryView::unwalkable): a
// directory that cannot be entered, or any other entry that cannot be looked at.
enum class Unwalkable : uint8_t {
  kNo,
  // Looking at it failed for a reason about it (`error`: EACCES, ENOTCONN of a file
  // system whose server went, ...), not for a failure of the reading, nor because it is
  // gone.
  kError,
  // The root of a FUSE file system that a user other than root and the run's own user
  // mounted, on a directory or on a file. Its server answers whatever it likes, whenever
  // it likes, or never: a call it does not answer holds the thread that made it, and no
  // signal ends that thread. Such an entry is told without asking the file system
  // anything: its stat comes from what the kernel holds, its owner from the system's
  // table of mounts.
  kForeignFuse,
};

// One entry of a directory, as the walker needs it. `name` is valid only during the
// visit call that receives it.
struct DirEntryView {
  std::string_view name;
  uint8_t attrib = 0;
  uint16_t wr_time = 0;  // packed, see pack_time() (core/time.h)
  uint16_t wr_date = 0;
  uint32_t size = 0;     // saturated at 4294967295
  bool regular = false;  // a regular file: not a directory, link, FIFO, socket or device
  bool linked = false;   // a regular file with more than one name (hard links)
  FileId id;
  // Only when the listing was asked for watched words (OpenDirectory::watch()), else
  // null: the entry's values of those words. kHaveStat with the values of the entry's
  // stat; kHaveTarget with a symbolic link's target; kHaveXattrs when its extended
  // attributes were read, each of them then handed to the listing's AttributeSink
  // before this visit, and with kHaveLabel `label` the value of security.selinux; or
  // kHaveXattrs with kHaveXattrError and `xattr_error` when they could not be read for a
  // reason about the file (attributes_unreadable()). Like `name`, valid only during the
  // visit. A directory's may be left out: the walk records none.
  const Watched* watched = nullptr;
  // For an entry that cannot be walked: why. A directory (kAttrDirectory) has `id` then
  // only for kForeignFuse; any other entry has nothing but its name and kAttrHidden, and
  // `maybe_directory` when the listing could not tell whether it is a directory.
  Unwalkable unwalkable = Unwalkable::kNo;
  int error = 0;  // with kError
  bool maybe_directory = false;
};

// Where a listing that watches extended attributes (OpenDirectory::watch()) hands them,
// entry by entry and piece by piece as they are read, so that no entry's attributes are
// ever held whole: a file may have thousands of values of 64 KiB each. The attributes of
// an entry are every attribute, sorted by name, each as its name, a zero byte, the
// value's length (u32 little-endian) and the value; the pieces may be cut anywhere.
class AttributeSink {
 public:
  // The attributes of the next entry begin: whatever came before is of no use (it was
  // of an entry passed over, or of one whose attributes then could not be read).
  virtual void begin() = 0;
  // The next bytes of the entry's attributes.
  virtual void take(std::string_view bytes) = 0;

 protected:
  ~AttributeSink() = default;
};

// Which of the words a listing watches (OpenDirectory::watch()) one of its entries is
// watched for, by its name in the directory: asked before any of that entry's watched
// values is read, so that nothing is read for an entry that no rule asks it of. Called
// on the thread that lists.
class EntryWords {
 public:
  virtual unsigned words_of(std::string_view name) = 0;

 protected:
  ~EntryWords() = default;
};

// What is at a path, looked at without following a symbolic link (open_regular(),
// look_at_output()).
enum class FileKind {
  kMissing,  // nothing
  kRegular,  // a regular file (open_regular(): now open)
  kOther,    // a symbolic link, directory, FIFO, device or socket (open_regular(): not opened)
};

// A regular file of the program's own open for reading. Reads go through the
// descriptor, so they keep reading this file whatever is later put at its path.
class InputFile {
 public:
  virtual ~InputFile() = default;  // closes
  // Reads from `offset` until `bytes` holds `limit` bytes or the file ends; 0 or an
  // errno value.
  [[nodiscard]] virtual int read(uint64_t offset, size_t limit, std::string& bytes) = 0;
  virtual FileId id() = 0;
  // Tells the system that the whole file is to be read soon, so that it can bring it into
  // memory meanwhile. Only a hint: nothing is reported, and it may do nothing.
  virtual void will_need() {}
};

// Any file open for reading from its beginning to its end, piece after piece: a regular
// file, or what a FIFO or a device gives as it comes.
class SequentialInput {
 public:
  virtual ~SequentialInput() = default;  // closes
  // Reads the next bytes until `bytes` (emptied first) holds `limit` bytes or the file
  // ends; 0 or an errno value.
  [[nodiscard]] virtual int read(size_t limit, std::string& bytes) = 0;
  // The length of a regular file when it was opened; nothing for any other kind.
  virtual std::optional<uint64_t> length() = 0;
};

// An exclusive lock on a file, held until destroyed (and dropped by the kernel when the
// process dies).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The permission bits of a file made by create_unique(): given (0777 at most), or, when
// none are, 0666 less the process's file creation mask.
using NewFilePermissions = std::optional<unsigned>;
constexpr unsigned kOwnerOnly = 0600;

// The most bytes that one write to a pipe or FIFO hands over whole, never mixed with
// another writer's (PIPE_BUF on Linux): appended lines go in batches of at most so many.
inline constexpr size_t kWholeWriteBytes = 4096;

// A file open for writing. Every call returns 0 or an errno value. Destroying an
// open file closes it without reporting.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  [[nodiscard]] virtual int write(std::string_view bytes) = 0;
  // Flushes the file's contents to the disk.
  [[nodiscard]] virtual int sync() = 0;
  [[nodiscard]] virtual int close() = 0;
};

// A regular file open for reading while no other process writes to it. Each open file
// is used by one thread at a time; reads are positional, so nothing else is shared.
class LockedInput {
 public:
  virtual ~LockedInput() = default;  // releases the lock and closes
  // The file's length when it was opened.
  virtual uint64_t length() = 0;
  // Which file was opened.
  virtual FileId id() = 0;
  // Reads up to `n` bytes from `offset`, as many as there are; fewer at the end of the
  // file, or when a read fails: `err` is then its errno value, and 0 otherwise.
  virtual size_t read(uint64_t offset, char* buffer, size_t n, int& err) = 0;
  // Where the contents go on from `offset` (below length()): `start` is where the next
  // data begins (at `offset` or later) and `end` where the hole after it begins. The
  // bytes from `offset` to `start` are a hole, zeros that need not be read. Both are
  // length() when only a hole is left. Without a way to tell, everything is data.
  virtual void next_data(uint64_t offset, uint64_t& start, uint64_t& end) = 0;
  // True while size and times are as they were when the file was opened.
  virtual bool unchanged() = 0;
};

// A directory open for the walk. Below a SCAN directory, every directory is reached
// from its parent's open directory, never by path, so no symbolic link is followed.
class OpenDirectory {
 public:
  virtual ~OpenDirectory() = default;  // closes it
  // Visits every entry except "." and "..", once, with lstat data: links are never
  // followed. An entry gone since the directory was read is passed over; one that cannot
  // be looked at for a reason about it, or that is the root of another user's FUSE file
  // system (never looked at, whether it is mounted on a directory or on a file), is
  // given as such (DirEntryView::unwalkable). Stops early when `visit` returns false.
  // Returns 0 at the end of the listing (also an early one, and for a directory removed
  // meanwhile) or the errno value of a listing that failed part-way.
  [[nodiscard]] virtual int list(const std::function<bool(const DirEntryView&)>& visit) = 0;
  // Makes the next list() calls give each entry's watched values of `words` (WatchWord
  // bits; the hashes are none of the listing's): the stat's values with no further call;
  // with kWatchTarget one readlinkat of each symbolic link; with kWatchXattrs the entry's
  // extended attributes, handed to `attributes` (which must then be given) as they are
  // read, by the entry's name in the directory without following a link (listxattrat,
  // getxattrat), or, where the kernel or a filter refuses those calls, through a
  // descriptor of the entry itself (opened without following a link, and without
  // opening it for reading); FIFOs and devices are never opened, and their attributes
  // are read too. 0, as a directory begins: nothing more than without. An entry whose
  // watched values cannot be read because it went meanwhile, or is no longer what was
  // looked at, is passed over like one gone; attributes that cannot be read for a
  // reason about the file (attributes_unreadable()) are given as that value
  // (kHaveXattrError); any other failure to read them (reading_failed(), and every other
  // error of the attributes' reading) ends the listing with its errno value. Throws
  // std::bad_alloc (list()).
  virtual void watch(unsigned words, AttributeSink* attributes = nullptr) = 0;
  // Makes the next list() calls read, of each entry, only the words of watch() that
  // `chooser` gives for its name (its stat is made whatever they are); an entry given
  // none of the target's or attributes' words has no target read and no attribute
  // call made. Null, as a directory begins: every entry is watched for all of them.
  virtual void watch_only(EntryWords* chooser) = 0;
  // Opens the subdirectory `name` that list() gave with the identity `seen`, without
  // following a link, and only while it is still that directory: nothing mounted on it
  // since is entered, nor asked anything. Null with `err` set otherwise (ELOOP or
  // ENOTDIR for a link or a file put in its place, ESTALE for another directory or a
  // file system mounted there since).
  [[nodiscard]] virtual std::unique_ptr<OpenDirectory> open_subdirectory(std::string_view name,
                                                                         const FileId& seen,
                                                                         int& err) = 0;
};

// Where a path leads (PathLookup::locate()).
// Whether a path passes through an entry of a process's directory of open descriptors
// (/dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N): such a name leads wherever that
// descriptor happens to lead when the path is opened, not to a file of its own.
enum class DescriptorPath {
  kNone,
  kStandard,  // only as its last name, the process's own descriptor 1 or 2 (/dev/stdout)
  kOther,     // any other descriptor, another process's, or one on the way
};

struct Location {
  std::string path;     // absolute (the fake's may stay relative), no ".", ".." or "//"
  bool exists = false;  // something is there
  FileId id;            // what is there, when something is
  DescriptorPath descriptor = DescriptorPath::kNone;
};

// Why the run may not write to what is at an output path (REPORT, JSONREPORT, EVENTLOG,
// the change data file), though it could: another user could read what it wrote, or
// have it written into a file of their choice.
enum class OutputFault {
  kNone,
  kOtherOwner,    // a regular file of another user than the run's, or a FIFO of neither
                  // root's nor the run's user's
  kSeveralNames,  // a regular file with more than one name (a hard link)
  kOthersLink,    // the path leads through a symbolic link that another user owns
};
// What is wrong, as a message says it after "it ": "belongs to another user than the one
// running zantor", ...
std::string output_problem(OutputFault fault);
// The message of a run that does not write an output: "\nWHAT PATH is refused: it
// PROBLEM", `what` naming the output ("REPORT", "The change data file") and `path` as
// it is to be shown.
std::string output_refusal(std::string_view what, std::string_view path, OutputFault fault);

// What is at an output path, looked at before the run writes there
// (ReportTargets::look_at_output()).
struct OutputTarget {
  FileKind kind = FileKind::kMissing;  // the name itself, a symbolic link not followed
  // The permission bits of the regular file there, or, for anything else and where
  // nothing is, those a new file of the run's gets (0600).
  unsigned permissions = kOwnerOnly;
  OutputFault fault = OutputFault::kNone;
};

// --- The roles ----------------------------------------------------------------------------
//
// The platform is split by role: each interface below is one concern, and a module takes
// only the roles it uses (a function that only prints takes StandardStreams&; the walk
// takes TreeReader& and Processors&, and buildimage() StandardStreams& besides).
// Platform, further below, is all of them at once: the real platform and the fake
// implement it, and the run sequence and main() hold one. Each role says which of its
// operations may be called from several threads at once; the others are called from one
// thread at a time.

// Facts about the process and its user, asked for at start-up: where the program is, the
// machine's name, the user's character set.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  // The directory of the running executable, absolute, ending in kSeparator.
  virtual std::string program_dir(const char* argv0) = 0;
  // The name of the machine (its host name); empty when it cannot be had.
  virtual std::string host_name() = 0;
  // True when the character set of the user's locale (LC_ALL, LC_CTYPE, LANG) is UTF-8.
  // Asks once, at the first call (made at start-up, before any thread), without leaving
  // the process's own locale changed; later calls give the same answer.
  virtual bool locale_is_utf8() = 0;
  // The process's identifier, as the system log shows it.
  virtual int64_t process_id() = 0;
  // 128 fresh random bits from the kernel, as 32 lowercase hexadecimal digits: an
  // identifier no other run shares. 0 or an errno value.
  [[nodiscard]] virtual int random_id(std::string& id) = 0;
  // The directory that systemd made for the service's state (STATE_DIRECTORY), when the
  // environment names exactly one absolute directory, without a trailing separator;
  // empty otherwise.
  virtual std::string state_directory() = 0;
  // The name of user `id` (or of group `id`, with `group`) in the system's database, into
  // `name`; empty for an id it does not know. 0, or the errno value of a lookup that
  // failed as such (the database could not be read).
  [[nodiscard]] virtual int account_name(bool group, uint32_t id, std::string& name) = 0;
  // Who is at the keyboard, for an audit trail: the login user of the audit subsystem
  // (/proc/self/loginuid), else the user sudo was run by (SUDO_USER), else the real user;
  // a name, or the uid as digits when it has none.
  virtual std::string login_user() = 0;
};

// The wall clock.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // The time now, in seconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t now_utc() = 0;
  // Waits `milliseconds` before returning: a pause before trying again.
  virtual void sleep_ms(unsigned milliseconds) = 0;
  // Milliseconds on a clock that only goes forward, whatever is done to the time of day:
  // for deadlines, as the difference of two readings.
  virtual uint64_t steady_ms() = 0;
};

// The processors, and the threads that run on them. Both calls are safe from any thread.
class Processors {
 public:
  virtual ~Processors() = default;
  // The number of processors online, at least 1: how many files the checksum pass reads
  // at a time, and whether a run's phases may overlap.
  virtual unsigned online_processors() = 0;
  // Starts a thread that runs `body`. Throws std::system_error when no thread can be
  // had (every caller then goes on without it).
  virtual std::thread start_thread(std::function<void()> body);
};

// Standard output, where every message and listing goes, and standard error, for the one
// message standard output cannot carry. A failed write is not reported where it happens:
// check_out() tells it afterwards.
class StandardStreams {
 public:
  virtual ~StandardStreams() = default;
  virtual void out(std::string_view text) = 0;
  virtual void flush_out() = 0;
  // Flushes standard output; 0 when everything written to it so far has arrived, or the
  // errno value of the first write or flush that failed.
  [[nodiscard]] virtual int check_out() = 0;
  // Writes `text` to standard error.
  virtual void write_stderr(std::string_view text) = 0;
};

// The controlling terminal, whether or not output is redirected: the progress line draws
// on it. Only a process in the terminal's foreground has a console; elsewhere these do
// nothing and report nothing.
class Console {
 public:
  virtual ~Console() = default;
  // Its size in rows and columns; false without a terminal.
  virtual bool console_size(int& rows, int& columns) = 0;
  // Sends `request` to the terminal and reads its answer, up to and including the byte
  // `end`, waiting about 200 ms at most, with the terminal's echo off. False without a
  // terminal or without a complete answer in time.
  virtual bool console_ask(std::string_view request, char end, std::string& answer) = 0;
  // Sends `bytes` (text and control sequences) to the terminal in one write.
  virtual void console_write(std::string_view bytes) = 0;
  // Writes `prompt` to the terminal and reads one line from it with the terminal's echo
  // off, without its newline: a passphrase. False without a terminal (or when it could
  // not be read); the line is the caller's to wipe.
  virtual bool console_read_secret(std::string_view prompt, std::string& secret) = 0;
};

// Reading the trees that are watched: the SCAN directories, walked from their open
// directories, and the checksum open of the files in them. Safe from several threads at
// once (the walk's helpers and the checksum pass), as are the objects they return, each
// used by one thread at a time.
class TreeReader {
 public:
  virtual ~TreeReader() = default;
  // Opens a SCAN directory by its path as written (links on the way to it followed by
  // the rule for the administrator's paths, above). An empty path is the current
  // directory. Null with `err` set when it cannot be opened.
  [[nodiscard]] virtual std::unique_ptr<OpenDirectory> open_directory(const std::string& path,
                                                                      int& err) = 0;
  // Opens the regular file at `relative` below `root` for its checksum, denying
  // writers, with no symbolic link followed anywhere on the way. Null with `err` set
  // when that cannot be done: for a reason about the file (missing, not a regular file,
  // a link on the way, open for writing elsewhere, no access), or because the opening
  // itself failed (reading_failed()). Safe to call from several threads at once on one
  // root.
  [[nodiscard]] virtual std::unique_ptr<LockedInput> open_deny_write(const OpenDirectory& root,
                                                                     std::string_view relative,
                                                                     int& err) = 0;
  // The same open for a file that may only grow (GROWING), which is always open for
  // writing: no writer is denied (no lease), so that unchanged() may be false, and
  // a file open for writing elsewhere is opened all the same.
  [[nodiscard]] virtual std::unique_ptr<LockedInput> open_growing(const OpenDirectory& root,
                                                                  std::string_view relative,
                                                                  int& err) = 0;
};

// Reading a file that the administrator names (the configuration file; the change data
// file, for the dump), whole or piece after piece.
// Why a key file (SEAL) is refused though it is there.
enum class KeyFileFault {
  kNone,
  kLink,        // a symbolic link
  kNotRegular,  // a directory, FIFO, device or socket
  kOtherOwner,  // owned by another user than the run's
  kOpenToOthers,  // group or others may read or write it
  kEmpty,
  kTooLong,  // more than kMaxKeyFileSize bytes
};
inline constexpr size_t kMaxKeyFileSize = 4096;
// What is wrong with a key file, as a message says it after the file's name: "is a
// symbolic link", ..., or "cannot be read (TEXT)" for the errno value `err`.
std::string key_file_problem(int err, KeyFileFault fault);

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Reads at most `limit` bytes of the file into `bytes`; 0 or an errno value.
  [[nodiscard]] virtual int read_file(const std::string& path, std::string& bytes,
                                      size_t limit = SIZE_MAX) = 0;
  // Opens the file at `path` as read_file() does, to be read in pieces. Null with `err`
  // set on failure.
  [[nodiscard]] virtual std::unique_ptr<SequentialInput> open_sequential(const std::string& path,
                                                                         int& err) = 0;
  // Reads a secret key whole: the file at `path` (the directories on the way resolved as
  // read_file() resolves them), which must itself be a regular file, no symbolic link,
  // owned by the run's user, neither readable nor writable by group or others, neither
  // empty nor longer than kMaxKeyFileSize. Looked at and opened without following a link
  // and without waiting on a FIFO; the checks are made on the open descriptor. 0 with
  // `fault` kNone and the key; 0 with the fault and `key` empty when the file is
  // refused; an errno value when it could not be looked at or read.
  [[nodiscard]] virtual int read_key_file(const std::string& path, std::string& key,
                                          KeyFileFault& fault) = 0;
};

// The program's own files: the image, the temporary files that replace it and the change
// data file and JSON report, and their names. The InputFile that open_regular() gives may
// be read from another thread (the image loader).
class OwnFiles {
 public:
  virtual ~OwnFiles() = default;
  // Where `path` leads when it is a symbolic link, followed until its last component is
  // no link (a missing target included); `path` itself otherwise. 0 or an errno value.
  [[nodiscard]] virtual int resolve_link(const std::string& path, std::string& target) = 0;
  // Looks at `path` without following a symbolic link and opens it only when it is a
  // regular file, without waiting on a FIFO or device. `kind` tells what is there; the
  // file when kRegular; null with `err` set when looking or opening failed otherwise.
  [[nodiscard]] virtual std::unique_ptr<InputFile> open_regular(const std::string& path,
                                                                FileKind& kind, int& err) = 0;
  // The file at `path` (a link itself, not its target); ENOENT when there is none.
  [[nodiscard]] virtual int file_id(const std::string& path, FileId& id) = 0;
  // The names in `dir` (ending in kSeparator; empty: the current directory), "." and
  // ".." left out.
  [[nodiscard]] virtual int list_names(const std::string& dir, std::vector<std::string>& names) = 0;
  // Creates a temporary file in `dir` (empty: the current directory; otherwise ending in
  // kSeparator) named "." + `name` + ".zantor-tmp-" + six fresh letters or digits
  // (unique_name_for()), exclusively, with `permissions` set through its descriptor
  // before anything is written, and locked (flock) for as long as the returned object
  // lives, its close() included: remove_stale() never takes it. `path` receives its path.
  [[nodiscard]] virtual std::unique_ptr<OutputFile> create_unique(const std::string& dir,
                                                                  const std::string& name,
                                                                  NewFilePermissions permissions,
                                                                  std::string& path, int& err) = 0;
  // Replaces `to` with `from` in one atomic step.
  [[nodiscard]] virtual int rename_file(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to` in one step when nothing is at `to`; EEXIST when something is.
  [[nodiscard]] virtual int rename_noreplace(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual int remove_file(const std::string& path) = 0;
  // Removes the regular file at `path` (no link followed) only when its lock can be
  // taken, that is when no create_unique() file of a living process is there:
  // EWOULDBLOCK when it is held, EINVAL when it is no regular file.
  [[nodiscard]] virtual int remove_stale(const std::string& path) = 0;
  // Flushes the directory `dir` (as create_unique() takes it) to the disk, so that the
  // names made, renamed or removed in it so far stay after a crash. 0, also where the
  // file system has no way to flush a directory (EINVAL) or the run's user may not open
  // it (EACCES: a directory it may write but not read), or an errno value.
  [[nodiscard]] virtual int sync_directory(const std::string& dir) = 0;
};

// The lock that keeps two runs on one image apart.
class FileLocks {
 public:
  virtual ~FileLocks() = default;
  // Takes an exclusive lock on the file at `path`, created with mode 0600 when absent
  // and never a symbolic link followed. Null with `err` EWOULDBLOCK when another process
  // holds it, another errno value on any other failure (a path that is no regular file:
  // EINVAL).
  [[nodiscard]] virtual std::unique_ptr<FileLock> lock_file(const std::string& path, int& err) = 0;
};

// Where the reports go: files written in place (REPORT, a JSONREPORT that is no regular
// file, EVENTLOG), and the look at what is at an output's path before the run writes
// there or replaces it.
//
// The rule for every output: a regular file that is there is written, emptied or
// replaced only when the run's user owns it and it has one name; a FIFO only when root
// or the run's user owns it; devices (a terminal, /dev/null) and the process's own
// standard output and error (/dev/stdout, reached through a link of /proc) as they are.
// The opens below check what they opened on its descriptor, before anything is written
// or emptied, and refuse anything else: EPERM for a file or FIFO of another user's,
// EMLINK for a file of several names (and ELOOP, as ever, for a link of another user's
// on the way). A file they make is made exclusively (O_EXCL), mode 0600.
class ReportTargets {
 public:
  virtual ~ReportTargets() = default;
  // What is at the output path `path` and whether the run may write there, looked at
  // without writing, emptying or opening anything for reading or writing (no FIFO or
  // device is opened): the name itself (`kind`, `permissions`); a symbolic link there
  // followed by the rule for links to what it leads to, whose owner and names are then
  // the ones checked; the checks made on a descriptor of what was found, never by a
  // second look by name. A link of another user's on the way or at the name gives
  // kOthersLink with 0. 0, or an errno value other than ENOENT for the last name.
  [[nodiscard]] virtual int look_at_output(const std::string& path, OutputTarget& target) = 0;
  // Creates or empties `path` for writing, as O_TRUNC does: a file that exists stays the
  // same file (its identity and mode kept) and loses its contents, once the rule above
  // allows it. A file it creates gets mode 0600 whatever the umask. Null with `err` set
  // on failure.
  [[nodiscard]] virtual std::unique_ptr<OutputFile> open_truncate(const std::string& path,
                                                                  int& err) = 0;
  // Opens what already is at `path` for writing, as it is: a FIFO (ENXIO without a
  // reader), a device, or what a symbolic link leads to; nothing is created, and a
  // regular file reached is emptied, once the rule above allows it. When it is the
  // process's own standard output (/dev/stdout, or the file that standard output was
  // sent to), writes go through StandardStreams::out() instead, so that they keep their
  // place among the messages. Null with `err` set on failure.
  [[nodiscard]] virtual std::unique_ptr<OutputFile> open_in_place(const std::string& path,
                                                                  int& err) = 0;
  // Opens `path` for appending lines (O_APPEND): a file it creates gets mode 0600
  // whatever the umask; one that exists keeps its mode and contents; a FIFO (ENXIO
  // without a reader), a device or a terminal is written as it is. Each write() of the
  // file returned hands its bytes to the system in one call, so that the lines of
  // processes appending to one file at once never mix (a regular file; a pipe keeps a
  // write whole up to kWholeWriteBytes only); a call that takes only part of them fails
  // with the errno value of the system's refusal of the rest (ENOSPC for a full disk,
  // EFBIG past the file-size limit), or EIO when the rest was taken after all. A
  // regular file that ends within a line (one cut short by a full disk) gets a
  // newline before the first line written. When `path` leads to the process's own
  // standard output, standard output is flushed and the writes go to its descriptor, so
  // that they keep their place among the messages. The rule above holds for what is
  // there. Null with `err` set on failure.
  [[nodiscard]] virtual std::unique_ptr<OutputFile> open_append(const std::string& path,
                                                                int& err) = 0;
};

// Where a path leads, for telling whether two of the administrator's paths name one file.
class PathLookup {
 public:
  virtual ~PathLookup() = default;
  // Where `path` leads, looked up one name at a time from the current directory (a
  // relative path) or the root, without opening anything: each symbolic link on the way,
  // the last name's included, is followed when root or the process's own user owns it;
  // a link that another user owns is taken as it is, as the opens of the administrator's
  // paths take it. From the first name that is missing or cannot be looked at, the rest
  // is taken as written. So two paths lead to one file when both exist with the same
  // identity, or when their locations are the same text.
  virtual Location locate(const std::string& path) = 0;
};

// A datagram socket of the local (AF_UNIX) domain, connected to one address. Sends never
// wait.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;  // closes
  // Sends `datagram` as one datagram: 0 or an errno value. EAGAIN (or ENOBUFS) when the
  // receiver's buffer, or the socket's own, is full at the moment; EMSGSIZE when the
  // datagram is larger than the socket can send; ECONNREFUSED when nothing reads at the
  // address any more.
  [[nodiscard]] virtual int send(std::string_view datagram) = 0;
  // Waits at most `milliseconds` for room to send a datagram: 0 as soon as there is,
  // ETIMEDOUT when the time passed first, or another errno value.
  [[nodiscard]] virtual int wait_writable(unsigned milliseconds) = 0;
};

// Sockets to local daemons: the system log's socket (/dev/log).
class LocalSockets {
 public:
  virtual ~LocalSockets() = default;
  // A datagram socket connected to the socket at `path`, resolved by the rule for the
  // administrator's paths (above): a symbolic link on the way is followed only where root
  // or the run's own user owns it, as the system's own /dev/log often is one, and ELOOP
  // otherwise. Null with `err` set when it cannot be made or connected: ENOENT where
  // nothing is, ECONNREFUSED where the socket is left by a daemon that stopped,
  // EPROTOTYPE for a stream socket, ENAMETOOLONG for a path longer than a socket address
  // holds.
  [[nodiscard]] virtual std::unique_ptr<DatagramSocket> connect_datagram(const std::string& path,
                                                                         int& err) = 0;
};

// --- Changes as they happen (zantor --follow) ---

// What the kernel said of one change.
enum class ChangeKind : uint8_t {
  kCreated,     // a name made: a file, a directory, a link, a node
  kModified,    // a file's contents written or truncated
  kDeleted,     // a name removed
  kMoved,       // a name moved: `from` to `path`
  kAttributes,  // mode, owner, times, extended attributes
  kOverflow,    // changes were lost: the kernel's queue was full
  kLost,        // a tree is no longer followed (its top removed, or unmounted)
};

// The process that made a change, read while it was known to be that process.
struct ChangeProcess {
  enum class Known : uint8_t {
    kNone,     // the kernel named none
    kRunning,  // the facts below were read while it ran
    kExited,   // it was gone, or its identifier no longer its own, before they could be
  };
  Known known = Known::kNone;
  int64_t pid = 0;
  int64_t uid = -1;  // -1: not known
  std::string user;  // the name of `uid`; empty when it has none
  std::string exe;   // the program it runs; empty when it cannot be read
  std::string comm;  // its command name
};

// One change below a followed tree, its paths absolute as the tree's directory begins.
struct Change {
  ChangeKind kind = ChangeKind::kCreated;
  bool directory = false;  // the name is a directory's
  std::string path;        // kMoved: the new path; kOverflow, kLost: the tree, or empty
  std::string from;        // kMoved: the old path
  ChangeProcess process;
};

// How one tree is followed.
enum class FollowWay : uint8_t {
  kFilesystemMark,    // one mark on the tree's whole file system: every change seen
  kDirectoryWatches,  // a watch on each directory: no process named, bounded
};

struct FollowedTree {
  std::string directory;  // as given
  FollowWay way = FollowWay::kFilesystemMark;
  // kDirectoryWatches: why the file system took no mark, the directories watched, and
  // those left unwatched at the bound on watches (or for a path longer than kMaxPath).
  std::string reason;
  size_t watched = 0;
  size_t unwatched = 0;
};

struct FollowOptions {
  bool directory_watches = false;  // directory watches even where a mark would be taken
  bool walk_all = false;           // watch dot-directories too (WALKALL)
  // At most this many directory watches in all, each keeping its path (at most kMaxPath
  // bytes: a directory of a longer path is not watched, as the walk enters none) in memory:
  // some 25 MiB at most.
  size_t max_watches = 65536;
};

// The changes of the followed trees, in the order the kernel gave them.
class ChangeStream {
 public:
  virtual ~ChangeStream() = default;  // stops following
  // Waits at most `milliseconds` for changes and appends those there are to `changes`
  // (none when the time passed). `stop` becomes true once SIGTERM or SIGINT arrived (they
  // are held from follow_changes() on, and taken here). 0 or an errno value: the reading
  // failed.
  [[nodiscard]] virtual int next(unsigned milliseconds, std::vector<Change>& changes,
                                 bool& stop) = 0;
  // Each tree given, in order, and how it is followed.
  virtual const std::vector<FollowedTree>& trees() const = 0;
};

// Following the trees' changes as they are made. Changes the process makes itself are
// never given where the kernel names the process.
class ChangeSources {
 public:
  virtual ~ChangeSources() = default;
  // Follows the trees of `directories` (absolute or relative, each ending in the
  // separator): each through a mark on its file system where the file system takes one,
  // else by directory watches (the reason in its FollowedTree). SIGTERM and SIGINT are held
  // for the stream from here on. Null with `err` set when nothing can be followed (no
  // directory can be opened: the first such errno value).
  [[nodiscard]] virtual std::unique_ptr<ChangeStream> follow_changes(
      const std::vector<std::string>& directories, const FollowOptions& options, int& err) = 0;
};

// Every role at once: what main() makes and the run sequence hands out, role by role, to
// the modules.
class Platform : public ProcessFacts,
                 public WallClock,
                 public Processors,
                 public StandardStreams,
                 public Console,
                 public TreeReader,
                 public FileReader,
                 public OwnFiles,
                 public FileLocks,
                 public ReportTargets,
                 public PathLookup,
                 public LocalSockets,
                 public ChangeSources {};

// The platform of Linux and other POSIX systems.
std::unique_ptr<Platform> make_posix_platform();

// Removes from `dir` (as create_unique() takes it) the temporary files for `name` that
// runs which ended without renaming them left behind: names of exactly the form
// create_unique() makes whose lock can be taken (remove_stale()). Nothing else.
void sweep_temporary_files(OwnFiles& platform, const std::string& dir, std::string_view name);

// Whether an errno value met while opening or listing a directory, or looking at one of
// its entries, or while opening or reading a file for its checksum, says that the
// reading itself failed (an I/O error, no memory, no descriptor left) rather than
// something about the directory, the entry or the file (gone, replaced, not permitted,
// in use). A walk cannot pass over what it failed to read: the files there would be
// taken for deleted; nor can the checksum pass: a change of contents would go unseen.
bool reading_failed(int err);

// Whether an errno value met while reading a file's extended attributes says something
// about the file rather than a failure of the reading: more names than the system lists
// at once (E2BIG), values that kept changing while they were read (ERANGE), an
// attribute gone meanwhile (ENODATA). The file's attributes are then "unreadable" for
// this run, and the walk goes on; any other error ends it.
bool attributes_unreadable(int err);

// How many letters or digits end the name of a temporary file (unique_name_for()).
inline constexpr size_t kUniqueSuffixLength = 6;

// The name create_unique() gives a temporary file of `target`: "." + target +
// ".zantor-tmp-" + `suffix`, which is kUniqueSuffixLength letters or digits.
std::string unique_name_for(std::string_view target, std::string_view suffix);

// Whether `name` is one that create_unique() makes for `target` (unique_name_for()).
bool is_unique_name_for(std::string_view name, std::string_view target);

}  // namespace zantor
