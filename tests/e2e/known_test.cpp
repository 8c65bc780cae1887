// KNOWN end to end: the verdict lines of files a list of SHA-256 digests explains, on the
// console, in the report, the JSON report and the events, with and without HASH sha256;
// zantor-dump --sha256sum's list read back as KNOWN; zantor-dump --diff of two images
// the program wrote, and the images it refuses to compare.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "codec/digest.h"
#include "codec/sha256sum.h"
#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr long long kDay1 = 1733059815;  // 2024-12-01T13:30:15Z, stored as :14
constexpr long long kDay2 = 1733146216;  // 2024-12-02T13:30:16Z

// The sha256sum line of `bytes` under the name `path`.
std::string sum_line(const std::string& bytes, const std::string& path) {
  Digest digest(DigestKind::kSha256);
  digest.update(bytes);
  unsigned char out[kSha256Size];
  digest.finish(out);
  return sha256sum_line(out, path);
}

constexpr const char* kPython = "/usr/bin/python3";

// Validates the JSON report argv[3] and every line of the event log argv[4] against the
// schemas argv[1] and argv[2].
constexpr const char* kValidate = R"py(
import json, sys
import jsonschema
report, event = (jsonschema.Draft202012Validator(json.load(open(p))) for p in sys.argv[1:3])
report.validate(json.load(open(sys.argv[3])))
for line in open(sys.argv[4]):
    event.validate(json.loads(line))
)py";

// What the run printed between "Comparing..." and its last line.
std::string listing(const std::string& out) {
  const size_t from = out.find("Comparing...\n");
  const size_t to = out.rfind("Exit OK");
  if (from == std::string::npos || to == std::string::npos || to < from) return out;
  return out.substr(from + 13, to - from - 13);
}

// Each listing line cut after its path (the rest is the listing's own, tested with it),
// and every other line as it is.
std::string shape(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("    ") && !line.starts_with("KNOWN")) {
      const size_t path = line.find(": ") + 2;
      line = line.substr(0, line.find(' ', path));
    }
    out += line + "\n";
  }
  return out;
}

class KnownTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("t"));
    make_dirs(path("db"));
    make_dirs(path("k"));
  }
  void file(const std::string& relative, const std::string& bytes, long long mtime) {
    write_bytes(path(relative), bytes);
    set_mtime(path(relative), mtime);
  }
  RunResult run(const std::string& extra, const std::string& image = "z.idx") {
    return run_zantor({config("SCAN " + path("t") + "/*\nDBNAME " + path("db/" + image) +
                              "\nCRCSCAN *\n" + extra)},
                      path("db"));
  }
};

TEST_F(KnownTest, WhatIsPendingGetsItsVerdictsAndAKnownChangeIsExplained) {
  file("t/a", "a, version 1\n", kDay1);
  write_bytes(path("k/vendor"), sum_line("a, version 2\n", path("t/a")) +
                                    sum_line("n\n", path("t/n")));
  const std::string extra = "KNOWN " + path("k/vendor") + "\nBASELINE " + path("db/base") +
                            "\nCHANGESTATUS 3 unexplained\n";
  RunResult r = run(extra);
  ASSERT_EQ(0, r.status) << r.out;
  ASSERT_NE(std::string::npos, r.out.find("Baseline created.\n")) << r.out;
  // Both changes are the vendor's: nothing unexplained, though both are pending.
  file("t/a", "a, version 2\n", kDay2);
  file("t/n", "n\n", kDay2);
  r = run(extra);
  const std::string vendor = "    known: " + path("k/vendor") + "\n";
  EXPECT_EQ(0, r.status) << r.out;
  const size_t pending = r.out.find("Not accepted yet since ");
  ASSERT_NE(std::string::npos, pending) << r.out;
  EXPECT_EQ(2u, count_of(r.out.substr(0, pending), vendor)) << r.out;
  EXPECT_EQ(2u, count_of(r.out.substr(pending), vendor)) << r.out;
  // One change no line explains: CHANGESTATUS's status again.
  file("t/u", "u\n", kDay2);
  r = run(extra);
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_EQ(2u, count_of(r.out.substr(r.out.find("Not accepted yet since ")), vendor)) << r.out;
}

