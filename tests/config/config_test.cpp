#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/changes.h"
#include "codec/baseline.h"
#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

TEST(Trim, NormalisesWhitespace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"a  b\t\tc", "a b c"},
      {"\r\n\v\fa\r\n", "a"},
      {"a \t \r b", "a b"},
      {"x\xa0y", "x\xa0y"},  // bytes of 0x80 and above are not whitespace
      {"a\rb", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    char* result = trim(text.data());
    EXPECT_EQ(text.data(), result);
    EXPECT_STREQ(c.out, result);
  }
  EXPECT_EQ(nullptr, trim(nullptr));
}

class ConfigTest : public ::testing::Test {
 protected:
  Status read(const std::string& text) {
    paths.imagePath = "/opt/zantor/zantor.idx";
    paths.tempPath = "/opt/zantor/";
    return readconfig_text(text, fake, fake, fake, fake, paths, settings);
  }
  FakePlatform fake;
  RunPaths paths;
  RunSettings settings;
};

TEST_F(ConfigTest, DirectivesInAnyCaseWithTheirValues) {
  ASSERT_FALSE(read("scan /data/*.*\n"
                    "Scan:/home/u/docs/\n"
                    "SCAN /x/a  b\t c/*.txt\n"
                    "exclude */cache/*\n"
                    "CrcScan *.doc\n"
                    "reportwidth 132\n"
                    "DBNAME /var/lib/zantor/main.idx\n"
                    "dupedetect size, crc\n"
                    "VIEWER less\n")
                   .failed());
  ASSERT_EQ(3u, settings.includeList.size());
  EXPECT_EQ("/data/", settings.includeList[0].directory);
  EXPECT_EQ("*.*", settings.includeList[0].pattern);
  EXPECT_EQ("/home/u/docs/", settings.includeList[1].directory);  // any character skipped
  EXPECT_EQ("", settings.includeList[1].pattern);
  EXPECT_EQ("/x/a b c/", settings.includeList[2].directory);  // whitespace runs become one blank
  EXPECT_EQ("*.txt", settings.includeList[2].pattern);
  EXPECT_EQ(std::vector<std::string>{"*/CACHE/*"}, settings.excludeList);
  EXPECT_EQ(std::vector<std::string>{"*.DOC"}, settings.crcList);
  EXPECT_TRUE(settings.crcScan);
  EXPECT_FALSE(settings.dupeScan);
  EXPECT_EQ(132, settings.reportWidth);
  EXPECT_EQ("/var/lib/zantor/main.idx", paths.imagePath);
  EXPECT_EQ("/var/lib/zantor/", paths.tempPath);
  EXPECT_EQ(unsigned{DUPE_SIZE | DUPE_CRC}, settings.dupeCriteria);
  EXPECT_EQ("", fake.output);
}

TEST_F(ConfigTest, ExcludeLinesSplitAtTheFirstDupescan) {
  ASSERT_FALSE(read("EXCLUDE *.tmp\nDUPESCAN please\nEXCLUDE *.bak\nexclude */old/*\n").failed());
  EXPECT_TRUE(settings.dupeScan);
  EXPECT_EQ(std::vector<std::string>{"*.TMP"}, settings.excludeList);
  EXPECT_EQ((std::vector<std::string>{"*.BAK", "*/OLD/*"}), settings.dupeExcludeList);
}

