#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "formats.h"
#include "platform.h"

namespace zantor {

namespace {

Status damaged(const std::string& imagePath) {
  return Status::failure(imagePath +
                         " is a damaged zantor database.  Delete it or restore it from a backup.");
}

}  // namespace

// --- The file on disk ----------------------------------------------------------------------

Status checkimage(Platform& platform, const std::string& imagePath) {
  if (!platform.exists(imagePath)) return Status::ok();
  std::string header;
  if (int err = platform.read_file(imagePath, header, kImageHeaderSize); err != 0)
    return error(err, "on " + imagePath);
  switch (classify_header(header)) {
    case HeaderKind::kImage:
      return Status::ok();
    case HeaderKind::kForeign:
      return Status::failure(imagePath + " is not a zantor database.  Correct your configuration.");
    case HeaderKind::kDamaged:
      return damaged(imagePath);
    case HeaderKind::kOtherVersion:
      platform.out(imagePath + " from wrong version -- deleted.\n");
      if (int err = platform.remove_file(imagePath); err != 0) return error(err, "on " + imagePath);
      return Status::ok();
  }
  return Status::ok();
}

Status saveimage(Platform& platform, const Image& current, RunPaths& paths) {
  std::string path;
  WriteStep failed = WriteStep::kCreate;
  if (int err = write_new_file(platform, paths.tempPath, encode_image(current.entries), path,
                               &failed);
      err != 0) {
    switch (failed) {
      case WriteStep::kCreate:
        return error(err, "on temporary file open");
      case WriteStep::kWrite:
        return error(err, "on temporary file write");
      case WriteStep::kSync:
        return error(err, "on temporary file flush");
      case WriteStep::kClose:
        return error(err, "on temporary file close");
    }
  }
  paths.tempPath = path;
  return Status::ok();
}

Status loadimage(Platform& platform, const std::string& imagePath, Image& previous) {
  platform.out("Loading previous image...\n");
  std::string bytes;
  if (int err = platform.read_file(imagePath, bytes, kImageHeaderSize); err != 0)
    return error(err, "on " + imagePath);
  if (bytes.size() < kImageHeaderSize) return damaged(imagePath);
  // Read no more than an image of this many entries can hold, whatever the file's size.
  const uint64_t limit = max_image_size(image_last_index(bytes));
  if (int err = platform.read_file(imagePath, bytes, static_cast<size_t>(limit)); err != 0)
    return error(err, "on " + imagePath);
  switch (decode_image(bytes, previous)) {
    case DecodeResult::kOk:
      return Status::ok();
    case DecodeResult::kDamaged:
      return damaged(imagePath);
    case DecodeResult::kNoMemory:
      return error(ENOMEM, "on image loading");
  }
  return Status::ok();
}

Status installimage(Platform& platform, RunPaths& paths, Image& previous, bool& loaded) {
  loaded = false;
  const bool had_image = platform.exists(paths.imagePath);
  if (had_image) {
    if (Status s = loadimage(platform, paths.imagePath, previous); s.failed()) {
      platform.remove_file(paths.tempPath);
      return s;
    }
  }
  // One atomic step: the old image stays whole at its path until the new one takes it.
  if (int err = platform.rename_file(paths.tempPath, paths.imagePath); err != 0) {
    platform.remove_file(paths.tempPath);
    return error(err, "on moving the new image to " + paths.imagePath);
  }
  if (!had_image) platform.out("New image created.\n");
  loaded = had_image;
  return Status::ok();
}

}  // namespace zantor
