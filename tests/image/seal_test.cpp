// The image's seal against the fake platform: the key file's rules in the configuration
// and in zantor-dump, the seal taken off a file in pieces of any size, and the store that
// writes it and refuses an image that does not match it.
#include "codec/seal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "dump/dump.h"
#include "fake/fake_platform.h"
#include "image/store.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::FakeNode;
using testing::FakePlatform;
using testing::image_header;

// The key that the tests seal and check with. A wrong key is made from it by appending one
// character, so the two share their first 32 bytes and differ only in length and end.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds a sealed file by hand, for use as input and as the expected result. The body must reach
// at least to the flags byte, and the result is the body followed by the 32 bytes of its seal.
std::string sealed_bytes(std::string_view key, std::string body) {
  // The flag is set before the seal is computed, so that the seal covers it. Set afterwards, it
  // would change a byte under the seal, and the file would not match.
  body[kImageFlagsOffset] = static_cast<char>(body[kImageFlagsOffset] | kImageSealed);
  const auto seal = seal_of(key, body);
  return body + std::string(seal.begin(), seal.end());
}

// --- The key file -----------------------------------------------------------------------

TEST(SealConfig, TheKeyFileMustBeARegularFileOfTheRunsUserThatOnlyItMayReadOrWrite) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string text;
    std::string messages;  // empty: taken
  } cases[] = {
      {"owner only", [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0600; },
       "SEAL /k/key\n", ""},
      {"owner only, read-only",
       [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0400; }, "seal /k/key\n", ""},
      {"readable by others", [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0604; },
       "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key may be read or written by others than its owner "
       "(chmod 600 it): 'SEAL /k/key'\n"},
      {"writable by others", [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0602; },
       "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key may be read or written by others than its owner "
       "(chmod 600 it): 'SEAL /k/key'\n"},
      {"readable by the group", [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0640; },
       "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key may be read or written by others than its owner "
       "(chmod 600 it): 'SEAL /k/key'\n"},
      {"a symbolic link",
       [](FakePlatform& f) {
         // The real file has the right owner and mode, so the link is the only reason left to
         // refuse the line.
         f.add_file("/k/real", kKey).mode = 0600;
         f.add_link("/k/key", "/k/real");
       },
       "SEAL /k/key\n", "\aLine 1: SEAL key file /k/key is a symbolic link; name the file itself: "
                        "'SEAL /k/key'\n"},
      {"a directory", [](FakePlatform& f) { f.add_dir("/k/key"); }, "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key is not a regular file: 'SEAL /k/key'\n"},
      {"a FIFO", [](FakePlatform& f) { f.add_fifo("/k/key"); }, "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key is not a regular file: 'SEAL /k/key'\n"},
      {"another owner",
       [](FakePlatform& f) {
         FakeNode& n = f.add_file("/k/key", kKey);
         // A private mode keeps the mode check quiet, so that the message about the owner is the
         // one that appears.
         n.mode = 0600;
         n.other_owner = true;
       },
       "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key belongs to another user than the one running zantor: "
       "'SEAL /k/key'\n"},
      {"empty", [](FakePlatform& f) { f.add_file("/k/key").mode = 0600; }, "SEAL /k/key\n",
       "\aLine 1: SEAL key file /k/key is empty: 'SEAL /k/key'\n"},
      {"too long",
       [](FakePlatform& f) { f.add_file("/k/key", std::string(4097, 'k')).mode = 0600; },
       "SEAL /k/key\n", "\aLine 1: SEAL key file /k/key is longer than 4096 bytes: 'SEAL /k/key'\n"},
      {"missing", [](FakePlatform&) {}, "SCAN /t/*\nSEAL /k/key\n",
       "\aLine 2: SEAL key file /k/key cannot be read (No such file or directory): "
       "'SEAL /k/key'\n"},
      {"no file named", [](FakePlatform&) {}, "SEAL\n",
       "\aLine 1: SEAL needs a key file: 'SEAL'\n"},
      {"another word", [](FakePlatform&) {}, "SEALED /k/key\n",
       "\aLine 1: Unknown configuration directive 'SEALED /k/key'\n"},
      {"a REPORT over the key file",
       [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0600; },
       "SEAL /k/key\nREPORT /k/key\n",
       "\aLine 2: REPORT is the SEAL key file: 'REPORT /k/key'\n"},
      {"a JSONREPORT over the state file beside the key",
       [](FakePlatform& f) { f.add_file("/k/key", kKey).mode = 0600; },
       "SEAL /k/key\nJSONREPORT " + seal_state_path("/k/key", "/opt/zantor/zantor.idx") + "\n",
       "\aLine 2: JSONREPORT is the SEAL state file: 'JSONREPORT " +
           seal_state_path("/k/key", "/opt/zantor/zantor.idx") + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    c.arrange(fake);
    RunPaths paths;
    // The state file's path is derived from the image's path as well as the key's. It must be the
    // same path that the JSONREPORT case passes to seal_state_path, or the clash would not be
    // noticed.
    paths.imagePath = "/opt/zantor/zantor.idx";
    paths.configPath = "/etc/zantor.cfg";
    RunSettings settings;
    // A refused line is no failure of the reading: the status stays good, and the refusal shows in
    // the output and in refusedLines.
    ASSERT_FALSE(readconfig_text(c.text, fake, fake, fake, fake, paths, settings).failed());
    EXPECT_EQ(c.messages, fake.output);
    EXPECT_EQ(c.messages.empty() ? 0 : 1, settings.refusedLines);
    // In the two report cases the SEAL line comes first and is accepted, and only the second line
    // is refused, so the key is kept although there is a message. The search for "REPORT " finds
    // JSONREPORT too. In the other refused cases both the key and its path must stay empty.
    const bool taken = c.messages.empty() || c.text.find("REPORT ") != std::string::npos;
    EXPECT_EQ(taken ? kKey : "", settings.sealKey);
    EXPECT_EQ(taken ? "/k/key" : "", settings.sealKeyPath);
  }
}

// --- Taking the seal off ------------------------------------------------------------------

