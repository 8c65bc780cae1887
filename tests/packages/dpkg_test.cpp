// The dpkg database read for the owners of a few paths, against the fake platform: the
// status file, the file lists and digests, the diversions, the merged-/usr spellings, and
// damaged files, each named, hiding only what it would have said.
#include "packages/dpkg.h"

#include <gtest/gtest.h>

#include "fake/fake_platform.h"

namespace zantor {
namespace {

using testing::FakePlatform;

constexpr const char* kFooSum = "0123456789abcdef0123456789abcdef";
constexpr const char* kConfSum = "fedcba9876543210fedcba9876543210";
constexpr const char* kDivSum = "11111111111111111111111111111111";

class DpkgOwners : public ::testing::Test {
 protected:
  DpkgOwners() {
    fake.add_file("/r/var/lib/dpkg/status",
                  "Package: foo\nStatus: install ok installed\nArchitecture: amd64\n"
                  "Version: 2.0\nConffiles:\n /etc/foo.conf " + std::string(kConfSum) +
                      "\n /etc/old.conf " + kConfSum + " obsolete\nDescription: x\n y\n\n"
                      "Package: div\nStatus: install ok installed\nVersion: 1:1.0-1\n\n"
                      "Package: gone\nStatus: deinstall ok config-files\nVersion: 3\n"
                      "Conffiles:\n /etc/gone.conf " + kConfSum + "\n\n"
                      "Package: lib\nStatus: install ok installed\nArchitecture: amd64\n"
                      "Multi-Arch: same\nVersion: 5\n");
    fake.add_file("/r/var/lib/dpkg/info/foo.list",
                  "/.\n/bin\n/bin/foo\n/etc/foo.conf\n/usr/bin/tool\n");
    fake.add_file("/r/var/lib/dpkg/info/foo.md5sums",
                  std::string(kFooSum) + "  bin/foo\n" + kFooSum + "  usr/bin/tool\n");
    fake.add_file("/r/var/lib/dpkg/info/div.list", "/usr/bin/tool\n");
    fake.add_file("/r/var/lib/dpkg/info/div.md5sums", std::string(kDivSum) + "  usr/bin/tool\n");
    fake.add_file("/r/var/lib/dpkg/info/lib:amd64.list", "/usr/lib/x86_64/libx.so\n");
    fake.add_file("/r/var/lib/dpkg/info/lib:amd64.md5sums",
                  std::string(kDivSum) + "  usr/lib/x86_64/libx.so\n");
    fake.add_file("/r/var/lib/dpkg/diversions", "/usr/bin/tool\n/usr/bin/tool.real\ndiv\n");
  }

  Ownership owners(const std::vector<std::string>& paths) {
    Ownership out;
    EXPECT_FALSE(dpkg_owners(fake, "/r", aliases, paths, out).failed());
    return out;
  }

