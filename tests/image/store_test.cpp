// The image file: its exact bytes, the decoder on damaged input, and its life in one
// run (lock, check, write, load, commit) against the fake platform.
#include "image/store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <cerrno>
#include <functional>
#include <map>

#include "fake/fake_platform.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::FakeNode;
using testing::FakePlatform;
using testing::image_header;
using testing::numbered_paths;

// Builds the 17 stored bytes of one entry through store_entry(), the function the tests of exact
// bytes rely on for the record layout. The entry has no name, and yet the result is compared with
// records of named entries, so the name slot of a stored record must not depend on the name.
std::string record_bytes(uint16_t time, uint16_t date, uint32_t size, uint32_t crc,
                         uint8_t attrib) {
  // The name is left at its default, since a stored record carries no name text. The names follow
  // the last record, each behind a length byte.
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
  // Only the entries are cleared; names added to the pool earlier stay there. The ASSERT below
  // returns from this helper alone, so after a failure the calling test goes on with fewer entries
  // than it asked for.
  image.entries.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    FileEntry e;
    ASSERT_TRUE(image.names.add(names[i], e.name));
    // The fields are derived from the index so that neighbouring entries differ and a mix-up
    // shows. Entry 0 gets time 0x1000, size 0, attribute 0x20 and crc 0; entry 1 gets time 0x1001,
    // size 100, ATTRIB_HAS_CRC set as well, and crc 0xdeadbeef.
    e.wr_time = static_cast<uint16_t>(0x1000 + i);
    e.wr_date = 0x2821;
    e.size = static_cast<uint32_t>(100 * i);
    e.attrib = static_cast<uint8_t>(0x20 | (i % 2 ? ATTRIB_HAS_CRC : 0));
    e.crc = i % 2 ? 0xdeadbeef : 0;
    image.entries.push_back(e);
  }
}

// A sink that takes the entries of an image without extension one at a time, or not.
struct EntrySink final : ImageSink {
  // Answer given to take_entries(). When false, the decoder must put the entries in its image and
  // never call entry() here.
  bool take = true;
  // Counts the calls of end(): one is expected after a sound image, none after a damaged one.
  int ended = 0;
  std::vector<std::string> names;
  std::vector<FileEntry> fields;  // the entries handed, without their names
  bool take_entries(uint64_t) override { return take; }
  void entry(const FileEntry& entry) override {
    // The name is copied into a string of its own, and the view in the stored entry is blanked
    // below, so that nothing kept here points into the decoder's buffers after the call.
    names.emplace_back(entry.name);
    fields.push_back(entry);
    fields.back().name = {};
  }
  // Declines the raw records too, so that record() has nothing to do and the sink tests only the
  // path of single entries.
  bool begin(const Image&) override { return false; }
  void record(const unsigned char*) override {}
  void end() override { ++ended; }
};

// --- Exact bytes ------------------------------------------------------------------------

TEST(EncodeImage, EmptyImageIsHeaderAloneWithLastIndexMinusOne) {
  std::string bytes = encode_image({});
  // The header holds the index of the last entry, not the number of entries. With no entries that
  // index is -1, stored as four 0xff bytes at offset 14, and the file ends after its 82 bytes of
  // header.
  ASSERT_EQ(82u, bytes.size());
  EXPECT_EQ(image_header(-1), bytes);
  EXPECT_EQ(std::string("\xff\xff\xff\xff"), bytes.substr(14, 4));
}

TEST(EncodeImage, ThreeNamesOfTenTwentyAndThirtyBytes) {
  Image image;
  fill(image, {std::string(10, 'a'), std::string(20, 'b'), std::string(30, 'c')});
  std::string bytes = encode_image(image.entries);
  // The header takes 82 bytes, three records of 17 take 51, three length bytes take 3 and the
  // names 10 + 20 + 30, which makes 196.
  ASSERT_EQ(196u, bytes.size());
  std::string want = image_header(2);
  for (const FileEntry& e : image.entries)
    want += record_bytes(e.wr_time, e.wr_date, e.size, e.crc, e.attrib);
  // The names come after the last record, in entry order, each with its length in one byte: 0x0a,
  // 0x14 and 0x1e for 10, 20 and 30. No terminator is stored.
  want += '\x0a' + std::string(10, 'a') + '\x14' + std::string(20, 'b') + '\x1e' +
          std::string(30, 'c');
  EXPECT_EQ(want, bytes);
}

TEST(EncodeImage, NameOf255BytesKeepsAllItsBytes) {
  Image image;
  // 255 is the greatest length one byte can hold. The first and last bytes differ from the filler
  // so that a name shifted or cut by one byte is noticed.
  std::string name(255, 'x');
  name[0] = '/';
  name[254] = 'z';
  fill(image, {name});
  std::string bytes = encode_image(image.entries);
  ASSERT_EQ(82u + 17 + 1 + 255, bytes.size());
  // With one record the length byte sits at offset 99 and the name starts at 100. The literal is a
  // char, as the string's elements are, so the two compare equal whether char is signed or not.
  EXPECT_EQ('\xff', bytes[82 + 17]);
  EXPECT_EQ(name, bytes.substr(82 + 17 + 1));
}

