// The image extension that holds the watched values: its exact bytes, the decoder on
// every kind of damage, whole and in pieces, and the image store writing and loading it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codec/formats.h"
#include "fake/fake_platform.h"
#include "image/store.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::FakePlatform;
using testing::le32;
using testing::numbered_paths;

constexpr unsigned kEveryWord = kWatchAllWords & ~kWatchSha512;

Watched values(uint32_t n) {
  Watched v;
  v.have = kHaveStat | kHaveTarget | kHaveXattrs | kHaveLabel | kHaveHash;
  v.uid = 1000 + n;
  v.gid = 100 + n;
  v.mode = 0104755;
  v.device = 0x0102030405060708ull;
  v.inode = 0x8877665544332211ull + n;
  v.links = 2 + n;
  v.ctime_sec = -1 - static_cast<int64_t>(n);
  v.ctime_nsec = 999999999;
  v.mtime_sec = 1700000000 + n;
  v.mtime_nsec = n;
  v.size = (5ull << 32) + n;
  v.target = n == 0 ? std::string_view() : std::string_view("../t\x80\n", 6);
  v.label = "system_u:object_r:bin_t:s0";
  for (size_t i = 0; i < v.xattr_digest.size(); ++i)
    v.xattr_digest[i] = static_cast<unsigned char>(i * 7 + n);
  for (size_t i = 0; i < v.hash.size(); ++i) v.hash[i] = static_cast<unsigned char>(255 - i - n);
  return v;
}

// An image of three entries, the first with every value, the second without a target or
// label, the third with nothing but its stat.
void fill(Image& image, unsigned words) {
  static const char* const kNames[] = {"/d/a", "/d/b", "/d/c"};
  image.entries.clear();
  image.watch.reset(words);
  for (uint32_t i = 0; i < 3; ++i) {
    FileEntry e;
    ASSERT_TRUE(image.names.add(kNames[i], e.name));
    e.size = 10 * i;
    e.wr_date = 0x2821;
    image.entries.push_back(e);
    Watched v = values(i + 1);
    if (i == 1) v.have &= ~(kHaveTarget | kHaveLabel);
    if (i == 2) v.have = kHaveStat;
    ASSERT_TRUE(image.watch.append(v));
  }
}

// The bytes of `image` without extension: the entries alone.
std::string plain(const Image& image) { return encode_image(image.entries); }

// Byte `at` of the extension's header, which starts right after the image's names.
size_t ext_at(const Image& image, size_t at) { return plain(image).size() + at; }

// The bytes with the extension's CRC-32 made right again for its bytes as they now are.
std::string with_crc(std::string bytes, size_t ext_start) {
  const size_t end = bytes.size() - 4;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + ext_start),
            static_cast<uInt>(end - ext_start)));
  return bytes.replace(end, 4, le32(crc));
}

// Decodes `bytes` as the loader does: the header, then the rest in pieces of `piece`.
DecodeResult decode_in_pieces(std::string_view bytes, size_t piece, Image& image) {
  ImageDecoder decoder(image);
  if (decoder.begin(bytes, bytes.size()) != DecodeResult::kOk) return decoder.finish();
  for (size_t at = kImageHeaderSize; at < bytes.size(); at += piece)
    decoder.feed(bytes.substr(at, piece));
  return decoder.finish();
}

void expect_same_image(const Image& want, const Image& got) {
  ASSERT_EQ(want.entries.size(), got.entries.size());
  for (size_t i = 0; i < want.entries.size(); ++i) {
    EXPECT_EQ(want.entries[i].name, got.entries[i].name);
    EXPECT_EQ(want.entries[i].size, got.entries[i].size);
  }
  EXPECT_EQ(want.watch.words(), got.watch.words());
  EXPECT_EQ(want.watch.records(), got.watch.records());
  EXPECT_EQ(want.watch.pool(), got.watch.pool());
}