  FakePlatform fake;
  UsrAliases aliases{{"bin"}};
};

TEST_F(DpkgOwners, FindsEachPathsPackageDigestAndConffileWhateverItsSpelling) {
  struct Case {
    const char* path;
    const char* package;  // "" none
    const char* digest;
    bool conffile;
    const char* removed_by;  // "" none
  } cases[] = {
      {"/usr/bin/foo", "foo", kFooSum, false, ""},  // listed as /bin/foo
      {"/etc/foo.conf", "foo", kConfSum, true, ""},
      {"/usr/bin/tool.real", "foo", kFooSum, false, ""},  // foo's tool, diverted
      {"/usr/bin/tool", "div", kDivSum, false, ""},       // the diverter's own
      {"/usr/lib/x86_64/libx.so", "lib", kDivSum, false, ""},  // NAME:ARCH.list
      {"/etc/gone.conf", "", "", false, "gone"},  // a removed package's kept conffile
      {"/etc/old.conf", "", "", false, "foo"},    // an obsolete conffile
      {"/usr/bin/evil", "", "", false, ""},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  const Ownership out = owners(paths);
  EXPECT_TRUE(out.problems.empty());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const PathOwner& o = out.owners[i];
    EXPECT_EQ(cases[i].package, o.package < 0 ? "" : out.packages[o.package].name);
    EXPECT_EQ(cases[i].digest, o.digest);
    EXPECT_EQ(cases[i].conffile, o.conffile);
    EXPECT_EQ(cases[i].removed_by, o.removed_by < 0 ? "" : out.packages[o.removed_by].name);
    EXPECT_FALSE(o.left_out);
  }
  EXPECT_EQ("1:1.0-1", out.packages[out.owners[1].package == 0 ? 1 : 0].version);
}

TEST_F(DpkgOwners, ADamagedFileIsNamedAndHidesOnlyWhatItWouldSay) {
  // A .md5sums with a bad line: the path it names gets no digest, the others do.
  fake.add_file("/r/var/lib/dpkg/info/foo.md5sums",
                std::string(kFooSum) + "  bin/foo\nnot a digest  usr/bin/tool\n");
  Ownership out = owners({"/usr/bin/foo", "/usr/bin/tool.real"});
  ASSERT_EQ(1u, out.problems.size());
  EXPECT_EQ("/r/var/lib/dpkg/info/foo.md5sums line 2 is no digest and path: the verdicts it "
            "cannot give are left out",
            out.problems[0]);
  EXPECT_EQ(kFooSum, out.owners[0].digest);
  EXPECT_TRUE(out.owners[1].left_out);

  // An oversized .list: its package owns nothing that can be told, the rest stands.
  fake.add_file("/r/var/lib/dpkg/info/foo.list", std::string(kMaxDatabaseFile + 1, '/'));
  out = owners({"/usr/bin/foo", "/usr/bin/tool"});
  ASSERT_EQ(1u, out.problems.size());
  EXPECT_EQ("/r/var/lib/dpkg/info/foo.list is larger than 32 MiB: left unread: what the "
            "package foo owns is left out",
            out.problems[0]);
  EXPECT_LT(out.owners[0].package, 0);
  EXPECT_EQ(kDivSum, out.owners[1].digest);

  // A status file cut within its last stanza: that package is left out.
  fake.add_file("/r/var/lib/dpkg/info/foo.list", "/bin/foo\n");
  std::string status;
  ASSERT_EQ(0, fake.read_file("/r/var/lib/dpkg/status", status, SIZE_MAX));
  fake.add_file("/r/var/lib/dpkg/status", status.substr(0, status.size() - 3));
  out = owners({"/usr/lib/x86_64/libx.so", "/usr/bin/tool"});
  ASSERT_EQ(1u, out.problems.size());
  EXPECT_EQ("/r/var/lib/dpkg/status ends within its line 25: the package there is left out",
            out.problems[0]);
  EXPECT_LT(out.owners[0].package, 0);
  EXPECT_EQ(kDivSum, out.owners[1].digest);

  // A status file that is not there: every verdict left out.
  fake.nodes["/r/var/lib/dpkg/status"].checksum_open_error = ENOENT;
  out = owners({"/usr/bin/tool"});
  EXPECT_TRUE(out.owners[0].left_out);
  EXPECT_EQ("/r/var/lib/dpkg/status cannot be read: no verdict is given", out.problems.at(0));
}

TEST_F(DpkgOwners, ADiversionsFileCutShortLeavesItsLastDiversionOut) {
  // "div" cut to "di": the diversion would make another package the diverter.
  fake.add_file("/r/var/lib/dpkg/diversions", "/usr/bin/tool\n/usr/bin/tool.real\ndi");
  const Ownership out = owners({"/usr/bin/tool"});
  ASSERT_EQ(1u, out.problems.size());
  EXPECT_EQ("/r/var/lib/dpkg/diversions is cut short: its last diversion is left out",
            out.problems[0]);
  // Without the diversion, the first package that lists the path owns it.
  EXPECT_EQ("foo", out.packages.at(out.owners[0].package).name);
}

TEST_F(DpkgOwners, AFileListCutWithinItsLastLineOwnsNoShorterPath) {
  // "/usr/bin/tool" cut to "/usr/bin/to" would be a path of its own.
  fake.add_file("/r/var/lib/dpkg/info/div.list", "/usr/bin/tool\n/usr/bin/to");
  const Ownership out = owners({"/usr/bin/to", "/usr/bin/tool"});
  ASSERT_EQ(1u, out.problems.size());
  EXPECT_EQ("/r/var/lib/dpkg/info/div.list ends within a line: its last path is left out",
            out.problems[0]);
  EXPECT_LT(out.owners[0].package, 0);
  EXPECT_EQ("div", out.packages.at(out.owners[1].package).name);
}

TEST_F(DpkgOwners, AReadingThatFailsAsSuchEndsTheRun) {
  fake.nodes["/r/var/lib/dpkg/info/foo.list"].checksum_open_error = EIO;
  Ownership out;
  const Status s = dpkg_owners(fake, "/r", aliases, {"/usr/bin/foo"}, out);
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #5 (Input/output error) on package database reading "
            "/r/var/lib/dpkg/info/foo.list",
            s.text());
}

TEST(UsrAliasesTest, TheUsrSpellingOfAnAliasedTopDirectory) {
  const UsrAliases aliases{{"bin", "lib"}};
  EXPECT_EQ("/usr/bin/ls", aliases.canonical("/bin/ls"));
  EXPECT_EQ("/usr/lib", aliases.canonical("/lib"));
  EXPECT_EQ("/usr/bin/ls", aliases.canonical("/usr/bin/ls"));
  EXPECT_EQ("/sbin/init", aliases.canonical("/sbin/init"));
  EXPECT_EQ("/binary", aliases.canonical("/binary"));
  EXPECT_EQ("/lib64/x", aliases.canonical("/lib64/x"));
}

}  // namespace
}  // namespace zantor
