#include "diffdata.h"

#include "atomic_file.h"
#include "formats.h"
#include "platform.h"

namespace zantor {

Status writediffdata(Uses<ReportTargets, OwnFiles> platform, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes) {
  std::string bytes = encode_diffdata(changes, dupes);
  // A new file in the current directory, renamed over the old one only once it is
  // complete: a reader never sees a half-written file. It keeps the permissions of the
  // file it replaces; a first one is private (0600). They are set through its descriptor
  // when it is made: the current directory may be one where others can swap its name for
  // a link.
  FileKind kind = FileKind::kMissing;
  unsigned permissions = kOwnerOnly;
  if (int err = platform.file_kind(kChangeDataName, kind, permissions); err != 0)
    return error(err, "on change data file writing");
  if (kind != FileKind::kRegular) permissions = kOwnerOnly;
  AtomicFile file(platform, "", kChangeDataName);
  int err = file.create(permissions);
  if (err == 0) err = file.writer().write(bytes);
  if (err == 0) err = file.finish();
  if (err != 0) return error(err, "on change data file writing");
  if (file.commit(CommitKind::kReplace, err) != CommitOutcome::kDone)
    return error(err, "on change data file renaming");
  return Status::ok();
}

}  // namespace zantor