TEST(ImageExtension, ExactBytesAfterTheNamesAndTheFlagsByte) {
  Image image;
  fill(image, kEveryWord);
  const std::string names_part = plain(image);
  const std::string bytes = encode_image(image, false);
  const auto& records = image.watch.records();
  const std::string& pool = image.watch.pool();
  // The pool holds the two values of the first entry: a target of 6 bytes, a label of 26.
  ASSERT_EQ(2u + 6 + 2 + 26, pool.size());

  std::string head = names_part;
  head[kImageFlagsOffset] = static_cast<char>(kImageHasExtension);
  std::string ext = std::string("ZNTWTCH", 7) + '\x01' + le32(kEveryWord) +
                    le32(static_cast<uint32_t>(image.watch.record_size())) + le32(3) +
                    le32(static_cast<uint32_t>(pool.size())) +
                    le32(static_cast<uint32_t>(32 + records.size() + pool.size() + 4)) + le32(0) +
                    pool + std::string(records.begin(), records.end());
  ext += le32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ext.data()), static_cast<uInt>(ext.size()))));
  EXPECT_EQ(head + ext, bytes);

  // Sealed: the flags byte alone differs; the seal itself is its writer's.
  std::string sealed = bytes;
  sealed[kImageFlagsOffset] = static_cast<char>(kImageHasExtension | kImageSealed);
  EXPECT_EQ(sealed, encode_image(image, true));

  // Without watched values, the image of the entries alone, byte for byte; sealed, the
  // same with its flag.
  Image bare;
  fill(bare, kEveryWord);
  bare.watch.reset(0);
  EXPECT_EQ(names_part, encode_image(bare, false));
  std::string bare_sealed = names_part;
  bare_sealed[kImageFlagsOffset] = static_cast<char>(kImageSealed);
  EXPECT_EQ(bare_sealed, encode_image(bare, true));

  // A table that does not hold one record per entry is refused before any byte is given.
  image.entries.pop_back();
  int pieces = 0;
  EXPECT_EQ(EINVAL, encode_image(image, false, [&](std::string_view) { return ++pieces, 0; }));
  EXPECT_EQ(0, pieces);
}

TEST(ImageExtension, EveryWordComesBackWholeAndInPiecesOfEverySize) {
  for (unsigned words : {kEveryWord, kWatchAllWords & ~kWatchSha256, unsigned{kWatchOwner},
                         unsigned{kWatchTarget}, unsigned{kWatchXattrs | kWatchSha512}}) {
    SCOPED_TRACE(words);
    Image image;
    fill(image, words);
    for (bool sealed : {false, true}) {
      // The seal's flag is not the decoder's business: its bytes are taken off before.
      const std::string bytes = encode_image(image, sealed);
      Image back;
      ASSERT_EQ(DecodeResult::kOk, decode_image(bytes, back));
      expect_same_image(image, back);
      const Watched first = back.watch.get(0);
      if (words & kWatchTarget) {
        EXPECT_EQ(std::string_view("../t\x80\n", 6), first.target);
      }
      if (words & kWatchXattrs) {
        EXPECT_EQ("system_u:object_r:bin_t:s0", first.label);
      }
      if (words & kWatchOwner) {
        EXPECT_EQ(1001u, first.uid);
      }
      for (size_t piece = 1; piece <= bytes.size() - kImageHeaderSize; ++piece) {
        Image pieces;
        ASSERT_EQ(DecodeResult::kOk, decode_in_pieces(bytes, piece, pieces)) << piece;
        expect_same_image(image, pieces);
      }
    }
  }
  // No entries: an extension of no records and no pool.
  Image empty;
  empty.watch.reset(kWatchMode);
  const std::string bytes = encode_image(empty, false);
  ASSERT_EQ(kImageHeaderSize + kExtensionHeaderSize + 4, bytes.size());
  for (size_t piece : {size_t{1}, size_t{5}, size_t{100}}) {
    Image back;
    ASSERT_EQ(DecodeResult::kOk, decode_in_pieces(bytes, piece, back));
    EXPECT_EQ(unsigned{kWatchMode}, back.watch.words());
    EXPECT_EQ(0u, back.watch.size());
  }
}

TEST(ImageExtension, EveryTruncationIsDamaged) {
  Image image;
  fill(image, kEveryWord);
  const std::string bytes = encode_image(image, false);
  for (size_t length = 0; length < bytes.size(); ++length) {
    const std::string cut = bytes.substr(0, length);
    Image back;
    ASSERT_EQ(DecodeResult::kDamaged, decode_image(cut, back)) << length;
    EXPECT_TRUE(back.entries.empty());
    EXPECT_TRUE(back.watch.empty());
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}}) {
      Image pieces;
      ASSERT_EQ(DecodeResult::kDamaged, decode_in_pieces(cut, piece, pieces))
          << length << " in pieces of " << piece;
    }
  }
}

