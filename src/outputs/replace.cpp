#include "outputs/replace.h"

#include "core/settings.h"
#include "image/atomic_file.h"

namespace zantor {

Status look_before_writing(ReportTargets& targets, const std::string& path,
                           const OutputTexts& texts, OutputTarget& there) {
  if (int err = targets.look_at_output(path, there); err != 0) return error(err, texts.writing);
  if (there.fault != OutputFault::kNone)
    return Status::failure(output_refusal(texts.refused_as, texts.shown_path, there.fault));
  return Status::ok();
}

Status replace_output(OwnFiles& files, const std::string& path, unsigned permissions,
                      const OutputTexts& texts, const std::function<int(OutputFile&)>& write) {
  AtomicFile file(files, directory_of(path), std::string(base_name(path)));
  int err = file.create(permissions);
  if (err == 0) err = write(file.writer());
  if (err == 0) err = file.finish();
  if (err != 0) return error(err, texts.writing);
  switch (file.commit(CommitKind::kReplace, err)) {
    case CommitOutcome::kDone:
      return Status::ok();
    case CommitOutcome::kNotDurable:
      return error(err, texts.directory_flush);
    case CommitOutcome::kTargetChanged:
    case CommitOutcome::kFailed:
      break;
  }
  if (file.failed_step() == AtomicStep::kDirectorySync) return error(err, texts.directory_flush);
  return error(err, texts.renaming);
}

}  // namespace zantor
