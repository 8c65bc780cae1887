// SEAL end to end: the image the program writes ends in the HMAC of its other bytes; an
// image changed in any way, a seal cut off or a wrong key ends the run before it changes
// any file, and so does an image put back in place of the newest one (unsealed, stripped,
// deleted, of another version, older); the state file beside the key and its rules;
// zantor --reseal, which starts sealing on purpose; the key file's rules; zantor-dump --key.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

#include "codec/formats.h"
#include "codec/seal.h"
#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

const std::string kKey = "the administrator's secret key\n";

class SealTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("db"));
    make_dirs(path("t/sub"));
    make_dirs(path("k"));
    write_bytes(path("t/a.txt"), "alpha");
    write_bytes(path("t/sub/b.txt"), "beta");
    image = path("db/zantor.idx");
    key_file = path("k/key");
    write_bytes(key_file, kKey);
    ASSERT_EQ(0, ::chmod(key_file.c_str(), 0600));
  }
  std::string config_text(const std::string& seal_line) const {
    return "DBNAME " + image + "\nSCAN " + path("t") + "/*\n" + seal_line + "REPORT " +
           path("report.txt") + "\nJSONREPORT " + path("report.json") + "\n";
  }
  RunResult run_sealed(const std::string& key_path) {
    return run_zantor({config(config_text("SEAL " + key_path + "\n"))}, dir_);
  }
  RunResult run_unsealed() { return run_zantor({config(config_text(""))}, dir_); }
  // zantor --reseal over the configuration of run_sealed(key_file).
  RunResult reseal() {
    return run_zantor({"--reseal", config(config_text("SEAL " + key_file + "\n"))}, dir_);
  }
  // Every file a run writes, beside the image, as it is now.
  std::string written_files() const {
    return read_bytes(path("report.txt")) + "|" + read_bytes(path("report.json")) + "|" +
           read_bytes(path("diffdata.znt")) + "|" +
           ::testing::PrintToString(list_dir(path("db"))) + "|" +
           ::testing::PrintToString(list_dir(path("k"))) + "|" + read_bytes(state_file());
  }
  // Where the image is, every link on the way resolved.
  std::string location() const {
    char real[PATH_MAX];
    if (::realpath(path("db").c_str(), real) == nullptr) return "";
    return std::string(real) + "/zantor.idx";
  }
  // The seal's state file of the image: beside the key, named after where the image is.
  std::string state_file() const { return seal_state_path(key_file, location()); }
  // What --reseal and a failed run say of the image and the state file.
  std::string way_out() const { return "zantor --reseal @" + path("zantor.cfg"); }
  std::string image, key_file;
};

// The sequence number under the seal of the image at `file`.
uint64_t sequence_of(const std::string& file) { return image_sequence(read_bytes(file)); }

