// The JSON writer: ASCII-only strings that give back every byte, and the layout of
// objects and arrays.
#include "codec/json.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

std::string as_json(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

TEST(JsonString, EscapesEveryByteThatIsNotPlainAscii) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain", "/home/ann/a b.txt", R"("/home/ann/a b.txt")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls and DEL", std::string("\0\x01\x1b\x1f\x7f", 5),
       R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"two-byte UTF-8", "caf\xc3\xa9", R"("caf\u00e9")"},
      {"three-byte UTF-8", "\xe2\x94\x94\xe6\x97\xa5", R"("\u2514\u65e5")"},
      {"four-byte UTF-8 as a surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"a lone byte", "bad\xffname", R"("bad\udcffname")"},
      {"code page 437 corner", "\xc0\xc4:", R"("\udcc0\udcc4:")"},
      {"overlong slash", "\xc0\xaf", R"("\udcc0\udcaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\udce0\udc80\udcaf")"},
      {"UTF-8 form of a surrogate", "\xed\xb2\x80", R"("\udced\udcb2\udc80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"cut short at the end", "x\xe2\x94", R"("x\udce2\udc94")"},
      {"cut short before ASCII", "\xe2\x94z\xc3\xa9", R"("\udce2\udc94z\u00e9")"},
      {"continuation byte alone", "\x80", R"("\udc80")"},
      {"C1 control in UTF-8", "\xc2\x9b", R"("\u009b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.json, as_json(c.bytes));
  }
}

// Long runs of plain characters are taken several bytes at a time: every byte, at every
// place of a run, is still written as it would be alone, and tells a name that is not
// UTF-8 text from one that is.
TEST(JsonString, EveryByteAtEveryPlaceOfALongNameIsWrittenAsAlone) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone = as_json(std::string(1, static_cast<char>(b)));
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at < 17; ++at) {
      std::string name(17, 'a');
      name[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      EXPECT_EQ("\"" + std::string(at, 'a') + inner + std::string(16 - at, 'a') + "\"",
                as_json(name));
      EXPECT_EQ(b < 0x80, is_utf8_text(name));
    }
  }
}

TEST(JsonWriter, PutsCommasAndColonsBetweenMembersAtEveryDepth) {
  JsonWriter json;
  json.begin_object()
      .key("path")
      .string("/t/a")
      .key("size")
      .number(4294967295)
      .key("crc")
      .null()
      .key("list")
      .begin_array()
      .number(-1)
      .begin_object()
      .key("ok")
      .boolean(true)
      .end_object()
      .begin_array()
      .end_array()
      .boolean(false)
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(
      R"({"path":"/t/a","size":4294967295,"crc":null,"list":[-1,{"ok":true},[],false],"empty":{}})",
      json.take());
  json.begin_array().string("again").end_array();
  EXPECT_EQ(R"(["again"])", json.text());
}

}  // namespace
}  // namespace zantor