TEST(Unsealer, PiecesOfAnySizeGiveTheBytesBeforeTheSealAndItsVerdict) {
  std::string body;
  // The step of 7 is odd, so the first 256 bytes are all different. A piece that is lost, repeated
  // or handed on out of order therefore changes the result.
  for (int i = 0; i < 300; ++i) body += static_cast<char>(i * 7 + 3);
  const auto seal = seal_of(kKey, body);
  const std::string file = body + std::string(seal.begin(), seal.end());
  // Piece sizes cycled through: below, at and above the seal's size, and one byte.
  const std::vector<std::vector<size_t>> splits = {
      {file.size()}, {1}, {31}, {32}, {33}, {5, 40, 1, 31, 64}, {100, 1, 1, 1}};
  for (const auto& sizes : splits) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    // The verdict depends on the key, but the bytes handed on do not: the same body has to come
    // out for a match, a mismatch and an unchecked seal.
    struct Key {
      std::string key;
      Unsealer::Verdict verdict;
    } keys[] = {{kKey, Unsealer::Verdict::kMatches},
                {kKey + "x", Unsealer::Verdict::kDiffers},
                {"", Unsealer::Verdict::kUnchecked}};
    for (const Key& k : keys) {
      Unsealer unsealer(k.key);
      std::string got;
      for (size_t at = 0, i = 0; at < file.size(); ++i) {
        // The last piece is cut to what is left. With sizes 5, 40, 1, 31 and 64, two rounds take
        // 282 bytes, the next three pieces reach 328, and the piece of 31 becomes one of 4.
        const size_t n = std::min(sizes[i % sizes.size()], file.size() - at);
        unsealer.feed(std::string_view(file).substr(at, n),
                      [&got](std::string_view part) { got += part; });
        at += n;
      }
      // Compared before finish() is called: once the last piece is fed, the whole body must have
      // been handed on, with just the seal held back. A reader can thus use the bytes as they
      // come, but learns the verdict only at the end.
      EXPECT_EQ(body, got);
      EXPECT_EQ(body.size(), unsealer.body_size());
      EXPECT_EQ(k.verdict, unsealer.finish());
    }
  }
  Unsealer short_one(kKey);
  // One byte less than a seal. None of it can be told to be body, so the callback must not run,
  // and the verdict is kShort rather than a mismatch.
  short_one.feed(std::string(31, 'x'), [](std::string_view) { ADD_FAILURE(); });
  EXPECT_EQ(Unsealer::Verdict::kShort, short_one.finish());
}

// --- The state file -------------------------------------------------------------------------

TEST(SealState, IsTakenOnlyAsItWasWrittenForItsImageUnderItsKey) {
  const std::string image = "/var/lib/zantor/www/zantor.idx";
  // The eight bytes of this number are all different, so the comparison below shows their order
  // and not just their values.
  const std::string good = encode_seal_state(kKey, image, 0x0102030405060708);
  ASSERT_EQ(kSealStateSize, good.size());
  // The length 8 is given because the text holds a zero byte, at which a plain literal would end.
  // The number follows in bytes 8 to 15, lowest byte first: 0x0102030405060708 is stored as 08 07
  // 06 05 04 03 02 01.
  EXPECT_EQ(std::string("ZNTSEQ\0\x01", 8) + "\x08\x07\x06\x05\x04\x03\x02\x01",
            good.substr(0, 16));
  uint64_t n = 0;
  ASSERT_TRUE(decode_seal_state(kKey, image, good, n));
  EXPECT_EQ(0x0102030405060708u, n);
  // One bit is flipped in each byte in turn, so the bytes before and after the number are covered
  // as well as the number itself.
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    EXPECT_FALSE(decode_seal_state(kKey, image, bad, n)) << at;
    // A failed decode sets the number to zero. On the first pass n still holds the number decoded
    // above, so a value left standing would be caught here.
    EXPECT_EQ(0u, n);
  }
  // The key and the image's path both take part in the check. A state file therefore cannot be
  // carried over to another image, even one sealed under the same key.
  EXPECT_FALSE(decode_seal_state(kKey + "x", image, good, n));
  EXPECT_FALSE(decode_seal_state(kKey, image + "2", good, n));
  // The length has to be exact: one byte missing at the front and one zero byte added at the end
  // are both refused.
  EXPECT_FALSE(decode_seal_state(kKey, image, good.substr(1), n));
  EXPECT_FALSE(decode_seal_state(kKey, image, good + '\0', n));
  EXPECT_FALSE(decode_seal_state(kKey, image, "", n));

  // Beside the key, one for each image.
  const std::string path = seal_state_path("/etc/zantor/seal.key", image);
  // The key's path and a dot take 21 characters, then come 16 hex digits and ".seq", 41 in all.
  // The offset 21 used below is where the digits start.
  ASSERT_EQ(std::string("/etc/zantor/seal.key.").size() + 16 + 4, path.size()) << path;
  EXPECT_TRUE(path.starts_with("/etc/zantor/seal.key.")) << path;
  EXPECT_TRUE(path.ends_with(".seq")) << path;
  EXPECT_EQ(std::string::npos, path.substr(21, 16).find_first_not_of("0123456789abcdef"));
  // Two images that share a key get different state files, so the number of one does not overwrite
  // the number of the other.
  EXPECT_NE(path, seal_state_path("/etc/zantor/seal.key", "/var/lib/zantor/db/zantor.idx"));
  // The digits depend on the image's path and not on the directory of the key. After 21 characters
  // of the long path and the 9 of "seal.key." the same 20 characters remain.
  EXPECT_EQ(path.substr(21), seal_state_path("seal.key", image).substr(9));
}

// The number is the larger of the time in microseconds and the highest known number plus one, and
// it stops at the largest 64-bit value instead of wrapping round to a low one.
TEST(SealState, AResealNumbersAboveEveryNumberKnownAndNoLowerThanItsTime) {
  const int64_t now = 1733146216;
  // The clock counts seconds and the number microseconds: 1733146216 times 1000000.
  const uint64_t floor = 1733146216000000;
  EXPECT_EQ(floor, reseal_sequence(now, 0));
  EXPECT_EQ(floor, reseal_sequence(now, 41));
  // Here a known number is ahead of the clock, so it decides: floor + 7 is followed by floor + 8.
  EXPECT_EQ(floor + 8, reseal_sequence(now, floor + 7));
  EXPECT_EQ(1u, reseal_sequence(-5, 0));  // a clock before 1970 gives no floor
  // One more would wrap to 0 and make the new image look older than those before it, so the
  // largest value stays as it is.
  EXPECT_EQ(UINT64_MAX, reseal_sequence(now, UINT64_MAX));
  // This many seconds times 1000000 does not fit in 64 bits; the product is held at the largest
  // value too.
  EXPECT_EQ(UINT64_MAX, reseal_sequence(INT64_MAX, 0));
}

