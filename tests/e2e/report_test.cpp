// Change listings, the report file, duplicates and the change data file, over real
// trees and two or more runs.
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

using testing::diffdata_header;

// Modification times, taken as universal time, and how the listings show them.
constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30
constexpr const char* kStamp1 = "   3-05-24  14:07:30";
constexpr long long kT2 = 1700467200;  // 2023-11-20 08:00:00
constexpr const char* kStamp2 = "  11-20-23   8:00:00";

constexpr const char* kCp437Bracket = "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ";
constexpr const char* kNoCrc = "00000000";

// The fields after the name: size left-aligned in 8, the time stamp, the checksum.
std::string fields(unsigned size, const char* stamp, const char* crc = kNoCrc) {
  std::string s = std::to_string(size);
  if (s.size() < 8) s.append(8 - s.size(), ' ');
  return s + " " + stamp + " " + crc;
}

// One listing line: prefix, the path padded to `width`, the fields.
std::string line(const std::string& prefix, const std::string& path, size_t width,
                 const std::string& rest) {
  std::string s = prefix + path;
  if (path.size() < width) s.append(width - path.size(), ' ');
  return s + " " + rest + "\n";
}

std::string diff_name(const std::string& path) {
  return std::string(1, static_cast<char>(path.size())) + path;
}

class ReportEndToEnd : public TempDirTest {
 protected:
  // Outside a UTF-8 locale, whatever the environment the tests run in: the bracket
  // glyphs are code page 437 bytes and columns count bytes. Tests of the UTF-8 form set
  // their own locale.
  void SetUp() override {
    TempDirTest::SetUp();
    locale_.emplace("C");
  }
  void TearDown() override {
    locale_.reset();
    TempDirTest::TearDown();
  }
  std::optional<ScopedLocale> locale_;

  // Without a terminal the console is 0 columns wide: names are padded to 40. The
  // report's default width of 80 pads them to 30.
  static constexpr size_t kScreenWidth = 40;
  static constexpr size_t kReportWidth = 30;

  std::string tree(const std::string& relative = "") const { return path("tree/" + relative); }

  void put(const std::string& relative, const std::string& bytes, long long mtime = kT1) {
    std::string full = tree(relative);
    make_dirs(full.substr(0, full.rfind('/')));
    write_bytes(full, bytes);
    set_mtime(full, mtime);
  }

  // A configuration that scans the tree and keeps the image in the test's directory.
  std::string setup(const std::string& extra = "") {
    return config("DBNAME " + path("zantor.idx") + "\nSCAN " + tree() + "*\n" + extra);
  }

  RunResult run(const std::string& arg) {
    RunResult r = run_zantor({arg}, dir_);
    EXPECT_EQ("", r.err);
    return r;
  }

  // The output from the scan on, without the banner and the configuration path.
  static std::string from_scan(const std::string& out) {
    size_t at = out.find("Building current image...");
    return at == std::string::npos ? out : out.substr(at);
  }

  std::string diffdata() const { return read_bytes(path("diffdata.znt")); }
  std::string report() const { return read_bytes(path("report.txt")); }

  static constexpr const char* kScanned = "Building current image...\nScanning \nSorting...\n";
};

