// Images with watched values, end to end: zantor-dump shows every stored value (text and
// JSON Lines, exact output), and an image whose extension is damaged is refused by
// zantor-dump --check and by zantor alike, and left as it was.
#include <string>
#include <vector>

#include "codec/formats.h"
#include "core/time.h"
#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

// Builds images in memory with watched values attached, writes them to disk with encode_image and
// runs the real programs over the files. One test gives three entries many, some and no values and
// compares the whole text and JSON Lines output of zantor-dump. The other damages the extension in
// several ways and expects both programs to refuse each file. In both, image.watch.reset() chooses
// the watch words first, add() then puts in the entries, and encoding comes after that.
class ImageExtensionTest : public TempDirTest {
 protected:
  // Adds an entry named `name` with watched values `v`.
  void add(Image& image, std::string_view name, const Watched& v) {
    image.entries.push_back(testing::entry(image.names, name, 7));  // 2024-12-01T13:30:14Z
    // append() takes no name, so values belong to entries by position: each entry needs one append
    // in the same order, even when `v` holds nothing.
    ASSERT_TRUE(image.watch.append(v));
  }
};

TEST_F(ImageExtensionTest, ZantorDumpShowsEveryStoredValue) {
  Image image;
  // Every word but SHA-512 is chosen, and the 32 bytes of `hash` are shown as sha256 below.
  image.watch.reset(kWatchAllWords & ~kWatchSha512);
  Watched full;
  full.have = kHaveStat | kHaveTarget | kHaveXattrs | kHaveLabel | kHaveHash;
  full.uid = 1000;
  full.gid = 100;
  full.mode = 0120777;
  full.device = 2049;
  // The largest 64-bit value has to come out as 18446744073709551615; printed as a signed number
  // it would be -1.
  full.inode = UINT64_MAX;
  full.links = 1;
  full.ctime_sec = 1733059815;
  full.ctime_nsec = 123456789;
  // The nanoseconds count forward from the negative second: -1 s + 999999999 ns is
  // 1969-12-31T23:59:59.999999999Z.
  full.mtime_sec = -1;
  full.mtime_nsec = 999999999;
  // 5 * 2^32 = 21474836480; cut to 32 bits it would be 0.
  full.size = 5ull << 32;
  full.target = "../a\nb\xff";
  full.label = "system_u:object_r:bin_t:s0";
  for (size_t i = 0; i < 32; ++i) full.xattr_digest[i] = static_cast<unsigned char>(i);
  for (size_t i = 0; i < 32; ++i) full.hash[i] = static_cast<unsigned char>(0xf0 + i % 16);
  Watched plain;
  // Target, label and hash are not marked as held, so the text leaves out their lines and JSON
  // gives null. The owner, ctime and size are not set here but count as held, so they show as zero
  // and 1970-01-01.
  plain.have = kHaveStat | kHaveXattrs;
  plain.mode = 0104755;
  plain.device = 1;
  plain.inode = 2;
  plain.links = 3;
  plain.mtime_sec = 253402300800;  // 10000-01-01
  plain.mtime_nsec = 5;
  plain.xattr_digest.fill(0xab);
  add(image, "/t/link\x1b", full);
  add(image, "/t/plain", plain);
  add(image, "/t/z", Watched());
  write_bytes(path("z.idx"), encode_image(image, false));

  const std::string digest = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string hash = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const std::string ab = std::string(64, 'a');
  std::string ab_digest;
  for (int i = 0; i < 32; ++i) ab_digest += "ab";
  RunResult r = run_dump({"z.idx"}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "         7  2024-12-01T13:30:14Z  -     -         /t/link\\033\n"
      "    owner 1000:100\n"
      "    mode 120777\n"
      "    inode 18446744073709551615 device 2049 links 1\n"
      "    ctime 2024-12-01T13:30:15.123456789Z\n"
      "    mtime 1969-12-31T23:59:59.999999999Z\n"
      "    size 21474836480\n"
      "    target ../a\\012b\xff\n"
      "    xattrs " + digest + "\n"
      "    label system_u:object_r:bin_t:s0\n"
      "    sha256 " + hash + "\n"
      "         7  2024-12-01T13:30:14Z  -     -         /t/plain\n"
      "    owner 0:0\n"
      "    mode 104755\n"
      "    inode 2 device 1 links 3\n"
      "    ctime 1970-01-01T00:00:00.000000000Z\n"
      "    mtime 10000-01-01T00:00:00.000000005Z\n"
      "    size 0\n"
      "    xattrs " + ab_digest + "\n"
      "         7  2024-12-01T13:30:14Z  -     -         /t/z\n",
      r.out);

  r = run_dump({"--json", "z.idx"}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // The middle that all three JSON lines share: it closes the path string begun before it and ends
  // inside the open watched object.
  const std::string entry =
      R"(","size":7,"time":"2024-12-01T13:30:14Z","attributes":"","crc":null,"watched":{)";
  EXPECT_EQ(
      R"({"file":"z.idx","section":"image","path":"/t/link\u001b)" + entry +
          R"("uid":1000,"gid":100,"mode":"120777",)"
          R"("device":2049,"inode":18446744073709551615,"links":1,)"
          R"("ctime":"2024-12-01T13:30:15.123456789Z","mtime":"1969-12-31T23:59:59.999999999Z",)"
          R"("size64":21474836480,"target":"../a\nb\udcff","target_base64":"Li4vYQpi/w==",)"
          R"("xattrs":")" + digest + R"(","selinux":"system_u:object_r:bin_t:s0",)"
          R"("sha256":")" + hash + "\"}}\n" +
          R"({"file":"z.idx","section":"image","path":"/t/plain)" + entry +
          R"("uid":0,"gid":0,"mode":"104755",)"
          R"("device":1,"inode":2,"links":3,)"
          R"("ctime":"1970-01-01T00:00:00.000000000Z","mtime":"10000-01-01T00:00:00.000000005Z",)"
          R"("size64":0,"target":null,"xattrs":")" + ab_digest + R"(","selinux":null,)"
          R"("sha256":null}})"
          "\n" +
          R"({"file":"z.idx","section":"image","path":"/t/z)" + entry +
          R"("uid":null,"gid":null,"mode":null,"device":null,"inode":null,"links":null,)"
          R"("ctime":null,"mtime":null,"size64":null,)"
          R"("target":null,"xattrs":null,"selinux":null,"sha256":null}})"
          "\n",
      r.out);

  r = run_dump({"--check", "z.idx"}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out + r.err);

  // The same entries without watched values are shown as they always were.
  image.watch.reset(0);
  write_bytes(path("bare.idx"), encode_image(image, false));
  r = run_dump({"--json", "bare.idx"}, dir_);
  EXPECT_EQ(0, r.status) << r.err;
  // The key itself must be absent, unlike /t/z above, whose watched object is there and holds
  // nulls.
  EXPECT_EQ(std::string::npos, r.out.find("watched")) << r.out;
}

