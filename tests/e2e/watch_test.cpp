// Watching for intruders, end to end: each change an intruder could make, alone on an
// otherwise unchanged tree, with the WATCH word that shows it and the exact lines below
// its pair; the same changes without WATCH, listed exactly as before (most not at all);
// a CRC-32 collision that only HASH sees; and the JSON report with watched values,
// validated against the schema.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "codec/crc32.h"
#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30
constexpr const char* kStamp1 = "   3-05-24  14:07:30";
constexpr const char* kBracket = "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ";
constexpr const char* kPython = "/usr/bin/python3";

// Without a terminal the console is 0 columns wide: names are padded to 40.
constexpr size_t kScreenWidth = 40;

// One changed pair as the console lists it.
std::string pair_lines(const std::string& path, uint64_t old_size, uint64_t new_size,
                       const std::string& old_crc = "00000000",
                       const std::string& new_crc = "00000000") {
  const auto one = [&](const std::string& prefix, uint64_t size, const std::string& crc) {
    std::string s = prefix + path;
    if (path.size() < kScreenWidth) s.append(kScreenWidth - path.size(), ' ');
    std::string n = std::to_string(std::min<uint64_t>(size, 0xFFFFFFFFu));
    if (n.size() < 8) n.append(8 - n.size(), ' ');
    return s + " " + n + " " + kStamp1 + " " + crc + "\n";
  };
  return one("Changed: ", old_size, old_crc) + one(kBracket, new_size, new_crc);
}

// The image as it was before anything could be watched: 82 bytes of header, then 17
// bytes of record and a length byte plus the name for each entry, and nothing after.
size_t plain_image_size(const std::vector<std::string>& names) {
  size_t size = 82;
  for (const std::string& n : names) size += 17 + 1 + n.size();
  return size;
}

// What one row of the table changes, and how the listing shows it.
struct Outcome {
  std::string path;     // the entry listed
  std::string pair;     // its pair of bracket lines, when today's fields show it
  std::string watched;  // the lines below the pair with WATCH
  std::string skip;     // why this machine cannot make the change, or empty
};

class WatchEndToEnd : public CLocaleTest {
 protected:
  // The output from the scan on, without the banner and the configuration path.
  static std::string from_scan(const std::string& out) {
    size_t at = out.find("Building current image...");
    return at == std::string::npos ? out : out.substr(at);
  }
};

// One row: `make` builds the tree (under the directory it is given), `change` changes it
// after the first run and says what the second run lists. `watch` are the WATCH and HASH
// lines that show it, `keep` the lines the configuration has either way.
struct Row {
  const char* what;
  const char* watch;
  const char* keep;
  std::function<void(const std::string& tree)> make;
  std::function<Outcome(const std::string& tree)> change;
};