TEST_F(ReportEndToEnd, SecondRunListsAdditionsDeletionsAndEveryKindOfChange) {
  put("attr.txt", "attr");
  put("gone.txt", "gone!");
  put("keep.txt", "keep");
  put("size.txt", "size");
  put("time.txt", "time");
  std::string cfg = setup("REPORT " + path("report.txt") + "\n");

  RunResult first = run(cfg);
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_EQ(std::string(kScanned) + "New image created.\nExit OK - Errorlevel 0",
            from_scan(first.out));
  EXPECT_TRUE(file_exists(path("report.txt")));
  EXPECT_EQ("", report());  // no comparison, no DUPESCAN: nothing written
  EXPECT_EQ(diffdata_header(0, 0, 0, 0), diffdata());

  put("new.txt", "new file", kT2);
  ASSERT_EQ(0, std::remove(tree("gone.txt").c_str()));
  put("size.txt", "size+");                              // same time, one byte more
  set_mtime(tree("time.txt"), kT2);                      // time only
  ASSERT_EQ(0, ::chmod(tree("attr.txt").c_str(), 0444));  // read-only: attributes only

  RunResult second = run(cfg);
  ASSERT_EQ(0, second.status) << second.out;
  const size_t w = kScreenWidth;
  EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                line("  Added: ", tree("new.txt"), w, fields(8, kStamp2)) +
                line("Deleted: ", tree("gone.txt"), w, fields(5, kStamp1)) +
                line("Changed: ", tree("attr.txt"), w, fields(4, kStamp1)) +
                line(kCp437Bracket, tree("attr.txt"), w, fields(4, kStamp1)) +
                line("Changed: ", tree("size.txt"), w, fields(4, kStamp1)) +
                line(kCp437Bracket, tree("size.txt"), w, fields(5, kStamp1)) +
                line("Changed: ", tree("time.txt"), w, fields(4, kStamp1)) +
                line(kCp437Bracket, tree("time.txt"), w, fields(4, kStamp2)) +
                "Exit OK - Errorlevel 0",
            from_scan(second.out));

  const size_t r = kReportWidth;
  EXPECT_EQ("ZANTOR 0.9.9 file change report\n"
            "\n"
            "Files added:\n"
            "\n" +
                line("", tree("new.txt"), r, fields(8, kStamp2)) +
                "\n"
                "Files deleted:\n"
                "\n" +
                line("", tree("gone.txt"), r, fields(5, kStamp1)) +
                "\n"
                "Files changed:\n"
                "\n" +
                line("\xDA", tree("attr.txt"), r, fields(4, kStamp1)) +
                line("\xC0", tree("attr.txt"), r, fields(4, kStamp1)) +
                line("\xDA", tree("size.txt"), r, fields(4, kStamp1)) +
                line("\xC0", tree("size.txt"), r, fields(5, kStamp1)) +
                line("\xDA", tree("time.txt"), r, fields(4, kStamp1)) +
                line("\xC0", tree("time.txt"), r, fields(4, kStamp2)),
            report());

  // One added and one deleted file: fields of 0 store no name. Three changed files:
  // six names, each path twice.
  EXPECT_EQ(diffdata_header(0, 0, 0, 5) + diff_name(tree("attr.txt")) +
                diff_name(tree("attr.txt")) + diff_name(tree("size.txt")) +
                diff_name(tree("size.txt")) + diff_name(tree("time.txt")) +
                diff_name(tree("time.txt")),
            diffdata());
}

TEST_F(ReportEndToEnd, ChecksumsRevealAContentsOnlyChange) {
  put("c.txt", "abcd");
  put("other.dat", "abcd");
  std::string cfg = setup("CRCSCAN *.TXT\n");
  ASSERT_EQ(0, run(cfg).status);

  put("c.txt", "abce");  // same size, time restored
  put("other.dat", "abce");
  RunResult second = run(cfg);
  ASSERT_EQ(0, second.status) << second.out;
  EXPECT_EQ("Building current image...\nScanning \nSorting...\n"
            "Calculating CRC data...\nScanning \n"
            "Loading previous image...\nComparing...\n" +
                line("Changed: ", tree("c.txt"), kScreenWidth, fields(4, kStamp1, "ed82cd11")) +
                line(kCp437Bracket, tree("c.txt"), kScreenWidth,
                     fields(4, kStamp1, "9a85fd87")) +
                "Exit OK - Errorlevel 0",
            from_scan(second.out));
}

TEST_F(ReportEndToEnd, ExcludedFilesAreInNoListWhateverTheirCase) {
  put("A.LOG", "a");
  put("b.Log", "b");
  put("keep.txt", "k");
  std::string cfg = setup("EXCLUDE *.log\nREPORT " + path("report.txt") + "\n");
  ASSERT_EQ(0, run(cfg).status);

  put("A.LOG", "changed");
  ASSERT_EQ(0, std::remove(tree("b.Log").c_str()));
  put("c.log", "c");
  put("d.txt", "d");
  RunResult second = run(cfg);
  ASSERT_EQ(0, second.status) << second.out;
  EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                line("  Added: ", tree("d.txt"), kScreenWidth, fields(1, kStamp1)) +
                "Exit OK - Errorlevel 0",
            from_scan(second.out));
  EXPECT_EQ("ZANTOR 0.9.9 file change report\n\nFiles added:\n\n" +
                line("", tree("d.txt"), kReportWidth, fields(1, kStamp1)) +
                "\nFiles deleted:\n\n\nFiles changed:\n\n",
            report());
  // Exactly one added file and nothing else, without DUPESCAN.
  EXPECT_EQ(diffdata_header(0, 0, -1, -1), diffdata());
}

