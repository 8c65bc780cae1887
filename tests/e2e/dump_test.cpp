// zantor-dump end to end, on files that zantor wrote on real trees: the exact text, the
// JSON Lines parsed back by an independent reader (Python's json module) and compared
// with what the test made, every name's bytes back through JSON, and --check on damaged
// files by the same verdict as zantor's loader.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e_util.h"
#include "util/file_bytes.h"
#include "util/text.h"

namespace zantor::e2e {
namespace {

using testing::hex;
using testing::image_header;

constexpr const char* kPython = "/usr/bin/python3";

// Reads JSON Lines from the file named by its argument and prints each object again,
// keys sorted, with the path replaced by the hexadecimal form of its bytes. Fails on a
// line that is not ASCII or not JSON.
constexpr const char* kCanonical = R"(
import json, sys
for line in open(sys.argv[1], "rb"):
    obj = json.loads(line.decode("ascii"))
    if obj["path"] is not None:
        obj["path"] = obj["path"].encode("utf-8", "surrogateescape").hex()
    print(json.dumps(obj, sort_keys=True, separators=(",", ":")))
)";

// The canonical form of an image entry, as kCanonical prints it.
std::string image_object(const std::string& file, const std::string& path, int size,
                         const std::string& time, const std::string& attributes,
                         const std::string& crc) {
  return R"({"attributes":")" + attributes + R"(","crc":)" +
         (crc.empty() ? std::string("null") : "\"" + crc + "\"") + R"(,"file":")" + file +
         R"(","path":")" + hex(path) + R"(","section":"image","size":)" + std::to_string(size) +
         R"(,"time":")" + time + "\"}\n";
}

std::string list_object(const std::string& file, const std::string& section,
                        const std::string& path) {
  return R"({"file":")" + file + R"(","path":")" + hex(path) + R"(","section":")" + section +
         "\"}\n";
}

class DumpTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("t"));
    make_dirs(path("db"));
  }

  void file(const std::string& relative, const std::string& bytes, long long mtime) {
    write_bytes(path(relative), bytes);
    set_mtime(path(relative), mtime);
  }

  RunResult run_zantor_on_tree(const std::string& extra = "") {
    return run_zantor(
        {config("SCAN " + path("t") + "/*\nDBNAME " + path("db/z.idx") + "\n" + extra)},
        path("db"));
  }

  // Parses `jsonl` with Python and gives its canonical form.
  std::string canonical(const std::string& jsonl) {
    write_bytes(path("out.jsonl"), jsonl);
    RunResult r = run_program(kPython, {"-c", kCanonical, path("out.jsonl")}, dir_);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
  }
};

constexpr long long kDay1 = 1733059815;  // 2024-12-01T13:30:15Z, stored as :14
constexpr long long kDay2 = 1733146216;  // 2024-12-02T13:30:16Z

