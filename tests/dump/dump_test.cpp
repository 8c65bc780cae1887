// zantor-dump against the fake platform: its command line, the exact listing of crafted
// files (every attribute, odd names, every state of a change data list), and the
// reasons it gives for files it cannot show.
#include "dump/dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <new>

#include "codec/formats.h"
#include "codec/seal.h"
#include "core/changes.h"
#include "core/time.h"
#include "fake/fake_platform.h"
#include "image/reader.h"
#include "image/store.h"
#include "outputs/usage.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::entry;
using testing::FakePlatform;

struct Result {
  int status;
  std::string out;
  std::string err;
};

class DumpTest : public ::testing::Test {
 protected:
  Result dump(std::vector<std::string> args) {
    args.insert(args.begin(), "zantor-dump");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::string err;
    fake.output.clear();
    int status = run_dump(fake, fake, static_cast<int>(argv.size()), argv.data(),
                          [&err](std::string_view text) { err += text; });
    return {status, fake.output, err};
  }

  FakePlatform fake;
  NameStore names;
};

TEST_F(DumpTest, CommandLine) {
  const std::string try_help = "Try 'zantor-dump --help'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", "zantor-dump: no FILE given\n" + try_help},
      {{"--json"}, 2, "", "zantor-dump: no FILE given\n" + try_help},
      {{"--json", "--check", "f"}, 2, "", "zantor-dump: --json and --check exclude each other\n"},
      {{"f", "--all"}, 2, "", "zantor-dump: unknown option --all\n" + try_help},
      {{"-\x1b[2J"}, 2, "", "zantor-dump: unknown option -\\033[2J\n" + try_help},
      {{"--version"}, 0, "zantor-dump 0.9.9\n", ""},
      {{"f", "--version"}, 0, "zantor-dump 0.9.9\n", ""},
      {{"--help"}, 0, dump_usage(), ""},
      {{"--check", "-h"}, 0, dump_usage(), ""},
      {{"--", "--json"}, 1, "", "zantor-dump: --json: No such file or directory\n"},
      {{"-"}, 1, "", "zantor-dump: -: No such file or directory\n"},
      {{"--sha256sum", "--json", "f"}, 2, "",
       "zantor-dump: --json and --sha256sum exclude each other\n"},
      {{"--diff", "--check", "a", "b"}, 2, "",
       "zantor-dump: --check and --diff exclude each other\n"},
      {{"--diff", "--sha256sum", "a", "b"}, 2, "",
       "zantor-dump: --sha256sum and --diff exclude each other\n"},
      {{"--diff", "a"}, 2, "", "zantor-dump: --diff needs two image files, OLD and NEW\n" + try_help},
      {{"--diff", "a", "b", "c"}, 2, "",
       "zantor-dump: --diff needs two image files, OLD and NEW\n" + try_help},
      {{"--ignore", "*", "a"}, 2, "", "zantor-dump: --ignore goes with --diff\n" + try_help},
      {{"--diff", "a", "b", "--ignore"}, 2, "", "zantor-dump: --ignore needs a pattern\n" + try_help},
      {{"--diff", "--json", "a", "b"}, 1, "", "zantor-dump: a: No such file or directory\n"
                                               "zantor-dump: b: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = dump(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_TRUE(dump_usage().starts_with("Usage: zantor-dump [--json | --check] [--] FILE...\n"));
}

