// The image's seal against the fake platform: the key file's rules in the configuration
// and in zantor-dump, the seal taken off a file in pieces of any size, and the store that
// writes it and refuses an image that does not match it.
#include "seal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "dump.h"
#include "fake_platform.h"
#include "file_bytes.h"
#include "image.h"

namespace zantor {
namespace {

using testing::FakeNode;
using testing::FakePlatform;
using testing::image_header;

const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds the expected sealed file from an unsealed image. The flag is set before the seal is
// computed because the seal covers the header too; setting it afterwards would give bytes that no
// longer match. `body` is a copy, so the caller's image stays unsealed.
std::string sealed_bytes(std::string_view key, std::string body) {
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
         // The file behind the link would be accepted under its own name, so the refusal comes
         // from the link alone.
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
         // The mode is an accepted one, leaving the owner as the only reason to refuse.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    c.arrange(fake);
    RunPaths paths;
    paths.imagePath = "/opt/zantor/zantor.idx";
    paths.configPath = "/etc/zantor.cfg";
    RunSettings settings;
    // A refused line does not make reading the configuration fail: it is reported in the output
    // and counted in refusedLines, and the status stays good.
    ASSERT_FALSE(readconfig_text(c.text, fake, paths, settings).failed());
    EXPECT_EQ(c.messages, fake.output);
    EXPECT_EQ(c.messages.empty() ? 0 : 1, settings.refusedLines);
    // In the REPORT case the refused line is the second one. The SEAL line before it was already
    // accepted, so the key and its path must still be there although a message was printed.
    const bool taken = c.messages.empty() || c.text.find("REPORT") != std::string::npos;
    EXPECT_EQ(taken ? kKey : "", settings.sealKey);
    EXPECT_EQ(taken ? "/k/key" : "", settings.sealKeyPath);
  }
}

// --- Taking the seal off ------------------------------------------------------------------

TEST(Unsealer, PiecesOfAnySizeGiveTheBytesBeforeTheSealAndItsVerdict) {
  std::string body;
  // The step 7 is odd, so the low byte runs through all 256 values before it repeats, and 300
  // bytes hold every value, zero included. For example i = 36 gives 255 and i = 37 gives 262,
  // stored as 6.
  for (int i = 0; i < 300; ++i) body += static_cast<char>(i * 7 + 3);
  const auto seal = seal_of(kKey, body);
  const std::string file = body + std::string(seal.begin(), seal.end());
  // Piece sizes cycled through: below, at and above the seal's size, and one byte.
  const std::vector<std::vector<size_t>> splits = {
      {file.size()}, {1}, {31}, {32}, {33}, {5, 40, 1, 31, 64}, {100, 1, 1, 1}};
  for (const auto& sizes : splits) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    // Every way of splitting is run with the right key, a wrong one and none. The key changes the
    // verdict only; the bytes handed on and their count must be the same in all three.
    struct Key {
      std::string key;
      Unsealer::Verdict verdict;
    } keys[] = {{kKey, Unsealer::Verdict::kMatches},
                {kKey + "x", Unsealer::Verdict::kDiffers},
                {"", Unsealer::Verdict::kUnchecked}};
    for (const Key& k : keys) {
      Unsealer unsealer(k.key);
      std::string got;
      // `at` is the position in the file and `i` the number of the piece, which picks its size in
      // rotation. With {5, 40, 1, 31, 64} and a 332-byte file, two rounds take 282 bytes, then 5,
      // 40 and 1 reach 328, and the next piece is cut from 31 to the 4 left.
      for (size_t at = 0, i = 0; at < file.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], file.size() - at);
        unsealer.feed(std::string_view(file).substr(at, n),
                      [&got](std::string_view part) { got += part; });
        at += n;
      }
      // Compared before finish() is called: by the end of the last feed() the whole body must have
      // been passed on and the seal's bytes held back, wherever the pieces were cut.
      EXPECT_EQ(body, got);
      EXPECT_EQ(body.size(), unsealer.body_size());
      EXPECT_EQ(k.verdict, unsealer.finish());
    }
  }
  // One byte less than a seal: there is no body, so the sink must not be called at all, and the
  // verdict is kShort even though a key was given.
  Unsealer short_one(kKey);
  short_one.feed(std::string(31, 'x'), [](std::string_view) { ADD_FAILURE(); });
  EXPECT_EQ(Unsealer::Verdict::kShort, short_one.finish());
}

// --- The store ----------------------------------------------------------------------------

class SealStoreTest : public ::testing::Test {
 protected:
  const std::string image_path = "/opt/zantor/zantor.idx";
  // The whole error text for an image whose seal does not fit, compared exactly by the tests
  // below. `damaged` is the one for a file too short to hold a header and a seal.
  const std::string broken = image_path +
                             " does not match its seal: it was changed outside zantor. Restore "
                             "it from a backup.";
  const std::string damaged =
      image_path + " is a damaged zantor database.  Delete it or restore it from a backup.";

