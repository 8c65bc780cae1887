#include "run/run.h"

#include "core/entry.h"
#include "core/settings.h"
#include "core/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "codec/formats.h"
#include "codec/seal.h"
#include "config/install_dirs.h"
#include "fake/fake_platform.h"
#include "util/file_bytes.h"
#include "util/text.h"

namespace zantor {
namespace {

using testing::count_of;
using testing::named;

TEST(Compare, OrdersByteWiseUnsignedPrefixFirst) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a/b", "a/b", 0},
      {"a/B", "a/b", -1},             // upper case first
      {"a/b", "a/b.txt", -1},         // prefix first
      {"a/b.txt", "a/b/c.txt", -1},   // '.' (0x2E) before '/' (0x2F)
      {"a/b/c", "a/bc", -1},          // '/' before letters
      {"a/\x7f", "a/\x80", -1},       // unsigned bytes
      {"a/\xe9", "a/z", 1},
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = compare(named(c.a), named(c.b));
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
    int back = compare(named(c.b), named(c.a));
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0));
  }
}

TEST(StoredEntry, IsSeventeenLittleEndianBytes) {
  FileEntry e;
  e.wr_time = 0x1234;
  e.wr_date = 0x5678;
  e.size = 0x9abcdef0;
  e.crc = 0x0a0b0c0d;
  e.attrib = 0x81;
  unsigned char out[kStoredEntrySize];
  store_entry(e, out);
  const unsigned char want[] = {0, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0xf0,
                                0xde, 0xbc, 0x9a, 0x0d, 0x0c, 0x0b, 0x0a, 0x81};
  EXPECT_EQ(0, std::memcmp(want, out, sizeof want));
  FileEntry back = load_entry(out);
  EXPECT_EQ(e.wr_time, back.wr_time);
  EXPECT_EQ(e.wr_date, back.wr_date);
  EXPECT_EQ(e.size, back.size);
  EXPECT_EQ(e.crc, back.crc);
  EXPECT_EQ(e.attrib, back.attrib);
}

TEST(NameStore, KeepsEveryNameAcrossBlocks) {
  NameStore store;
  std::vector<std::string_view> views;
  for (int i = 0; i < 2000; ++i) {
    std::string name(200, static_cast<char>('a' + i % 26));
    std::string_view stored;
    ASSERT_TRUE(store.add(name, stored));
    views.push_back(stored);
  }
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(std::string(200, static_cast<char>('a' + i % 26)), views[static_cast<size_t>(i)]);
    EXPECT_EQ('\0', views[static_cast<size_t>(i)].data()[200]);
  }
}

TEST(NameStore, AdoptsTheNamesOfAnotherStoreWhereTheyAre) {
  // Names of many blocks in either store, and names added after the adoption.
  NameStore store, other, empty;
  std::vector<std::string_view> mine, theirs;
  for (int i = 0; i < 3000; ++i) {
    std::string_view v;
    ASSERT_TRUE(store.add("mine/" + std::to_string(i) + std::string(40, 'm'), v));
    mine.push_back(v);
    ASSERT_TRUE(other.add("theirs/" + std::to_string(i) + std::string(40, 't'), v));
    theirs.push_back(v);
  }
  store.adopt(std::move(other));
  store.adopt(std::move(empty));
  NameStore fresh;
  fresh.adopt(std::move(store));
  for (int i = 3000; i < 6000; ++i) {
    std::string_view v;
    ASSERT_TRUE(fresh.add("mine/" + std::to_string(i) + std::string(40, 'm'), v));
    mine.push_back(v);
  }
  for (size_t i = 0; i < 6000; ++i) {
    ASSERT_EQ("mine/" + std::to_string(i) + std::string(40, 'm'), mine[i]);
    if (i < 3000) {
      ASSERT_EQ("theirs/" + std::to_string(i) + std::string(40, 't'), theirs[i]);
    }
  }
  // The other store is empty and usable.
  std::string_view v;
  ASSERT_TRUE(other.add("again", v));
  EXPECT_EQ("again", v);
}

TEST(Error, FormatsNumberTextAndPlace) {
  EXPECT_EQ("\nError #2 (No such file or directory) on configuration file loading",
            error(2, "on configuration file loading").text());
  EXPECT_EQ("\nError #13 (Permission denied) on unknown resource.", error(13, "").text());
}

// --- The run as one transaction ---------------------------------------------------------------

using testing::FakePlatform;

class RunTest : public ::testing::Test {
 protected:
  const std::string image_path = "/opt/zantor/zantor.idx";
  const std::string lock_path = "/opt/zantor/zantor.idx.lock";

  void SetUp() override {
    fake.add_file("/t/a.txt", "a");
    fake.add_dir("/r");
    configure("SCAN /t/*\nREPORT /r/report.txt\n");
  }
  void configure(const std::string& text) { fake.add_file("/opt/zantor/zantor.cfg", text); }
  int run_once() {
    fake.output.clear();
    fake.errout.clear();
    const char* argv[] = {"/opt/zantor/zantor"};
    return run(fake, 1, argv);
  }
  // Temporary files left anywhere: beside the image, or in the current directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& [path, node] : fake.nodes)
      if (path.starts_with("/opt/zantor/.") || path.starts_with(".")) found.push_back(path);
    return found;
  }

  FakePlatform fake;
};

TEST_F(RunTest, NewImageTakesItsPlaceOnlyAfterEverythingElseSucceeded) {
  std::vector<std::string> ops;
  fake.on_file_op = [&](const std::string& op, const std::string& path) {
    if (op != "file_id") ops.push_back(op + " " + path);
  };
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_TRUE(fake.output.ends_with("New image created.\nExit OK - Errorlevel 0")) << fake.output;
  // The lock first, the image's rename last, after the change data file, and the flush
  // of its directory that makes the rename last.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ("lock_file " + lock_path, ops.front());
  EXPECT_EQ("rename_noreplace " + image_path, ops[ops.size() - 2]);
  EXPECT_EQ("sync_directory /opt/zantor/", ops.back());
  EXPECT_NE(ops.end(), std::find(ops.begin(), ops.end(), "rename_file diffdata.znt"));
  EXPECT_TRUE(fake.has(image_path));
  EXPECT_EQ(0, fake.locks_held);
}

// What a run that fails once the image is loaded, or "New image created." said, adds.
const std::string kNotReplaced =
    "\nThe image was not replaced; the next run lists these changes again.";

