// The JSON report: the exact document, the fields named for a changed file, and how the
// file is written: replaced in one step, or written where a FIFO, device or link leads,
// and every failure an error that leaves the old file as it was.
#include "outputs/jsonreport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/changes.h"
#include "fake/fake_platform.h"
#include "scan/walk.h"

namespace zantor {
namespace {

using testing::FakePlatform;

// 2024-12-01 13:30:14 as packed date and time.
constexpr uint16_t kDate = (44 << 9) | (12 << 5) | 1;
constexpr uint16_t kTime = (13 << 11) | (30 << 5) | 7;
constexpr const char* kIso = "2024-12-01T13:30:14Z";

FileEntry file(std::string_view name, uint32_t size, uint8_t attrib = 0, uint32_t crc = 0) {
  FileEntry e;
  e.name = name;
  e.size = size;
  e.wr_date = kDate;
  e.wr_time = kTime;
  e.attrib = attrib;
  e.crc = crc;
  return e;
}

// An entry as the document writes it.
std::string entry(const std::string& path_json, int size, const std::string& attributes,
                  const std::string& crc_json, const char* time = kIso) {
  return R"({"path":)" + path_json + R"(,"size":)" + std::to_string(size) + R"(,"time":")" + time +
         R"(","attributes":")" + attributes + R"(","crc":)" + crc_json + "}";
}

std::string document(const JsonOutcome& outcome, std::string_view host = "testhost") {
  std::string text;
  EXPECT_EQ(0, write_json_document(outcome, host, 1733146216, [&text](std::string_view piece) {
              text.append(piece);
              return 0;
            }));
  return text;
}

TEST(JsonReport, TheWholeOutcomeOfARunWithEveryList) {
  ChangeLists lists;
  lists.addedList = {file("/t/new", 3)};
  lists.deletedList = {file("/t/old\xff", 7, 0x03 | ATTRIB_HAS_CRC, 0x0badf00d)};
  FileEntry before = file("/t/c", 5, ATTRIB_HAS_CRC, 1);
  FileEntry after = file("/t/c", 6, 0x01 | ATTRIB_HAS_CRC, 2);
  after.wr_time = kTime + 1;
  lists.changedList = {before, after};
  // Two groups: the base name changes between them.
  std::vector<FileEntry> dupes = {file("/a/x", 1), file("/b/x", 1), file("/a/y", 2),
                                  file("/c/y", 2), file("/d/y", 2)};
  std::vector<SkippedPath> skipped = {{"/t/" + std::string(253, 'l'), SkipKind::kTooLong},
                                      {"/gone/", SkipKind::kScanUnreadable, ENOENT},
                                      {"/t/held", SkipKind::kNotChecksummed, 0, "held open"},
                                      {"/t/fuse/", SkipKind::kNotWalked, EACCES}};
  JsonOutcome outcome{"/etc/z.cfg", "/var/lib/z.idx", 1733146200, 9, &lists, &dupes, &skipped};

  EXPECT_EQ(R"({"program":"zantor","version":"0.9.9","start":"2024-12-02T13:30:00Z",)"
            R"("end":"2024-12-02T13:30:16Z","host":"testhost","configuration":"/etc/z.cfg",)"
            R"("image":"/var/lib/z.idx","first_run":false,"files_scanned":9,)"
            R"("counts":{"added":1,"deleted":1,"changed":1,"duplicates":5,"duplicate_groups":2,)"
            R"("skipped":4},"added":[)" +
                entry(R"("/t/new")", 3, "", "null") + R"(],"deleted":[)" +
                entry(R"("/t/old\udcff")", 7, "rh", R"("0badf00d")") +
                R"(],"changed":[{"path":"/t/c","differs":["size","time","attributes","crc"],)"
                R"("previous":)" +
                entry(R"("/t/c")", 5, "", R"("00000001")") + R"(,"current":)" +
                entry(R"("/t/c")", 6, "r", R"("00000002")", "2024-12-01T13:30:16Z") +
                R"(}],"duplicates":[[)" + entry(R"("/a/x")", 1, "", "null") + "," +
                entry(R"("/b/x")", 1, "", "null") + "],[" + entry(R"("/a/y")", 2, "", "null") +
                "," + entry(R"("/c/y")", 2, "", "null") + "," + entry(R"("/d/y")", 2, "", "null") +
                R"(]],"skipped":[{"path":"/t/)" + std::string(253, 'l') +
                R"(","reason":"path longer than 255 characters","error":null},)"
                R"({"path":"/gone/","reason":"SCAN directory cannot be read",)"
                R"("error":"No such file or directory"},)"
                R"({"path":"/t/held","reason":"not checksummed","error":"held open"},)"
                R"({"path":"/t/fuse/","reason":"not walked","error":"Permission denied"}]})"
                "\n",
            document(outcome));
}