TEST(DecodeImage, GivesBackWhatWasEncoded) {
  Image image;
  // The names must stand in ascending order of unsigned bytes, since the decoder refuses others:
  // 'B' before 'b', '.' (0x2e) before '/' (0x2f), and 0x80 after the letters. A comparison by
  // signed char would put the fourth name first and call this image damaged.
  fill(image, {"/a/B", "/a/b.txt", "/a/b/c.txt", "/\x80\xff", std::string(255, 'n')});
  Image back;
  ASSERT_EQ(DecodeResult::kOk, decode_image(encode_image(image.entries), back));
  ASSERT_EQ(image.entries.size(), back.entries.size());
  for (size_t i = 0; i < back.entries.size(); ++i) {
    const FileEntry& a = image.entries[i];
    const FileEntry& b = back.entries[i];
    EXPECT_EQ(a.name, b.name);
    // A decoded name is a view, but the byte after it must be a zero so that its data can also be
    // used as a C string. The stored form has no such zero, so the decoder has to supply it.
    EXPECT_EQ('\0', b.name.data()[b.name.size()]);
    EXPECT_EQ(a.wr_time, b.wr_time);
    EXPECT_EQ(a.wr_date, b.wr_date);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.crc, b.crc);
    EXPECT_EQ(a.attrib, b.attrib);
  }
  // Handed one at a time, the same entries.
  EntrySink sink;
  // The decoder is given the image that still holds the five entries decoded above. They must be
  // gone afterwards, because the sink takes the new ones and the image is to stay empty.
  ImageDecoder decoder(back);
  decoder.hand_to(&sink);
  const std::string bytes = encode_image(image.entries);
  // begin() gets the start of the file and the full file size, and reads the header alone. The
  // feeding below therefore starts at kImageHeaderSize; feeding from offset 0 would present the
  // header as records.
  ASSERT_EQ(DecodeResult::kOk, decoder.begin(bytes, bytes.size()));
  decoder.feed(std::string_view(bytes).substr(kImageHeaderSize));
  ASSERT_EQ(DecodeResult::kOk, decoder.finish());
  EXPECT_TRUE(back.entries.empty());
  ASSERT_EQ(image.entries.size(), sink.fields.size());
  for (size_t i = 0; i < sink.fields.size(); ++i) {
    const FileEntry& a = image.entries[i];
    const FileEntry& b = sink.fields[i];
    // The name is compared with the sink's own copy, because the sink blanks the name in the
    // entries it keeps.
    EXPECT_EQ(a.name, sink.names[i]);
    EXPECT_EQ(a.wr_time, b.wr_time);
    EXPECT_EQ(a.wr_date, b.wr_date);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.crc, b.crc);
    EXPECT_EQ(a.attrib, b.attrib);
  }
  ASSERT_EQ(DecodeResult::kOk, decode_image(encode_image({}), back));
  EXPECT_TRUE(back.entries.empty());
}

// --- Damaged input -----------------------------------------------------------------------

TEST(DecodeImage, DamagedFilesGiveTheirDefinedResult) {
  // The size field is 3, which the checks below look for in each entry that comes out, so that a
  // record read from the wrong offset does not pass.
  const std::string rec = record_bytes(1, 2, 3, 4, 5);
  struct Case {
    const char* what;
    std::string bytes;
    DecodeResult result;
    // Names expected in the image afterwards. For the damaged cases the list is empty, which also
    // demands that no half-decoded entries remain.
    std::vector<std::string> names;  // when kOk
  } cases[] = {
      {"no bytes", "", DecodeResult::kDamaged, {}},
      {"shorter than the header", image_header(-1).substr(0, 81), DecodeResult::kDamaged, {}},
      {"shorter than its records",
       image_header(1) + rec + rec.substr(0, 16),
       DecodeResult::kDamaged,
       {}},
      {"last index 0x7fffffff",
       image_header(0x7fffffff) + rec + "\x01x",
       DecodeResult::kDamaged,
       {}},
      {"last index -2", image_header(-2) + rec + "\x01x", DecodeResult::kDamaged, {}},
      {"last index INT32_MIN", image_header(INT32_MIN), DecodeResult::kDamaged, {}},
      {"names section missing", image_header(1) + rec + rec, DecodeResult::kDamaged, {}},
      {"names end after the first",
       image_header(2) + rec + rec + rec +
           "\x02"
           "ab",
       DecodeResult::kDamaged,
       {}},
      {"name runs past the end",
       image_header(1) + rec + rec +
           "\x02"
           "ab\x09"
           "cd",
       DecodeResult::kDamaged,
       {}},
      {"length byte is the last byte",
       image_header(1) + rec + rec +
           "\x01"
           "a\x01",
       DecodeResult::kDamaged,
       {}},
      {"bytes after the last name",
       image_header(0) + rec +
           "\x01"
           "a" +
           "junk",
       DecodeResult::kDamaged,
       {}},
      {"one byte after the last name",
       image_header(0) + rec +
           "\x01"
           "a" +
           std::string(1, '\0'),
       DecodeResult::kDamaged,
       {}},
      {"names out of order",
       image_header(1) + rec + rec +
           "\x02"
           "/b"
           "\x02"
           "/a",
       DecodeResult::kDamaged,
       {}},
      {"a prefix after its longer name",
       image_header(1) + rec + rec +
           "\x03"
           "/ab"
           "\x02"
           "/a",
       DecodeResult::kDamaged,
       {}},
      {"equal names side by side (two SCAN lines over one tree)",
       image_header(2) + rec + rec + rec +
           "\x02"
           "/a"
           "\x02"
           "/a"
           "\x02"
           "/b",
       DecodeResult::kOk,
       {"/a", "/a", "/b"}},
      {"empty names first",
       image_header(1) + rec + rec +
           std::string("\0\x01"
                       "a",
                       3),
       DecodeResult::kOk,
       {"", "a"}},
  };
  // The cases sit close to their limits. Two records need 82 + 34 = 116 bytes and the short case
  // has 115. The last index 0x7fffffff would overflow a signed 32-bit count when 1 is added, and
  // -2 is the first value below the valid -1. Equal neighbours and empty names are accepted; only
  // a descending pair is damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    // The image starts with an entry in it, so that a decoder which returns early on damage
    // without clearing is caught by the size check below.
    fill(image, {"left over"});
    ASSERT_EQ(c.result, decode_image(c.bytes, image));
    ASSERT_EQ(c.names.size(), image.entries.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(c.names[i], image.entries[i].name);
      EXPECT_EQ(3u, image.entries[i].size);
    }
    // The same bytes in pieces, split anywhere, as the loader reads a file; also handed
    // to a sink that takes the entries one at a time, and to one that declines them.
    for (size_t piece : {1u, 2u, 3u, 16u, 17u, 18u, 1000u}) {
      // 0 decodes with no sink, 1 with a sink that takes the entries, 2 with a sink that declines
      // them. The last must behave like the first as far as the image is concerned.
      for (int sinking : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(piece) + " sink " + std::to_string(sinking));
        Image pieces;
        fill(pieces, {"left over"});
        EntrySink sink;
        sink.take = sinking == 1;
        ImageDecoder decoder(pieces);
        if (sinking != 0) decoder.hand_to(&sink);
        // The result of begin() is passed over on purpose: after a bad header the loop still
        // feeds, and finish() must report the damage all the same. A file no longer than the
        // header gets no feed() at all.
        decoder.begin(c.bytes, c.bytes.size());
        for (size_t at = kImageHeaderSize; at < c.bytes.size(); at += piece)
          decoder.feed(std::string_view(c.bytes).substr(at, piece));
        ASSERT_EQ(c.result, decoder.finish());
        if (sinking != 0) {
          // end() tells the sink that what it was handed is complete. It must come exactly once
          // for a sound image and not at all for a damaged one, because entries may already have
          // been handed over when the damage is met.
          EXPECT_EQ(c.result == DecodeResult::kOk ? 1 : 0, sink.ended);
        }
        if (sinking == 1) {
          EXPECT_TRUE(pieces.entries.empty());
          if (c.result == DecodeResult::kOk) {
            // Names are compared only for a sound image. For a damaged one the sink may hold the
            // entries that came before the damage, so just their size field is checked below.
            EXPECT_EQ(c.names, sink.names);
          }
          for (const FileEntry& e : sink.fields) EXPECT_EQ(3u, e.size);
          continue;
        }
        EXPECT_TRUE(sink.names.empty());
        ASSERT_EQ(c.names.size(), pieces.entries.size());
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(c.names[i], pieces.entries[i].name);
      }
    }
  }
}