TEST_F(RunTest, AFailedRunNeverReplacesTheImageAndTheNextOneListsTheSameChanges) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string tail;    // of standard output
    std::string errout;  // standard error
  } cases[] = {
      {"change data file", [](FakePlatform& f) { f.fail_rename["diffdata.znt"] = EACCES; },
       "\nError #13 (Permission denied) on change data file renaming" + kNotReplaced, ""},
      {"report file", [](FakePlatform& f) { f.fail_write["/r/report.txt"] = ENOSPC; },
       "\nError #28 (No space left on device) on report file writing" + kNotReplaced, ""},
      {"standard output", [](FakePlatform& f) { f.fail_out = ENOSPC; }, "",
       "zantor: standard output: No space left on device\n"},
      {"memory",
       [](FakePlatform& f) {
         f.on_file_op = [](const std::string& op, const std::string& dir) {
           if (op == "create_unique" && dir.empty()) throw std::bad_alloc();  // change data
         };
       },
       "\nError #12 (Cannot allocate memory) on memory allocation" + kNotReplaced, ""},
      {"image changed meanwhile",
       [this](FakePlatform& f) {
         f.on_file_op = [this, &f](const std::string& op, const std::string& dir) {
           if (op == "create_unique" && dir.empty()) f.add_file(image_path, "notes\n");
         };
       },
       "\n/opt/zantor/zantor.idx was changed by another program during this run.  It is left "
       "as it is." + kNotReplaced,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    SetUp();
    ASSERT_EQ(0, run_once()) << fake.output;
    const std::string baseline = fake.bytes_of(image_path);
    fake.add_file("/t/new.txt", "new");

    c.arrange(fake);
    EXPECT_EQ(1, run_once());
    if (!c.tail.empty()) {
      // Listed all the same.
      EXPECT_NE(std::string::npos, fake.output.find("  Added: /t/new.txt")) << fake.output;
      EXPECT_TRUE(fake.output.ends_with(c.tail)) << fake.output;
    }
    EXPECT_EQ(c.errout, fake.errout);
    // Untouched: the old image, or what was put in its place during the run.
    const bool swapped = c.what == std::string("image changed meanwhile");
    EXPECT_EQ(swapped ? "notes\n" : baseline, fake.bytes_of(image_path));
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
    EXPECT_EQ(0, fake.locks_held);

    // Once the trouble is gone, the next run lists the same change again.
    fake.fail_rename.clear();
    fake.fail_write.clear();
    fake.fail_out = 0;
    fake.on_file_op = nullptr;
    if (swapped) fake.add_file(image_path, baseline);
    EXPECT_EQ(0, run_once()) << fake.output;
    EXPECT_NE(std::string::npos, fake.output.find("  Added: /t/new.txt")) << fake.output;
    EXPECT_EQ("", fake.errout);
  }
}

TEST_F(RunTest, AReadErrorInTheImageEndsTheRunAndKeepsTheImage) {
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once()) << fake.output;
  const std::string baseline = fake.bytes_of(image_path);
  const uint64_t inode = fake.nodes.at(image_path).inode;
  fake.add_file("/t/new.txt", "new");
  struct Case {
    const char* what;
    int64_t at;           // where reads of the image fail
    unsigned processors;  // 2: the image is read on a thread of its own
  } cases[] = {
      {"in its header, looked at under the lock", 3, 1},
      {"past its header, where it is loaded", static_cast<int64_t>(kImageHeaderSize) + 2, 1},
      {"at its last byte", static_cast<int64_t>(baseline.size()) - 1, 1},
      {"past its header, loaded beside the walk", static_cast<int64_t>(kImageHeaderSize) + 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.processors = c.processors;
    fake.nodes.at(image_path).read_error_at = c.at;
    fake.nodes.at(image_path).read_error = EIO;
    EXPECT_EQ(1, run_once());
    EXPECT_TRUE(fake.output.ends_with("\nError #5 (Input/output error) on " + image_path))
        << fake.output;
    EXPECT_EQ(std::string::npos, fake.output.find("Added: ")) << fake.output;
    EXPECT_EQ(baseline, fake.bytes_of(image_path));
    EXPECT_EQ(inode, fake.nodes.at(image_path).inode);
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
    EXPECT_EQ(0, fake.locks_held);
  }
  // Readable again, the image gives the change it kept.
  fake.nodes.at(image_path).read_error_at = -1;
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("  Added: /t/new.txt")) << fake.output;
}

TEST_F(RunTest, ARunRefusedForAnotherRunsLockChangesNothing) {
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once());
  fake.add_file("/t/new.txt", "new");
  fake.add_file("/r/report.txt", "the other run's report");
  // The other run's temporary files, which it holds, and nothing of theirs is touched.
  configure("SCAN /t/*\nREPORT /r/report.txt\nJSONREPORT /r/out.json\n");
  fake.add_file("/r/.out.json.zantor-tmp-abc123", "the other run's document");
  fake.add_file(".diffdata.znt.zantor-tmp-abc123", "the other run's change data");
  fake.locked_elsewhere.insert(lock_path);
  const std::map<std::string, testing::FakeNode> before = fake.nodes;
  EXPECT_EQ(1, run_once());
  EXPECT_TRUE(
      fake.output.ends_with("zantor.cfg...\n" + image_path + " is in use by another zantor run.\n"))
      << fake.output;
  ASSERT_EQ(before.size(), fake.nodes.size());
  for (const auto& [path, node] : before) {
    ASSERT_TRUE(fake.has(path)) << path;
    EXPECT_EQ(node.bytes, fake.bytes_of(path)) << path;
  }
}

TEST_F(RunTest, UnderTheLockTheTemporaryFilesOfTheReportsOfKilledRunsAreRemoved) {
  configure("SCAN /t/*\nJSONREPORT /r/out.json\n");
  const std::vector<std::string> stale = {"/r/.out.json.zantor-tmp-abc123",
                                          ".diffdata.znt.zantor-tmp-000000"};
  const std::vector<std::string> kept = {"/r/.out.json.abc123", "/r/.out.json.bak",
                                         ".diffdata.znt.202612", ".diffdata.znt.zantor-tmp-held00"};
  for (const std::string& p : stale) fake.add_file(p, "stale");
  for (const std::string& p : kept) fake.add_file(p, "kept");
  fake.locked_elsewhere.insert(".diffdata.znt.zantor-tmp-held00");  // a writer still runs
  std::vector<std::string> ops;
  fake.on_file_op = [&](const std::string& op, const std::string&) { ops.push_back(op); };
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ("lock_file", ops.front());
  for (const std::string& p : stale) EXPECT_FALSE(fake.has(p)) << p;
  for (const std::string& p : kept) EXPECT_EQ("kept", fake.bytes_of(p)) << p;
}