TEST_F(KnownTest, AMatchingLineLabelsItsChangeADifferingOrMissingOneDoesNot) {
  for (const std::string hash : {"", "HASH sha256\n"}) {
    SCOPED_TRACE(hash.empty() ? "the digests read for the verdict" : "the watched hashes");
    ::unlink(path("db/z.idx").c_str());
    ::unlink(path("db/events").c_str());
    for (const char* name : {"a", "b", "c", "d", "e", "back\\slash"})
      ::unlink(path(std::string("t/") + name).c_str());
    file("t/a", "a, version 1\n", kDay1);
    file("t/b", "b, version 1\n", kDay1);
    file("t/e", "gone\n", kDay1);
    const std::string extra = hash + "KNOWN " + path("k/vendor") + "\nKNOWN " + path("k/none") +
                              "\nREPORT " + path("db/report.txt") + "\nJSONREPORT " +
                              path("db/r.json") + "\nEVENTLOG " + path("db/events") + "\n";
    // The vendor's list: a and c as they are now (a in sha256sum's binary form, a name
    // with a backslash in its escaped form), b as another content, d not at all, then a
    // line that is none of sha256sum's.
    std::string binary = sum_line("a, version 2\n", path("t/a"));
    binary[65] = '*';
    write_bytes(path("k/vendor"), binary + sum_line("b, tampered\n", path("t/b")) +
                                      sum_line("c\n", path("t/c")) +
                                      sum_line("bs\n", path("t/back\\slash")) + "garbage\n");
    RunResult r = run(extra);
    ASSERT_EQ(0, r.status) << r.out;
    // A first run lists nothing and judges nothing: the missing list goes unread.
    EXPECT_EQ(std::string::npos, r.out.find("KNOWN")) << r.out;

    file("t/a", "a, version 2\n", kDay2);
    file("t/b", "b, version 2\n", kDay2);
    file("t/c", "c\n", kDay2);
    file("t/d", "d\n", kDay2);
    file("t/back\\slash", "bs\n", kDay2);
    ::unlink(path("t/e").c_str());
    r = run(extra);
    ASSERT_EQ(0, r.status) << r.out;
    const std::string vendor = "    known: " + path("k/vendor");
    const std::string corner =
        "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80: ";
    EXPECT_EQ("KNOWN file " + path("k/vendor") +
                  " line 5: not a line of sha256sum (64 hexadecimal digits, two blanks or a "
                  "blank and '*', a path); left out.\n"
                  "KNOWN file " +
                  path("k/none") +
                  " cannot be read (No such file or directory); it explains no change.\n"
                  "  Added: " +
                  path("t/back\\\\slash") + "\n" + vendor + "\n" + "  Added: " + path("t/c") +
                  "\n" + vendor + "\n" + "  Added: " + path("t/d") + "\n" +
                  "Deleted: " + path("t/e") + "\n" + "Changed: " + path("t/a") + "\n" + corner +
                  path("t/a") + "\n" + (hash.empty() ? "" : "    sha256 changed\n") + vendor +
                  "\n" + "Changed: " + path("t/b") + "\n" + corner + path("t/b") + "\n" +
                  (hash.empty() ? "" : "    sha256 changed\n"),
              shape(listing(r.out)));
    // The report has the same lines below the same entries.
    const std::string report = read_bytes(path("db/report.txt"));
    EXPECT_EQ(3u, count_of(report, vendor + "\n")) << report;
    EXPECT_NE(std::string::npos, report.find("13:30:16 efdcc385\n" + vendor + "\n")) << report;
    EXPECT_NE(std::string::npos, report.find("13:30:16 a09d5542\n\n")) << report;
    // The JSON report and the events name the file, last in the object of each change.
    const std::string member = "\"known\":\"" + path("k/vendor") + "\"}";
    for (const char* output : {"db/r.json", "db/events"}) {
      const std::string json = read_bytes(path(output));
      EXPECT_EQ(3u, count_of(json, member)) << json;
      EXPECT_EQ(1u, count_of(json, "\"crc\":\"efdcc385\"" +
                                       std::string(hash.empty() ? "" : ",\"sha256\":\"")))
          << json;
    }
    if (::access(kPython, X_OK) == 0) {
      const std::string schema = std::string(ZANTOR_SOURCE_DIR) + "/schema/";
      RunResult v =
          run_program(kPython,
                      {"-c", kValidate, schema + "zantor-report.schema.json",
                       schema + "zantor-event.schema.json", path("db/r.json"), path("db/events")},
                      dir_);
      EXPECT_EQ(0, v.status) << v.out << v.err;
    }
  }
}

