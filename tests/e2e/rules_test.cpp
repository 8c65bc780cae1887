// Rules per path, end to end: WATCH lines with patterns (the same change listed under
// one pattern and not under another, and no value read where no line asks for it),
// IGNORE of every word and stored field, GROWING logs (appended: quiet and counted;
// edited inside, cut short, replaced by a longer file: rewritten), and --explain's lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "codec/crc32.h"
#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30
constexpr const char* kStamp1 = "   3-05-24  14:07:30";
constexpr const char* kBracket = "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ";
constexpr size_t kScreenWidth = 40;

std::string crc_of(const std::string& bytes) { return hex8(crc32_update(0, bytes.data(), bytes.size())); }

// One changed pair as the console lists it.
std::string pair_lines(const std::string& path, uint64_t old_size, uint64_t new_size,
                       const std::string& old_crc = "00000000",
                       const std::string& new_crc = "00000000") {
  const auto one = [&](const std::string& prefix, uint64_t size, const std::string& crc) {
    std::string s = prefix + path;
    if (path.size() < kScreenWidth) s.append(kScreenWidth - path.size(), ' ');
    std::string n = std::to_string(size);
    if (n.size() < 8) n.append(8 - n.size(), ' ');
    return s + " " + n + " " + kStamp1 + " " + crc + "\n";
  };
  return one("Changed: ", old_size, old_crc) + one(kBracket, new_size, new_crc);
}

void set_mtime_ns(const std::string& path, long long seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Validates the JSON report argv[3] and every line of the event log argv[4] against the
// schemas argv[1] (report) and argv[2] (event).
constexpr const char* kValidate = R"py(
import json, sys
import jsonschema
report, event = (json.load(open(p)) for p in sys.argv[1:3])
jsonschema.Draft202012Validator(report).validate(json.load(open(sys.argv[3])))
for line in open(sys.argv[4]):
    jsonschema.Draft202012Validator(event).validate(json.loads(line))
)py";
constexpr const char* kPython = "/usr/bin/python3";

class RulesEndToEnd : public CLocaleTest {
 protected:
  static std::string from_compare(const std::string& out) {
    const size_t at = out.find("Comparing...\n");
    return at == std::string::npos ? out : out.substr(at + 13);
  }
};

// A change made to a file (or link) of the tree after the first run; an empty return
// goes on, any other text is why this machine cannot make it.
using Change = std::function<std::string(const std::string& path)>;

std::string chmod_to(const std::string& f, mode_t mode) {
  EXPECT_EQ(0, ::chmod(f.c_str(), mode));
  return {};
}