TEST_F(ReportEndToEnd, ARenameOrACaseChangeIsADeletionPlusAnAddition) {
  put("a.txt", "same");
  put("Case.txt", "case");
  std::string cfg = setup();
  ASSERT_EQ(0, run(cfg).status);

  ASSERT_EQ(0, std::rename(tree("a.txt").c_str(), tree("b.txt").c_str()));
  ASSERT_EQ(0, std::rename(tree("Case.txt").c_str(), tree("case.txt").c_str()));
  RunResult second = run(cfg);
  ASSERT_EQ(0, second.status) << second.out;
  const size_t w = kScreenWidth;
  EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                line("  Added: ", tree("b.txt"), w, fields(4, kStamp1)) +
                line("  Added: ", tree("case.txt"), w, fields(4, kStamp1)) +
                line("Deleted: ", tree("Case.txt"), w, fields(4, kStamp1)) +
                line("Deleted: ", tree("a.txt"), w, fields(4, kStamp1)) +
                "Exit OK - Errorlevel 0",
            from_scan(second.out));
  EXPECT_EQ(diffdata_header(0, 1, 1, -1) + diff_name(tree("b.txt")) + diff_name(tree("case.txt")) +
                diff_name(tree("Case.txt")) + diff_name(tree("a.txt")),
            diffdata());
}

TEST_F(ReportEndToEnd, DuplicatesOnAFirstRun) {
  // Base name x.txt: sizes 5, 7, 7. y: 7, 5, 7. z: 7, 7, 5, 7.
  put("a/x.txt", "12345");
  put("b/x.txt", "1234567");
  put("c/x.txt", "1234567");
  put("a/y", "1234567");
  put("b/y", "12345");
  put("c/y", "1234567");
  put("a/z", "1234567");
  put("b/z", "1234567");
  put("c/z", "12345");
  put("d/z", "1234567");
  put("unique.txt", "1234567");
  std::string cfg = setup("REPORT " + path("report.txt") + "\nDUPESCAN\n");

  RunResult first = run(cfg);
  ASSERT_EQ(0, first.status) << first.out;
  const char* names[] = {"b/x.txt", "c/x.txt", "a/z", "b/z", "d/z"};
  std::string console, in_report, stored;
  for (const char* name : names) {
    console += line("", tree(name), kScreenWidth, fields(7, kStamp1));
    in_report += line("", tree(name), kReportWidth, fields(7, kStamp1));
    stored += diff_name(tree(name));
  }
  EXPECT_EQ(std::string(kScanned) + "New image created.\nScaning for duplicates...\n" + console +
                "Exit OK - Errorlevel 0",
            from_scan(first.out));
  EXPECT_EQ("\nDuplicates:\n\n" + in_report, report());
  EXPECT_EQ(diffdata_header(4, 0, 0, 0) + stored, diffdata());
}

TEST_F(ReportEndToEnd, DuplicateExclusionsAndCriteria) {
  put("a/x", "1");  // the second of three excluded: no group
  put("b/x", "1");
  put("c/x", "1");
  put("a/w", "1");  // no keyword: the sizes need not agree
  put("c/w", "22");
  put("a/v.tmp", "1");  // excluded from the change lists only
  put("c/v.tmp", "1");
  std::string cfg = setup("EXCLUDE *.TMP\nDUPESCAN\nEXCLUDE */B/*\nDUPEDETECT none\n");
  RunResult first = run(cfg);
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_EQ(std::string(kScanned) + "New image created.\nScaning for duplicates...\n" +
                line("", tree("a/v.tmp"), kScreenWidth, fields(1, kStamp1)) +
                line("", tree("c/v.tmp"), kScreenWidth, fields(1, kStamp1)) +
                line("", tree("a/w"), kScreenWidth, fields(1, kStamp1)) +
                line("", tree("c/w"), kScreenWidth, fields(2, kStamp1)) +
                "Exit OK - Errorlevel 0",
            from_scan(first.out));
}