TEST_F(WatchEndToEnd, EachChangeAloneShowsWithItsWordAndExactlyAsBeforeWithoutIt) {
  // Without WATCH the rows hold for any build; with it, only for one that reads it.
  const bool root = ::geteuid() == 0;
  const std::string spare = path("spare");
  make_dirs(spare);

  const auto file_in = [](const std::string& tree) { return tree + "/f"; };
  const auto make_file = [&](mode_t mode) {
    return [this, mode, file_in](const std::string& tree) { put(file_in(tree), "abcd", mode); };
  };
  const auto mode_row = [&](mode_t to, const char* line) {
    return [file_in, to, line](const std::string& tree) {
      EXPECT_EQ(0, ::chmod(file_in(tree).c_str(), to));
      return Outcome{file_in(tree), "", line, ""};
    };
  };
  const auto owner_row = [&](bool user) {
    return [file_in, user, root](const std::string& tree) {
      if (!root) return Outcome{"", "", "", "changing a file's owner needs root"};
      const std::string f = file_in(tree);
      const struct stat before = lstat_of(f);
      const uid_t uid = user ? before.st_uid + 1000 : static_cast<uid_t>(-1);
      const gid_t gid = user ? static_cast<gid_t>(-1) : before.st_gid + 1000;
      EXPECT_EQ(0, ::chown(f.c_str(), uid, gid));
      const struct stat after = lstat_of(f);
      return Outcome{f, "",
                     "    owner " + std::to_string(before.st_uid) + ":" +
                         std::to_string(before.st_gid) + " -> " + std::to_string(after.st_uid) +
                         ":" + std::to_string(after.st_gid) + "\n",
                     ""};
    };
  };
  // A same-size edit with the modification time put back.
  const auto edit = [file_in](const std::string& tree, struct stat& before, struct stat& after) {
    const std::string f = file_in(tree);
    before = lstat_of(f);
    write_bytes(f, "abce");
    set_mtime(f, kT1);
    after = lstat_of(f);
    return f;
  };
  const auto xattr_row = [&](const char* name, const char* value, bool label) {
    return [file_in, name, value, label](const std::string& tree) {
      const std::string f = file_in(tree);
      std::string old_label = "(none)";
      char buffer[256];
      const ssize_t n = ::lgetxattr(f.c_str(), "security.selinux", buffer, sizeof buffer);
      if (n >= 0) old_label.assign(buffer, static_cast<size_t>(n));
      if (::lsetxattr(f.c_str(), name, value, std::strlen(value), 0) != 0)
        return Outcome{"", "", "",
                       std::string(name) + " cannot be set here: " + std::strerror(errno)};
      // The attribute by its name; the label has a line of its own.
      std::string lines = label ? "    selinux " + old_label + " -> " + value + "\n"
                                : "    xattr " + std::string(name) + " added\n";
      return Outcome{f, "", lines, ""};
    };
  };

  const Row rows[] = {
      {"chmod u+s", "WATCH mode\n", "", make_file(0755),
       mode_row(04755, "    mode 0755 -> 4755\n")},
      {"chmod g+w", "WATCH mode\n", "", make_file(0755), mode_row(0775, "    mode 0755 -> 0775\n")},
      {"chown", "WATCH owner\n", "", make_file(0644), owner_row(true)},
      {"chgrp", "WATCH owner\n", "", make_file(0644), owner_row(false)},
      {"symlink retargeted, same length", "WATCH target\n", "",
       [](const std::string& tree) {
         make_dirs(tree);
         ASSERT_EQ(0, ::symlink("aaaa", (tree + "/ln").c_str()));
         set_mtime(tree + "/ln", kT1);
       },
       [](const std::string& tree) {
         const std::string ln = tree + "/ln";
         EXPECT_EQ(0, ::unlink(ln.c_str()));
         EXPECT_EQ(0, ::symlink("bbbb", ln.c_str()));
         set_mtime(ln, kT1);
         return Outcome{ln, "", "    target aaaa -> bbbb\n", ""};
       }},
      {"same-size edit, time put back", "WATCH ctime\n", "", make_file(0644),
       [edit, file_in](const std::string& tree) {
         struct stat before = lstat_of(file_in(tree));
         struct stat after = before;
         const std::string f = edit(tree, before, after);
         return Outcome{
             f, "", "    ctime " + iso_ns(before.st_ctim) + " -> " + iso_ns(after.st_ctim) + "\n",
             ""};
       }},
      {"same-size edit, time put back, hashed", "WATCH ctime\nHASH sha256\n", "CRCSCAN *\n",
       make_file(0644),
       [edit, file_in](const std::string& tree) {
         struct stat before = lstat_of(file_in(tree));
         struct stat after = before;
         const std::string f = edit(tree, before, after);
         // Today's checksum sees this one too.
         return Outcome{f,
                        pair_lines(f, 4, 4, hex8(crc32_update(0, "abcd", 4)),
                                   hex8(crc32_update(0, "abce", 4))),
                        "    ctime " + iso_ns(before.st_ctim) + " -> " + iso_ns(after.st_ctim) +
                            "\n    sha256 changed\n",
                        ""};
       }},
      {"hard link added", "WATCH inode\n", "", make_file(0644),
       [file_in, spare](const std::string& tree) {
         const std::string f = file_in(tree);
         const std::string other = spare + "/" + std::to_string(lstat_of(f).st_ino);
         EXPECT_EQ(0, ::link(f.c_str(), other.c_str()));
         return Outcome{f, "", "    links 1 -> 2\n", ""};
       }},
      {"replaced by another file with the same times", "WATCH inode\n", "", make_file(0644),
       [this, file_in, spare](const std::string& tree) {
         const std::string f = file_in(tree);
         const struct stat before = lstat_of(f);
         const std::string other = put(spare + "/new-" + std::to_string(before.st_ino), "abcd");
         EXPECT_EQ(0, ::rename(other.c_str(), f.c_str()));
         const struct stat after = lstat_of(f);
         return Outcome{f, "",
                        "    inode " + std::to_string(before.st_ino) + " -> " +
                            std::to_string(after.st_ino) + "\n",
                        ""};
       }},
      {"user.* attribute set", "WATCH xattrs\n", "", make_file(0644),
       xattr_row("user.note", "planted", false)},
      {"ACL added", "WATCH xattrs\n", "", make_file(0644),
       [file_in, this](const std::string& tree) {
         const std::string f = file_in(tree);
         if (!file_exists("/usr/bin/setfacl")) return Outcome{"", "", "", "setfacl is missing"};
         const RunResult r = run_program("/usr/bin/setfacl", {"-m", "u:12345:r", f}, dir_);
         if (r.status != 0) return Outcome{"", "", "", "setfacl failed: " + r.err};
         // The entries the mode does not hold; an unknown user by number.
         return Outcome{f, "", "    acl: user:12345:r-- added\n    acl: mask::r-- added\n", ""};
       }},
      // The label is security.selinux itself where the kernel lets root set it (it does
      // without an SELinux policy loaded, on ext4 and tmpfs).
      {"SELinux label", "WATCH xattrs\n", "", make_file(0644),
       xattr_row("security.selinux", "system_u:object_r:zantor_test_t:s0", true)},
      {"size above 4 GiB, sparse", "WATCH size\n", "",
       [this, file_in](const std::string& tree) {
         const std::string f = put(file_in(tree), "");
         ASSERT_EQ(0, ::truncate(f.c_str(), 4294967296LL));
         set_mtime(f, kT1);
       },
       [file_in](const std::string& tree) {
         const std::string f = file_in(tree);
         EXPECT_EQ(0, ::truncate(f.c_str(), 5368709120LL));
         set_mtime(f, kT1);
         // Both sizes are stored as 4294967295: today's fields cannot see it.
         return Outcome{f, "", "    size 4294967296 -> 5368709120\n", ""};
       }},
  };

  int row_number = 0;
  for (const Row& row : rows) {
    ++row_number;
    for (bool watched : {true, false}) {
      SCOPED_TRACE(std::string(row.what) +
                   (watched ? ", with " + std::string(row.watch) : ", without WATCH"));
      const std::string base = path(std::to_string(row_number) + (watched ? "w" : "p"));
      const std::string tree = base + "/tree";
      make_dirs(tree);
      row.make(tree);
      if (HasFatalFailure()) return;
      const std::string image = base + "/zantor.idx";
      const std::string cfg = config(
          "DBNAME " + image + "\nSCAN " + tree + "/*\n" + row.keep + (watched ? row.watch : ""),
          std::to_string(row_number) + (watched ? "w" : "p") + ".cfg");
      RunResult first = run_zantor({cfg}, dir_);
      ASSERT_EQ(0, first.status) << first.out;

      const Outcome outcome = row.change(tree);
      if (!outcome.skip.empty()) {
        std::fprintf(stderr, "Note: row \"%s\" not run: %s\n", row.what, outcome.skip.c_str());
        break;
      }
      RunResult second = run_zantor({cfg}, dir_);
      EXPECT_EQ(0, second.status);
      std::string listing;
      if (watched)
        listing = (outcome.pair.empty() ? pair_lines(outcome.path, lstat_of(outcome.path).st_size,
                                                     lstat_of(outcome.path).st_size)
                                        : outcome.pair) +
                  outcome.watched;
      else
        listing = outcome.pair;
      const std::string crc_phase = std::string(row.keep).find("CRCSCAN") != std::string::npos
                                        ? "Calculating CRC data...\nScanning \n"
                                        : "";
      EXPECT_EQ("Building current image...\nScanning \nSorting...\n" + crc_phase +
                    "Loading previous image...\nComparing...\n" + listing +
                    "Exit OK - Errorlevel 0",
                from_scan(second.out));
      if (!watched) {
        // Without WATCH the image is today's, to the byte count: no extension.
        std::vector<std::string> names;
        for (const std::string& n : list_dir(tree)) names.push_back(tree + "/" + n);
        EXPECT_EQ(plain_image_size(names), read_bytes(image).size());
      }
    }
  }
}