TEST_F(SealTest, TheImageEndsInTheSealOfItsOtherBytesAndItsNumber) {
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  RunResult r = reseal();
  ASSERT_EQ(0, r.status) << r.out;
  ASSERT_EQ(0, run_sealed(key_file).status);
  const std::string bytes = read_bytes(image);
  ASSERT_GT(bytes.size(), kImageHeaderSize + kSealSize);
  const std::string body = bytes.substr(0, bytes.size() - kSealSize);
  const auto seal = seal_of(kKey, body);
  EXPECT_EQ(std::string(seal.begin(), seal.end()), bytes.substr(body.size()));
  EXPECT_EQ(kImageSealed, body[kImageFlagsOffset]);
  // The first number is the time of the reseal, and each run's is the next.
  const uint64_t number = image_sequence(body);
  EXPECT_GE(number, before * kResealNumbersPerSecond + 1);
  EXPECT_LE(number, (before + 60) * kResealNumbersPerSecond);
  EXPECT_EQ(encode_seal_state(kKey, location(), number), read_bytes(state_file()));
  struct stat st;
  ASSERT_EQ(0, ::lstat(state_file().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(::geteuid(), st.st_uid);
  // Without the flag, the number and the seal, the very image a run without SEAL writes;
  // the state file stays as it was.
  r = run_unsealed();
  ASSERT_EQ(0, r.status) << r.out;
  std::string plain = body;
  plain[kImageFlagsOffset] = 0;
  plain.replace(kImageSequenceOffset, kImageSequenceSize, std::string(kImageSequenceSize, '\0'));
  EXPECT_EQ(plain, read_bytes(image));
  EXPECT_EQ(encode_seal_state(kKey, location(), number), read_bytes(state_file()));
}

// What an intruder may do to a sealed image, with an edit of theirs in the tree:
// the image replaced by one made without SEAL over the edited tree, stripped of its seal
// and flag, deleted, replaced by another version's file, or an older sealed image put
// back. Each run ends with status 1 before anything is written, naming the image, so the
// edit never slips into the baseline unseen; zantor --reseal then starts again on purpose.
TEST_F(SealTest, AnImagePutInPlaceOfTheNewestEndsTheRunUntilResealed) {
  ASSERT_EQ(0, reseal().status);
  const std::string older = read_bytes(image);
  write_bytes(path("t/sub/c.txt"), "a file of the administrator's");
  ASSERT_EQ(0, run_sealed(key_file).status);
  const std::string newest = read_bytes(image);
  const std::string newest_state = read_bytes(state_file());
  const uint64_t number = sequence_of(image);

  // The intruder's edit, and their image made over the edited tree without the key.
  write_bytes(path("t/a.txt"), "alpha, as the intruder left it");
  ASSERT_EQ(0, run_zantor({config("DBNAME " + path("their.idx") + "\nSCAN " + path("t") + "/*\n",
                                  "theirs.cfg")},
                          dir_)
                   .status);
  std::string stripped = newest.substr(0, newest.size() - kSealSize);
  stripped[kImageFlagsOffset] = 0;
  std::string other_version = newest;
  other_version.replace(kVersionOffset, kVersionSize, std::string("0.9.8\0", 6));
  other_version = other_version.substr(0, other_version.size() - kSealSize);
  other_version[kImageFlagsOffset] = 0;

  const std::string no_seal = image +
                              " has no seal: it was made without SEAL, or put there outside "
                              "zantor. Once you trust it, run " +
                              way_out() + " to seal it as it is.";
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // none: deleted
    std::string message;
    bool edit_listed_after_reseal;  // the image taken was made before the edit
  } cases[] = {
      {"unsealed, made over the edited tree", read_bytes(path("their.idx")), no_seal, false},
      {"stripped of its seal and flag", stripped, no_seal, true},
      {"deleted", std::nullopt,
       image + " is missing: a run with SEAL goes on only from the sealed image of the run "
               "before. For a first run, run " +
           way_out() + " to make the first sealed image.",
       false},
      {"of another version", other_version,
       image + " is an image of another version, which a run with SEAL does not replace. Run " +
           way_out() + " to make a new sealed image.",
       false},
      {"an older sealed image put back", older,
       image + " is an older sealed image (sequence number " + std::to_string(number - 1) +
           ", where the last run sealed sequence number " + std::to_string(number) +
           "): it was put back outside zantor. Restore the newest image from a backup, or run " +
           way_out() + " to accept this one.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(image.c_str());
    if (c.bytes) write_bytes(image, *c.bytes);
    const std::string before = written_files();
    RunResult r = run_sealed(key_file);
    ASSERT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(r.out.ends_with("...\n" + c.message)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("a.txt")) << r.out;
    EXPECT_EQ(c.bytes.has_value(), file_exists(image));
    if (c.bytes) {
      EXPECT_EQ(*c.bytes, read_bytes(image));
    }
    EXPECT_EQ(newest_state, read_bytes(state_file()));
    EXPECT_EQ(before, written_files());

    // Started again on purpose: the next run goes on from the image taken, and lists the
    // edit only when that image was made before it.
    r = reseal();
    ASSERT_EQ(0, r.status) << r.out;
    r = run_sealed(key_file);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.edit_listed_after_reseal, r.out.find("a.txt") != std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Exit OK - Errorlevel 0")) << r.out;
    // Back to the newest image and the number kept for it, for the next case.
    write_bytes(image, newest);
    write_bytes(state_file(), newest_state);
  }
}

// One bit flipped at every byte of a sealed image in turn, the seal cut off, another key:
// the run says so and ends with status 1 before it walks the trees, and the image, the
// report files and the change data file stay as they were.
TEST_F(SealTest, AChangedImageEndsTheRunBeforeAnythingIsWritten) {
  ASSERT_EQ(0, reseal().status);
  write_bytes(path("t/new.txt"), "added since");
  ASSERT_EQ(0, run_sealed(key_file).status);
  const std::string good = read_bytes(image);
  const std::string before = written_files();
  write_bytes(path("other-key"), kKey + "?");
  ASSERT_EQ(0, ::chmod(path("other-key").c_str(), 0600));

  const std::string broken = image +
                             " does not match its seal: it was changed outside zantor. Restore "
                             "it from a backup.";
  const std::string foreign = image + " is not a zantor database.  Correct your configuration.";
  struct Case {
    std::string what;
    std::string bytes;
    std::string key_path;
  };
  std::vector<Case> cases = {{"seal cut off", good.substr(0, good.size() - kSealSize), key_file},
                             {"another key", good, path("other-key")}};
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
    cases.push_back({"byte " + std::to_string(at), bad, key_file});
  }
  cases.push_back({"the flag cleared", good, key_file});
  cases.back().bytes[kImageFlagsOffset] = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(image, c.bytes);
    RunResult r = run_sealed(c.key_path);
    ASSERT_EQ(1, r.status) << r.out;
    const bool magic = c.what.starts_with("byte ") && std::stoul(c.what.substr(5)) < kMagicSize;
    ASSERT_TRUE(r.out.ends_with(magic ? foreign : broken)) << r.out;
    ASSERT_EQ(std::string::npos, r.out.find("Scanning")) << r.out;
    ASSERT_EQ(c.bytes, read_bytes(image));
    ASSERT_EQ(before, written_files());
  }
  write_bytes(image, good);
  EXPECT_EQ(0, run_sealed(key_file).status);
}

