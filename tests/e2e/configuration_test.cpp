// A configuration taken whole or not at all: a slip in it, a file the run would write over
// one of its own, or a tree that is not there ends the run before anything changes, and
// --check-config reads it without touching anything.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "e2e_util.h"

namespace zantor::e2e {
namespace {

const std::string kErrors = "\nThe configuration has errors; nothing was scanned.";

class ConfigurationTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    make_dirs(path("db"));
    make_dirs(path("out"));
    make_dirs(path("tree"));
    make_dirs(path("mnt/photos"));
    write_bytes(path("tree/a.txt"), "a");
    write_bytes(path("mnt/photos/p.jpg"), "p");
    image = path("db/zantor.idx");
  }
  // The sound configuration: five lines.
  std::string sound() const {
    return "DBNAME " + image + "\nSCAN " + path("tree") + "/*\nSCAN " + path("mnt/photos") +
           "/*\nREPORT " + path("out/report.txt") + "\nJSONREPORT " + path("out/run.json") + "\n";
  }
  // Every file a run writes, and the image, as they are now.
  std::map<std::string, std::string> written() const {
    std::map<std::string, std::string> files;
    for (const char* name : {"db/zantor.idx", "out/report.txt", "out/run.json", "diffdata.znt"})
      files[name] = read_bytes(path(name));
    return files;
  }
  std::string loading() const {
    return kBanner + "Loading configuration file " + path("zantor.cfg") + "...\n";
  }

  std::string image;
};

TEST_F(ConfigurationTest, AFileTheRunWritesThatIsItsOwnIsRefusedWithItsLine) {
  ASSERT_EQ(0, run_zantor({config(sound())}, dir_).status);
  ASSERT_EQ(0, ::symlink(image.c_str(), path("image-link").c_str()));
  ASSERT_EQ(0, ::symlink(path("db").c_str(), path("db-link").c_str()));
  ASSERT_EQ(0, ::symlink(path("zantor.cfg").c_str(), path("cfg-link").c_str()));
  const std::string lock = image + ".lock";
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"REPORT " + image, "REPORT is the image file"},
      {"REPORT " + lock, "REPORT is the image's lock file"},
      {"REPORT " + path("zantor.cfg"), "REPORT is the configuration file"},
      {"REPORT " + path("image-link"), "REPORT is the image file"},
      {"REPORT " + path("db-link/../db-link/./zantor.idx.lock"), "REPORT is the image's lock file"},
      {"JSONREPORT " + image, "JSONREPORT is the image file"},
      {"JSONREPORT " + lock, "JSONREPORT is the image's lock file"},
      {"JSONREPORT " + path("cfg-link"), "JSONREPORT is the configuration file"},
      {"DBNAME diffdata.znt", "DBNAME is the change data file diffdata.znt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto before = written();
    const std::string text = sound() + c.line + "\n";
    RunResult r = run_zantor({config(text)}, dir_);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(loading() + "\aLine 6: " + c.message + ": '" + c.line + "'\n" + kErrors, r.out);
    EXPECT_EQ(before, written());
    EXPECT_EQ(text, read_bytes(path("zantor.cfg")));
    EXPECT_FALSE(file_exists(path("diffdata.znt.lock")));

    // The line mended, the run goes ahead.
    RunResult mended = run_zantor({config(sound())}, dir_);
    EXPECT_EQ(0, mended.status) << mended.out;
  }
}