TEST_F(RunTest, ReportFilesAreOpenedInTheirOrderOnceTheLockIsHeld) {
  configure("SCAN /t/*\nREPORT /r/old.txt\nREPORT /r/new.txt\nDUPESCAN\n");
  fake.add_file("/r/old.txt", "old contents");
  const uint64_t old_inode = fake.nodes.at("/r/old.txt").inode;
  fake.nodes.at("/r/old.txt").mode = 0640;
  std::vector<std::string> ops;
  fake.on_file_op = [&](const std::string& op, const std::string&) { ops.push_back(op); };
  std::vector<int> locks_at_open;  // locks held as each report is opened
  fake.on_operation = [&](const std::string& op, const std::string&) {
    if (op == "open_truncate") locks_at_open.push_back(fake.locks_held);
  };
  fake.operations.clear();
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ("lock_file", ops.front());
  // Opened in their order, each once, while the image's lock is held.
  const size_t locked = fake.first_operation("lock_file " + lock_path);
  const size_t old_opened = fake.first_operation("open_truncate /r/old.txt");
  const size_t new_opened = fake.first_operation("open_truncate /r/new.txt");
  ASSERT_LT(new_opened, fake.operations.size()) << ::testing::PrintToString(fake.operations);
  EXPECT_LT(locked, old_opened) << ::testing::PrintToString(fake.operations);
  EXPECT_LT(old_opened, new_opened);
  EXPECT_EQ((std::vector<int>{1, 1}), locks_at_open);
  EXPECT_EQ(2, std::count(ops.begin(), ops.end(), "open_truncate"));
  // Emptied as O_TRUNC empties a file: the same file, its mode kept.
  EXPECT_EQ("", fake.bytes_of("/r/old.txt"));
  EXPECT_EQ(old_inode, fake.nodes.at("/r/old.txt").inode);
  EXPECT_EQ(0640u, fake.nodes.at("/r/old.txt").mode);
  EXPECT_EQ("\nDuplicates:\n\n", fake.bytes_of("/r/new.txt"));  // the last one is the report
  fake.on_operation = nullptr;

  // One that cannot be opened gives no report and no message.
  configure("SCAN /t/*\nREPORT /ro/report.txt\n");
  fake.fail_open["/ro/report.txt"] = EACCES;
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("/ro/report.txt")) << fake.output;
  EXPECT_TRUE(fake.output.ends_with("Comparing...\nExit OK - Errorlevel 0")) << fake.output;
  EXPECT_FALSE(fake.has("/ro/report.txt"));

  // One whose open failed as such (an I/O error, no descriptor left) ends the run, and
  // the image stays for the next run.
  for (const int err : {EIO, EMFILE}) {
    SCOPED_TRACE(err);
    const std::string image_before = fake.bytes_of(image_path);
    fake.add_file("/t/added.txt", "a");
    fake.fail_open["/ro/report.txt"] = err;
    EXPECT_EQ(1, run_once()) << fake.output;
    EXPECT_NE(std::string::npos,
              fake.output.find(error(err, "on report file opening /ro/report.txt").text()))
        << fake.output;
    EXPECT_EQ(image_before, fake.bytes_of(image_path));
    fake.nodes.erase("/t/added.txt");
  }
  fake.fail_open.clear();
}