// An image made without SEAL is sealed only on purpose: the first run with SEAL stops at
// it, and zantor --reseal seals it as it is, without a scan and without writing any other
// file; afterwards a run without SEAL reads the sealed image unchecked and writes an
// unsealed one.
TEST_F(SealTest, AnUnsealedImageIsSealedOnlyOnPurpose) {
  ASSERT_EQ(0, run_unsealed().status);
  const std::string unsealed = read_bytes(image);
  const std::string before = written_files();
  RunResult r = run_sealed(key_file);
  ASSERT_EQ(1, r.status) << r.out;
  EXPECT_TRUE(r.out.ends_with(image +
                              " has no seal: it was made without SEAL, or put there outside "
                              "zantor. Once you trust it, run " +
                              way_out() + " to seal it as it is."))
      << r.out;
  EXPECT_EQ(unsealed, read_bytes(image));
  EXPECT_EQ(before, written_files());

  const std::string reports = read_bytes(path("report.txt")) + "|" +
                              read_bytes(path("report.json")) + "|" +
                              read_bytes(path("diffdata.znt"));
  r = reseal();
  ASSERT_EQ(0, r.status) << r.out;
  const uint64_t number = sequence_of(image);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("zantor.cfg") +
                "...\nThe image " + image + " has no seal: it is sealed as it is.\n"
                "The seal's state file " + state_file() + " is missing: this run makes it.\n"
                "Loading previous image...\nThe image " + image +
                " is sealed with sequence number " + std::to_string(number) + ", kept in " +
                state_file() + ".\nExit OK - Errorlevel 0",
            r.out);
  // The same entries, sealed: nothing but the image and the state file was written.
  std::string body = read_bytes(image);
  body = body.substr(0, body.size() - kSealSize);
  body[kImageFlagsOffset] = 0;
  body.replace(kImageSequenceOffset, kImageSequenceSize, std::string(kImageSequenceSize, '\0'));
  EXPECT_EQ(unsealed, body);
  EXPECT_EQ(reports, read_bytes(path("report.txt")) + "|" + read_bytes(path("report.json")) +
                         "|" + read_bytes(path("diffdata.znt")));

  r = run_sealed(key_file);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0u, count_of(r.out, "seal")) << r.out;
  EXPECT_EQ(number + 1, sequence_of(image));
  r = run_unsealed();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0, read_bytes(image)[kImageFlagsOffset]);
}

