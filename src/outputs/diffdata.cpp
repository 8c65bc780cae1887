#include "outputs/diffdata.h"

#include "codec/formats.h"
#include "core/settings.h"
#include "image/atomic_file.h"
#include "platform/platform.h"

namespace zantor {

Status writediffdata(Uses<ReportTargets, OwnFiles> platform, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes) {
  std::string bytes = encode_diffdata(changes, dupes);
  // A new file in the current directory, renamed over the old one only once it is
  // complete: a reader never sees a half-written file. It keeps the permissions of the
  // file it replaces; a first one is private (0600). They are set through its descriptor
  // when it is made: the current directory may be one where others can swap its name for
  // a link.
  // A file another user put there (or linked to) is not replaced: the run was to end
  // before writing anything when it looked at its outputs, and the name may have been
  // given to another file since.
  OutputTarget there;
  if (int err = platform.look_at_output(kChangeDataName, there); err != 0)
    return error(err, "on change data file writing");
  if (there.fault != OutputFault::kNone)
    return Status::failure(output_refusal("The change data file", kChangeDataName, there.fault));
  const unsigned permissions = there.kind == FileKind::kRegular ? there.permissions : kOwnerOnly;
  AtomicFile file(platform, "", kChangeDataName);
  int err = file.create(permissions);
  if (err == 0) err = file.writer().write(bytes);
  if (err == 0) err = file.finish();
  if (err != 0) return error(err, "on change data file writing");
  switch (file.commit(CommitKind::kReplace, err)) {
    case CommitOutcome::kDone:
      return Status::ok();
    case CommitOutcome::kNotDurable:
      return error(err, "on change data file directory flush");
    case CommitOutcome::kTargetChanged:
    case CommitOutcome::kFailed:
      break;
  }
  if (file.failed_step() == AtomicStep::kDirectorySync)
    return error(err, "on change data file directory flush");
  return error(err, "on change data file renaming");
}

}  // namespace zantor
