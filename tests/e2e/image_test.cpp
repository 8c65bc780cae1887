// The image file end to end: its exact bytes, what happens to damaged or foreign
// files at the image path, and checksums of real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

using testing::image_header;
using testing::le32;

// Runs zantor on a small tree and checks the image it writes, down to the byte where the content
// is known, and how it treats what already lies at the image path. The tests put files under t/ or
// something at db/zantor.idx, call run_with(), then look at the exit status, the output and what
// is on disk. They rely on this layout: an 82-byte header with the index of the last record,
// records of 17 bytes, then the names, each after a byte with its length.
const std::string kDamaged = " is a damaged zantor database.  Delete it or restore it from a backup.";

class ImageTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The image lives outside the scanned tree t, so neither it nor its lock file turns up among
    // the scanned files.
    make_dirs(path("db"));
    make_dirs(path("t"));
    image = path("db/zantor.idx");
  }
  // `extra` is added as further configuration lines, so it has to end with a newline of its own,
  // as in "CRCSCAN *\n".
  RunResult run_with(const std::string& extra = "") {
    return run_zantor({config("DBNAME " + image + "\nSCAN " + path("t") + "/*\n" + extra)}, dir_);
  }
  // The image's directory holds the image and its lock file and nothing else: no
  // temporary file is left.
  void expect_no_leftovers() {
    std::vector<std::string> names = list_dir(path("db"));
    EXPECT_TRUE(names == std::vector<std::string>{"zantor.idx.lock"} ||
                names == (std::vector<std::string>{"zantor.idx", "zantor.idx.lock"}))
        << ::testing::PrintToString(names);
  }
  std::string image;
};

TEST_F(ImageTest, EmptyTreeGivesAnImageOfTheHeaderAlone) {
  RunResult r = run_with();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nSorting...\nNew image created.\n")) << r.out;
  // The header holds the index of the last record, not a count: -1 stands for no records, 2 for
  // three.
  EXPECT_EQ(image_header(-1), read_bytes(image));

  r = run_with();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nSorting...\nLoading previous image...\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("New image created.")) << r.out;
  EXPECT_EQ(image_header(-1), read_bytes(image));
  expect_no_leftovers();
}

TEST_F(ImageTest, RecordsAndNamesInCompareOrderWithChecksums) {
  make_dirs(path("t/a/b"));
  write_bytes(path("t/a/b.txt"), "hello");
  write_bytes(path("t/a/b/c.txt"), "x");
  write_bytes(path("t/a/b/other.dat"), "not checksummed");
  for (const char* f : {"t/a/b.txt", "t/a/b/c.txt", "t/a/b/other.dat"}) {
    ::chmod(path(f).c_str(), 0644);
    // Set after the content is written, since writing would move the time again.
    set_mtime(path(f), 1700000000);  // 2023-11-14 22:13:20
  }
  RunResult r = run_with("CRCSCAN *.txt\n");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\nSorting...\nCalculating CRC data...\nScanning \nNew image created.\n"))
      << r.out;

  // Two little-endian 16-bit words in the DOS format. Time 0xb1aa is 22 << 11 | 13 << 5 | 20 / 2,
  // in steps of two seconds; date 0x576e is (2023 - 1980) << 9 | 11 << 5 | 14.
  const std::string stamp = "\xaa\xb1\x6e\x57";  // time 22:13:20, date 2023-11-14
  // Names compare byte by byte: '.' (0x2e) sorts before '/' (0x2f), so b.txt comes before what is
  // in the directory b.
  const std::string names[] = {path("t/a/b.txt"), path("t/a/b/c.txt"), path("t/a/b/other.dat")};
  std::string want = image_header(2);
  // One record is 4 + 4 + 4 + 4 + 1 = 17 bytes, with the size at offset 8, the CRC-32 at 12 and
  // the attributes at 16. Bit 0x80 tells that a checksum was taken; other.dat does not match
  // *.txt, so it has neither the bit nor a checksum.
  want += le32(0) + stamp + le32(5) + le32(0x3610a686) + '\x80';
  want += le32(0) + stamp + le32(1) + le32(0x8cdc1683) + '\x80';
  want += le32(0) + stamp + le32(15) + le32(0) + '\0';
  for (const std::string& n : names) want += static_cast<char>(n.size()) + n;
  EXPECT_EQ(want, read_bytes(image));
  expect_no_leftovers();
}

