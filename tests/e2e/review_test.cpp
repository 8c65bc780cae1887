// BASELINE end to end: the baseline a run creates, what stays pending run after run until
// zantor --accept or --accept-all takes it, the exit status while anything is pending;
// SIGN: the signature every run checks before it writes anything, and the private key
// that appears in no file and no output; the image's lock, and a killed --accept.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "codec/baseline.h"
#include "codec/formats.h"
#include "e2e_util.h"

namespace zantor::e2e {
namespace {

bool holds(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The paths the pending section of a run's (or --pending's) output lists, each once.
std::set<std::string> pending_in(const std::string& out) {
  std::set<std::string> paths;
  const size_t from = out.find("\nNot accepted yet since ");
  if (from == std::string::npos) return paths;
  const size_t to = out.find("\nPending since ", from);
  size_t at = out.find('\n', from + 1) + 1;
  while (at < to) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    // The console's lines begin with their kind, the report's are under headings.
    if (line.empty() || line.starts_with("Files ") || line.starts_with("    ")) continue;
    std::string path = line;
    if (line[0] & 0x80) {
      // A changed pair: the report's box drawing before each path, the console's second
      // line of the pair, which names no path of its own.
      const size_t slash = line.find('/');
      if (slash == std::string::npos || line.substr(0, slash).find(':') != std::string::npos)
        continue;
      path = line.substr(slash);
    }
    if (line == "  configuration changed since the baseline was accepted") {
      paths.insert("(config)");
      continue;
    }
    for (const char* prefix : {"  Added: ", "Deleted: ", "Changed: "})
      if (line.starts_with(prefix)) path = line.substr(9);
    path.erase(path.find(' '));
    paths.insert(path);
  }
  return paths;
}

// The count the summary line gives; -1 without one.
int pending_count(const std::string& out) {
  const size_t at = out.find("\nPending since ");
  if (at == std::string::npos) return -1;
  const size_t colon = out.find(": ", at);
  return std::atoi(out.c_str() + colon + 2);
}

class ReviewTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("t/sub"));
    write_bytes(path("t/a"), "alpha");
    write_bytes(path("t/b"), "beta");
    write_bytes(path("t/sub/c"), "gamma");
    baseline = path("base.znt");
  }
  std::string cfg_text(const std::string& lines) const {
    return "DBNAME " + path("z.idx") + "\nSCAN " + path("t") + "/*\nCHANGESTATUS 3\nBASELINE " +
           baseline + "\nREPORT " + path("report.txt") + "\nJSONREPORT " + path("report.json") +
           "\nEVENTLOG " + path("events.log") + "\n" + lines;
  }
  std::string cfg() { return config(cfg_text(extra)); }
  RunResult run() { return run_zantor({cfg()}, dir_); }
  RunResult accept(std::vector<std::string> args) {
    args.insert(args.begin(), cfg());
    args.insert(args.begin(), "--accept");
    return run_zantor(args, dir_);
  }
  RunResult accept_all(std::vector<std::string> args = {}) {
    args.insert(args.begin(), cfg());
    args.insert(args.begin(), "--accept-all");
    return run_zantor(args, dir_);
  }
  std::string p(const std::string& relative) const { return path(relative); }
  std::string baseline;
  std::string extra;
};

