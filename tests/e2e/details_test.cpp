// The details that name a change, end to end: files moved (a rename, logrotate's rename
// and new file), named extended attributes with file capabilities and POSIX ACLs decoded,
// and the inode flags; each with its exact lines, in the JSON report and the events, and
// without the word exactly as before.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <tuple>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30
constexpr const char* kStamp1 = "   3-05-24  14:07:30";
constexpr const char* kBracket = "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ";
constexpr const char* kPython = "/usr/bin/python3";
constexpr size_t kScreenWidth = 40;

// One entry's line as the console lists it, after `prefix`.
std::string line_of(const std::string& prefix, const std::string& path, uint64_t size,
                    const std::string& crc = "00000000") {
  std::string s = prefix + path;
  if (path.size() < kScreenWidth) s.append(kScreenWidth - path.size(), ' ');
  std::string n = std::to_string(size);
  if (n.size() < 8) n.append(8 - n.size(), ' ');
  return s + " " + n + " " + kStamp1 + " " + crc + "\n";
}

std::string pair_lines(const std::string& path, uint64_t old_size, uint64_t new_size) {
  return line_of("Changed: ", path, old_size) + line_of(kBracket, path, new_size);
}

class DetailsEndToEnd : public CLocaleTest {
 protected:
  // The listing of a second run: what follows "Comparing..." up to the exit line.
  static std::string listing(const std::string& out) {
    const std::string from = "Comparing...\n";
    size_t at = out.find(from);
    if (at == std::string::npos) return "(no comparison) " + out;
    at += from.size();
    const size_t end = out.find("Exit OK");
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
};

// --- Moves ---------------------------------------------------------------------------------

TEST_F(DetailsEndToEnd, AFileRenamedOrRotatedIsListedAsMovedWhereTheInodeIsWatched) {
  struct Row {
    const char* what;
    std::function<void(const std::string& t)> make;
    // Changes the tree; the listing with WATCH inode and without it.
    std::function<std::pair<std::string, std::string>(const std::string& t)> change;
  };
  const Row rows[] = {
      {"renamed",
       [this](const std::string& t) { put(t + "/a", "alpha\n"); },
       [](const std::string& t) {
         EXPECT_EQ(0, ::rename((t + "/a").c_str(), (t + "/b").c_str()));
         return std::pair{"  Moved: " + t + "/a -> " + t + "/b\n",
                          line_of("  Added: ", t + "/b", 6) + line_of("Deleted: ", t + "/a", 6)};
       }},
      {"renamed and made setuid",
       [this](const std::string& t) { put(t + "/a", "alpha\n", 0755); },
       [](const std::string& t) {
         EXPECT_EQ(0, ::rename((t + "/a").c_str(), (t + "/b").c_str()));
         EXPECT_EQ(0, ::chmod((t + "/b").c_str(), 04755));
         return std::pair{"  Moved: " + t + "/a -> " + t + "/b\n    mode 0755 -> 4755\n",
                          line_of("  Added: ", t + "/b", 6) + line_of("Deleted: ", t + "/a", 6)};
       }},
      {"logrotate: renamed, and a new file takes the name",
       [this](const std::string& t) { put(t + "/app.log", "line one\n"); },
       [this](const std::string& t) {
         const std::string log = t + "/app.log";
         const ino_t before = lstat_of(log).st_ino;
         EXPECT_EQ(0, ::rename(log.c_str(), (log + ".1").c_str()));
         put(log, "new\n");
         const ino_t after = lstat_of(log).st_ino;
         const std::string changed = pair_lines(log, 9, 4);
         return std::pair{"  Moved: " + log + " -> " + log + ".1\n" + changed + "    inode " +
                              std::to_string(before) + " -> " + std::to_string(after) + "\n",
                          line_of("  Added: ", log + ".1", 9) + changed};
       }},
      {"the same bytes under another name, another inode: no move",
       [this](const std::string& t) { put(t + "/a", "alpha\n"); },
       [this](const std::string& t) {
         put(t + "/b", "alpha\n");
         EXPECT_EQ(0, ::unlink((t + "/a").c_str()));
         const std::string lines =
             line_of("  Added: ", t + "/b", 6) + line_of("Deleted: ", t + "/a", 6);
         return std::pair{lines, lines};
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    ++n;
    for (bool inode : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (inode ? ", WATCH inode" : ", without"));
      const std::string base = path(std::to_string(n) + (inode ? "i" : "p"));
      const std::string t = base + "/t";
      make_dirs(t);
      row.make(t);
      const std::string cfg =
          config("DBNAME " + base + "/z.idx\nSCAN " + t + "/*\n" +
                     (inode ? "WATCH inode mode\nJSONREPORT " + base + "/r.json\n" : ""),
                 std::to_string(n) + (inode ? "i" : "p") + ".cfg");
      ASSERT_EQ(0, run_zantor({cfg}, base).status);
      const auto [watched, plain] = row.change(t);
      const RunResult second = run_zantor({cfg}, base);
      EXPECT_EQ(0, second.status) << second.out;
      EXPECT_EQ(inode ? watched : plain, listing(second.out));
    }
  }
}

TEST_F(DetailsEndToEnd, AMoveIsInTheReportTheJsonReportAndTheEventsAndTheChangeDataKeepsBoth) {
  if (!file_exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  const std::string t = path("t");
  put(t + "/a", "alpha\n");
  put(t + "/keep", "k\n");
  const std::string cfg = config("DBNAME " + path("z.idx") + "\nSCAN " + t +
                                 "/*\nWATCH inode\nCRCSCAN *\nREPORT " + path("r.txt") +
                                 "\nJSONREPORT " + path("r.json") + "\nEVENTLOG " +
                                 path("e.log") + "\n");
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  ASSERT_EQ(0, ::rename((t + "/a").c_str(), (t + "/b").c_str()));
  ASSERT_EQ(0, ::unlink(path("e.log").c_str()));
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);

  const std::string report = read_bytes(path("r.txt"));
  EXPECT_NE(std::string::npos,
            report.find("\nFiles deleted:\n\n\nFiles moved:\n\n" + t + "/a -> " + t +
                        "/b\n\nFiles changed:\n\n"))
      << report;

  // The change data file keeps the move as an added and a deleted file (a list of one
  // record stores no name in its layout).
  const RunResult dump = run_dump({"diffdata.znt"}, dir_);
  EXPECT_EQ(
      "Added: 1 file, whose name is not stored\nDeleted: 1 file, whose name is not stored\n"
      "Changed: none\nDuplicates: not listed (the run had no DUPESCAN)\n",
      dump.out);

  constexpr const char* kCheck = R"py(
import json, sys
import jsonschema
report = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator(report).validate(json.load(open(sys.argv[3])))
events = json.load(open(sys.argv[2]))
for line in open(sys.argv[4]):
    jsonschema.Draft202012Validator(events).validate(json.loads(line))
doc = json.load(open(sys.argv[3]))
print(doc["counts"]["added"], doc["counts"]["deleted"], doc["counts"]["moved"], doc["added"], doc["deleted"])
m = doc["moved"][0]
print(m["from"], m["to"], m["size"], m["crc"], m["inode"] > 0)
for line in open(sys.argv[4]):
    e = json.loads(line)
    if e["event"] == "moved": print("event", e["from"], e["path"], e["size"])
    if e["event"] == "end": print("end", e["moved"], e["added"])
)py";
  const RunResult r = run_program(
      kPython,
      {"-c", kCheck, ZANTOR_SOURCE_DIR "/schema/zantor-report.schema.json",
       ZANTOR_SOURCE_DIR "/schema/zantor-event.schema.json", path("r.json"), path("e.log")},
      dir_);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("0 0 1 [] []\n" + t + "/a " + t + "/b 6 " + "9f606eec" + " True\nevent " + t + "/a " +
                t + "/b 6\nend 1 0\n",
            r.out);
}

// --- Directories ----------------------------------------------------------------------------

TEST_F(DetailsEndToEnd, DirectoriesAreRecordedApartAndListedWithATrailingSeparator) {
  if (!file_exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  const bool root = ::geteuid() == 0;
  const std::string t = path("t");
  // gone/below/ is excluded: not listed when it goes.
  for (const char* d : {"/cron.d", "/gone/below", "/owned"}) make_dirs(t + d);
  put(t + "/cron.d/job", "* * * * * root true\n");
  ::chmod((t + "/cron.d").c_str(), 0755);
  for (const char* d : {"/cron.d", "/gone/below", "/gone", "/owned"}) set_mtime(t + d, kT1);
  // The same tree without dirs, for the bytes of its change data file.
  const std::string plain_cfg =
      config("DBNAME " + path("plain.idx") + "\nSCAN " + t + "/*\nWATCH mode\n", "plain.cfg");
  const std::string cfg = config("DBNAME " + path("z.idx") + "\nSCAN " + t +
                                     "/*\nEXCLUDE */below/\nWATCH mode owner dirs\nCHANGESTATUS 3\nJSONREPORT " +
                                     path("r.json") + "\n",
                                 "dirs.cfg");
  make_dirs(path("plain"));
  make_dirs(path("dirs"));
  ASSERT_EQ(0, run_zantor({plain_cfg}, path("plain")).status);
  ASSERT_EQ(0, run_zantor({cfg}, path("dirs")).status);

  ASSERT_EQ(0, ::chmod((t + "/cron.d").c_str(), 0757));  // chmod o+w
  const struct stat owned = lstat_of(t + "/owned");
  if (root) {
    EXPECT_EQ(0, ::chown((t + "/owned").c_str(), owned.st_uid + 1000, static_cast<gid_t>(-1)));
  }
  ASSERT_EQ(0, ::rmdir((t + "/gone/below").c_str()));
  ASSERT_EQ(0, ::rmdir((t + "/gone").c_str()));
  make_dirs(t + "/new");
  set_mtime(t + "/new", kT1);

  const RunResult plain = run_zantor({plain_cfg}, path("plain"));
  const RunResult second = run_zantor({cfg}, path("dirs"));
  EXPECT_EQ(3, second.status);  // a directory's change is a change
  // An empty directory's size, the file system's (4096 on ext4).
  const auto size = static_cast<uint64_t>(lstat_of(t + "/new").st_size);
  const std::string owner_lines =
      root ? line_of("Changed: ", t + "/owned/", size) + line_of(kBracket, t + "/owned/", size) +
                 "    owner " + std::to_string(owned.st_uid) + ":" + std::to_string(owned.st_gid) +
                 " -> " + std::to_string(owned.st_uid + 1000) + ":" +
                 std::to_string(owned.st_gid) + "\n"
           : "";
  EXPECT_EQ(line_of("  Added: ", t + "/new/", size) + line_of("Deleted: ", t + "/gone/", size) +
                line_of("Changed: ", t + "/cron.d/", size) +
                line_of(kBracket, t + "/cron.d/", size) + "    mode 0755 -> 0757\n" + owner_lines,
            listing(second.out));
  // Files are listed as before: none changed, so the run without dirs lists nothing, and
  // its change data file and that of the run with dirs are alike.
  EXPECT_EQ("", listing(plain.out));
  EXPECT_EQ(read_bytes(path("plain/diffdata.znt")), read_bytes(path("dirs/diffdata.znt")));

  // zantor-dump checks the image and lists the directories after the files.
  const RunResult check = run_dump({"--check", path("z.idx")}, dir_);
  EXPECT_EQ(0, check.status) << check.out << check.err;
  const RunResult dump = run_dump({path("z.idx")}, dir_);
  EXPECT_NE(std::string::npos, dump.out.find("Directories: 3\n")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("  d     -         " + t + "/new/\n")) << dump.out;

  constexpr const char* kCheck = R"py(
import json, sys
import jsonschema
doc = json.load(open(sys.argv[2]))
jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).validate(doc)
d = doc["directories"]
name = lambda e: e["path"].rsplit("/", 2)[1]
print([name(e) for e in d["added"]], [name(e) for e in d["deleted"]],
      [(name(c), c["differs"]) for c in d["changed"]], doc["added"], doc["counts"]["changed"])
)py";
  const RunResult r = run_program(
      kPython, {"-c", kCheck, ZANTOR_SOURCE_DIR "/schema/zantor-report.schema.json", path("r.json")},
      dir_);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string("['new'] ['gone'] [('cron.d', ['mode'])") +
                (root ? ", ('owned', ['owner'])" : "") + "] [] 0\n",
            r.out);
}

