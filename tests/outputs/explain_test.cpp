// --explain's reading of the last image against the fake platform: what it says of an
// image path that holds no image it may read.
#include "outputs/explain.h"

#include <gtest/gtest.h>

#include "fake/fake_platform.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

TEST(ExplainLastImage, OnlyARegularFileIsRead) {
  testing::FakePlatform fake;
  const std::string image = testing::image_header(-1);  // an image of no file
  fake.add_file("/db/z.idx", image);
  // A FIFO with the same bytes: a writer may hold it open and never write.
  fake.add_fifo("/db/fifo.idx").bytes = image;
  fake.add_dir("/db/dir.idx");
  const struct {
    const char* path;
    const char* said;
  } cases[] = {
      {"/db/z.idx", ""},
      {"/db/none.idx", "none"},
      {"/db/fifo.idx", "unreadable (not a regular file)"},
      {"/db/dir.idx", "unreadable (not a regular file)"},
  };
  for (const auto& c : cases) {
    Image read;
    EXPECT_EQ(c.said, read_last_image(fake, c.path, {}, read)) << c.path;
  }
}

}  // namespace
}  // namespace zantor
