// Reading the change data file back, and the stored fields as a reader shows them.
#include "codec/formats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/changes.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::diffdata_header;
using testing::named;

std::vector<std::string> strings(const ChangeDataList& list) {
  return {list.names.begin(), list.names.end()};
}

// Decodes `bytes` as zantor-dump reads a file: the header (or all of a shorter file),
// then the rest in pieces of `piece` bytes.
ChangeDataFault decode_in_pieces(std::string_view bytes, size_t piece, ChangeData& data) {
  ChangeDataDecoder decoder(data);
  if (decoder.begin(bytes, bytes.size()) != ChangeDataFault::kNone) return decoder.finish();
  for (size_t at = std::min(bytes.size(), kChangeDataHeaderSize); at < bytes.size(); at += piece)
    decoder.feed(bytes.substr(at, piece));
  return decoder.finish();
}

constexpr size_t kPieceSizes[] = {1, 2, 3, 7, 4096};

TEST(DecodeChangeData, TellsEveryStateOfTheListsTheWriterLeaves) {
  const std::vector<FileEntry> none;
  const std::vector<FileEntry> dupes = {named("/a/x"), named("/b/x")};
  ChangeLists one_added;
  one_added.addedList = {named("/t/only")};
  ChangeLists one_deleted;
  one_deleted.deletedList = {named("/t/gone")};
  one_deleted.changedList = {named("/t/c"), named("/t/c")};
  ChangeLists empty;
  ChangeLists full;
  full.addedList = {named("/t/a1"), named("/t/a2")};
  full.deletedList = {named("/t/d1"), named("/t/d2"), named("/t/d3")};
  full.changedList = {named("/t/c1"), named("/t/c1"), named("/t/c2"), named("/t/c2")};

  using S = ListState;
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    const ChangeLists* changes;
    const std::vector<FileEntry>* dupes;
    S added, deleted, changed, duplicates;
    Names added_names, deleted_names, changed_names, dupe_names;
  } cases[] = {
      {"first run",
       nullptr,
       nullptr,
       S::kNotBuilt,
       S::kNotBuilt,
       S::kNotBuilt,
       S::kNotBuilt,
       {},
       {},
       {},
       {}},
      {"first run, no duplicates",
       nullptr,
       &none,
       S::kNotBuilt,
       S::kNotBuilt,
       S::kNotBuilt,
       S::kEmpty,
       {},
       {},
       {},
       {}},
      {"first run, duplicates",
       nullptr,
       &dupes,
       S::kNotBuilt,
       S::kNotBuilt,
       S::kNotBuilt,
       S::kNamed,
       {},
       {},
       {},
       {"/a/x", "/b/x"}},
      {"nothing changed",
       &empty,
       nullptr,
       S::kEmpty,
       S::kEmpty,
       S::kEmpty,
       S::kNotBuilt,
       {},
       {},
       {},
       {}},
      {"one added file alone",
       &one_added,
       nullptr,
       S::kOneUnnamed,
       S::kEmpty,
       S::kEmpty,
       S::kNotBuilt,
       {},
       {},
       {},
       {}},
      {"one deleted, one changed",
       &one_deleted,
       &none,
       S::kEmpty,
       S::kOneUnnamed,
       S::kNamed,
       S::kEmpty,
       {},
       {},
       {"/t/c", "/t/c"},
       {}},
      {"every list",
       &full,
       &dupes,
       S::kNamed,
       S::kNamed,
       S::kNamed,
       S::kNamed,
       {"/t/a1", "/t/a2"},
       {"/t/d1", "/t/d2", "/t/d3"},
       {"/t/c1", "/t/c1", "/t/c2", "/t/c2"},
       {"/a/x", "/b/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = encode_diffdata(c.changes, c.dupes);
    EXPECT_LE(bytes.size(), max_diffdata_size(bytes));
    ChangeData data;
    data.added.names.push_back("left over");
    ASSERT_EQ(ChangeDataFault::kNone, decode_diffdata(bytes, data));
    EXPECT_EQ(c.added, data.added.state);
    EXPECT_EQ(c.deleted, data.deleted.state);
    EXPECT_EQ(c.changed, data.changed.state);
    EXPECT_EQ(c.duplicates, data.duplicates.state);
    EXPECT_EQ(c.added_names, strings(data.added));
    EXPECT_EQ(c.deleted_names, strings(data.deleted));
    EXPECT_EQ(c.changed_names, strings(data.changed));
    EXPECT_EQ(c.dupe_names, strings(data.duplicates));
    // In pieces of any size, names cut between pieces included, the same lists.
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(piece);
      ChangeData pieces;
      ASSERT_EQ(ChangeDataFault::kNone, decode_in_pieces(bytes, piece, pieces));
      EXPECT_EQ(c.added, pieces.added.state);
      EXPECT_EQ(c.deleted, pieces.deleted.state);
      EXPECT_EQ(c.changed, pieces.changed.state);
      EXPECT_EQ(c.duplicates, pieces.duplicates.state);
      EXPECT_EQ(c.added_names, strings(pieces.added));
      EXPECT_EQ(c.deleted_names, strings(pieces.deleted));
      EXPECT_EQ(c.changed_names, strings(pieces.changed));
      EXPECT_EQ(c.dupe_names, strings(pieces.duplicates));
    }
  }
}

