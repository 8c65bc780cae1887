// SEAL end to end: the image the program writes ends in the HMAC of its other bytes; an
// image changed in any way, a seal cut off or a wrong key ends the run before it changes
// any file; the key file's rules; the first run that seals an image; zantor-dump --key.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "../file_bytes.h"
#include "e2e_util.h"
#include "formats.h"
#include "seal.h"

namespace zantor::e2e {
namespace {

const std::string kKey = "the administrator's secret key\n";

RunResult run_dump(const std::vector<std::string>& args, const std::string& cwd) {
  return run_program(ZANTOR_DUMP_BINARY, args, cwd);
}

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
  // Every file a run writes, beside the image, as it is now.
  std::string written_files() const {
    return read_bytes(path("report.txt")) + "|" + read_bytes(path("report.json")) + "|" +
           read_bytes(path("diffdata.znt")) + "|" +
           ::testing::PrintToString(list_dir(path("db")));
  }
  std::string image, key_file;
};

TEST_F(SealTest, TheImageEndsInTheSealOfItsOtherBytes) {
  RunResult r = run_sealed(key_file);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("seal")) << r.out;  // a first run: nothing to say
  const std::string bytes = read_bytes(image);
  ASSERT_GT(bytes.size(), kImageHeaderSize + kSealSize);
  const std::string body = bytes.substr(0, bytes.size() - kSealSize);
  const auto seal = seal_of(kKey, body);
  EXPECT_EQ(std::string(seal.begin(), seal.end()), bytes.substr(body.size()));
  EXPECT_EQ(kImageSealed, body[kImageFlagsOffset]);
  // Without the flag and the seal, the very image a run without SEAL writes.
  r = run_unsealed();
  ASSERT_EQ(0, r.status) << r.out;
  std::string plain = body;
  plain[kImageFlagsOffset] = 0;
  EXPECT_EQ(plain, read_bytes(image));
}

// One bit flipped at every byte of a sealed image in turn, the seal cut off, another key:
// the run says so and ends with status 1 before it walks the trees, and the image, the
// report files and the change data file stay as they were.
TEST_F(SealTest, AChangedImageEndsTheRunBeforeAnythingIsWritten) {
  ASSERT_EQ(0, run_sealed(key_file).status);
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

TEST_F(SealTest, AnUnsealedImageIsSealedByTheFirstRunWithSealAndSaidSoOnce) {
  ASSERT_EQ(0, run_unsealed().status);
  RunResult r = run_sealed(key_file);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(1u, count_of(r.out, "The image " + image + " had no seal; this run seals it.\n"))
      << r.out;
  r = run_sealed(key_file);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0u, count_of(r.out, "had no seal")) << r.out;
  // A run without SEAL reads a sealed image, unchecked, and writes an unsealed one.
  r = run_unsealed();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0, read_bytes(image)[kImageFlagsOffset]);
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
  ASSERT_EQ(0, run_sealed(key_file).status);
  RunResult r = run_dump({"--check", "--key", key_file, image}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err);
  r = run_dump({image}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out.starts_with("Sealed (HMAC-SHA-256): the seal is not checked without --key.\n"))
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
