// The image file: its exact bytes, the decoder on damaged input, and checking, writing,
// loading and replacing it against the fake platform.
#include "image.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

// Builds the 82-byte header by hand, so the tests have an expectation that does not come from the
// encoder: 13 bytes of magic and version, one reserved byte, the last index in four bytes, 64
// spare bytes.
std::string header_bytes(int32_t last_index) {
  // The literal is split because "\00" would be read as one octal escape and swallow the version's
  // first digit. The length 13 keeps both zero bytes in the string.
  std::string h("ZANTOR\0" "0.9.9\0", 13);
  h.push_back('\0');
  // The unsigned form gives negative indexes a defined bit pattern. The low byte goes first, so 2
  // becomes 02 00 00 00 and -1 becomes four ff bytes.
  auto li = static_cast<uint32_t>(last_index);
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(li >> (8 * i)));
  h.append(64, '\0');
  return h;
}

// Packs one record through store_entry with the name left at its default, so the result carries
// the numeric fields but no particular name.
std::string record_bytes(uint16_t time, uint16_t date, uint32_t size, uint32_t crc,
                         uint8_t attrib) {
  FileEntry e;
  e.wr_time = time;
  e.wr_date = date;
  e.size = size;
  e.crc = crc;
  e.attrib = attrib;
  std::string r(kStoredEntrySize, '\0');
  store_entry(e, reinterpret_cast<unsigned char*>(r.data()));
  return r;
}

// Entries whose names live in `image`.
void fill(Image& image, const std::vector<std::string>& names) {
  // Drops the entries only; names added by an earlier call stay in image.names. An entry's name
  // refers to bytes held there, so the image must outlive any use of its entries.
  image.entries.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    FileEntry e;
    // A fatal assertion needs a function returning void, and it leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(image.names.add(names[i], e.name));
    // The fields differ by position so that swapped or shifted records show up. Entry 0 has size 0
    // and no checksum; entry 1 has time 0x1001, size 100, the checksum flag and 0xdeadbeef.
    e.wr_time = static_cast<uint16_t>(0x1000 + i);
    e.wr_date = 0x2821;
    e.size = static_cast<uint32_t>(100 * i);
    e.attrib = static_cast<uint8_t>(0x20 | (i % 2 ? ATTRIB_HAS_CRC : 0));
    e.crc = i % 2 ? 0xdeadbeef : 0;
    image.entries.push_back(e);
  }
}

// --- Exact bytes ------------------------------------------------------------------------

TEST(EncodeImage, EmptyImageIsHeaderAloneWithLastIndexMinusOne) {
  // The header stores the index of the last entry, not the count, so zero entries are written as
  // -1.
  std::string bytes = encode_image({});
  ASSERT_EQ(82u, bytes.size());
  EXPECT_EQ(header_bytes(-1), bytes);
  EXPECT_EQ(std::string("\xff\xff\xff\xff"), bytes.substr(14, 4));
}

TEST(EncodeImage, ThreeNamesOfTenTwentyAndThirtyBytes) {
  Image image;
  fill(image, {std::string(10, 'a'), std::string(20, 'b'), std::string(30, 'c')});
  std::string bytes = encode_image(image.entries);
  // 82 for the header, 3 * 17 for the records, and 11 + 21 + 31 for the names with their length
  // bytes make 196.
  ASSERT_EQ(196u, bytes.size());
  std::string want = header_bytes(2);
  for (const FileEntry& e : image.entries)
    want += record_bytes(e.wr_time, e.wr_date, e.size, e.crc, e.attrib);
  // The names follow after all the records, in entry order, each behind one length byte and
  // without a closing zero.
  want += '\x0a' + std::string(10, 'a') + '\x14' + std::string(20, 'b') + '\x1e' +
          std::string(30, 'c');
  EXPECT_EQ(want, bytes);
}

TEST(EncodeImage, NameOf255BytesKeepsAllItsBytes) {
  Image image;
  // 255 is the largest length one byte can hold. The distinct first and last characters reveal a
  // name that was shifted or cut.
  std::string name(255, 'x');
  name[0] = '/';
  name[254] = 'z';
  fill(image, {name});
  std::string bytes = encode_image(image.entries);
  ASSERT_EQ(82u + 17 + 1 + 255, bytes.size());
  EXPECT_EQ('\xff', bytes[82 + 17]);
  EXPECT_EQ(name, bytes.substr(82 + 17 + 1));
}