TEST(DecodeChangeData, DamagedFilesSayWhatIsWrong) {
  std::string other_version = diffdata_header(0, 0, 0, 0);
  other_version[11] = '8';
  std::string odd_spare = diffdata_header(-1, -1, -1, -1);
  odd_spare[13] = 'R';
  odd_spare[50] = 'S';
  using F = ChangeDataFault;
  struct Case {
    const char* what;
    std::string bytes;
    ChangeDataFault fault;
  } cases[] = {
      {"no bytes", "", F::kForeign},
      {"an image",
       std::string("ZANTOR\0"
                   "0.9.9\0",
                   13) +
           std::string(69, '\0'),
       F::kForeign},
      {"magic in lower case", "difdat" + diffdata_header(0, 0, 0, 0).substr(6), F::kForeign},
      {"magic alone", std::string("DIFDAT\0", 7), F::kShortHeader},
      {"other version", other_version, F::kOtherVersion},
      {"header cut short", diffdata_header(0, 0, 0, 0).substr(0, 93), F::kShortHeader},
      {"field -2", diffdata_header(-2, 0, 0, 0), F::kBadField},
      {"field INT32_MIN", diffdata_header(0, -1, INT32_MIN, -1), F::kBadField},
      {"changed field even",
       diffdata_header(0, -1, -1, 2) + "\x01"
                              "a\x01"
                              "a\x01"
                              "a",
       F::kBadField},
      {"added beside changes not built",
       diffdata_header(0, 1, 0, 0) + "\x01"
                            "a\x01"
                            "b",
       F::kMixedFields},
      {"deleted one beside changes not built", diffdata_header(0, 0, -1, 0), F::kMixedFields},
      {"names missing", diffdata_header(0, 1, -1, -1), F::kNamesCutShort},
      {"one name of two",
       diffdata_header(0, 1, -1, -1) + "\x01"
                              "a",
       F::kNamesCutShort},
      {"name runs past the end",
       diffdata_header(0, 1, -1, -1) + "\x01"
                              "a\x05"
                              "bc",
       F::kNamesCutShort},
      {"huge field",
       diffdata_header(0x7fffffff, -1, -1, -1) + "\x01"
                                        "a",
       F::kNamesCutShort},
      {"bytes after the last name",
       diffdata_header(0, 1, -1, -1) +
           "\x01"
           "a\x01"
           "b" +
           "x",
       F::kTrailingBytes},
      {"bytes after a header without names", diffdata_header(0, 0, 0, 0) + "x", F::kTrailingBytes},
      {"changed names differ",
       diffdata_header(0, -1, -1, 1) + "\x01"
                              "a\x01"
                              "b",
       F::kUnpairedChange},
      {"changed names differ, then bytes after the last name",
       diffdata_header(0, -1, -1, 1) + "\x01"
                              "a\x01"
                              "bx",
       F::kTrailingBytes},
      {"changed names differ, then duplicates missing",
       diffdata_header(1, -1, -1, 1) + "\x01"
                              "a\x01"
                              "b\x01"
                              "c",
       F::kNamesCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeData data;
    EXPECT_EQ(c.fault, decode_diffdata(c.bytes, data));
    EXPECT_FALSE(describe(c.fault).empty());
    for (size_t piece : kPieceSizes) {
      ChangeData pieces;
      EXPECT_EQ(c.fault, decode_in_pieces(c.bytes, piece, pieces)) << "pieces of " << piece;
      EXPECT_TRUE(pieces.added.names.empty() && pieces.changed.names.empty());
    }
  }
  // The reserved and spare bytes are not looked at.
  ChangeData data;
  EXPECT_EQ(ChangeDataFault::kNone, decode_diffdata(odd_spare, data));
}

TEST(DecodeChangeData, ANameHoldsExactlyTheBytesItsLengthSays) {
  // Two names of the shortest, a short and the longest length, the second with exactly
  // its bytes, one byte short, and one byte over; whole and cut into pieces of every
  // size up to the name's, so that the name ends inside a piece, at its end, and in the
  // next one.
  using F = ChangeDataFault;
  for (size_t length : {size_t{1}, size_t{2}, kMaxNameLength}) {
    const std::string name(length, 'n');
    const std::string length_byte(1, static_cast<char>(length));
    const std::string head = diffdata_header(0, 1, -1, -1) + length_byte + name + length_byte;
    struct Case {
      const char* what;
      std::string bytes;
      ChangeDataFault fault;
    } cases[] = {
        {"exactly its bytes", head + name, F::kNone},
        {"one byte short", head + name.substr(1), F::kNamesCutShort},
        {"one byte over", head + name + "x", F::kTrailingBytes},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", names of " + std::to_string(length));
      // After a fault the lists are empty.
      const std::vector<std::string> names =
          c.fault == F::kNone ? std::vector<std::string>{name, name} : std::vector<std::string>{};
      ChangeData data;
      EXPECT_EQ(c.fault, decode_diffdata(c.bytes, data));
      EXPECT_EQ(names, strings(data.added));
      for (size_t piece = 1; piece <= length + 3; ++piece) {
        ChangeData pieces;
        ASSERT_EQ(c.fault, decode_in_pieces(c.bytes, piece, pieces)) << "pieces of " << piece;
        EXPECT_EQ(names, strings(pieces.added));
      }
    }
    // Names of the longest length make the largest file its header allows.
    if (length == kMaxNameLength) {
      EXPECT_EQ(cases[0].bytes.size(), max_diffdata_size(head));
    }
  }
}