TEST(JsonReport, AFirstRunSaysSoAndARunWithoutDupescanHasNoDuplicateList) {
  // No previous image: the change lists were not made, which is not the same as empty.
  JsonOutcome first{"z.cfg", "/i", 0, 0, nullptr, nullptr, nullptr};
  EXPECT_EQ(R"({"program":"zantor","version":"0.9.9","start":"1970-01-01T00:00:00Z",)"
            R"("end":"2024-12-02T13:30:16Z","host":null,"configuration":"z.cfg","image":"/i",)"
            R"("first_run":true,"files_scanned":0,"counts":{"added":null,"deleted":null,)"
            R"("changed":null,"duplicates":null,"duplicate_groups":null,"skipped":0},)"
            R"("added":null,"deleted":null,"changed":null,"duplicates":null,"skipped":[]})"
            "\n",
            document(first, ""));

  // Compared, nothing found, duplicates looked for and none found: empty lists.
  ChangeLists none;
  std::vector<FileEntry> no_dupes;
  std::vector<SkippedPath> no_skipped;
  JsonOutcome quiet{"z.cfg", "/i", 0, 4, &none, &no_dupes, &no_skipped};
  const std::string text = document(quiet);
  EXPECT_NE(std::string::npos,
            text.find(R"("first_run":false,"files_scanned":4,"counts":{"added":0,"deleted":0,)"
                      R"("changed":0,"duplicates":0,"duplicate_groups":0,"skipped":0},)"
                      R"("added":[],"deleted":[],"changed":[],"duplicates":[],"skipped":[]})"))
      << text;
}

TEST(JsonReport, ChangedFieldsAreNamedExactlyWhenChangeDetectionSeesAChange) {
  struct Case {
    const char* what;
    FileEntry before, after;
    std::vector<std::string_view> fields;
  } cases[] = {
      {"equal", file("/f", 1), file("/f", 1), {}},
      {"size", file("/f", 1), file("/f", 2), {"size"}},
      {"archive bit", file("/f", 1), file("/f", 1, 0x20), {"attributes"}},
      {"checksum flag alone", file("/f", 1, ATTRIB_HAS_CRC, 5), file("/f", 1), {}},
      {"checksums", file("/f", 1, ATTRIB_HAS_CRC, 5), file("/f", 1, ATTRIB_HAS_CRC, 6), {"crc"}},
      {"size and checksums",
       file("/f", 1, ATTRIB_HAS_CRC, 5),
       file("/f", 2, ATTRIB_HAS_CRC, 6),
       {"size", "crc"}},
      {"one checksum", file("/f", 1, ATTRIB_HAS_CRC, 5), file("/f", 2, 0, 6), {"size"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.fields, changed_fields(c.before, c.after));
    EXPECT_EQ(!c.fields.empty(), entries_differ(c.before, c.after));
  }
  FileEntry later = file("/f", 1);
  for (auto field : {&FileEntry::wr_date, &FileEntry::wr_time}) {
    later = file("/f", 1);
    later.*field = static_cast<uint16_t>(later.*field + 1);
    EXPECT_EQ(std::vector<std::string_view>{"time"}, changed_fields(file("/f", 1), later));
    EXPECT_TRUE(entries_differ(file("/f", 1), later));
  }
}

// --- Watched values -------------------------------------------------------------------------

// A file's watched values with every `have` bit: mode 0755, owned by root.
Watched watched_values() {
  Watched v;
  v.have = kHaveStat | kHaveTarget | kHaveXattrs | kHaveLabel | kHaveHash;
  v.mode = 0100755;
  v.device = 2049;
  v.inode = 1311;
  v.links = 1;
  v.ctime_sec = 1797606000;  // 2026-12-18T15:00:00Z
  v.ctime_nsec = 123456789;
  v.mtime_sec = 1797606000;
  v.size = 4294967296;
  v.target = "old\xff";
  v.label = "system_u:object_r:bin_t:s0";
  v.xattr_digest[0] = 0xab;
  v.hash[31] = 0x0f;
  return v;
}

constexpr unsigned kEveryWord = kWatchAllWords & ~kWatchSha512;
const std::string kZeros(62, '0');
// watched_values() as the document writes it under every word.
const std::string kWatchedMembers =
    R"("uid":0,"gid":0,"mode":"100755","device":2049,"inode":1311,"links":1,)"
    R"("ctime":"2026-12-18T15:00:00.123456789Z","mtime":"2026-12-18T15:00:00.000000000Z",)"
    R"("size64":4294967296,"target":"old\udcff","target_base64":"b2xk/w==","xattrs":"ab)" +
    kZeros + R"(","selinux":"system_u:object_r:bin_t:s0","sha256":")" + kZeros + R"(0f")";