TEST_F(ImageTest, FilesOpenForWritingGetNoChecksumAndTheirLineAndFifosAreNotRead) {
  write_bytes(path("t/busy.log"), "being written");
  write_bytes(path("t/quiet.log"), "resting");
  // The FIFO has no writer, so a program that opened it for reading in the usual way would wait
  // and the run would not end.
  ASSERT_EQ(0, ::mkfifo(path("t/pipe.log").c_str(), 0600));
  // The descriptor stays open while the program runs, and nothing is written through it: being
  // open for writing is enough to keep the file from being checksummed.
  int writer = ::open(path("t/busy.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  RunResult r = run_with("CRCSCAN *\n");
  ::close(writer);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("Calculating CRC data...\nScanning \nNot checksummed (held open for "
                       "writing): " +
                       path("t/busy.log") + "\nNew image created.\n"))
      << r.out;
  std::string bytes = read_bytes(image);
  // Makes sure that the header and three records are there before the lambdas below index into
  // them.
  ASSERT_GE(bytes.size(), 82u + 3 * 17);
  // Records in name order: busy.log, pipe.log, quiet.log.
  auto attrib = [&](int k) { return static_cast<unsigned char>(bytes[82 + 17 * k + 16]); };
  auto crc = [&](int k) { return bytes.substr(82 + 17 * k + 12, 4); };
  EXPECT_EQ(0, attrib(0) & 0x80);
  EXPECT_EQ(le32(0), crc(0));
  EXPECT_EQ(0, attrib(1) & 0x80);
  EXPECT_EQ(0x80, attrib(2) & 0x80);
}

TEST_F(ImageTest, ForeignAndOtherVersionFilesAtTheImagePath) {
  write_bytes(image, "just some text\n");
  RunResult r = run_with();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("...\n" + image +
                              " is not a zantor database.  Correct your configuration."))
      << r.out;
  // The refusal comes before the tree is scanned.
  EXPECT_EQ(std::string::npos, r.out.find("Building current image")) << r.out;
  EXPECT_EQ("just some text\n", read_bytes(image));

  std::string old = image_header(-1);
  // Only the last digit of the version differs, so the file is recognised as an image of another
  // version; unlike foreign text, it is deleted and replaced, and the run succeeds.
  old[11] = '8';  // "0.9.8"
  write_bytes(image, old);
  r = run_with();
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(image + " from wrong version -- deleted.\nBuilding"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("New image created.\n")) << r.out;
  EXPECT_EQ(image_header(-1), read_bytes(image));
  expect_no_leftovers();
}

