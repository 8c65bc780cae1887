// The run's events: the exact line of each kind, names that are not plain text, the
// event log's one write per line, and the run step that sends them before the commit.
#include "outputs/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "core/changes.h"
#include "fake/fake_platform.h"
#include "outputs/jsonreport.h"
#include "run/run.h"
#include "scan/walk.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::entry;
using testing::FakePlatform;
using testing::kEntryTime;

struct Event {
  std::string text;
  EventKind kind;
};

std::vector<Event> events_of(const JsonOutcome& outcome, FakePlatform& fake, int status = 0,
                             std::string_view host = "testhost") {
  std::vector<Event> events;
  Status s = make_events(outcome, "0123456789abcdef0123456789abcdef", host, status, fake,
                         [&](std::string_view text, EventKind kind) {
                           events.push_back({std::string(text), kind});
                           return Status::ok();
                         });
  EXPECT_FALSE(s.failed()) << s.text();
  return events;
}

// The members every event of the tests' runs begins with, after "event".
const std::string kHead = R"("run":"0123456789abcdef0123456789abcdef","host":"testhost",)"
                          R"("event_time":"2024-12-02T13:30:16Z","image":"/var/lib/z.idx",)";

TEST(Events, EveryKindInOrderWithItsExactText) {
  ChangeLists lists;
  lists.addedList = {entry("/t/new", 3)};
  lists.deletedList = {entry("/t/old", 7, 0x03 | ATTRIB_HAS_CRC, 0x0badf00d)};
  FileEntry before = entry("/t/c", 5, ATTRIB_HAS_CRC, 1);
  FileEntry after = entry("/t/c", 6, 0x01 | ATTRIB_HAS_CRC, 2);
  after.wr_time = kEntryTime + 1;
  lists.changedList = {before, after};
  std::vector<FileEntry> dupes = {entry("/a/x", 1), entry("/b/x", 1), entry("/a/y", 2),
                                  entry("/c/y", 2)};
  std::vector<SkippedPath> skipped = {{"/t/" + std::string(253, 'l'), SkipKind::kTooLong},
                                      {"/gone/", SkipKind::kScanUnreadable, ENOENT}};
  JsonOutcome outcome{"/etc/z.cfg", "/var/lib/z.idx", 1733146200, 9, &lists, &dupes, &skipped};
  FakePlatform fake;

  const std::vector<Event> events = events_of(outcome, fake, 3);
  const std::string entry_tail = R"("time":"2024-12-01T13:30:14Z",)";
  const std::vector<std::pair<EventKind, std::string>> want = {
      {EventKind::kStart,
       R"({"event":"start","run":"0123456789abcdef0123456789abcdef","host":"testhost",)"
       R"("event_time":"2024-12-02T13:30:00Z","image":"/var/lib/z.idx","program":"zantor",)"
       R"("version":"0.9.9","configuration":"/etc/z.cfg"})"},
      {EventKind::kAdded, R"({"event":"added",)" + kHead + R"("path":"/t/new","size":3,)" +
                              entry_tail + R"("attributes":"","crc":null})"},
      {EventKind::kDeleted, R"({"event":"deleted",)" + kHead + R"("path":"/t/old","size":7,)" +
                                entry_tail + R"("attributes":"rh","crc":"0badf00d"})"},
      {EventKind::kChanged,
       R"({"event":"changed",)" + kHead +
           R"("path":"/t/c","differs":["size","time","attributes","crc"],)"
           R"("previous":{"path":"/t/c","size":5,)" +
           entry_tail +
           R"("attributes":"","crc":"00000001"},)"
           R"("current":{"path":"/t/c","size":6,"time":"2024-12-01T13:30:16Z",)"
           R"("attributes":"r","crc":"00000002"}})"},
      {EventKind::kDuplicate, R"({"event":"duplicate",)" + kHead +
                                  R"("group":1,"path":"/a/x","size":1,)" + entry_tail +
                                  R"("attributes":"","crc":null})"},
      {EventKind::kDuplicate, R"({"event":"duplicate",)" + kHead +
                                  R"("group":1,"path":"/b/x","size":1,)" + entry_tail +
                                  R"("attributes":"","crc":null})"},
      {EventKind::kDuplicate, R"({"event":"duplicate",)" + kHead +
                                  R"("group":2,"path":"/a/y","size":2,)" + entry_tail +
                                  R"("attributes":"","crc":null})"},
      {EventKind::kDuplicate, R"({"event":"duplicate",)" + kHead +
                                  R"("group":2,"path":"/c/y","size":2,)" + entry_tail +
                                  R"("attributes":"","crc":null})"},
      {EventKind::kSkipped, R"({"event":"skipped",)" + kHead + R"("path":"/t/)" +
                                std::string(253, 'l') +
                                R"(","reason":"path longer than 255 characters","error":null})"},
      {EventKind::kSkipped, R"({"event":"skipped",)" + kHead +
                                R"("path":"/gone/","reason":"SCAN directory cannot be read",)"
                                R"("error":"No such file or directory"})"},
      {EventKind::kEnd, R"({"event":"end",)" + kHead +
                            R"("first_run":false,"files_scanned":9,"added":1,"deleted":1,)"
                            R"("changed":1,"duplicates":4,"duplicate_groups":2,"skipped":2,)"
                            R"("status":3})"},
  };
  ASSERT_EQ(want.size(), events.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, events[i].kind) << i;
    EXPECT_EQ(want[i].second, events[i].text);
  }
}

