// The JSON report on real trees: the document validated against the schema in the
// repository by an independent validator (Python's jsonschema), read back and laid out
// as the console lists a run, and compared with the console listing of the same run
// byte for byte; and where the document goes: a regular file replaced in one step, a
// link, a FIFO and standard output written in place and never replaced.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Validates the document in the file argv[2] against the schema argv[1], checks that its
// counts are the lengths of its lists, and prints, NUL-separated, the lines the console
// shows for it without a terminal in the C locale: the change listing, the duplicate
// lines, and the walk's messages. Paths go back to their bytes by surrogateescape.
constexpr const char* kCheck = R"py(
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
doc = json.loads(open(sys.argv[2], "rb").read().decode("ascii"))
jsonschema.Draft202012Validator(schema).validate(doc)

c = doc["counts"]
for key in ("added", "deleted", "changed"):
    assert (doc[key] is None) == doc["first_run"], key
    assert c[key] == (None if doc[key] is None else len(doc[key])), key
if doc["duplicates"] is None:
    assert c["duplicates"] is None and c["duplicate_groups"] is None
else:
    assert c["duplicate_groups"] == len(doc["duplicates"])
    assert c["duplicates"] == sum(len(g) for g in doc["duplicates"])
assert c["skipped"] == len(doc["skipped"])

def raw(s):
    return s.encode("utf-8", "surrogateescape")

def line(prefix, e):
    t = e["time"]
    stamp = b"%4d-%02d-%02d%4d:%02d:%02d" % (int(t[5:7]), int(t[8:10]), int(t[0:4]) % 100,
                                           int(t[11:13]), int(t[14:16]), int(t[17:19]))
    return (prefix + raw(e["path"]).ljust(40) + b" " + str(e["size"]).encode().ljust(8) + b" " +
            stamp + b" " + (e["crc"] or "00000000").encode() + b"\n")

listing = b"".join(line(b"  Added: ", e) for e in doc["added"] or [])
listing += b"".join(line(b"Deleted: ", e) for e in doc["deleted"] or [])
for ch in doc["changed"] or []:
    assert ch["path"] == ch["previous"]["path"] == ch["current"]["path"]
    listing += line(b"Changed: ", ch["previous"])
    listing += line(b"\xc0" + b"\xc4" * 6 + b": ", ch["current"])
dupes = b"".join(line(b"", e) for g in doc["duplicates"] or [] for e in g)
walk = b""
for s in doc["skipped"]:
    if s["error"] is None:
        walk += b"\nSkipped (path longer than 255 characters): " + raw(s["path"])
    else:
        walk += (b"\nSCAN directory cannot be read: " + raw(s["path"]) + b" (" +
                 s["error"].encode() + b")")
sys.stdout.buffer.write(b"\0".join([listing, dupes, walk]))
)py";

constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30
constexpr long long kT2 = 1700467200;  // 2023-11-20 08:00:00

// What the console shows for a document, as kCheck lays it out.
struct Console {
  std::string listing, dupes, walk;
};

class JsonReportEndToEnd : public TempDirTest {
 protected:
  // The C locale, whatever the environment: the bracket glyphs are code page 437 bytes
  // and columns count bytes.
  void SetUp() override {
    if (!file_exists(kPython))
      GTEST_SKIP() << kPython << " is missing: the JSON report cannot be validated here";
    TempDirTest::SetUp();
    locale_.emplace("C");
  }
  void TearDown() override {
    if (dir_.empty()) return;  // skipped
    locale_.reset();
    TempDirTest::TearDown();
  }
  std::optional<ScopedLocale> locale_;

  std::string tree(const std::string& relative = "") const { return path("tree/" + relative); }
  void put(const std::string& relative, const std::string& bytes, long long mtime = kT1) {
    std::string full = tree(relative);
    make_dirs(full.substr(0, full.rfind('/')));
    write_bytes(full, bytes);
    set_mtime(full, mtime);
  }
  std::string setup(const std::string& json_path, const std::string& extra = "") {
    return config("DBNAME " + path("zantor.idx") + "\nSCAN " + tree() + "*\n" + extra +
                  "JSONREPORT " + json_path + "\n");
  }