// What zantor --reseal says: what it found of the image and of the state file, and the
// number it sealed with, above every number it knew of.
TEST_F(SealTest, AResealSaysWhatItFoundAndWhatItDid) {
  RunResult r = reseal();
  ASSERT_EQ(0, r.status) << r.out;
  const uint64_t first = sequence_of(image);
  EXPECT_TRUE(r.out.starts_with(kBanner + "Loading configuration file " + path("zantor.cfg") +
                                "...\nThere is no image at " + image +
                                ": this run makes the first sealed one.\nThe seal's state file " +
                                state_file() + " is missing: this run makes it.\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("New image created.\nThe image " + image +
                              " is sealed with sequence number " + std::to_string(first) +
                              ", kept in " + state_file() + ".\nExit OK - Errorlevel 0"))
      << r.out;

  // Sealed again: above the number of the image and of the state file, whichever is higher.
  ASSERT_EQ(0, run_sealed(key_file).status);
  r = reseal();
  ASSERT_EQ(0, r.status) << r.out;
  const uint64_t again = sequence_of(image);
  EXPECT_GT(again, first + 1);
  EXPECT_EQ(kBanner + "Loading configuration file " + path("zantor.cfg") + "...\nThe image " +
                image + " matches its seal, with sequence number " + std::to_string(first + 1) +
                ": it is sealed again as it is.\nThe seal's state file " + state_file() +
                " holds sequence number " + std::to_string(first + 1) +
                ".\nLoading previous image...\nThe image " + image +
                " is sealed with sequence number " + std::to_string(again) + ", kept in " +
                state_file() + ".\nExit OK - Errorlevel 0",
            r.out);

  // A damaged state file is replaced; one that someone else could have put there is not.
  write_bytes(state_file(), "not a state file");
  r = reseal();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("The seal's state file " + state_file() +
                       " is damaged or was written under another key: this run replaces it.\n"))
      << r.out;
  EXPECT_EQ(encode_seal_state(kKey, location(), sequence_of(image)), read_bytes(state_file()));
  ASSERT_EQ(0, ::chmod(state_file().c_str(), 0640));
  const std::string before = written_files();
  const std::string kept = read_bytes(image);
  r = reseal();
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_TRUE(r.out.ends_with("The seal's state file " + state_file() +
                              " may be read or written by others than its owner (chmod 600 it): "
                              "only zantor makes that file, and as a file of the run's user that "
                              "nobody else may read or write. Find out what made it, remove it "
                              "and run " +
                              way_out() + "."))
      << r.out;
  EXPECT_EQ(kept, read_bytes(image));
  EXPECT_EQ(before, written_files());

  // Without a SEAL line there is nothing to seal.
  r = run_zantor({"--reseal", config(config_text(""))}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("\n--reseal seals an image only with a SEAL line, and " +
                              path("zantor.cfg") + " has none; nothing was changed."))
      << r.out;
  EXPECT_EQ(kept, read_bytes(image));
}

// Like every run, a reseal takes the image's lock first, and leaves everything as it was
// while another run holds it.
TEST_F(SealTest, AResealWaitsForNoOtherRun) {
  ASSERT_EQ(0, reseal().status);
  const std::string kept = read_bytes(image);
  const std::string before = written_files();
  const int held = ::open((image + ".lock").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB));
  RunResult r = reseal();
  ::close(held);
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_TRUE(r.out.ends_with("...\n" + image + " is in use by another zantor run.\n")) << r.out;
  EXPECT_EQ(kept, read_bytes(image));
  EXPECT_EQ(before, written_files());
}