TEST_F(ReviewTest, FirstRunCreatesTheBaselineAsAnImageWithItsTrailer) {
  RunResult r = run();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(holds(r.out, "New image created.\nBaseline created.\n")) << r.out;
  EXPECT_EQ(0, pending_count(r.out)) << r.out;
  const std::string bytes = read_bytes(baseline);
  ASSERT_GT(bytes.size(), kImageHeaderSize + kBaselineTrailerSize);
  EXPECT_EQ(kImageBaseline, static_cast<uint8_t>(bytes[kImageFlagsOffset]));
  // The image's own bytes, then the trailer.
  std::string image = read_bytes(path("z.idx"));
  image[kImageFlagsOffset] = static_cast<char>(kImageBaseline);
  EXPECT_EQ(image, bytes.substr(0, bytes.size() - kBaselineTrailerSize));
  BaselineTrailer trailer;
  ASSERT_TRUE(decode_trailer(bytes.substr(bytes.size() - kBaselineTrailerSize), trailer));
  EXPECT_FALSE(trailer.is_signed);
  EXPECT_EQ(sha256_of(read_bytes(path("zantor.cfg"))), trailer.config);
  EXPECT_EQ(0600u, mode_of(baseline));
  // zantor-dump reads it as it reads an image.
  RunResult d = run_dump({"--check", baseline}, dir_);
  EXPECT_EQ(0, d.status) << d.out;
  d = run_dump({baseline}, dir_);
  EXPECT_TRUE(d.out.starts_with("Baseline accepted ")) << d.out;
  EXPECT_TRUE(holds(d.out, "Z, not signed.\n")) << d.out;
  write_bytes(baseline, bytes.substr(0, bytes.size() - 1));
  EXPECT_NE(0, run_dump({"--check", baseline}, dir_).status);
  EXPECT_EQ(1, run().status);
}

// One review case: what changes in the tree before a run, what is accepted after it, and
// what stays pending on the run after that.
struct ReviewCase {
  const char* name;
  std::string extra;                                   // configuration lines
  std::function<void(const std::string& dir)> change;  // before the run
  std::set<std::string> pending;                       // pending after the run
  std::vector<std::string> accept;                     // --accept's patterns; {"*ALL*"}
  std::function<void(const std::string& dir)> again;   // after the run, before accepting
  int accept_status = 0;
  std::set<std::string> left;  // pending on the next run
};

void PrintTo(const ReviewCase& c, std::ostream* os) { *os << c.name; }

class ReviewTable : public ReviewTest, public ::testing::WithParamInterface<ReviewCase> {};

TEST_P(ReviewTable, WhatStaysPending) {
  const ReviewCase& c = GetParam();
  extra = c.extra;
  ASSERT_EQ(0, run().status);
  c.change(dir_);
  RunResult r = run();
  ASSERT_EQ(c.pending.empty() ? 0 : 3, r.status) << r.out;
  std::set<std::string> expected;
  for (const std::string& e : c.pending) expected.insert(e == "(config)" ? e : path(e));
  EXPECT_EQ(expected, pending_in(r.out)) << r.out;
  EXPECT_EQ(static_cast<int>(expected.size()), pending_count(r.out)) << r.out;
  // The report has the same section; the JSON report and the end event the count.
  EXPECT_EQ(expected, pending_in(read_bytes(path("report.txt"))));
  EXPECT_TRUE(holds(read_bytes(path("report.json")),
                    "\"count\":" + std::to_string(expected.size()) + ","));
  EXPECT_TRUE(holds(read_bytes(path("events.log")),
                    "\"pending\":" + std::to_string(expected.size()) + ",\"status\":"));
  // The next run, with nothing accepted, lists it again: the mail comes again.
  RunResult twice = run();
  EXPECT_EQ(r.status, twice.status);
  EXPECT_EQ(expected, pending_in(twice.out)) << twice.out;
  // --pending says the same without a walk.
  RunResult listed = run_zantor({"--pending", cfg()}, dir_);
  EXPECT_EQ(expected, pending_in(listed.out)) << listed.out;
  EXPECT_EQ(r.status, listed.status);

  if (c.again) c.again(dir_);
  const std::string before = read_bytes(baseline);
  std::vector<std::string> patterns;
  for (const std::string& a : c.accept) patterns.push_back(a.starts_with("*") ? a : path(a));
  RunResult a = c.accept == std::vector<std::string>{"*ALL*"} ? accept_all() : accept(patterns);
  EXPECT_EQ(c.accept_status, a.status) << a.out;
  if (c.accept_status != 0) {
    EXPECT_TRUE(holds(a.out, "Nothing pending matches")) << a.out;
    EXPECT_EQ(before, read_bytes(baseline));
  }
  std::set<std::string> left;
  for (const std::string& e : c.left) left.insert(e == "(config)" ? e : path(e));
  RunResult next = run();
  EXPECT_EQ(left, pending_in(next.out)) << next.out;
  EXPECT_EQ(left.empty() ? 0 : 3, next.status) << next.out;
}