TEST(EncodeImage, PiecesMakeTheWholeAndStopAtTheFirstRefusal) {
  Image image;
  fill(image, numbered_paths("/tree/", 30000, std::string(60, 'n')));
  const std::string whole = encode_image(image.entries);
  // More than two pieces are needed, so that the refusal of the second one further down has a
  // third piece to hold back.
  ASSERT_GT(whole.size(), 2 * kImagePieceSize);
  std::string joined;
  int pieces = 0;
  // The callback returns 0 to go on or an error number to stop, and encode_image() passes that
  // number on. The pieces must join to the same bytes as the encoding in one string, whatever
  // record or name a boundary cuts through.
  EXPECT_EQ(0, encode_image(image.entries, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), kImagePieceSize);
    joined.append(piece);
    ++pieces;
    return 0;
  }));
  EXPECT_EQ(whole, joined);
  EXPECT_EQ(3, pieces);

  pieces = 0;
  EXPECT_EQ(ENOSPC, encode_image(image.entries, [&](std::string_view) {
    // The second piece is refused. The count must then stay at 2: one call more would mean writing
    // on after the disk was full.
    return ++pieces == 2 ? ENOSPC : 0;
  }));
  EXPECT_EQ(2, pieces);
}

TEST(DecodeImage, IgnoresReservedSpareAndNameSlots) {
  // The length byte and the name are separate literals because a, b and c are hexadecimal digits
  // and would otherwise be read as part of the escape.
  std::string bytes = image_header(0) + record_bytes(7, 8, 9, 10, 0x81) + "\x03" "abc";
  bytes[13] = '\x55';                         // reserved
  // Offsets 18 to 81 are the 64 bytes between the last index and the first record. They are filled
  // with a value that is not zero to show that the decoder does not demand zeros there.
  for (int i = 18; i < 82; ++i) bytes[i] = '\xaa';  // spare
  // The first four bytes of the record at offset 82 are its name slot. The name must still come
  // from the names section, and the size, crc and attribute after the slot must be read unshifted.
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
  std::string other_version = image_header(-1);
  // The length is given explicitly so that the zero is part of the replacement; built from the
  // bare literal, the string would stop before it and the header would come out one byte short.
  other_version.replace(7, 6, std::string("0.9.8\0", 6));
  std::string long_version = image_header(-1);
  // Offset 12 holds the zero that ends the version text. Overwriting it checks that the comparison
  // includes this zero: without it "0.9.91" would pass for the version it begins with.
  long_version[12] = '1';  // "0.9.91"
  std::string lower_magic = image_header(-1);
  lower_magic.replace(0, 6, "zantor");
  struct Case {
    const char* what;
    std::string bytes;
    HeaderKind kind;
  } cases[] = {
      {"image", image_header(-1), HeaderKind::kImage},
      {"image with records", image_header(5), HeaderKind::kImage},
      {"empty file", "", HeaderKind::kForeign},
      {"text", "SCAN /home *\n", HeaderKind::kForeign},
      {"magic in lower case", lower_magic, HeaderKind::kForeign},
      {"magic without its zero", "ZANTORX", HeaderKind::kForeign},
      {"magic alone", std::string("ZANTOR\0", 7), HeaderKind::kDamaged},
      {"other version", other_version, HeaderKind::kOtherVersion},
      {"other version, short", other_version.substr(0, 20), HeaderKind::kOtherVersion},
      {"longer version", long_version, HeaderKind::kOtherVersion},
      {"header cut short", image_header(-1).substr(0, 81), HeaderKind::kDamaged},
      {"last index -2", image_header(-2), HeaderKind::kDamaged},
  };
  // The cases fix the order of the tests: magic first, then version, then length and last index.
  // So a header of another version cut to 20 bytes counts as another version, not as damaged. A
  // last index of 5 with no records behind it is still an image here, since only the header is
  // judged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.kind, classify_header(c.bytes));
  }
}