// The state file is taken only as the key is: a regular file of the run's user, no link,
// that nobody else may read or write; and only as this program wrote it, for this image
// under this key. Whatever else stands in its place ends the run, and is left as it is.
TEST_F(SealTest, TheStateFileIsTakenOnlyAsTheKeyIsAndAsItWasWritten) {
  ASSERT_EQ(0, reseal().status);
  ASSERT_EQ(0, run_sealed(key_file).status);
  const std::string newest = read_bytes(image);
  const std::string state = state_file();
  const std::string kept = read_bytes(state);
  const std::string ownership =
      ": only zantor makes that file, and as a file of the run's user that nobody else may "
      "read or write. Find out what made it, remove it and run " +
      way_out() + ".";
  const std::string damaged = image + " is sealed, but the seal's state file " + state +
                              " is damaged or was written under another key. Run " + way_out() +
                              " to accept this image.";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
    bool reseal_takes_it;
  };
  std::vector<Case> cases = {
      {"readable by others", [&] { ::chmod(state.c_str(), 0644); },
       "The seal's state file " + state +
           " may be read or written by others than its owner (chmod 600 it)" + ownership,
       false},
      {"a symbolic link",
       [&] {
         write_bytes(path("k/elsewhere"), kept);
         ::chmod(path("k/elsewhere").c_str(), 0600);
         ::unlink(state.c_str());
         ASSERT_EQ(0, ::symlink(path("k/elsewhere").c_str(), state.c_str()));
       },
       "The seal's state file " + state + " is a symbolic link" + ownership, false},
      {"a directory",
       [&] {
         ::unlink(state.c_str());
         ASSERT_EQ(0, ::mkdir(state.c_str(), 0700));
       },
       "The seal's state file " + state + " is not a regular file" + ownership, false},
      {"cut short", [&] { write_bytes(state, kept.substr(0, 40)); }, damaged, true},
      {"a byte changed",
       [&] {
         std::string bad = kept;
         bad[8] ^= 1;
         write_bytes(state, bad);
       },
       damaged, true},
      {"missing", [&] { ::unlink(state.c_str()); },
       image + " is sealed, but the seal's state file " + state +
           " is missing: without it an older image put back cannot be told from the newest. "
           "Run " +
           way_out() + " to accept this image.",
       true},
  };
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody != nullptr)
    cases.push_back({"of another user",
                     [&] { ASSERT_EQ(0, ::chown(state.c_str(), nobody->pw_uid, nobody->pw_gid)); },
                     "The seal's state file " + state +
                         " belongs to another user than the one running zantor" + ownership,
                     false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const std::string before = written_files();
    RunResult r = run_sealed(key_file);
    ASSERT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(r.out.ends_with("...\n" + c.message)) << r.out;
    EXPECT_EQ(newest, read_bytes(image));
    EXPECT_EQ(before, written_files());
    r = reseal();
    EXPECT_EQ(c.reseal_takes_it ? 0 : 1, r.status) << r.out;
    if (!c.reseal_takes_it) {
      EXPECT_EQ(newest, read_bytes(image));
      EXPECT_EQ(before, written_files());
    }
    // The newest image and its state file back, for the next case.
    ASSERT_EQ(0, std::system(("rm -rf '" + state + "' '" + path("k/elsewhere") + "'").c_str()));
    write_bytes(state, kept);
    ASSERT_EQ(0, ::chmod(state.c_str(), 0600));
    write_bytes(image, newest);
  }
}

// An image sealed by a version that kept no sequence number (every sealed image before an
// upgrade) has no state file: the run says so and stops, and one reseal numbers it.
TEST_F(SealTest, AnImageSealedBeforeNumbersWereKeptIsNumberedByOneReseal) {
  ASSERT_EQ(0, run_unsealed().status);
  std::string body = read_bytes(image);
  body[kImageFlagsOffset] = static_cast<char>(kImageSealed);
  const auto seal = seal_of(kKey, body);
  const std::string old_sealed = body + std::string(seal.begin(), seal.end());
  write_bytes(image, old_sealed);
  RunResult r = run_sealed(key_file);
  ASSERT_EQ(1, r.status) << r.out;
  EXPECT_TRUE(r.out.ends_with("...\n" + image +
                              " was sealed by a version that kept no sequence number, and has no "
                              "state file " +
                              state_file() + " yet. Run " + way_out() + " once to number it."))
      << r.out;
  EXPECT_EQ(old_sealed, read_bytes(image));
  EXPECT_FALSE(file_exists(state_file()));
  r = reseal();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("The image " + image +
                       " matches its seal, with no sequence number: it is sealed again as it is.\n"))
      << r.out;
  EXPECT_EQ(0, run_sealed(key_file).status);
  // And that old image, put back, is an older one now.
  write_bytes(image, old_sealed);
  r = run_sealed(key_file);
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" is an older sealed image (no sequence number, "))
      << r.out;
}