// --- The store ----------------------------------------------------------------------------

class SealStoreTest : public ::testing::Test {
 protected:
  // The members below are built from this one, and members are initialised in the order of their
  // declaration, so it has to stay first.
  const std::string image_path = "/opt/zantor/zantor.idx";
  const std::string state_path = seal_state_path("/k/key", image_path);
  const std::string broken = image_path +
                             " does not match its seal: it was changed outside zantor. Restore "
                             "it from a backup.";
  const std::string damaged =
      image_path + " is a damaged zantor database.  Delete it or restore it from a backup.";
  // The configuration path in here is the one that setup() hands to the store. If one of the two
  // changes, the other must follow, or the expected messages no longer fit.
  const std::string way_out = "zantor --reseal @/etc/zantor.cfg";

  // Prepares two images that share their first entry and differ in the second. "/d/b" therefore
  // marks an image stored from the current one, and "/d/gone" marks the older one.
  void SetUp() override {
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    fill(current, current_names, {"/d/a", "/d/b"});
    fill(old, old_names, {"/d/a", "/d/gone"});
  }

  // Gives each entry its own size, 10 plus its index, so that the second entry has 11. A test that
  // reads an image back can tell from this that the fields belong to the right entry.
  static void fill(Image& image, NameStore& names, const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
      FileEntry e;
      ASSERT_TRUE(names.add(paths[i], e.name));
      e.size = static_cast<uint32_t>(10 + i);
      e.wr_date = 0x2821;
      image.entries.push_back(e);
    }
  }

  // The image of `image` sealed under kKey with `sequence`.
  static std::string sealed_image(const Image& image, uint64_t sequence) {
    return sealed_bytes(kKey, encode_image(image, true, sequence));
  }
  std::string state_of(uint64_t sequence, const std::string& key = kKey) const {
    return encode_seal_state(key, image_path, sequence);
  }
  // The mode matters: a state file that others may read is refused before its content counts.
  void put_state(uint64_t sequence) { fake.add_file(state_path, state_of(sequence)).mode = 0600; }

  SealSetup setup(const std::string& key) const {
    return {key, state_path, image_path, "/etc/zantor.cfg"};
  }
  // The temporary files go into the image's own directory, where a finished one can take the
  // image's place by a rename.
  Status lock(ImageStore& store) {
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    return store.lock(paths);
  }

  // The run's steps over the store, the commit included, with `key`.
  Status run_store(const std::string& key) {
    // Output and previous image are cleared so that a second run in the same test is judged by
    // what it does itself and not by what the first one left.
    fake.output.clear();
    previous = Image();
    ImageStore store(fake, fake, fake, fake);
    // With an empty key the store is not told of a seal at all, which is how a run without SEAL is
    // played through.
    if (!key.empty()) store.set_seal(setup(key));
    Status s = lock(store);
    // The order carries the promise that the tests check: the image found is examined before a new
    // one is saved, and it is replaced only at the commit. The first step that fails ends the
    // chain, and its status is what the caller gets.
    if (!s.failed()) s = checkimage(fake, store);
    if (!s.failed()) s = saveimage(store, current);
    if (!s.failed()) s = installimage(fake, store, previous, loaded);
    if (!s.failed()) s = store.commit();
    sealed_with = store.sealed_with();
    return s;
  }

  // The steps of zantor --reseal over the store: the image found sealed again as it is,
  // or the current one stored as the first.
  Status reseal_store() {
    fake.output.clear();
    previous = Image();
    ImageStore store(fake, fake, fake, fake);
    store.set_seal(setup(kKey));
    Status s = lock(store);
    // Looks at the image and state file found and decides what the reseal does; the answer in
    // resealed selects the branch below.
    if (!s.failed()) s = checkreseal(fake, store, fake.clock, resealed);
    if (!s.failed() && resealed == Reseal::kAsItIs) {
      // The image found is loaded and saved again with its own entries. Saving the current one
      // here would accept changes that no run has reported.
      s = loadimage(fake, store, previous);
      if (!s.failed()) s = saveimage(store, previous);
    } else if (!s.failed()) {
      s = saveimage(store, current);
    }
    if (!s.failed()) s = store.commit();
    sealed_with = store.sealed_with();
    return s;
  }

  // Nothing but the image, its lock, the key and the state file: no temporary file left.
  bool only_the_image_and_its_lock() const {
    // Directories such as /opt/zantor do not match, since the prefix ends in a slash. Paths
    // outside the two directories are not looked at, so this tells only of what was left beside
    // the image or the key.
    for (const auto& [path, node] : fake.nodes)
      if ((path.starts_with("/opt/zantor/") && path != image_path &&
           path != image_path + ".lock") ||
          (path.starts_with("/k/") && path != "/k/key" && path != state_path))
        return false;
    return true;
  }

  // Tests with several cases replace this platform as a whole, which also drops the directory and
  // key file that SetUp made; they add both again before a run.
  FakePlatform fake;
  NameStore current_names, old_names;
  Image current, old, previous;
  bool loaded = false;
  // Holds what the last reseal decided. It is written by checkreseal, so it means something only
  // after a reseal got that far.
  Reseal resealed = Reseal::kFirstImage;
  uint64_t sealed_with = 0;
};