TEST_F(WatchEndToEnd, ACrc32CollisionIsListedWithHashAndNotWithout) {
  const std::string first_bytes = std::string(16, 'A');
  const std::string second_bytes = std::string(16, 'B');
  const uint32_t crc = crc32_update(0, first_bytes.data(), first_bytes.size());
  const std::string forged = second_bytes + crc_forge(second_bytes, crc);
  const std::string original = first_bytes + crc_forge(first_bytes, crc);
  ASSERT_EQ(crc32_update(0, forged.data(), forged.size()),
            crc32_update(0, original.data(), original.size()));
  ASSERT_EQ(original.size(), forged.size());
  ASSERT_NE(original, forged);

  for (bool hashed : {true, false}) {
    SCOPED_TRACE(hashed ? "HASH sha256" : "CRC-32 alone");
    const std::string base = path(hashed ? "hashed" : "plain");
    const std::string f = put(base + "/tree/c", original);
    const std::string cfg = config("DBNAME " + base + "/zantor.idx\nSCAN " + base +
                                       "/tree/*\nCRCSCAN *\n" + (hashed ? "HASH sha256\n" : ""),
                                   hashed ? "hashed.cfg" : "plain.cfg");
    ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
    put(f, forged);
    RunResult second = run_zantor({cfg}, dir_);
    EXPECT_EQ(0, second.status);
    const std::string crc_text = hex8(crc32_update(0, original.data(), original.size()));
    EXPECT_EQ(
        "Building current image...\nScanning \nSorting...\n"
        "Calculating CRC data...\nScanning \n"
        "Loading previous image...\nComparing...\n" +
            (hashed ? pair_lines(f, 20, 20, crc_text, crc_text) + "    sha256 changed\n"
                    : std::string()) +
            "Exit OK - Errorlevel 0",
        from_scan(second.out));
  }
}