// --- Extended attributes by name, capabilities, ACLs, inode flags ---------------------------

// Runs `program` with `args`; empty when it succeeded, else why not.
std::string tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd) {
  if (!file_exists(program)) return program + " is missing";
  const RunResult r = run_program(program, args, cwd);
  return r.status == 0 ? std::string() : program + " failed: " + r.err;
}

// WATCH dirs on a pattern: only the directories it matches are recorded; one made or
// changed elsewhere is not listed (it was, with a size and a time of zero). IGNORE takes
// its words away from a directory as from a file.
TEST_F(DetailsEndToEnd, DirsOnAPatternRecordsOnlyTheDirectoriesItMatches) {
  const std::string t = path("t");
  for (const char* d : {"/a/x", "/a/quiet", "/b/y"}) make_dirs(t + d);
  for (const char* d : {"/a/x", "/a/quiet", "/b/y", "/a", "/b"}) set_mtime(t + d, kT1);
  const std::string cfg = config("DBNAME " + path("z.idx") + "\nSCAN " + t + "/*\nWATCH " + t +
                                     "/a/* dirs mode\nIGNORE " + t + "/a/quiet mode\n",
                                 "rule.cfg");
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  for (const char* d : {"/a/x", "/a/quiet", "/b/y"})
    ASSERT_EQ(0, ::chmod((t + d).c_str(), 0757));
  for (const char* d : {"/a/new", "/b/new"}) {
    make_dirs(t + d);
    set_mtime(t + d, kT1);
  }
  const RunResult second = run_zantor({cfg}, dir_);
  const auto size = static_cast<uint64_t>(lstat_of(t + "/a/new").st_size);
  EXPECT_EQ(line_of("  Added: ", t + "/a/new/", size) + line_of("Changed: ", t + "/a/x/", size) +
                line_of(kBracket, t + "/a/x/", size) + "    mode 0755 -> 0757\n",
            listing(second.out));
}