// Follows one image through three stores: a reseal that makes it, a run with the key that numbers
// it one higher, and a run without a key that writes it unsealed.
TEST_F(SealStoreTest, ASealedImageEndsInTheSealOfItsOtherBytesAndIsReadBack) {
  ASSERT_FALSE(reseal_store().failed());
  // There was no image and no state file, so no number was known, and the clock alone gives the
  // first one.
  const uint64_t first = reseal_sequence(fake.clock, 0);
  EXPECT_EQ(first, sealed_with);
  const std::string bytes = fake.bytes_of(image_path);
  EXPECT_EQ(sealed_image(current, first), bytes);
  // The seal flag is the only one set in this byte.
  EXPECT_EQ(kImageSealed, bytes[kImageFlagsOffset]);
  EXPECT_EQ(first, image_sequence(bytes));
  EXPECT_EQ(state_of(first), fake.bytes_of(state_path));
  EXPECT_EQ(kOwnerOnly, fake.nodes.at(state_path).mode);

  // Read back under the key, sealed with the next number, and, unchecked, without one;
  // the image written without a key is as it always was, and the state file stays.
  ASSERT_FALSE(run_store(kKey).failed());
  // Nothing but the loading is announced: a seal that matches is not worth a message.
  EXPECT_EQ("Loading previous image...\n", fake.output);
  ASSERT_EQ(2u, previous.entries.size());
  EXPECT_EQ("/d/b", previous.entries[1].name);
  EXPECT_EQ(11u, previous.entries[1].size);
  EXPECT_EQ(sealed_image(current, first + 1), fake.bytes_of(image_path));
  EXPECT_EQ(state_of(first + 1), fake.bytes_of(state_path));
  ASSERT_FALSE(run_store("").failed());
  EXPECT_EQ(2u, previous.entries.size());
  // Without a key the image has neither flag, number nor seal, but the state file keeps first + 1.
  // A later run with the key can therefore still tell that a sealed image used to be here.
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
  EXPECT_EQ(state_of(first + 1), fake.bytes_of(state_path));
  EXPECT_TRUE(only_the_image_and_its_lock());
}