// The summary counts what the listing shows: a move (both its paths listed by one line) is
// one change, unexplained though its new path is known; a directory added is one no verdict
// explains, as the exit status already takes it.
TEST_F(KnownTest, TheSummaryCountsAMoveOnceAndADirectoryAsUnexplained) {
  file("t/m", "moved\n", kDay1);
  write_bytes(path("k/vendor"), sum_line("moved\n", path("t/m2")) + sum_line("n\n", path("t/n")));
  // An empty package database: the summary is written, no package owns a path.
  make_dirs(path("root/var/lib/dpkg/info"));
  write_bytes(path("root/var/lib/dpkg/status"), "");
  const std::string extra = "KNOWN " + path("k/vendor") + "\nPACKAGES dpkg " + path("root") +
                            "\nWATCH inode dirs\nJSONREPORT " + path("db/r.json") +
                            "\nCHANGESTATUS 3 unexplained\n";
  ASSERT_EQ(0, run(extra).status);
  ASSERT_EQ(0, ::rename(path("t/m").c_str(), path("t/m2").c_str()));
  file("t/n", "n\n", kDay2);
  make_dirs(path("t/d"));
  const RunResult r = run(extra);
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  Moved: " + path("t/m") + " -> " + path("t/m2")))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("Of 3 changes: 0 as shipped by packages, 1 known, 2 unexplained.\n"))
      << r.out;
  EXPECT_NE(std::string::npos,
            read_bytes(path("db/r.json"))
                .find("\"verdicts\":{\"changes\":3,\"as_shipped\":0,\"known\":1,\"unexplained\":2}"))
      << read_bytes(path("db/r.json"));
}

// A package root given through a link judges the paths of a SCAN line that names the tree
// as it is.
TEST_F(KnownTest, APackageRootGivenThroughALinkJudgesTheTreeItLeadsTo) {
  make_dirs(path("t/root/var/lib/dpkg/info"));
  make_dirs(path("t/root/usr/bin"));
  write_bytes(path("t/root/var/lib/dpkg/status"),
              "Package: foo\nStatus: install ok installed\nVersion: 1.0\n\n");
  write_bytes(path("t/root/var/lib/dpkg/info/foo.list"), "/usr\n/usr/bin\n/usr/bin/foo\n");
  write_bytes(path("t/root/var/lib/dpkg/info/foo.md5sums"),
              "0123456789abcdef0123456789abcdef  usr/bin/foo\n");
  file("t/root/usr/bin/foo", "foo 1\n", kDay1);
  ASSERT_EQ(0, ::symlink(path("t/root").c_str(), path("link").c_str()));
  const std::string extra = "PACKAGES dpkg " + path("link") + "\n";
  ASSERT_EQ(0, run(extra).status);
  file("t/root/usr/bin/foo", "foo 2\n", kDay2);
  const RunResult r = run(extra);
  EXPECT_NE(std::string::npos, r.out.find("    package foo 1.0: differs from the package\n"))
      << r.out;
}

// A FIFO in place of the status file, held open by a writer that never writes, is said
// and gives no verdict: the run does not wait on it.
TEST_F(KnownTest, AStatusFileThatIsAFifoIsSaidNotWaitedOn) {
  make_dirs(path("t/var/lib/dpkg/info"));
  file("t/a", "a\n", kDay1);
  const std::string extra = "PACKAGES dpkg " + path("t") + "\n";
  ASSERT_EQ(0, run(extra).status);
  const std::string fifo = path("t/var/lib/dpkg/status");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  file("t/a", "a, changed\n", kDay2);
  const RunResult r = run_bounded(
      {config("SCAN " + path("t") + "/*\nDBNAME " + path("db/z.idx") + "\nCRCSCAN *\n" + extra)},
      path("db"));
  ::close(writer);
  ::close(reader);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Package database: " + fifo + " cannot be read")) << r.out;
}

// --check-config says a list it cannot open, and still finds the configuration sound: a run
// goes on without it.
TEST_F(KnownTest, CheckConfigSaysAListItCannotOpen) {
  write_bytes(path("k/vendor"), "");
  ASSERT_EQ(0, ::mkfifo(path("k/fifo").c_str(), 0600));
  const std::string at = config("SCAN " + path("t") + "/*\nKNOWN " + path("k/vendor") + "\nKNOWN " +
                                path("k/none") + "\nKNOWN " + path("k/fifo") + "\n");
  RunResult r = run_zantor({"--check-config", at}, dir_);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Checking configuration file " + path("zantor.cfg") + "...\nKNOWN file " +
                path("k/none") +
                " cannot be read (No such file or directory); a run gives no verdict of its "
                "lines.\nKNOWN file " +
                path("k/fifo") +
                " is not a regular file; a run gives no verdict of its lines.\n"
                "The configuration is sound.\n",
            r.out);
}

