// The key file of SEAL and the strong hashes of HASH on the real platform: the key
// file's checks on real files, and hashes that equal those of sha256sum and sha512sum.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "core/watch.h"
#include "platform/platform.h"
#include "scan/checksum.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;
using testing::write_file;

// Gives each test its own directory on the real file system, made before the test and removed
// after it, and one real platform to read it through. Tests put files there with exact modes, then
// compare what the platform or the scan makes of them with what is expected.
class SealPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = make_temp_dir("seal");
    // An empty name means that no directory was made. Going on would turn dir_ into "/" and aim
    // the tests' files at the root directory.
    ASSERT_NE("", made);
    // The slash at the end lets a name be appended as it stands, both when files are written and
    // when their paths are looked up among the scanned entries.
    dir_ = made + "/";
  }
  void TearDown() override { remove_temp_dir(dir_); }
  void put(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    write_file(dir_ + name, bytes, mode);
  }
  // The first word that `command` prints.
  static std::string first_word_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char buffer[256] = {};
    // At most 255 bytes are read, which leaves a zero at the end. A SHA-512 in hex takes 128, so
    // the first word is whole even when a long path after it is cut.
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    std::string out(buffer, n);
    return out.substr(0, out.find(' '));
  }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string dir_;
};

TEST_F(SealPosixTest, KeyFilesAreTakenOnlyWhenRegularOwnAndPrivate) {
  const std::string key = "a key of the administrator's\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int err;
    KeyFileFault fault;
  } cases[] = {
      {"private", [&] { put("private", key); }, 0, KeyFileFault::kNone},
      {"read-only", [&] { put("read-only", key, 0400); }, 0, KeyFileFault::kNone},
      {"readable", [&] { put("readable", key, 0644); }, 0, KeyFileFault::kOpenToOthers},
      {"group-writable", [&] { put("group-writable", key, 0620); }, 0,
       KeyFileFault::kOpenToOthers},
      {"other-writable", [&] { put("other-writable", key, 0602); }, 0,
       KeyFileFault::kOpenToOthers},
      {"link",
       [&] {
         // The target would pass by itself, so the refusal comes from the link alone.
         put("target", key);
         ASSERT_EQ(0, ::symlink((dir_ + "target").c_str(), (dir_ + "link").c_str()));
       },
       0, KeyFileFault::kLink},
      {"directory", [&] { ASSERT_EQ(0, ::mkdir((dir_ + "directory").c_str(), 0700)); }, 0,
       KeyFileFault::kNotRegular},
      // Never opened, so never waited on for a writer.
      {"fifo", [&] { ASSERT_EQ(0, ::mkfifo((dir_ + "fifo").c_str(), 0600)); }, 0,
       KeyFileFault::kNotRegular},
      {"empty", [&] { put("empty", ""); }, 0, KeyFileFault::kEmpty},
      {"long", [&] { put("long", std::string(kMaxKeyFileSize + 1, 'k')); }, 0,
       KeyFileFault::kTooLong},
      {"longest", [&] { put("longest", std::string(kMaxKeyFileSize, 'k')); }, 0,
       KeyFileFault::kNone},
      {"missing", [] {}, ENOENT, KeyFileFault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Both start with values that the call must overwrite: the text would survive a refusal that
    // did not clear it, and kEmpty would show in a case that expects kNone.
    std::string got = "left over";
    KeyFileFault fault = KeyFileFault::kEmpty;
    EXPECT_EQ(c.err, platform_->read_key_file(dir_ + c.name, got, fault));
    EXPECT_EQ(c.fault, fault);
    // A missing file gives ENOENT together with kNone, so the fault alone does not tell that a key
    // was taken; both values have to agree.
    const bool taken = c.err == 0 && c.fault == KeyFileFault::kNone;
    if (taken)
      EXPECT_EQ(std::string(c.name) == "longest" ? std::string(kMaxKeyFileSize, 'k') : key, got);
    else
      EXPECT_EQ("", got);
  }
}

