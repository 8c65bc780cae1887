// The flush of the program's own files to the disk, checked on the real platform: a
// library loaded with LD_PRELOAD (fail_fsync.cpp) makes fsync() fail for one file, or for
// one directory, as a failing disk would. The run must end there, with its message and
// status, and keep the old image byte for byte: an image that was never known to be on
// the disk must not replace one that is, nor one whose directory cannot be flushed, since
// its rename would not be known to last.
#include <cstdlib>
#include <optional>
#include <string>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {


class SyncTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("db"));
    make_dirs(path("t"));
    image = path("db/zantor.idx");
    write_bytes(path("t/first"), "1");
    cfg = config("DBNAME " + image + "\nSCAN " + path("t") + "/*\n");
    // A first run, then a change for the next one to find.
    ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
    write_bytes(path("t/second"), "22");
  }

  // Runs zantor with fsync() failing (EIO) for the files whose path holds `failing`, or
  // with `variable` ZANTOR_FAIL_DIRSYNC, for the directory whose path it is.
  RunResult run_failing(const std::string& failing, const char* variable = "ZANTOR_FAIL_FSYNC") {
    ScopedEnv preload("LD_PRELOAD", ZANTOR_FAIL_FSYNC_LIBRARY);
    ScopedEnv which(variable, failing);
    // The sanitizers' run-time must be the first library loaded unless told otherwise;
    // the test library only takes fsync() in front of it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    std::optional<ScopedEnv> asan_options;
    if (kAddressSanitizer) asan_options.emplace("ASAN_OPTIONS", asan);
    return run_zantor({cfg}, dir_);
  }

  std::string image;
  std::string cfg;
};

TEST_F(SyncTest, AnImageThatCannotBeFlushedEndsTheRunAndTheOldImageStays) {
  const std::string old_image = read_bytes(image);
  const std::string old_changes = read_bytes(path("diffdata.znt"));
  RunResult r = run_failing("/db/.zantor.idx.zantor-tmp-");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("Sorting...\n\nError #5 (Input/output error) on temporary file flush"))
      << r.out;
  EXPECT_EQ(old_image, read_bytes(image));
  EXPECT_EQ(old_changes, read_bytes(path("diffdata.znt")));
  EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
}

TEST_F(SyncTest, AChangeDataFileThatCannotBeFlushedEndsTheRunAndTheOldImageStays) {
  const std::string old_image = read_bytes(image);
  const std::string old_changes = read_bytes(path("diffdata.znt"));
  RunResult r = run_failing("/.diffdata.znt.zantor-tmp-");
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nError #5 (Input/output error) on change data file writing\n"
                              "The image was not replaced; the next run lists these changes "
                              "again."))
      << r.out;
  EXPECT_EQ(old_image, read_bytes(image));
  EXPECT_EQ(old_changes, read_bytes(path("diffdata.znt")));
  EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
  for (const std::string& name : list_dir(path("")))
    EXPECT_EQ(std::string::npos, name.find("zantor-tmp")) << name;
  // Flushed, the same run goes through and lists the change it could not keep before.
  RunResult again = run_zantor({cfg}, dir_);
  EXPECT_EQ(0, again.status);
  EXPECT_EQ(1u, count_of(again.out, "Added: " + path("t/second")));
}

TEST_F(SyncTest, ADirectoryThatCannotBeFlushedEndsTheRunAndTheOldImageStays) {
  make_dirs(path("json"));
  cfg = config("DBNAME " + image + "\nSCAN " + path("t") + "/*\nJSONREPORT " +
               path("json/run.json") + "\n");
  const std::string not_replaced =
      "\nThe image was not replaced; the next run lists these changes again.";
  struct Case {
    const char* what;
    std::string dir;
    std::string tail;
  } cases[] = {
      {"the change data file's", dir_,
       "\nError #5 (Input/output error) on change data file directory flush" + not_replaced},
      {"the JSON report's", path("json"),
       "\nError #5 (Input/output error) on JSON report directory flush " + path("json/") +
           not_replaced},
      {"the image's", path("db"),
       "\nError #5 (Input/output error) on image directory flush " + path("db/") + not_replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old_image = read_bytes(image);
    RunResult r = run_failing(c.dir, "ZANTOR_FAIL_DIRSYNC");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(1u, count_of(r.out, "Added: " + path("t/second"))) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    EXPECT_EQ(old_image, read_bytes(image));
    EXPECT_EQ((std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}), list_dir(path("db")));
    for (const std::string& dir : {dir_, path("json")})
      for (const std::string& name : list_dir(dir))
        EXPECT_EQ(std::string::npos, name.find("zantor-tmp")) << name;
  }
  // Flushed, the same run goes through and lists the change it could not keep before.
  RunResult again = run_zantor({cfg}, dir_);
  EXPECT_EQ(0, again.status) << again.out;
  EXPECT_EQ(1u, count_of(again.out, "Added: " + path("t/second")));
}

}  // namespace
}  // namespace zantor::e2e