TEST_F(ConfigTest, DupedetectTakesWordsAsSubstrings) {
  struct Case {
    const char* line;
    unsigned criteria;
  } cases[] = {
      {"DUPEDETECT size, crc", DUPE_SIZE | DUPE_CRC},
      {"DUPEDETECT FILESIZE", DUPE_SIZE},
      {"DUPEDETECT date time attr", DUPE_DATE | DUPE_TIME | DUPE_ATTR},
      {"DUPEDETECT nothing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    settings.dupeCriteria = DUPE_SIZE;
    ASSERT_FALSE(read(c.line).failed());
    EXPECT_EQ(c.criteria, settings.dupeCriteria);
  }
}

TEST_F(ConfigTest, ReportwidthReadsLikeAtoi) {
  struct Case {
    const char* value;
    int width;
  } cases[] = {{"100", 100}, {" +40x", 40}, {"-7", -7}, {"wide", 0},
               {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_FALSE(read(std::string("REPORTWIDTH ") + c.value).failed());
    EXPECT_EQ(c.width, settings.reportWidth);
  }
}

TEST_F(ConfigTest, UnknownLinesAreReportedWithTheirLineNumbers) {
  // Comment and blank lines count; a 300-character line is two lines.
  std::string text = "; comment\n\nfoo bar ; trailing\n" + std::string(300, 'x') +
                     "\nREPORT\nREPORTWIDTH\nDUPEDETECT\nVIEWER\n\tnonsense\tvalue  \n";
  ASSERT_FALSE(read(text).failed());
  EXPECT_EQ("\aLine 3: Unknown configuration directive 'foo bar'\n"
            "\aLine 4: Unknown configuration directive '" + std::string(255, 'x') + "'\n"
            "\aLine 5: Unknown configuration directive '" + std::string(45, 'x') + "'\n"
            "\aLine 6: Unknown configuration directive 'REPORT'\n"
            "\aLine 7: Unknown configuration directive 'REPORTWIDTH'\n"
            "\aLine 8: Unknown configuration directive 'DUPEDETECT'\n"
            "\aLine 9: Unknown configuration directive 'VIEWER'\n"
            "\aLine 10: Unknown configuration directive 'nonsense value'\n",
            fake.output);
  EXPECT_EQ(8, settings.refusedLines);  // a run would end before the lock
  EXPECT_EQ(80, settings.reportWidth);
  EXPECT_EQ(nullptr, settings.reportFile);
}

TEST_F(ConfigTest, ALineOfExactly255CharactersIsFollowedByAnEmptyPiece) {
  std::string text = std::string(255, 'y') + "\nbad\n";
  ASSERT_FALSE(read(text).failed());
  EXPECT_EQ("\aLine 1: Unknown configuration directive '" + std::string(255, 'y') + "'\n"
            "\aLine 3: Unknown configuration directive 'bad'\n",
            fake.output);
}

TEST_F(ConfigTest, CommentsCutValuesAndCrLfIsAccepted) {
  ASSERT_FALSE(read("SCAN /a/b;c/*.*\r\nEXCLUDE *.x ; no\r\n").failed());
  ASSERT_EQ(1u, settings.includeList.size());
  EXPECT_EQ("/a/", settings.includeList[0].directory);
  EXPECT_EQ("b", settings.includeList[0].pattern);
  EXPECT_EQ(std::vector<std::string>{"*.X"}, settings.excludeList);
}

TEST_F(ConfigTest, ReportLinesNameTheirFilesInOrderAndOpenNoneYet) {
  // The run opens them once it holds the image's lock (see the run's tests).
  fake.add_file("/r/old.txt", "old contents");
  ASSERT_FALSE(read("REPORT /r/old.txt\nREPORT /r/new.txt\n").failed());
  EXPECT_EQ((std::vector<std::string>{"/r/old.txt", "/r/new.txt"}), settings.reportPaths);
  EXPECT_EQ("old contents", fake.bytes_of("/r/old.txt"));
  EXPECT_FALSE(fake.has("/r/new.txt"));
  EXPECT_EQ(nullptr, settings.reportFile);
}

TEST_F(ConfigTest, TheLastJsonreportLineWinsAndNothingIsOpened) {
  fake.add_file("/r/old.json", "old document");
  ASSERT_FALSE(read("JSONREPORT /r/old.json\njsonreport  /r/new  file.json ; comment\n"
                    "JSONREPORT\n")
                   .failed());
  EXPECT_EQ("/r/new file.json", settings.jsonReport);
  EXPECT_EQ("\aLine 3: Unknown configuration directive 'JSONREPORT'\n", fake.output);
  EXPECT_EQ("old document", fake.bytes_of("/r/old.json"));
  EXPECT_EQ(2u, fake.nodes.size());  // "/r" and its file: nothing made
}

TEST_F(ConfigTest, TheLastEventlogLineWinsAndNothingIsOpened) {
  ASSERT_FALSE(read("EVENTLOG /r/old.jsonl\neventlog  /r/new  events.jsonl ; comment\n"
                    "EVENTLOG\n")
                   .failed());
  EXPECT_EQ("/r/new events.jsonl", settings.eventLog);
  EXPECT_EQ("\aLine 3: Unknown configuration directive 'EVENTLOG'\n", fake.output);
  EXPECT_TRUE(fake.nodes.empty());
}

TEST_F(ConfigTest, ScanWithoutADirectoryIsRefusedAndReadingGoesOn) {
  ASSERT_FALSE(read("SCAN *.*\nSCAN\nSCAN /ok/*\n").failed());
  ASSERT_EQ(1u, settings.includeList.size());
  EXPECT_EQ("/ok/", settings.includeList[0].directory);
  EXPECT_EQ("\aLine 1: SCAN needs a directory ending in '/': 'SCAN *.*'\n"
            "\aLine 2: SCAN needs a directory ending in '/': 'SCAN'\n",
            fake.output);
  EXPECT_EQ(2, settings.refusedLines);
}

TEST_F(ConfigTest, DbnameWithoutANameIsRefusedAndTheDefaultStays) {
  ASSERT_FALSE(read("DBNAME\nDBNAME:\n").failed());
  EXPECT_EQ("/opt/zantor/zantor.idx", paths.imagePath);
  EXPECT_EQ("/opt/zantor/", paths.tempPath);
  EXPECT_EQ("\aLine 1: DBNAME needs a file name: 'DBNAME'\n"
            "\aLine 2: DBNAME needs a file name: 'DBNAME:'\n",
            fake.output);
  EXPECT_EQ(2, settings.refusedLines);
}

TEST_F(ConfigTest, FilesTheRunWritesMayNotBeTheImageItsLockOrTheConfiguration) {
  const std::string image = "/opt/zantor/zantor.idx";
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string config_path;
    std::string text;
    std::string messages;
  } cases[] = {
      {"REPORT at the image", {}, "", "SCAN /t/*\nREPORT " + image + "\n",
       "\aLine 2: REPORT is the image file: 'REPORT " + image + "'\n"},
      {"JSONREPORT at the lock", {}, "", "JSONREPORT " + image + ".lock\n",
       "\aLine 1: JSONREPORT is the image's lock file: 'JSONREPORT " + image + ".lock'\n"},
      {"REPORT at the configuration", {}, "", "REPORT /etc/zantor/z.cfg\n",
       "\aLine 1: REPORT is the configuration file: 'REPORT /etc/zantor/z.cfg'\n"},
      {"REPORT through a link to the image",
       [&](FakePlatform& f) { f.add_link("/var/log/report.txt", image); }, "",
       "REPORT /var/log/report.txt\n",
       "\aLine 1: REPORT is the image file: 'REPORT /var/log/report.txt'\n"},
      {"JSONREPORT through a linked directory, with . and ..",
       [](FakePlatform& f) { f.add_link("/var/img", "../opt/zantor"); }, "",
       "JSONREPORT /var//img/./x/../zantor.idx.lock\n",
       "\aLine 1: JSONREPORT is the image's lock file: "
       "'JSONREPORT /var//img/./x/../zantor.idx.lock'\n"},
      {"EVENTLOG through a link to the configuration",
       [](FakePlatform& f) { f.add_link("/var/log/events.jsonl", "/etc/zantor/z.cfg"); }, "",
       "EVENTLOG /var/log/events.jsonl\n",
       "\aLine 1: EVENTLOG is the configuration file: 'EVENTLOG /var/log/events.jsonl'\n"},
      {"JSONREPORT a hard link of the configuration",
       [](FakePlatform& f) {
         f.add_file("/srv/out.json").inode = f.nodes.at("/etc/zantor/z.cfg").inode;
       },
       "", "JSONREPORT /srv/out.json\n",
       "\aLine 1: JSONREPORT is the configuration file: 'JSONREPORT /srv/out.json'\n"},
      {"a DBNAME line after the REPORT line counts", {}, "",
       "REPORT /srv/new.idx\nREPORT /srv/report.txt\nDBNAME /srv/old.idx\nDBNAME /srv/new.idx\n",
       "\aLine 1: REPORT is the image file: 'REPORT /srv/new.idx'\n"},
      {"DBNAME names the change data file", {}, "", "DBNAME ./diffdata.znt\n",
       "\aLine 1: DBNAME is the change data file diffdata.znt: 'DBNAME ./diffdata.znt'\n"},
      {"the change data file a link to the image",
       [&](FakePlatform& f) { f.add_link("diffdata.znt", image); }, "", "SCAN /t/*\n",
       "\aThe change data file diffdata.znt is the image file\n"},
      {"the change data file is the configuration", {}, "diffdata.znt", "SCAN /t/*\n",
       "\aThe change data file diffdata.znt is the configuration file\n"},
      {"each line refused, in the order of the lines", {}, "",
       "SACN /t/*\nJSONREPORT " + image + "\nREPORT " + image + ".lock\nREPORT /etc/zantor/z.cfg\n",
       "\aLine 1: Unknown configuration directive 'SACN /t/*'\n"
       "\aLine 2: JSONREPORT is the image file: 'JSONREPORT " + image + "'\n"
       "\aLine 3: REPORT is the image's lock file: 'REPORT " + image + ".lock'\n"
       "\aLine 4: REPORT is the configuration file: 'REPORT /etc/zantor/z.cfg'\n"},
      {"METRICS at the image, the lock or the configuration", {}, "",
       "METRICS " + image + "\nMETRICS " + image + ".lock\nMETRICS /etc/zantor/z.cfg\n",
       "\aLine 3: METRICS is the configuration file: 'METRICS /etc/zantor/z.cfg'\n"},
      {"METRICS at the lock", {}, "", "METRICS " + image + ".lock\n",
       "\aLine 1: METRICS is the image's lock file: 'METRICS " + image + ".lock'\n"},
      {"METRICS at a REPORT file, through a link", [](FakePlatform& f) {
         f.add_link("/var/lib/node/zantor.prom", "/var/log/report.txt");
       }, "", "REPORT /var/log/report.txt\nMETRICS /var/lib/node/zantor.prom\n",
       "\aLine 2: METRICS is a REPORT file: 'METRICS /var/lib/node/zantor.prom'\n"},
      {"METRICS at the JSON report, before its line", {}, "",
       "METRICS /srv/out.json\nJSONREPORT /srv/out.json\n",
       "\aLine 1: METRICS is the JSONREPORT file: 'METRICS /srv/out.json'\n"},
      {"METRICS at the event log", {}, "", "EVENTLOG /srv/e.jsonl\nMETRICS /srv/e.jsonl\n",
       "\aLine 2: METRICS is the EVENTLOG file: 'METRICS /srv/e.jsonl'\n"},
      {"METRICS at the change data file", {}, "", "METRICS diffdata.znt\n",
       "\aLine 1: METRICS is the change data file diffdata.znt: 'METRICS diffdata.znt'\n"},
      {"files beside them are sound", {}, "",
       "REPORT " + image + ".txt\nJSONREPORT /opt/zantor/zantor.json\n"
       "REPORT /etc/zantor/z.cfg2\nMETRICS /var/lib/node/zantor.prom\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    settings = RunSettings();
    fake.add_file("/etc/zantor/z.cfg", c.text);
    fake.add_file(image, "the image");
    if (c.arrange) c.arrange(fake);
    const auto before = fake.nodes;
    paths.configPath = c.config_path.empty() ? "/etc/zantor/z.cfg" : c.config_path;
    ASSERT_FALSE(read(c.text).failed());
    EXPECT_EQ(c.messages, fake.output);
    EXPECT_EQ(std::count(c.messages.begin(), c.messages.end(), '\a'), settings.refusedLines);
    EXPECT_EQ(before.size(), fake.nodes.size());  // nothing opened, nothing made
    EXPECT_EQ("the image", fake.bytes_of(image));
  }
}

TEST_F(ConfigTest, AScanPatternThatNamesADirectoryGetsANoticeAndIsTakenAsWritten) {
  fake.add_dir("/srv/www");
  fake.add_file("/srv/index.html");
  fake.add_link("/srv/site", "/srv/www");
  ASSERT_FALSE(read("SCAN /srv/www\nSCAN /srv/w*\nSCAN /srv/index.html\nSCAN /srv/nothing\n"
                    "SCAN /srv/www/*\nscan:/srv/site ; a link to it\n")
                   .failed());
  EXPECT_EQ("Line 1: /srv/www is a directory; probably meant 'SCAN /srv/www/*'\n"
            "Line 6: /srv/site is a directory; probably meant 'SCAN /srv/site/*'\n",
            fake.output);
  EXPECT_EQ(0, settings.refusedLines);
  ASSERT_EQ(6u, settings.includeList.size());
  EXPECT_EQ("/srv/", settings.includeList[0].directory);
  EXPECT_EQ("www", settings.includeList[0].pattern);
}

TEST_F(ConfigTest, AnOutputAtADescriptorOfTheProcessIsRefusedUnlessStandardOutputOrError) {
  // The process's own descriptors, and another process's; /dev/fd and /dev/stdout are
  // the system's links into them.
  fake.descriptor_dirs = {{"/proc/4242/fd", true}, {"/proc/77/fd", false}};
  fake.add_link("/proc/self", "4242");
  fake.add_link("/dev/fd", "/proc/self/fd");
  fake.add_link("/dev/stdout", "/proc/self/fd/1");
  fake.add_link("/dev/stderr", "/proc/self/fd/2");
  fake.add_link("/dev/stdin", "/proc/self/fd/0");
  fake.add_dir("/proc/4242/fd");
  fake.add_dir("/proc/77/fd");
  const std::string refused = " is a file descriptor other than standard output or standard error";
  struct Case {
    std::string line;
    bool refused;
  } cases[] = {
      {"REPORT /dev/fd/5", true},         {"JSONREPORT /proc/self/fd/3", true},
      {"EVENTLOG /proc/4242/fd/4", true}, {"REPORT /dev/stdin", true},
      {"REPORT /proc/77/fd/1", true},  // another process's standard output
      {"REPORT /dev/fd/1/x", true},    // on the way
      {"REPORT /dev/fd/../fd/5", true},   {"REPORT /dev/stdout", false},
      {"JSONREPORT /dev/stderr", false},  {"EVENTLOG /dev/fd/1", false},
      {"REPORT /dev/fd/2", false},        {"REPORT /proc/self/fd/1", false},
      {"REPORT /dev/fd.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.output.clear();
    settings = RunSettings();
    ASSERT_FALSE(read(c.line + "\n").failed());
    const std::string word = c.line.substr(0, c.line.find(' '));
    EXPECT_EQ(c.refused ? "\aLine 1: " + word + refused + ": '" + c.line + "'\n" : "", fake.output);
    EXPECT_EQ(c.refused ? 1 : 0, settings.refusedLines);
  }
}

TEST_F(ConfigTest, AnExcludePatternThatNamesADirectoryGetsANoticeAndIsTakenAsWritten) {
  fake.add_dir("/srv/cache");
  fake.add_file("/srv/index.html");
  ASSERT_FALSE(read("EXCLUDE /srv/cache\nEXCLUDE /srv/cache/\nEXCLUDE /srv/cache/*\n"
                    "EXCLUDE /srv/ca?he\nEXCLUDE /srv/index.html\nEXCLUDE /srv/nothing\n"
                    "DUPESCAN\nexclude:/srv/cache\n")
                   .failed());
  EXPECT_EQ(
      "Line 1: /srv/cache is a directory; probably meant 'EXCLUDE /srv/cache/*'\n"
      "Line 2: /srv/cache/ is a directory; probably meant 'EXCLUDE /srv/cache/*'\n"
      "Line 8: /srv/cache is a directory; probably meant 'EXCLUDE /srv/cache/*'\n",
      fake.output);
  EXPECT_EQ(0, settings.refusedLines);
  EXPECT_EQ(6u, settings.excludeList.size());
  EXPECT_EQ(std::vector<std::string>{"/SRV/CACHE"}, settings.dupeExcludeList);
}

TEST_F(ConfigTest, CrcscanWithoutAPatternIsRefused) {
  ASSERT_FALSE(read("CRCSCAN\nCRCSCAN \ncrcscan:\nCRCSCAN *.DOC\n").failed());
  EXPECT_EQ(
      "\aLine 1: CRCSCAN needs a pattern: 'CRCSCAN'\n"
      "\aLine 2: CRCSCAN needs a pattern: 'CRCSCAN'\n"
      "\aLine 3: CRCSCAN needs a pattern: 'crcscan:'\n",
      fake.output);
  EXPECT_EQ(3, settings.refusedLines);
  EXPECT_EQ(std::vector<std::string>{"*.DOC"}, settings.crcList);
}

TEST_F(ConfigTest, MaxfilesSetsTheCapacityAndRefusesAnythingButANumberInRange) {
  EXPECT_EQ(MAX_FILES, settings.maxFiles);
  struct Case {
    const char* value;
    int capacity;  // 0: refused, the capacity stays
  } cases[] = {
      {"1", 1},
      {"100000", 100000},
      {"0040000", 40000},
      {"2147483646", 2147483646},
      {"0", 0},
      {"-5", 0},
      {"+5", 0},
      {"ten", 0},
      {"12abc", 0},
      {"1 000", 0},
      {"2147483647", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunSettings fresh;
    settings = std::move(fresh);
    fake.output.clear();
    const std::string line = std::string("MAXFILES ") + c.value;
    ASSERT_FALSE(read("; capacity\nmaxfiles 50000\n" + line + "\n").failed());
    if (c.capacity != 0) {
      EXPECT_EQ(c.capacity, settings.maxFiles);
      EXPECT_EQ("", fake.output);
    } else {
      EXPECT_EQ(50000, settings.maxFiles);
      EXPECT_EQ("\aLine 3: MAXFILES needs a number from 1 to 2147483646: '" + line + "'\n",
                fake.output);
    }
  }
  // The word alone is no directive, like the other words that take a blank and a value.
  RunSettings fresh;
  settings = std::move(fresh);
  fake.output.clear();
  ASSERT_FALSE(read("MAXFILES\n").failed());
  EXPECT_EQ(MAX_FILES, settings.maxFiles);
  EXPECT_EQ("\aLine 1: Unknown configuration directive 'MAXFILES'\n", fake.output);
}

TEST_F(ConfigTest, ChangeStatusTakesTwoTo125AndRefusesAnythingElseWithItsLine) {
  ASSERT_FALSE(read("").failed());
  EXPECT_EQ(0, settings.changeStatus);  // none: a run that lists a change ends with 0
  struct Case {
    const char* value;
    int status;  // 0: refused, the earlier line's value stays
  } cases[] = {
      {"2", 2},   {"125", 125}, {"007", 7}, {"0", 0},   {"1", 0},    {"126", 0},
      {"255", 0}, {"-3", 0},    {"+3", 0},  {"3x", 0},  {"three", 0}, {"99999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunSettings fresh;
    settings = std::move(fresh);
    fake.output.clear();
    const std::string line = std::string("CHANGESTATUS ") + c.value;
    ASSERT_FALSE(read("changestatus 9\n; changes\n" + line + "\n").failed());
    if (c.status != 0) {
      EXPECT_EQ(c.status, settings.changeStatus);
      EXPECT_EQ("", fake.output);
      EXPECT_EQ(0, settings.refusedLines);
    } else {
      EXPECT_EQ(9, settings.changeStatus);
      EXPECT_EQ("\aLine 3: CHANGESTATUS needs a number from 2 to 125: '" + line + "'\n",
                fake.output);
      EXPECT_EQ(1, settings.refusedLines);
    }
  }
  RunSettings fresh;
  settings = std::move(fresh);
  fake.output.clear();
  ASSERT_FALSE(read("CHANGESTATUS\n").failed());
  EXPECT_EQ(0, settings.changeStatus);
  EXPECT_EQ("\aLine 1: Unknown configuration directive 'CHANGESTATUS'\n", fake.output);
}

TEST_F(ConfigTest, WatchIgnoreAndGrowingLinesWithPatterns) {
  const std::string watch_refused =
      "WATCH takes the words owner, mode, inode, ctime, mtime, size, target, xattrs, flags and "
      "dirs:";
  const std::string ignore_refused =
      "IGNORE takes patterns, then the words owner, mode, inode, ctime, mtime, size, target, "
      "xattrs, sha256, sha512, time, attributes and crc:";
  struct Case {
    const char* text;
    unsigned everywhere;            // watchEverywhere
    std::vector<PathRule> watch;    // watchRules
    std::vector<PathRule> ignore;   // ignoreRules
    std::vector<PathRule> growing;  // growingRules
    std::string messages;
  } cases[] = {
      {"WATCH /etc/* mode\nWATCH owner\n", kWatchOwner,
       {{{"/ETC/*"}, kWatchMode, 0, 1}}, {}, {}, ""},
      // Tokens in any order; a pattern is any token with a separator or a wildcard.
      {"WATCH xattrs /usr/bin/* *.so target\n", 0,
       {{{"/USR/BIN/*", "*.SO"}, kWatchXattrs | kWatchTarget, 0, 1}}, {}, {}, ""},
      {"WATCH /etc/*\n", 0, {}, {}, {},
       "\aLine 1: WATCH needs a word after its patterns: 'WATCH /etc/*'\n"},
      {"WATCH /etc/* colour\n", 0, {}, {}, {}, "\aLine 1: " + watch_refused + " 'WATCH /etc/* colour'\n"},
      {"WATCH /etc/* sha256\n", 0, {}, {}, {}, "\aLine 1: " + watch_refused + " 'WATCH /etc/* sha256'\n"},
      // "size" is a watch word and a stored field alike.
      {"IGNORE /var/lib/mlocate/* TIME size crc\n", 0, {},
       {{{"/VAR/LIB/MLOCATE/*"}, kWatchSize, kDiffersTime | kDiffersSize | kDiffersCrc, 1}}, {}, ""},
      {"IGNORE attributes sha512 xattrs\n", 0, {},
       {{{}, kWatchSha512 | kWatchXattrs, kDiffersAttributes, 1}}, {}, ""},
      {"IGNORE /tmp/*\n", 0, {}, {}, {}, "\aLine 1: " + ignore_refused + " 'IGNORE /tmp/*'\n"},
      {"IGNORE /tmp/* often\n", 0, {}, {}, {}, "\aLine 1: " + ignore_refused + " 'IGNORE /tmp/* often'\n"},
      {"GROWING /var/log/* /srv/app/*.log\n", 0, {}, {},
       {{{"/VAR/LOG/*", "/SRV/APP/*.LOG"}, 0, 0, 1}}, ""},
      {"GROWING\n", 0, {}, {}, {}, "\aLine 1: Unknown configuration directive 'GROWING'\n"},
  };
  const auto same = [](const std::vector<PathRule>& a, const std::vector<PathRule>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].patterns != b[i].patterns || a[i].words != b[i].words ||
          a[i].fields != b[i].fields || a[i].line != b[i].line)
        return false;
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunSettings fresh;
    settings = std::move(fresh);
    fake.output.clear();
    ASSERT_FALSE(read(c.text).failed());
    EXPECT_EQ(c.messages, fake.output);
    EXPECT_EQ(c.everywhere, settings.watchEverywhere);
    EXPECT_TRUE(same(c.watch, settings.watchRules));
    EXPECT_TRUE(same(c.ignore, settings.ignoreRules));
    EXPECT_TRUE(same(c.growing, settings.growingRules));
    // The image's words are every line's; GROWING makes the checksum pass run.
    unsigned all = c.everywhere;
    for (const PathRule& r : c.watch) all |= r.words;
    EXPECT_EQ(all, settings.watchWords);
    EXPECT_EQ(!c.growing.empty(), settings.crcScan);
  }
}

TEST_F(ConfigTest, WatchHashAndWalkallLines) {
  const std::string watch_refused =
      "WATCH takes the words owner, mode, inode, ctime, mtime, size, target, xattrs, flags and "
      "dirs:";
  struct Case {
    const char* text;
    unsigned words;
    bool walk_all;
    std::string messages;
  } cases[] = {
      {"", 0, false, ""},
      {"WATCH owner mode inode\nwatch CTIME Mtime\nWATCH size target xattrs\n",
       kWatchStatWords | kWatchTarget | kWatchXattrs, false, ""},
      {"WATCH   mode\t owner ; the rest is a comment\n", kWatchMode | kWatchOwner, false, ""},
      {"WATCH mode mode\n", kWatchMode, false, ""},
      // An unknown word refuses its line whole; the other lines keep theirs.
      {"WATCH mode\nWATCH owner links\n", kWatchMode, false,
       "\aLine 2: " + watch_refused + " 'WATCH owner links'\n"},
      {"WATCH sha256\n", 0, false, "\aLine 1: " + watch_refused + " 'WATCH sha256'\n"},
      {"WATCH\n", 0, false, "\aLine 1: Unknown configuration directive 'WATCH'\n"},
      {"WATCHES mode\n", 0, false,
       "\aLine 1: Unknown configuration directive 'WATCHES mode'\n"},
      {"HASH sha256\n", kWatchSha256, false, ""},
      {"hash SHA512\n", kWatchSha512, false, ""},
      // A later HASH line replaces an earlier one; WATCH words stay.
      {"HASH sha512\nWATCH inode\nHASH sha256\n", kWatchSha256 | kWatchInode, false, ""},
      {"HASH sha256\nHASH md5\n", kWatchSha256, false,
       "\aLine 2: HASH needs sha256 or sha512: 'HASH md5'\n"},
      {"HASH sha256 sha512\n", 0, false,
       "\aLine 1: HASH needs sha256 or sha512: 'HASH sha256 sha512'\n"},
      {"HASH\n", 0, false, "\aLine 1: Unknown configuration directive 'HASH'\n"},
      {"WALKALL\n", 0, true, ""},
      {"walkall ; every directory\n", 0, true, ""},
      {"WALKALL yes\n", 0, false, "\aLine 1: WALKALL takes no value: 'WALKALL yes'\n"},
      {"WALKALLX\n", 0, false, "\aLine 1: Unknown configuration directive 'WALKALLX'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunSettings fresh;
    settings = std::move(fresh);
    fake.output.clear();
    ASSERT_FALSE(read(c.text).failed());
    EXPECT_EQ(c.words, settings.watchWords);
    EXPECT_EQ(c.walk_all, settings.walkAll);
    EXPECT_EQ(c.messages, fake.output);
    EXPECT_EQ(std::count(c.messages.begin(), c.messages.end(), '\a'), settings.refusedLines);
  }
}

TEST_F(ConfigTest, KnownLinesAddUpInTheirOrderAndOpenNothing) {
  struct Case {
    const char* text;
    std::vector<std::string> files;
    std::string messages;
  } cases[] = {
      {"KNOWN /etc/zantor/golden.sha256\nknown Vendor List.txt ; comment\n",
       {"/etc/zantor/golden.sha256", "Vendor List.txt"},
       ""},
      {"KNOWN /a\nKNOWN /a\n", {"/a", "/a"}, ""},
      {"KNOWN\n", {}, "\aLine 1: Unknown configuration directive 'KNOWN'\n"},
      {"KNOWNS /a\n", {}, "\aLine 1: Unknown configuration directive 'KNOWNS /a'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunSettings fresh;
    settings = std::move(fresh);
    fake.output.clear();
    fake.operations.clear();
    ASSERT_FALSE(read(c.text).failed());
    EXPECT_EQ(c.files, settings.knownFiles);
    EXPECT_EQ(c.messages, fake.output);
    EXPECT_EQ(fake.operations.size(), fake.first_operation("open_sequential"));
  }
}

TEST_F(ConfigTest, BaselineAndSignLines) {
  std::string priv, pub;
  ASSERT_TRUE(make_key_pair("", priv, pub));
  fake.add_file("/keys/pub.pem", pub);
  fake.add_file("/keys/priv.pem", priv);
  struct Case {
    const char* text;
    std::string baseline;
    std::string sign;
    std::string messages;
  } cases[] = {
      {"", "", "", ""},
      {"BASELINE /var/lib/zantor/base.znt\n", "/var/lib/zantor/base.znt", "", ""},
      {"BASELINE\n", "", "", "\aLine 1: BASELINE needs a file name: 'BASELINE'\n"},
      {"BASELINES x\n", "", "", "\aLine 1: Unknown configuration directive 'BASELINES x'\n"},
      {"BASELINE /opt/zantor/zantor.idx\n", "/opt/zantor/zantor.idx", "",
       "\aLine 1: BASELINE is the image file: 'BASELINE /opt/zantor/zantor.idx'\n"},
      {"BASELINE /opt/zantor/zantor.idx.lock\n", "/opt/zantor/zantor.idx.lock", "",
       "\aLine 1: BASELINE is the image's lock file: 'BASELINE /opt/zantor/zantor.idx.lock'\n"},
      {"REPORT /r.txt\nBASELINE /r.txt\n", "/r.txt", "",
       "\aLine 2: BASELINE is a REPORT file: 'BASELINE /r.txt'\n"},
      {"METRICS /b\nBASELINE /b\n", "/b", "",
       "\aLine 1: METRICS is the BASELINE file: 'METRICS /b'\n"
       "\aLine 2: BASELINE is the METRICS file: 'BASELINE /b'\n"},
      {"SIGN /keys/pub.pem\nBASELINE /b\n", "/b", "/keys/pub.pem", ""},
      {"SIGN /keys/priv.pem\n", "", "",
       "\aLine 1: SIGN public key file /keys/priv.pem holds no key in PEM form: "
       "'SIGN /keys/priv.pem'\n"},
      {"SIGN /keys/none.pem\n", "", "",
       "\aLine 1: SIGN public key file /keys/none.pem cannot be read (No such file or "
       "directory): 'SIGN /keys/none.pem'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunSettings fresh;
    settings = std::move(fresh);
    fake.output.clear();
    ASSERT_FALSE(read(c.text).failed());
    EXPECT_EQ(c.baseline, settings.baselinePath);
    EXPECT_EQ(c.sign, settings.signKeyPath);
    EXPECT_EQ(c.sign.empty() ? "" : pub, settings.signKey);
    EXPECT_EQ(c.messages, fake.output);
  }
}

TEST_F(ConfigTest, MessagesShowALineWithItsControlBytesEscapedAndKeepTheValueRaw) {
  ASSERT_FALSE(read("bad\x1b[2K\x07 line\n"
                    "SCAN \x1b[2J*.*\n"
                    "DBNAME\x7f\n"
                    "SCAN /a\\b\x01/*\n")
                   .failed());
  EXPECT_EQ(
      "\aLine 1: Unknown configuration directive 'bad\\033[2K\\007 line'\n"
      "\aLine 2: SCAN needs a directory ending in '/': 'SCAN \\033[2J*.*'\n"
      "\aLine 3: DBNAME needs a file name: 'DBNAME\\177'\n",
      fake.output);
  ASSERT_EQ(1u, settings.includeList.size());
  EXPECT_EQ("/a\\b\x01/", settings.includeList[0].directory);
}

TEST_F(ConfigTest, FullListsEndTheRunWith129And128) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"SCAN /d/*", "To many include list entries.  Found 129, Maximum 128"},
      {"EXCLUDE *.x", "To many exclude list entries.  Found 129, Maximum 128"},
      {"CRCSCAN *.x", "To many CRC list entries.  Found 129, Maximum 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text;
    for (int i = 0; i < MAX_LIST_ENTRIES; ++i) text += std::string(c.line) + "\n";
    {
      RunSettings fresh;
      settings = std::move(fresh);
      EXPECT_FALSE(read(text).failed());
    }
    RunSettings fresh;
    settings = std::move(fresh);
    Status s = read(text + c.line + "\n");
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(c.message, s.text());
  }
  // The duplicate exclusion list has its own room and the same message.
  RunSettings fresh;
  settings = std::move(fresh);
  std::string text = "DUPESCAN\n";
  for (int i = 0; i < MAX_LIST_ENTRIES; ++i) text += "EXCLUDE *.y\n";
  EXPECT_EQ("To many exclude list entries.  Found 129, Maximum 128",
            read(text + "EXCLUDE *.y\n").text());
}

TEST_F(ConfigTest, MissingFileIsAnError) {
  paths.configPath = "/nowhere/zantor.cfg";
  Status s = readconfig(fake, fake, fake, fake, paths, settings);
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #2 (No such file or directory) on configuration file loading", s.text());
}

}  // namespace
}  // namespace zantor