TEST(JsonReport, WatchedValuesFollowEachListedEntryOfAnImageThatHoldsThem) {
  ChangeLists lists;
  lists.addedList = {file("/t/new", 3)};
  lists.deletedList = {file("/t/old", 7)};
  // A pair whose stored fields are equal (a size above 4 GiB is stored as 4 GiB - 1),
  // and one whose stored size differs as well as the watched one.
  lists.changedList = {file("/t/big", 4294967295u), file("/t/big", 4294967295u), file("/t/s", 1),
                       file("/t/s", 2)};
  Watched before = watched_values();
  Watched after = before;
  after.mode = 0104755;
  after.links = 2;
  after.size = 5368709120;
  after.label = "x";
  Watched small = before;
  small.size = 1;
  Watched small_after = small;
  small_after.size = 2;
  // An entry the walk could not stat, that is not a link, not labelled, not hashed.
  Watched bare;
  bare.have = kHaveXattrs;
  lists.watched.added.reset(kEveryWord);
  ASSERT_TRUE(lists.watched.added.append(bare));
  lists.watched.deleted.reset(kWatchOwner);  // the previous image held owner alone
  ASSERT_TRUE(lists.watched.deleted.append(before));
  lists.watched.previous.reset(kEveryWord);
  ASSERT_TRUE(lists.watched.previous.append(before) && lists.watched.previous.append(small));
  lists.watched.current.reset(kEveryWord);
  ASSERT_TRUE(lists.watched.current.append(after) && lists.watched.current.append(small_after));
  lists.watched.differs = {kWatchMode | kWatchInode | kWatchSize | kWatchXattrs, kWatchSize};
  JsonOutcome outcome{"z.cfg", "/i", 0, 3, &lists, nullptr, nullptr};
  const std::string text = document(outcome);

  const std::string nulls =
      R"("uid":null,"gid":null,"mode":null,"device":null,"inode":null,"links":null,)"
      R"("ctime":null,"mtime":null,"size64":null,"target":null,"xattrs":"0)" +
      std::string(63, '0') + R"(","selinux":null,"sha256":null)";
  std::string changed_after = kWatchedMembers;
  changed_after.replace(changed_after.find(R"("100755")"), 8, R"("104755")");
  changed_after.replace(changed_after.find(R"("links":1)"), 9, R"("links":2)");
  changed_after.replace(changed_after.find("4294967296"), 10, "5368709120");
  changed_after.replace(changed_after.find("system_u:object_r:bin_t:s0"), 26, "x");
  std::string small_members = kWatchedMembers;
  small_members.replace(small_members.find("4294967296"), 10, "1");
  std::string small_after_members = kWatchedMembers;
  small_after_members.replace(small_after_members.find("4294967296"), 10, "2");
  const std::string big = R"({"path":"/t/big","size":4294967295,"time":")" + std::string(kIso) +
                          R"(","attributes":"","crc":null,)";
  // An entry's object with more members at its end.
  const auto plus = [](const std::string& object, const std::string& members) {
    return object.substr(0, object.size() - 1) + "," + members + "}";
  };
  EXPECT_NE(std::string::npos,
            text.find(R"("added":[)" + plus(entry(R"("/t/new")", 3, "", "null"), nulls) +
                      R"(],"deleted":[)" +
                      plus(entry(R"("/t/old")", 7, "", "null"), R"("uid":0,"gid":0)") +
                      R"(],"changed":[{"path":"/t/big","differs":["mode","inode","size","xattrs"],)"
                      R"("previous":)" +
                      big + kWatchedMembers + R"(},"current":)" + big + changed_after +
                      R"(}},{"path":"/t/s","differs":["size"],"previous":)" +
                      plus(entry(R"("/t/s")", 1, "", "null"), small_members) + R"(,"current":)" +
                      plus(entry(R"("/t/s")", 2, "", "null"), small_after_members) + "}]"))
      << text;
}