// Validates the JSON report argv[2] against the schema argv[1] and prints the changed
// file's "differs" and the watched members of its two records, then the added links
// with their targets (a target that is not UTF-8 with its bytes from target_base64).
constexpr const char* kValidate = R"py(
import base64, json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
doc = json.loads(open(sys.argv[2], "rb").read().decode("ascii"))
jsonschema.Draft202012Validator(schema).validate(doc)
ch = doc["changed"][0]
print(",".join(ch["differs"]))
for side in ("previous", "current"):
    e = ch[side]
    print(e["mode"], e["uid"], e["links"], e["size64"], e["target"], e["selinux"],
          len(e["xattrs"]), len(e["sha256"]), e["ctime"][19:20], len(e["ctime"]))
a = doc["added"][0]
print(a["path"].rsplit("/", 1)[1], a["mode"], a["target"], a["sha256"])
for a in doc["added"][1:]:
    raw = a["target"].encode("utf-8", "surrogateescape")
    print(a["path"].rsplit("/", 1)[1], raw, "target_base64" in a and
          base64.b64decode(a["target_base64"], validate=True) == raw)
)py";

TEST_F(WatchEndToEnd, TheJsonReportCarriesTheWatchedValuesAndValidates) {
  if (!file_exists(kPython)) GTEST_SKIP() << kPython << " is missing";
  const std::string f = put(path("tree/prog"), "abcd", 0755);
  const std::string cfg =
      config("DBNAME " + path("zantor.idx") + "\nSCAN " + path("tree") +
             "/*\nCRCSCAN *\nWATCH owner mode inode ctime mtime size target xattrs\n"
             "HASH sha256\nJSONREPORT " +
             path("report.json") + "\n");
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);
  ASSERT_EQ(0, ::chmod(f.c_str(), 04755));
  ASSERT_EQ(0, ::symlink("prog", path("tree/ln").c_str()));
  ASSERT_EQ(0, ::symlink("raw\xff", path("tree/raw").c_str()));
  set_mtime(path("tree/ln"), kT1);
  ASSERT_EQ(0, run_zantor({cfg}, dir_).status);

  RunResult r = run_program(
      kPython,
      {"-c", kValidate, ZANTOR_SOURCE_DIR "/schema/zantor-report.schema.json", path("report.json")},
      dir_);
  ASSERT_EQ(0, r.status) << r.err;
  const struct stat st = lstat_of(f);
  // chmod changes the mode and the change time; the contents stay.
  EXPECT_EQ(
      "mode,ctime\n"
      "100755 " +
          std::to_string(st.st_uid) +
          " 1 4 None None 64 64 . 30\n"
          "104755 " +
          std::to_string(st.st_uid) +
          " 1 4 None None 64 64 . 30\n"
          "ln 120777 prog None\n"
          "raw b'raw\\xff' True\n",
      r.out);
}

}  // namespace
}  // namespace zantor::e2e
