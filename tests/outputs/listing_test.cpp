// The listing lines and the listings on the console and in the report file.
#include "outputs/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "fake/fake_platform.h"
#include "util/file_bytes.h"
#include "util/watched.h"

namespace zantor {
namespace {

using testing::FakePlatform;
using testing::dated_entry;
using testing::watched_values;

uint16_t pack_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
uint16_t pack_clock(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// --- Name width ------------------------------------------------------------------------------

TEST(NameWidth, FollowsTheTwoCharactersOfThreeWideDecimal) {
  struct Case {
    int64_t columns;
    int width;
  } cases[] = {
      {80, 30},    {100, 50},  {132, 80},   {40, 0},      {0, 40},       // the usual ones
      {48, 0},     {57, 0},    {58, 10},    {59, 10},     {147, 90},     // 0..9, 10..99
      {148, 100},  {1047, 990},                                          // 100..999
      {1048, 100}, {1300, 120}, {10048, 100},                            // four digits and up
      {47, 0},     {39, 0},                                              // -1..-9: " -"
      {38, 10},    {20, 20},   {-51, 90},                                // -10..-99: tens digit
      {-52, 10},   {-252, 30}, {-1000, 10},                              // -100 and below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("columns " + std::to_string(c.columns));
    EXPECT_EQ(c.width, name_width(c.columns));
  }
}

// --- Line layout -----------------------------------------------------------------------------

TEST(FmtData, LaysOutEveryField) {
  const uint16_t dec31 = pack_date(1999, 12, 31);
  const uint16_t late = pack_clock(23, 59, 58);
  struct Case {
    const char* what;
    LineFormat format;
    FileEntry e;
    std::string line;
  } cases[] = {
      {"padded path, 31 Dec 1999 23:59:58, crc 1A2B", {"", 30},
       dated_entry("/t/a.txt", 1234, dec31, late, 0x80, 0x1A2B),
       "/t/a.txt                       1234       12-31-99  23:59:58 00001a2b\n"},
      {"year 2000 shows 00, small values zero-padded", {"", 30},
       dated_entry("/t/a.txt", 0, pack_date(2000, 1, 2), pack_clock(1, 2, 4)),
       "/t/a.txt                       0           1-02-00   1:02:04 00000000\n"},
      {"odd seconds are stored halved and shown even", {"", 10},
       dated_entry("/t/a", 7, pack_date(2107, 12, 31), pack_clock(0, 0, 59)),
       "/t/a       7          12-31-07   0:00:58 00000000\n"},
      {"a path longer than the width is printed whole", {"", 10},
       dated_entry("/t/abcdefghijk", 5, dec31, late, 0, 0xFFFFFFFF),
       "/t/abcdefghijk 5          12-31-99  23:59:58 ffffffff\n"},
      {"width 0 pads nothing", {"", 0}, dated_entry("/x", 5, dec31, late),
       "/x 5          12-31-99  23:59:58 00000000\n"},
      {"a size of 100,000,000 shifts the date", {"", 10},
       dated_entry("/t/a", 100000000, dec31, late),
       "/t/a       100000000   12-31-99  23:59:58 00000000\n"},
      {"largest size", {"", 10}, dated_entry("/t/a", 4294967295u, dec31, late),
       "/t/a       4294967295   12-31-99  23:59:58 00000000\n"},
      {"a % in a path is plain text", {"", 10}, dated_entry("/t/100%s%n", 1, dec31, late),
       "/t/100%s%n 1          12-31-99  23:59:58 00000000\n"},
      {"prefix", {"  Added: ", 10}, dated_entry("/t/a", 1, dec31, late),
       "  Added: /t/a       1          12-31-99  23:59:58 00000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line, fmtdata(c.format, c.e));
  }
}

TEST(FmtData, LineLengthsAtEightyColumns) {
  const FileEntry e = dated_entry("/123456789/123456789/12345678", 1, 0x2821, 0, 0, 0);  // 30 bytes
  LineFormats screen = setwidth_screen(80, Charset::kCp437);
  LineFormats report = setwidth_report(80, Charset::kCp437);
  EXPECT_EQ(79u, fmtdata(screen.added, e).size());
  EXPECT_EQ(79u, fmtdata(screen.changed_new, e).size());
  EXPECT_EQ(79u, fmtdata(screen.duplicate, e).size() + 9);
  EXPECT_EQ(70u, fmtdata(report.added, e).size());
  EXPECT_EQ(71u, fmtdata(report.changed_old, e).size());
  EXPECT_EQ(71u, fmtdata(report.changed_new, e).size());
}

TEST(SetWidth, PrefixesOfTheTenFormats) {
  struct Case {
    const char* what;
    LineFormats formats;
    const char* prefixes[5];  // added, deleted, changed_old, changed_new, duplicate
    int width;                // of every format
    Charset charset;          // of every format
  } cases[] = {
      {"console, code page 437",
       setwidth_screen(80, Charset::kCp437),
       {"  Added: ", "Deleted: ", "Changed: ", "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ", ""},
       30,
       Charset::kCp437},
      {"console, UTF-8",
       setwidth_screen(132, Charset::kUtf8),
       {"  Added: ", "Deleted: ", "Changed: ", "\u2514\u2500\u2500\u2500\u2500\u2500\u2500: ", ""},
       80,
       Charset::kUtf8},
      {"report, code page 437",
       setwidth_report(100, Charset::kCp437),
       {"", "", "\xDA", "\xC0", ""},
       50,
       Charset::kCp437},
      {"report, UTF-8",
       setwidth_report(100, Charset::kUtf8),
       {"", "", "\u250C", "\u2514", ""},
       50,
       Charset::kUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::pair<const char*, const LineFormat*> formats[] = {
        {"added", &c.formats.added},
        {"deleted", &c.formats.deleted},
        {"changed_old", &c.formats.changed_old},
        {"changed_new", &c.formats.changed_new},
        {"duplicate", &c.formats.duplicate}};
    for (size_t i = 0; i < std::size(formats); ++i) {
      SCOPED_TRACE(formats[i].first);
      EXPECT_EQ(c.prefixes[i], formats[i].second->prefix);
      EXPECT_EQ(c.width, formats[i].second->width);
      EXPECT_EQ(c.charset, formats[i].second->charset);
    }
  }
}

TEST(FmtData, ShowsNamesEscapedAndPadsThemByTheirColumns) {
  const uint16_t d = pack_date(2024, 3, 5);
  const uint16_t t = pack_clock(14, 7, 30);
  const std::string rest = " 1           3-05-24  14:07:30 00000000\n";
  struct Case {
    const char* what;
    std::string name;
    Charset charset;
    std::string shown_name;  // the name field, padded to 12 columns
  } cases[] = {
      {"CR and erase-line", "/t/\r\x1b[2K", Charset::kCp437, "/t/\\015\\033[2K"},
      {"newline", "/t/a\nb", Charset::kCp437, "/t/a\\012b   "},
      {"DEL and backslash", "/\x7f\\", Charset::kCp437, "/\\177\\\\     "},
      {"C1 control", "/t/\xC2\x9B", Charset::kUtf8, "/t/\\302\\233 "},
      {"UTF-8 letters count once", "/t/caf\xC3\xA9", Charset::kUtf8, "/t/caf\xC3\xA9     "},
      {"wide characters count twice", "/t/\xE6\x97\xA5\xE6\x9C\xAC", Charset::kUtf8,
       "/t/\xE6\x97\xA5\xE6\x9C\xAC     "},
      {"invalid bytes count one each", "/t/\xFF\xE6\x97", Charset::kUtf8, "/t/\xFF\xE6\x97      "},
      {"other locales count bytes", "/t/caf\xC3\xA9", Charset::kCp437, "/t/caf\xC3\xA9    "},
      {"wide, other locale", "/t/\xE6\x97\xA5\xE6\x9C\xAC", Charset::kCp437,
       "/t/\xE6\x97\xA5\xE6\x9C\xAC   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineFormat format{"", 12, c.charset};
    EXPECT_EQ(c.shown_name + rest, fmtdata(format, dated_entry(c.name, 1, d, t)));
  }
}

// --- Listings ----------------------------------------------------------------------------------

class Listing : public ::testing::Test {
 protected:
  ReportFile open_report() {
    fake.add_dir("/r");
    int err = 0;
    auto file = fake.open_truncate("/r/report.txt", err);
    EXPECT_EQ(0, err);
    return ReportFile(std::move(file));
  }
  std::string report_text() const { return fake.bytes_of("/r/report.txt"); }

  FakePlatform fake;
  LineFormats screen = setwidth_screen(58, Charset::kCp437);  // width 10
  LineFormats report_formats = setwidth_report(58, Charset::kCp437);
};

TEST_F(Listing, ConsoleAndReportShowTheListsInOrderUnderTheirHeadings) {
  const uint16_t d = pack_date(2024, 3, 5);
  const uint16_t t = pack_clock(14, 7, 30);
  ChangeLists lists;
  lists.addedList = {dated_entry("/t/new1", 1, d, t), dated_entry("/t/new2", 2, d, t)};
  lists.deletedList = {dated_entry("/t/old", 3, d, t)};
  lists.changedList = {dated_entry("/t/ch", 4, d, t), dated_entry("/t/ch", 5, d, t, 0x80, 0xabc)};
  ReportFile report = open_report();
  listchanges(fake, screen, report_formats, lists, report);
  EXPECT_EQ(
      "  Added: /t/new1    1           3-05-24  14:07:30 00000000\n"
      "  Added: /t/new2    2           3-05-24  14:07:30 00000000\n"
      "Deleted: /t/old     3           3-05-24  14:07:30 00000000\n"
      "Changed: /t/ch      4           3-05-24  14:07:30 00000000\n"
      "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: /t/ch      5           3-05-24  14:07:30 00000abc\n",
      fake.output);
  ASSERT_FALSE(listdupes(fake, screen, report_formats, {}, report).failed());
  EXPECT_FALSE(report.is_open());
  EXPECT_EQ(
      "ZANTOR 0.9.9 file change report\n"
      "\n"
      "Files added:\n"
      "\n"
      "/t/new1    1           3-05-24  14:07:30 00000000\n"
      "/t/new2    2           3-05-24  14:07:30 00000000\n"
      "\n"
      "Files deleted:\n"
      "\n"
      "/t/old     3           3-05-24  14:07:30 00000000\n"
      "\n"
      "Files changed:\n"
      "\n"
      "\xDA/t/ch      4           3-05-24  14:07:30 00000000\n"
      "\xC0/t/ch      5           3-05-24  14:07:30 00000abc\n",
      report_text());
}

TEST_F(Listing, WatchedLinesFollowTheirPairOnTheConsoleAndInTheReport) {
  const uint16_t d = pack_date(2024, 3, 5);
  const uint16_t t = pack_clock(14, 7, 30);
  ChangeLists lists;
  lists.changedList = {dated_entry("/t/a", 4, d, t), dated_entry("/t/a", 4, d, t), dated_entry("/t/b", 4, d, t),
                       dated_entry("/t/b", 5, d, t)};
  const Watched before = watched_values();
  Watched after = before;
  after.uid = after.gid = 1000;
  after.mode = 0104755;
  for (WatchTable* table : {&lists.watched.previous, &lists.watched.current})
    table->reset(kWatchOwner | kWatchMode);
  ASSERT_TRUE(lists.watched.previous.append(before) && lists.watched.previous.append(before));
  ASSERT_TRUE(lists.watched.current.append(after) && lists.watched.current.append(before));
  lists.watched.differs = {kWatchOwner | kWatchMode, 0};
  ReportFile report = open_report();
  listchanges(fake, screen, report_formats, lists, report);
  EXPECT_EQ(
      "Changed: /t/a       4           3-05-24  14:07:30 00000000\n"
      "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: /t/a       4           3-05-24  14:07:30 00000000\n"
      "    owner 0:0 -> 1000:1000\n"
      "    mode 0755 -> 4755\n"
      "Changed: /t/b       4           3-05-24  14:07:30 00000000\n"
      "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: /t/b       5           3-05-24  14:07:30 00000000\n",
      fake.output);
  ASSERT_FALSE(report.close().failed());
  EXPECT_EQ(
      "ZANTOR 0.9.9 file change report\n\nFiles added:\n\n\nFiles deleted:\n\n\nFiles changed:\n\n"
      "\xDA/t/a       4           3-05-24  14:07:30 00000000\n"
      "\xC0/t/a       4           3-05-24  14:07:30 00000000\n"
      "    owner 0:0 -> 1000:1000\n"
      "    mode 0755 -> 4755\n"
      "\xDA/t/b       4           3-05-24  14:07:30 00000000\n"
      "\xC0/t/b       5           3-05-24  14:07:30 00000000\n",
      report_text());
}

TEST_F(Listing, InAUtf8LocaleTheBracketsAreUtf8AndColumnsLineUp) {
  const uint16_t d = pack_date(2024, 3, 5);
  const uint16_t t = pack_clock(14, 7, 30);
  screen = setwidth_screen(58, Charset::kUtf8);
  report_formats = setwidth_report(58, Charset::kUtf8);
  ChangeLists lists;
  lists.addedList = {dated_entry("/t/\xC3\xA9t\xC3\xA9", 1, d, t), dated_entry("/t/\xE6\x97\xA5", 2, d, t)};
  lists.changedList = {dated_entry("/t/a", 4, d, t), dated_entry("/t/a", 5, d, t)};
  ReportFile report = open_report();
  listchanges(fake, screen, report_formats, lists, report);
  EXPECT_EQ(
      "  Added: /t/\u00e9t\u00e9     1           3-05-24  14:07:30 00000000\n"
      "  Added: /t/\u65e5      2           3-05-24  14:07:30 00000000\n"
      "Changed: /t/a       4           3-05-24  14:07:30 00000000\n"
      "\u2514\u2500\u2500\u2500\u2500\u2500\u2500: /t/a       5           3-05-24  14:07:30 "
      "00000000\n",
      fake.output);
  ASSERT_FALSE(listdupes(fake, screen, report_formats, {}, report).failed());
  EXPECT_EQ(
      "ZANTOR 0.9.9 file change report\n\nFiles added:\n\n"
      "/t/\u00e9t\u00e9     1           3-05-24  14:07:30 00000000\n"
      "/t/\u65e5      2           3-05-24  14:07:30 00000000\n"
      "\nFiles deleted:\n\n\nFiles changed:\n\n"
      "\u250C/t/a       4           3-05-24  14:07:30 00000000\n"
      "\u2514/t/a       5           3-05-24  14:07:30 00000000\n",
      report_text());
}

TEST_F(Listing, DirectoriesNotWalkedAndFilesNotChecksummedGoToTheReportUnderTheirHeading) {
  ReportFile report = open_report();
  // Paths too long to store and unreadable SCAN directories are the console's alone.
  listnotverified({{"/t/" + std::string(253, 'l'), SkipKind::kTooLong}}, report);
  EXPECT_EQ("", report_text());
  listnotverified({{"/t/held", SkipKind::kNotChecksummed, 0, "held open for writing"},
                   {"/t/" + std::string(253, 'l'), SkipKind::kTooLong},
                   {"/t/a\nb/", SkipKind::kNotWalked, EACCES}},
                  report);
  ASSERT_FALSE(report.close().failed());
  EXPECT_EQ(
      "\nNot verified:\n\n"
      "Not checksummed (held open for writing): /t/held\n"
      "Not walked (Permission denied): /t/a\\012b/\n",
      report_text());
  EXPECT_EQ("", fake.output);
}

TEST_F(Listing, EmptyListsStillGetTheirHeadings) {
  ReportFile report = open_report();
  listchanges(fake, screen, report_formats, ChangeLists(), report);
  ASSERT_FALSE(listdupes(fake, screen, report_formats, {}, report).failed());
  EXPECT_EQ("", fake.output);
  EXPECT_EQ(
      "ZANTOR 0.9.9 file change report\n\nFiles added:\n\n"
      "\nFiles deleted:\n\n\nFiles changed:\n\n",
      report_text());
}

TEST_F(Listing, DuplicatesGoToBothAndTheReportIsClosed) {
  ReportFile report = open_report();
  std::vector<FileEntry> dupes = {dated_entry("/a/x", 7), dated_entry("/b/x", 7)};
  ASSERT_FALSE(listdupes(fake, screen, report_formats, dupes, report).failed());
  EXPECT_EQ(
      "/a/x       7           1-01-00   0:00:00 00000000\n"
      "/b/x       7           1-01-00   0:00:00 00000000\n",
      fake.output);
  EXPECT_EQ(fake.output, report_text());
  EXPECT_FALSE(report.is_open());
}

TEST_F(Listing, WithoutAReportOnlyTheConsoleIsWritten) {
  ReportFile none;
  ChangeLists lists;
  lists.addedList = {dated_entry("/t/a", 1)};
  listchanges(fake, screen, report_formats, lists, none);
  EXPECT_FALSE(listdupes(fake, screen, report_formats, {dated_entry("/t/a", 1)}, none).failed());
  EXPECT_EQ(
      "  Added: /t/a       1           1-01-00   0:00:00 00000000\n"
      "/t/a       1           1-01-00   0:00:00 00000000\n",
      fake.output);
}

TEST_F(Listing, AFailedReportWriteKeepsTheListingGoingAndFailsAtTheClose) {
  ReportFile report = open_report();
  fake.fail_write_after = 60;  // at the first line of the first section
  ChangeLists lists;
  lists.addedList = {dated_entry("/t/a", 1), dated_entry("/t/b", 2)};
  listchanges(fake, screen, report_formats, lists, report);
  std::vector<FileEntry> dupes = {dated_entry("/a/x", 7), dated_entry("/b/x", 7)};
  Status s = listdupes(fake, screen, report_formats, dupes, report);
  // The console got everything; the report kept only what was written before the failure.
  EXPECT_EQ(4u, static_cast<size_t>(std::count(fake.output.begin(), fake.output.end(), '\n')));
  EXPECT_EQ("ZANTOR 0.9.9 file change report\n\nFiles added:\n\n", report_text());
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #28 (No space left on device) on report file writing", s.text());
  EXPECT_FALSE(report.is_open());
}

}  // namespace
}  // namespace zantor