  // The two images share /d/a and differ in their second path, so a test can tell from entry 1
  // which of them was loaded.
  void SetUp() override {
    fake.add_dir("/opt/zantor");
    fill(current, current_names, {"/d/a", "/d/b"});
    fill(old, old_names, {"/d/a", "/d/gone"});
  }

  // Sizes start at 10 and grow by one, so the second path has size 11, the value looked for after
  // reading back. The function returns void because ASSERT_TRUE leaves it with a plain return.
  static void fill(Image& image, NameStore& names, const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
      FileEntry e;
      ASSERT_TRUE(names.add(paths[i], e.name));
      e.size = static_cast<uint32_t>(10 + i);
      e.wr_date = 0x2821;
      image.entries.push_back(e);
    }
  }

  // The run's steps over the store, the commit included, with `key`.
  Status run_store(const std::string& key) {
    // Each step runs only if those before it succeeded, so the status returned is that of the
    // first failure. The seal is checked ahead of saveimage, and installimage is what loads the
    // old image into `previous`. Output and `previous` are reset and the store is new each time,
    // so a second call knows the first only by the files it left in `fake`.
    fake.output.clear();
    previous = Image();
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    ImageStore store(fake);
    store.set_seal_key(key);
    Status s = store.lock(paths);
    if (!s.failed()) s = checkimage(fake, store);
    if (!s.failed()) s = saveimage(store, current);
    if (!s.failed()) s = installimage(fake, store, previous, loaded);
    if (!s.failed()) s = store.commit();
    return s;
  }

  // Looks for leftovers, such as a temporary image, after a run that ended early. The lock file
  // may remain. The directory's own node is not counted, since its path lacks the final separator
  // of the prefix.
  bool only_the_image_and_its_lock() const {
    for (const auto& [path, node] : fake.nodes)
      if (path.starts_with("/opt/zantor/") && path != image_path && path != image_path + ".lock")
        return false;
    return true;
  }

  FakePlatform fake;
  NameStore current_names, old_names;
  Image current, old, previous;
  bool loaded = false;
};

TEST_F(SealStoreTest, ASealedImageEndsInTheSealOfItsOtherBytesAndIsReadBack) {
  ASSERT_FALSE(run_store(kKey).failed());
  EXPECT_EQ("New image created.\n", fake.output);
  const std::string first = fake.bytes_of(image_path);
  EXPECT_EQ(sealed_bytes(kKey, encode_image(current.entries)), first);
  // The whole byte is compared, so no other flag may be set beside the seal's.
  EXPECT_EQ(kImageSealed, first[kImageFlagsOffset]);

  // Read back under the key, and, unchecked, without one; the image written without a
  // key is as it always was.
  ASSERT_FALSE(run_store(kKey).failed());
  EXPECT_EQ("Loading previous image...\n", fake.output);
  ASSERT_EQ(2u, previous.entries.size());
  EXPECT_EQ("/d/b", previous.entries[1].name);
  EXPECT_EQ(11u, previous.entries[1].size);
  // With an empty key the sealed image from the run before is still read, and the new one is
  // written without seal or flag.
  ASSERT_FALSE(run_store("").failed());
  EXPECT_EQ(2u, previous.entries.size());
  EXPECT_EQ(encode_image(current.entries), fake.bytes_of(image_path));
}

TEST_F(SealStoreTest, AnImageWithoutASealIsSealedAndSaidSoOnce) {
  fake.add_file(image_path, encode_image(old.entries));
  ASSERT_FALSE(run_store(kKey).failed());
  EXPECT_EQ("The image " + image_path + " had no seal; this run seals it.\n"
                                        "Loading previous image...\n",
            fake.output);
  // /d/gone is only in the old image, so this entry can have come from no other place than the
  // file planted above.
  EXPECT_EQ("/d/gone", previous.entries[1].name);
  EXPECT_EQ(sealed_bytes(kKey, encode_image(current.entries)), fake.bytes_of(image_path));
  // The first run left a sealed image, so the notice must not appear again.
  ASSERT_FALSE(run_store(kKey).failed());
  EXPECT_EQ("Loading previous image...\n", fake.output);
}

