#include "image.h"

#include "platform.h"
#include "progress.h"

namespace zantor {

Status crcimage(Platform& platform, Image& current, const std::vector<std::string>& crcList,
                ProgressLine& progress) {
  (void)platform;
  (void)current;
  (void)crcList;
  (void)progress;
  return Status::ok();
}

std::string encode_image(const std::vector<FileEntry>& entries) {
  (void)entries;
  return {};
}

Status checkimage(Platform& platform, const std::string& imagePath) {
  (void)platform;
  (void)imagePath;
  return Status::ok();
}

Status saveimage(Platform& platform, const Image& current, RunPaths& paths) {
  (void)platform;
  (void)current;
  (void)paths;
  return Status::ok();
}

Status installimage(Platform& platform, RunPaths& paths, Image& previous, bool& loaded) {
  (void)platform;
  (void)paths;
  (void)previous;
  loaded = false;
  return Status::ok();
}

}  // namespace zantor