TEST_F(ReportEndToEnd, ChangeDataFileExamples) {
  put("a.txt", "a");
  std::string plain = setup();

  // A first run without DUPESCAN: the header alone, every field 0.
  ASSERT_EQ(0, run(plain).status);
  EXPECT_EQ(diffdata_header(0, 0, 0, 0), diffdata());

  // Exactly one added file: added_last 0, its name not stored.
  put("b.txt", "b");
  ASSERT_EQ(0, run(plain).status);
  EXPECT_EQ(diffdata_header(0, 0, -1, -1), diffdata());

  // Two added files and one changed file: the added names, then the changed one twice.
  put("c.txt", "c");
  put("d.txt", "d");
  put("a.txt", "a", kT2);
  ASSERT_EQ(0, run(plain).status);
  std::string expected = diffdata_header(0, 1, -1, 1) + diff_name(tree("c.txt")) +
                         diff_name(tree("d.txt")) + diff_name(tree("a.txt")) +
                         diff_name(tree("a.txt"));
  EXPECT_EQ(expected, diffdata());
  EXPECT_EQ(94 + 2 * (1 + tree("c.txt").size()) + 2 * (1 + tree("a.txt").size()),
            diffdata().size());

  // A first run with DUPESCAN that finds nothing: dupes_last -1, the others 0.
  ASSERT_EQ(0, std::remove(path("zantor.idx").c_str()));
  ASSERT_EQ(0, run(setup("DUPESCAN\n")).status);
  EXPECT_EQ(diffdata_header(-1, 0, 0, 0), diffdata());

  // Only the files the program means to leave are left.
  EXPECT_EQ((std::vector<std::string>{"diffdata.znt", "tree", "zantor.cfg", "zantor.idx",
                                      "zantor.idx.lock"}),
            list_dir(dir_));
  // Made by the run: private to its user.
  struct stat written;
  ASSERT_EQ(0, ::stat(path("diffdata.znt").c_str(), &written));
  EXPECT_EQ(0600u, written.st_mode & 0777);
}

TEST_F(ReportEndToEnd, AReportThatCannotBeWrittenEndsTheRunAfterEverythingElse) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  put("a.txt", "a");
  std::string cfg = setup("REPORT /dev/full\n");
  // Nothing is written to the report on a first run without DUPESCAN.
  RunResult first = run(cfg);
  EXPECT_EQ(0, first.status) << first.out;

  put("b.txt", "b");
  RunResult second = run(cfg);
  EXPECT_EQ(1, second.status);
  // The console listing and the change data file are complete all the same.
  EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                line("  Added: ", tree("b.txt"), kScreenWidth, fields(1, kStamp1)) +
                "\nError #28 (No space left on device) on report file writing"
                "\nThe image was not replaced; the next run lists these changes again.",
            from_scan(second.out));
  EXPECT_EQ(diffdata_header(0, 0, -1, -1), diffdata());
}

TEST_F(ReportEndToEnd, AChangeDataFileThatCannotBeReplacedEndsTheRun) {
  put("a.txt", "a");
  make_dirs(path("diffdata.znt"));  // a directory: the rename onto it fails
  RunResult r = run(setup());
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(
      r.out.ends_with("New image created.\n"
                      "\nError #21 (Is a directory) on change data file renaming"
                      "\nThe image was not replaced; the next run lists these changes again."))
      << r.out;
  // The temporary files are gone, and a failed run installs no image.
  EXPECT_EQ((std::vector<std::string>{"diffdata.znt", "tree", "zantor.cfg", "zantor.idx.lock"}),
            list_dir(dir_));
}

