// How paths are shown to people and how many columns a text takes.
#include "text/display.h"

#include <gtest/gtest.h>

#include "fake/fake_platform.h"

namespace zantor {
namespace {

TEST(Shown, EscapesControlBytesTheBackslashAndCharactersNoTerminalPrints) {
  struct Case {
    const char* what;
    std::string path, shown;
  } cases[] = {
      {"plain", "/srv/www/index.html", "/srv/www/index.html"},
      {"empty", "", ""},
      {"carriage return and erase line", "/t/a\r\x1b[2Kb", "/t/a\\015\\033[2Kb"},
      {"newline forging a line", "/t/x\n  Added: /y", "/t/x\\012  Added: /y"},
      {"tab and DEL", "/t/\tx\x7f", "/t/\\011x\\177"},
      {"zero byte", std::string("/t/a\0b", 6), "/t/a\\000b"},
      {"first and last controls", "\x01\x1f", "\\001\\037"},
      {"backslash doubled", "/t/a\\b\\", "/t/a\\\\b\\\\"},
      {"an escape cannot be forged", "/t/\\033", "/t/\\\\033"},
      {"printable ASCII kept", " !~%s%n", " !~%s%n"},
      {"UTF-8 kept", "/t/caf\xC3\xA9/\xE6\x97\xA5", "/t/caf\xC3\xA9/\xE6\x97\xA5"},
      {"C1 controls U+0080, U+009B (CSI), U+009F", "\xC2\x80.\xC2\x9B.\xC2\x9F",
       "\\302\\200.\\302\\233.\\302\\237"},
      {"U+00A0 and U+00C2 are no controls", "\xC2\xA0\xC3\x82", "\xC2\xA0\xC3\x82"},
      {"a lone 0xC2 at the end is kept", "a\xC2", "a\xC2"},
      {"0xC2 before a control: each on its own", "\xC2\x1b", "\xC2\\033"},
      {"code page 437 bytes kept", "\xC0\xC4\xDA\x9B", "\xC0\xC4\xDA\x9B"},
      {"line and paragraph separators U+2028, U+2029", "a\xE2\x80\xA8" "b\xE2\x80\xA9",
       "a\\342\\200\\250b\\342\\200\\251"},
      {"embeddings and overrides U+202A, U+202E", "\xE2\x80\xAA.\xE2\x80\xAEtxt.exe",
       "\\342\\200\\252.\\342\\200\\256txt.exe"},
      {"isolates U+2066, U+2069", "\xE2\x81\xA6x\xE2\x81\xA9",
       "\\342\\201\\246x\\342\\201\\251"},
      {"direction marks U+200E, U+200F (LRM, RLM)", "a\xE2\x80\x8E.\xE2\x80\x8Ftxt",
       "a\\342\\200\\216.\\342\\200\\217txt"},
      {"the Arabic letter mark U+061C", "\xD8\x9Cgpj.exe", "\\330\\234gpj.exe"},
      {"neighbours of the marks kept: U+061B, U+061D, U+200D, U+2010",
       "\xD8\x9B\xD8\x9D\xE2\x80\x8D\xE2\x80\x90", "\xD8\x9B\xD8\x9D\xE2\x80\x8D\xE2\x80\x90"},
      {"neighbours kept: U+2027, U+202F, U+2065, U+206A",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"wide and four-byte characters kept", "\xE4\xB8\x80\xF0\x9F\x98\x80",
       "\xE4\xB8\x80\xF0\x9F\x98\x80"},
      {"U+202E cut short is not UTF-8: kept", "\xE2\x80", "\xE2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.shown, shown(c.path));
  }
}

TEST(Shown, NoByteOfTheResultIsAControl) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  every += "\xC2\x85";
  std::string out = shown(every);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(out[i]);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "byte " << int(byte) << " at " << i;
    if (byte == 0xC2 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 control at " << i;
    }
  }
}

TEST(DisplayWidth, CountsColumnsOfTheCharacterSet) {
  struct Case {
    const char* what;
    std::string text;
    size_t utf8, cp437;
  } cases[] = {
      {"ASCII", "/t/a.txt", 8, 8},
      {"empty", "", 0, 0},
      {"two-byte letter", "caf\xC3\xA9", 4, 5},
      {"box drawings", "\xE2\x94\x8C\xE2\x94\x80", 2, 6},
      {"CJK ideographs are wide", "\xE6\x97\xA5\xE6\x9C\xAC", 4, 6},
      {"Hangul syllable", "\xEA\xB0\x80", 2, 3},
      {"fullwidth A", "\xEF\xBC\xA1", 2, 3},
      {"halfwidth katakana", "\xEF\xBD\xB1", 1, 3},
      {"ideographic space", "\xE3\x80\x80", 2, 3},
      {"emoji", "\xF0\x9F\x98\x80", 2, 4},
      {"supplementary ideograph", "\xF0\xA0\x80\x80", 2, 4},
      {"four-byte letter, not wide", "\xF0\x90\x8C\x80", 1, 4},
      {"stray continuation byte", "\x80", 1, 1},
      {"cut short: each byte one", "\xE6\x97", 2, 2},
      {"overlong slash", "\xC0\xAF", 2, 2},
      {"overlong three bytes", "\xE0\x80\xAF", 3, 3},
      {"surrogate", "\xED\xA0\x80", 3, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 4},
      {"0xFF", "\xFF", 1, 1},
      {"invalid lead, then a wide character", "\xFF\xE6\x97\xA5", 3, 4},
      {"code page 437 bytes", "\xC0\xC4\xC4", 3, 3},
      {"escaped control", "\\033[2K", 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.utf8, display_width(c.text, Charset::kUtf8));
    EXPECT_EQ(c.cp437, display_width(c.text, Charset::kCp437));
  }
}

TEST(DisplayWidth, WideRangesAtTheirEdges) {
  struct Case {
    char32_t code;
    bool wide;
  } cases[] = {
      {0x10FF, false}, {0x1100, true},   {0x115F, true},    {0x1160, false},  {0x2E7F, false},
      {0x2E80, true},  {0x303E, true},   {0x303F, false},   {0x3040, false},  {0x3041, true},
      {0x4DBF, true},  {0x4DC0, false},  {0x4E00, true},    {0x9FFF, true},   {0xA4C6, true},
      {0xA4D0, false}, {0xABFF, false},  {0xAC00, true},    {0xD7A3, true},   {0xD7A4, false},
      {0xFF00, false}, {0xFF01, true},   {0xFF60, true},    {0xFF61, false},  {0xFFE6, true},
      {0xFFE7, false}, {0x1F300, true},  {0x1F64F, true},   {0x1F650, false}, {0x1F9FF, true},
      {0x1FAFF, true}, {0x1FB00, false}, {0x20000, true},   {0x3FFFD, true},  {0x3FFFE, false},
      {0x41, false},   {0x0, false},     {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "U+" << static_cast<uint32_t>(c.code));
    EXPECT_EQ(c.wide, is_wide(c.code));
  }
}

TEST(FirstGlyph, TakesAWholeCharacterOrOneByte) {
  EXPECT_EQ(3u, first_glyph("\xE6\x97\xA5x", Charset::kUtf8).bytes);
  EXPECT_EQ(2u, first_glyph("\xE6\x97\xA5x", Charset::kUtf8).columns);
  EXPECT_EQ(1u, first_glyph("\xE6\x97\xA5x", Charset::kCp437).bytes);
  EXPECT_EQ(1u, first_glyph("\xE6\x97", Charset::kUtf8).bytes);
  EXPECT_EQ(0u, first_glyph("", Charset::kUtf8).bytes);
}

TEST(LocaleCharset, FollowsThePlatform) {
  testing::FakePlatform fake;
  EXPECT_EQ(Charset::kCp437, locale_charset(fake));
  fake.utf8_locale = true;
  EXPECT_EQ(Charset::kUtf8, locale_charset(fake));
}

}  // namespace
}  // namespace zantor