void put(const std::string& file, const std::string& bytes) { write_bytes(file, bytes); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewTable,
    ::testing::Values(
        ReviewCase{"OneOfTwoByName", "",
                   [](const std::string& d) {
                     put(d + "/t/a", "alpha, longer");
                     put(d + "/t/d", "new");
                   },
                   {"t/a", "t/d"}, {"t/d"}, {}, 0, {"t/a"}},
        ReviewCase{"OneOfTwoByWildcardInAnyCase", "",
                   [](const std::string& d) {
                     put(d + "/t/a", "alpha, longer");
                     put(d + "/t/sub/e", "new");
                   },
                   {"t/a", "t/sub/e"}, {"*/SUB/*"}, {}, 0, {"t/a"}},
        ReviewCase{"AcceptAll", "",
                   [](const std::string& d) {
                     put(d + "/t/a", "alpha, longer");
                     put(d + "/t/d", "new");
                   },
                   {"t/a", "t/d"}, {"*ALL*"}, {}, 0, {}},
        ReviewCase{"APathNotPendingChangesNothing", "",
                   [](const std::string& d) { put(d + "/t/a", "alpha, longer"); },
                   {"t/a"}, {"t/b"}, {}, 1, {"t/a"}},
        ReviewCase{"ChangedAgainAfterTheRunStaysPending", "",
                   [](const std::string& d) { put(d + "/t/a", "alpha, longer"); },
                   {"t/a"}, {"t/a"},
                   [](const std::string& d) { put(d + "/t/a", "alpha, longer still"); }, 0,
                   {"t/a"}},
        ReviewCase{"DeletedAndAddedAccepted", "",
                   [](const std::string& d) {
                     ASSERT_EQ(0, ::unlink((d + "/t/b").c_str()));
                     put(d + "/t/sub/f", "new");
                   },
                   {"t/b", "t/sub/f"}, {"t/b", "t/sub/f"}, {}, 0, {}},
        ReviewCase{"WatchedPropertyPendingAndAccepted", "WATCH mode\n",
                   [](const std::string& d) {
                     ASSERT_EQ(0, ::chmod((d + "/t/b").c_str(), 0600));
                   },
                   {"t/b"}, {"t/b"}, {}, 0, {}}),
    [](const ::testing::TestParamInfo<ReviewCase>& param) { return std::string(param.param.name); });

TEST_F(ReviewTest, WatchedLinesArePendingInTheListingsLayout) {
  extra = "WATCH mode\n";
  ASSERT_EQ(0, run().status);
  ASSERT_EQ(0, ::chmod(path("t/b").c_str(), 0600));
  ASSERT_EQ(3, run().status);
  RunResult r = run();
  const std::string pending = r.out.substr(r.out.find("\nNot accepted yet since "));
  EXPECT_TRUE(holds(pending, "\n    mode 0644 -> 0600\n")) << r.out;
  RunResult a = accept({path("t/b")});
  EXPECT_EQ(0, a.status) << a.out;
  EXPECT_TRUE(holds(a.out, "Accepted: " + path("t/b") + "\n")) << a.out;
  // The "accepted" event, to the event log.
  const std::string events = read_bytes(path("events.log"));
  EXPECT_TRUE(holds(events, "{\"event\":\"accepted\",")) << events;
  EXPECT_TRUE(holds(events, "\"count\":1,\"configuration_accepted\":false,\"paths\":[\"" +
                                path("t/b") + "\"]}\n"))
      << events;
  EXPECT_TRUE(holds(events, "\"user\":\"")) << events;
}