TEST(ImageExtension, DamageAnywhereInTheExtensionIsRefused) {
  Image image;
  fill(image, kEveryWord);
  const std::string good = encode_image(image, false);
  const size_t ext = ext_at(image, 0);
  const size_t pool_at = ext + kExtensionHeaderSize;
  const size_t records = pool_at + image.watch.pool().size();
  const size_t record_size = image.watch.record_size();
  // Replaces 4 bytes at `at` and makes the CRC right again, so that the field alone
  // is at fault.
  auto field = [&](size_t at, uint32_t value) {
    std::string bytes = good;
    return with_crc(bytes.replace(at, 4, le32(value)), ext);
  };
  auto byte = [&](size_t at, char value, bool fix_crc) {
    std::string bytes = good;
    bytes[at] = value;
    return fix_crc ? with_crc(bytes, ext) : bytes;
  };
  std::string flag_without_extension = plain(image);
  flag_without_extension[kImageFlagsOffset] = static_cast<char>(kImageHasExtension);
  std::string extension_without_flag = good;
  extension_without_flag[kImageFlagsOffset] = 0;
  // The first entry's target offset, inside its record.
  const size_t target_offset = records + 1 + 8 + 4 + 20 + 12 + 12 + 8;
  const uint32_t pool = static_cast<uint32_t>(image.watch.pool().size());
  const uint32_t length = static_cast<uint32_t>(good.size() - ext);

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"flag set, no extension", flag_without_extension},
      {"extension without the flag", extension_without_flag},
      {"magic", byte(ext, 'z', true)},
      {"version 2", byte(ext + 7, 2, true)},
      {"version 0", byte(ext + 7, 0, true)},
      {"a word no run chooses", field(ext + 8, kEveryWord | (1u << 10))},
      {"no words", field(ext + 8, 0)},
      {"both hashes", field(ext + 8, kWatchAllWords)},
      {"words of another record size", field(ext + 8, kEveryWord & ~kWatchOwner)},
      {"record size one more", field(ext + 12, static_cast<uint32_t>(record_size + 1))},
      {"one record more than entries", field(ext + 16, 4)},
      {"one record fewer than entries", field(ext + 16, 2)},
      {"pool length one less", field(ext + 20, pool - 1)},
      {"pool length one more", field(ext + 20, pool + 1)},
      {"length one more", field(ext + 24, length + 1)},
      {"length one less", field(ext + 24, length - 1)},
      {"length above 4 GiB", field(ext + 28, 1)},
      {"pool length of 4 GiB in a short file, length to match",
       [&] {
         std::string bytes = field(ext + 20, 0xffffffffu);
         return with_crc(bytes.replace(ext + 24, 8, le32(length - pool + 0xffffffffu) +
                                                        le32(static_cast<uint32_t>((length - pool + 0xffffffffull) >> 32))),
                         ext);
       }()},
      {"a have bit the words do not hold", byte(records, static_cast<char>(0x20), true)},
      {"a label without the attributes' bit",
       byte(records, static_cast<char>(kHaveStat | kHaveLabel | kHaveTarget), true)},
      {"a target outside the pool", field(target_offset, pool)},
      {"a pool value running past the pool", byte(pool_at, 'x', true)},
      {"CRC of other bytes", byte(records + record_size + 5, 'x', false)},
      {"CRC itself", byte(good.size() - 1, static_cast<char>(good.back() ^ 1), false)},
      {"a byte after the extension", good + '\0'},
      {"a second extension", good + good.substr(ext)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(good, c.bytes);
    Image back;
    EXPECT_EQ(DecodeResult::kDamaged, decode_image(c.bytes, back));
    EXPECT_TRUE(back.entries.empty());
    EXPECT_TRUE(back.watch.empty());
    for (size_t piece : {size_t{1}, size_t{3}, size_t{33}, size_t{4096}}) {
      Image pieces;
      EXPECT_EQ(DecodeResult::kDamaged, decode_in_pieces(c.bytes, piece, pieces)) << piece;
      EXPECT_TRUE(pieces.watch.empty());
    }
  }
  // A flipped bit anywhere in the extension's header, its CRC left as it was.
  for (size_t at = ext; at < pool_at; ++at) {
    for (int bit : {0, 7}) {
      Image back;
      EXPECT_EQ(DecodeResult::kDamaged,
                decode_image(byte(at, static_cast<char>(good[at] ^ (1 << bit)), false), back))
          << at << " bit " << bit;
    }
  }
}