TEST_F(ImageTest, DamagedImagesEndTheRunAndStayUntouched) {
  // A record of zeros is enough here, because the cases differ in the record count, the lengths
  // and the names. For example, image_header(2) announces 3 * 17 = 51 bytes of records, and two
  // records give only 34.
  const std::string rec(17, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool before_scan;  // refused by the header check, before anything is written
  } cases[] = {
      {"magic alone", std::string("ZANTOR\0", 7), true},
      {"shorter than the header", image_header(-1).substr(0, 60), true},
      {"last index -2", image_header(-2), true},
      {"shorter than its records", image_header(2) + rec + rec, false},
      {"last index 0x7fffffff", image_header(0x7fffffff) + rec, false},
      {"names section missing", image_header(1) + rec + rec, false},
      {"last name cut short", image_header(1) + rec + rec + "\x02/a\x05/b", false},
      {"bytes after the last name", image_header(0) + rec + "\x02/a" + "\n", false},
      {"names out of order", image_header(1) + rec + rec + "\x02/b\x02/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(image, c.bytes);
    RunResult r = run_with();
    EXPECT_EQ(1, r.status);
    // The line before the message shows how far the run got: a bad header is refused at the start,
    // while bad records or names are found only when the previous image is loaded, after the scan.
    EXPECT_TRUE(r.out.ends_with((c.before_scan ? "...\n" : "Loading previous image...\n") +
                                image + kDamaged))
        << r.out;
    EXPECT_EQ(c.bytes, read_bytes(image));
    expect_no_leftovers();
  }
}

TEST_F(ImageTest, OddButReadableImagesLoad) {
  write_bytes(path("t/f"), "");
  const std::string rec(17, '\0');
  // Reserved and spare bytes are not looked at; equal names may follow each other.
  std::string odd = image_header(2) + rec + rec + rec + "\x02/a\x02/a\x02/b";
  odd[13] = 'R';
  odd[40] = 'S';
  write_bytes(image, odd);
  RunResult r = run_with();
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Loading previous image...\nComparing...\n")) << r.out;
  // The new image holds one record and one name, for t/f; the old entries /a and /b are not
  // carried over.
  EXPECT_EQ(82u + 17 + 1 + path("t/f").size(), read_bytes(image).size());
}

TEST_F(ImageTest, NoRegularFileAtTheImagePathIsTakenForAnImage) {
  // A FIFO is not opened (it would wait for a writer); a directory or a device is
  // nothing the program may replace.
  const std::string refused = " is not a zantor database.  Correct your configuration.";
  ASSERT_EQ(0, ::mkfifo(image.c_str(), 0600));
  RunResult r = run_with();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("...\n" + image + refused)) << r.out;
  ::unlink(image.c_str());

  make_dirs(image);
  r = run_with();
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.out.ends_with("...\n" + image + refused)) << r.out;
  // Nothing was created inside the directory either.
  EXPECT_TRUE(list_dir(image).empty());
  ::rmdir(image.c_str());

  // Through a symbolic link, the target is what is looked at.
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  ASSERT_EQ(0, ::symlink(path("fifo").c_str(), image.c_str()));
  r = run_with();
  EXPECT_EQ(1, r.status);
  // The message names the link's target, not the configured path.
  EXPECT_TRUE(r.out.ends_with("...\n" + path("fifo") + refused)) << r.out;
  ::unlink(image.c_str());
}

TEST_F(ImageTest, ImagePathThatIsASymbolicLinkKeepsItsLinkAndItsTargetIsReplaced) {
  // A relative link, resolved against the link's own directory; the target is missing
  // on the first run.
  make_dirs(path("store"));
  ASSERT_EQ(0, ::symlink("../store/real.idx", image.c_str()));
  write_bytes(path("t/f"), "x");
  RunResult r = run_with();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("New image created.")) << r.out;
  // A second file gives the next run a change to report, and its image has to replace the target
  // through the link.
  write_bytes(path("t/g"), "y");
  r = run_with();
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Comparing...\n  Added: " + path("t/g"))) << r.out;

  // readlink() adds no terminating zero, so the buffer starts zeroed and its last byte is kept out
  // of reach.
  char target[256] = {};
  ASSERT_GT(::readlink(image.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("../store/real.idx", target);
  // The lock and the temporary files live beside the target.
  EXPECT_EQ((std::vector<std::string>{"real.idx", "real.idx.lock"}), list_dir(path("store")));
  EXPECT_EQ(std::vector<std::string>{"zantor.idx"}, list_dir(path("db")));
  std::string bytes = read_bytes(path("store/real.idx"));
  // Both paths have the same length, so the two names take twice the bytes of t/f and its length
  // byte.
  EXPECT_EQ(82u + 2 * 17 + 2 * (1 + path("t/f").size()), bytes.size());
}

}  // namespace
}  // namespace zantor::e2e