TEST_F(RunTest, AConfigurationSlipOrAnUnreadableScanDirectoryChangesNothing) {
  const std::string sound = "SCAN /t/*\nSCAN /u/*\nREPORT /r/report.txt\nJSONREPORT /r/run.json\n";
  struct Case {
    const char* what;
    std::string config;
    std::function<void(FakePlatform&)> arrange;  // undone by the sound configuration
    std::string tail;
  } cases[] = {
      {"unknown directive", "SACN /t/*\nSCAN /u/*\nREPORT /r/report.txt\n", {},
       "zantor.cfg...\n\aLine 1: Unknown configuration directive 'SACN /t/*'\n"
       "\nThe configuration has errors; nothing was scanned."},
      {"refused SCAN line", "SCAN *.txt\nSCAN /u/*\nSCAN /t/*\n", {},
       "zantor.cfg...\n\aLine 1: SCAN needs a directory ending in '/': 'SCAN *.txt'\n"
       "\nThe configuration has errors; nothing was scanned."},
      {"REPORT at the image", sound + "REPORT " + image_path + "\n", {},
       "zantor.cfg...\n\aLine 5: REPORT is the image file: 'REPORT " + image_path +
           "'\n\nThe configuration has errors; nothing was scanned."},
      {"SCAN directory missing", sound + "SCAN /v/*\n", {},
       "Scanning \nSCAN directory cannot be read: /v/ (No such file or directory)"
       "\nA SCAN directory could not be read; the image is left as it was."},
      {"SCAN directory not mounted", sound,
       [](FakePlatform& f) { f.fail_open_directory["/u/"] = ENOENT; },
       "Scanning \nSCAN directory cannot be read: /u/ (No such file or directory)"
       "\nA SCAN directory could not be read; the image is left as it was."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_file("/t/a.txt", "a");
    fake.add_file("/u/b.txt", "b");
    fake.add_dir("/r");
    configure(sound);
    ASSERT_EQ(0, run_once()) << fake.output;
    fake.add_file("/t/new.txt", "new");  // a real change, listed once the slip is mended
    const std::map<std::string, testing::FakeNode> before = fake.nodes;
    configure(c.config);
    if (c.arrange) c.arrange(fake);
    std::vector<std::string> ops;
    fake.on_file_op = [&](const std::string& op, const std::string&) { ops.push_back(op); };

    EXPECT_EQ(1, run_once());
    EXPECT_TRUE(fake.output.ends_with(c.tail)) << fake.output;
    EXPECT_EQ("", fake.errout);
    // A slip in the configuration ends the run before the lock; an unreadable tree right
    // after the walk. The image, the report, the JSON report and the change data file
    // are as the last complete run left them.
    if (c.tail.starts_with("zantor.cfg")) {
      EXPECT_EQ(std::vector<std::string>{}, ops);
    }
    for (const auto& [path, node] : before) {
      if (path == "/opt/zantor/zantor.cfg") continue;
      ASSERT_TRUE(fake.has(path)) << path;
      EXPECT_EQ(node.bytes, fake.bytes_of(path)) << path;
      EXPECT_EQ(node.inode, fake.nodes.at(path).inode) << path;
    }
    EXPECT_EQ(before.size(), fake.nodes.size());

    fake.on_file_op = nullptr;
    fake.fail_open_directory.clear();
    configure(sound);
    ASSERT_EQ(0, run_once()) << fake.output;
    EXPECT_NE(std::string::npos, fake.output.find("Comparing...\n  Added: /t/new.txt  "))
        << fake.output;
    EXPECT_EQ(1u, count_of(fake.output, "Added: ") + count_of(fake.output, "Deleted: ") +
                      count_of(fake.output, "Changed: "))
        << fake.output;
  }
}

TEST_F(RunTest, CheckConfigReadsTheConfigurationAndTouchesNothingElse) {
  fake.add_dir("/srv/www");
  struct Case {
    const char* what;
    std::vector<const char*> args;
    std::string config;
    int status;
    std::string output;
  } cases[] = {
      {"sound",
       {"--check-config"},
       "SCAN /t/*\nREPORT /r/report.txt\nDBNAME /var/z.idx\n",
       0,
       "Checking configuration file /opt/zantor/zantor.cfg...\nThe configuration is sound.\n"},
      {"a notice only",
       {"--check-config", "@/etc/z.cfg"},
       "SCAN /srv/www\n",
       0,
       "Checking configuration file /etc/z.cfg...\n"
       "Line 1: /srv/www is a directory; probably meant 'SCAN /srv/www/*'\n"
       "The configuration is sound.\n"},
      {"broken",
       {"--check-config", "@/etc/z.cfg"},
       "SACN /t/*\nREPORT /opt/zantor/zantor.idx\n",
       1,
       "Checking configuration file /etc/z.cfg...\n"
       "\aLine 1: Unknown configuration directive 'SACN /t/*'\n"
       "\aLine 2: REPORT is the image file: 'REPORT /opt/zantor/zantor.idx'\n"
       "The configuration has errors.\n"},
      {"missing",
       {"--check-config", "@/etc/none.cfg"},
       "",
       1,
       "Checking configuration file /etc/none.cfg...\n"
       "\nError #2 (No such file or directory) on configuration file loading\n"},
      {"a SCAN directory that is not there",
       {"--check-config", "@/etc/z.cfg"},
       "SCAN /t/*\nSCAN /gone/*\nSCAN /t/a.txt/*\n",
       1,
       "Checking configuration file /etc/z.cfg...\n"
       "\aSCAN directory cannot be read: /gone/ (No such file or directory)\n"
       "\aSCAN directory cannot be read: /t/a.txt/ (Not a directory)\n"
       "The configuration has errors.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.add_file("/etc/z.cfg", c.config);
    configure(c.config);
    const auto before = fake.nodes;
    std::vector<std::string> ops;
    fake.on_file_op = [&](const std::string& op, const std::string&) { ops.push_back(op); };
    fake.output.clear();
    std::vector<const char*> argv{"/opt/zantor/zantor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.status, run(fake, static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(c.output, fake.output);
    EXPECT_EQ(std::vector<std::string>{}, ops);
    EXPECT_EQ(before.size(), fake.nodes.size());
  }
}

// With SEAL, a run goes on only from the sealed image of the run before; zantor --reseal
// starts sealing on purpose, under the image's lock, and says what it found and did.
TEST_F(RunTest, ResealStartsSealingOnPurposeAndSaysWhatItDid) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string state = seal_state_path("/k/key", image_path);
  fake.add_file("/k/key", key).mode = 0600;
  fake.add_dir("/r");
  fake.add_file("/etc/plain.cfg", "SCAN /t/*\n");
  configure("SCAN /t/*\nREPORT /r/report.txt\nSEAL /k/key\n");
  auto reseal = [&](std::vector<const char*> args) {
    fake.output.clear();
    args.insert(args.begin(), {"/opt/zantor/zantor", "--reseal"});
    return run(fake, static_cast<int>(args.size()), args.data());
  };
  const std::string loading = "Loading configuration file /opt/zantor/zantor.cfg...\n";

  // A first run with SEAL: no image to go on from, nothing written.
  EXPECT_EQ(1, run_once());
  EXPECT_TRUE(fake.output.ends_with(
      loading + image_path +
      " is missing: a run with SEAL goes on only from the sealed image of the run before. For "
      "a first run, run zantor --reseal @/opt/zantor/zantor.cfg to make the first sealed "
      "image."))
      << fake.output;
  EXPECT_FALSE(fake.has(image_path));
  EXPECT_FALSE(fake.has("/r/report.txt"));

  // --reseal without SEAL, or while another run holds the lock: nothing is done.
  fake.operations.clear();
  EXPECT_EQ(1, reseal({"@/etc/plain.cfg"}));
  EXPECT_TRUE(fake.output.ends_with(
      "Loading configuration file /etc/plain.cfg...\n\n--reseal seals an image only with a "
      "SEAL line, and /etc/plain.cfg has none; nothing was changed."))
      << fake.output;
  EXPECT_EQ(fake.operations.size(), fake.first_operation("lock_file"));
  fake.locked_elsewhere.insert(lock_path);
  EXPECT_EQ(1, reseal({}));
  EXPECT_TRUE(fake.output.ends_with(loading + image_path + " is in use by another zantor run.\n"))
      << fake.output;
  EXPECT_FALSE(fake.has(image_path));
  EXPECT_FALSE(fake.has(state));
  fake.locked_elsewhere.clear();

  // The first sealed image: a first run, which says so, and the number it sealed.
  const uint64_t first = reseal_sequence(fake.clock, 0);
  ASSERT_EQ(0, reseal({})) << fake.output;
  EXPECT_NE(std::string::npos,
            fake.output.find(loading + "There is no image at " + image_path +
                             ": this run makes the first sealed one.\nThe seal's state file " +
                             state + " is missing: this run makes it.\n"))
      << fake.output;
  EXPECT_TRUE(fake.output.ends_with("New image created.\nThe image " + image_path +
                                    " is sealed with sequence number " + std::to_string(first) +
                                    ", kept in " + state + ".\nExit OK - Errorlevel 0"))
      << fake.output;
  EXPECT_TRUE(fake.has("/r/report.txt"));
  EXPECT_EQ(encode_seal_state(key, image_path, first), fake.bytes_of(state));
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ(first + 1, image_sequence(fake.bytes_of(image_path)));

  // An image without a seal, made over a changed tree: refused, then sealed as it is on
  // purpose, without a scan or any other file written; the next run lists nothing.
  fake.add_file("/t/planted", "x");
  ASSERT_EQ(0, run(fake, 2, std::vector<const char*>{"/opt/zantor/zantor", "@/etc/plain.cfg"}.data()));
  const std::string report = fake.bytes_of("/r/report.txt");
  EXPECT_EQ(1, run_once());
  EXPECT_TRUE(fake.output.ends_with(" to seal it as it is.")) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("planted")) << fake.output;
  fake.operations.clear();
  ASSERT_EQ(0, reseal({"@/opt/zantor/zantor.cfg"})) << fake.output;
  EXPECT_EQ(fake.operations.size(), fake.first_operation("open_directory"));
  EXPECT_TRUE(fake.output.ends_with(
      loading + "The image " + image_path + " has no seal: it is sealed as it is.\n"
      "The seal's state file " + state + " holds sequence number " + std::to_string(first + 1) +
      ".\nLoading previous image...\nThe image " + image_path +
      " is sealed with sequence number " + std::to_string(first + 2) + ", kept in " + state +
      ".\nExit OK - Errorlevel 0"))
      << fake.output;
  EXPECT_EQ(report, fake.bytes_of("/r/report.txt"));
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("planted")) << fake.output;
  EXPECT_EQ(encode_seal_state(key, image_path, first + 3), fake.bytes_of(state));
}