TEST(DecodeChangeData, ACountOfNamesTheFileCannotHoldIsRefusedAtOnce) {
  // Every name takes at least its length byte: begin() refuses a count of names that
  // the file's size cannot hold, before anything is allocated for it, and no count that
  // it can (names may be empty).
  for (int32_t count : {2, 3, 1000}) {
    SCOPED_TRACE(count);
    const std::string header = diffdata_header(0, count - 1, -1, -1);
    const uint64_t fits = kChangeDataHeaderSize + static_cast<uint64_t>(count);
    ChangeData data;
    ChangeDataDecoder decoder(data);
    EXPECT_EQ(ChangeDataFault::kNamesCutShort, decoder.begin(header, fits - 1));
    EXPECT_EQ(ChangeDataFault::kNone, decoder.begin(header, fits));
    EXPECT_EQ(ChangeDataFault::kNone, decode_diffdata(header + std::string(count, '\0'), data));
    EXPECT_EQ(std::vector<std::string>(count, ""), strings(data.added));
  }
}

TEST(StoredFields, ReadAsPeopleAndProgramsExpect) {
  EXPECT_EQ("", attribute_letters(0));
  EXPECT_EQ("r", attribute_letters(0x01));
  EXPECT_EQ("rh", attribute_letters(0x83));
  EXPECT_EQ("sa", attribute_letters(0x24));
  EXPECT_EQ("rhsvdax", attribute_letters(0xFF));

  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ("000fa5ff", hex_digits(bytes, sizeof bytes));
  EXPECT_EQ("", hex_digits(bytes, 0));

  FileEntry e;
  e.crc = 0xDEADBEEF;
  EXPECT_EQ("", crc_hex(e));  // no checksum without ATTRIB_HAS_CRC
  e.attrib = ATTRIB_HAS_CRC;
  EXPECT_EQ("deadbeef", crc_hex(e));
  e.crc = 0;
  EXPECT_EQ("00000000", crc_hex(e));
}

}  // namespace
}  // namespace zantor
