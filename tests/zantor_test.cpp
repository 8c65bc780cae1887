#include "zantor.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zantor {
namespace {

FileEntry named(std::string_view name) {
  FileEntry e;
  e.name = name;
  return e;
}

TEST(Compare, OrdersByteWiseUnsignedPrefixFirst) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a/b", "a/b", 0},
      {"a/B", "a/b", -1},             // upper case first
      {"a/b", "a/b.txt", -1},         // prefix first
      {"a/b.txt", "a/b/c.txt", -1},   // '.' (0x2E) before '/' (0x2F)
      {"a/b/c", "a/bc", -1},          // '/' before letters
      {"a/\x7f", "a/\x80", -1},       // unsigned bytes
      {"a/\xe9", "a/z", 1},
      {"", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = compare(named(c.a), named(c.b));
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
    int back = compare(named(c.b), named(c.a));
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0));
  }
}

TEST(StoredEntry, IsSeventeenLittleEndianBytes) {
  FileEntry e;
  e.wr_time = 0x1234;
  e.wr_date = 0x5678;
  e.size = 0x9abcdef0;
  e.crc = 0x0a0b0c0d;
  e.attrib = 0x81;
  unsigned char out[kStoredEntrySize];
  store_entry(e, out);
  const unsigned char want[] = {0, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0xf0,
                                0xde, 0xbc, 0x9a, 0x0d, 0x0c, 0x0b, 0x0a, 0x81};
  EXPECT_EQ(0, std::memcmp(want, out, sizeof want));
  FileEntry back = load_entry(out);
  EXPECT_EQ(e.wr_time, back.wr_time);
  EXPECT_EQ(e.wr_date, back.wr_date);
  EXPECT_EQ(e.size, back.size);
  EXPECT_EQ(e.crc, back.crc);
  EXPECT_EQ(e.attrib, back.attrib);
}

TEST(NameStore, KeepsEveryNameAcrossBlocks) {
  NameStore store;
  std::vector<std::string_view> views;
  for (int i = 0; i < 2000; ++i) {
    std::string name(200, static_cast<char>('a' + i % 26));
    std::string_view stored;
    ASSERT_TRUE(store.add(name, stored));
    views.push_back(stored);
  }
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(std::string(200, static_cast<char>('a' + i % 26)), views[static_cast<size_t>(i)]);
    EXPECT_EQ('\0', views[static_cast<size_t>(i)].data()[200]);
  }
}

TEST(Error, FormatsNumberTextAndPlace) {
  EXPECT_EQ("\nError #2 (No such file or directory) on configuration file loading",
            error(2, "on configuration file loading").text());
  EXPECT_EQ("\nError #13 (Permission denied) on unknown resource.", error(13, "").text());
}

}  // namespace
}  // namespace zantor