// The names a tree's owner could give to steer the administrator's terminal or forge a
// listing line. The console and the report show them escaped, padded by the escaped
// text; the image and the change data file keep their bytes.
TEST_F(ReportEndToEnd, NamesAreShownEscapedAndStoredRaw) {
  const std::string cr = "cr\rgone", del = "del\x7f", back = "back\\slash";
  const std::string erase = "esc\r\x1b[2Kerase", forged = "nl\n  Added: /etc/shadow";
  const std::string title = "t\x1b]0;owned\x07", dup1 = "d1/dup\x1b", dup2 = "d2/dup\x1b";
  put(cr, "1");
  put(del, "1");
  std::string cfg = setup("REPORT " + path("report.txt") + "\nDUPESCAN\n");
  ASSERT_EQ(0, run(cfg).status);

  ASSERT_EQ(0, std::remove(tree(cr).c_str()));
  put(del, "22");
  for (const std::string& name : {back, erase, forged, title, dup1, dup2}) put(name, "1");
  RunResult second = run(cfg);
  ASSERT_EQ(0, second.status) << second.out;

  const std::string t = tree();
  const std::string shown_back = t + "back\\\\slash", shown_dup1 = t + "d1/dup\\033",
                    shown_dup2 = t + "d2/dup\\033", shown_erase = t + "esc\\015\\033[2Kerase",
                    shown_forged = t + "nl\\012  Added: /etc/shadow",
                    shown_title = t + "t\\033]0;owned\\007", shown_cr = t + "cr\\015gone",
                    shown_del = t + "del\\177";
  const size_t w = kScreenWidth;
  EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                line("  Added: ", shown_back, w, fields(1, kStamp1)) +
                line("  Added: ", shown_dup1, w, fields(1, kStamp1)) +
                line("  Added: ", shown_dup2, w, fields(1, kStamp1)) +
                line("  Added: ", shown_erase, w, fields(1, kStamp1)) +
                line("  Added: ", shown_forged, w, fields(1, kStamp1)) +
                line("  Added: ", shown_title, w, fields(1, kStamp1)) +
                line("Deleted: ", shown_cr, w, fields(1, kStamp1)) +
                line("Changed: ", shown_del, w, fields(1, kStamp1)) +
                line(kCp437Bracket, shown_del, w, fields(2, kStamp1)) +
                "Scaning for duplicates...\n" + line("", shown_dup1, w, fields(1, kStamp1)) +
                line("", shown_dup2, w, fields(1, kStamp1)) + "Exit OK - Errorlevel 0",
            from_scan(second.out));
  // The padding counts the escaped text: 39 characters, padded to 40.
  EXPECT_EQ(39u, shown_back.size()) << "the temporary directory's name changed length";
  EXPECT_EQ(std::string::npos, second.out.find_first_of("\r\x1b\x7f")) << second.out;

  const size_t r = kReportWidth;
  EXPECT_EQ("ZANTOR 0.9.9 file change report\n\nFiles added:\n\n" +
                line("", shown_back, r, fields(1, kStamp1)) +
                line("", shown_dup1, r, fields(1, kStamp1)) +
                line("", shown_dup2, r, fields(1, kStamp1)) +
                line("", shown_erase, r, fields(1, kStamp1)) +
                line("", shown_forged, r, fields(1, kStamp1)) +
                line("", shown_title, r, fields(1, kStamp1)) + "\nFiles deleted:\n\n" +
                line("", shown_cr, r, fields(1, kStamp1)) + "\nFiles changed:\n\n" +
                line("\xDA", shown_del, r, fields(1, kStamp1)) +
                line("\xC0", shown_del, r, fields(2, kStamp1)) + "\nDuplicates:\n\n" +
                line("", shown_dup1, r, fields(1, kStamp1)) +
                line("", shown_dup2, r, fields(1, kStamp1)),
            report());

  // The one deleted file gives the field 0, which stores no name.
  EXPECT_EQ(diffdata_header(1, 5, 0, 1) + diff_name(tree(back)) + diff_name(tree(dup1)) +
                diff_name(tree(dup2)) + diff_name(tree(erase)) + diff_name(tree(forged)) +
                diff_name(tree(title)) + diff_name(tree(del)) + diff_name(tree(del)) +
                diff_name(tree(dup1)) + diff_name(tree(dup2)),
            diffdata());
  // The image holds every name as it is, after its length byte.
  const std::string image = read_bytes(path("zantor.idx"));
  for (const std::string& name : {back, del, erase, forged, title, dup1, dup2})
    EXPECT_NE(std::string::npos, image.find(diff_name(tree(name)))) << name;
  EXPECT_EQ(std::string::npos, image.find(t + "cr"));
}

// In a UTF-8 locale, the characters that break a line or reorder the text around them
// are escaped byte by byte like control bytes, in the listing and in the report; the
// ordinary letters and wide characters of the next test are shown as they are.
TEST_F(ReportEndToEnd, LineSeparatorsAndTextDirectionControlsAreShownEscaped) {
  locale_.emplace("C.UTF-8");
  const std::string separator = "ls\xE2\x80\xA8x", override = "rlo\xE2\x80\xAEtxt.exe",
                    isolate = "lri\xE2\x81\xA6y", mark = "rlm\xE2\x80\x8Fz";
  make_dirs(tree());
  std::string cfg = setup("REPORT " + path("report.txt") + "\n");
  ASSERT_EQ(0, run(cfg).status);
  for (const std::string& name : {separator, override, isolate, mark}) put(name, "1");
  RunResult second = run(cfg);
  ASSERT_EQ(0, second.status) << second.out;

  const std::string t = tree();
  // Each longer than the name column: a space alone after it.
  const std::string shown_separator = t + "ls\\342\\200\\250x",
                    shown_isolate = t + "lri\\342\\201\\246y",
                    shown_override = t + "rlo\\342\\200\\256txt.exe",
                    shown_mark = t + "rlm\\342\\200\\217z";
  EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                line("  Added: ", shown_isolate, kScreenWidth, fields(1, kStamp1)) +
                line("  Added: ", shown_separator, kScreenWidth, fields(1, kStamp1)) +
                line("  Added: ", shown_mark, kScreenWidth, fields(1, kStamp1)) +
                line("  Added: ", shown_override, kScreenWidth, fields(1, kStamp1)) +
                "Exit OK - Errorlevel 0",
            from_scan(second.out));
  EXPECT_EQ("ZANTOR 0.9.9 file change report\n\nFiles added:\n\n" +
                line("", shown_isolate, kReportWidth, fields(1, kStamp1)) +
                line("", shown_separator, kReportWidth, fields(1, kStamp1)) +
                line("", shown_mark, kReportWidth, fields(1, kStamp1)) +
                line("", shown_override, kReportWidth, fields(1, kStamp1)) +
                "\nFiles deleted:\n\n\nFiles changed:\n\n",
            report());
}

