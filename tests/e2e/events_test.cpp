// The event log on real trees: every line validated against the schema in the repository
// by an independent validator (Python's jsonschema) and compared with the JSON report of
// the same run; path_base64 giving the raw bytes back; two runs appending to one file at
// once; FIFOs with and without a reader; standard output; and a log that cannot be
// written, which keeps the image so that the next run sends the same changes again, and
// one on a full disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Validates every line of the event log argv[2] against the schema argv[1]; checks each
// run's events (start first, end last, one identifier, one host and image, path_base64
// exactly where a path is not UTF-8 and its bytes those of the path); with a JSON report
// argv[3], checks that the last run's events are that report's entries, member for
// member. Prints the number of events of each run, in the order the runs started.
constexpr const char* kCheck = R"py(
import base64, json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
data = open(sys.argv[2], "rb").read()
assert data.endswith(b"\n"), "the log ends in a newline"
runs = {}
for line in data[:-1].split(b"\n"):
    event = json.loads(line.decode("ascii"))
    validator.validate(event)
    runs.setdefault(event["run"], []).append(event)

for events in runs.values():
    assert events[0]["event"] == "start" and events[-1]["event"] == "end"
    assert all(e["event"] not in ("start", "end") for e in events[1:-1])
    for e in events:
        assert (e["host"], e["image"]) == (events[0]["host"], events[0]["image"])
        if "path" not in e:
            continue
        raw = e["path"].encode("utf-8", "surrogateescape")
        try:
            raw.decode("utf-8")
            text = True
        except UnicodeDecodeError:
            text = False
        assert ("path_base64" in e) != text, e
        if not text:
            assert base64.b64decode(e["path_base64"], validate=True) == raw

if len(sys.argv) > 3:
    doc = json.loads(open(sys.argv[3], "rb").read().decode("ascii"))
    events = list(runs.values())[-1]
    own = ("event", "run", "host", "event_time", "image", "path_base64", "group")
    def items(kind):
        return [{k: v for k, v in e.items() if k not in own} for e in events if e["event"] == kind]
    start, end = events[0], events[-1]
    assert (start["host"], start["image"], start["configuration"], start["event_time"]) == (
        doc["host"], doc["image"], doc["configuration"], doc["start"])
    for kind in ("added", "deleted", "changed"):
        assert items(kind) == (doc[kind] or []), kind
    assert items("skipped") == doc["skipped"]
    groups = []
    for e in events:
        if e["event"] == "duplicate":
            if e["group"] > len(groups):
                assert e["group"] == len(groups) + 1
                groups.append([])
            groups[-1].append({k: v for k, v in e.items() if k not in own})
    assert groups == (doc["duplicates"] or [])
    assert all(end[k] == v for k, v in doc["counts"].items())
    assert (end["first_run"], end["files_scanned"]) == (doc["first_run"], doc["files_scanned"])
print(" ".join(str(len(events)) for events in runs.values()))
)py";

constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30
constexpr long long kT2 = 1700467200;  // 2023-11-20 08:00:00

const std::string kNotReplaced =
    "\nThe image was not replaced; the next run lists these changes again.";

class EventLogEndToEnd : public TempDirTest {
 protected:
  void SetUp() override {
    if (!file_exists(kPython))
      GTEST_SKIP() << kPython << " is missing: the events cannot be validated here";
    TempDirTest::SetUp();
  }

  std::string tree(const std::string& relative = "", const std::string& root = "tree") const {
    return path(root + "/" + relative);
  }
  void put(const std::string& full, const std::string& bytes, long long mtime = kT1) {
    make_dirs(full.substr(0, full.rfind('/')));
    write_bytes(full, bytes);
    set_mtime(full, mtime);
  }
  std::string setup(const std::string& log, const std::string& extra = "",
                    const std::string& root = "tree", const std::string& name = "zantor.cfg") {
    return config("DBNAME " + path(root + ".idx") + "\nSCAN " + tree("", root) + "*\n" + extra +
                      "EVENTLOG " + log + "\n",
                  name);
  }

  // Checks the log as kCheck does (with the JSON report `report` when given) and gives
  // the number of events of each run; fails the test when a check fails.
  std::string check(const std::string& log, const std::string& report = "") {
    std::vector<std::string> args = {"-c", kCheck,
                                     ZANTOR_SOURCE_DIR "/schema/zantor-event.schema.json", log};
    if (!report.empty()) args.push_back(report);
    RunResult r = run_program(kPython, args, dir_);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
  }
};