TEST_F(RunTest, AFailureAfterTheImageIsLoadedOrCreatedSaysTheImageWasNotReplaced) {
  // A first run: "New image created." stands above the error.
  fake.fail_rename["diffdata.znt"] = EACCES;
  EXPECT_EQ(1, run_once());
  EXPECT_TRUE(fake.output.ends_with(
      "New image created.\n\nError #13 (Permission denied) on change data file renaming"
      "\nThe image was not replaced; the next run lists these changes again."))
      << fake.output;
  EXPECT_FALSE(fake.has(image_path));
  // Before that point the image is not in question: no such line.
  fake.fail_rename.clear();
  configure("SCAN /none/*\n");
  EXPECT_EQ(1, run_once());
  EXPECT_TRUE(fake.output.ends_with(
      "\nA SCAN directory could not be read; the image is left as it was."))
      << fake.output;
}

TEST_F(RunTest, StandardOutputClosedEarlyIsAFailureOfStandardOutput) {
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once());
  const std::string baseline = fake.bytes_of(image_path);
  fake.add_file("/t/new.txt", "new");
  // Closed before the commit: the image stays.
  fake.fail_out = EPIPE;
  EXPECT_EQ(1, run_once());
  EXPECT_EQ("zantor: standard output: Broken pipe\n", fake.errout);
  EXPECT_EQ(baseline, fake.bytes_of(image_path));
  EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
  // Closed once everything but the last line has been read: the image has been replaced,
  // but the run still says that its output was lost.
  fake.fail_out = 0;
  fake.on_file_op = [this](const std::string& op, const std::string& path) {
    if (op == "rename_file" && path == image_path) fake.fail_out = EPIPE;
  };
  EXPECT_EQ(1, run_once());
  EXPECT_EQ("zantor: standard output: Broken pipe\n", fake.errout);
  EXPECT_NE(baseline, fake.bytes_of(image_path));
  EXPECT_TRUE(fake.output.ends_with("Exit OK - Errorlevel 0")) << fake.output;
}

TEST_F(RunTest, ChangeStatusEndsACompleteRunThatListedAnAddedDeletedOrChangedFile) {
  configure("SCAN /t/*\nEXCLUDE *.tmp\nCHANGESTATUS 3\n");
  fake.add_file("/t/b.txt", "b");
  // A first run has no previous image to compare with: it lists no change.
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_TRUE(fake.output.ends_with("New image created.\nExit OK - Errorlevel 0")) << fake.output;
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> change;
    int status;
  } cases[] = {
      {"nothing changed", [](FakePlatform&) {}, 0},
      {"an excluded file added: nothing listed", [](FakePlatform& f) { f.add_file("/t/x.tmp"); },
       0},
      {"a file added", [](FakePlatform& f) { f.add_file("/t/new.txt", "new"); }, 3},
      {"a file deleted", [](FakePlatform& f) { f.nodes.erase("/t/new.txt"); }, 3},
      {"a file changed", [](FakePlatform& f) { f.add_file("/t/a.txt", "longer"); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(fake);
    EXPECT_EQ(c.status, run_once()) << fake.output;
    EXPECT_TRUE(fake.output.ends_with("\nExit OK - Errorlevel " + std::to_string(c.status)))
        << fake.output;
  }
  // A failure stays 1, listed changes or not, and the image keeps them for the next run.
  fake.add_file("/t/new.txt", "again");
  fake.fail_rename["diffdata.znt"] = EACCES;
  EXPECT_EQ(1, run_once());
  EXPECT_NE(std::string::npos, fake.output.find("  Added: /t/new.txt")) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("Exit OK")) << fake.output;
  fake.fail_rename.clear();
  EXPECT_EQ(3, run_once());
  EXPECT_NE(std::string::npos, fake.output.find("  Added: /t/new.txt")) << fake.output;
  // Without the line, a run that lists a change ends with 0.
  configure("SCAN /t/*\n");
  fake.add_file("/t/other.txt", "o");
  EXPECT_EQ(0, run_once());
  EXPECT_TRUE(fake.output.ends_with("\nExit OK - Errorlevel 0")) << fake.output;
}

TEST_F(RunTest, ChangeStatusAlsoEndsARunThatListedAPathTooLongToStore) {
  // A file whose path cannot be stored is never compared: its line is the only word of
  // it, so it must reach a cron mail as a change does, on a first run as on any other.
  configure("SCAN /t/*\nCHANGESTATUS 3\n");
  fake.add_file("/t/b.txt", "b");
  fake.add_file("/t/" + std::string(260, 'x'), "long");
  EXPECT_EQ(3, run_once()) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("\nSkipped (path longer than 255 characters): /t/"))
      << fake.output;
  EXPECT_EQ(3, run_once()) << fake.output;
  fake.nodes.erase("/t/" + std::string(260, 'x'));
  EXPECT_EQ(0, run_once()) << fake.output;
}

