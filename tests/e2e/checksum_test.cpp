// Checksums end to end: a file of many names is read once, as the bytes the run read
// show, and every name gets the file's checksum; a system call filter that refuses
// openat2 costs no checksum; a file held open for writing keeps its last verified one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "codec/crc32.h"
#include "e2e_util.h"
#include "util/file_bytes.h"

namespace zantor::e2e {
namespace {

class ChecksumTest : public TempDirTest {};

// What /proc says the process `pid` has read (the "rchar" line of its io file), read
// while it is a zombie that has not yet been reaped; -1 when the system does not say.
long long bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

TEST_F(ChecksumTest, AFileOfManyNamesIsReadOnceAndEveryNameGetsItsChecksum) {
  make_dirs(path("db"));
  make_dirs(path("t/a"));
  make_dirs(path("t/b"));
  constexpr size_t kSize = 4 * 1048576 + 3;
  const std::string bytes = testing::pseudo_random_bytes(kSize, 7);
  write_bytes(path("t/a/file"), bytes);
  for (int i = 0; i < 1600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t/%s/link%04d", i % 2 == 0 ? "a" : "b", i);
    ASSERT_EQ(0, ::link(path("t/a/file").c_str(), path(name).c_str())) << name;
  }
  const std::string cfg =
      config("DBNAME " + path("db/zantor.idx") + "\nSCAN " + path("t") + "/*\nCRCSCAN *\n");

  char out_name[] = "/tmp/zantor-e2e-out-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  ASSERT_GE(out_fd, 0);
  ::unlink(out_name);
  const pid_t pid = spawn_program(ZANTOR_BINARY, {cfg}, dir_, out_fd, out_fd);
  siginfo_t info{};
  ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
  const long long read = bytes_read_by(pid);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ::lseek(out_fd, 0, SEEK_SET);
  std::string out(1 << 16, '\0');
  out.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(out_fd, out.data(), out.size()))));
  ::close(out_fd);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  // Once: 1,601 names read one by one would be 1,601 times the file.
  if (read >= 0) {
    EXPECT_GE(read, static_cast<long long>(kSize));
    EXPECT_LT(read, static_cast<long long>(2 * kSize));
  } else {
    std::fprintf(stderr, "Note: /proc/PID/io is not available; bytes read not checked\n");
  }

  // Every record holds the file's checksum.
  const std::string image = read_bytes(path("db/zantor.idx"));
  ASSERT_GT(image.size(), 82u + 17u * 1601u);
  EXPECT_EQ(testing::le32(1600), image.substr(14, 4));
  const std::string crc = testing::le32(crc32_update(0, bytes.data(), bytes.size()));
  for (size_t i = 0; i < 1601; ++i) {
    const std::string record = image.substr(82 + 17 * i, 17);
    ASSERT_EQ(crc, record.substr(12, 4)) << i;
    ASSERT_EQ('\x80', record[16] & '\x80') << i;
  }
}

// Where a filter answers openat2 with EPERM (systemd's SystemCallErrorNumber=EPERM for a
// call its allow-list does not know, container profiles) or ENOSYS (a kernel without
// it), every file is opened one directory at a time instead: each still gets its
// checksum, and an edit that keeps the size and time is listed.
TEST_F(ChecksumTest, OpenatTwoRefusedByAFilterCostsNoChecksum) {
#ifndef SYS_openat2
  GTEST_SKIP() << "this system has no openat2";
#else
  for (int refused : {EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refused));
    const std::string top = path(std::to_string(refused));
    make_dirs(top + "/db");
    make_dirs(top + "/t/deep/er");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"t/a", "alpha"}, {"t/deep/b", "bravo"}, {"t/deep/er/c", "charlie"}};
    for (const auto& [name, bytes] : files) {
      write_bytes(top + "/" + name, bytes);
      set_mtime(top + "/" + name, 1700000000);
    }
    const std::string cfg =
        config("DBNAME " + top + "/db/zantor.idx\nSCAN " + top + "/t/*\nCRCSCAN *\n",
               std::to_string(refused) + ".cfg");
    const auto run = [&] {
      return run_program(ZANTOR_REFUSE_SYSCALL,
                         {std::to_string(refused), std::to_string(SYS_openat2), ZANTOR_BINARY, cfg},
                         dir_);
    };
    RunResult r = run();
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Not checksummed")) << r.out;
    // Records in name order, each with its file's checksum.
    const std::string image = read_bytes(top + "/db/zantor.idx");
    ASSERT_GE(image.size(), 82u + 17 * files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].first);
      const std::string record = image.substr(82 + 17 * i, 17);
      EXPECT_EQ(testing::le32(crc32_update(0, files[i].second.data(), files[i].second.size())),
                record.substr(12, 4));
      EXPECT_EQ('\x80', record[16] & '\x80');
    }

    write_bytes(top + "/t/deep/er/c", "CHARLIE");
    set_mtime(top + "/t/deep/er/c", 1700000000);
    r = run();
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(1u, count_of(r.out, "Changed: " + top + "/t/deep/er/c ")) << r.out;
  }