TEST_F(EventLogEndToEnd, EveryKindOfEventValidatesAndEqualsTheJsonReport) {
  put(tree("attr.txt"), "attr");
  put(tree("crc.txt"), "abcd");
  put(tree("gone.txt"), "gone!");
  put(tree("size.txt"), "size");
  put(tree("time.txt"), "time");
  put(tree("d1/dup.txt"), "one");
  put(tree("d2/dup.txt"), "two");
  put(tree(std::string(200, 'd') + "/" + std::string(60, 'f')), "x");
  const std::string cfg =
      setup(path("events.jsonl"), "CRCSCAN *\nDUPESCAN\nJSONREPORT " + path("out.json") + "\n");
  RunResult first = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_EQ(0600u, [&] {
    struct stat st {};
    ::stat(path("events.jsonl").c_str(), &st);
    return st.st_mode & 07777;
  }());
  EXPECT_EQ("5\n", check(path("events.jsonl"), path("out.json")));  // start, 2 dupes, skipped, end

  ::chmod(tree("attr.txt").c_str(), 0444);
  put(tree("crc.txt"), "abce");
  ::unlink(tree("gone.txt").c_str());
  put(tree("size.txt"), "size, longer", kT2);
  set_mtime(tree("time.txt"), kT2);
  for (const std::string name : {"caf\xc3\xa9.txt", "raw\xff.txt", "ctl\x01\x1b[7m.txt",
                                 "quote\"back\\slash.txt", "bad\xc3\x28utf.txt"})
    put(tree(name), "new");

  RunResult second = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, second.status) << second.out;
  // start, 5 added, 1 deleted, 4 changed, 2 duplicates, 1 skipped, end
  EXPECT_EQ("5 15\n", check(path("events.jsonl"), path("out.json")));
  const std::string log = read_bytes(path("events.jsonl"));
  EXPECT_NE(std::string::npos,
            log.find(R"("path":")" + tree("raw\\udcff.txt") + R"(","path_base64":")"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find(R"("path":")" + tree("ctl\\u0001\\u001b[7m.txt") + R"(","size":3,)"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find(R"("path":")" + tree("quote\\\"back\\\\slash.txt") + R"(","size":3,)"))
      << log;
}

// The lines go in batches of whole lines; a batch is one write, which a regular file
// opened for appending takes whole, and a pipe too as long as it holds at most
// kWholeWriteBytes: the FIFO's reader takes little at a time, so that both runs wait on
// a full pipe in the middle of their writes.
TEST_F(EventLogEndToEnd, TwoRunsAppendingToOneFileAtOnceNeverMixTheirLines) {
  // Long names make long lines; many of them keep both runs writing at the same time.
  constexpr int kFiles = 6000;
  const std::string padding(150, 'p');
  for (const char* root : {"a", "b"}) {
    make_dirs(tree("sub", root));
    for (int i = 0; i < kFiles; ++i)
      write_bytes(tree("sub/" + padding + std::to_string(i), root), "");
  }
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
    const std::string log = path(fifo ? "events.fifo" : "events.jsonl");
    const std::string cfg_a = setup(log, "", "a", "a.cfg");
    const std::string cfg_b = setup(log, "", "b", "b.cfg");
    ::unlink(path("a.idx").c_str());
    ::unlink(path("b.idx").c_str());
    if (fifo) {
      ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
    }
    // A first run of each with an empty tree, so that the next finds every file added.
    for (const char* root : {"a", "b"}) {
      const std::string empty =
          setup(path("first.jsonl"), "", std::string(root) + "-empty", "empty.cfg");
      make_dirs(tree("", std::string(root) + "-empty"));
      ASSERT_EQ(0, run_zantor({empty}, dir_).status);
      ASSERT_EQ(0, ::rename(path(std::string(root) + "-empty.idx").c_str(),
                            path(std::string(root) + ".idx").c_str()));
    }

    std::string received;
    std::atomic<bool> ended{false};
    std::thread reader;
    if (fifo) {
      const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      reader = std::thread([fd, &received, &ended] {
        char buffer[1000];
        for (;;) {
          const bool last = ended.load();
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
          } else if (last) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
      });
    }
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t a = spawn_program(ZANTOR_BINARY, {cfg_a}, dir_, null_fd, null_fd);
    const pid_t b = spawn_program(ZANTOR_BINARY, {cfg_b}, dir_, null_fd, null_fd);
    ::close(null_fd);
    for (pid_t pid : {a, b}) {
      int wstatus = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &wstatus, 0));
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    }
    if (fifo) {
      ended = true;
      reader.join();
      write_bytes(path("received.jsonl"), received);
    }
    // Every line whole: each parses and validates, and each run has all its events.
    const std::string counts = check(fifo ? path("received.jsonl") : log);
    EXPECT_EQ(std::to_string(kFiles + 2) + " " + std::to_string(kFiles + 2) + "\n", counts);
  }
}