TEST_F(RunTest, ADirectoryNotWalkedIsSaidEveryRunAndItsFilesAreKeptNotDeleted) {
  // A directory the walk cannot enter: its line on every run while it lasts, and the
  // status of a change; what the image held below it is not known to be gone, so it is
  // listed as nothing and kept, and the run that can walk there again lists what changed
  // meanwhile against it.
  configure("SCAN /t/*\nCHANGESTATUS 3\nWATCH mode\n");
  fake.add_file("/t/d/kept.txt", "k").mode = 0600;
  fake.add_file("/t/d/edited.txt", "e");
  fake.add_file("/t/d/sub/deep.txt", "d");
  fake.add_file("/t/z.txt", "z");
  EXPECT_EQ(0, run_once()) << fake.output;  // a first run: a.txt, z.txt and the files of d

  fake.nodes["/t/d"].open_error = EACCES;
  fake.nodes["/t/z.txt"].bytes = "zz";
  const std::string line = "\nNot walked (Permission denied): /t/d/";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(3, run_once()) << fake.output;
    EXPECT_NE(std::string::npos, fake.output.find(line + "\nSorting...")) << fake.output;
    EXPECT_EQ(std::string::npos, fake.output.find("Deleted")) << fake.output;
    EXPECT_EQ(run == 0, fake.output.find("Changed: /t/z.txt") != std::string::npos) << fake.output;
    fake.nodes["/t/d/edited.txt"].bytes = "edited meanwhile";
  }
  Image kept;
  ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), kept));
  std::vector<std::string> names;
  for (const FileEntry& e : kept.entries) names.emplace_back(e.name);
  EXPECT_EQ((std::vector<std::string>{"/t/a.txt", "/t/d/edited.txt", "/t/d/kept.txt",
                                      "/t/d/sub/deep.txt", "/t/z.txt"}),
            names);
  EXPECT_EQ(0100600u, kept.watch.get(2).mode & 0170777);

  // Walked again: the edit made meanwhile is a change, nothing else.
  fake.nodes["/t/d"].open_error = 0;
  EXPECT_EQ(3, run_once()) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("Not walked")) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("Changed: /t/d/edited.txt")) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("Added")) << fake.output;
  EXPECT_EQ(0, run_once()) << fake.output;

  // Gone for good while not walked: then, walked again, its files are deleted.
  fake.nodes["/t/d"].foreign_fuse = true;
  EXPECT_EQ(3, run_once()) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("\nNot walked (another user's FUSE mount): /t/d/"))
      << fake.output;
  std::erase_if(fake.nodes, [](const auto& node) { return node.first.starts_with("/t/d"); });
  EXPECT_EQ(3, run_once()) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("Deleted: /t/d/edited.txt")) << fake.output;
}

TEST_F(RunTest, AFileThatCannotBeLookedAtIsSaidEveryRunAndKeptNotDeleted) {
  // A file the listing cannot look at (another user's FUSE file system mounted on it, or
  // one that refuses the run): its line on every run, the same in the console, the report,
  // the JSON report and the events, the status of a change, and the file as the image
  // held it, with its last verified checksum.
  configure(
      "SCAN /t/*\nCRCSCAN *\nCHANGESTATUS 3\nREPORT /r/report.txt\nJSONREPORT "
      "/r/run.json\nEVENTLOG /r/events.jsonl\n");
  fake.add_dir("/r");
  fake.add_file("/t/a.txt", "a");
  fake.add_file("/t/m.txt", "mounted on");
  EXPECT_EQ(0, run_once()) << fake.output;
  Image first;
  ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), first));

  for (int error : {0, EACCES}) {
    SCOPED_TRACE(error);
    fake.nodes["/t/m.txt"].foreign_fuse = error == 0;
    fake.nodes["/t/m.txt"].stat_error = error;
    const std::string line = std::string("Not walked (") +
                             (error == 0 ? "another user's FUSE mount" : "Permission denied") +
                             "): /t/m.txt";
    EXPECT_EQ(3, run_once()) << fake.output;
    EXPECT_NE(std::string::npos, fake.output.find("\n" + line + "\nSorting...")) << fake.output;
    EXPECT_EQ(std::string::npos, fake.output.find("Deleted")) << fake.output;
    EXPECT_NE(std::string::npos, fake.bytes_of("/r/report.txt").find("\nNot verified:\n\n" + line))
        << fake.bytes_of("/r/report.txt");
    const std::string skipped =
        std::string(R"({"path":"/t/m.txt","reason":"not walked","error":")") +
        (error == 0 ? "another user's FUSE mount" : "Permission denied") + R"("})";
    EXPECT_NE(std::string::npos, fake.bytes_of("/r/run.json").find(R"("skipped":[)" + skipped))
        << fake.bytes_of("/r/run.json");
    EXPECT_NE(std::string::npos,
              fake.bytes_of("/r/events.jsonl").find(R"("path":"/t/m.txt","reason":"not walked")"))
        << fake.bytes_of("/r/events.jsonl");
    Image kept;
    ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), kept));
    ASSERT_EQ(first.entries.size(), kept.entries.size());
    for (size_t i = 0; i < kept.entries.size(); ++i) {
      EXPECT_EQ(first.entries[i].name, kept.entries[i].name);
      EXPECT_EQ(first.entries[i].crc, kept.entries[i].crc);
      EXPECT_EQ(first.entries[i].attrib, kept.entries[i].attrib);
    }
  }
  // Looked at again: as it was, no change.
  fake.nodes["/t/m.txt"].stat_error = 0;
  EXPECT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("Not walked")) << fake.output;
}

TEST_F(RunTest, ADirectoryNotWalkedAndAFileNotChecksummedInOneRunBothKeepWhatWasVerified) {
  // Both take what the previous image holds before the new one is written: the files
  // below the directory, and the file's last verified checksum.
  configure("SCAN /t/*\nCRCSCAN *\n");
  fake.add_file("/t/d/below.txt", "below");
  fake.add_file("/t/held.txt", "held");
  EXPECT_EQ(0, run_once()) << fake.output;
  Image first;
  ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), first));

  fake.nodes["/t/d"].open_error = EACCES;
  fake.nodes["/t/held.txt"].write_locked = true;
  EXPECT_EQ(0, run_once()) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("\nNot walked (Permission denied): /t/d/"))
      << fake.output;
  EXPECT_NE(std::string::npos,
            fake.output.find("\nNot checksummed (held open for writing): /t/held.txt"))
      << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("Deleted")) << fake.output;
  Image kept;
  ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), kept));
  ASSERT_EQ(first.entries.size(), kept.entries.size());
  for (size_t i = 0; i < kept.entries.size(); ++i) {
    SCOPED_TRACE(kept.entries[i].name);
    EXPECT_EQ(first.entries[i].name, kept.entries[i].name);
    EXPECT_EQ(first.entries[i].crc, kept.entries[i].crc);
    EXPECT_EQ(first.entries[i].attrib, kept.entries[i].attrib);
  }

  // Readable again: an edit that kept size and time is listed against what was verified.
  fake.nodes["/t/d"].open_error = 0;
  fake.nodes["/t/held.txt"].write_locked = false;
  fake.nodes["/t/held.txt"].bytes = "HELD";
  EXPECT_EQ(0, run_once()) << fake.output;
  EXPECT_NE(std::string::npos, fake.output.find("Changed: /t/held.txt")) << fake.output;
  EXPECT_EQ(std::string::npos, fake.output.find("Added")) << fake.output;
}