TEST(DecodeImage, GivesBackWhatWasEncoded) {
  Image image;
  // Covers upper case, a path that continues another one's beginning, the longest name and bytes
  // above 0x7f, which must come back unaltered.
  fill(image, {"/a/B", "/a/b.txt", "/a/b/c.txt", std::string(255, 'n'), "/\x80\xff"});
  Image back;
  ASSERT_EQ(DecodeResult::kOk, decode_image(encode_image(image.entries), back));
  ASSERT_EQ(image.entries.size(), back.entries.size());
  for (size_t i = 0; i < back.entries.size(); ++i) {
    const FileEntry& a = image.entries[i];
    const FileEntry& b = back.entries[i];
    EXPECT_EQ(a.name, b.name);
    // Reads one byte past the name on purpose: a decoded name must be followed by a zero, though
    // the file stores none.
    EXPECT_EQ('\0', b.name.data()[b.name.size()]);
    EXPECT_EQ(a.wr_time, b.wr_time);
    EXPECT_EQ(a.wr_date, b.wr_date);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.crc, b.crc);
    EXPECT_EQ(a.attrib, b.attrib);
  }
  // `back` still holds five entries here, so this also shows that decoding replaces the old
  // contents instead of adding to them.
  ASSERT_EQ(DecodeResult::kOk, decode_image(encode_image({}), back));
  EXPECT_TRUE(back.entries.empty());
}

// --- Damaged input -----------------------------------------------------------------------

TEST(DecodeImage, DamagedFilesGiveTheirDefinedResult) {
  // Short records or an index below -1 make the file damaged, while short names do not. Index 1
  // needs 82 + 34 = 116 bytes, and the case with 115 is refused. A name announcing 9 bytes with
  // two left becomes "cd", and entries past the end of the names get empty ones.
  const std::string rec = record_bytes(1, 2, 3, 4, 5);
  struct Case {
    const char* what;
    std::string bytes;
    DecodeResult result;
    std::vector<std::string> names;  // when kOk
  } cases[] = {
      {"no bytes", "", DecodeResult::kDamaged, {}},
      {"shorter than the header", header_bytes(-1).substr(0, 81), DecodeResult::kDamaged, {}},
      {"shorter than its records", header_bytes(1) + rec + rec.substr(0, 16),
       DecodeResult::kDamaged, {}},
      {"last index 0x7fffffff", header_bytes(0x7fffffff) + rec + "\x01x",
       DecodeResult::kDamaged, {}},
      {"last index -2", header_bytes(-2) + rec + "\x01x", DecodeResult::kDamaged, {}},
      {"last index INT32_MIN", header_bytes(INT32_MIN), DecodeResult::kDamaged, {}},
      {"names section missing", header_bytes(1) + rec + rec, DecodeResult::kOk, {"", ""}},
      {"names end after the first", header_bytes(2) + rec + rec + rec + "\x02" "ab",
       DecodeResult::kOk, {"ab", "", ""}},
      {"name cut inside", header_bytes(1) + rec + rec + "\x02" "ab\x09" "cd",
       DecodeResult::kOk, {"ab", "cd"}},
      {"bytes after the names are ignored", header_bytes(0) + rec + "\x01" "a" + "junk",
       DecodeResult::kOk, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    // The old entry must be gone after a damaged result too, since those cases expect zero
    // entries.
    fill(image, {"left over"});
    ASSERT_EQ(c.result, decode_image(c.bytes, image));
    ASSERT_EQ(c.names.size(), image.entries.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(c.names[i], image.entries[i].name);
      EXPECT_EQ(3u, image.entries[i].size);
    }
  }
}

TEST(DecodeImage, IgnoresReservedSpareAndNameSlots) {
  // The literal is split after \x03 because a hex escape takes in every hex digit that follows,
  // and "abc" consists of them.
  std::string bytes = header_bytes(0) + record_bytes(7, 8, 9, 10, 0x81) + "\x03" "abc";
  bytes[13] = '\x55';                         // reserved
  for (int i = 18; i < 82; ++i) bytes[i] = '\xaa';  // spare
  // The slot is the first four bytes of the record, at offset 82. Whatever it holds, the name has
  // to come from the names section.
  bytes.replace(82, 4, "\x12\x34\x56\x78");   // name slot
  Image image;
  ASSERT_EQ(DecodeResult::kOk, decode_image(bytes, image));
  ASSERT_EQ(1u, image.entries.size());
  EXPECT_EQ("abc", image.entries[0].name);
  EXPECT_EQ(9u, image.entries[0].size);
  EXPECT_EQ(10u, image.entries[0].crc);
  EXPECT_EQ(0x81, image.entries[0].attrib);
}

TEST(ClassifyHeader, TellsImagesFromOtherFiles) {
  std::string other_version = header_bytes(-1);
  // The version takes bytes 7 to 12 including its zero. Replacing six bytes by six leaves all
  // later offsets as they were.
  other_version.replace(7, 6, std::string("0.9.8\0", 6));
  std::string long_version = header_bytes(-1);
  // Overwrites the zero that ends the version, so a comparison of just the five visible characters
  // would wrongly accept this header.
  long_version[12] = '1';  // "0.9.91"
  std::string lower_magic = header_bytes(-1);
  lower_magic.replace(0, 6, "zantor");
  struct Case {
    const char* what;
    std::string bytes;
    HeaderKind kind;
  } cases[] = {
      {"image", header_bytes(-1), HeaderKind::kImage},
      {"image with records", header_bytes(5), HeaderKind::kImage},
      {"empty file", "", HeaderKind::kForeign},
      {"text", "SCAN /home *\n", HeaderKind::kForeign},
      {"magic in lower case", lower_magic, HeaderKind::kForeign},
      {"magic without its zero", "ZANTORX", HeaderKind::kForeign},
      {"magic alone", std::string("ZANTOR\0", 7), HeaderKind::kDamaged},
      {"other version", other_version, HeaderKind::kOtherVersion},
      {"other version, short", other_version.substr(0, 20), HeaderKind::kOtherVersion},
      {"longer version", long_version, HeaderKind::kOtherVersion},
      {"header cut short", header_bytes(-1).substr(0, 81), HeaderKind::kDamaged},
      {"last index -2", header_bytes(-2), HeaderKind::kDamaged},
  };
  // The order of the checks shows in the short files: a wrong version counts even at 20 bytes,
  // while the right version cut to 81 bytes is damaged. Index 5 with no records behind it still
  // passes, as only the header is judged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.kind, classify_header(c.bytes));
  }
}

