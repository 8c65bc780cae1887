#include "formats.h"
#include "platform.h"
#include "report.h"

namespace zantor {

Status writediffdata(Platform& platform, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes) {
  std::string bytes = encode_diffdata(changes, dupes);
  // A new file in the current directory, renamed over the old one only once it is
  // complete: a reader never sees a half-written file. It is there to be read by other
  // programs, so it gets the default permissions, set through its descriptor when it is
  // made: the current directory may be one where others can swap its name for a link.
  std::string temp;
  if (int err = write_new_file(platform, "", kChangeDataName, std::nullopt,
                               [&bytes](OutputFile& file) { return file.write(bytes); }, temp);
      err != 0)
    return error(err, "on change data file writing");
  if (int err = platform.rename_file(temp, kChangeDataName); err != 0) {
    platform.remove_file(temp);
    return error(err, "on change data file renaming");
  }
  return Status::ok();
}

}  // namespace zantor