// A run that ended after its image's commit and before its state file's leaves an image
// whose number is above the one kept: the next run takes it, and keeps its own number.
TEST_F(SealTest, AnImageNumberedAboveTheStateFileIsTheNewestAndCarriesTheRunOn) {
  ASSERT_EQ(0, reseal().status);
  const std::string state_before = read_bytes(state_file());
  ASSERT_EQ(0, run_sealed(key_file).status);
  const uint64_t number = sequence_of(image);
  write_bytes(state_file(), state_before);  // as the crash left it
  write_bytes(path("t/new.txt"), "added");
  RunResult r = run_sealed(key_file);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "new.txt")) << r.out;
  EXPECT_EQ(number + 1, sequence_of(image));
  EXPECT_EQ(encode_seal_state(kKey, location(), number + 1), read_bytes(state_file()));
}

TEST_F(SealTest, KeyFilesThatOthersMayReachAreRefusedWithTheirLine) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> arrange;
    std::string problem;
  };
  std::vector<Case> cases = {
      {"readable by others", [](const std::string& p) { ::chmod(p.c_str(), 0644); },
       "may be read or written by others than its owner (chmod 600 it)"},
      {"writable by the group", [](const std::string& p) { ::chmod(p.c_str(), 0620); },
       "may be read or written by others than its owner (chmod 600 it)"},
      {"a symbolic link",
       [this](const std::string& p) {
         ASSERT_EQ(0, ::unlink(p.c_str()));
         ASSERT_EQ(0, ::symlink(key_file.c_str(), p.c_str()));
       },
       "is a symbolic link; name the file itself"},
      {"a directory",
       [](const std::string& p) {
         ASSERT_EQ(0, ::unlink(p.c_str()));
         ASSERT_EQ(0, ::mkdir(p.c_str(), 0700));
       },
       "is not a regular file"},
  };
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody != nullptr)
    cases.push_back({"another owner",
                     [nobody](const std::string& p) {
                       ASSERT_EQ(0, ::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid));
                     },
                     "belongs to another user than the one running zantor"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("k/case" + std::to_string(n++));
    write_bytes(p, kKey);
    ASSERT_EQ(0, ::chmod(p.c_str(), 0600));
    c.arrange(p);
    RunResult r = run_sealed(p);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("\aLine 3: SEAL key file " + p + " " + c.problem + ": 'SEAL " + p + "'\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("The configuration has errors; nothing was scanned.")) << r.out;
    EXPECT_FALSE(file_exists(image));
  }
}

TEST_F(SealTest, DumpChecksTheSealWithTheKey) {
  ASSERT_EQ(0, reseal().status);
  RunResult r = run_dump({"--check", "--key", key_file, image}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err);
  r = run_dump({image}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.starts_with("Sealed (HMAC-SHA-256), sequence number " +
                                std::to_string(sequence_of(image)) +
                                ": the seal is not checked without --key.\n"))
      << r.out;

  std::string bad = read_bytes(image);
  bad[kImageHeaderSize + 3] ^= 1;
  write_bytes(image, bad);
  r = run_dump({"--check", "--key", key_file, image}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("zantor-dump: " + image +
                ": does not match its seal under this key (changed outside zantor, or another "
                "key)\n",
            r.err);
  ASSERT_EQ(0, ::chmod(key_file.c_str(), 0640));
  r = run_dump({"--check", "--key", key_file, image}, dir_);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("zantor-dump: key file " + key_file +
                " may be read or written by others than its owner (chmod 600 it)\n",
            r.err);
}

}  // namespace
}  // namespace zantor::e2e