  // Validates the document in `file` and lays it out as the console would; fails the
  // test when the document is not valid.
  Console check(const std::string& file) {
    RunResult r = run_program(
        kPython, {"-c", kCheck, ZANTOR_SOURCE_DIR "/schema/zantor-report.schema.json", file}, dir_);
    EXPECT_EQ(0, r.status) << r.err;
    Console c;
    size_t first = r.out.find('\0'), second = r.out.find('\0', first + 1);
    if (second == std::string::npos) {
      ADD_FAILURE() << "no layout from " << file;
      return c;
    }
    c.listing = r.out.substr(0, first);
    c.dupes = r.out.substr(first + 1, second - first - 1);
    c.walk = r.out.substr(second + 1);
    return c;
  }
};

TEST_F(JsonReportEndToEnd, EveryKindOfChangeValidatedAndListedAsTheConsoleListsIt) {
  put("attr.txt", "attr");
  put("crc.txt", "abcd");
  put("gone.txt", "gone!");
  put("keep.txt", "keep");
  put("size.txt", "size");
  put("time.txt", "time");
  put("d1/dup.txt", "one");
  put("d2/dup.txt", "two");
  put("d3/dup.txt", "six");
  put("a/same", "");
  put("b/same", "");
  const std::string long_name = std::string(200, 'd') + "/" + std::string(60, 'f');
  put(long_name, "x");
  const std::string cfg =
      setup(path("out.json"), "CRCSCAN *\nDUPESCAN\n");

  RunResult first = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, first.status) << first.out;
  const std::string doc1 = read_bytes(path("out.json"));
  Console c1 = check(path("out.json"));
  EXPECT_NE(std::string::npos,
            doc1.find(R"("first_run":true,"files_scanned":11,"counts":{"added":null,)"
                      R"("deleted":null,"changed":null,"duplicates":5,"duplicate_groups":2,)"
                      R"("skipped":1},"added":null,"deleted":null,"changed":null,)"))
      << doc1;
  EXPECT_EQ("", c1.listing);
  EXPECT_TRUE(first.out.ends_with("New image created.\nScaning for duplicates...\n" + c1.dupes +
                                  "Exit OK - Errorlevel 0"))
      << first.out;
  EXPECT_EQ("\nSkipped (path longer than 255 characters): " + tree(long_name), c1.walk);
  EXPECT_NE(std::string::npos, first.out.find("Scanning " + c1.walk + "\nSorting...\n"));

  // Every kind of change, and names that are and are not UTF-8.
  ::chmod(tree("attr.txt").c_str(), 0444);
  put("crc.txt", "abce");
  ::unlink(tree("gone.txt").c_str());
  put("size.txt", "size, longer", kT2);
  set_mtime(tree("time.txt"), kT2);
  put("caf\xc3\xa9.txt", "new");
  put("raw\xff.txt", "new");

  RunResult second = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, second.status) << second.out;
  const std::string doc2 = read_bytes(path("out.json"));
  Console c2 = check(path("out.json"));
  EXPECT_NE(std::string::npos,
            doc2.find(R"("first_run":false,"files_scanned":12,"counts":{"added":2,"deleted":1,)"
                      R"("changed":4,"duplicates":5,"duplicate_groups":2,"skipped":1},)"))
      << doc2;
  // The document's lists, laid out as the console lays them out, are the console's lines.
  EXPECT_TRUE(second.out.ends_with("Comparing...\n" + c2.listing + "Scaning for duplicates...\n" +
                                   c2.dupes + "Exit OK - Errorlevel 0"))
      << second.out << "\n---\n"
      << c2.listing << c2.dupes;
  EXPECT_EQ(c1.dupes, c2.dupes);
  EXPECT_EQ(c1.walk, c2.walk);
  EXPECT_NE(std::string::npos, c2.listing.find("  Added: " + tree("raw\xff.txt")));
  for (const auto& [name, differs] :
       {std::pair<std::string, std::string>{"attr.txt", R"(["attributes"])"},
        {"crc.txt", R"(["crc"])"},
        {"size.txt", R"(["size","time","crc"])"},
        {"time.txt", R"(["time"])"}})
    EXPECT_NE(std::string::npos,
              doc2.find(R"({"path":")" + tree(name) + R"(","differs":)" + differs))
        << name;
  EXPECT_NE(std::string::npos, doc2.find(R"({"path":")" + tree("caf\\u00e9.txt") + "\""));
  EXPECT_NE(std::string::npos, doc2.find(R"({"path":")" + tree("raw\\udcff.txt") + "\""));
}