TEST_F(DumpTest, WhatTheProgramWroteAsTextAndAsJson) {
  make_dirs(path("t/docs"));
  make_dirs(path("t/x"));
  file("t/.h", "hidden", kDay1);
  file("t/a.txt", "alpha\n", kDay1);
  ::chmod(path("t/a.txt").c_str(), 0444);
  file("t/docs/b.txt", "beta\n", kDay1);
  file("t/docs/c.txt", "gone\n", kDay1);
  file("t/docs/e.txt", "one\n", kDay1);
  file("t/x/b.txt", "beta\n", kDay1);
  const std::string cfg = "CRCSCAN *.TXT\nDUPESCAN\n";
  RunResult r = run_zantor_on_tree(cfg);
  ASSERT_EQ(0, r.status) << r.out;

  // A first run: no changes were looked for.
  r = run_dump({"diffdata.znt"}, path("db"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "Added: not listed (the run had no previous image)\n"
      "Deleted: not listed (the run had no previous image)\n"
      "Changed: not listed (the run had no previous image)\n"
      "Duplicates: 2 files\n"
      "  " +
          path("t/docs/b.txt") +
          "\n"
          "  " +
          path("t/x/b.txt") + "\n",
      r.out);

  ::unlink(path("t/docs/c.txt").c_str());
  file("t/docs/e.txt", "two!\n", kDay2);
  file("t/new1.txt", "n1\n", kDay2);
  file("t/new2.dat", "n2\n", kDay2);
  r = run_zantor_on_tree(cfg);
  ASSERT_EQ(0, r.status) << r.out;

  const std::string t1 = "2024-12-01T13:30:14Z", t2 = "2024-12-02T13:30:16Z";
  r = run_dump({"z.idx", "diffdata.znt"}, path("db"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "==> z.idx <==\n"
      "         6  " +
          t1 + "  h     -         " + path("t/.h") + "\n" + "         6  " + t1 +
          "  r     9f606eec  " + path("t/a.txt") + "\n" + "         5  " + t1 +
          "  -     e6e3a775  " + path("t/docs/b.txt") + "\n" + "         5  " + t2 +
          "  -     135959d7  " + path("t/docs/e.txt") + "\n" + "         3  " + t2 +
          "  -     9b80d194  " + path("t/new1.txt") + "\n" + "         3  " + t2 +
          "  -     -         " + path("t/new2.dat") + "\n" + "         5  " + t1 +
          "  -     e6e3a775  " + path("t/x/b.txt") + "\n" +
          "\n"
          "==> diffdata.znt <==\n"
          "Added: 2 files\n"
          "  " +
          path("t/new1.txt") + "\n" + "  " + path("t/new2.dat") + "\n" +
          "Deleted: 1 file, whose name is not stored\n"
          "Changed: 1 file\n"
          "  " +
          path("t/docs/e.txt") + "\n" +
          "Duplicates: 2 files\n"
          "  " +
          path("t/docs/b.txt") + "\n" + "  " + path("t/x/b.txt") + "\n",
      r.out);

  r = run_dump({"--json", "z.idx", "diffdata.znt"}, path("db"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  EXPECT_EQ(image_object("z.idx", path("t/.h"), 6, t1, "h", "") +
                image_object("z.idx", path("t/a.txt"), 6, t1, "r", "9f606eec") +
                image_object("z.idx", path("t/docs/b.txt"), 5, t1, "", "e6e3a775") +
                image_object("z.idx", path("t/docs/e.txt"), 5, t2, "", "135959d7") +
                image_object("z.idx", path("t/new1.txt"), 3, t2, "", "9b80d194") +
                image_object("z.idx", path("t/new2.dat"), 3, t2, "", "") +
                image_object("z.idx", path("t/x/b.txt"), 5, t1, "", "e6e3a775") +
                list_object("diffdata.znt", "added", path("t/new1.txt")) +
                list_object("diffdata.znt", "added", path("t/new2.dat")) +
                R"({"file":"diffdata.znt","path":null,"section":"deleted"})"
                "\n" +
                list_object("diffdata.znt", "changed", path("t/docs/e.txt")) +
                list_object("diffdata.znt", "duplicates", path("t/docs/b.txt")) +
                list_object("diffdata.znt", "duplicates", path("t/x/b.txt")),
            canonical(r.out));

  // Both files are sound.
  r = run_dump({"--check", "z.idx", "diffdata.znt"}, path("db"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(DumpTest, EveryNameComesBackAsItsBytesThroughJson) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  const std::vector<std::string> names = {
      "ascii.txt",
      "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",  // UTF-8, up to four bytes
      "latin1 caf\xe9",                            // not UTF-8
      "cp437 \xc0\xc4\xc4",                        // not UTF-8 either
      "surrogate \xed\xb2\x80",                    // UTF-8 form of U+DC80: not UTF-8
      "cut \xe2\x94",                              // a sequence cut short
      "ctl \x01\x1b[2J\x7f",                       // control bytes
      "q\"b\\s",                                   // quote and backslash
  };
  for (const std::string& name : names) file("t/" + name, "x", kDay1);
  ASSERT_EQ(0, run_zantor_on_tree().status);

  RunResult r = run_dump({"--json", "z.idx"}, path("db"));
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> sorted;
  for (const std::string& name : names) sorted.push_back(path("t/" + name));
  std::sort(sorted.begin(), sorted.end());  // bytes compare as unsigned, as the image sorts
  std::string expected;
  for (const std::string& p : sorted)
    expected += image_object("z.idx", p, 1, "2024-12-01T13:30:14Z", "", "");
  EXPECT_EQ(expected, canonical(r.out));

  // As text, the control bytes and the backslash are escaped, everything else is kept.
  r = run_dump({"z.idx"}, path("db"));
  EXPECT_NE(std::string::npos, r.out.find("  " + path("t/ctl \\001\\033[2J\\177") + "\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  " + path("t/q\"b\\\\s") + "\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  " + path("t/latin1 caf\xe9") + "\n")) << r.out;
}

TEST_F(DumpTest, CheckGivesTheVerdictOfTheProgramsLoader) {
  const std::string rec(17, '\0');
  struct Case {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"magic alone", std::string("ZANTOR\0", 7)},
      {"shorter than the header", image_header(-1).substr(0, 60)},
      {"last index -2", image_header(-2)},
      {"shorter than its records", image_header(2) + rec + rec},
      {"last index 0x7fffffff", image_header(0x7fffffff) + rec},
      {"no names section", image_header(1) + rec + rec},
      {"a name running past the end", image_header(1) + rec + rec + "\x02" "ab" "\x09" "cd"},
      {"bytes after the last name", image_header(0) + rec + "\x01" "a" + "junk"},
      {"names out of order", image_header(1) + rec + rec + "\x01" "b" "\x01" "a"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.what);
    write_bytes(path("db/z.idx"), c.bytes);
    RunResult r = run_dump({"--check", "z.idx"}, path("db"));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zantor-dump: z.idx: damaged image file (cut short or inconsistent)\n", r.err);
    // zantor refuses the same file, and leaves it as it was.
    r = run_zantor_on_tree();
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(
        r.out.ends_with(" is a damaged zantor database.  Delete it or restore it from a backup."))
        << r.out;
    EXPECT_EQ(c.bytes, read_bytes(path("db/z.idx")));
  }

  // A change data file the program wrote, then damaged.
  ::unlink(path("db/z.idx").c_str());
  write_bytes(path("t/a"), "a");
  ASSERT_EQ(0, run_zantor_on_tree().status);
  write_bytes(path("t/b"), "b");
  write_bytes(path("t/c"), "c");
  ASSERT_EQ(0, run_zantor_on_tree().status);  // two added files: their names are stored
  const std::string diffdata = read_bytes(path("db/diffdata.znt"));
  ASSERT_EQ(94u + 2 * (1 + path("t/b").size()), diffdata.size());
  std::string three = diffdata;
  three[18] = 2;  // three added files, two names
  struct {
    const char* what;
    std::string bytes;
    std::string reason;
  } changes[] = {
      {"as written", diffdata, ""},
      {"cut in the header", diffdata.substr(0, 50), "shorter than its header"},
      {"cut in the last name", diffdata.substr(0, diffdata.size() - 1),
       "the names end before the header says"},
      {"a name too many", diffdata + "\x01x", "bytes after the last name"},
      {"a name too few", three, "the names end before the header says"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    write_bytes(path("db/d.znt"), c.bytes);
    RunResult r = run_dump({"--check", "d.znt"}, path("db"));
    EXPECT_EQ(c.reason.empty() ? 0 : 1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(
        c.reason.empty() ? "" : "zantor-dump: d.znt: damaged change data file: " + c.reason + "\n",
        r.err);
  }
}

TEST_F(DumpTest, APipeIsRefusedRatherThanMisread) {
  // The header is read first and the file again after it: a pipe gives its bytes once.
  write_bytes(path("t/a"), "a");
  ASSERT_EQ(0, run_zantor_on_tree().status);
  RunResult r =
      run_program("/bin/bash", {"-c", std::string(ZANTOR_DUMP_BINARY) + " <(cat db/z.idx)"}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(
      r.err.ends_with(": not the same when read again (a pipe, or a file being replaced)\n"))
      << r.err;
}

}  // namespace
}  // namespace zantor::e2e