TEST(JsonReport, WatchedWordsFollowTheStoredFieldsInDiffersEachNamedOnce) {
  EXPECT_EQ((std::vector<std::string_view>{"size", "time", "owner", "ctime", "sha512"}),
            changed_fields(
                file("/f", 1),
                [] {
                  FileEntry e = file("/f", 2);
                  e.wr_time = kTime + 1;
                  return e;
                }(),
                kWatchSha512 | kWatchCtime | kWatchSize | kWatchOwner));
  EXPECT_EQ((std::vector<std::string_view>{"target"}),
            changed_fields(file("/f", 1), file("/f", 1), kWatchTarget));
  EXPECT_TRUE(changed_fields(file("/f", 1), file("/f", 1), 0).empty());
}

TEST(JsonReport, ALongDocumentGoesInPiecesAndStopsAtTheFirstRefusal) {
  ChangeLists lists;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) names.push_back("/t/file-with-a-long-name-" + std::to_string(i));
  for (const std::string& n : names) lists.addedList.push_back(file(n, 1));
  JsonOutcome outcome{"z.cfg", "/i", 0, names.size(), &lists, nullptr, nullptr};

  std::vector<size_t> pieces;
  std::string text;
  ASSERT_EQ(0, write_json_document(outcome, "h", 0, [&](std::string_view piece) {
              pieces.push_back(piece.size());
              text.append(piece);
              return 0;
            }));
  ASSERT_GT(pieces.size(), 2u);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LT(pieces[i], 64u * 1024 + 512);
  EXPECT_TRUE(
      text.ends_with("/t/file-with-a-long-name-1999\",\"size\":1,\"time\":\"" + std::string(kIso) +
                     "\",\"attributes\":\"\",\"crc\":null}],"
                     "\"deleted\":[],\"changed\":[],\"duplicates\":null,\"skipped\":[]}\n"));

  int calls = 0;
  EXPECT_EQ(ENOSPC, write_json_document(outcome, "h", 0, [&calls](std::string_view) {
              return ++calls == 2 ? ENOSPC : 0;
            }));
  EXPECT_EQ(2, calls);
}

class JsonReportFile : public ::testing::Test {
 protected:
  void SetUp() override { fake.add_dir("/r"); }
  Status write(const std::string& path) {
    return writejsonreport(fake, fake, fake, fake, fake, path, outcome);
  }
  std::string expected() { return document(outcome); }
  // The names in /r besides `keep`: temporary files left behind would show here.
  std::vector<std::string> others(const std::string& keep) {
    std::vector<std::string> names;
    EXPECT_EQ(0, fake.list_names("/r/", names));
    std::erase(names, keep);
    return names;
  }

  FakePlatform fake;
  ChangeLists lists{{file("/t/new", 3)}, {}, {}, {}, {}, {}};
  JsonOutcome outcome{"z.cfg", "/i", 0, 1, &lists, nullptr, nullptr};
};

TEST_F(JsonReportFile, ARegularFileIsReplacedInOneStepKeepingItsPermissions) {
  fake.add_file("/r/out.json", "old document").mode = 0600;
  const uint64_t old_inode = fake.nodes.at("/r/out.json").inode;
  ASSERT_FALSE(write("/r/out.json").failed());
  EXPECT_EQ(expected(), fake.bytes_of("/r/out.json"));
  EXPECT_EQ(0600u, fake.nodes.at("/r/out.json").mode);
  EXPECT_NE(old_inode, fake.nodes.at("/r/out.json").inode);
  EXPECT_EQ(std::vector<std::string>{"/r/.out.json.zantor-tmp-000001 -> /r/out.json"}, fake.renames);
  EXPECT_TRUE(others("out.json").empty());

  // None there yet: private to the run's user whatever the umask, in the current
  // directory for a bare name.
  fake.umask = 0;
  ASSERT_FALSE(write("fresh.json").failed());
  EXPECT_EQ(expected(), fake.bytes_of("fresh.json"));
  EXPECT_EQ(0600u, fake.nodes.at("fresh.json").mode);
}