TEST_F(ConfigurationTest, ASlipOrAMissingTreeChangesNoFileAndTheNextRunListsOnlyRealChanges) {
  struct Case {
    const char* what;
    std::function<std::string()> config;  // the slip
    std::function<void()> arrange, mend;
    std::string tail;
  } cases[] = {
      {"unknown directive",
       [&] {
         return "DBNAME " + image + "\nSCAN " + path("tree") + "/*\nSACN " + path("mnt/photos") +
                "/*\n";
       },
       [] {}, [] {},
       "\aLine 3: Unknown configuration directive 'SACN " + path("mnt/photos") + "/*'\n" + kErrors},
      {"refused SCAN line", [&] { return sound() + "SCAN:photos\n"; }, [] {}, [] {},
       "\aLine 6: SCAN needs a directory ending in '/': 'SCAN:photos'\n" + kErrors},
      {"missing SCAN directory", [&] { return sound() + "SCAN " + path("tree2") + "/*\n"; },
       [] {}, [] {},
       "Building current image...\nScanning \nSCAN directory cannot be read: " + path("tree2") +
           "/ (No such file or directory)\nA SCAN directory could not be read; the image is left "
           "as it was."},
      {"an empty mount point", [&] { return sound(); },
       [&] { ASSERT_EQ(0, ::rename(path("mnt/photos").c_str(), path("stash").c_str())); },
       [&] { ASSERT_EQ(0, ::rename(path("stash").c_str(), path("mnt/photos").c_str())); },
       "Building current image...\nScanning \nSCAN directory cannot be read: " +
           path("mnt/photos") +
           "/ (No such file or directory)\nA SCAN directory could not be read; the image is "
           "left as it was."},
      {"a removed directory", [&] { return sound(); },
       [&] {
         ASSERT_EQ(0, ::rename(path("tree").c_str(), path("stash").c_str()));
       },
       [&] { ASSERT_EQ(0, ::rename(path("stash").c_str(), path("tree").c_str())); },
       "Building current image...\nScanning \nSCAN directory cannot be read: " + path("tree") +
           "/ (No such file or directory)\nA SCAN directory could not be read; the image is left "
           "as it was."},
  };
  // Two complete runs: every file the run writes holds something.
  ASSERT_EQ(0, run_zantor({config(sound())}, dir_).status);
  write_bytes(path("tree/b.txt"), "b");
  ASSERT_EQ(0, run_zantor({config(sound())}, dir_).status);
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string added = path("tree/new" + std::to_string(k++) + ".txt");
    write_bytes(added, "new");  // a real change meanwhile
    const auto before = written();
    ASSERT_NE("", before.at("out/report.txt"));
    c.arrange();
    RunResult slip = run_zantor({config(c.config())}, dir_);
    EXPECT_EQ(1, slip.status);
    EXPECT_EQ("", slip.err);
    EXPECT_TRUE(slip.out.ends_with(c.tail)) << slip.out;
    EXPECT_EQ(before, written());

    c.mend();
    RunResult next = run_zantor({config(sound())}, dir_);
    EXPECT_EQ(0, next.status) << next.out;
    EXPECT_EQ(1u, count_of(next.out, "  Added: ")) << next.out;
    EXPECT_NE(std::string::npos, next.out.find("  Added: " + added)) << next.out;
    EXPECT_EQ(0u, count_of(next.out, "Deleted: ") + count_of(next.out, "Changed: ")) << next.out;
  }
}

TEST_F(ConfigurationTest, CheckConfigReadsTheConfigurationOnlyAndCreatesNothing) {
  struct Case {
    const char* what;
    std::string text;
    int status;
    std::string out;
  } cases[] = {
      {"sound", sound(), 0,
       "Checking configuration file " + path("zantor.cfg") + "...\nThe configuration is sound.\n"},
      {"broken",
       "DBNAME " + image + "\nSACN " + path("tree") + "/*\nSCAN " + path("mnt") +
           "\nREPORT " + image + ".lock\n",
       1,
       "Checking configuration file " + path("zantor.cfg") + "...\n"
       "\aLine 2: Unknown configuration directive 'SACN " + path("tree") + "/*'\n"
       "Line 3: " + path("mnt") + " is a directory; probably meant 'SCAN " + path("mnt") + "/*'\n"
       "\aLine 4: REPORT is the image's lock file: 'REPORT " + image + ".lock'\n"
       "The configuration has errors.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = config(c.text);
    const auto top = list_dir(dir_);
    RunResult r = run_zantor({"--check-config", at}, dir_);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(top, list_dir(dir_));
    EXPECT_EQ(std::vector<std::string>{}, list_dir(path("db")));
    EXPECT_EQ(std::vector<std::string>{}, list_dir(path("out")));
  }
  // Slips that a run would pass over: a tree that is not there (which ends a run after its
  // walk), an EXCLUDE line that names a directory, a CRCSCAN line without a pattern.
  {
    const std::string at =
        config("DBNAME " + image + "\nSCAN " + path("tree") + "/*\nSCAN " + path("gone") +
               "/*\nEXCLUDE " + path("mnt/photos") + "\nCRCSCAN\n");
    RunResult r = run_zantor({"--check-config", at}, dir_);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Checking configuration file " + path("zantor.cfg") +
                  "...\n"
                  "Line 4: " +
                  path("mnt/photos") + " is a directory; probably meant 'EXCLUDE " +
                  path("mnt/photos") +
                  "/*'\n"
                  "\aLine 5: CRCSCAN needs a pattern: 'CRCSCAN'\n"
                  "\aSCAN directory cannot be read: " +
                  path("gone") +
                  "/ (No such file or directory)\n"
                  "The configuration has errors.\n",
              r.out);
    EXPECT_EQ(std::vector<std::string>{}, list_dir(path("db")));
  }
  RunResult missing = run_zantor({"--check-config", "@" + path("none.cfg")}, dir_);
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("Checking configuration file " + path("none.cfg") +
                "...\n\nError #2 (No such file or directory) on configuration file loading\n",
            missing.out);
}