// --- The image file's life in one run -----------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  const std::string image_path = "/opt/zantor/zantor.idx";
  const std::string lock_path = "/opt/zantor/zantor.idx.lock";
  const std::string damaged_text =
      " is a damaged zantor database.  Delete it or restore it from a backup.";
  const std::string changed_text =
      " was changed by another program during this run.  It is left as it is.";

  void SetUp() override {
    fake.add_dir("/opt/zantor");
    // The names are in the byte order an image needs: '.' sorts before '/', so "/d/b.txt" precedes
    // "/d/b/c".
    fill(current, {"/d/a", "/d/b.txt", "/d/b/c"});
  }

  // The image's steps as the run takes them, up to and including the commit; the store
  // lives as long as the call, as it lives as long as a run.
  Status run_store() {
    // Each step runs only if those before it succeeded, and the first failure is what the caller
    // gets. Returning destroys the store, which releases the lock and removes a temporary file
    // that was not committed, so the tests can look for leftovers right after the call.
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    ImageStore store(fake, fake, fake, fake);
    Status s = store.lock(paths);
    if (!s.failed()) s = checkimage(fake, store);
    if (!s.failed()) s = saveimage(store, current);
    if (!s.failed()) s = installimage(fake, store, previous, loaded);
    if (!s.failed()) s = store.commit();
    // Copied after the steps because lock() may change the paths: where the image path is a
    // symbolic link, they then name its target and the target's directory.
    final_paths = paths;
    return s;
  }

  // Files beside the image other than the image itself and its lock.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& [path, node] : fake.nodes)
      if (path.starts_with("/opt/zantor/") && path != image_path && path != lock_path)
        found.push_back(path);
    return found;
  }

  FakePlatform fake;
  Image current;
  Image previous;
  // Starts as true, so that a first run has to set it to false itself.
  bool loaded = true;
  RunPaths final_paths;
};