// --- Checking the existing file -------------------------------------------------------------

class ImageFileTest : public ::testing::Test {
 protected:
  const std::string image_path = "/opt/zantor/zantor.idx";
  FakePlatform fake;
};

TEST_F(ImageFileTest, CheckimageWithoutFileIsAFirstRun) {
  EXPECT_FALSE(checkimage(fake, image_path).failed());
  EXPECT_EQ("", fake.output);
}

TEST_F(ImageFileTest, CheckimageRefusesOtherFilesAndLeavesThemAlone) {
  // An empty file counts as foreign rather than as a missing image, so it is refused and kept.
  for (std::string bytes : {std::string("SCAN /home *\n"), std::string()}) {
    fake.add_file(image_path, bytes);
    Status s = checkimage(fake, image_path);
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(image_path + " is not a zantor database.  Correct your configuration.", s.text());
    EXPECT_EQ(bytes, fake.bytes_of(image_path));
  }
  EXPECT_TRUE(fake.removed.empty());
}

TEST_F(ImageFileTest, CheckimageDeletesAnImageOfAnotherVersion) {
  std::string old = header_bytes(-1);
  old.replace(7, 6, std::string("0.9.7\0", 6));
  fake.add_file(image_path, old);
  // A wrong version is no failure: the file is removed, a message is printed and the run can go on
  // as if there had been no image.
  EXPECT_FALSE(checkimage(fake, image_path).failed());
  EXPECT_EQ(image_path + " from wrong version -- deleted.\n", fake.output);
  EXPECT_FALSE(fake.has(image_path));
}

TEST_F(ImageFileTest, CheckimageRefusesADamagedHeader) {
  // 40 bytes hold the whole magic and version, so the file is recognised as an image and found too
  // short, not foreign.
  fake.add_file(image_path, header_bytes(-1).substr(0, 40));
  Status s = checkimage(fake, image_path);
  EXPECT_EQ(image_path + " is a damaged zantor database.  Delete it or restore it from a backup.",
            s.text());
  EXPECT_TRUE(fake.has(image_path));
}

TEST_F(ImageFileTest, CheckimageReportsAFileItCannotRead) {
  fake.add_file(image_path, header_bytes(-1));
  fake.fail_open[image_path] = EACCES;
  EXPECT_EQ("\nError #13 (Permission denied) on " + image_path,
            checkimage(fake, image_path).text());
}

// --- Writing and replacing ------------------------------------------------------------------

class ReplaceTest : public ImageFileTest {
 protected:
  void SetUp() override {
    paths.imagePath = image_path;
    // Starts out as the directory, with its closing slash. After a run it holds the name of the
    // temporary file, which is what the rename is checked against.
    paths.tempPath = "/opt/zantor/";
    fill(current, {"/d/a", "/d/b.txt", "/d/b/c"});
  }
  // saveimage then installimage, as the run does.
  Status save_and_install() {
    // A failed save returns at once, so installimage never sees a temporary file that was not
    // completely written.
    if (Status s = saveimage(fake, current, paths); s.failed()) return s;
    return installimage(fake, paths, previous, loaded);
  }
  // Files in the image's directory other than the image itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& [path, node] : fake.nodes)
      if (path.starts_with("/opt/zantor/") && path != image_path) found.push_back(path);
    return found;
  }

  RunPaths paths;
  Image current;
  Image previous;
  // Starts as true so that the first-run test can tell that installimage really set it to false.
  bool loaded = true;
};

