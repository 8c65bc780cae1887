#include "diffdata.h"

#include "formats.h"
#include "platform.h"

namespace zantor {

Status writediffdata(Platform& platform, const ChangeLists* changes,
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
  std::string temp;
  std::unique_ptr<OutputFile> held;  // the temporary file's lock, kept until it is renamed
  if (int err = write_new_file(platform, "", kChangeDataName, permissions,
                               [&bytes](OutputFile& file) { return file.write(bytes); }, temp,
                               held);
      err != 0)
    return error(err, "on change data file writing");
  if (int err = platform.rename_file(temp, kChangeDataName); err != 0) {
    platform.remove_file(temp);
    return error(err, "on change data file renaming");
  }
  return Status::ok();
}

}  // namespace zantor