// A golden host's list, made by zantor-dump --sha256sum from its image, explains the files
// of an upgrade that came out as on the golden host, and not the one planted among them.
TEST_F(KnownTest, TheListOfAnImageReadsBackAsKnown) {
  file("t/bin", "tool 2\n", kDay2);
  file("t/lib", "lib 2\n", kDay2);
  file("t/new\nline", "odd 2\n", kDay2);  // a name sha256sum writes escaped
  ASSERT_EQ(0, run("HASH sha256\n", "golden.idx").status);
  RunResult list = run_dump({"--sha256sum", "golden.idx"}, path("db"));
  ASSERT_EQ(0, list.status) << list.err;
  EXPECT_EQ("", list.err);
  EXPECT_EQ(sum_line("tool 2\n", path("t/bin")) + sum_line("lib 2\n", path("t/lib")) +
                sum_line("odd 2\n", path("t/new\nline")),
            list.out);
  write_bytes(path("k/golden"), list.out);
  // sha256sum itself takes the list.
  if (::access("/usr/bin/sha256sum", X_OK) == 0) {
    RunResult check =
        run_program("/usr/bin/sha256sum", {"--check", "--quiet", path("k/golden")}, dir_);
    EXPECT_EQ(0, check.status) << check.out << check.err;
  }

  // This host, before its upgrade and after: the library and the odd name as on the
  // golden host, the tool replaced by another.
  file("t/bin", "tool 1\n", kDay1);
  file("t/lib", "lib 1\n", kDay1);
  ::unlink(path("t/new\nline").c_str());
  const std::string known = "KNOWN " + path("k/golden") + "\n";
  ASSERT_EQ(0, run(known).status);
  file("t/bin", "tool 2, with a trojan\n", kDay2);
  file("t/lib", "lib 2\n", kDay2);
  file("t/new\nline", "odd 2\n", kDay2);
  RunResult r = run(known);
  ASSERT_EQ(0, r.status) << r.out;
  const std::string golden = "    known: " + path("k/golden") + "\n";
  EXPECT_EQ("  Added: " + path("t/new\\012line") + "\n" + golden + "Changed: " + path("t/bin") +
                "\n\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2"
                "\x94\x80: " +
                path("t/bin") + "\nChanged: " + path("t/lib") +
                "\n\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2"
                "\x94\x80: " +
                path("t/lib") + "\n" + golden,
            shape(listing(r.out)));

  // An image without the hashes has no such list to give.
  r = run_dump({"--sha256sum", "z.idx"}, path("db"));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("zantor-dump: z.idx: holds no SHA-256 (the image was made without HASH sha256)\n",
            r.err);
  r = run_dump({"--sha256sum", "diffdata.znt"}, path("db"));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("zantor-dump: diffdata.znt: not an image file\n", r.err);
}

class DiffTest : public KnownTest {
 protected:
  // Two images of one tree a day apart: OLD, then NEW with a file added, one deleted, one
  // changed in its contents, one in its mode alone (a watched property), and one changed
  // below cache/.
  void SetUp() override {
    KnownTest::SetUp();
    make_dirs(path("t/cache"));
    file("t/a", "a\n", kDay1);
    file("t/b", "b\n", kDay1);
    file("t/m", "m\n", kDay1);
    file("t/gone", "gone\n", kDay1);
    file("t/cache/c", "c1\n", kDay1);
    ASSERT_EQ(0, run(kWatch, "old.idx").status);
    file("t/a", "a, changed\n", kDay2);
    ::chmod(path("t/m").c_str(), 0600);
    ::unlink(path("t/gone").c_str());
    file("t/new", "new\n", kDay2);
    file("t/cache/c", "c2\n", kDay2);
    ASSERT_EQ(0, run(kWatch, "new.idx").status);
    ASSERT_EQ(0, run(kWatch, "same.idx").status);
  }
  static constexpr const char* kWatch = "WATCH mode\n";
};