TEST_F(StoreTest, FirstRunPutsTheNewImageInPlaceOnlyAtTheCommit) {
  RunPaths paths;
  paths.imagePath = image_path;
  paths.tempPath = "/opt/zantor/";
  {
    ImageStore store(fake, fake, fake, fake);
    ASSERT_FALSE(store.lock(paths).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    ASSERT_FALSE(saveimage(store, current).failed());
    // With no image at the path there is nothing to load; this step only reports that and clears
    // the flag. The new image stays under its temporary name until commit().
    ASSERT_FALSE(installimage(fake, store, previous, loaded).failed());
    EXPECT_FALSE(loaded);
    EXPECT_EQ("New image created.\n", fake.output);
    // Written beside the image under a name of the image's own, not yet in place.
    EXPECT_EQ("/opt/zantor/.zantor.idx.zantor-tmp-000001", store.temp_file());
    EXPECT_EQ(0600u, fake.nodes.at(store.temp_file()).mode);
    EXPECT_FALSE(fake.has(image_path));
    ASSERT_FALSE(store.commit().failed());
    // Once renamed, the temporary file is the image. The store must forget the name, or its
    // cleanup would go after a file it no longer owns.
    EXPECT_EQ("", store.temp_file());
  }
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
  EXPECT_EQ(std::vector<std::string>{"/opt/zantor/.zantor.idx.zantor-tmp-000001 -> " + image_path},
            fake.renames);
  EXPECT_TRUE(leftovers().empty());
  // The lock file stays, private; the lock itself went with the store.
  EXPECT_EQ(0600u, fake.nodes.at(lock_path).mode);
  EXPECT_EQ(0, fake.locks_held);
  // The paths keep their meaning: the image, and the directory of its temporary files.
  EXPECT_EQ(image_path, paths.imagePath);
  EXPECT_EQ("/opt/zantor/", paths.tempPath);
}

TEST_F(StoreTest, LaterRunLoadsTheOldImageThenRenamesOverIt) {
  Image old;
  fill(old, {"/d/gone", "/d/kept"});
  fake.add_file(image_path, encode_image(old.entries));
  ASSERT_FALSE(run_store().failed());
  EXPECT_TRUE(loaded);
  EXPECT_EQ("Loading previous image...\n", fake.output);
  ASSERT_EQ(2u, previous.entries.size());
  EXPECT_EQ("/d/gone", previous.entries[0].name);
  // Entry 1 is the one fill() gives a crc, so this shows that the fields were loaded along with
  // the names.
  EXPECT_EQ(0xdeadbeef, previous.entries[1].crc);
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
  // No delete first: one rename replaces the old file.
  EXPECT_TRUE(fake.removed.empty());
  EXPECT_EQ(1u, fake.renames.size());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreTest, EmptyImageRoundTrips) {
  current.entries.clear();
  fake.add_file(image_path, encode_image({}));
  ASSERT_FALSE(run_store().failed());
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(previous.entries.empty());
  EXPECT_EQ(82u, fake.bytes_of(image_path).size());
}

// The previous image's size, which sizes the walk's arrays, comes from its header only
// where the file is long enough to hold that many entries.
TEST_F(StoreTest, ThePreviousSizeIsAHintOnlyFromAFileThatCanHoldIt) {
  RunPaths paths;
  paths.imagePath = image_path;
  paths.tempPath = "/opt/zantor/";
  Image three;
  fill(three, {"/a", "/b", "/c"});
  const std::string sound = encode_image(three.entries);
  struct Case {
    const char* what;
    std::string bytes;
    size_t hint;
  } cases[] = {
      {"an image of three", sound, 3},
      {"an empty image", encode_image({}), 0},
      {"a header of a million on a short file", image_header(999999) + sound.substr(82), 0},
      {"three, the last name's byte missing", sound.substr(0, sound.size() - 4), 3},
      {"three, too short for its length bytes", sound.substr(0, 82 + 3 * 17 + 2), 0},
  };
  // An entry needs at least 18 bytes, 17 for its record and one for its length. Three entries need
  // 82 + 54 = 136: the file cut by 4 bytes has 138 and keeps the hint, the one of 135 loses it. A
  // million entries would need 18,000,082 bytes. The hint does not promise a sound image, only a
  // plausible count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file(image_path, c.bytes);
    ImageStore store(fake, fake, fake, fake);
    ASSERT_FALSE(store.lock(paths).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    EXPECT_EQ(c.hint, store.previous_entries());
  }
}

TEST_F(StoreTest, ImageOfAnotherVersionIsReplacedAsOnAFirstRun) {
  std::string old = image_header(-1);
  old.replace(7, 6, std::string("0.9.7\0", 6));
  fake.add_file(image_path, old);
  ASSERT_FALSE(run_store().failed());
  // An image of another version is not loaded, so the run counts as a first one. The file itself
  // stays until the rename at the commit replaces it.
  EXPECT_FALSE(loaded);
  EXPECT_EQ(image_path + " from wrong version -- deleted.\nNew image created.\n", fake.output);
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
  EXPECT_TRUE(fake.removed.empty());  // the rename took its place
}

TEST_F(StoreTest, WhatCheckimageFindsAtTheImagePath) {
  std::string other_version = image_header(-1);
  other_version.replace(7, 6, std::string("0.9.7\0", 6));
  const std::string refused = " is not a zantor database.  Correct your configuration.";
  struct Case {
    const char* what;
    std::function<void(FakePlatform&, const std::string&)> arrange;
    std::string text;  // empty: the run goes on
    std::string output;
  } cases[] = {
      {"nothing", [](FakePlatform&, const std::string&) {}, "", ""},
      {"an image", [](FakePlatform& f, const std::string& p) { f.add_file(p, encode_image({})); },
       "", ""},
      {"other version",
       [&](FakePlatform& f, const std::string& p) { f.add_file(p, other_version); }, "",
       image_path + " from wrong version -- deleted.\n"},
      {"text", [](FakePlatform& f, const std::string& p) { f.add_file(p, "SCAN /home *\n"); },
       image_path + refused, ""},
      {"empty file", [](FakePlatform& f, const std::string& p) { f.add_file(p); },
       image_path + refused, ""},
      {"FIFO", [](FakePlatform& f, const std::string& p) { f.add_fifo(p); }, image_path + refused,
       ""},
      {"directory", [](FakePlatform& f, const std::string& p) { f.add_dir(p); },
       image_path + refused, ""},
      {"damaged header",
       [](FakePlatform& f, const std::string& p) { f.add_file(p, image_header(-1).substr(0, 40)); },
       image_path + damaged_text, ""},
      {"lstat fails",
       [](FakePlatform& f, const std::string& p) {
         f.add_file(p, encode_image({}));
         f.fail_lstat[p] = EIO;
       },
       "\nError #5 (Input/output error) on " + image_path, ""},
      {"open fails",
       [](FakePlatform& f, const std::string& p) {
         f.add_file(p, encode_image({}));
         f.fail_open[p] = EACCES;
       },
       "\nError #13 (Permission denied) on " + image_path, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    c.arrange(fake, image_path);
    // Taken before the store exists, so it lacks the lock file that lock() creates. That is why
    // the lock file is erased from the later copy before the two are compared.
    const std::map<std::string, FakeNode> before = fake.nodes;
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    ImageStore store(fake, fake, fake, fake);
    Status s = store.lock(paths);  // a failing lstat is met when a link is looked for
    if (!s.failed()) s = checkimage(fake, store);
    EXPECT_EQ(c.text, s.text());
    EXPECT_EQ(c.output, fake.output);
    // Looking changes nothing but the lock file.
    std::map<std::string, FakeNode> after = fake.nodes;
    after.erase(lock_path);
    EXPECT_EQ(before.size(), after.size());
    if (fake.has(image_path)) {
      EXPECT_EQ(before.at(image_path).bytes, fake.bytes_of(image_path));
    }
  }
}

TEST_F(StoreTest, FailuresLeaveTheOldImageAndNoTemporaryFile) {
  const std::string old = encode_image({});
  struct Case {
    const char* what;
    std::function<void(FakePlatform&, const std::string&)> arrange;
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
      {"lock", [](FakePlatform& f, const std::string& p) { f.fail_open[p + ".lock"] = EROFS; },
       "\nError #30 (Read-only file system) on /opt/zantor/zantor.idx.lock"},
      {"lock file is a link",
       [](FakePlatform& f, const std::string& p) { f.add_link(p + ".lock", "/etc/shadow"); },
       "\nError #40 (Too many levels of symbolic links) on /opt/zantor/zantor.idx.lock"},
      {"identity lost",
       [](FakePlatform& f, const std::string& p) {
         // The hook makes lstat fail only once an operation named "file_id" is met. Failing from
         // the start would end the run in lock() with the same text and never reach the later
         // check. The path is captured by value because the hook outlives this call.
         f.on_file_op = [&f, p](const std::string& op, const std::string&) {
           if (op == "file_id") f.fail_lstat[p] = EIO;
         };
       },
       "\nError #5 (Input/output error) on /opt/zantor/zantor.idx"},
  };
  // The failures hit different steps, from the lock to the rename. The new image has 82 + 51 + 3 +
  // 18 = 154 bytes, so a write limit of 100 is reached in the middle of it, with a temporary file
  // already begun that must vanish again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_file(image_path, old);
    c.arrange(fake, image_path);
    Status s = run_store();
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(c.text, s.text());
    EXPECT_EQ(old, fake.bytes_of(image_path));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_EQ(0, fake.locks_held);
  }
}

TEST_F(StoreTest, DamagedOldImageEndsTheRunUntouched) {
  const std::string rec = record_bytes(0, 0, 0, 0, 0);
  std::string cases[] = {
      image_header(-1).substr(0, 50),
      image_header(3) + rec,
      image_header(0x7fffffff),
      image_header(-2),
      image_header(1) + rec + rec,  // no names
      image_header(1) + rec + rec +
          "\x01"
          "a",  // one name missing
      image_header(0) + rec +
          "\x01"
          "a"
          "more",  // bytes after the names
      image_header(1) + rec + rec +
          "\x01"
          "b"
          "\x01"
          "a",  // out of order
  };
  // The damage is met at different points with the same message. A header cut to 50 bytes is
  // refused by checkimage(), before anything is written. Names out of order are found only while
  // loading, when the new image already lies in its temporary file, which must then be removed.
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    fake = FakePlatform();
    fake.add_file(image_path, bytes);
    Status s = run_store();
    EXPECT_EQ(image_path + damaged_text, s.text());
    EXPECT_EQ(bytes, fake.bytes_of(image_path));
    EXPECT_TRUE(leftovers().empty());
  }
}