TEST_F(SealPosixTest, AKeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  put("theirs", "their key");
  // Ownership is all that changes: the mode stays 0600 and root could read the file, so the
  // refusal rests on the owner.
  ASSERT_EQ(0, ::chown((dir_ + "theirs").c_str(), nobody->pw_uid, nobody->pw_gid));
  std::string got;
  KeyFileFault fault = KeyFileFault::kNone;
  EXPECT_EQ(0, platform_->read_key_file(dir_ + "theirs", got, fault));
  EXPECT_EQ(KeyFileFault::kOtherOwner, fault);
  EXPECT_EQ("", got);
}

// Whole, read in blocks, sparse, and of several names: each gets what sha256sum and
// sha512sum print for it, with one reader and with several.
TEST_F(SealPosixTest, HashesOfRealFilesEqualThoseOfSha256sumAndSha512sum) {
  std::string pattern;
  for (int i = 0; i < 3000; ++i) pattern += std::to_string(i * 7919) + ",";
  put("small", "hello\n", 0644);
  // The pattern comes to 25592 bytes, below the limit of 1048576, so this file holds the whole of
  // it.
  put("whole", pattern.substr(0, 1048576 > pattern.size() ? pattern.size() : 1048576), 0644);
  std::string big;
  while (big.size() < 3 * 1048576 + 77) big += pattern;
  // 3145805 bytes: three times 1 MiB and 77 more, so that reading by the MiB ends in a short
  // piece.
  big.resize(3 * 1048576 + 77);
  put("blocks", big, 0644);
  {
    const std::string p = dir_ + "sparse";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // The file grows to 64 MiB without data being written; two short writes then land at offsets
    // 12345 and 41943043. The holes read as zeros, which must go into the hash like written bytes.
    ASSERT_EQ(0, ::ftruncate(fd, off_t{64} << 20));
    ASSERT_EQ(5, ::pwrite(fd, "data1", 5, 12345));
    ASSERT_EQ(5, ::pwrite(fd, "data2", 5, (off_t{40} << 20) + 3));
    ::close(fd);
  }
  put("linked", "one file of two names\n", 0644);
  ASSERT_EQ(0, ::link((dir_ + "linked").c_str(), (dir_ + "linked-too").c_str()));
  const char* names[] = {"small", "whole", "blocks", "sparse", "linked", "linked-too"};

  for (const unsigned word : {unsigned{kWatchSha256}, unsigned{kWatchSha512}}) {
    const std::string tool = word == kWatchSha256 ? "sha256sum" : "sha512sum";
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(tool + " " + std::to_string(threads));
      RunSettings settings;
      settings.includeList = {{dir_, "*"}};
      ProgressLine progress(*platform_, *platform_);
      Image image;
      ScanRoots roots;
      ASSERT_FALSE(buildimage(*platform_, *platform_, *platform_, settings, progress, image, roots)
                       .failed());
      image.watch.reset(word);
      Watched none;
      // One blank record for each entry, in the order of the entries, because the lookup below
      // uses an entry's index to find its record.
      for (size_t i = 0; i < image.entries.size(); ++i) ASSERT_TRUE(image.watch.append(none));
      ASSERT_FALSE(
          crcimage(*platform_, *platform_, image, roots, {"*"}, progress, threads).failed());
      for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir_ + name;
        const auto it = std::find_if(image.entries.begin(), image.entries.end(),
                                     [&](const FileEntry& e) { return e.name == path; });
        ASSERT_NE(image.entries.end(), it);
        const Watched w = image.watch.get(static_cast<size_t>(it - image.entries.begin()));
        // The hash bytes count only when this flag is set, so it is checked before they are
        // compared.
        ASSERT_NE(0, w.have & kHaveHash);
        std::string hex;
        for (size_t k = 0; k < hash_size(word); ++k) {
          char two[3];
          std::snprintf(two, sizeof two, "%02x", w.hash[k]);
          hex += two;
        }
        // The quotes keep the shell from splitting the path or expanding anything in it.
        EXPECT_EQ(first_word_of(tool + " '" + path + "'"), hex);
      }
    }
  }
}

}  // namespace
}  // namespace zantor