TEST_F(EventLogEndToEnd, AFifoWithAReaderGetsTheLinesAndOneWithoutHoldsNoRunUp) {
  put(tree("a.txt"), "a");
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  const std::string cfg = setup(path("fifo"));

  // No reader: the run ends at once, the image is not made.
  RunResult r = run_bounded({cfg}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nError #6 (No such device or address) on event log writing " +
                              path("fifo") + kNotReplaced))
      << r.out;
  EXPECT_FALSE(file_exists(path("tree.idx")));

  // A reader open before the run: the lines fit in the pipe, read once the run ended.
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  r = run_bounded({cfg}, dir_);
  EXPECT_EQ(0, r.status) << r.out;
  std::string lines;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
    lines.append(buffer, static_cast<size_t>(n));
  ::close(reader);
  write_bytes(path("received.jsonl"), lines);
  EXPECT_EQ("2\n", check(path("received.jsonl")));
  EXPECT_TRUE(file_exists(path("tree.idx")));
}

TEST_F(EventLogEndToEnd, StandardOutputGetsTheLinesBeforeTheLastMessage) {
  put(tree("a.txt"), "a");
  RunResult r = run_zantor({setup("/dev/stdout")}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  const std::string before = "New image created.\n";
  const size_t start = r.out.find(before + "{\"event\":\"start\",");
  ASSERT_NE(std::string::npos, start) << r.out;
  ASSERT_TRUE(r.out.ends_with("\"status\":0}\nExit OK - Errorlevel 0")) << r.out;
  const size_t from = start + before.size();
  write_bytes(path("received.jsonl"), r.out.substr(from, r.out.rfind("Exit OK") - from));
  EXPECT_EQ("2\n", check(path("received.jsonl")));
}

TEST_F(EventLogEndToEnd, ALogThatCannotBeWrittenKeepsTheImageAndTheNextRunSendsTheChangesAgain) {
  put(tree("a.txt"), "a");
  const std::string good = setup(path("events.jsonl"));
  ASSERT_EQ(0, run_zantor({good}, dir_).status);
  const std::string image = read_bytes(path("tree.idx"));
  put(tree("b.txt"), "b");

  RunResult r = run_zantor({setup("/dev/full", "", "tree", "full.cfg")}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with(
      "\nError #28 (No space left on device) on event log writing /dev/full" + kNotReplaced))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  Added: " + tree("b.txt")));
  EXPECT_EQ(image, read_bytes(path("tree.idx")));

  r = run_zantor({good}, dir_);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("2 3\n", check(path("events.jsonl")));
  const std::string log = read_bytes(path("events.jsonl"));
  EXPECT_EQ(1u, count_of(log, R"({"event":"added",)"));
  EXPECT_NE(std::string::npos, log.find(R"("path":")" + tree("b.txt") + "\""));
  EXPECT_NE(image, read_bytes(path("tree.idx")));
}

// A file system that fills up part-way through a write: the system takes the part that
// fits and refuses the rest, and the message says why, as for any full disk.
TEST_F(EventLogEndToEnd, AFullDiskIsSaidAsSuchAndTheImageStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string full = path("full");
  make_dirs(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "mounting a tmpfs was refused: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  // One page of the sixteen left: the first lines fit, and a later write crosses its end.
  write_bytes(full + "/filler", std::string(60 * 1024, 'f'));
  put(tree("a.txt"), "a");
  const std::string log = full + "/events.jsonl";
  const std::string cfg = setup(log, "", "tree", "full.cfg");
  ASSERT_EQ(0, run_zantor({setup(path("first.jsonl"))}, dir_).status);
  const std::string image = read_bytes(path("tree.idx"));
  for (int i = 0; i < 40; ++i) put(tree("added-" + std::to_string(i) + std::string(100, 'x')), "");

  RunResult r = run_zantor({cfg}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\nError #28 (No space left on device) on event log writing " + log +
                              kNotReplaced))
      << r.out;
  EXPECT_EQ(image, read_bytes(path("tree.idx")));
  // Whole lines, then the one the disk cut short.
  const std::string written = read_bytes(log);
  EXPECT_EQ(4096u, written.size());
  size_t lines = 0;
  for (size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = written.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("{\"event\":") && line.ends_with("}")) << line;
    ++lines;
  }
  EXPECT_GT(lines, 1u);
  EXPECT_FALSE(written.ends_with("\n"));
}

TEST_F(EventLogEndToEnd, ALineCutShortEarlierStaysApartFromTheNextRunsLines) {
  put(tree("a.txt"), "a");
  const std::string cut = R"({"event":"added","run":"0f)";
  write_bytes(path("events.jsonl"), "{\"event\":\"end\"}\n" + cut);
  ASSERT_EQ(0, run_zantor({setup(path("events.jsonl"))}, dir_).status);
  const std::string log = read_bytes(path("events.jsonl"));
  const std::string before = "{\"event\":\"end\"}\n" + cut + "\n";
  ASSERT_TRUE(log.starts_with(before)) << log;
  write_bytes(path("received.jsonl"), log.substr(before.size()));
  EXPECT_EQ("2\n", check(path("received.jsonl")));
}

}  // namespace
}  // namespace zantor::e2e