// An image of several pieces: read whole, and damaged wherever its end is wrong.
TEST_F(StoreTest, LargeOldImageIsReadPieceByPieceAndCheckedToItsLastByte) {
  Image old;
  fill(old, numbered_paths("/d/", 40000, std::string(50, 'x')));
  const std::string bytes = encode_image(old.entries);
  ASSERT_GT(bytes.size(), 2 * kImagePieceSize);
  fake.add_file(image_path, bytes);
  ASSERT_FALSE(run_store().failed());
  ASSERT_EQ(old.entries.size(), previous.entries.size());
  for (size_t i = 0; i < old.entries.size(); ++i) ASSERT_EQ(old.entries[i].name, previous.entries[i].name);

  // The three kinds of wrong end are one byte too many, one too few, and a cut in the middle of
  // the second piece. The first two are off by a single byte at the very end, so a loader that
  // stops checking after the last full piece would miss them.
  for (const std::string& damaged : {bytes + "x", bytes.substr(0, bytes.size() - 1),
                                     bytes.substr(0, 3 * kImagePieceSize / 2)}) {
    SCOPED_TRACE(damaged.size());
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file(image_path, damaged);
    previous = Image();
    EXPECT_EQ(image_path + damaged_text, run_store().text());
    EXPECT_EQ(damaged, fake.bytes_of(image_path));
    // Entries decoded before the damage was met must not stay behind, or a caller could take part
    // of an image for the whole.
    EXPECT_TRUE(previous.entries.empty());
  }
}