TEST_F(DumpTest, ImageAsTextAndAsJson) {
  std::vector<FileEntry> entries = {
      entry("/t/a b.txt", 4294967295u, 0x01 | ATTRIB_HAS_CRC, 0x0badf00d),
      entry("/t/caf\xc3\xa9", 0, 0x02),
      entry("/t/odd\x1b[31m\xff\\", 7, 0x7F | ATTRIB_HAS_CRC, 0),
  };
  fake.add_file("/d/z.idx", encode_image(entries));
  fake.add_file("/d/empty.idx", encode_image({}));

  Result r = dump({"/d/z.idx"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "4294967295  2024-12-01T13:30:14Z  r     0badf00d  /t/a b.txt\n"
      "         0  2024-12-01T13:30:14Z  h     -         /t/caf\xc3\xa9\n"
      "         7  2024-12-01T13:30:14Z  rhsvdax  00000000  /t/odd\\033[31m\xff\\\\\n",
      r.out);

  r = dump({"--json", "/d/z.idx", "/d/empty.idx"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(R"({"file":"/d/z.idx","section":"image","path":"/t/a b.txt","size":4294967295,)"
            R"("time":"2024-12-01T13:30:14Z","attributes":"r","crc":"0badf00d"})"
            "\n"
            R"({"file":"/d/z.idx","section":"image","path":"/t/caf\u00e9","size":0,)"
            R"("time":"2024-12-01T13:30:14Z","attributes":"h","crc":null})"
            "\n"
            R"({"file":"/d/z.idx","section":"image","path":"/t/odd\u001b[31m\udcff\\","size":7,)"
            R"("time":"2024-12-01T13:30:14Z","attributes":"rhsvdax","crc":"00000000"})"
            "\n",
            r.out);

  // Several files: a heading each; an empty image lists nothing.
  r = dump({"/d/empty.idx", "/d/z.idx"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(r.out.starts_with("==> /d/empty.idx <==\n\n==> /d/z.idx <==\n4294967295  ")) << r.out;
}

TEST_F(DumpTest, ChangeDataAsItsSections) {
  ChangeLists lists;
  lists.addedList = {entry("/t/new", 0, 0)};  // one record alone: its name is not stored
  lists.deletedList = {entry("/t/d1", 0, 0), entry("/t/d\n2", 0, 0)};
  lists.changedList = {entry("/t/c", 0, 0), entry("/t/c", 1, 0)};
  fake.add_file("/d/diffdata.znt", encode_diffdata(&lists, nullptr));
  const std::vector<FileEntry> no_dupes;
  fake.add_file("/d/first.znt", encode_diffdata(nullptr, &no_dupes));

  Result r = dump({"/d/diffdata.znt", "/d/first.znt"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "==> /d/diffdata.znt <==\n"
      "Added: 1 file, whose name is not stored\n"
      "Deleted: 2 files\n"
      "  /t/d1\n"
      "  /t/d\\0122\n"
      "Changed: 1 file\n"
      "  /t/c\n"
      "Duplicates: not listed (the run had no DUPESCAN)\n"
      "\n"
      "==> /d/first.znt <==\n"
      "Added: not listed (the run had no previous image)\n"
      "Deleted: not listed (the run had no previous image)\n"
      "Changed: not listed (the run had no previous image)\n"
      "Duplicates: none\n",
      r.out);

  r = dump({"--json", "/d/diffdata.znt", "/d/first.znt"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(R"({"file":"/d/diffdata.znt","section":"added","path":null})"
            "\n"
            R"({"file":"/d/diffdata.znt","section":"deleted","path":"/t/d1"})"
            "\n"
            R"({"file":"/d/diffdata.znt","section":"deleted","path":"/t/d\n2"})"
            "\n"
            R"({"file":"/d/diffdata.znt","section":"changed","path":"/t/c"})"
            "\n",
            r.out);
}

TEST_F(DumpTest, FilesThatCannotBeShownGiveTheirReasonAndStatusOne) {
  const std::string rec(17, '\0');
  const std::string image = encode_image({});
  std::string other_version = image;
  other_version[11] = '8';
  std::string records_short = image;
  records_short.replace(14, 4, std::string("\x02\0\0\0", 4));  // three records
  records_short += rec + rec;
  const std::string changes_short = encode_diffdata(nullptr, nullptr).substr(0, 90);
  fake.add_file("/d/good.idx", image);
  fake.add_file("/d/text.cfg", "SCAN /home/*\n");
  fake.add_file("/d/other.idx", other_version);
  fake.add_file("/d/short.idx", image.substr(0, 40));
  fake.add_file("/d/records.idx", records_short);
  fake.add_file("/d/short.znt", changes_short);
  fake.add_file("/d/locked.idx", image);
  fake.fail_open["/d/locked.idx"] = EACCES;
  fake.add_dir("/d/dir");

  for (const char* mode : {"--check", "--json", ""}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"/d/text.cfg",   "/d/other.idx",   "/d/good.idx",
                                     "/d/short.idx",  "/d/records.idx", "/d/short.znt",
                                     "/d/locked.idx", "/d/dir",         "/d/none"};
    if (*mode) args.insert(args.begin(), mode);
    Result r = dump(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::string(*mode ? "" : "==> /d/good.idx <==\n"), r.out);
    EXPECT_EQ(
        "zantor-dump: /d/text.cfg: not a zantor image or change data file\n"
        "zantor-dump: /d/other.idx: an image file of another version\n"
        "zantor-dump: /d/short.idx: damaged image file (cut short or inconsistent)\n"
        "zantor-dump: /d/records.idx: damaged image file (cut short or inconsistent)\n"
        "zantor-dump: /d/short.znt: damaged change data file: shorter than its header\n"
        "zantor-dump: /d/locked.idx: Permission denied\n"
        "zantor-dump: /d/dir: Is a directory\n"
        "zantor-dump: /d/none: No such file or directory\n",
        r.err);
  }
  Result r = dump({"--check", "/d/good.idx"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(DumpTest, FilesLargerThanAPieceAreListedWhole) {
  // Both files are read in pieces of 1 MiB: records and names cut between two pieces
  // come out whole, and the listing is what one look at the whole file gives.
  std::vector<FileEntry> entries;
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "/t/%05d-", i);
    const std::string name = prefix + std::string(240 - (i % 7), 'n');
    entries.push_back(entry(names, name, static_cast<uint32_t>(i)));
    text += "  " + name + "\n";
  }
  const std::string image = encode_image(entries);
  ASSERT_GT(image.size(), kImagePieceSize);
  fake.add_file("/d/big.idx", image);
  ChangeLists lists;
  lists.addedList = entries;
  lists.deletedList = {entries[0], entries[1]};
  const std::string changes = encode_diffdata(&lists, nullptr);
  ASSERT_GT(changes.size(), kImagePieceSize);
  fake.add_file("/d/big.znt", changes);

  Result r = dump({"/d/big.idx"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(6000u, static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')));
  EXPECT_TRUE(r.out.starts_with("         0  2024-12-01T13:30:14Z  -     -         /t/00000-nnn"));
  EXPECT_TRUE(r.out.ends_with("      5999  2024-12-01T13:30:14Z  -     -         " +
                              std::string(entries.back().name) + "\n"));

  r = dump({"/d/big.znt"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("Added: 6000 files\n" + text + "Deleted: 2 files\n  " +
                std::string(entries[0].name) + "\n  " + std::string(entries[1].name) +
                "\nChanged: none\nDuplicates: not listed (the run had no DUPESCAN)\n",
            r.out);
}

TEST_F(DumpTest, AWantOfMemoryIsThatFilesMessageAndTheNextFileIsRead) {
  fake.add_file("/d/a.idx", encode_image({entry("/t/a", 1, 0)}));
  fake.add_file("/d/b\x1b.znt", encode_diffdata(nullptr, nullptr));
  fake.add_file("/d/c.idx", encode_image({entry("/t/c", 3, 0)}));
  fake.on_file_op = [](const std::string& op, const std::string& path) {
    if (op == "open_sequential" && path != "/d/c.idx") throw std::bad_alloc();
  };
  for (const char* mode : {"--check", "--json", ""}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"/d/a.idx", "/d/b\x1b.znt", "/d/c.idx"};
    std::vector<std::string> alone = {"/d/c.idx"};
    if (*mode) {
      args.insert(args.begin(), mode);
      alone.insert(alone.begin(), mode);
    }
    const Result c = dump(alone);
    ASSERT_EQ(0, c.status);
    Result r = dump(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "zantor-dump: /d/a.idx: not enough memory\n"
        "zantor-dump: /d/b\\033.znt: not enough memory\n",
        r.err);
    EXPECT_EQ((*mode ? "" : "==> /d/c.idx <==\n") + c.out, r.out);
  }
}

TEST_F(DumpTest, AFileReplacedBetweenItsTwoReadsIsRefused) {
  // The header is read first, the whole file after it: another file by then is refused
  // rather than misread.
  fake.add_file("/d/z.idx", encode_image({entry("/t/a", 1, 0)}));
  fake.on_file_op = [this](const std::string& op, const std::string& path) {
    if (op == "open_sequential") fake.add_file(path, encode_diffdata(nullptr, nullptr));
  };
  Result r = dump({"/d/z.idx"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(
      "zantor-dump: /d/z.idx: not the same when read again (a pipe, or a file being replaced)\n",
      r.err);
}

// --check says of a file what the run's loader says of the same bytes at the image path:
// both read it through the one image reader, and each says the reader's verdict in its
// own words. For every file of the table the reader's verdict is asked directly, and the
// run's phases over the store and zantor-dump --check must each give the words of that
// verdict, the same words for every file of the same verdict.
TEST_F(DumpTest, CheckGivesTheVerdictOfTheRunsLoader) {
  const std::string path = "/opt/zantor/zantor.idx";
  const std::string key_path = "/k/key";
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string state_path = seal_state_path(key_path, path);
  auto sealed = [&key](std::string body) {
    body[kImageFlagsOffset] = static_cast<char>(body[kImageFlagsOffset] | kImageSealed);
    const auto seal = seal_of(key, body);
    return body + std::string(seal.begin(), seal.end());
  };
  const std::vector<FileEntry> two = {entry("/t/a", 1, 0), entry("/t/b", 2, ATTRIB_HAS_CRC, 7)};
  const std::string plain = encode_image(two);
  Image watched;
  watched.watch.reset(kWatchSize);
  for (uint32_t i = 0; i < 30000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/t/%06u", i);
    watched.entries.push_back(entry(watched.names, name, i, 0));
    Watched v;
    v.have = kHaveStat;
    v.size = i;
    ASSERT_TRUE(watched.watch.append(v));
  }
  Image numbered;
  numbered.entries = two;
  const std::string with_extension = encode_image(watched, false);
  ASSERT_GT(with_extension.size(), kImagePieceSize);
  const std::string sealed_plain = sealed(encode_image(numbered, true, 5));
  std::string flipped_seal = sealed_plain;
  flipped_seal.back() = static_cast<char>(flipped_seal.back() ^ 1);
  std::string flipped_entry = sealed_plain;
  flipped_entry[kImageHeaderSize + 9] ^= 4;
  std::string other_version = plain;
  other_version[11] = '8';
  Image small;
  small.entries = two;
  small.watch.reset(kWatchSize);
  Watched stat;
  stat.have = kHaveStat;
  ASSERT_TRUE(small.watch.append(stat) && small.watch.append(stat));
  std::string crc_changed = encode_image(small, false);
  crc_changed.back() = static_cast<char>(crc_changed.back() ^ 1);
  const std::string record(17, '\0');

  // What each says of each verdict: the run's failure (or what it printed going on), and
  // zantor-dump --check's message.
  enum class Said { kSound, kForeign, kOtherVersion, kDamaged, kBrokenSeal, kNoSeal, kUnreadable };
  const std::string dump_label = "zantor-dump: " + path + ": ";
  const std::map<Said, std::pair<std::string, std::string>> words = {
      {Said::kSound, {"Loading previous image...\n", ""}},
      {Said::kForeign,
       {path + " is not a zantor database.  Correct your configuration.",
        dump_label + "not a zantor image or change data file\n"}},
      {Said::kOtherVersion,
       {path + " from wrong version -- deleted.\nNew image created.\n",
        dump_label + "an image file of another version\n"}},
      {Said::kDamaged,
       {path + " is a damaged zantor database.  Delete it or restore it from a backup.",
        dump_label + "damaged image file (cut short or inconsistent)\n"}},
      {Said::kBrokenSeal,
       {path + " does not match its seal: it was changed outside zantor. Restore it from a "
               "backup.",
        dump_label +
            "does not match its seal under this key (changed outside zantor, or another key)\n"}},
      {Said::kNoSeal,
       {path + " has no seal: it was made without SEAL, or put there outside zantor. Once you "
               "trust it, run zantor --reseal @/etc/zantor.cfg to seal it as it is.",
        dump_label + "has no seal to check\n"}},
      {Said::kUnreadable,
       {"\nError #5 (Input/output error) on " + path, dump_label + "Input/output error\n"}},
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool keyed;  // with SEAL in the run, --key for zantor-dump
    Said said;
    int64_t read_error_at = -1;
  } cases[] = {
      {"an image", plain, false, Said::kSound},
      {"an empty image", encode_image({}), false, Said::kSound},
      {"an image with its extension, larger than a piece", with_extension, false, Said::kSound},
      {"a sealed image, its seal taken off unchecked", sealed_plain, false, Said::kSound},
      {"a sealed image checked under its key", sealed_plain, true, Said::kSound},
      {"a text file", "SCAN /home/*\n", false, Said::kForeign},
      {"an image of another version", other_version, false, Said::kOtherVersion},
      {"a header cut short", plain.substr(0, 50), false, Said::kDamaged},
      {"last index -2", testing::image_header(-2), false, Said::kDamaged},
      {"records cut short", testing::image_header(2) + record + record, false, Said::kDamaged},
      {"a name missing", plain.substr(0, plain.size() - 5), false, Said::kDamaged},
      {"bytes after the names", plain + "x", false, Said::kDamaged},
      {"names out of order", testing::image_header(1) + record + record + "\001b\001a", false,
       Said::kDamaged},
      {"an extension whose CRC-32 differs", crc_changed, false, Said::kDamaged},
      {"an extension cut short past the first piece",
       with_extension.substr(0, with_extension.size() - 1), false, Said::kDamaged},
      {"an extension cut short in the first piece", with_extension.substr(0, 1000), false,
       Said::kDamaged},
      {"a sealed image cut in its seal", sealed_plain.substr(0, sealed_plain.size() - 10), false,
       Said::kDamaged},
      {"a sealed image whose seal changed", flipped_seal, true, Said::kBrokenSeal},
      {"a sealed image whose entry changed", flipped_entry, true, Said::kBrokenSeal},
      {"an image without a seal, under a key", plain, true, Said::kNoSeal},
      {"a read error past the header", plain, false, Said::kUnreadable,
       static_cast<int64_t>(kImageHeaderSize) + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto arrange = [&](FakePlatform& f) {
      f.add_dir("/opt/zantor");
      f.add_file(key_path, key).mode = 0600;
      f.add_file(state_path, encode_seal_state(key, path, 5)).mode = 0600;
      f.add_file(path, c.bytes).read_error_at = c.read_error_at;
    };
    // The reader itself, over the file at the image path.
    fake = FakePlatform();
    arrange(fake);
    FileKind kind = FileKind::kMissing;
    int err = 0;
    std::unique_ptr<InputFile> file = fake.open_regular(path, kind, err);
    ASSERT_TRUE(file);
    InputFileBytes bytes(*file);
    const std::string reader_key = c.keyed ? key : std::string();
    ImageReader reader(bytes, reader_key);
    ImageVerdict verdict = reader.begin();
    Image read;
    if (verdict == ImageVerdict::kSound) verdict = reader.read(read);
    const Said said = verdict == ImageVerdict::kForeign        ? Said::kForeign
                      : verdict == ImageVerdict::kOtherVersion ? Said::kOtherVersion
                      : verdict == ImageVerdict::kDamaged      ? Said::kDamaged
                      : verdict == ImageVerdict::kBrokenSeal   ? Said::kBrokenSeal
                      : verdict == ImageVerdict::kUnreadable   ? Said::kUnreadable
                      : c.keyed && !reader.header().sealed     ? Said::kNoSeal
                                                               : Said::kSound;
    EXPECT_EQ(c.said, said);
    file.reset();

    // The run's phases over the store: what it looks at, then what it loads.
    fake = FakePlatform();
    arrange(fake);
    std::string run_said;
    {
      RunPaths paths;
      paths.imagePath = path;
      paths.tempPath = "/opt/zantor/";
      ImageStore store(fake, fake, fake, fake);
      if (c.keyed) store.set_seal({key, state_path, path, "/etc/zantor.cfg"});
      Image previous;
      bool loaded = false;
      Status s = store.lock(paths);
      if (!s.failed()) s = checkimage(fake, store);
      if (!s.failed()) s = installimage(fake, store, previous, loaded);
      run_said = s.failed() ? s.text() : fake.output;
      if (c.said == Said::kSound) {
        EXPECT_EQ(read.entries.size(), previous.entries.size());
      }
    }
    EXPECT_EQ(words.at(said).first, run_said);

    // zantor-dump --check on the same bytes.
    fake = FakePlatform();
    arrange(fake);
    std::vector<std::string> args = {"--check", path};
    if (c.keyed) args.insert(args.begin() + 1, {"--key", key_path});
    const Result r = dump(args);
    EXPECT_EQ(words.at(said).second, r.err);
    EXPECT_EQ(said == Said::kSound ? 0 : 1, r.status);
  }
}

}  // namespace
}  // namespace zantor
