#include "platform.h"
#include "report.h"

namespace zantor {

namespace {

void put_int32(std::string& bytes, int32_t value) {
  unsigned char field[4];
  put_le32(field, static_cast<uint32_t>(value));
  bytes.append(reinterpret_cast<const char*>(field), sizeof field);
}

// A list's field: its last index when it was built, 0 when it was not.
int32_t field_of(const std::vector<FileEntry>* list) {
  return list == nullptr ? 0 : static_cast<int32_t>(list->size()) - 1;
}

void put_names(std::string& bytes, const std::vector<FileEntry>* list) {
  int32_t field = field_of(list);
  // A field of 0 stores no names, even when the list holds one record.
  if (field <= 0) return;
  for (const FileEntry& e : *list) {
    // Paths are at most 255 bytes (kMaxPath): the walker and the image loader keep no
    // longer ones, so one length byte always holds the whole length.
    bytes += static_cast<char>(e.name.size());
    bytes += e.name;
  }
}

}  // namespace

std::string encode_diffdata(const ChangeLists* changes, const std::vector<FileEntry>* dupes) {
  const std::vector<FileEntry>* added = changes ? &changes->addedList : nullptr;
  const std::vector<FileEntry>* deleted = changes ? &changes->deletedList : nullptr;
  const std::vector<FileEntry>* changed = changes ? &changes->changedList : nullptr;

  std::string bytes;
  bytes.append("DIFDAT\0", 7);
  bytes.append("0.9.9\0", 6);
  bytes += '\0';  // reserved
  put_int32(bytes, field_of(dupes));
  put_int32(bytes, field_of(added));
  put_int32(bytes, field_of(deleted));
  put_int32(bytes, field_of(changed));
  bytes.append(64, '\0');  // spare
  put_names(bytes, added);
  put_names(bytes, deleted);
  put_names(bytes, changed);
  put_names(bytes, dupes);
  return bytes;
}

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