// The JSON report's "pending" and the events ("end" with its count, "accepted") against
// the schemas of the repository, by an independent validator.
TEST_F(ReviewTest, PendingAndAcceptedFitTheSchemas) {
  extra = "WATCH mode\n";
  ASSERT_EQ(0, run().status);
  write_bytes(path("t/a"), "alpha, longer");
  write_bytes(path("t/d"), "new");
  ASSERT_EQ(0, ::chmod(path("t/b").c_str(), 0600));
  ASSERT_EQ(0, ::unlink(path("t/sub/c").c_str()));
  ASSERT_EQ(3, run().status);
  ASSERT_EQ(0, accept({path("t/d")}).status);
  const char* check = R"py(
import json, sys
import jsonschema
report, event = (json.load(open(sys.argv[1] + "/schema/zantor-%s.schema.json" % k)) for k in ("report", "event"))
doc = json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator(report).validate(doc)
p = doc["pending"]
assert (p["count"], len(p["added"]), len(p["deleted"]), len(p["changed"])) == (4, 1, 1, 2), p
kinds = []
for line in open(sys.argv[3]):
    e = json.loads(line)
    jsonschema.Draft202012Validator(event).validate(e)
    kinds.append(e["event"])
    if e["event"] == "end" and not e["first_run"]:
        assert e["pending"] == 4, e
assert kinds[-1] == "accepted", kinds
print("ok")
)py";
  RunResult v = run_program("/usr/bin/python3",
                            {"-c", check, ZANTOR_SOURCE_DIR, path("report.json"), path("events.log")},
                            dir_);
  EXPECT_EQ(0, v.status) << v.out << v.err;
  EXPECT_EQ("ok\n", v.out);
}

// A dry run writes no baseline, and ends as the run would; the metrics give the pending
// count and the baseline's date.
TEST_F(ReviewTest, ADryRunWritesNoBaselineAndTheMetricsTellWhatIsPending) {
  RunResult dry = run_zantor({"--dry-run", cfg()}, dir_);
  EXPECT_EQ(0, dry.status) << dry.out;
  EXPECT_TRUE(holds(dry.out, "Baseline not created (dry run).\n")) << dry.out;
  EXPECT_FALSE(file_exists(baseline));
  extra = "METRICS " + path("zantor.prom") + "\n";
  ASSERT_EQ(0, run().status);
  const std::string bytes = read_bytes(baseline);
  struct stat before {};
  ASSERT_EQ(0, ::stat(baseline.c_str(), &before));
  write_bytes(path("t/d"), "new");
  dry = run_zantor({"--dry-run", cfg()}, dir_);
  EXPECT_EQ(3, dry.status) << dry.out;
  EXPECT_EQ((std::set<std::string>{path("t/d")}), pending_in(dry.out));
  struct stat after {};
  ASSERT_EQ(0, ::stat(baseline.c_str(), &after));
  EXPECT_EQ(bytes, read_bytes(baseline));
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  ASSERT_EQ(3, run().status);
  const std::string metrics = read_bytes(path("zantor.prom"));
  EXPECT_TRUE(holds(metrics, "\nzantor_pending_changes{config=\"" + path("zantor.cfg") + "\"} 1\n"))
      << metrics;
  BaselineTrailer trailer;
  ASSERT_TRUE(decode_trailer(bytes.substr(bytes.size() - kBaselineTrailerSize), trailer));
  EXPECT_TRUE(holds(metrics, "\nzantor_baseline_timestamp_seconds{config=\"" + path("zantor.cfg") +
                                 "\"} " + std::to_string(trailer.accepted) + "\n"))
      << metrics;
}

