#include "formats.h"
#include "platform.h"
#include "report.h"

namespace zantor {

Status writediffdata(Platform& platform, const ChangeLists* changes,
                     const std::vector<FileEntry>* dupes) {
  std::string bytes = encode_diffdata(changes, dupes);
  // A new file in the current directory, renamed over the old one only once it is
  // complete: a reader never sees a half-written file.
  std::string temp;
  if (int err = write_new_file(platform, "", bytes, temp); err != 0)
    return error(err, "on change data file writing");
  // The temporary file was made private; the change data file is there to be read.
  if (int err = platform.set_default_mode(temp); err != 0) {
    platform.remove_file(temp);
    return error(err, "on change data file writing");
  }
  if (int err = platform.rename_file(temp, kChangeDataName); err != 0) {
    platform.remove_file(temp);
    return error(err, "on change data file renaming");
  }
  return Status::ok();
}

}  // namespace zantor