TEST_F(ImageExtensionTest, DamagedExtensionIsRefusedByBothProgramsAndLeftUntouched) {
  make_dirs(path("t"));
  write_bytes(path("t/a"), "a");
  Image image;
  image.watch.reset(kWatchOwner | kWatchMode | kWatchTarget);
  Watched link;
  link.have = kHaveStat | kHaveTarget;
  link.target = "a";
  add(image, path("t/a"), link);
  add(image, path("t/b"), Watched());
  const std::string good = encode_image(image, false);
  // Encoding the entries alone gives the length of the part before the extension, so `ext` is the
  // offset of the extension's first byte in `good`.
  const size_t ext = encode_image(image.entries).size();

  std::vector<std::pair<std::string, std::string>> damaged;
  // The first cut keeps everything before the extension and none of it, and must be refused too;
  // the last cut lacks a single byte.
  for (size_t length = ext; length < good.size(); ++length)
    damaged.emplace_back("cut to " + std::to_string(length), good.substr(0, length));
  std::string flipped = good;
  flipped[ext + 8] ^= 0x40;  // a word no run chooses
  damaged.emplace_back("a flipped byte in the extension's header", flipped);
  std::string count = good;
  // The image has two entries, so a count of 3 contradicts them while the file keeps its length.
  count.replace(ext + 16, 4, testing::le32(3));
  damaged.emplace_back("a wrong record count", count);
  damaged.emplace_back("a byte after the extension", good + "x");

  const std::string cfg = config("SCAN " + path("t") + "/*\nDBNAME " + path("z.idx") + "\n");
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    write_bytes(path("z.idx"), bytes);
    RunResult r = run_dump({"--check", "z.idx"}, dir_);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zantor-dump: z.idx: damaged image file (cut short or inconsistent)\n", r.err);
    r = run_zantor({cfg}, dir_);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(
        r.out.ends_with(" is a damaged zantor database.  Delete it or restore it from a backup."))
        << r.out;
    // Compared after both programs have run, so a change made by either one shows.
    EXPECT_EQ(bytes, read_bytes(path("z.idx")));
  }

  // The image as written loads: zantor takes it as the previous image.
  write_bytes(path("z.idx"), good);
  // The same configuration with undamaged bytes is accepted, which shows that the refusals above
  // came from the damage.
  EXPECT_EQ(0, run_dump({"--check", "z.idx"}, dir_).status);
  RunResult r = run_zantor({cfg}, dir_);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Loading previous image...")) << r.out;
}

}  // namespace
}  // namespace zantor::e2e