TEST_F(DiffTest, WhatDiffersBetweenTwoImagesInTheListingsLayout) {
  const std::string old_bytes = read_bytes(path("db/old.idx"));
  const std::string new_bytes = read_bytes(path("db/new.idx"));
  const std::vector<std::string> files = list_dir(path("db"));
  const std::string corner =
      "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80: ";
  ScopedLocale utf8("C.UTF-8");
  RunResult r = run_dump({"--diff", "old.idx", "new.idx"}, path("db"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ("  Added: " + path("t/new") + "\nDeleted: " + path("t/gone") + "\nChanged: " +
                path("t/a") + "\n" + corner + path("t/a") + "\nChanged: " + path("t/cache/c") +
                "\n" + corner + path("t/cache/c") + "\nChanged: " + path("t/m") + "\n" + corner +
                path("t/m") + "\n    mode 0644 -> 0600\n",
            shape(r.out));
  // The listing's own lines, as zantor writes them on a console of 80 columns.
  EXPECT_NE(std::string::npos, r.out.find(" 4          12-02-24  13:30:16 ")) << r.out;

  r = run_dump(
      {"--diff", "--ignore", path("t/cache/*"), "--ignore", "*/GONE", "old.idx", "new.idx"},
      path("db"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("  Added: " + path("t/new") + "\nChanged: " + path("t/a") + "\n" + corner +
                path("t/a") + "\nChanged: " + path("t/m") + "\n" + corner + path("t/m") +
                "\n    mode 0644 -> 0600\n",
            shape(r.out));

  r = run_dump({"--diff", "--json", "--ignore", path("t/cache/*"), "old.idx", "new.idx"},
               path("db"));
  EXPECT_EQ(0, r.status) << r.err;
  const std::string m = path("t/m");
  EXPECT_EQ(4u, count_of(r.out, "\n"));
  EXPECT_TRUE(r.out.starts_with("{\"section\":\"added\",\"path\":\"" + path("t/new") +
                                "\",\"size\":4,\"time\":\"2024-12-02T13:30:16Z\",\"attributes\":"
                                "\"\",\"crc\":\"") &&
              r.out.find("\"mode\":\"100644\"}\n{\"section\":\"deleted\",\"path\":\"" +
                         path("t/gone") + "\"") != std::string::npos)
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("{\"section\":\"changed\",\"path\":\"" + m + "\",\"differs\":[\"mode\"],"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"mode\":\"100600\"}}\n")) << r.out;

  // The same files: nothing; and nothing was written or changed.
  r = run_dump({"--diff", "new.idx", "same.idx"}, path("db"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ(old_bytes, read_bytes(path("db/old.idx")));
  EXPECT_EQ(new_bytes, read_bytes(path("db/new.idx")));
  EXPECT_EQ(files, list_dir(path("db")));
}

TEST_F(DiffTest, ImagesTheLoaderWouldRefuseAreNotCompared) {
  // Sealed images under one key; the other key is refused, as is an unsealed image under
  // a key and a damaged one.
  make_dirs(path("keys"));
  for (const char* name : {"keys/one", "keys/two"}) {
    write_bytes(path(name), std::string("secret of ") + name + "\n");
    ASSERT_EQ(0, ::chmod(path(name).c_str(), 0600));
  }
  const std::string seal = "SEAL " + path("keys/one") + "\n";
  ASSERT_EQ(0, run_zantor({"--reseal", config("SCAN " + path("t") + "/*\nDBNAME " +
                                              path("db/sealed.idx") + "\n" + seal)},
                          path("db"))
                   .status);
  std::string cut = read_bytes(path("db/new.idx"));
  write_bytes(path("db/cut.idx"), cut.substr(0, cut.size() - 3));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--key", path("keys/two"), "sealed.idx", "sealed.idx"},
       "zantor-dump: sealed.idx: does not match its seal under this key (changed outside zantor, "
       "or another key)\n"
       "zantor-dump: sealed.idx: does not match its seal under this key (changed outside zantor, "
       "or another key)\n"},
      {{"--key", path("keys/one"), "old.idx", "sealed.idx"},
       "zantor-dump: old.idx: has no seal to check\n"},
      {{"old.idx", "cut.idx"},
       "zantor-dump: cut.idx: damaged image file (cut short or inconsistent)\n"},
      {{"diffdata.znt", "old.idx"}, "zantor-dump: diffdata.znt: not an image file\n"},
      {{"old.idx", "missing.idx"}, "zantor-dump: missing.idx: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_dump(args, path("db"));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err, r.err);
  }

  // Under its key the sealed image is compared; without it, it is compared with a word.
  RunResult r =
      run_dump({"--diff", "--key", path("keys/one"), "sealed.idx", "sealed.idx"}, path("db"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err);
  r = run_dump({"--diff", "sealed.idx", "old.idx"}, path("db"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("zantor-dump: sealed.idx: sealed; the seal is not checked without --key\n", r.err);

  // Command lines --diff does not take.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--diff", "old.idx"},
                                             {"--diff", "a", "b", "c"},
                                             {"--diff", "--check", "a", "b"},
                                             {"--ignore", "x", "a"},
                                             {"--diff", "a", "b", "--ignore"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(2, run_dump(args, path("db")).status);
  }
}

}  // namespace
}  // namespace zantor::e2e
