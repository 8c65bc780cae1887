#include "image/atomic_file.h"

#include <cerrno>
#include <tuple>
#include <utility>

namespace zantor {

AtomicFile::AtomicFile(OwnFiles& platform, std::string dir, std::string name)
    : platform_(platform), dir_(std::move(dir)), name_(std::move(name)) {}

AtomicFile::~AtomicFile() {
  rollback();
}

int AtomicFile::create(NewFilePermissions permissions) {
  rollback();
  finished_ = false;
  int err = 0;
  std::string path;
  file_ = platform_.create_unique(dir_, name_, permissions, path, err);
  if (!file_) {
    failed_ = AtomicStep::kCreate;
    return err;
  }
  temp_path_ = std::move(path);
  return 0;
}

int AtomicFile::finish() {
  if (finished_) return 0;
  int err = file_->sync();
  AtomicStep step = AtomicStep::kSync;
  const int close_err = file_->close();
  if (err == 0 && close_err != 0) {
    err = close_err;
    step = AtomicStep::kClose;
  }
  finished_ = true;
  if (err != 0) {
    failed_ = step;
    rollback();
  }
  return err;
}

CommitOutcome AtomicFile::commit(CommitKind kind, int& err, const FileId& expected) {
  if (temp_path_.empty()) {
    failed_ = AtomicStep::kRename;
    err = ENOENT;  // never made, or already rolled back
    return CommitOutcome::kFailed;
  }
  if ((err = finish()) != 0) return CommitOutcome::kFailed;
  // A directory that cannot be flushed now would leave the rename unsure: better found
  // while the target is still the old file.
  if ((err = platform_.sync_directory(dir_)) != 0) {
    failed_ = AtomicStep::kDirectorySync;
    return CommitOutcome::kFailed;
  }
  failed_ = AtomicStep::kRename;
  const std::string target = dir_ + name_;
  switch (kind) {
    case CommitKind::kReplace:
      err = platform_.rename_file(temp_path_, target);
      break;
    case CommitKind::kReplaceSameFile: {
      FileId now;
      if (err = platform_.file_id(target, now); err != 0) {
        if (err != ENOENT) {
          failed_ = AtomicStep::kLook;
          return CommitOutcome::kFailed;
        }
        err = 0;
        return CommitOutcome::kTargetChanged;
      }
      if (now != expected) return CommitOutcome::kTargetChanged;
      err = platform_.rename_file(temp_path_, target);
      break;
    }
    case CommitKind::kNoReplace:
      err = platform_.rename_noreplace(temp_path_, target);
      if (err == EEXIST) {
        err = 0;
        return CommitOutcome::kTargetChanged;
      }
      break;
  }
  if (err != 0) return CommitOutcome::kFailed;
  // Renamed: the name is the target's now, and the lock goes with the file.
  temp_path_.clear();
  file_.reset();
  // The rename lasts once the directory is on the disk.
  if ((err = platform_.sync_directory(dir_)) != 0) {
    failed_ = AtomicStep::kDirectorySync;
    return CommitOutcome::kNotDurable;
  }
  return CommitOutcome::kDone;
}

void AtomicFile::rollback() {
  if (temp_path_.empty()) return;
  if (!finished_) {
    std::ignore = file_->close();  // the file is removed: its close error tells nothing
    finished_ = true;
  }
  // Removed while it is still locked, so that no sweep of another run takes it between.
  // Best effort: a file that cannot be removed has nothing more to be done to it here.
  std::ignore = platform_.remove_file(temp_path_);
  temp_path_.clear();
  file_.reset();
}

}  // namespace zantor