TEST_F(JsonReportEndToEnd, ARegularFileIsReplacedInOneStepAndARefusedRunLeavesItAlone) {
  put("a.txt", "a");
  const std::string cfg = setup(path("out.json"));
  write_bytes(path("out.json"), "old document");
  ::chmod(path("out.json").c_str(), 0640);
  struct stat before;
  ASSERT_EQ(0, ::stat(path("out.json").c_str(), &before));

  // Another run holds the image: nothing is written, not even the JSON report.
  int lock = ::open(path("zantor.idx.lock").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_EQ(0, ::flock(lock, LOCK_EX));
  RunResult refused = run_zantor({cfg}, dir_);
  ::close(lock);
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("old document", read_bytes(path("out.json")));

  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  check(path("out.json"));
  struct stat after;
  ASSERT_EQ(0, ::lstat(path("out.json").c_str(), &after));
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(0640u, after.st_mode & 0777);
  EXPECT_EQ((std::vector<std::string>{"diffdata.znt", "out.json", "tree", "zantor.cfg",
                                      "zantor.idx", "zantor.idx.lock"}),
            list_dir(dir_));
}

TEST_F(JsonReportEndToEnd, ALinkAFifoAndStandardOutputAreWrittenInPlaceAndNeverReplaced) {
  put("a.txt", "a");

  // A link: the file it leads to is written (emptied first), the link stays.
  write_bytes(path("target.json"), std::string(200000, 'x'));
  ASSERT_EQ(0, ::symlink(path("target.json").c_str(), path("link.json").c_str()));
  ASSERT_EQ(0, run_zantor({setup(path("link.json"))}, dir_).status);
  struct stat st;
  ASSERT_EQ(0, ::lstat(path("link.json").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  check(path("target.json"));

  // A FIFO: written for the program reading it, and still a FIFO afterwards.
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  std::string from_fifo;
  std::thread reader([&] {
    int fd = ::open(path("fifo").c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      from_fifo.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  });
  RunResult fifo = run_zantor({setup(path("fifo"))}, dir_);
  // Should the run not have opened the FIFO, the reader still waits: let it go.
  if (int fd = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  reader.join();
  EXPECT_EQ(0, fifo.status) << fifo.out;
  ASSERT_EQ(0, ::lstat(path("fifo").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  write_bytes(path("from-fifo.json"), from_fifo);
  check(path("from-fifo.json"));

  // Standard output, here a regular file: the document stands in its place among the
  // messages, and none of them is overwritten.
  RunResult out = run_zantor({setup("/dev/stdout")}, dir_);
  EXPECT_EQ(0, out.status) << out.out;
  const size_t doc = out.out.find("{\"program\":\"zantor\"");
  ASSERT_NE(std::string::npos, doc) << out.out;
  EXPECT_TRUE(out.out.starts_with("Zantor version 0.9.9."));
  EXPECT_TRUE(out.out.substr(0, doc).ends_with("Comparing...\n")) << out.out;
  EXPECT_TRUE(out.out.ends_with("}\nExit OK - Errorlevel 0")) << out.out;
  write_bytes(
      path("from-stdout.json"),
      out.out.substr(doc, out.out.size() - doc - std::string("Exit OK - Errorlevel 0").size()));
  check(path("from-stdout.json"));
}

}  // namespace
}  // namespace zantor::e2e