// Whatever stands at the image path in place of the newest sealed image, and whatever
// stands in place of its state file, ends the run before anything is written: the image
// and the state file stay as they were, byte for byte.
TEST_F(SealStoreTest, AnythingButTheNewestSealedImageEndsTheRunAndChangesNothing) {
  const std::string newest = sealed_image(old, 5);
  // The seal is cut off and the flag cleared, so that what is left is a well-formed image without
  // a seal. It must be refused for having none, not for being damaged.
  std::string stripped = newest.substr(0, newest.size() - kSealSize);
  stripped[kImageFlagsOffset] = 0;
  std::string other_version = encode_image(old.entries);
  // The length 6 takes in the zero at the end, so the field is replaced as a whole and nothing of
  // the old version text remains behind it.
  other_version.replace(kVersionOffset, kVersionSize, std::string("0.9.8\0", 6));
  std::string other_version_sealed = encode_image(old, true, 9);
  other_version_sealed.replace(kVersionOffset, kVersionSize, std::string("1.0.0\0", 6));
  // Sealed again after the version was changed, so that the seal matches. Otherwise the case would
  // end at the seal and not reach the version.
  other_version_sealed = sealed_bytes(kKey, other_version_sealed);
  std::string flipped_state = state_of(5);
  // Byte 9 is the second byte of the number, so this turns the stored 5 into 261 while the rest
  // stays as it was. The number cannot be raised this way without the key.
  flipped_state[9] ^= 1;

  const std::string missing_state = image_path + " is sealed, but the seal's state file " +
                                    state_path +
                                    " is missing: without it an older image put back cannot be "
                                    "told from the newest. Run " +
                                    way_out + " to accept this image.";
  const std::string damaged_state = image_path + " is sealed, but the seal's state file " +
                                    state_path +
                                    " is damaged or was written under another key. Run " +
                                    way_out + " to accept this image.";
  auto refused_state = [&](const std::string& why) {
    return "The seal's state file " + state_path + " " + why +
           ": only zantor makes that file, and as a file of the run's user that nobody else may "
           "read or write. Find out what made it, remove it and run " +
           way_out + ".";
  };
  struct Case {
    const char* what;
    std::optional<std::string> image;  // none: no file at the image path
    std::function<void(FakePlatform&)> state;
    std::string text;
  };
  // Makes the state file that fits the key and the image with number n, for cases where the image
  // is what is wrong.
  auto kept = [this](uint64_t n) {
    return [this, n](FakePlatform& f) { f.add_file(state_path, state_of(n)).mode = 0600; };
  };
  auto none = [](FakePlatform&) {};
  const std::vector<Case> cases = {
      {"unsealed", encode_image(old.entries), kept(5),
       image_path + " has no seal: it was made without SEAL, or put there outside zantor. Once "
                    "you trust it, run " +
           way_out + " to seal it as it is."},
      {"stripped of its seal and flag", stripped, kept(5),
       image_path + " has no seal: it was made without SEAL, or put there outside zantor. Once "
                    "you trust it, run " +
           way_out + " to seal it as it is."},
      {"deleted", std::nullopt, kept(5),
       image_path + " is missing: a run with SEAL goes on only from the sealed image of the run "
                    "before. For a first run, run " +
           way_out + " to make the first sealed image."},
      {"of another version", other_version, kept(5),
       image_path + " is an image of another version, which a run with SEAL does not replace. "
                    "Run " +
           way_out + " to make a new sealed image."},
      {"of another version, sealed", other_version_sealed, kept(5),
       image_path + " is an image of another version, which a run with SEAL does not replace. "
                    "Run " +
           way_out + " to make a new sealed image."},
      {"an older one put back", sealed_image(old, 4), kept(5),
       image_path + " is an older sealed image (sequence number 4, where the last run sealed "
                    "sequence number 5): it was put back outside zantor. Restore the newest "
                    "image from a backup, or run " +
           way_out + " to accept this one."},
      {"one sealed before the numbers, put back", sealed_image(old, 0), kept(5),
       image_path + " is an older sealed image (no sequence number, where the last run sealed "
                    "sequence number 5): it was put back outside zantor. Restore the newest "
                    "image from a backup, or run " +
           way_out + " to accept this one."},
      {"no state file", newest, none, missing_state},
      {"no state file, sealed before the numbers", sealed_image(old, 0), none,
       image_path + " was sealed by a version that kept no sequence number, and has no state "
                    "file " +
           state_path + " yet. Run " + way_out + " once to number it."},
      {"a state file changed", newest,
       [&](FakePlatform& f) { f.add_file(state_path, flipped_state).mode = 0600; }, damaged_state},
      {"a state file of another key", newest,
       [&](FakePlatform& f) { f.add_file(state_path, state_of(5, kKey + "x")).mode = 0600; },
       damaged_state},
      {"a state file of another image", newest,
       [&](FakePlatform& f) {
         // The right key and the right number, but written for another image's path.
         f.add_file(state_path, encode_seal_state(kKey, "/srv/zantor.idx", 5)).mode = 0600;
       },
       damaged_state},
      {"an empty state file", newest, [&](FakePlatform& f) { f.add_file(state_path).mode = 0600; },
       damaged_state},
      {"a state file that is a link", newest,
       [&](FakePlatform& f) { f.add_link(state_path, "/k/key"); },
       refused_state("is a symbolic link")},
      {"a state file that is a directory", newest, [&](FakePlatform& f) { f.add_dir(state_path); },
       refused_state("is not a regular file")},
      {"a state file of another user", newest,
       [&](FakePlatform& f) {
         // The content and the mode are right, so the owner alone decides.
         FakeNode& n = f.add_file(state_path, state_of(5));
         n.mode = 0600;
         n.other_owner = true;
       },
       refused_state("belongs to another user than the one running zantor")},
      {"a state file others may read", newest,
       [&](FakePlatform& f) { f.add_file(state_path, state_of(5)).mode = 0644; },
       refused_state("may be read or written by others than its owner (chmod 600 it)")},
      {"a state file that cannot be read", newest,
       [&](FakePlatform& f) {
         f.add_file(state_path, state_of(5)).mode = 0600;
         // The file is there and its content is good. A read that fails is reported as a system
         // error and not as a damaged state file, which would send the user to a reseal.
         f.fail_open[state_path] = EIO;
       },
       "\nError #5 (Input/output error) on " + state_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    if (c.image) fake.add_file(image_path, *c.image);
    c.state(fake);
    // Taken after the case is arranged and before the run, so that later comparisons show what the
    // run itself changed.
    const std::map<std::string, FakeNode> before = fake.nodes;
    EXPECT_EQ(c.text, run_store(kKey).text());
    // The refusal is in the status alone. The loading message is absent too, because the run ends
    // before the image is loaded.
    EXPECT_EQ("", fake.output);
    EXPECT_EQ(c.image.has_value(), fake.has(image_path));
    if (c.image) {
      EXPECT_EQ(*c.image, fake.bytes_of(image_path));
    }
    ASSERT_EQ(before.count(state_path), fake.nodes.count(state_path));
    if (before.count(state_path)) {
      EXPECT_EQ(before.at(state_path).bytes, fake.bytes_of(state_path));
      // The link and the mode are compared as well as the bytes: a run must not follow, replace or
      // correct a state file that it refuses.
      EXPECT_EQ(before.at(state_path).link, fake.nodes.at(state_path).link);
      EXPECT_EQ(before.at(state_path).mode, fake.nodes.at(state_path).mode);
    }
    EXPECT_TRUE(only_the_image_and_its_lock());
    // first_operation gives the number of operations when it finds none, so equality here means
    // that no temporary file was made, not even one removed again.
    EXPECT_EQ(fake.operations.size(), fake.first_operation("create_unique"));
  }
}

// The number kept is the last one a run sealed; an image whose number is higher is the
// image of a run that ended after its image's commit and before the state file's, the
// newest image all the same. The image's rename reaches the disk before the state file's.
TEST_F(SealStoreTest, TheNewestSealedImageCarriesTheRunOnAndIsSealedWithTheNextNumber) {
  // Image 7 with a kept 7 is the normal state. Image 7 with a kept 6 is what remains when a run
  // stops between its two commits. Both must lead to 8.
  for (const uint64_t kept_before : {uint64_t{7}, uint64_t{6}}) {
    SCOPED_TRACE(kept_before);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    fake.add_file(image_path, sealed_image(old, 7));
    put_state(kept_before);
    ASSERT_FALSE(run_store(kKey).failed());
    EXPECT_EQ("Loading previous image...\n", fake.output);
    // The second entry shows that the old image was loaded as the previous one, although the image
    // path holds the current one by now.
    EXPECT_EQ("/d/gone", previous.entries[1].name);
    EXPECT_EQ(8u, sealed_with);
    EXPECT_EQ(sealed_image(current, 8), fake.bytes_of(image_path));
    EXPECT_EQ(state_of(8), fake.bytes_of(state_path));
    EXPECT_EQ(kOwnerOnly, fake.nodes.at(state_path).mode);
    const size_t image_rename = fake.first_operation("rename_file " + image_path);
    // The directory is flushed before the rename too; the flush that counts is after it.
    size_t sync = image_rename;
    // The search starts at the image's rename and so passes over the earlier flush. Without a
    // later flush it stops at the end of the list, and the check against the state file's rename
    // fails.
    while (sync < fake.operations.size() &&
           fake.operations[sync] != "sync_directory /opt/zantor/")
      ++sync;
    const size_t state_rename = fake.first_operation("rename_file " + state_path);
    EXPECT_LT(image_rename, sync);
    EXPECT_LT(sync, state_rename);
    // An operation that was not found has the index operations.size(), so this line makes sure
    // that the state file was renamed at all.
    EXPECT_LT(state_rename, fake.operations.size());
    EXPECT_TRUE(only_the_image_and_its_lock());
  }
}

// A state file that cannot be made ends the run before anything is written; one that
// cannot be replaced after the image's commit leaves the new image in place and says so,
// and the next run carries on from it.
TEST_F(SealStoreTest, AStateFileThatCannotBeWrittenIsTold) {
  fake.add_file(image_path, sealed_image(old, 5));
  put_state(5);
  const std::string image_before = fake.bytes_of(image_path);
  // The state file's temporary file is made beside the key, so this stops the run at that step.
  fake.fail_open["/k/"] = EROFS;
  EXPECT_EQ("\nError #30 (Read-only file system) on " + state_path, run_store(kKey).text());
  EXPECT_EQ(image_before, fake.bytes_of(image_path));
  EXPECT_EQ(state_of(5), fake.bytes_of(state_path));
  // No temporary file was made beside the image: the state file's is tried first, so that a run
  // which cannot keep its number does not begin to write an image.
  EXPECT_EQ(fake.operations.size(), fake.first_operation("create_unique /opt/zantor/"));
  fake.fail_open.clear();

  const std::string not_kept =
      "\nThe new image is in place, but the seal's state file does not hold its sequence "
      "number (6).";
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string text;
  } cases[] = {
      // The number is not kept then: the image may not be on the disk, and what was
      // there before it carries the number kept.
      {"the directory's flush",
       [](FakePlatform& f) { f.fail_dir_sync["/opt/zantor/"] = EIO; },
       "\nError #5 (Input/output error) on image directory flush /opt/zantor/"},
      {"the rename", [&](FakePlatform& f) { f.fail_rename[state_path] = EIO; },
       "\nError #5 (Input/output error) on " + state_path + not_kept},
      {"the flush", [](FakePlatform& f) { f.fail_sync = ENOSPC; },
       "\nError #28 (No space left on device) on " + state_path + not_kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are put back before each case, because the run at the end of the previous case
    // left image and state file at 7.
    fake.add_file(image_path, sealed_image(old, 5));
    put_state(5);
    // The image's own flush comes before its commit: it is made to fail only after it.
    fake.on_file_op = [&](const std::string& op, const std::string& path) {
      // The failure is switched on as the image is renamed. Set earlier, it could hit the steps
      // before the commit, and the image would not be replaced at all.
      if (op == "rename_file" && path == image_path) c.arrange(fake);
    };
    EXPECT_EQ(c.text, run_store(kKey).text());
    // The hook has to go before the next run, which renames the image as well and would switch the
    // failure on again.
    fake.on_file_op = nullptr;
    fake.fail_dir_sync.clear();
    fake.fail_rename.clear();
    fake.fail_sync = 0;
    // The image now carries 6 while the state file still says 5. The next run accepts that as the
    // newest image and seals 7.
    EXPECT_EQ(sealed_image(current, 6), fake.bytes_of(image_path));
    EXPECT_EQ(state_of(5), fake.bytes_of(state_path));
    EXPECT_TRUE(only_the_image_and_its_lock());
    ASSERT_FALSE(run_store(kKey).failed());
    EXPECT_EQ(state_of(7), fake.bytes_of(state_path));
  }

  // The state file in place, but its directory's flush failed: it holds the number, and
  // the message says so; the next run carries on from the new image.
  fake.add_file(image_path, sealed_image(old, 5));
  put_state(5);
  fake.on_file_op = [&](const std::string& op, const std::string& path) {
    // Switched on at the state file's own rename, so the rename is done and just the flush of its
    // directory fails.
    if (op == "rename_file" && path == state_path) fake.fail_dir_sync["/k/"] = EIO;
  };
  EXPECT_EQ("\nError #5 (Input/output error) on the directory of " + state_path +
                "\nThe new image is in place, and the seal's state file holds its sequence "
                "number (6), but may not be on the disk yet.",
            run_store(kKey).text());
  fake.on_file_op = nullptr;
  fake.fail_dir_sync.clear();
  EXPECT_EQ(sealed_image(current, 6), fake.bytes_of(image_path));
  // Unlike in the cases above, the state file already holds 6, and the next run finds both files
  // at the same number.
  EXPECT_EQ(state_of(6), fake.bytes_of(state_path));
  ASSERT_FALSE(run_store(kKey).failed());
  EXPECT_EQ(state_of(7), fake.bytes_of(state_path));
}

// The image is read twice: its seal is checked before the run writes anything, and
// checked again as it is loaded, so that a change in between is caught too, another
// sealed image put in its place included.
TEST_F(SealStoreTest, AnImageChangedAfterItsSealWasCheckedFailsAsItIsLoaded) {
  const std::string good = sealed_image(old, 5);
  const std::string unsealed = encode_image(old.entries);
  std::string changed = good;
  // Changes the first byte after the header, so the header still reads as before and the seal is
  // what gives the change away.
  changed[kImageHeaderSize] ^= 1;
  const std::string changed_during =
      image_path + " was changed by another program during this run.  It is left as it is.";
  // The first two files fail at their seal. The last two have a seal that matches, but not the
  // number 5 seen at the check, and are refused for that, whether their number is lower or higher.
  const struct {
    std::string later;
    std::string text;
  } cases[] = {{changed, broken},
               {unsealed, broken},
               {sealed_image(old, 4), changed_during},
               {sealed_image(old, 6), changed_during}};
  for (const auto& c : cases) {
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    fake.add_file(image_path, good);
    put_state(5);
    ImageStore store(fake, fake, fake, fake);
    store.set_seal(setup(kKey));
    ASSERT_FALSE(lock(store).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    fake.nodes.at(image_path).bytes = c.later;  // the same file, written to
    // Saving works, since it does not look at the image again. The change has to come out in the
    // next step, which comes before the commit.
    ASSERT_FALSE(saveimage(store, current).failed());
    EXPECT_EQ(c.text, installimage(fake, store, previous, loaded).text());
  }
}

// Every bit of a small sealed image flipped in turn: the run ends before it writes
// anything, and the image stays as it was. Only a flipped magic makes it another file.
TEST_F(SealStoreTest, EveryFlippedBitEndsTheRunAndLeavesTheImageUntouched) {
  // The number has no zero byte, so flips that clear a bit and flips that set one both occur in
  // each of its bytes.
  const std::string good = sealed_image(old, 0x0102030405060708);
  const std::string foreign = image_path + " is not a zantor database.  Correct your configuration.";
  for (size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      fake = FakePlatform();
      fake.add_dir("/opt/zantor");
      fake.add_file("/k/key", kKey).mode = 0600;
      fake.add_file(image_path, bad);
      put_state(0x0102030405060708);
      const Status s = run_store(kKey);
      // Behind the magic the answer is the same everywhere, for the version, the flags and the
      // number too. A flipped version must not pass for an image of another version, nor a flipped
      // flag for an unsealed one: what the header says counts only once the seal is settled.
      ASSERT_EQ(at < kMagicSize ? foreign : broken, s.text());
      ASSERT_EQ("", fake.output);
      ASSERT_EQ(bad, fake.bytes_of(image_path));
      ASSERT_EQ(state_of(0x0102030405060708), fake.bytes_of(state_path));
      ASSERT_TRUE(only_the_image_and_its_lock());
    }
  }
}

TEST_F(SealStoreTest, ARemovedSealAWrongKeyOrAShortFileEndTheRun) {
  const std::string good = sealed_image(old, 5);
  // A sealed image takes at least its header and a seal, and this is one byte less. The header is
  // whole and still says that there is a seal.
  const std::string too_short = good.substr(0, kImageHeaderSize + kSealSize - 1);
  // Cutting off the seal leaves the flag set, so the image still claims to be sealed and does not
  // match, unlike one whose flag was cleared too. The short file is damaged with or without a key,
  // because its length shows it.
  const struct {
    const char* what;
    std::string bytes;
    std::string key;
    std::string text;
  } cases[] = {
      {"the seal cut off", good.substr(0, good.size() - kSealSize), kKey, broken},
      {"another key", good, kKey + "!", broken},
      {"too short for a seal", too_short, kKey, damaged},
      {"too short for a seal, no key", too_short, "", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    fake.add_file(image_path, c.bytes);
    put_state(5);
    EXPECT_EQ(c.text, run_store(c.key).text());
    EXPECT_EQ(c.bytes, fake.bytes_of(image_path));
    EXPECT_EQ(state_of(5), fake.bytes_of(state_path));
    EXPECT_TRUE(only_the_image_and_its_lock());
  }
}

// --- zantor --reseal ------------------------------------------------------------------------

// A reseal takes the image of this version as it is, whatever its seal's number or state
// file say, and numbers it above every number it knows; with no image, or one of another
// version, it stores the first. Afterwards a run goes on from it.
TEST_F(SealStoreTest, AResealAcceptsTheImageAsItIsAndNumbersItAboveEveryNumberKnown) {
  // The lowest number that a reseal gives at the fake clock's time. Cases with small numbers such
  // as 3, 4 or 5 must therefore end at exactly this value.
  const uint64_t floor = reseal_sequence(fake.clock, 0);
  std::string other_version = encode_image(old.entries);
  other_version.replace(kVersionOffset, kVersionSize, std::string("0.9.8\0", 6));
  std::string damaged_state = state_of(5);
  // Byte 20 lies behind the number, which ends at byte 15. The number still reads as 5, but it is
  // not used, since the state file no longer passes its check.
  damaged_state[20] ^= 1;
  const std::string no_image = "There is no image at " + image_path +
                               ": this run makes the first sealed one.\n";
  const std::string state = "The seal's state file " + state_path;
  // The cases cover both sources of a higher number. A state file at floor + 40 leads to floor +
  // 41, and an image at floor + 9 beside a damaged state file leads to floor + 10.
  const struct {
    const char* what;
    std::optional<std::string> image;
    std::optional<std::string> state_bytes;
    Reseal what_done;
    uint64_t sequence;
    std::string output;
  } cases[] = {
      {"no image, no state file", std::nullopt, std::nullopt, Reseal::kFirstImage, floor,
       no_image + state + " is missing: this run makes it.\n"},
      {"no image, a state file above the time", std::nullopt, state_of(floor + 40),
       Reseal::kFirstImage, floor + 41,
       no_image + state + " holds sequence number " + std::to_string(floor + 40) + ".\n"},
      {"of another version", other_version, state_of(3), Reseal::kFirstImage, floor,
       image_path + " from wrong version -- deleted.\n" + state +
           " holds sequence number 3.\n"},
      {"unsealed", encode_image(old.entries), state_of(5), Reseal::kAsItIs, floor,
       "The image " + image_path + " has no seal: it is sealed as it is.\n" + state +
           " holds sequence number 5.\nLoading previous image...\n"},
      {"an older one put back", sealed_image(old, 4), state_of(5), Reseal::kAsItIs, floor,
       "The image " + image_path +
           " matches its seal, with sequence number 4: it is sealed again as it is.\n" + state +
           " holds sequence number 5.\nLoading previous image...\n"},
      {"sealed before the numbers", sealed_image(old, 0), std::nullopt, Reseal::kAsItIs, floor,
       "The image " + image_path +
           " matches its seal, with no sequence number: it is sealed again as it is.\n" + state +
           " is missing: this run makes it.\nLoading previous image...\n"},
      {"numbered above the time, a damaged state file", sealed_image(old, floor + 9),
       damaged_state, Reseal::kAsItIs, floor + 10,
       "The image " + image_path + " matches its seal, with sequence number " +
           std::to_string(floor + 9) + ": it is sealed again as it is.\n" + state +
           " is damaged or was written under another key: this run replaces it.\n"
           "Loading previous image...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    if (c.image) fake.add_file(image_path, *c.image);
    if (c.state_bytes) fake.add_file(state_path, *c.state_bytes).mode = 0600;
    ASSERT_FALSE(reseal_store().failed());
    // The whole text is compared, which fixes its order: first what was found at the image path,
    // then the state file, then the loading, which appears only when an image is sealed again.
    EXPECT_EQ(c.output, fake.output);
    EXPECT_EQ(c.what_done, resealed);
    EXPECT_EQ(c.sequence, sealed_with);
    // After a reseal of the image found, its old entries must still be there; the current ones are
    // stored only when a first image is made.
    EXPECT_EQ(sealed_image(c.what_done == Reseal::kAsItIs ? old : current, c.sequence),
              fake.bytes_of(image_path));
    EXPECT_EQ(state_of(c.sequence), fake.bytes_of(state_path));
    EXPECT_TRUE(only_the_image_and_its_lock());
    // An ordinary run takes the result without complaint and counts on by one, so image and state
    // file were left in agreement.
    ASSERT_FALSE(run_store(kKey).failed());
    EXPECT_EQ(state_of(c.sequence + 1), fake.bytes_of(state_path));
  }
}

// What no run takes, a reseal does not take either: it is not the way to bless an image
// that someone changed under its seal, nor a state file someone else put there.
TEST_F(SealStoreTest, AResealRefusesWhatEveryRunRefuses) {
  std::string flipped = sealed_image(old, 5);
  // Changes a byte behind the header while the old seal stays. A reseal does not put a new seal
  // over that.
  flipped[kImageHeaderSize + 2] ^= 1;
  const struct {
    const char* what;
    std::string image;
    std::function<void(FakePlatform&)> state;
    std::string text;
  } cases[] = {
      {"a seal that does not match", flipped, [](FakePlatform&) {}, broken},
      {"not an image", "some file",
       [](FakePlatform&) {},
       image_path + " is not a zantor database.  Correct your configuration."},
      {"a damaged image", sealed_bytes(kKey, image_header(3)), [](FakePlatform&) {}, damaged},
      {"a state file that is a link", sealed_image(old, 5),
       [&](FakePlatform& f) { f.add_link(state_path, "/k/key"); },
       "The seal's state file " + state_path +
           " is a symbolic link: only zantor makes that file, and as a file of the run's user "
           "that nobody else may read or write. Find out what made it, remove it and run " +
           way_out + "."},
  };
  // The damaged image among these cases has a seal that matches, which shows that the content is
  // checked as well as the seal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file("/k/key", kKey).mode = 0600;
    fake.add_file(image_path, c.image);
    c.state(fake);
    const auto before = fake.nodes;
    EXPECT_EQ(c.text, reseal_store().text());
    EXPECT_EQ(c.image, fake.bytes_of(image_path));
    // The state file is neither made nor removed by a refused reseal.
    EXPECT_EQ(before.count(state_path), fake.nodes.count(state_path));
    EXPECT_TRUE(only_the_image_and_its_lock());
  }
}

// --- zantor-dump --key ----------------------------------------------------------------------

TEST(SealDump, TheKeyChecksTheSealAndWithoutItTheSealIsOnlyTakenOff) {
  NameStore names;
  FileEntry e;
  ASSERT_TRUE(names.add("/d/a", e.name));
  e.size = 5;
  const std::string plain = encode_image({e});
  const std::string sealed = sealed_bytes(kKey, plain);
  std::string flipped = sealed;
  // Changes a byte behind the header, so the file is still recognised as a sealed image and can be
  // listed without a key.
  flipped[kImageHeaderSize + 5] ^= 4;
  Image numbered_image;
  numbered_image.entries = {e};
  // The same entry with a sequence number, so its listing differs from the others in the line
  // about the seal only.
  const std::string numbered = sealed_bytes(kKey, encode_image(numbered_image, true, 8));

  FakePlatform fake;
  fake.add_file("/k/key", kKey).mode = 0600;
  fake.add_file("/k/other", kKey + "?").mode = 0600;
  fake.add_file("/k/open", kKey).mode = 0644;
  fake.add_file("/d/sealed.idx", sealed);
  fake.add_file("/d/flipped.idx", flipped);
  fake.add_file("/d/plain.idx", plain);
  fake.add_file("/d/numbered.idx", numbered);

  auto dump = [&](std::vector<std::string> args, std::string& err) {
    // The program name goes in before the pointers are taken, because an insertion afterwards
    // would move the strings and leave argv pointing at the wrong place.
    args.insert(args.begin(), "zantor-dump");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    err.clear();
    fake.output.clear();
    return run_dump(fake, fake, static_cast<int>(argv.size()), argv.data(),
                    [&err](std::string_view text) { err += text; });
  };
  std::string line;  // the listing of the image without its seal
  ASSERT_EQ(0, dump({"/d/plain.idx"}, line));
  // The string served as the place for error text in the call above and now takes the listing. The
  // sealed images hold the same entry, so the cases expect this text behind their line about the
  // seal.
  line = fake.output;
  // The status tells the kinds of failure apart: 1 when the key file is refused or the image fails
  // its check, 2 when the command line itself is wrong.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--check", "--key", "/k/key", "/d/sealed.idx"}, 0, "", ""},
      {{"--key", "/k/key", "/d/sealed.idx"},
       0,
       "Sealed (HMAC-SHA-256): the seal matches the key.\n" + line,
       ""},
      {{"/d/sealed.idx"}, 0, "Sealed (HMAC-SHA-256): the seal is not checked without --key.\n" + line,
       ""},
      {{"--key", "/k/key", "/d/numbered.idx"},
       0,
       "Sealed (HMAC-SHA-256), sequence number 8: the seal matches the key.\n" + line,
       ""},
      {{"/d/numbered.idx"},
       0,
       "Sealed (HMAC-SHA-256), sequence number 8: the seal is not checked without --key.\n" + line,
       ""},
      {{"--json", "/d/numbered.idx"},
       0,
       "{\"file\":\"/d/numbered.idx\",\"section\":\"seal\",\"checked\":false,\"sequence\":8}\n",
       ""},
      {{"--check", "/d/flipped.idx"}, 0, "", ""},  // unchecked: its records are sound
      {{"--json", "--key", "/k/key", "/d/sealed.idx"},
       0,
       "{\"file\":\"/d/sealed.idx\",\"section\":\"seal\",\"checked\":true}\n",
       ""},
      {{"--check", "--key", "/k/key", "/d/flipped.idx"},
       1,
       "",
       "zantor-dump: /d/flipped.idx: does not match its seal under this key (changed outside "
       "zantor, or another key)\n"},
      {{"--check", "--key", "/k/other", "/d/sealed.idx"},
       1,
       "",
       "zantor-dump: /d/sealed.idx: does not match its seal under this key (changed outside "
       "zantor, or another key)\n"},
      {{"--check", "--key", "/k/key", "/d/plain.idx"},
       1,
       "",
       "zantor-dump: /d/plain.idx: has no seal to check\n"},
      {{"--check", "--key", "/k/open", "/d/sealed.idx"},
       1,
       "",
       "zantor-dump: key file /k/open may be read or written by others than its owner (chmod "
       "600 it)\n"},
      {{"--check", "/d/sealed.idx", "--key"},
       2,
       "",
       "zantor-dump: --key needs a key file\nTry 'zantor-dump --help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string err;
    EXPECT_EQ(c.status, dump(c.args, err));
    // With --json more records follow the one about the seal, so only the beginning of the output
    // is compared. The other cases compare all of it.
    if (c.args[0] == "--json")
      EXPECT_EQ(c.out, fake.output.substr(0, c.out.size()));
    else
      EXPECT_EQ(c.out, fake.output);
    EXPECT_EQ(c.err, err);
  }
}

}  // namespace
}  // namespace zantor