// A sink that keeps what it is handed.
struct RecordingSink final : ImageSink {
  bool take = true;  // what begin() answers
  int begun = 0, ended = 0;
  bool take_plain = false;  // what take_entries() answers
  std::vector<std::string> names;  // of the entries handed one at a time
  bool take_entries(uint64_t) override { return take_plain; }
  void entry(const FileEntry& entry) override { names.emplace_back(entry.name); }
  unsigned words = 0;
  std::string pool;
  size_t entries = 0, records_kept_then = 0;
  std::vector<unsigned char> records;
  bool begin(const Image& image) override {
    ++begun;
    words = image.watch.words();
    pool = image.watch.pool();
    entries = image.entries.size();
    records_kept_then = image.watch.size();
    return take;
  }
  void record(const unsigned char* bytes) override {
    records.insert(records.end(), bytes, bytes + watch_record_size(words));
  }
  void end() override { ++ended; }
};

TEST(ImageExtension, ASinkTakesTheRecordsOneAtATimeAndHearsTheEndOfASoundImageAlone) {
  Image image;
  fill(image, kEveryWord);
  const std::string good = encode_image(image, false);
  const size_t ext = ext_at(image, 0);
  auto decode_to = [](const std::string& bytes, size_t piece, RecordingSink& sink,
                      Image& out) {
    ImageDecoder decoder(out);
    decoder.hand_to(&sink);
    if (decoder.begin(bytes, bytes.size()) != DecodeResult::kOk) return decoder.finish();
    for (size_t at = kImageHeaderSize; at < bytes.size(); at += piece)
      decoder.feed(bytes.substr(at, piece));
    return decoder.finish();
  };
  for (size_t piece : {size_t{1}, size_t{3}, size_t{33}, good.size()}) {
    SCOPED_TRACE(piece);
    RecordingSink sink;
    Image out;
    ASSERT_EQ(DecodeResult::kOk, decode_to(good, piece, sink, out));
    EXPECT_EQ(1, sink.begun);
    EXPECT_EQ(1, sink.ended);
    // When the records begin, the entries and the pool are whole; no record is kept.
    EXPECT_EQ(3u, sink.entries);
    EXPECT_EQ(kEveryWord, sink.words);
    EXPECT_EQ(image.watch.pool(), sink.pool);
    EXPECT_EQ(0u, sink.records_kept_then);
    EXPECT_EQ(image.watch.records(), sink.records);
    EXPECT_EQ(0u, out.watch.size());
    EXPECT_EQ(image.watch.pool(), out.watch.pool());
  }
  // Damaged behind the records, or in one: what was handed never counts.
  std::string bad_have = good;
  bad_have[ext + kExtensionHeaderSize + image.watch.pool().size()] = 0x20;
  std::string bad_crc = good;
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
  for (const std::string& bytes : {with_crc(bad_have, ext), bad_crc, good + '\0'}) {
    RecordingSink sink;
    Image out;
    EXPECT_EQ(DecodeResult::kDamaged, decode_to(bytes, 7, sink, out));
    EXPECT_EQ(0, sink.ended);
  }
  // An image without extension: begin() and end() once it is whole, and no record.
  {
    RecordingSink sink;
    Image out;
    ASSERT_EQ(DecodeResult::kOk, decode_to(plain(image), 5, sink, out));
    EXPECT_EQ(1, sink.begun);
    EXPECT_EQ(1, sink.ended);
    EXPECT_EQ(3u, sink.entries);
    EXPECT_EQ(0u, sink.words);
    EXPECT_TRUE(sink.records.empty());
  }
  // A sink that does not take them: kept, as without one.
  {
    RecordingSink sink;
    sink.take = false;
    Image out;
    ASSERT_EQ(DecodeResult::kOk, decode_to(good, 5, sink, out));
    EXPECT_TRUE(sink.records.empty());
    EXPECT_EQ(1, sink.ended);
    expect_same_image(image, out);
  }
}

// --- The image store ------------------------------------------------------------------------

class ExtensionStoreTest : public ::testing::Test {
 protected:
  const std::string image_path = "/opt/zantor/zantor.idx";

  void SetUp() override { fake.add_dir("/opt/zantor"); }

  Status run_store() {
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    ImageStore store(fake, fake, fake, fake);
    Status s = store.lock(paths);
    if (!s.failed()) s = checkimage(fake, store);
    if (!s.failed()) s = saveimage(store, current);
    if (!s.failed()) s = installimage(fake, store, previous, loaded);
    if (!s.failed()) s = store.commit();
    return s;
  }

  FakePlatform fake;
  Image current;
  Image previous;
  bool loaded = false;
};