// The same two runs in a UTF-8 locale and in C: a changed file, and added ones with an
// ASCII name, a name with a two-byte letter and one with wide characters.
TEST_F(ReportEndToEnd, ListingAndReportInAUtf8LocaleAndInC) {
  const std::string ascii = "a.txt", cafe = "caf\xC3\xA9.txt",
                    nihon = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
  struct Locale {
    const char* name;
    size_t cafe_columns, nihon_columns;  // "a.txt" takes 5 either way
    std::string bracket, corner_down, corner_up;
  } locales[] = {
      {"C.UTF-8", 8, 8, "\u2514\u2500\u2500\u2500\u2500\u2500\u2500: ", "\u250C", "\u2514"},
      {"C", 9, 10, kCp437Bracket, "\xDA", "\xC0"},
  };
  for (const Locale& l : locales) {
    SCOPED_TRACE(l.name);
    ScopedLocale locale(l.name);
    const std::string top = path(std::string(l.name) + "/");
    make_dirs(top + "tree");
    auto put_in = [&](const std::string& name, const std::string& bytes) {
      write_bytes(top + "tree/" + name, bytes);
      set_mtime(top + "tree/" + name, kT1);
    };
    put_in(cafe, "one");
    // Short paths, so that the name column pads them: the console's 40 columns (no
    // terminal) and the report's 50.
    write_bytes(top + "z.cfg", "DBNAME " + top + "zantor.idx\nSCAN tree/*\nREPORT " + top +
                                   "report.txt\nREPORTWIDTH 100\n");
    RunResult first = run_zantor({"@" + top + "z.cfg"}, top);
    ASSERT_EQ(0, first.status) << first.out;

    put_in(cafe, "three");
    put_in(ascii, "1");
    put_in(nihon, "22");
    RunResult second = run_zantor({"@" + top + "z.cfg"}, top);
    ASSERT_EQ(0, second.status) << second.out;
    EXPECT_EQ("", second.err);

    // A listing line of tree/NAME, whose name takes `columns`, padded to `width`.
    auto line_of = [](const std::string& prefix, const std::string& name, size_t columns,
                      size_t width, const std::string& rest) {
      return prefix + "tree/" + name + std::string(width - 5 - columns, ' ') + " " + rest + "\n";
    };
    auto added = [&](const std::string& prefix, size_t width) {
      return line_of(prefix, ascii, 5, width, fields(1, kStamp1)) +
             line_of(prefix, nihon, l.nihon_columns, width, fields(2, kStamp1));
    };
    auto changed = [&](const std::string& old_prefix, const std::string& new_prefix, size_t width) {
      return line_of(old_prefix, cafe, l.cafe_columns, width, fields(3, kStamp1)) +
             line_of(new_prefix, cafe, l.cafe_columns, width, fields(5, kStamp1));
    };
    EXPECT_EQ(std::string(kScanned) + "Loading previous image...\nComparing...\n" +
                  added("  Added: ", 40) + changed("Changed: ", l.bracket, 40) +
                  "Exit OK - Errorlevel 0",
              from_scan(second.out));
    EXPECT_EQ("ZANTOR 0.9.9 file change report\n\nFiles added:\n\n" + added("", 50) +
                  "\nFiles deleted:\n\n\nFiles changed:\n\n" +
                  changed(l.corner_down, l.corner_up, 50),
              read_bytes(top + "report.txt"));
  }
}

}  // namespace
}  // namespace zantor::e2e