TEST_F(ReviewTest, ALinkAtTheBaselinePathIsFollowedAsTheImagesIs) {
  make_dirs(path("store"));
  ASSERT_EQ(0, ::symlink(path("store/real.znt").c_str(), path("link.znt").c_str()));
  baseline = path("link.znt");
  ASSERT_EQ(0, run().status);
  EXPECT_TRUE(file_exists(path("store/real.znt")));
  write_bytes(path("t/d"), "new");
  EXPECT_EQ(3, run().status);
  EXPECT_EQ(0, accept_all().status);
  EXPECT_EQ(0, run().status);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(path("link.znt").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link stays; the file it leads to is replaced
  EXPECT_EQ((std::vector<std::string>{"real.znt"}), list_dir(path("store")));
}

// Pending follows the rules of change detection path by path: what IGNORE takes away for a
// path is never pending for it, by a run or by --pending.
TEST_F(ReviewTest, WhatIgnoreTakesAwayIsNotPending) {
  extra = "IGNORE */t/a size time\n";
  ASSERT_EQ(0, run().status);
  write_bytes(path("t/a"), "alpha, longer");
  write_bytes(path("t/b"), "beta, longer");
  RunResult r = run();
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_EQ((std::set<std::string>{path("t/b")}), pending_in(r.out)) << r.out;
  RunResult listed = run_zantor({"--pending", cfg()}, dir_);
  EXPECT_EQ((std::set<std::string>{path("t/b")}), pending_in(listed.out)) << listed.out;
}

TEST_F(ReviewTest, BaselineRefusedWhereTheRunWritesOtherFiles) {
  for (const std::string& where : {path("z.idx"), path("z.idx.lock"), path("zantor.cfg"),
                                   path("report.txt"), path("events.log")}) {
    SCOPED_TRACE(where);
    baseline = where;
    RunResult r = run();
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(holds(r.out, "BASELINE is ")) << r.out;
  }
}

TEST_F(ReviewTest, AcceptWaitsForNoRunThatHoldsTheLock) {
  ASSERT_EQ(0, run().status);
  write_bytes(path("t/d"), "new");
  ASSERT_EQ(3, run().status);
  const std::string before = read_bytes(baseline);
  const int fd = ::open(path("z.idx.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  RunResult a = accept_all();
  EXPECT_EQ(1, a.status);
  EXPECT_TRUE(holds(a.out, "is in use by another zantor run.")) << a.out;
  EXPECT_EQ(before, read_bytes(baseline));
  ::close(fd);
  EXPECT_EQ(0, accept_all().status);
  EXPECT_EQ(0, run().status);
}

TEST_F(ReviewTest, KilledAcceptLeavesTheOldOrTheNewBaselineWhole) {
  for (int d = 0; d < 20; ++d) {
    make_dirs(path("t/d" + std::to_string(d)));
    for (int f = 0; f < 200; ++f)
      write_bytes(path("t/d" + std::to_string(d) + "/f" + std::to_string(f)), "x");
  }
  ASSERT_EQ(0, run().status);
  const std::string cfg_arg = cfg();
  int kept = 0, replaced = 0;
  for (int k = 0; k < 24; ++k) {
    SCOPED_TRACE(k);
    write_bytes(path("t/marker" + std::to_string(k)), "m");
    ASSERT_EQ(3, run().status);
    const std::string old = read_bytes(baseline);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn_program(ZANTOR_BINARY, {"--accept-all", cfg_arg}, dir_, null_fd, null_fd);
    ::close(null_fd);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(500 * k));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read_bytes(baseline);
    if (now == old) {
      ++kept;
    } else {
      ++replaced;
      // Whole: the next run reads it, and nothing is pending.
      EXPECT_TRUE(holds(now, "marker" + std::to_string(k)));
    }
    RunResult next = run();
    EXPECT_EQ(now == old ? 3 : 0, next.status) << next.out;
    if (now == old) {
      ASSERT_EQ(0, accept_all().status);
    }
    // No temporary file of the baseline is left once a run has come after.
    for (const std::string& name : list_dir(dir_)) EXPECT_FALSE(holds(name, ".zantor-tmp-")) << name;
  }
  // Kills before and after the rename, on most machines; either way the file was whole.
  RecordProperty("kept", kept);
  RecordProperty("replaced", replaced);
  EXPECT_GT(kept + replaced, 0);
}

// --- SIGN ---------------------------------------------------------------------------------

// The bytes of a PEM file's body, decoded.
std::string pem_der(const std::string& pem) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("-----")) body += line;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : body) {
    const size_t v = kDigits.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

class SignTest : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    make_dirs(path("keys"));
    RunResult k = run_zantor({"--keygen", path("keys/priv.pem"), path("keys/pub.pem")}, dir_);
    ASSERT_EQ(0, k.status) << k.out;
    outputs += k.out;
    extra = "SIGN " + path("keys/pub.pem") + "\n";
    RunResult first = run();
    outputs += first.out;
    ASSERT_EQ(0, first.status) << first.out;
    EXPECT_TRUE(holds(first.out, "No baseline " + baseline +
                                     " yet: zantor --accept-all --key PRIVATE @"))
        << first.out;
    EXPECT_FALSE(file_exists(baseline));
    RunResult a = accept_all({"--key", path("keys/priv.pem")});
    outputs += a.out;
    ASSERT_EQ(0, a.status) << a.out;
    RunResult second = run();
    outputs += second.out;
    ASSERT_EQ(0, second.status) << second.out;
  }
  // Every file the runs write, as it is now.
  std::string written() const {
    return read_bytes(path("z.idx")) + "|" + read_bytes(path("report.txt")) + "|" +
           read_bytes(path("report.json")) + "|" + read_bytes(path("diffdata.znt")) + "|" +
           read_bytes(path("events.log")) + "|" + ::testing::PrintToString(list_dir(dir_));
  }
  std::string outputs;  // everything the program printed
};