// Every bit of a small sealed image flipped in turn: the run ends before it writes
// anything, and the image stays as it was. Only a flipped magic makes it another file.
TEST_F(SealStoreTest, EveryFlippedBitEndsTheRunAndLeavesTheImageUntouched) {
  const std::string good = sealed_bytes(kKey, encode_image(old.entries));
  const std::string foreign = image_path + " is not a zantor database.  Correct your configuration.";
  // Covers the header, the records and the seal itself. That includes the bit marking the image as
  // sealed: clearing it must not let the file pass for one that had no seal, which a run would
  // accept and seal.
  for (size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      // A new platform for each flip, so that neither a lock nor an image left by the previous
      // round can affect this one.
      fake = FakePlatform();
      fake.add_dir("/opt/zantor");
      fake.add_file(image_path, bad);
      const Status s = run_store(kKey);
      // The first kMagicSize bytes decide whether the file is a zantor image at all, so a flip
      // there is reported as a foreign file and any later one as a broken seal. ASSERT stops at
      // the first bad bit instead of reporting thousands.
      ASSERT_EQ(at < kMagicSize ? foreign : broken, s.text());
      ASSERT_EQ("", fake.output);
      ASSERT_EQ(bad, fake.bytes_of(image_path));
      ASSERT_TRUE(only_the_image_and_its_lock());
    }
  }
}

TEST_F(SealStoreTest, ARemovedSealAWrongKeyOrAShortFileEndTheRun) {
  const std::string good = sealed_bytes(kKey, encode_image(old.entries));
  // One byte short of a header plus a seal. This is judged by length alone, so the answer is the
  // same with and without a key.
  const std::string too_short = good.substr(0, kImageHeaderSize + kSealSize - 1);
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
    fake.add_file(image_path, c.bytes);
    EXPECT_EQ(c.text, run_store(c.key).text());
    EXPECT_EQ(c.bytes, fake.bytes_of(image_path));
    EXPECT_TRUE(only_the_image_and_its_lock());
  }
}

// The image is read twice: its seal is checked before the run writes anything, and
// checked again as it is loaded, so that a change in between is caught too.
TEST_F(SealStoreTest, AnImageChangedAfterItsSealWasCheckedFailsAsItIsLoaded) {
  const std::string good = sealed_bytes(kKey, encode_image(old.entries));
  const std::string unsealed = encode_image(old.entries);
  std::string changed = good;
  changed[kImageHeaderSize] ^= 1;
  // The second variant is a valid image without a seal. Found at the start of a run it would be
  // accepted and sealed, but here a sealed image was already checked, so finding it at load time
  // is a mismatch too.
  for (const std::string& later : {changed, unsealed}) {
    fake = FakePlatform();
    fake.add_dir("/opt/zantor");
    fake.add_file(image_path, good);
    RunPaths paths;
    paths.imagePath = image_path;
    paths.tempPath = "/opt/zantor/";
    // The steps are called one by one instead of through run_store, because the change has to fall
    // between checkimage and installimage.
    ImageStore store(fake);
    store.set_seal_key(kKey);
    ASSERT_FALSE(store.lock(paths).failed());
    ASSERT_FALSE(checkimage(fake, store).failed());
    fake.nodes.at(image_path).bytes = later;  // the same file, written to
    // Writing the new image does not look at the old one again, so this step still succeeds and
    // the change comes out only in the next.
    ASSERT_FALSE(saveimage(store, current).failed());
    EXPECT_EQ(broken, installimage(fake, store, previous, loaded).text());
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
  // The flipped bit lies behind the header, in the records, and leaves them readable. Only a check
  // of the seal can therefore tell this image from the good one.
  flipped[kImageHeaderSize + 5] ^= 4;

  FakePlatform fake;
  fake.add_file("/k/key", kKey).mode = 0600;
  // The right key with one character added: an acceptable key file that yields another seal.
  // /k/open holds the right key, but its mode lets others read it.
  fake.add_file("/k/other", kKey + "?").mode = 0600;
  fake.add_file("/k/open", kKey).mode = 0644;
  fake.add_file("/d/sealed.idx", sealed);
  fake.add_file("/d/flipped.idx", flipped);
  fake.add_file("/d/plain.idx", plain);

  // Runs the tool as a command line would and returns its exit status, with the listing in
  // fake.output and the errors in `err`. argv points into the strings of `args`, which is complete
  // before the pointers are taken and lives until the call returns; adding an argument later could
  // leave them dangling.
  auto dump = [&](std::vector<std::string> args, std::string& err) {
    args.insert(args.begin(), "zantor-dump");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    err.clear();
    fake.output.clear();
    return run_dump(fake, static_cast<int>(argv.size()), argv.data(),
                    [&err](std::string_view text) { err += text; });
  };
  std::string line;  // the listing of the image without its seal
  // `line` first receives the error text, only because dump() needs a string for it, and is then
  // overwritten with the listing.
  ASSERT_EQ(0, dump({"/d/plain.idx"}, line));
  line = fake.output;
  // Status 0 means the image was accepted, 1 that the image or the key file was refused, and 2
  // that the command line was wrong. With --check an accepted image prints nothing.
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
    // For JSON only the beginning is compared: the seal's record must come first, and what follows
    // it is left open here.
    if (c.args[0] == "--json")
      EXPECT_EQ(c.out, fake.output.substr(0, c.out.size()));
    else
      EXPECT_EQ(c.out, fake.output);
    EXPECT_EQ(c.err, err);
  }
}

}  // namespace
}  // namespace zantor
