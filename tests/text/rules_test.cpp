// Rules per path: which lines a path's patterns match, and the shortcuts that must never
// leave out a line that could match (a directory below which a pattern may match, a path
// rejected on a pattern's literal part).
#include "text/rules.h"

#include <gtest/gtest.h>

#include "core/changes.h"
#include "core/watch.h"

namespace zantor {
namespace {

TEST(PathRulesTest, APatternMayMatchBelowADirectoryUnlessItsLiteralPartSaysNo) {
  struct Case {
    const char* pattern;
    const char* directory;
    bool may;
  } cases[] = {
      {"/ETC/*", "/ETC/", true},           {"/ETC/*", "/", true},
      {"/ETC/*", "/ETC/SSH/", true},       {"/ETC/*", "/USR/", false},
      {"/ETC/PASSWD", "/ETC/", true},      {"/ETC/PASSWD", "/ETCX/", false},
      {"/VAR/LOG/*.LOG", "/VAR/", true},   {"*.LOG", "/USR/", true},
      {"/?AR/LOG/*", "/VAR/LOG/", true},   {"/VAR/LOG/X", "/VAR/LOG/", true},
      {"DATA/*", "DATA/SUB/", true},       {"/DATA/*", "DATA/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " below " + c.directory);
    EXPECT_EQ(c.may, rule_may_match_below({{c.pattern}, kWatchMode, 0, 1}, c.directory));
  }
  EXPECT_TRUE(rule_may_match_below({{}, kWatchMode, 0, 1}, "/ANY/"));
}

TEST(PathRulesTest, APathGetsTheWordsOfEveryLineThatMatchesItInAnyCase) {
  RunSettings settings;
  settings.watchEverywhere = kWatchOwner;
  settings.watchRules = {{{"/ETC/*"}, kWatchMode, 0, 1},
                         {{"/USR/BIN/*", "*.SO"}, kWatchXattrs, 0, 2},
                         {{"/ETC/SSH/*"}, kWatchInode, 0, 3}};
  settings.ignoreRules = {{{"/VAR/LIB/*"}, kWatchSize, kDiffersTime | kDiffersSize, 4},
                          {{}, kWatchCtime, 0, 5}};
  settings.growingRules = {{{"/VAR/LOG/*"}, 0, 0, 6}};
  const PathRules rules(settings);
  std::string upper;
  EXPECT_EQ(kWatchOwner | kWatchMode, rules.watch_words("/etc/passwd", upper));
  EXPECT_EQ(kWatchOwner | kWatchMode | kWatchInode, rules.watch_words("/Etc/ssh/key", upper));
  EXPECT_EQ(kWatchOwner | kWatchXattrs, rules.watch_words("/usr/lib/libc.so", upper));
  EXPECT_EQ(kWatchOwner | kWatchXattrs, rules.watch_words("/usr/bin/ls", upper));
  EXPECT_EQ(kWatchOwner, rules.watch_words("/home/a/etc/x", upper));
  EXPECT_EQ(kWatchOwner, rules.watch_words("/e", upper));  // shorter than any literal part
  EXPECT_EQ(kWatchSize | kWatchCtime, rules.ignored_words("/var/lib/db", upper));
  EXPECT_EQ(kWatchCtime, rules.ignored_words("/etc/passwd", upper));
  EXPECT_EQ(kDiffersTime | kDiffersSize, rules.ignored_fields("/var/lib/db", upper));
  EXPECT_EQ(0u, rules.ignored_fields("/etc/passwd", upper));
  EXPECT_TRUE(rules.growing("/var/log/syslog", upper));
  EXPECT_TRUE(rules.growing("/VAR/log/syslog", upper));
  EXPECT_FALSE(rules.growing("/var/logs", upper));
}

TEST(PathRulesTest, LinesThatCanMatchNoPathOfTheTreesAreLeftOut) {
  RunSettings settings;
  settings.includeList = {{"/etc/", "*"}, {"/usr/bin/", "*"}};
  settings.crcScan = true;  // by GROWING alone
  settings.watchEverywhere = kWatchOwner;
  settings.watchRules = {{{"/ETC/*"}, kWatchMode, 0, 1}, {{"/SRV/*"}, kWatchXattrs, 0, 2},
                         {{"*.SO"}, kWatchTarget, 0, 3}};
  settings.ignoreRules = {{{"/SRV/*"}, 0, kDiffersTime, 4}};
  settings.growingRules = {{{"/VAR/LOG/*"}, 0, 0, 5}};
  keep_applicable_rules(settings);
  ASSERT_EQ(2u, settings.watchRules.size());
  EXPECT_EQ(1, settings.watchRules[0].line);
  EXPECT_EQ(3, settings.watchRules[1].line);
  EXPECT_TRUE(settings.ignoreRules.empty());
  EXPECT_TRUE(settings.growingRules.empty());
  EXPECT_EQ(kWatchOwner | kWatchMode | kWatchTarget, settings.watchWords);
  EXPECT_FALSE(settings.crcScan);  // nothing left to choose a file for it
}

}  // namespace
}  // namespace zantor