TEST_F(JsonReportFile, AFifoADeviceOrALinkIsWrittenWhereItLeadsAndNeverReplaced) {
  fake.add_fifo("/r/fifo");
  fake.add_file("/r/target.json", std::string(100000, 'x'));
  fake.add_link("/r/link.json", "/r/target.json");
  for (const char* path : {"/r/fifo", "/r/link.json"}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(write(path).failed());
  }
  EXPECT_TRUE(fake.nodes.at("/r/fifo").special);
  EXPECT_EQ(expected(), fake.bytes_of("/r/fifo"));
  EXPECT_EQ("/r/target.json", fake.nodes.at("/r/link.json").link);
  EXPECT_EQ(expected(), fake.bytes_of("/r/target.json"));  // emptied first
  EXPECT_TRUE(fake.renames.empty());

  // The process's own standard output: the document follows what the run printed.
  fake.add_link("/dev/stdout", "/proc/self/fd/1");
  fake.stdout_paths.insert("/dev/stdout");
  fake.out("Scaning for duplicates...\n");
  ASSERT_FALSE(write("/dev/stdout").failed());
  EXPECT_EQ("Scaning for duplicates...\n" + expected(), fake.output);

  // A link that leads nowhere makes no file where it points.
  fake.add_link("/r/dangling", "/r/nowhere.json");
  EXPECT_EQ("\nError #2 (No such file or directory) on JSON report writing /r/dangling",
            write("/r/dangling").text());
  EXPECT_FALSE(fake.has("/r/nowhere.json"));
}

TEST_F(JsonReportFile, AFailureAtAnyStepEndsTheRunAndLeavesTheOldFileAlone) {
  struct Case {
    const char* what;
    const char* path;
    std::function<void(FakePlatform&)> arrange;
    std::string text;
  } cases[] = {
      {"looking", "/r/out.json", [](FakePlatform& f) { f.fail_lstat["/r/out.json"] = EIO; },
       "\nError #5 (Input/output error) on JSON report writing /r/out.json"},
      {"creating", "/r/out.json", [](FakePlatform& f) { f.fail_open["/r/"] = EACCES; },
       "\nError #13 (Permission denied) on JSON report writing /r/out.json"},
      {"writing", "/r/out.json", [](FakePlatform& f) { f.fail_write_after = 10; },
       "\nError #28 (No space left on device) on JSON report writing /r/out.json"},
      {"flushing", "/r/out.json", [](FakePlatform& f) { f.fail_sync = EIO; },
       "\nError #5 (Input/output error) on JSON report writing /r/out.json"},
      {"closing", "/r/out.json", [](FakePlatform& f) { f.fail_close = EDQUOT; },
       "\nError #122 (Disk quota exceeded) on JSON report writing /r/out.json"},
      {"renaming", "/r/out.json", [](FakePlatform& f) { f.fail_rename["/r/out.json"] = EXDEV; },
       "\nError #18 (Invalid cross-device link) on JSON report renaming /r/out.json"},
      {"a name shown escaped", "/r/out\n.json",
       [](FakePlatform& f) { f.fail_lstat["/r/out\n.json"] = EIO; },
       "\nError #5 (Input/output error) on JSON report writing /r/out\\012.json"},
      {"opening a FIFO", "/r/fifo", [](FakePlatform& f) { f.fail_open["/r/fifo"] = EACCES; },
       "\nError #13 (Permission denied) on JSON report writing /r/fifo"},
      {"writing a FIFO", "/r/fifo", [](FakePlatform& f) { f.fail_write["/r/fifo"] = EPIPE; },
       "\nError #32 (Broken pipe) on JSON report writing /r/fifo"},
      {"a directory", "/r", [](FakePlatform&) {},
       "\nError #21 (Is a directory) on JSON report writing /r"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_file("/r/out.json", "old document");
    fake.add_fifo("/r/fifo");
    c.arrange(fake);
    EXPECT_EQ(c.text, write(c.path).text());
    EXPECT_EQ("old document", fake.bytes_of("/r/out.json"));
    EXPECT_EQ((std::vector<std::string>{"fifo"}), others("out.json"));
  }
}

}  // namespace
}  // namespace zantor
