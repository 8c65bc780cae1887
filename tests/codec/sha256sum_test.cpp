// The lines of sha256sum as KNOWN reads them and zantor-dump --sha256sum writes them.
#include "codec/sha256sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace zantor {
namespace {

const std::string kHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kUpper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

TEST(Sha256sumLine, TheFormsSha256sumWritesAreRead) {
  struct Case {
    std::string line;
    std::string path;
  } cases[] = {
      {kHex + "  /usr/bin/ls", "/usr/bin/ls"},
      {kHex + " */usr/bin/ls", "/usr/bin/ls"},             // binary mode
      {kUpper + "  /a b", "/a b"},                         // either case; blanks belong to the path
      {kHex + "  /dos\r", "/dos"},                         // a line ended by CR LF
      {kHex + "   lead", " lead"},                         // a path that begins with a blank
      {"\\" + kHex + "  /a\\\\b\\nc\\rd", "/a\\b\nc\rd"},  // the escaped form
      {"\\" + kHex + " */x\\\\", "/x\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Sha256sumLine line;
    ASSERT_EQ(Sha256sumFault::kNone, parse_sha256sum_line(c.line, line));
    EXPECT_EQ(c.path, line.path);
    EXPECT_EQ(0x9f, line.digest[0]);
    EXPECT_EQ(0x08, line.digest[31]);
  }
}

TEST(Sha256sumLine, OtherLinesAreRefusedWithTheirFault) {
  struct Case {
    std::string line;
    Sha256sumFault fault;
  } cases[] = {
      {"", Sha256sumFault::kNotALine},
      {kHex, Sha256sumFault::kNotALine},
      {kHex + "  ", Sha256sumFault::kNotALine},  // no path
      {kHex + "\t/a", Sha256sumFault::kNotALine},
      {kHex + " -/a", Sha256sumFault::kNotALine},             // no mode character
      {kHex.substr(1) + "x  /a", Sha256sumFault::kNotALine},  // not hexadecimal
      {kHex.substr(2) + "  /a", Sha256sumFault::kNotALine},   // 62 digits (an MD5 line too)
      {"SHA256 (/a) = " + kHex, Sha256sumFault::kNotALine},   // the BSD form
      {"\\" + kHex + "  /a\\tb", Sha256sumFault::kBadEscape},
      {"\\" + kHex + "  /a\\", Sha256sumFault::kBadEscape},
      {kHex + "  /" + std::string(kMaxSha256sumLine, 'a'), Sha256sumFault::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    Sha256sumLine line;
    EXPECT_EQ(c.fault, parse_sha256sum_line(c.line, line));
  }
}

TEST(Sha256sumLine, WrittenLinesReadBackToTheSameBytes) {
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 8 + 7);
  for (std::string path : {std::string("/plain"), std::string("/back\\slash"),
                           std::string("/new\nline"), std::string("/cr\r"), std::string("/\xff")}) {
    SCOPED_TRACE(path);
    const std::string written = sha256sum_line(digest, path);
    ASSERT_TRUE(written.ends_with('\n'));
    EXPECT_EQ(path.find_first_of("\\\n\r") != std::string::npos, written.starts_with('\\'));
    EXPECT_EQ(1u, std::count(written.begin(), written.end(), '\n'));
    Sha256sumLine line;
    ASSERT_EQ(Sha256sumFault::kNone,
              parse_sha256sum_line(std::string_view(written).substr(0, written.size() - 1), line));
    EXPECT_EQ(path, line.path);
    EXPECT_EQ(0, std::memcmp(digest, line.digest.data(), 32));
  }
  EXPECT_EQ("0f1b" + std::string(60, '0') + "  /a\n",
            sha256sum_line(std::array<unsigned char, 32>{0x0f, 0x1b}.data(), "/a"));
}

}  // namespace
}  // namespace zantor