// Each row: WATCH lines for the tree's w/ files alone, the same change made to w/f and
// u/f; only w/f is listed, with the word's line. The image holds no attribute digest
// and no target of u/'s entries: nothing was read where no line asked for it.
TEST_F(RulesEndToEnd, APathIsComparedInTheWordsOfTheLinesItsPatternsMatch) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    const char* words;
    bool link;
    Change change;
    std::function<std::string(const std::string& f)> line;
  };
  const Row rows[] = {
      {"chmod", "mode", false, [](const std::string& f) { return chmod_to(f, 0600); },
       [](const std::string&) { return std::string("    mode 0644 -> 0600\n"); }},
      {"chown", "owner", false,
       [root](const std::string& f) {
         if (!root) return std::string("changing an owner needs root");
         EXPECT_EQ(0, ::chown(f.c_str(), 4242, static_cast<gid_t>(-1)));
         return std::string();
       },
       [](const std::string&) {
         return "    owner 0:" + std::to_string(::getegid()) + " -> 4242:" +
                std::to_string(::getegid()) + "\n";
       }},
      {"symlink retargeted", "target", true,
       [](const std::string& ln) {
         EXPECT_EQ(0, ::unlink(ln.c_str()));
         EXPECT_EQ(0, ::symlink("bbbb", ln.c_str()));
         set_mtime(ln, kT1);
         return std::string();
       },
       [](const std::string&) { return std::string("    target aaaa -> bbbb\n"); }},
      {"user.* attribute set", "xattrs", false,
       [](const std::string& f) {
         if (::lsetxattr(f.c_str(), "user.note", "x", 1, 0) != 0)
           return std::string("user.* attributes cannot be set here: ") + std::strerror(errno);
         return std::string();
       },
       [](const std::string&) { return std::string("    xattr user.note added\n"); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = path("row" + std::to_string(++n));
    const std::string tree = base + "/tree";
    for (const char* dir : {"/w", "/u"}) {
      make_dirs(tree + dir);
      if (row.link) {
        ASSERT_EQ(0, ::symlink("aaaa", (tree + dir + "/f").c_str()));
        set_mtime(tree + dir + "/f", kT1);
      } else {
        put(tree + dir + "/f", "abcd");
      }
    }
    const std::string image = base + "/zantor.idx";
    const std::string cfg = config("DBNAME " + image + "\nSCAN " + tree + "/*\nWATCH " + tree +
                                       "/w/* " + row.words + "\n",
                                   "row" + std::to_string(n) + ".cfg");
    RunResult first = run_zantor({cfg}, dir_);
    ASSERT_EQ(0, first.status) << first.out;
    // What no line asks of u/f was not read: the image has no value for it.
    const RunResult dumped = run_dump({"--json", image}, dir_);
    const size_t u = dumped.out.find("\"path\":\"" + tree + "/u/f\"");
    ASSERT_NE(std::string::npos, u) << dumped.out;
    const std::string u_line = dumped.out.substr(u, dumped.out.find('\n', u) - u);
    const std::string word = row.words;
    if (word == "target" || word == "xattrs") {
      EXPECT_NE(std::string::npos, u_line.find("\"" + word + "\":null")) << u_line;
    }
    const std::string why = row.change(tree + "/u/f");
    if (!why.empty()) {
      std::fprintf(stderr, "Note: row \"%s\" not run: %s\n", row.what, why.c_str());
      continue;
    }
    ASSERT_EQ("", row.change(tree + "/w/f"));
    RunResult second = run_zantor({cfg}, dir_);
    EXPECT_EQ(0, second.status);
    const std::string w = tree + "/w/f";
    EXPECT_EQ(pair_lines(w, 4, 4) + row.line(w) + "Exit OK - Errorlevel 0",
              from_compare(second.out));
  }
}

// Each row: every watched word that the change touches, and the stored fields, taken
// away by IGNORE for the tree's i/ files; the same change to n/f is listed, to i/f not.
TEST_F(RulesEndToEnd, IgnoreTakesAwayEachWordAndStoredFieldForTheMatchingPaths) {
  const std::string a16(16, 'A'), b16(16, 'B');
  const uint32_t collided = crc32_update(0, a16.data(), a16.size());
  const std::string original = a16 + crc_forge(a16, collided);
  const std::string forged = b16 + crc_forge(b16, collided);
  struct Row {
    const char* words;  // IGNORE's and WATCH's
    const char* keep;   // the other lines
    std::string bytes;
    bool link;
    Change change;
  };
  const Change same_size_edit = [](const std::string& f) {
    write_bytes(f, "abce");
    set_mtime(f, kT1);
    return std::string();
  };
  const Change collide = [&forged](const std::string& f) {
    write_bytes(f, forged);
    set_mtime(f, kT1);
    return std::string();
  };
  const Row rows[] = {
      {"owner", "", "abcd", false,
       [](const std::string& f) {
         if (::geteuid() != 0) return std::string("changing an owner needs root");
         EXPECT_EQ(0, ::chown(f.c_str(), 4242, static_cast<gid_t>(-1)));
         return std::string();
       }},
      {"mode", "", "abcd", false, [](const std::string& f) { return chmod_to(f, 0640); }},
      {"inode", "", "abcd", false,
       [](const std::string& f) {
         // A second name outside the tree: the file's links go from 1 to 2.
         std::string other = f;
         other.replace(other.find("/tree/"), 6, "/spare-");
         make_dirs(other.substr(0, other.rfind('/')));
         EXPECT_EQ(0, ::link(f.c_str(), other.c_str()));
         return std::string();
       }},
      {"ctime", "", "abcd", false, [](const std::string& f) { return chmod_to(f, 0640); }},
      {"mtime", "", "abcd", false,
       [](const std::string& f) {
         set_mtime_ns(f, kT1, 5);
         return std::string();
       }},
      {"size", "", "abcd", false,
       [](const std::string& f) {
         write_bytes(f, "abcdef");
         set_mtime(f, kT1);
         return std::string();
       }},
      {"target", "", "", true,
       [](const std::string& ln) {
         EXPECT_EQ(0, ::unlink(ln.c_str()));
         EXPECT_EQ(0, ::symlink("bbbb", ln.c_str()));
         set_mtime(ln, kT1);
         return std::string();
       }},
      {"xattrs", "", "abcd", false,
       [](const std::string& f) {
         if (::lsetxattr(f.c_str(), "user.note", "x", 1, 0) != 0)
           return std::string("user.* attributes cannot be set here: ") + std::strerror(errno);
         return std::string();
       }},
      {"sha256", "CRCSCAN *\nHASH sha256\n", original, false, collide},
      {"sha512", "CRCSCAN *\nHASH sha512\n", original, false, collide},
      {"time", "", "abcd", false,
       [](const std::string& f) {
         set_mtime(f, kT1 + 3600);
         return std::string();
       }},
      {"attributes", "", "abcd", false, [](const std::string& f) { return chmod_to(f, 0444); }},
      {"crc", "CRCSCAN *\n", "abcd", false, same_size_edit},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    const std::string base = path("ignore" + std::to_string(++n));
    const std::string tree = base + "/tree";
    for (const char* dir : {"/i", "/n"}) {
      make_dirs(tree + dir);
      if (row.link) {
        ASSERT_EQ(0, ::symlink("aaaa", (tree + dir + "/f").c_str()));
        set_mtime(tree + dir + "/f", kT1);
      } else {
        put(tree + dir + "/f", row.bytes);
      }
    }
    const std::string word = row.words;
    const bool watch_word = word != "time" && word != "attributes" && word != "crc" &&
                            word != "sha256" && word != "sha512";
    const std::string cfg =
        config("DBNAME " + base + "/zantor.idx\nSCAN " + tree + "/*\n" + row.keep +
                   (watch_word ? "WATCH " + word + "\n" : std::string()) + "IGNORE " + tree +
                   "/i/* " + word + "\n",
               "ignore" + std::to_string(n) + ".cfg");
    RunResult first = run_zantor({cfg}, dir_);
    ASSERT_EQ(0, first.status) << first.out;
    const std::string why = row.change(tree + "/n/f");
    if (!why.empty()) {
      std::fprintf(stderr, "Note: row \"%s\" not run: %s\n", row.words, why.c_str());
      continue;
    }
    ASSERT_EQ("", row.change(tree + "/i/f"));
    RunResult second = run_zantor({cfg}, dir_);
    EXPECT_EQ(0, second.status);
    const std::string listed = from_compare(second.out);
    EXPECT_NE(std::string::npos, listed.find("Changed: " + tree + "/n/f")) << listed;
    EXPECT_EQ(std::string::npos, listed.find(tree + "/i/f")) << listed;
  }
}

// GROWING logs: each row changes one log after the first run; the second run lists it
// as the row says, or counts it.
TEST_F(RulesEndToEnd, GrowingLogsThatGrewAreCountedAndRewrittenOnesListed) {
  struct Row {
    const char* what;
    std::string before, after;
    bool listed;  // else counted as grown
  };
  const std::string old_text = "line one\nline two\n";
  const Row rows[] = {
      {"appended", old_text, old_text + "line three\n", false},
      {"edited inside", old_text, "line 0ne\nline two\nline three\n", true},
      {"cut short", old_text, "line one\n", true},
      {"replaced by a longer file with another beginning", old_text,
       "another beginning, longer than before\n", true},
      {"same size, edited", old_text, "line one\nline tw0\n", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = path("grow" + std::to_string(++n));
    const std::string log = put(base + "/tree/log/app.log", row.before);
    put(base + "/tree/etc/conf", "x");
    const std::string cfg = config("DBNAME " + base + "/zantor.idx\nSCAN " + base +
                                       "/tree/*\nGROWING " + base + "/tree/log/*\nCHANGESTATUS 3\n"
                                       "JSONREPORT " + base + "/report.json\nEVENTLOG " + base +
                                       "/events.jsonl\n",
                                   "grow" + std::to_string(n) + ".cfg");
    RunResult first = run_zantor({cfg}, dir_);
    ASSERT_EQ(0, first.status) << first.out;
    write_bytes(log, row.after);
    set_mtime(log, kT1);
    RunResult second = run_zantor({cfg}, dir_);
    if (file_exists(kPython)) {
      const RunResult valid = run_program(
          kPython,
          {"-c", kValidate, ZANTOR_SOURCE_DIR "/schema/zantor-report.schema.json",
           ZANTOR_SOURCE_DIR "/schema/zantor-event.schema.json", base + "/report.json",
           base + "/events.jsonl"},
          dir_);
      EXPECT_EQ(0, valid.status) << valid.err;
    }
    const std::string crc_phase = "Calculating CRC data...\nScanning \n";
    EXPECT_NE(std::string::npos, second.out.find(crc_phase)) << second.out;
    if (row.listed) {
      EXPECT_EQ(3, second.status);
      EXPECT_EQ(pair_lines(log, row.before.size(), row.after.size(), crc_of(row.before),
                           crc_of(row.after)) +
                    "    rewritten: the first " + std::to_string(row.before.size()) +
                    " bytes differ\nExit OK - Errorlevel 3",
                from_compare(second.out));
    } else {
      EXPECT_EQ(0, second.status);
      EXPECT_EQ("1 file grew\nExit OK - Errorlevel 0", from_compare(second.out));
      const std::string json = read_bytes(base + "/report.json");
      EXPECT_NE(std::string::npos, json.find("\"grown\":1")) << json;
      EXPECT_NE(std::string::npos, json.find("\"grown\":[{\"path\":\"" + log + "\"")) << json;
      // The next run compares with what was read this time: unchanged, nothing said.
      RunResult third = run_zantor({cfg}, dir_);
      EXPECT_EQ("Exit OK - Errorlevel 0", from_compare(third.out));
    }
  }
}

TEST_F(RulesEndToEnd, AGrowingLogHeldOpenForWritingIsReadAllTheSame) {
  const std::string log = put(path("tree/app.log"), "first\n");
  const std::string cfg = config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("tree") +
                                 "/*\nGROWING " + path("tree") + "/*\n");
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  // A writer holds it open, as a daemon holds its log: no lease could be had.
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(6, ::write(writer, "more!\n", 6));
  set_mtime(log, kT1);
  RunResult second = run_zantor({cfg}, dir_);
  ::close(writer);
  EXPECT_EQ("1 file grew\nExit OK - Errorlevel 0", from_compare(second.out));
}

TEST_F(RulesEndToEnd, ExplainSaysWhichLinesApplyAndWhatTheLastImageHolds) {
  const std::string tree = path("tree");
  put(tree + "/etc/passwd", "root\n");
  put(tree + "/log/app.log", "x\n");
  const std::string cfg = config("SCAN " + tree + "/*\n"                       // 1
                                 "DBNAME " + path("zantor.idx") + "\n"         // 2
                                 "CRCSCAN " + tree + "/etc/*\n"                // 3
                                 "EXCLUDE *.tmp\n"                             // 4
                                 "WATCH owner\n"                               // 5
                                 "WATCH " + tree + "/etc/* mode xattrs flags\n"  // 6
                                 "IGNORE " + tree + "/etc/* time crc\n"        // 7
                                 "GROWING " + tree + "/log/*\n"                // 8
                                 "HASH sha256\n");                             // 9
  const std::vector<std::string> asked = {tree + "/etc/passwd", tree + "/log/new.tmp",
                                          tree + "/.ssh/key", path("elsewhere")};
  std::vector<std::string> args = {"--explain", cfg};
  args.insert(args.end(), asked.begin(), asked.end());
  RunResult before = run_zantor(args, dir_);
  EXPECT_EQ(0, before.status);
  EXPECT_NE(std::string::npos, before.out.find("  Last image: none\n")) << before.out;
  EXPECT_FALSE(file_exists(path("zantor.idx")));
  EXPECT_FALSE(file_exists(path("zantor.idx.lock")));

  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  const std::string image = read_bytes(path("zantor.idx"));
  RunResult after = run_zantor(args, dir_);
  EXPECT_EQ(0, after.status);
  EXPECT_EQ("Explaining with configuration file " + cfg.substr(1) + "...\n" +
                tree + "/etc/passwd\n"
                "  SCAN: line 1\n"
                "  EXCLUDE: none\n"
                "  CRCSCAN: line 3\n"
                "  HASH: line 9 (sha256)\n"
                "  WATCH: line 5, line 6: owner mode xattrs flags\n"
                "  IGNORE: line 7: time crc\n"
                "  GROWING: none\n"
                "  Last image: size 5, time 2024-03-05T14:07:30Z, attributes -, crc " +
                crc_of("root\n") + "\n"
                "  Watched in the last image: owner mode xattrs sha256 flags\n" +
                tree + "/log/new.tmp\n"
                "  SCAN: line 1\n"
                "  EXCLUDE: line 4\n"
                "  CRCSCAN: none\n"
                "  HASH: line 9 (sha256)\n"
                "  WATCH: line 5: owner\n"
                "  IGNORE: none\n"
                "  GROWING: line 8\n"
                "  Last image: does not hold it\n" +
                tree + "/.ssh/key\n"
                "  SCAN: none (line 1 does not enter the dot directory " + tree + "/.ssh/; WALKALL does)\n"
                "  EXCLUDE: none\n"
                "  CRCSCAN: none\n"
                "  HASH: none\n"
                "  WATCH: line 5: owner\n"
                "  IGNORE: none\n"
                "  GROWING: none\n"
                "  Last image: does not hold it\n" +
                path("elsewhere") + "\n"
                "  SCAN: none (outside every tree)\n"
                "  EXCLUDE: none\n"
                "  CRCSCAN: none\n"
                "  HASH: none\n"
                "  WATCH: line 5: owner\n"
                "  IGNORE: none\n"
                "  GROWING: none\n"
                "  Last image: does not hold it\n",
            after.out);
  // Nothing written: the image is as the run left it, and no change data file here.
  EXPECT_EQ(image, read_bytes(path("zantor.idx")));
}

}  // namespace
}  // namespace zantor::e2e