TEST_F(ExtensionStoreTest, WatchedValuesAreWrittenAndLoadedBack) {
  Image old;
  fill(old, kEveryWord);
  fake.add_file(image_path, encode_image(old, false));
  fill(current, kWatchMode | kWatchSha512);
  ASSERT_FALSE(run_store().failed());
  EXPECT_TRUE(loaded);
  expect_same_image(old, previous);
  EXPECT_EQ(encode_image(current, false), fake.bytes_of(image_path));
}

// The records read ahead go where the run says once it says so, whether the reading got
// there first or not, and are kept where it says nothing; a store destroyed while its
// reading waits to be told goes without waiting for ever; without a thread to read
// ahead, the records go to the sink where the image is loaded. The entries of an image
// without records go the same way.
TEST_F(ExtensionStoreTest, TheRecordsReadAheadGoWhereTheRunSays) {
  Image old;
  fill(old, kEveryWord);
  const std::string watched_bytes = encode_image(old, false);
  const std::string plain_bytes = encode_image(old.entries);
  RunPaths paths;
  paths.imagePath = image_path;
  paths.tempPath = "/opt/zantor/";
  enum class Told { kBeforeLoad, kNever, kSinkAfterLoad };
  for (int kind = 0; kind < 4; ++kind) {
    const bool watched = kind < 2, thread = kind % 2 == 0;
    const std::string& bytes = watched ? watched_bytes : plain_bytes;
    for (Told told : {Told::kBeforeLoad, Told::kNever, Told::kSinkAfterLoad}) {
      SCOPED_TRACE(std::to_string(watched) + " " + std::to_string(thread) + " " +
                   std::to_string(static_cast<int>(told)));
      fake = FakePlatform();
      fake.add_dir("/opt/zantor");
      fake.add_file(image_path, bytes);
      if (!thread) fake.threads_left = 0;
      RecordingSink sink;
      sink.take_plain = true;
      ImageStore store(fake, fake, fake, fake);
      ASSERT_FALSE(store.lock(paths).failed());
      ASSERT_FALSE(checkimage(fake, store).failed());
      store.start_loading();
      if (told == Told::kBeforeLoad) store.hand_to(sink);
      Image read;
      ASSERT_FALSE(store.load(read).failed());
      if (told == Told::kSinkAfterLoad) store.hand_to(sink);  // too late: kept
      if (!watched) {
        if (told == Told::kBeforeLoad) {
          EXPECT_TRUE(read.entries.empty());
          EXPECT_EQ((std::vector<std::string>{"/d/a", "/d/b", "/d/c"}), sink.names);
          EXPECT_EQ(1, sink.ended);
        } else {
          EXPECT_TRUE(sink.names.empty());
          ASSERT_EQ(3u, read.entries.size());
          EXPECT_EQ("/d/c", read.entries[2].name);
        }
        continue;
      }
      ASSERT_EQ(3u, read.entries.size());
      if (told == Told::kBeforeLoad) {
        EXPECT_EQ(old.watch.records(), sink.records);
        EXPECT_EQ(1, sink.ended);
        EXPECT_EQ(0u, read.watch.size());
        EXPECT_EQ(old.watch.pool(), read.watch.pool());
      } else {
        EXPECT_EQ(0, sink.begun);
        expect_same_image(old, read);
      }
    }
  }
  // Never told, never loaded: the store stops the reading that waits for word.
  for (const std::string* bytes : {&watched_bytes, &plain_bytes}) {
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file(image_path, *bytes);
    {
      ImageStore store(fake, fake, fake, fake);
      ASSERT_FALSE(store.lock(paths).failed());
      ASSERT_FALSE(checkimage(fake, store).failed());
      store.start_loading();
    }
    EXPECT_EQ(0, fake.locks_held);
    EXPECT_EQ(*bytes, fake.bytes_of(image_path));
  }
}