TEST(Events, AChangedEventCarriesTheJsonReportsItemWithTheWatchedValues) {
  ChangeLists lists;
  lists.addedList = {entry("/t/new", 3)};
  lists.changedList = {entry("/t/c", 5), entry("/t/c", 5)};
  Watched before;
  before.have = kHaveStat;
  before.mode = 0100755;
  Watched after = before;
  after.mode = 0104755;
  for (WatchTable* t : {&lists.watched.added, &lists.watched.previous, &lists.watched.current})
    t->reset(kWatchMode);
  ASSERT_TRUE(lists.watched.added.append(after));
  ASSERT_TRUE(lists.watched.previous.append(before));
  ASSERT_TRUE(lists.watched.current.append(after));
  lists.watched.differs = {kWatchMode};
  JsonOutcome outcome{"/etc/z.cfg", "/var/lib/z.idx", 1733146200, 2, &lists, nullptr, nullptr};
  FakePlatform fake;
  const std::vector<Event> events = events_of(outcome, fake);
  ASSERT_EQ(4u, events.size());

  const std::string entry_tail = R"("time":"2024-12-01T13:30:14Z","attributes":"","crc":null)";
  EXPECT_EQ(R"({"event":"added",)" + kHead + R"("path":"/t/new","size":3,)" + entry_tail +
                R"(,"mode":"104755"})",
            events[1].text);
  const std::string item = R"("path":"/t/c","differs":["mode"],)"
                           R"("previous":{"path":"/t/c","size":5,)" +
                           entry_tail + R"(,"mode":"100755"},"current":{"path":"/t/c","size":5,)" +
                           entry_tail + R"(,"mode":"104755"}})";
  EXPECT_EQ(R"({"event":"changed",)" + kHead + item, events[2].text);
  // The JSON report's item is the same.
  std::string text;
  ASSERT_EQ(0, write_json_document(outcome, "h", 0, [&text](std::string_view piece) {
              text.append(piece);
              return 0;
            }));
  EXPECT_NE(std::string::npos, text.find(R"("changed":[{)" + item + "]")) << text;
}

TEST(Events, AFirstRunWithoutDuplicateScanOrHostHasNullCounts) {
  std::vector<SkippedPath> none;
  JsonOutcome outcome{"z.cfg", "/i.idx", 1733146216, 4, nullptr, nullptr, &none};
  FakePlatform fake;
  const std::vector<Event> events = events_of(outcome, fake, 0, "");
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(R"({"event":"end","run":"0123456789abcdef0123456789abcdef","host":null,)"
            R"("event_time":"2024-12-02T13:30:16Z","image":"/i.idx","first_run":true,)"
            R"("files_scanned":4,"added":null,"deleted":null,"changed":null,"duplicates":null,)"
            R"("duplicate_groups":null,"skipped":0,"status":0})",
            events[1].text);
}