// Read ahead on a thread of its own, the previous image is announced, and a failure to
// read it reported, where the run loads it.
TEST_F(StoreTest, ImageReadAheadIsAnnouncedAndReportedWhereItIsLoaded) {
  Image old;
  fill(old, {"/d/gone", "/d/kept"});
  const std::string good = encode_image(old.entries);
  for (const std::string& bytes : {good, good + "x"}) {
    SCOPED_TRACE(bytes.size());
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file(image_path, bytes);
    previous = Image();
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    ImageStore store(fake, fake, fake, fake);
    ASSERT_FALSE(store.lock(paths).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    store.start_loading();
    store.start_loading();  // once is enough
    // Reading ahead must stay silent, or its message would appear among the output of steps that
    // come before the loading.
    EXPECT_EQ("", fake.output);
    Status s = installimage(fake, store, previous, loaded);
    EXPECT_EQ("Loading previous image...\n", fake.output);
    if (bytes == good) {
      ASSERT_FALSE(s.failed()) << s.text();
      ASSERT_EQ(2u, previous.entries.size());
      EXPECT_EQ("/d/kept", previous.entries[1].name);
    } else {
      EXPECT_EQ(image_path + damaged_text, s.text());
      EXPECT_TRUE(previous.entries.empty());
    }
  }
  // A store that is never asked for the image it read ahead waits for the reading
  // before it goes.
  fake = FakePlatform();
  fake.add_dir("/opt/zantor");
  fake.add_file(image_path, good);
  RunPaths paths;
  paths.imagePath = image_path;
  paths.tempPath = "/opt/zantor/";
  {
    ImageStore store(fake, fake, fake, fake);
    ASSERT_FALSE(store.lock(paths).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    // The image is never asked for, so the destructor is the only place left to end the reading.
    // It has to do so before the file and the lock are given up.
    store.start_loading();
  }
  // Gone: its reading ended first, and its lock with it; the image is as it was.
  EXPECT_EQ(0, fake.locks_held);
  EXPECT_EQ(good, fake.bytes_of(image_path));
}

// A run that fails while the previous image is read ahead stops the reading at its next
// piece instead of waiting for the rest; without a thread to read ahead, the image is
// read where it is loaded.
TEST_F(StoreTest, ReadingAheadStopsWhenTheRunFailsAndNeedsNoThread) {
  Image old;
  fill(old, numbered_paths("/d/", 60000, std::string(50, 'x')));
  const std::string bytes = encode_image(old.entries);
  ASSERT_GT(bytes.size(), 4 * kImagePieceSize);
  RunPaths paths;
  paths.imagePath = image_path;
  paths.tempPath = "/opt/zantor/";

  fake.add_file(image_path, bytes);
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool stopped = false;
  // The hook runs on whichever thread reads: the test's own during the checks, the loader's after
  // start_loading(). The counter is therefore changed under the mutex. Should the loader go on to
  // the second piece, it is counted first and then held here, so the mistake shows in the number
  // of reads.
  fake.on_input_read = [&](uint64_t offset) {
    std::unique_lock<std::mutex> lock(mutex);
    ++reads;
    changed.notify_all();
    // The second piece waits until the run has failed.
    if (offset == kImageHeaderSize + kImagePieceSize) changed.wait(lock, [&] { return stopped; });
  };
  {
    ImageStore store(fake, fake, fake, fake);
    ASSERT_FALSE(store.lock(paths).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    // No other thread reads yet, so the mutex is not needed here. The count is taken now because
    // the checks have already read the header once.
    const int before = reads;
    store.start_loading();
    std::unique_lock<std::mutex> lock(mutex);
    // The header, the probe of its last byte and the first piece, at whose first name
    // the reading waits to be told where the entries go.
    changed.wait(lock, [&] { return reads == before + 3; });
    // Called while the mutex is held, so it may only ask the loader to stop. If it waited for the
    // thread, and that thread stood in the hook wanting the mutex, neither could go on.
    store.stop_loading();
    stopped = true;
    changed.notify_all();
    // Released before the store is destroyed, because the destructor waits for the loader and the
    // loader may still need the mutex in the hook.
    lock.unlock();
  }  // the store waits for the reading to stop
  // The file is longer than four pieces, so a reading that went on to the end would come to at
  // least seven: two for the headers, one for the probe and four or more for pieces.
  EXPECT_EQ(4, reads);  // open()'s header, then the loader's three reads: no piece more

  fake.on_input_read = nullptr;
  // With no thread to be had, start_loading() must leave things as they were without failing the
  // run. loadimage() then reads the whole image on the calling thread, and the full number of
  // entries is expected.
  fake.threads_left = 0;
  fake.threads_started = 0;
  ImageStore store(fake, fake, fake, fake);
  ASSERT_FALSE(store.lock(paths).failed());
  ASSERT_FALSE(checkimage(fake, store).failed());
  store.start_loading();
  EXPECT_EQ(0, fake.threads_started);
  ASSERT_FALSE(loadimage(fake, store, previous).failed());
  EXPECT_EQ(old.entries.size(), previous.entries.size());
}

// --- One run at a time ------------------------------------------------------------------------

TEST_F(StoreTest, ImageLockedByAnotherRunIsNotLookedAtAndNothingChanges) {
  fake.add_file(image_path, encode_image({}));
  fake.add_file(lock_path);
  fake.locked_elsewhere.insert(lock_path);
  // A name of just the form that a run removes as stale once it holds the lock. It must survive
  // here, which shows that the cleaning waits for the lock.
  fake.add_file("/opt/zantor/.zantor.idx.zantor-tmp-Ab3xYz", "the other run's new image");
  const std::map<std::string, FakeNode> before = fake.nodes;
  std::vector<std::string> ops;
  fake.on_file_op = [&](const std::string& op, const std::string&) { ops.push_back(op); };
  Status s = run_store();
  EXPECT_EQ(image_path + " is in use by another zantor run.\n", s.text());
  // Trying the lock is the only file operation seen. The image is neither checked nor loaded,
  // since the other run may be about to replace it.
  EXPECT_EQ(std::vector<std::string>{"lock_file"}, ops);
  EXPECT_EQ(before.size(), fake.nodes.size());
  EXPECT_EQ("the other run's new image", fake.bytes_of("/opt/zantor/.zantor.idx.zantor-tmp-Ab3xYz"));
  EXPECT_EQ("", fake.output);
}

TEST_F(StoreTest, UnderTheLockOnlyThisImagesTemporaryFilesOfEarlierRunsAreRemoved) {
  const std::string d = "/opt/zantor/";
  // The form is a dot, the image's file name, ".zantor-tmp-" and exactly six letters or digits.
  // Both names here fit it, one with mixed characters and one with digits only.
  const std::vector<std::string> stale = {d + ".zantor.idx.zantor-tmp-Ab3xYz",
                                          d + ".zantor.idx.zantor-tmp-000009"};
  const std::vector<std::string> kept = {
      d + ".zantor.idx.zantor-tmp-held01",  // a writer that still runs holds it
      d + ".other.idx.zantor-tmp-Ab3xYz",   // another image's
      d + ".zantor.idx.zantor-tmp-Ab3xY",   // five characters
      d + ".zantor.idx.zantor-tmp-Ab3x-z",  // not a letter or digit
      d + "zantor.idx.zantor-tmp-Ab3xYz",   // no leading dot
      d + ".zantor.idx.Ab3xYz",             // the form of older versions, or a backup
      d + ".zantor.idx.202612",             // an administrator's backup
      d + ".zantor.idx.bak",
      d + "..zantor.idx.zantor-tmp-Ab3xYz",     // the temporary name of ".zantor.idx"
      d + "sub/.zantor.idx.zantor-tmp-Ab3xYz",  // elsewhere
  };
  for (const std::string& p : stale) fake.add_file(p, "stale");
  for (const std::string& p : kept) fake.add_file(p, "kept");
  // This name fits the form of a stale file exactly; only the lock held on it by another writer
  // keeps it from being removed.
  fake.locked_elsewhere.insert(d + ".zantor.idx.zantor-tmp-held01");
  ASSERT_FALSE(run_store().failed());
  for (const std::string& p : stale) EXPECT_FALSE(fake.has(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(fake.has(p)) << p;
}

// --- The file at the image path is not trusted -------------------------------------------------

TEST_F(StoreTest, SymbolicLinkAtTheImagePathIsResolvedOnceAndItsTargetReplaced) {
  for (bool first_run : {true, false}) {
    SCOPED_TRACE(first_run ? "first run" : "later run");
    fake = FakePlatform();
    fake.add_dir("/data/images");
    fake.add_link(image_path, "/data/images/real.idx");
    // On a first run the link points to a file that does not exist yet. It must still be followed,
    // so that the new image is made at the target and the link is not replaced by a file.
    if (!first_run) fake.add_file("/data/images/real.idx", encode_image({}));
    ASSERT_FALSE(run_store().failed());
    EXPECT_EQ("/data/images/real.idx", final_paths.imagePath);
    EXPECT_EQ("/data/images/", final_paths.tempPath);
    EXPECT_EQ("/data/images/real.idx", fake.nodes.at(image_path).link);
    EXPECT_EQ(!first_run, loaded);
    EXPECT_EQ(encode_image(current.entries), fake.bytes_of("/data/images/real.idx"));
    // The lock lies beside the target, not beside the link. A run that reaches the image through
    // the link and one given the target's own path thus contend for the same lock.
    EXPECT_TRUE(fake.has("/data/images/real.idx.lock"));
    EXPECT_FALSE(fake.has(lock_path));
  }
}

TEST_F(StoreTest, FileChangedAtTheImagePathDuringTheRunIsNeverReplaced) {
  Image old;
  fill(old, {"/d/gone"});
  const std::string image = encode_image(old.entries);
  struct Case {
    const char* what;
    bool had_image;
    // Alters the file at the path while the run is under way. A swap or a removal leaves the store
    // reading the old file it has open, whereas writing in place changes the very bytes it is
    // about to load.
    std::function<void(FakePlatform&, const std::string&)> change;
    std::string text;
    bool loads;
  } cases[] = {
      {"swapped for another file", true,
       [](FakePlatform& f, const std::string& p) { f.add_file(p, "someone's notes\n"); },
       changed_text, true},
      {"swapped for a copy of itself", true,
       [&](FakePlatform& f, const std::string& p) { f.add_file(p, image); }, changed_text, true},
      {"removed", true, [](FakePlatform& f, const std::string& p) { f.nodes.erase(p); },
       changed_text, true},
      {"made on a first run", false,
       [](FakePlatform& f, const std::string& p) { f.add_file(p, "someone's notes\n"); },
       changed_text, false},
      {"written over in place", true,
       [](FakePlatform& f, const std::string& p) { f.nodes.at(p).bytes = "someone's notes\n"; },
       " is not a zantor database.  Correct your configuration.", false},
  };
  // What counts is the identity of the file, not its contents: a copy with equal bytes is still
  // another file and stops the commit. A file that appears where none was, or vanishes, stops it
  // as well. Text written in place keeps the identity, so it is caught by the loading instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    if (c.had_image) fake.add_file(image_path, image);
    // Between the check of phase 3 and the loading of phase 7.
    fake.on_file_op = [&](const std::string& op, const std::string&) {
      // saveimage() causes this operation when it makes the temporary file, after checkimage() has
      // looked at the old image and before installimage() loads it. A change made earlier would
      // simply be what the check finds.
      if (op == "create_unique") c.change(fake, image_path);
    };
    previous = Image();
    Status s = run_store();
    EXPECT_EQ(image_path + c.text, s.text());
    // The file that was checked is the one that was loaded.
    if (c.loads) {
      ASSERT_EQ(1u, previous.entries.size());
      EXPECT_EQ("/d/gone", previous.entries[0].name);
    }
    // In the removed case there is no file to compare. Elsewhere the path must hold what the other
    // program put there, so finding the new image would mean the rename went ahead.
    if (fake.has(image_path)) {
      EXPECT_NE(encode_image(current.entries), fake.bytes_of(image_path));
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace zantor
