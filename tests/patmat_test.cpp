#include "patmat.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

TEST(Patmat, WorkedExamples) {
  struct Case {
    const char* pattern;
    const char* string;
    int match;
  } cases[] = {
      {"*", "", 1},
      {"*", "/A", 1},
      {"", "", 1},
      {"", "/A", 0},
      {"?", "A", 1},
      {"?", "", 0},
      {"?", "AB", 0},
      {"*.*", "/DIR/README", 0},         // no dot anywhere
      {"*.*", "/DIR.OLD/README", 1},     // the dot may stand in a directory name
      {"*.BAK", "/X/A.BAK", 1},
      {"*.BAK", "/X/A.BAK.TXT", 0},
      {"*.BAK", "/X.BAK/A", 0},
      {"**", "/A", 0},                   // the second star is literal
      {"**", "/A*", 1},
      {"*?", "", 0},
      {"*?", "A", 1},
      {"*?X", "X", 0},
      {"*?X", "AX", 1},
      {"/TEMP/*", "/TEMP/SUB/FILE.TXT", 1},  // a star spans separators
      {"/TEMP/*", "/TEMPLATES/A", 0},
      {"*/TEMP/*", "/D/TEMP/X", 1},
      {"*TEMP*", "/TEMPLATES/A", 1},
      {"FILE.TXT", "/FILE.TXT", 0},      // the whole path must match
      {"*/FILE.TXT", "/DIR/FILE.TXT", 1},
      {"*.txt", "/A.TXT", 0},            // case-sensitive
      {"[AB]*", "A1", 0},                // brackets are literal
      {"[AB]*", "[AB]1", 1},
      {"\\*", "\\X", 1},                 // a backslash is an ordinary byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' string '" + c.string + "'");
    EXPECT_EQ(c.match, patmat(c.string, c.pattern));
  }
}

TEST(Isvalid, UpperCasesTheNameOnlyForAToZ) {
  std::vector<std::string> list = {"*/CACHE/*", "*.TMP"};
  EXPECT_EQ(1, isvalid("/home/u/cache/x", list));
  EXPECT_EQ(1, isvalid("/home/u/a.tmp", list));
  EXPECT_EQ(0, isvalid("/home/u/a.txt", list));
  EXPECT_EQ(0, isvalid("/home/u/\xe9.tmp2", list));
  EXPECT_EQ(0, isvalid("/x/\xe9", {"/X/\xc9"}));  // accented letters are not folded
  EXPECT_EQ(0, isvalid("/anything", {}));
  EXPECT_EQ(1, isvalid("/anything", {"*"}));
  EXPECT_EQ(0, isvalid("/anything", {""}));
}

}  // namespace
}  // namespace zantor