TEST_F(RunTest, AnArgumentThatIsNoOptionIsRefusedWithStatusTwoAndNothingElseDone) {
  struct Case {
    std::vector<const char*> args;
    std::string errout;
  } cases[] = {
      {{"-x"}, "zantor: unknown option -x\n"},
      {{"--chek-config"}, "zantor: unknown option --chek-config\n"},
      {{"-"}, "zantor: unknown option -\n"},
      {{"--"}, "zantor: unknown option --\n"},
      {{"--help", "-v"}, "zantor: unknown option -v\n"},
      {{"@/etc/z.cfg", "--dryrun"}, "zantor: unknown option --dryrun\n"},
      {{"--check-config", "-q"}, "zantor: unknown option -q\n"},
      {{"--reseal", "-q"}, "zantor: unknown option -q\n"},
      {{"--re-seal"}, "zantor: unknown option --re-seal\n"},
      {{"-\x1b[2J\n"}, "zantor: unknown option -\\033[2J\\012\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errout);
    fake.operations.clear();
    fake.output.clear();
    fake.errout.clear();
    std::vector<const char*> argv{"/opt/zantor/zantor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(2, run(fake, static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(c.errout, fake.errout);
    EXPECT_EQ("", fake.output);
    EXPECT_EQ(std::vector<std::string>{"write_stderr"}, fake.operations);
  }
  // The options keep their place: an option after the first argument is ignored, as
  // before, and an argument without "-" is no option.
  fake.add_dir("/r");
  for (std::vector<const char*> args : {std::vector<const char*>{"@/opt/zantor/zantor.cfg", "-h"},
                                        std::vector<const char*>{"zantor.cfg", "--version"}}) {
    fake.errout.clear();
    std::vector<const char*> argv{"/opt/zantor/zantor"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(0, run(fake, static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ("", fake.errout);
  }
}

TEST_F(RunTest, AnInstalledProgramReadsTheSystemsConfigurationAndKeepsItsImageInTheStateDirectory) {
  const std::string config = std::string(kInstalledConfigDir) + "/zantor.cfg";
  const std::string state = std::string(kInstalledStateDir);
  struct Case {
    const char* what;
    std::string program_dir;
    std::string service_state_dir;
    std::string config;
    std::string image;
  } cases[] = {
      {"installed", std::string(kInstalledBinDir) + "/", "", config, state + "/zantor.idx"},
      {"installed, in a service with a state directory", std::string(kInstalledBinDir) + "/",
       "/var/lib/zantor/www", config, "/var/lib/zantor/www/zantor.idx"},
      {"elsewhere, as in its build tree", "/home/u/zantor/build/", "/var/lib/zantor/www",
       "/home/u/zantor/build/zantor.cfg", "/home/u/zantor/build/zantor.idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_file("/t/a.txt", "a");
    fake.program_directory = c.program_dir;
    fake.service_state_dir = c.service_state_dir;
    fake.add_file(c.config, "SCAN /t/*\n");
    fake.add_dir(c.image.substr(0, c.image.rfind('/')));
    const char* argv[] = {"zantor"};
    EXPECT_EQ(0, run(fake, 1, argv)) << fake.output;
    EXPECT_NE(std::string::npos, fake.output.find("Loading configuration file " + c.config))
        << fake.output;
    EXPECT_TRUE(fake.has(c.image));
    // --help names the same defaults.
    fake.output.clear();
    const char* help[] = {"zantor", "--help"};
    EXPECT_EQ(0, run(fake, 2, help));
    EXPECT_NE(std::string::npos, fake.output.find("without it: " + c.config + "\n"));
    EXPECT_NE(std::string::npos, fake.output.find("without it: " + c.image + "\n"));
  }
}

// --- Outputs that another user could read or redirect ------------------------------------------

// The outputs of one configuration, as its messages name them.
struct Output {
  const char* what;
  std::string path;
};
const Output kOutputs[] = {{"REPORT", "/r/report.txt"},
                           {"JSONREPORT", "/r/out.json"},
                           {"EVENTLOG", "/r/events.jsonl"},
                           {"The change data file", "diffdata.znt"}};
const std::string kAllOutputs =
    "SCAN /t/*\nREPORT /r/report.txt\nJSONREPORT /r/out.json\nEVENTLOG /r/events.jsonl\n";

// What another user may have put at an output's path, and what the run says of it.
struct Planted {
  const char* what;
  std::function<void(FakePlatform&, const std::string&)> plant;
  std::string problem;
};
const Planted kPlanted[] = {
    {"another user's file",
     [](FakePlatform& f, const std::string& p) { f.add_file(p, "planted").other_owner = true; },
     "belongs to another user than the one running zantor"},
    {"a hard link to a file of the run's user",
     [](FakePlatform& f, const std::string& p) {
       f.add_file("/etc/rc", "rc");
       f.add_hard_link(p, "/etc/rc");
     },
     "has more than one name (a hard link)"},
    {"another user's FIFO",
     [](FakePlatform& f, const std::string& p) { f.add_fifo(p).other_owner = true; },
     "belongs to another user than the one running zantor"},
    {"another user's link to a file of the run's user",
     [](FakePlatform& f, const std::string& p) {
       f.add_file("/etc/rc", "rc");
       f.add_link(p, "/etc/rc").other_owner = true;
     },
     "leads through a symbolic link of another user"},
    {"the run's own link to another user's file",
     [](FakePlatform& f, const std::string& p) {
       f.add_file("/home/ann/x", "ann's").other_owner = true;
       f.add_link(p, "/home/ann/x");
     },
     "belongs to another user than the one running zantor"},
};

bool writes_anything(const std::vector<std::string>& operations) {
  for (const std::string& op : operations)
    for (const char* w : {"write ", "create_unique", "open_truncate", "open_append",
                          "open_in_place", "rename_", "remove_", "sync"})
      if (op.starts_with(w)) return true;
  return false;
}

TEST_F(RunTest, AnOutputThatAnotherUserCouldReadOrRedirectEndsTheRunBeforeAnythingIsWritten) {
  configure(kAllOutputs);
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once()) << fake.output;
  fake.add_file("/t/new.txt", "new");
  const auto baseline = fake.nodes;
  for (const Output& output : kOutputs) {
    for (const Planted& planted : kPlanted) {
      SCOPED_TRACE(std::string(output.what) + ": " + planted.what);
      fake.nodes = baseline;
      planted.plant(fake, output.path);
      const auto before = fake.nodes;
      fake.operations.clear();
      EXPECT_EQ(1, run_once());
      EXPECT_TRUE(fake.output.ends_with("zantor.cfg...\n\n" + std::string(output.what) + " " +
                                        output.path + " is refused: it " + planted.problem +
                                        "\nNo file was written; nothing was scanned."))
          << fake.output;
      EXPECT_FALSE(writes_anything(fake.operations)) << ::testing::PrintToString(fake.operations);
      ASSERT_EQ(before.size(), fake.nodes.size());
      for (const auto& [path, node] : before) {
        ASSERT_TRUE(fake.has(path)) << path;
        EXPECT_EQ(node.bytes, fake.bytes_of(path)) << path;
      }
      EXPECT_EQ(0, fake.locks_held);
    }
  }
  // Every refused output is named, in the order of the run's steps.
  fake.nodes = baseline;
  fake.add_file("/r/events.jsonl").other_owner = true;
  fake.add_file("/etc/rc", "rc");
  fake.add_hard_link("/r/report.txt", "/etc/rc");
  EXPECT_EQ(1, run_once());
  EXPECT_TRUE(fake.output.ends_with(
      "\nREPORT /r/report.txt is refused: it has more than one name (a hard link)"
      "\nEVENTLOG /r/events.jsonl is refused: it belongs to another user than the one running "
      "zantor\nNo file was written; nothing was scanned."))
      << fake.output;
}

TEST_F(RunTest, TheRunsOwnOutputsKeepTheirModeAndNewOnesArePrivate) {
  configure(kAllOutputs);
  fake.add_dir("/r");
  for (const Output& output : kOutputs) fake.add_file(output.path, "old").mode = 0640;
  fake.add_fifo("/r/fifo").mode = 0620;  // the run's own FIFO is written as it is
  configure(kAllOutputs + "REPORT /r/fifo\n");
  ASSERT_EQ(0, run_once()) << fake.output;
  for (const Output& output : kOutputs) {
    EXPECT_EQ(0640u, fake.nodes.at(output.path).mode) << output.path;
    EXPECT_NE("old", fake.bytes_of(output.path)) << output.path;
  }
  for (const Output& output : kOutputs) fake.nodes.erase(output.path);
  configure(kAllOutputs);
  ASSERT_EQ(0, run_once()) << fake.output;
  for (const Output& output : kOutputs)
    EXPECT_EQ(kOwnerOnly, fake.nodes.at(output.path).mode) << output.path;
}

TEST_F(RunTest, AnOutputGivenToAnotherUsersFileAfterTheRunLookedIsNotWritten) {
  configure(kAllOutputs);
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once()) << fake.output;
  const std::string image = fake.bytes_of(image_path);
  fake.add_file("/t/new.txt", "new");
  const auto baseline = fake.nodes;
  struct Case {
    Output output;
    std::string op;  // the operation before which the file is planted ...
    int nth;         // ... the nth time it is made on the path
    std::string tail;
  } cases[] = {
      {kOutputs[0], "open_truncate", 1,
       "\nREPORT /r/report.txt is refused: it belongs to another user than the one running zantor"},
      {kOutputs[1], "look_at_output", 2,
       "\nJSONREPORT /r/out.json is refused: it belongs to another user than the one running "
       "zantor" +
           kNotReplaced},
      {kOutputs[2], "open_append", 1,
       "\nError #1 (Operation not permitted) on event log writing /r/events.jsonl" + kNotReplaced},
      {kOutputs[3], "look_at_output", 2,
       "\nThe change data file diffdata.znt is refused: it belongs to another user than the one "
       "running zantor" +
           kNotReplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.what);
    fake.nodes = baseline;
    int seen = 0;
    fake.on_file_op = [&](const std::string& op, const std::string& path) {
      if (op == c.op && path == c.output.path && ++seen == c.nth)
        fake.add_file(path, "planted").other_owner = true;
    };
    EXPECT_EQ(1, run_once());
    EXPECT_TRUE(fake.output.ends_with(c.tail)) << fake.output;
    EXPECT_EQ("planted", fake.bytes_of(c.output.path));
    EXPECT_EQ(image, fake.bytes_of(image_path));
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
  }
}

// --- The directories of the files that replace others ------------------------------------------

TEST_F(RunTest, ADirectoryThatCannotBeFlushedFailsTheRun) {
  configure("SCAN /t/*\nJSONREPORT /r/out.json\n");
  fake.add_dir("/r");
  ASSERT_EQ(0, run_once()) << fake.output;
  const std::string image = fake.bytes_of(image_path);
  const std::string replaced_unsure =
      "\nThe new image is in place, but may not be on the disk: should the system stop before "
      "it is, the next run finds the old image and lists these changes again.";
  struct Case {
    const char* what;
    std::string dir;
    bool after_rename;  // the flush fails only once the file has been renamed
    std::string tail;
  } cases[] = {
      {"the change data file's", "", false,
       "\nError #5 (Input/output error) on change data file directory flush" + kNotReplaced},
      {"the change data file's, after its rename", "", true,
       "\nError #5 (Input/output error) on change data file directory flush" + kNotReplaced},
      {"the JSON report's", "/r/", false,
       "\nError #5 (Input/output error) on JSON report directory flush /r/" + kNotReplaced},
      {"the image's", "/opt/zantor/", false,
       "\nError #5 (Input/output error) on image directory flush /opt/zantor/" + kNotReplaced},
      {"the image's, after its rename", "/opt/zantor/", true,
       "\nError #5 (Input/output error) on image directory flush /opt/zantor/" + replaced_unsure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.add_file(image_path, image);
    fake.add_file("/t/new.txt", "new");
    fake.fail_dir_sync.clear();
    if (c.after_rename) {
      fake.on_file_op = [&](const std::string& op, const std::string& path) {
        if (op == "rename_file" && directory_of(path) == c.dir) fake.fail_dir_sync[c.dir] = EIO;
      };
    } else {
      fake.fail_dir_sync[c.dir] = EIO;
    }
    EXPECT_EQ(1, run_once());
    EXPECT_NE(std::string::npos, fake.output.find("  Added: /t/new.txt")) << fake.output;
    EXPECT_TRUE(fake.output.ends_with(c.tail)) << fake.output;
    // The next run compares with the image that is in place: the old one, which lists the
    // change again, or the new one (unless the system stopped and brought the old back).
    const bool replaced = c.dir == "/opt/zantor/" && c.after_rename;
    EXPECT_EQ(replaced, fake.bytes_of(image_path) != image);
    fake.fail_dir_sync.clear();
    fake.on_file_op = nullptr;
    EXPECT_EQ(0, run_once()) << fake.output;
    EXPECT_EQ(!replaced, fake.output.find("  Added: /t/new.txt") != std::string::npos)
        << fake.output;
    fake.nodes.erase("/t/new.txt");
  }
}

}  // namespace
}  // namespace zantor