TEST_F(ConfigurationTest, AnEmptyConfigurationPathNamesNoFile) {
  const std::string error = "\nError #2 (No such file or directory) on configuration file loading";
  RunResult run = run_zantor({"@"}, dir_);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kBanner + "Loading configuration file ...\n" + error, run.out);
  RunResult check = run_zantor({"--check-config", "@"}, dir_);
  EXPECT_EQ(1, check.status);
  EXPECT_EQ("Checking configuration file ...\n" + error + "\n", check.out);
  EXPECT_EQ(std::vector<std::string>{}, list_dir(path("db")));
}

TEST_F(ConfigurationTest, AnOutputAtADescriptorOfTheProcessIsRefusedWithItsLine) {
  ASSERT_EQ(0, run_zantor({config(sound())}, dir_).status);
  const std::string lock = image + ".lock";
  const std::string refused =
      " is a file descriptor other than standard output or standard "
      "error: '";
  // At run time, a descriptor of the program's own: the image's lock, the image, a SCAN
  // directory.
  for (const std::string line :
       {"REPORT /dev/fd/3", "REPORT /dev/fd/5", "JSONREPORT /dev/fd/4", "EVENTLOG /proc/self/fd/3",
        "REPORT /proc/self/fd/6", "JSONREPORT /dev/stdin", "REPORT /proc/1/fd/1"}) {
    SCOPED_TRACE(line);
    const std::string at =
        config("DBNAME " + image + "\nSCAN " + path("tree") + "/*\n" + line + "\n");
    const std::string message =
        "\aLine 3: " + line.substr(0, line.find(' ')) + refused + line + "'\n";
    RunResult check = run_zantor({"--check-config", at}, dir_);
    EXPECT_EQ(1, check.status);
    EXPECT_EQ("Checking configuration file " + path("zantor.cfg") + "...\n" + message +
                  "The configuration has errors.\n",
              check.out);
    const auto before = written();
    const std::string lock_bytes = read_bytes(lock);
    RunResult r = run_zantor({at}, dir_);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(loading() + message + kErrors, r.out);
    EXPECT_EQ(before, written());
    EXPECT_EQ(lock_bytes, read_bytes(lock));
  }
  // Standard output and standard error, by any of their names, are written as before.
  for (const std::string line :
       {"JSONREPORT /dev/stdout", "JSONREPORT /dev/fd/1", "EVENTLOG /proc/self/fd/1",
        "REPORT /dev/stderr", "REPORT /dev/fd/2"}) {
    SCOPED_TRACE(line);
    const std::string at =
        config("DBNAME " + image + "\nSCAN " + path("tree") + "/*\n" + line + "\n");
    RunResult check = run_zantor({"--check-config", at}, dir_);
    EXPECT_EQ(0, check.status) << check.out;
    RunResult r = run_zantor({at}, dir_);
    EXPECT_EQ(0, r.status) << r.out;
    if (line.find("stdout") != std::string::npos || line.find("/1") != std::string::npos) {
      EXPECT_NE(std::string::npos, r.out.find("\"program\":\"zantor\"")) << r.out;
    } else {
      EXPECT_NE(std::string::npos, r.err.find("file change report")) << r.err;
    }
  }
}

}  // namespace
}  // namespace zantor::e2e