// An extension of several pieces: read whole, its records and pool allocated once the
// file is known to hold them; cut short or damaged anywhere, the old file is kept.
TEST_F(ExtensionStoreTest, LargeExtensionLoadsAndADamagedOneLeavesTheFileUntouched) {
  Image old;
  old.watch.reset(kWatchTarget | kWatchSha512);
  const std::string target(40, 't');
  for (const std::string& name : numbered_paths("/d/", 30000)) {
    FileEntry e;
    ASSERT_TRUE(old.names.add(name, e.name));
    old.entries.push_back(e);
    Watched v;
    v.have = kHaveTarget | kHaveHash;
    v.target = target;
    ASSERT_TRUE(old.watch.append(v));
  }
  const std::string bytes = encode_image(old, false);
  ASSERT_GT(bytes.size() - plain(old).size(), 2 * kImagePieceSize);
  fake.add_file(image_path, bytes);
  ASSERT_FALSE(run_store().failed());
  expect_same_image(old, previous);

  const size_t ext = plain(old).size();
  std::string flipped = bytes;
  flipped[ext + kExtensionHeaderSize + 3 * kImagePieceSize / 2] ^= 1;
  std::string wrong_count = bytes;
  wrong_count.replace(ext + 16, 4, le32(29999));
  for (const std::string& damaged : {bytes + "x", bytes.substr(0, bytes.size() - 1),
                                     bytes.substr(0, ext + 2 * kImagePieceSize), flipped,
                                     with_crc(wrong_count, ext)}) {
    SCOPED_TRACE(damaged.size());
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file(image_path, damaged);
    previous = Image();
    EXPECT_EQ(image_path +
                  " is a damaged zantor database.  Delete it or restore it from a backup.",
              run_store().text());
    EXPECT_EQ(damaged, fake.bytes_of(image_path));
    EXPECT_TRUE(previous.entries.empty());
    EXPECT_TRUE(previous.watch.empty());
  }
}

}  // namespace
}  // namespace zantor

namespace zantor {
namespace {

// With dirs: the directories' part, between the records and the CRC.
void fill_directories(Image& image) {
  image.dirs.clear();
  image.dirs_watch.reset(image.watch.words());
  for (const char* name : {"/d/", "/d/sub/"}) {
    FileEntry dir;
    ASSERT_TRUE(image.names.add(name, dir.name));
    dir.attrib = 0x10;
    dir.size = 4096;
    image.dirs.push_back(dir);
    Watched v = values(7);
    v.have &= ~kHaveHash;
    ASSERT_TRUE(image.dirs_watch.append(v));
  }
}

TEST(ImageDirectories, RoundTripWholeAndInPiecesAndEveryDamageIsRefused) {
  const unsigned words = kWatchOwner | kWatchMode | kWatchTarget | kWatchXattrs | kWatchDirs;
  Image image;
  fill(image, words);
  fill_directories(image);
  const std::string bytes = encode_image(image, false);
  ASSERT_FALSE(bytes.empty());
  Image back;
  ASSERT_EQ(DecodeResult::kOk, decode_image(bytes, back));
  ASSERT_EQ(2u, back.dirs.size());
  EXPECT_EQ("/d/sub/", back.dirs[1].name);
  EXPECT_EQ(4096u, back.dirs[1].size);
  EXPECT_EQ("../t\x80\n", std::string(back.dirs_watch.get(0).target));
  EXPECT_EQ(bytes, encode_image(back, false));  // exactly as written
  for (size_t piece : {1u, 5u, 64u}) {
    Image pieces;
    ImageDecoder decoder(pieces);
    ASSERT_EQ(DecodeResult::kOk, decoder.begin(bytes, bytes.size()));
    for (size_t at = kImageHeaderSize; at < bytes.size(); at += piece)
      decoder.feed(std::string_view(bytes).substr(at, piece));
    ASSERT_EQ(DecodeResult::kOk, decoder.finish()) << piece;
    EXPECT_EQ(bytes, encode_image(pieces, false));
  }

  // Names out of order, a name without its separator, a part cut short: damaged (the CRC
  // made right, so that only the part itself is wrong).
  const auto with_crc = [](std::string b) {
    const size_t crc_at = b.size() - 4;
    uint32_t crc = static_cast<uint32_t>(::crc32(0, nullptr, 0));
    const size_t ext = b.find("ZNTWTCH");
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(b.data() + ext), static_cast<uInt>(crc_at - ext)));
    b.replace(crc_at, 4, le32(crc));
    return b;
  };
  const size_t sub = bytes.rfind("/d/sub/");
  std::string unordered = bytes;
  unordered.replace(sub, 7, "/a/sub/");
  std::string no_separator = bytes;
  no_separator.replace(sub + 6, 1, "x");
  for (const std::string& damaged : {with_crc(unordered), with_crc(no_separator)}) {
    Image out;
    EXPECT_EQ(DecodeResult::kDamaged, decode_image(damaged, out));
    EXPECT_TRUE(out.dirs.empty());
  }
  Image out;
  EXPECT_EQ(DecodeResult::kDamaged, decode_image(bytes.substr(0, bytes.size() - 1), out));
}

}  // namespace
}  // namespace zantor