// A name's bytes: escaped in "path" as the JSON report escapes them, and given again in
// base64 only when they are not UTF-8 text; a link's target (WATCH target) alike, in
// "target" and "target_base64".
TEST(Events, NamesThatAreNotPlainTextKeepEveryByte) {
  const struct {
    const char* what;
    std::string name;
    std::string members;  // "path" and "path_base64" as written
  } cases[] = {
      {"not UTF-8", "/t/a\xff", R"("path":"/t/a\udcff","path_base64":"L3QvYf8=")"},
      {"a lone continuation byte and a truncated sequence", "/\x80\xc3",
       R"("path":"/\udc80\udcc3","path_base64":"L4DD")"},
      {"control bytes", std::string("/t/\x01\n\x7f", 6), R"("path":"/t/\u0001\n\u007f")"},
      {"quote and backslash", "/t/\"q\\b", R"("path":"/t/\"q\\b")"},
      {"UTF-8 text, beyond the first plane too", "/t/caf\xc3\xa9\xf0\x9f\x98\x80",
       R"("path":"/t/caf\u00e9\ud83d\ude00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeLists lists;
    lists.addedList = {entry(c.name, 1)};
    Watched link;
    link.have = kHaveTarget;
    link.target = c.name;
    lists.watched.added.reset(kWatchTarget);
    ASSERT_TRUE(lists.watched.added.append(link));
    std::vector<SkippedPath> skipped = {{c.name, SkipKind::kTooLong}};
    JsonOutcome outcome{"c", "/i", 0, 1, &lists, nullptr, &skipped};
    FakePlatform fake;
    const std::vector<Event> events = events_of(outcome, fake);
    ASSERT_EQ(4u, events.size());
    EXPECT_NE(std::string::npos, events[1].text.find(c.members + R"(,"size":1,)"))
        << events[1].text;
    std::string target = c.members;
    for (size_t at; (at = target.find(R"("path)")) != std::string::npos;)
      target.replace(at, 5, R"("target)");
    EXPECT_TRUE(events[1].text.ends_with(R"("crc":null,)" + target + "}")) << events[1].text;
    EXPECT_NE(std::string::npos, events[2].text.find(c.members + R"(,"reason":)"))
        << events[2].text;
  }
}

TEST(Events, TheFirstRefusalStopsThem) {
  ChangeLists lists;
  lists.addedList = {entry("/a", 1), entry("/b", 1)};
  JsonOutcome outcome{"c", "/i", 0, 2, &lists, nullptr, nullptr};
  FakePlatform fake;
  int handed = 0;
  Status s = make_events(outcome, "r", "h", 0, fake, [&](std::string_view, EventKind kind) {
    ++handed;
    return kind == EventKind::kAdded ? Status::failure("refused") : Status::ok();
  });
  EXPECT_EQ("refused", s.text());
  EXPECT_EQ(2, handed);  // start, the first added
}

// --- The event log -------------------------------------------------------------------------

TEST(EventLog, AppendsWholeLinesInBatchesThatAPipeTakesWhole) {
  FakePlatform fake;
  fake.add_file("/log/events.jsonl", "earlier line\n").mode = 0640;
  std::unique_ptr<EventDestination> log = event_log(fake, "/log/events.jsonl");
  // 50 lines of 100 bytes with their newlines, one of 5000, and 3 more of 100.
  const std::string small = "{\"event\":\"added\",\"path\":\"" + std::string(72, 's') + "\"}";
  const std::string large = "{\"event\":\"added\",\"path\":\"" + std::string(4972, 'l') + "\"}";
  ASSERT_EQ(99u, small.size());
  std::string expected = "earlier line\n";
  for (int i = 0; i < 54; ++i) {
    const std::string& line = i == 50 ? large : small;
    ASSERT_FALSE(log->deliver(line, EventKind::kAdded).failed());
    expected += line + "\n";
  }
  EXPECT_EQ(3u, fake.write_sizes["/log/events.jsonl"].size());  // the last three still held
  ASSERT_FALSE(log->finish().failed());
  EXPECT_EQ(expected, fake.bytes_of("/log/events.jsonl"));
  // As many whole lines as kWholeWriteBytes holds in each write; the batch goes before a
  // line that would not fit in it, and a line longer than a batch goes alone.
  EXPECT_EQ((std::vector<size_t>{4000, 1000, 5000, 300}), fake.write_sizes["/log/events.jsonl"]);
  EXPECT_EQ(0640u, fake.nodes.at("/log/events.jsonl").mode);
  EXPECT_EQ(1, std::count(fake.operations.begin(), fake.operations.end(),
                          "open_append /log/events.jsonl"));
  EXPECT_EQ(1,
            std::count(fake.operations.begin(), fake.operations.end(), "close /log/events.jsonl"));
}

TEST(EventLog, EachFailureNamesTheEventLog) {
  const struct {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string text;
  } cases[] = {
      {"open", [](FakePlatform& f) { f.fail_open["/log/e"] = ENXIO; },
       "\nError #6 (No such device or address) on event log writing /log/e"},
      {"write", [](FakePlatform& f) { f.fail_write["/log/e"] = ENOSPC; },
       "\nError #28 (No space left on device) on event log writing /log/e"},
      {"close", [](FakePlatform& f) { f.fail_close = EIO; },
       "\nError #5 (Input/output error) on event log writing /log/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.add_dir("/log");
    c.arrange(fake);
    std::unique_ptr<EventDestination> log = event_log(fake, "/log/e");
    Status s = log->deliver("{}", EventKind::kStart);
    if (!s.failed()) s = log->finish();
    EXPECT_EQ(c.text, s.text());
  }
}

// --- The run step ------------------------------------------------------------------------

class EventRunTest : public ::testing::Test {
 protected:
  const std::string image_path = "/opt/zantor/zantor.idx";

  void SetUp() override {
    fake.add_file("/t/a.txt", "a");
    fake.add_dir("/r");
  }
  void configure(const std::string& text) { fake.add_file("/opt/zantor/zantor.cfg", text); }
  int run_once() {
    fake.output.clear();
    fake.operations.clear();
    const char* argv[] = {"/opt/zantor/zantor"};
    return run(fake, 1, argv);
  }
  std::vector<std::string> lines(const std::string& path) const {
    std::vector<std::string> out;
    const std::string& text = fake.bytes_of(path);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  FakePlatform fake;
};

TEST_F(EventRunTest, EventsGoAfterTheJsonReportAndBeforeTheCommit) {
  configure("SCAN /t/*\nJSONREPORT /r/out.json\nEVENTLOG /r/events.jsonl\n");
  ASSERT_EQ(0, run_once()) << fake.output;
  fake.add_file("/t/b.txt", "b");
  fake.run_id = "ffffffffffffffffffffffffffffffff";
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_LT(fake.first_operation("rename_file /r/out.json"),
            fake.first_operation("open_append /r/events.jsonl"));
  ASSERT_NE(fake.operations.size(), fake.first_operation("rename_file " + image_path));
  EXPECT_LT(fake.first_operation("close /r/events.jsonl"),
            fake.first_operation("rename_file " + image_path));
  const std::vector<std::string> all = lines("/r/events.jsonl");
  ASSERT_EQ(5u, all.size());  // start and end of each run, and the added file between
  EXPECT_TRUE(all[2].starts_with(R"({"event":"start","run":"ffffffffffffffffffffffffffffffff")"))
      << all[2];
  EXPECT_NE(std::string::npos, all[3].find(R"("path":"/t/b.txt")")) << all[3];
  EXPECT_EQ(0600u, fake.nodes.at("/r/events.jsonl").mode);
}

TEST_F(EventRunTest, WithoutADestinationTheRunMakesNoEvents) {
  configure("SCAN /t/*\n");
  ASSERT_EQ(0, run_once()) << fake.output;
  EXPECT_EQ(fake.operations.size(), fake.first_operation("random_id"));
  EXPECT_EQ(fake.operations.size(), fake.first_operation("open_append"));
}

TEST_F(EventRunTest, AnEventLogThatFailsKeepsTheImageAndTheNextRunSendsTheSameChange) {
  const struct {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string message;
  } cases[] = {
      {"no reader", [](FakePlatform& f) { f.fail_open["/r/e"] = ENXIO; },
       "\nError #6 (No such device or address) on event log writing /r/e"},
      {"disk full", [](FakePlatform& f) { f.fail_write["/r/e"] = ENOSPC; },
       "\nError #28 (No space left on device) on event log writing /r/e"},
      {"no run identifier", [](FakePlatform& f) { f.fail_random_id = ENOSYS; },
       "\nError #38 (Function not implemented) on run identifier creation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    SetUp();
    configure("SCAN /t/*\nEVENTLOG /r/e\n");
    ASSERT_EQ(0, run_once()) << fake.output;
    const std::string baseline = fake.bytes_of(image_path);
    fake.nodes.erase("/r/e");
    fake.add_file("/t/new.txt", "new");

    c.arrange(fake);
    EXPECT_EQ(1, run_once());
    EXPECT_TRUE(fake.output.ends_with(
        c.message + "\nThe image was not replaced; the next run lists these changes again."))
        << fake.output;
    EXPECT_EQ(baseline, fake.bytes_of(image_path));

    fake.fail_open.clear();
    fake.fail_write.clear();
    fake.fail_random_id = 0;
    fake.nodes.erase("/r/e");
    EXPECT_EQ(0, run_once()) << fake.output;
    const std::vector<std::string> all = lines("/r/e");
    ASSERT_EQ(3u, all.size());
    EXPECT_NE(std::string::npos, all[1].find(R"({"event":"added",)")) << all[1];
    EXPECT_NE(std::string::npos, all[1].find(R"("path":"/t/new.txt")")) << all[1];
    EXPECT_NE(baseline, fake.bytes_of(image_path));
  }
}

}  // namespace
}  // namespace zantor