TEST_F(DetailsEndToEnd, EachAttributeCapabilityAclAndFlagIsNamedWithItsWord) {
  struct Row {
    const char* what;
    const char* watch;
    // Makes the file before the first run; false with a note where it cannot.
    std::function<std::string(const std::string& f)> make;
    // Changes it; the lines below its pair, or a note why it cannot ("skip: ...").
    std::function<std::string(const std::string& f)> change;
  };
  const auto set = [](const std::string& f, const char* name, const char* value) {
    return ::lsetxattr(f.c_str(), name, value, std::strlen(value), 0) == 0
               ? std::string()
               : std::string("skip: ") + name + ": " + std::strerror(errno);
  };
  const auto nothing = [](const std::string&) { return std::string(); };
  const std::string cwd = dir_;
  const Row rows[] = {
      {"user attribute added", "WATCH xattrs\n", nothing,
       [set](const std::string& f) {
         const std::string why = set(f, "user.note", "planted");
         return why.empty() ? "    xattr user.note added\n" : why;
       }},
      {"user attribute removed", "WATCH xattrs\n",
       [set](const std::string& f) { return set(f, "user.note", "x"); },
       [](const std::string& f) {
         EXPECT_EQ(0, ::lremovexattr(f.c_str(), "user.note"));
         return std::string("    xattr user.note removed\n");
       }},
      {"user attribute changed, another kept, a control byte escaped", "WATCH xattrs\n",
       [set](const std::string& f) {
         const std::string why = set(f, "user.a\x01z", "one");
         return why.empty() ? set(f, "user.kept", "same") : why;
       },
       [set](const std::string& f) {
         const std::string why = set(f, "user.a\x01z", "two");
         return why.empty() ? "    xattr user.a\\001z changed\n" : why;
       }},
      {"setcap cap_net_raw+ep", "WATCH xattrs\n", nothing,
       [cwd](const std::string& f) {
         const std::string why = tool("/usr/sbin/setcap", {"cap_net_raw+ep", f}, cwd);
         return why.empty() ? "    capabilities: cap_net_raw=ep\n" : "skip: " + why;
       }},
      {"capability changed, then", "WATCH xattrs\n",
       [cwd](const std::string& f) { return tool("/usr/sbin/setcap", {"cap_net_raw+ep", f}, cwd); },
       [cwd](const std::string& f) {
         const std::string why =
             tool("/usr/sbin/setcap", {"cap_net_admin,cap_net_raw=ip cap_sys_admin=p", f}, cwd);
         // As getcap writes it.
         return why.empty() ? "    capabilities: cap_net_raw=ep -> cap_net_admin,cap_net_raw=ip "
                              "cap_sys_admin+p\n"
                            : "skip: " + why;
       }},
      {"setfacl -m u:nobody:rw", "WATCH xattrs\n", nothing,
       [cwd](const std::string& f) {
         const std::string why = tool("/usr/bin/setfacl", {"-m", "u:nobody:rw", f}, cwd);
         return why.empty() ? "    acl: user:nobody:rw- added\n    acl: mask::rw- added\n"
                            : "skip: " + why;
       }},
      {"ACL entry changed and one removed", "WATCH xattrs\n",
       [cwd](const std::string& f) {
         return tool("/usr/bin/setfacl", {"-m", "u:nobody:r,g:12345:rwx", f}, cwd);
       },
       [cwd](const std::string& f) {
         std::string why = tool("/usr/bin/setfacl", {"-m", "u:nobody:rw", f}, cwd);
         if (why.empty()) why = tool("/usr/bin/setfacl", {"-x", "g:12345", f}, cwd);
         return why.empty() ? "    acl: user:nobody:r-- -> user:nobody:rw-\n"
                              "    acl: group:12345:rwx removed\n"
                              "    acl: mask::rwx -> mask::rw-\n"
                            : "skip: " + why;
       }},
      {"chattr +i", "WATCH flags\n", nothing,
       [cwd](const std::string& f) {
         const std::string why = tool("/usr/bin/chattr", {"+i", f}, cwd);
         return why.empty() ? "    flags: +immutable\n" : "skip: " + why;
       }},
      {"chattr -a", "WATCH flags\n",
       [cwd](const std::string& f) { return tool("/usr/bin/chattr", {"+a", f}, cwd); },
       [cwd](const std::string& f) {
         const std::string why = tool("/usr/bin/chattr", {"-a", f}, cwd);
         return why.empty() ? "    flags: -append\n" : "skip: " + why;
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    ++n;
    for (bool watched : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (watched ? ", " + std::string(row.watch) : ", without"));
      const std::string base = path("x" + std::to_string(n) + (watched ? "w" : "p"));
      const std::string f = put(base + "/t/f", "abcd");
      const std::string made = row.make(f);
      if (!made.empty()) {
        std::fprintf(stderr, "Note: row \"%s\" not run: %s\n", row.what, made.c_str());
        break;
      }
      const std::string cfg = config("DBNAME " + base + "/z.idx\nSCAN " + base + "/t/*\n" +
                                         (watched ? row.watch : ""),
                                     "x" + std::to_string(n) + (watched ? "w" : "p") + ".cfg");
      ASSERT_EQ(0, run_zantor({cfg}, base).status);
      const std::string lines = row.change(f);
      const RunResult second = run_zantor({cfg}, base);
      // The flags would keep the test's directory from being removed.
      std::ignore = run_program("/usr/bin/chattr", {"-i", "-a", f}, base);
      if (lines.starts_with("skip: ")) {
        std::fprintf(stderr, "Note: row \"%s\" not run: %s\n", row.what, lines.c_str() + 6);
        break;
      }
      EXPECT_EQ(0, second.status);
      EXPECT_EQ(watched ? pair_lines(f, 4, 4) + lines : "", listing(second.out));
    }
  }
}

}  // namespace
}  // namespace zantor::e2e
