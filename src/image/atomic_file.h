// A file that replaces another in one step: written under a temporary name beside its
// target, flushed to the disk and closed, then renamed onto the target, so that a reader
// finds either the old file or the whole new one (given a rename(2) that is atomic); and
// the directory flushed after the rename, so that a crash does not bring the old file
// back once the commit has said it is done.
//
// Commit is explicit; destroying an uncommitted file only rolls it back: the temporary
// file is removed, never renamed, so that half-written contents never take the name.
// The caller writes through writer() and never closes the file itself.
//
// Built over the platform's OwnFiles role alone: create_unique() for the temporary file (its
// mode set and its flock taken as it is made, held until it is renamed or removed, so
// that a sweep of stale temporary files never takes it), and the platform's renames.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace zantor {

// How commit() puts the temporary file at the target.
enum class CommitKind {
  kReplace,          // renamed over whatever is there (or nothing)
  kReplaceSameFile,  // renamed over the target only while it is still the file expected
  kNoReplace,        // renamed only while nothing is at the target
};

// The step of an atomic file that failed.
enum class AtomicStep {
  kCreate,  // create_unique()
  kSync,    // the flush to the disk
  kClose,
  kLook,  // looking at the target for kReplaceSameFile
  kRename,
  kDirectorySync,  // the flush of the directory, before or after the rename
};

// What commit() found.
enum class CommitOutcome {
  kDone,           // the target is the new file
  kTargetChanged,  // the target is not as the commit kind requires; nothing was renamed
  kFailed,         // looking at the target, the rename or the directory's flush before
                   // it failed: see the errno value; nothing was renamed
  // The target is the new file, but the flush of the directory after the rename failed
  // (see the errno value): should the system stop before the directory reaches the disk
  // some other way, the old file may be found at the target again.
  kNotDurable,
};

class AtomicFile {
 public:
  // The file `name` in `dir` (empty: the current directory; otherwise ending in the
  // separator), as create_unique() takes them; nothing is made yet.
  AtomicFile(OwnFiles& platform, std::string dir, std::string name);
  // Rolls back a file that was not committed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Makes the temporary file, ".NAME.zantor-tmp-XXXXXX" beside the target, with
  // `permissions` and its lock. 0 or the errno value of create_unique().
  [[nodiscard]] int create(NewFilePermissions permissions);
  // The open temporary file, between a successful create() and finish().
  OutputFile& writer() { return *file_; }
  // Flushes the temporary file to the disk and closes it; it stays locked until it is
  // renamed or removed. On failure (the flush's errno value first, then the close's)
  // the file is rolled back, and failed_step() says kSync or kClose.
  [[nodiscard]] int finish();
  // Finishes the file if that was not done, flushes the directory (so that one that
  // cannot be flushed fails the commit while the old file is still in place), then
  // renames the file onto the target as `kind` says (for kReplaceSameFile only while the
  // target is the file `expected`), and flushes the directory again, which makes the
  // rename last. kFailed with `err` set when finishing, the first flush, looking at the
  // target or renaming failed; the file is then left for rollback(), like one whose
  // target had changed. kNotDurable when only the last flush failed.
  [[nodiscard]] CommitOutcome commit(CommitKind kind, int& err, const FileId& expected = {});
  // Removes the temporary file (while still locked) and releases it, unless it was
  // committed. Doing it again, or on a file never made, does nothing.
  void rollback();

  // The temporary file's path: empty before create() and after a commit or a rollback.
  const std::string& temp_path() const { return temp_path_; }
  // The step that failed last (kCreate before any). A failed write is the caller's to
  // tell: it sees the writer's result.
  AtomicStep failed_step() const { return failed_; }

 private:
  OwnFiles& platform_;
  std::string dir_;
  std::string name_;
  std::string temp_path_;
  // The open file until finish(), then the closed one that keeps the lock.
  std::unique_ptr<OutputFile> file_;
  bool finished_ = false;
  AtomicStep failed_ = AtomicStep::kCreate;
};

}  // namespace zantor