TEST_F(SignTest, KeysAndTheSignedBaseline) {
  EXPECT_EQ(0600u, mode_of(path("keys/priv.pem")));
  EXPECT_EQ(0644u, mode_of(path("keys/pub.pem")));
  // Never over a file that is there.
  const std::string priv = read_bytes(path("keys/priv.pem"));
  RunResult again = run_zantor({"--keygen", path("keys/priv.pem"), path("keys/other.pem")}, dir_);
  EXPECT_EQ(1, again.status);
  EXPECT_EQ(priv, read_bytes(path("keys/priv.pem")));
  EXPECT_FALSE(file_exists(path("keys/other.pem")));
  const std::string bytes = read_bytes(baseline);
  BaselineTrailer trailer;
  ASSERT_TRUE(decode_trailer(bytes.substr(bytes.size() - kBaselineTrailerSize), trailer));
  EXPECT_TRUE(trailer.is_signed);
  EXPECT_TRUE(holds(run_dump({baseline}, dir_).out,
                    "Z, signed (Ed25519): a run with SIGN checks the signature, not zantor-dump.\n"));
}

TEST_F(SignTest, AFlippedByteAnywhereStopsTheRunBeforeAnythingIsWritten) {
  const std::string good = read_bytes(baseline);
  const std::string files = written();
  for (size_t at : {size_t{3}, kImageLastIndexOffset, kImageHeaderSize + 5, good.size() / 2,
                    good.size() - kBaselineTrailerSize + 10, good.size() - kBaselineTrailerSize + 20,
                    good.size() - kBaselineTrailerSize + 60, good.size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    write_bytes(baseline, bad);
    RunResult r = run();
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(holds(r.out, "The baseline " + baseline + " ")) << r.out;
    EXPECT_EQ(files, written());
  }
  write_bytes(baseline, good);
  EXPECT_EQ(0, run().status);
}

TEST_F(SignTest, StrippedSignatureOrTrailerStopsTheRun) {
  const std::string good = read_bytes(baseline);
  const std::string files = written();
  BaselineTrailer trailer;
  ASSERT_TRUE(decode_trailer(good.substr(good.size() - kBaselineTrailerSize), trailer));
  trailer.is_signed = false;
  trailer.signature = {};
  trailer.public_key = {};
  write_bytes(baseline, good.substr(0, good.size() - kBaselineTrailerSize) + encode_trailer(trailer));
  RunResult r = run();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(holds(r.out, "The baseline " + baseline + " has no signature")) << r.out;
  std::string image = good.substr(0, good.size() - kBaselineTrailerSize);
  write_bytes(baseline, image);
  r = run();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(holds(r.out, "The baseline " + baseline + " is damaged")) << r.out;
  image[kImageFlagsOffset] = 0;  // an image alone
  write_bytes(baseline, image);
  r = run();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(holds(r.out, "The baseline " + baseline + " is an image, not a baseline")) << r.out;
  EXPECT_EQ(files, written());
}

TEST_F(SignTest, AnotherKeysBaselineOrAReplacedPublicKeyStopsTheRun) {
  ASSERT_EQ(0, run_zantor({"--keygen", path("keys/priv2.pem"), path("keys/pub2.pem")}, dir_).status);
  const std::string files = written();
  const std::string pub = read_bytes(path("keys/pub.pem"));
  // The public key replaced by another.
  write_bytes(path("keys/pub.pem"), read_bytes(path("keys/pub2.pem")));
  RunResult r = run();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(holds(r.out, "was signed with another key than SIGN")) << r.out;
  EXPECT_EQ(files, written());
  // --accept with the old private key is refused: it is not SIGN's.
  RunResult a = accept({"--key", path("keys/priv.pem"), "*"});
  EXPECT_EQ(1, a.status);
  EXPECT_TRUE(holds(a.out, "is not the one of SIGN")) << a.out;
  // A baseline signed with another key than SIGN's.
  write_bytes(path("keys/pub.pem"), pub);
  extra = "SIGN " + path("keys/pub2.pem") + "\n";
  ASSERT_EQ(0, accept_all({"--key", path("keys/priv2.pem")}).status);
  extra = "SIGN " + path("keys/pub.pem") + "\n";
  r = run();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(holds(r.out, "was signed with another key than SIGN")) << r.out;
}

TEST_F(SignTest, AnEditedConfigurationIsPendingUntilAccepted) {
  extra += "; edited after the acceptance\n";
  RunResult r = run();
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_EQ((std::set<std::string>{"(config)"}), pending_in(r.out)) << r.out;
  EXPECT_TRUE(holds(read_bytes(path("report.json")), "\"configuration_changed\":true")) << r.out;
  // Not by a pattern of other paths; by the configuration's path.
  EXPECT_EQ(1, accept({"--key", path("keys/priv.pem"), "*/T/A"}).status);
  RunResult a = accept({"--key", path("keys/priv.pem"), path("zantor.cfg")});
  EXPECT_EQ(0, a.status) << a.out;
  EXPECT_TRUE(holds(a.out, "Accepted: configuration changed since the baseline was accepted\n"));
  EXPECT_EQ(0, run().status);
}

TEST_F(SignTest, AnEncryptedKeyWithoutATerminalIsRefused) {
  RunResult k = run_program("/usr/bin/openssl",
                            {"genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass",
                             "pass:secret phrase", "-out", path("keys/enc.pem")},
                            dir_);
  ASSERT_EQ(0, k.status) << k.err;
  ASSERT_EQ(0, ::chmod(path("keys/enc.pem").c_str(), 0600));
  write_bytes(path("t/new"), "n");
  ASSERT_EQ(3, run().status);
  const std::string before = read_bytes(baseline);
  RunResult a = accept_all({"--key", path("keys/enc.pem")});
  EXPECT_EQ(1, a.status);
  EXPECT_TRUE(holds(a.out, "is encrypted, and there is no terminal to ask its passphrase on"))
      << a.out;
  EXPECT_EQ(before, read_bytes(baseline));
}

TEST_F(SignTest, ThePrivateKeyIsInNoFileAndNoOutput) {
  // A review loop more: a change, accepted, listed.
  write_bytes(path("t/new"), "n");
  RunResult r = run();
  outputs += r.out;
  RunResult a = accept({"--key", path("keys/priv.pem"), path("t/new")});
  outputs += a.out;
  ASSERT_EQ(0, a.status) << a.out;
  outputs += run_zantor({"--pending", "--json", cfg()}, dir_).out;
  outputs += run().out;
  const std::string pem = read_bytes(path("keys/priv.pem"));
  const std::string der = pem_der(pem);
  ASSERT_EQ(48u, der.size());           // PKCS#8 of an Ed25519 key
  const std::string raw = der.substr(16);  // the 32 bytes of the key itself
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find('\n'));
  std::vector<std::string> secrets = {pem, body, der, raw, body.substr(20, 24)};
  auto clean = [&](const std::string& what, const std::string& bytes) {
    for (const std::string& s : secrets) EXPECT_FALSE(holds(bytes, s)) << what;
  };
  clean("output", outputs);
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!f.is_regular_file() || f.path() == path("keys/priv.pem")) continue;
    clean(f.path().string(), read_bytes(f.path().string()));
  }
}

}  // namespace
}  // namespace zantor::e2e
