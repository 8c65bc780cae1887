#include "text/patmat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zantor {
namespace {

// The matching rule in its plain recursive form, which tries every position of every
// star and so takes time exponential in the number of stars.
int recursive_patmat(const char* s, const char* p) {
  if (*p == '\0') return *s == '\0' ? 1 : 0;
  if (*p == '*') {
    const char key = p[1];
    if (key == '\0') return 1;
    for (const char* at = s; *at != '\0'; ++at)
      if ((key == '?' || *at == key) && recursive_patmat(at + 1, p + 2)) return 1;
    return 0;
  }
  if (*s == '\0') return 0;
  if (*p != '?' && *p != *s) return 0;
  return recursive_patmat(s + 1, p + 1);
}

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

// Every text of up to `max_length` characters over `alphabet`, the empty one first.
std::vector<std::string> all_texts(const std::string& alphabet, size_t max_length) {
  std::vector<std::string> texts = {""};
  for (size_t from = 0; from < texts.size(); ++from) {
    if (texts[from].size() == max_length) continue;
    for (char c : alphabet) texts.push_back(texts[from] + c);
  }
  return texts;
}

TEST(Patmat, AgreesWithTheRecursiveFormOnEverySmallCase) {
  // Stars, question marks and two letters that serve as keys, in patterns of up to five
  // characters; the strings hold literal stars and question marks too.
  const std::vector<std::string> patterns = all_texts("*?ab", 5);
  const std::vector<std::string> strings = all_texts("ab*?", 5);
  size_t matches = 0;
  for (const std::string& p : patterns) {
    for (const std::string& s : strings) {
      const int expected = recursive_patmat(s.c_str(), p.c_str());
      matches += static_cast<size_t>(expected);
      ASSERT_EQ(expected, patmat(s.c_str(), p.c_str()))
          << "pattern '" << p << "' string '" << s << "'";
    }
  }
  EXPECT_GT(matches, 0u);
}

TEST(Patmat, AgreesWithTheRecursiveFormOnRandomCases) {
  std::mt19937 random(20240305);
  const std::string pattern_alphabet = "**??ab/\\";
  const std::string string_alphabet = "aab/\\*?";
  auto text = [&](const std::string& alphabet, size_t max_length) {
    std::string t(std::uniform_int_distribution<size_t>(0, max_length)(random), ' ');
    for (char& c : t) c = alphabet[random() % alphabet.size()];
    return t;
  };
  size_t matches = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string p = text(pattern_alphabet, 12);
    const std::string s = text(string_alphabet, 16);
    const int expected = recursive_patmat(s.c_str(), p.c_str());
    matches += static_cast<size_t>(expected);
    ASSERT_EQ(expected, patmat(s.c_str(), p.c_str()))
        << "pattern '" << p << "' string '" << s << "'";
  }
  EXPECT_GT(matches, 1000u);
}

TEST(Patmat, ManyStarsAndLongTextsStayCorrect) {
  // Cases whose plain recursive form would run for hours: every star finds its key at
  // every position, and the end fails.
  const std::string as(255, 'A');
  EXPECT_EQ(0, patmat(as.c_str(), "*A*A*A*A*A*A*A*A*A*B"));
  EXPECT_EQ(1, patmat((as + "B").c_str(), "*A*A*A*A*A*A*A*A*A*B"));
  EXPECT_EQ(0, patmat(as.c_str(), "*?*?*?*?*?*?*?*?*?*B"));
  // Longer than any stored path: still answered, without a limit.
  const std::string long_path = "/" + std::string(100000, 'x') + "/NAME.TXT";
  EXPECT_EQ(0, patmat(long_path.c_str(), "*X*X*X*X*X*X*X*X*/*.TXT"));  // case-sensitive
  EXPECT_EQ(1, patmat(long_path.c_str(), "*x*x*x*x*x*x*x*x*/*.TXT"));
  EXPECT_EQ(0, patmat(long_path.c_str(), "*x*x*x*x*x*x*x*x*/*.DOC"));
  const std::string long_pattern(100000, '?');
  EXPECT_EQ(1, patmat(std::string(100000, 'q').c_str(), long_pattern.c_str()));
  EXPECT_EQ(0, patmat(std::string(99999, 'q').c_str(), long_pattern.c_str()));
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