TEST_F(ReplaceTest, FirstRunMovesTheNewImageIntoPlace) {
  ASSERT_FALSE(save_and_install().failed());
  EXPECT_FALSE(loaded);
  EXPECT_EQ("New image created.\n", fake.output);
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
  EXPECT_EQ(std::vector<std::string>{paths.tempPath + " -> " + image_path}, fake.renames);
  EXPECT_EQ("/opt/zantor/", directory_of(paths.tempPath));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReplaceTest, LaterRunLoadsTheOldImageThenRenamesOverIt) {
  Image old;
  fill(old, {"/d/gone", "/d/kept"});
  fake.add_file(image_path, encode_image(old.entries));
  ASSERT_FALSE(save_and_install().failed());
  EXPECT_TRUE(loaded);
  EXPECT_EQ("Loading previous image...\n", fake.output);
  ASSERT_EQ(2u, previous.entries.size());
  // The old contents must be read before the rename, because afterwards the path leads to the new
  // image.
  EXPECT_EQ("/d/gone", previous.entries[0].name);
  EXPECT_EQ(0xdeadbeef, previous.entries[1].crc);
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
  // No delete first: one rename replaces the old file.
  EXPECT_TRUE(fake.removed.empty());
  EXPECT_EQ(1u, fake.renames.size());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReplaceTest, EmptyImageRoundTrips) {
  current.entries.clear();
  fake.add_file(image_path, encode_image({}));
  ASSERT_FALSE(save_and_install().failed());
  // An old image without entries still counts as loaded, which sets it apart from a first run,
  // where `previous` is empty as well.
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(previous.entries.empty());
  EXPECT_EQ(82u, fake.bytes_of(image_path).size());
}

TEST_F(ReplaceTest, FailuresLeaveTheOldImageAndNoTemporaryFile) {
  // The cases follow the order of the steps, from creating the temporary file to loading the old
  // image. The expected texts contain Linux error numbers, such as 122 for EDQUOT.
  const std::string old = encode_image({});
  struct Case {
    const char* what;
    void (*arrange)(FakePlatform&, const std::string& image_path);
    std::string text;
  } cases[] = {
      {"create", [](FakePlatform& f, const std::string&) { f.fail_open["/opt/zantor/"] = EACCES; },
       "\nError #13 (Permission denied) on temporary file open"},
      {"write", [](FakePlatform& f, const std::string&) { f.fail_write_after = 100; },
       "\nError #28 (No space left on device) on temporary file write"},
      {"flush", [](FakePlatform& f, const std::string&) { f.fail_sync = EIO; },
       "\nError #5 (Input/output error) on temporary file flush"},
      {"close", [](FakePlatform& f, const std::string&) { f.fail_close = EDQUOT; },
       "\nError #122 (Disk quota exceeded) on temporary file close"},
      {"rename", [](FakePlatform& f, const std::string& p) { f.fail_rename[p] = EXDEV; },
       "\nError #18 (Invalid cross-device link) on moving the new image to "
       "/opt/zantor/zantor.idx"},
      {"load", [](FakePlatform& f, const std::string& p) { f.fail_open[p] = EACCES; },
       "\nError #13 (Permission denied) on /opt/zantor/zantor.idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh platform clears the fault set by the case before. The temporary path needs its own
    // reset, since a run can leave a file name in it.
    fake = FakePlatform();
    fake.add_file(image_path, old);
    paths.tempPath = "/opt/zantor/";
    c.arrange(fake, image_path);
    Status s = save_and_install();
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(c.text, s.text());
    EXPECT_EQ(old, fake.bytes_of(image_path));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ReplaceTest, DamagedOldImageEndsTheRunUntouched) {
  // The second case announces four records, which need 82 + 68 = 150 bytes, but has 99. Its header
  // alone is valid, so the damage appears only when the records are decoded.
  std::string cases[] = {
      header_bytes(-1).substr(0, 50),
      header_bytes(3) + record_bytes(0, 0, 0, 0, 0),
      header_bytes(0x7fffffff),
      header_bytes(-2),
  };
  for (const std::string& bytes : cases) {
    fake = FakePlatform();
    fake.add_file(image_path, bytes);
    paths.tempPath = "/opt/zantor/";
    Status s = save_and_install();
    EXPECT_EQ(image_path +
                  " is a damaged zantor database.  Delete it or restore it from a backup.",
              s.text());
    EXPECT_EQ(bytes, fake.bytes_of(image_path));
    // The new image was already saved when the old one proved damaged, so installimage has to
    // remove the temporary file on this path too.
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace zantor