#endif
}

// Files held open for writing cannot be read for their checksums: each name has its line
// after the checksum pass's, in the console, the report and the JSON report, and keeps its
// last verified checksum and hash, so the image is what the last run that read them wrote;
// that is no change. The first run that can read them again lists an edit made meanwhile
// that kept the size and time.
TEST_F(ChecksumTest, FilesHeldOpenForWritingKeepTheirLastVerifiedChecksumAndHash) {
  make_dirs(path("db"));
  make_dirs(path("t"));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a", "alpha"}, {"b", "bravo"}, {"l1", "linked"}};
  for (const auto& [name, bytes] : files) {
    write_bytes(path("t/" + name), bytes);
    set_mtime(path("t/" + name), 1700000000);
  }
  ASSERT_EQ(0, ::link(path("t/l1").c_str(), path("t/l2").c_str()));
  const std::string image = path("db/zantor.idx");
  const std::string cfg = config("DBNAME " + image + "\nSCAN " + path("t") +
                                 "/*\nCRCSCAN *\nHASH sha256\nCHANGESTATUS 3\nREPORT " +
                                 path("report.txt") + "\nJSONREPORT " + path("report.json") + "\n");
  const auto hold = [this](const std::string& name) {
    const int fd = ::open(path("t/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    return fd;
  };
  const auto lines = [this](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
      text += "\nNot checksummed (held open for writing): " + path("t/" + name);
    return text;
  };

  // A first run has nothing to keep: the line alone.
  int held = hold("b");
  RunResult r = run_zantor({cfg}, dir_);
  ::close(held);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Calculating CRC data...\nScanning " + lines({"b"}) +
                                          "\nNew image created.\n"))
      << r.out;
  r = run_zantor({cfg}, dir_);
  ASSERT_EQ(0, r.status) << r.out;  // b gains its checksum: no change
  const std::string verified = read_bytes(image);
  const RunResult dumped = run_dump({image}, dir_);
  ASSERT_EQ(0, dumped.status) << dumped.err;
  ASSERT_EQ(4u, count_of(dumped.out, "    sha256 ")) << dumped.out;

  // Same size, same time, new contents, while a writer holds each file open.
  write_bytes(path("t/b"), "BRAVO");
  write_bytes(path("t/l2"), "LINKED");
  for (const char* name : {"b", "l1"}) set_mtime(path("t/") + name, 1700000000);
  const int writers[] = {hold("b"), hold("l1")};
  r = run_zantor({cfg}, dir_);
  for (int fd : writers) ::close(fd);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("Calculating CRC data...\nScanning " + lines({"b", "l1", "l2"}) +
                       "\nLoading previous image...\nComparing...\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Exit OK - Errorlevel 0")) << r.out;
  EXPECT_EQ(verified, read_bytes(image));
  EXPECT_EQ(dumped.out, run_dump({image}, dir_).out);
  const std::string report = read_bytes(path("report.txt"));
  EXPECT_NE(std::string::npos,
            report.find("\nNot verified:\n\n" + lines({"b", "l1", "l2"}).substr(1) + "\n"))
      << report;
  const std::string json = read_bytes(path("report.json"));
  for (const char* name : {"b", "l1", "l2"})
    EXPECT_NE(std::string::npos,
              json.find("{\"path\":\"" + path("t/") + name +
                        "\",\"reason\":\"not checksummed\",\"error\":\"held open for writing\"}"))
        << json;

  // Readable again: the contents tell, hash and checksum alike.
  r = run_zantor({cfg}, dir_);
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Not checksummed")) << r.out;
  for (const char* name : {"b", "l1", "l2"})
    EXPECT_EQ(1u, count_of(r.out, "Changed: " + path("t/") + name + " ")) << r.out;
  EXPECT_EQ(3u, count_of(r.out, "    sha256 changed\n")) << r.out;
}

}  // namespace
}  // namespace zantor::e2e
