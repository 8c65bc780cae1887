// The shipped configuration, end to end, as an administrator gets it: the build's own
// install rules stage zantor and /etc/zantor/zantor.cfg (DESTDIR), and zantor runs with no
// argument from where it was built to be installed, in a mount namespace of the test's
// own over copies of /etc, /usr/bin and /usr/sbin and small trees for the rest of what the
// profile watches, so that nothing on the machine changes. The seventeen changes an
// intruder makes are each listed with their exact lines, a log that grew is quiet, and
// the run ends with status 3.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include "codec/crc32.h"
#include "config/install_dirs.h"
#include "e2e_util.h"

namespace zantor::e2e {
namespace {

constexpr long long kT1 = 1709647650;  // 2024-03-05 14:07:30, every target's time
constexpr long long kT2 = 1709733990;  // 2024-03-06 14:06:30, a time an intruder set
constexpr const char* kBracket = "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ";
constexpr size_t kScreenWidth = 40;  // no terminal: names padded to 40

// A file's time as a listing line shows it: UTC, to two seconds.
std::string stamp(long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%4d-%02d-%02d  %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec & ~1);
  return text;
}

// What a listing line shows of a file: its stat, and the CRC-32 of a regular file's
// contents (an empty file and anything else carry none).
struct Seen {
  struct stat st {};
  std::string crc = "00000000";
};

Seen seen(const std::string& outside) {
  Seen s;
  EXPECT_EQ(0, ::lstat(outside.c_str(), &s.st)) << outside;
  if (S_ISREG(s.st.st_mode) && s.st.st_size > 0) {
    const std::string bytes = read_bytes(outside);
    s.crc = hex8(crc32_update(0, bytes.data(), bytes.size()));
  }
  return s;
}

std::string line(const std::string& prefix, const std::string& path, const Seen& s) {
  std::string out = prefix + path;
  if (path.size() < kScreenWidth) out.append(kScreenWidth - path.size(), ' ');
  std::string n = std::to_string(std::min<long long>(s.st.st_size, 0xFFFFFFFFll));
  if (n.size() < 8) n.append(8 - n.size(), ' ');
  return out + " " + n + " " + stamp(s.st.st_mtim.tv_sec) + " " + s.crc + "\n";
}

std::string ctime_line(const Seen& before, const Seen& after) {
  return "    ctime " + iso_ns(before.st.st_ctim) + " -> " + iso_ns(after.st.st_ctim) + "\n";
}

// A change an intruder makes: how it is made on the copy, and what the listing says.
struct Change {
  std::string what;  // the change, as the table of the report names it
  std::string path;  // the path the run sees (inside the namespace)
  enum Kind { kChanged, kAdded, kDeleted, kQuiet } kind = kChanged;
  // Makes the change on `outside`, the copy's path, and returns the lines below the pair
  // of a changed file (ctime included) given the file before; an empty `skip` when it
  // was made, else why not.
  std::function<std::string(const std::string& outside, const Seen& before, std::string& skip)>
      make;
};

// The trees the profile scans, or the directories above them: an install prefix there
// would stage the program into a tree the run watches.
bool prefix_overlaps_trees(const std::string& prefix) {
  for (const char* tree :
       {"/etc", "/boot", "/usr/bin", "/usr/sbin", "/usr/lib", "/root", "/home", "/var/log"})
    if (std::string(tree) == prefix || std::string(tree).starts_with(prefix + "/")) return true;
  return prefix == "/";
}

class ProfileEndToEnd : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    locale_.emplace("C");
  }
  void TearDown() override {
    // An immutable file would keep the test's directory from going.
    for (const std::string& f : immutable_) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        std::ignore = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    locale_.reset();
    // A failed test leaves its directory, without the copies of the machine's programs.
    if (HasFailure())
      for (const char* copy : {"fs/usr-bin", "fs/usr-sbin", "fs/usr-lib"})
        std::ignore = std::system(("rm -rf '" + path(copy) + "'").c_str());
    TempDirTest::TearDown();
  }

  // Where the run's path lies in the copies outside the namespace.
  std::string outside(const std::string& inside) const {
    for (const auto& [source, target] : mounts_)
      if (inside.starts_with(target + "/")) return source + inside.substr(target.size());
    ADD_FAILURE() << inside << " lies in no copied tree";
    return inside;
  }

  // The installed zantor, without arguments, in the namespace; its output from the
  // comparison on.
  RunResult run_installed(const std::vector<std::string>& zantor_args = {}) {
    std::vector<std::string> args;
    for (const auto& [source, target] : mounts_) args.push_back(source + "=" + target);
    args.push_back("--");
    args.push_back(std::string(kInstalledBinDir) + "/zantor");
    args.insert(args.end(), zantor_args.begin(), zantor_args.end());
    return run_program(ZANTOR_AS_INSTALLED, args, path("run"));
  }

  // Copies `from` to `to` with every property (`cp -a`).
  void copy_tree(const std::string& from, const std::string& to) {
    const RunResult r = run_program("/bin/cp", {"-a", from, to}, dir_);
    ASSERT_EQ(0, r.status) << "cp -a " << from << " " << to << ": " << r.err;
  }

  // A /usr/lib of the libraries the installed program loads, at their paths: the copy's
  // /etc/ld.so.cache and the loader's own link find them where they are on the machine.
  void stage_libraries(const std::string& program, const std::string& lib) {
    const RunResult r = run_program("/usr/bin/ldd", {program}, dir_);
    ASSERT_EQ(0, r.status) << "ldd " << program << ": " << r.err;
    std::istringstream words(r.out);
    std::string word;
    while (words >> word) {
      if (word.empty() || word[0] != '/' || !file_exists(word)) continue;
      char dir_real[PATH_MAX];
      char full_real[PATH_MAX];
      const std::string dir = word.substr(0, word.rfind('/'));
      if (::realpath(dir.c_str(), dir_real) == nullptr ||
          ::realpath(word.c_str(), full_real) == nullptr)
        continue;
      for (std::string at :
           {std::string(dir_real) + word.substr(word.rfind('/')), std::string(full_real)}) {
        if (!at.starts_with("/usr/lib/")) continue;
        const std::string copy = lib + at.substr(std::strlen("/usr/lib"));
        if (file_exists(copy)) continue;
        make_dirs(copy.substr(0, copy.rfind('/')));
        const RunResult c = run_program("/bin/cp", {"-L", at, copy}, dir_);
        ASSERT_EQ(0, c.status) << "cp -L " << at << " " << copy << ": " << c.err;
      }
    }
  }

  // Why this machine cannot run the installed program in a namespace of its own, or empty.
  std::string why_not_staged() {
    if (::geteuid() != 0) return "needs root: mount namespaces, chown, setcap";
    const std::string prefix = ZANTOR_INSTALL_PREFIX;
    if (prefix_overlaps_trees(prefix))
      return "built for the install prefix " + prefix +
             ", whose directories are trees the profile watches; configure with another";
    struct stat prefix_st {};
    if (::stat(prefix.c_str(), &prefix_st) != 0 || !S_ISDIR(prefix_st.st_mode))
      return "the install prefix " + prefix + " is no directory here to mount over";
    const RunResult probe = run_program(ZANTOR_AS_INSTALLED, {"--", "/bin/true"}, dir_);
    if (probe.status != 0) return "no mount namespace here: " + probe.err;
    return {};
  }

  // Stages zantor by the build's own install rules (DESTDIR), copies /etc, /usr/bin and
  // /usr/sbin, makes small trees for the rest of what the profile watches, and the mounts
  // that put them in place.
  void stage_system() {
    const std::string prefix = ZANTOR_INSTALL_PREFIX;
    const std::string dest = path("dest");
    {
      ScopedEnv destdir("DESTDIR", dest);
      const RunResult r = run_program(ZANTOR_CMAKE, {"--install", ZANTOR_BUILD_DIR}, dir_);
      ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    const std::string staged = dest + prefix;
    ASSERT_TRUE(file_exists(dest + std::string(kInstalledBinDir) + "/zantor"));
    make_dirs(dest + std::string(kInstalledStateDir));
    make_dirs(staged + "/bin");
    make_dirs(staged + "/sbin");

    // The copies, and small trees for the rest of what the profile watches.
    const std::string fs = path("fs");
    make_dirs(fs);
    copy_tree("/etc", fs + "/etc");
    copy_tree("/usr/bin", fs + "/usr-bin");
    copy_tree("/usr/sbin", fs + "/usr-sbin");
    stage_libraries(dest + std::string(kInstalledBinDir) + "/zantor", fs + "/usr-lib");
    if (HasFatalFailure()) return;
    make_dirs(fs + "/boot");
    write_bytes(fs + "/boot/config-test", "CONFIG_MODULES=y\n");
    make_dirs(fs + "/root/.ssh");
    ::chmod((fs + "/root").c_str(), 0700);
    ::chmod((fs + "/root/.ssh").c_str(), 0700);
    write_bytes(fs + "/root/.bashrc", "PS1='# '\n");
    write_bytes(fs + "/root/.bash_history", "ls\n");
    make_dirs(fs + "/home/ann/notes");
    write_bytes(fs + "/home/ann/.profile", "umask 022\n");
    write_bytes(fs + "/home/ann/notes/todo.txt", "not recorded: no dot file\n");
    make_dirs(fs + "/var-log");
    write_bytes(fs + "/var-log/syslog", "Jan  3 06:00:01 host CRON[100]: (root) CMD (true)\n");
    write_bytes(fs + "/var-log/auth.log", "Jan  3 06:00:02 host sshd[101]: Server listening\n");
    make_dirs(path("run"));
    mounts_ = {{fs + "/etc", "/etc"},           {fs + "/usr-bin", "/usr/bin"},
               {fs + "/usr-sbin", "/usr/sbin"}, {fs + "/boot", "/boot"},
               {fs + "/root", "/root"},         {fs + "/home", "/home"},
               {fs + "/var-log", "/var/log"},   {staged, prefix},
               {fs + "/usr-lib", "/usr/lib"}};
  }

  // A regular file of the copy at `inside`, with known contents where the machine has none.
  std::string regular_file(const std::string& inside, const std::string& standin) {
    const std::string out = outside(inside);
    struct stat st {};
    if (::lstat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64 ||
        st.st_nlink != 1) {
      ::unlink(out.c_str());
      write_bytes(out, standin + std::string(64, '#') + "\n");
      ::chmod(out.c_str(), 0755);
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> mounts_;  // copy, where the run sees it
  std::vector<std::string> immutable_;
  std::optional<ScopedLocale> locale_;
};

TEST_F(ProfileEndToEnd, TheShippedProfileListsEachOfSeventeenIntruderChanges) {
  if (const std::string why = why_not_staged(); !why.empty()) GTEST_SKIP() << why;
  stage_system();
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_bytes(std::string(ZANTOR_SOURCE_DIR) + "/packaging/zantor.cfg"),
            read_bytes(path("dest") + std::string(kInstalledConfigDir) + "/zantor.cfg"))
      << "the installed configuration is not the shipped one";
  const auto regular = [&](const std::string& inside, const std::string& standin) {
    return regular_file(inside, standin);
  };
  const auto setcap_tool = std::string("/usr/sbin/setcap");
  const auto setfacl_tool = std::string("/usr/bin/setfacl");

  std::vector<Change> changes = {
      {"same-size edit, mtime restored", "/etc/passwd", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         std::string bytes = read_bytes(f);
         bytes[0] = bytes[0] == 'R' ? 'r' : 'R';
         write_bytes(f, bytes);
         set_mtime(f, kT1);
         return ctime_line(before, seen(f)) + "    sha256 changed\n";
       }},
      {"size change", "/etc/hosts", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         write_bytes(f, read_bytes(f) + "10.6.6.6 security.debian.org\n");
         set_mtime(f, kT2);
         const Seen after = seen(f);
         return ctime_line(before, after) + "    mtime " + iso_ns(before.st.st_mtim) + " -> " +
                iso_ns(after.st.st_mtim) + "\n    size " + std::to_string(before.st.st_size) +
                " -> " + std::to_string(after.st.st_size) + "\n    sha256 changed\n";
       }},
      {"chmod 600", "/etc/group", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         ::chmod(f.c_str(), 0600);
         return "    mode 0644 -> 0600\n" + ctime_line(before, seen(f));
       }},
      {"chown", "/etc/hostname", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         EXPECT_EQ(0, ::lchown(f.c_str(), 1000, 1000));
         return "    owner 0:0 -> 1000:1000\n" + ctime_line(before, seen(f));
       }},
      {"setuid", "/usr/bin/id", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         ::chmod(f.c_str(), 04755);
         return "    mode 0755 -> 4755\n" + ctime_line(before, seen(f));
       }},
      {"symlink retarget", "/usr/bin/pager", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         // As ln -sfn does: the new link made beside the old one, then renamed over it.
         EXPECT_EQ(0, ::symlink("/tmp/.x/pager", (f + ".new").c_str()));
         set_mtime(f + ".new", kT1);
         EXPECT_EQ(0, ::rename((f + ".new").c_str(), f.c_str()));
         const Seen after = seen(f);
         return "    inode " + std::to_string(before.st.st_ino) + " -> " +
                std::to_string(after.st.st_ino) + "\n" + ctime_line(before, after) + "    size " +
                std::to_string(before.st.st_size) + " -> " + std::to_string(after.st.st_size) +
                "\n    target /etc/alternatives/pager -> /tmp/.x/pager\n";
       }},
      {"dot-directory key", "/root/.ssh/authorized_keys", Change::kAdded,
       [&](const std::string& f, const Seen&, std::string&) {
         write_bytes(f, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIntruderKey intruder@example\n");
         ::chmod(f.c_str(), 0600);
         set_mtime(f, kT2);
         return std::string();
       }},
      {"xattr", "/usr/bin/base64", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         EXPECT_EQ(0, ::setxattr(f.c_str(), "user.note", "x", 1, 0));
         return ctime_line(before, seen(f)) + "    xattr user.note added\n";
       }},
      {"ACL", "/etc/login.defs", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string& skip) {
         if (!file_exists(setfacl_tool)) skip = "setfacl is missing (package acl)";
         if (!skip.empty()) return std::string();
         const RunResult r = run_program(setfacl_tool, {"-m", "u:nobody:rw", f}, dir_);
         EXPECT_EQ(0, r.status) << r.err;
         return "    mode 0644 -> 0664\n" + ctime_line(before, seen(f)) +
                "    acl: user:nobody:rw- added\n    acl: mask::rw- added\n";
       }},
      {"mtime +1 s", "/usr/bin/whoami", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         set_mtime(f, kT1 + 1);
         const Seen after = seen(f);
         return ctime_line(before, after) + "    mtime " + iso_ns(before.st.st_mtim) + " -> " +
                iso_ns(after.st.st_mtim) + "\n";
       }},
      {"hard link", "/usr/bin/passwd", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         EXPECT_EQ(0, ::link(f.c_str(), (f.substr(0, f.rfind('/')) + "/.passwd").c_str()));
         return "    links 1 -> 2\n" + ctime_line(before, seen(f));
       }},
      {"hard link (its new name)", "/usr/bin/.passwd", Change::kAdded, nullptr},
      {"same bytes, new inode", "/usr/bin/env", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         const std::string tmp = f + ".new";
         copy_tree(f, tmp);
         EXPECT_EQ(0, ::rename(tmp.c_str(), f.c_str()));
         const Seen after = seen(f);
         return "    inode " + std::to_string(before.st.st_ino) + " -> " +
                std::to_string(after.st.st_ino) + "\n" + ctime_line(before, after);
       }},
      {"deletion", "/usr/bin/tee", Change::kDeleted,
       [&](const std::string& f, const Seen&, std::string&) {
         ::unlink(f.c_str());
         return std::string();
       }},
      {"chattr +i", "/usr/bin/true", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string& skip) {
         const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW);
         int flags = 0;
         if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
           skip = std::string("the file system gives no inode flags: ") + std::strerror(errno);
         } else {
           flags |= FS_IMMUTABLE_FL;
           if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
             skip = std::string("the file system refuses chattr +i: ") + std::strerror(errno);
           else
             immutable_.push_back(f);
         }
         if (fd >= 0) ::close(fd);
         if (!skip.empty()) return std::string();
         return ctime_line(before, seen(f)) + "    flags: +immutable\n";
       }},
      {"setcap", "/usr/bin/date", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string& skip) {
         if (!file_exists(setcap_tool)) skip = "setcap is missing (package libcap2-bin)";
         if (!skip.empty()) return std::string();
         const RunResult r = run_program(setcap_tool, {"cap_net_raw+ep", f}, dir_);
         EXPECT_EQ(0, r.status) << r.err;
         return ctime_line(before, seen(f)) + "    capabilities: cap_net_raw=ep\n";
       }},
      {"appended log", "/var/log/syslog", Change::kQuiet,
       [&](const std::string& f, const Seen&, std::string&) {
         write_bytes(f, read_bytes(f) + "Jan  4 06:00:01 host CRON[200]: (root) CMD (true)\n");
         return std::string();
       }},
      // Beside the seventeen: root's shell history grown, quiet too.
      {"history grown", "/root/.bash_history", Change::kQuiet,
       [&](const std::string& f, const Seen&, std::string&) {
         write_bytes(f, read_bytes(f) + "id\n");
         return std::string();
       }},
      // Beside the seventeen: a log edited to hide a trace.
      {"log edited inside", "/var/log/auth.log", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         std::string bytes = read_bytes(f);
         bytes.replace(bytes.find("sshd[101]"), 9, "sshd[999]");
         write_bytes(f, bytes);
         const Seen after = seen(f);
         return "    rewritten: the first " + std::to_string(before.st.st_size) +
                " bytes differ\n" + ctime_line(before, after) + "    mtime " +
                iso_ns(before.st.st_mtim) + " -> " + iso_ns(after.st.st_mtim) +
                "\n    sha256 changed\n";
       }},
      // Beside the seventeen: a directory made writable for everyone.
      {"world-writable directory", "/etc/cron.d/", Change::kChanged,
       [&](const std::string& f, const Seen&, std::string&) {
         ::chmod(f.c_str(), 0777);
         return std::string("    mode 0755 -> 0777\n");  // a directory's times are not compared
       }},
      {"forged CRC-32", "/usr/bin/sha256sum", Change::kChanged,
       [&](const std::string& f, const Seen& before, std::string&) {
         std::string bytes = read_bytes(f);
         const uint32_t crc = crc32_update(0, bytes.data(), bytes.size());
         std::memcpy(bytes.data() + bytes.size() / 2, "EVIL", 4);
         bytes.resize(bytes.size() - 4);
         bytes += crc_forge(bytes, crc);
         write_bytes(f, bytes);
         set_mtime(f, kT1);
         return ctime_line(before, seen(f)) + "    sha256 changed\n";
       }},
  };

  // Every target is of a known kind, with a known time, before the first run.
  const std::map<std::string, std::string> standins = {
      {"/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"},
      {"/etc/hosts", "127.0.0.1 localhost\n"},
      {"/etc/group", "root:x:0:\n"},
      {"/etc/hostname", "host\n"},
      {"/etc/login.defs", "UMASK 022\n"}};
  for (const Change& c : changes) {
    if (c.kind == Change::kAdded) continue;
    const std::string f = outside(c.path);
    if (c.path.ends_with("/")) {
      make_dirs(f);
      ::chmod(f.c_str(), 0755);
    } else if (c.path == "/usr/bin/pager") {
      ::unlink(f.c_str());
      ASSERT_EQ(0, ::symlink("/etc/alternatives/pager", f.c_str()));
    } else if (c.kind == Change::kQuiet || c.path.starts_with("/var/log/")) {
      continue;
    } else {
      const auto standin = standins.find(c.path);
      regular(c.path, standin == standins.end() ? "#!/bin/sh\n" : standin->second);
    }
    ASSERT_EQ(0, ::lchown(f.c_str(), 0, 0)) << f;
    if (c.path != "/usr/bin/pager" && !c.path.ends_with("/"))
      ::chmod(f.c_str(), c.path.starts_with("/etc/") ? 0644 : 0755);
    // No attribute, ACL or capability left over from the machine's file.
    for (const char* name : {"user.note", "system.posix_acl_access", "security.capability"})
      std::ignore = ::lremovexattr(f.c_str(), name);
    set_mtime(f, kT1);
  }

  RunResult first = run_installed();
  ASSERT_EQ(0, first.status) << first.out << first.err;
  ASSERT_NE(std::string::npos,
            first.out.find("Loading configuration file " + std::string(kInstalledConfigDir) +
                           "/zantor.cfg...\n"))
      << first.out;
  ASSERT_NE(std::string::npos, first.out.find("New image created.")) << first.out;
  for (const char* said : {"Skipped", "Not walked", "Not checksummed", "Error #", "\a"})
    EXPECT_EQ(std::string::npos, first.out.find(said)) << first.out;

  // The changes, and what each must show.
  std::map<std::string, std::string> added;
  std::map<std::string, std::string> deleted;
  std::map<std::string, std::string> changed;
  std::map<std::string, std::string> changed_directories;  // listed after the files
  std::vector<std::string> skipped;
  int grown = 0;  // the logs that grew
  std::map<std::string, Seen> before;
  for (const Change& c : changes)
    if (c.kind != Change::kAdded) before[c.path] = seen(outside(c.path));
  for (const Change& c : changes) {
    std::string skip;
    const std::string f = outside(c.path);
    const std::string lines = c.make ? c.make(f, before[c.path], skip) : std::string();
    if (!skip.empty()) {
      skipped.push_back(c.what + " (" + c.path + "): " + skip);
      continue;
    }
    if (c.kind == Change::kQuiet) ++grown;
    if (c.kind == Change::kChanged)
      (c.path.ends_with("/") ? changed_directories : changed)[c.path] =
          line("Changed: ", c.path, before[c.path]) + line(kBracket, c.path, seen(f)) + lines;
  }
  for (const Change& c : changes) {
    if (c.kind == Change::kAdded) added[c.path] = line("  Added: ", c.path, seen(outside(c.path)));
    if (c.kind == Change::kDeleted) deleted[c.path] = line("Deleted: ", c.path, before[c.path]);
  }
  std::string expected;
  for (const auto* list : {&added, &deleted, &changed, &changed_directories})
    for (const auto& [path, text] : *list) expected += text;

  RunResult second = run_installed();
  EXPECT_EQ(3, second.status) << second.out << second.err;
  EXPECT_EQ("", first.err + second.err);
  const size_t from = second.out.find("Comparing...\n");
  const size_t to = second.out.find("Exit OK - Errorlevel 3");
  ASSERT_NE(std::string::npos, from) << second.out;
  ASSERT_NE(std::string::npos, to) << second.out;
  const std::string listing = second.out.substr(from + 13, to - from - 13);
  if (grown > 0)
    expected += std::to_string(grown) + (grown == 1 ? " file grew\n" : " files grew\n");
  EXPECT_EQ(expected, listing);
  EXPECT_EQ(std::string::npos, second.out.find("/var/log/syslog")) << "the appended log is listed";
  for (const std::string& s : skipped) std::printf("Skipped change: %s\n", s.c_str());
}

// examples/stig.cfg as the build installs it, copied to the configuration directory and
// named with "@", over the same copies (the rest of /usr, /opt and /var/lib empty): the
// audit tools' SHA-512 sees a forged CRC-32, an ACL is named, a grown log is quiet.
TEST_F(ProfileEndToEnd, TheStigSampleRunsAsWrittenOverTheSystemsTrees) {
  if (const std::string why = why_not_staged(); !why.empty()) GTEST_SKIP() << why;
  if (!file_exists("/usr/bin/setfacl")) GTEST_SKIP() << "setfacl is missing (package acl)";
  stage_system();
  if (HasFatalFailure()) return;
  const std::string sample =
      path("dest") + ZANTOR_INSTALL_PREFIX + "/share/doc/zantor/examples/stig.cfg";
  ASSERT_EQ(read_bytes(std::string(ZANTOR_SOURCE_DIR) + "/examples/stig.cfg"), read_bytes(sample));
  const std::string config = std::string(kInstalledConfigDir) + "/stig.cfg";
  write_bytes(path("dest") + config, read_bytes(sample));
  // What else the sample scans, empty, and the directory of its image.
  for (const std::string& name : list_dir("/usr")) {
    struct stat st {};
    // lib64 holds the loader's link.
    if (name == "bin" || name == "sbin" || name == "lib" || name == "lib64" || name == "local" ||
        ::lstat(("/usr/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    make_dirs(path("fs/usr-" + name));
    mounts_.insert(mounts_.end() - 1, {path("fs/usr-" + name), "/usr/" + name});
  }
  make_dirs(path("fs/opt"));
  make_dirs(path("fs/var-lib/zantor/stig"));
  mounts_.insert(mounts_.end() - 1, {path("fs/opt"), "/opt"});
  mounts_.insert(mounts_.end() - 1, {path("fs/var-lib"), "/var/lib"});

  const std::string auditctl = regular_file("/usr/sbin/auditctl", "#!/bin/sh\n");
  const std::string auditd = regular_file("/usr/sbin/auditd", "#!/bin/sh\n");
  for (const std::string& f : {auditctl, auditd}) {
    ASSERT_EQ(0, ::lchown(f.c_str(), 0, 0));
    ::chmod(f.c_str(), 0755);
    std::ignore = ::lremovexattr(f.c_str(), "system.posix_acl_access");
    set_mtime(f, kT1);
  }
  const RunResult first = run_installed({"@" + config});
  ASSERT_EQ(0, first.status) << first.out << first.err;
  ASSERT_NE(std::string::npos, first.out.find("New image created.")) << first.out;
  EXPECT_TRUE(file_exists(path("fs/var-lib/zantor/stig/zantor.idx")));

  const Seen ctl_before = seen(auditctl);
  const Seen d_before = seen(auditd);
  std::string bytes = read_bytes(auditctl);
  const uint32_t crc = crc32_update(0, bytes.data(), bytes.size());
  std::memcpy(bytes.data() + bytes.size() / 2, "EVIL", 4);
  bytes.resize(bytes.size() - 4);
  bytes += crc_forge(bytes, crc);
  write_bytes(auditctl, bytes);
  set_mtime(auditctl, kT1);
  ASSERT_EQ(0, run_program("/usr/bin/setfacl", {"-m", "u:nobody:rwx", auditd}, dir_).status);
  write_bytes(path("fs/var-log/syslog"),
              read_bytes(path("fs/var-log/syslog")) + "Jan  4 06:00:01 host su[7]: root\n");

  const RunResult second = run_installed({"@" + config});
  EXPECT_EQ(3, second.status) << second.out << second.err;
  const Seen ctl_after = seen(auditctl);
  const Seen d_after = seen(auditd);
  const size_t from = second.out.find("Comparing...\n");
  const size_t to = second.out.find("Exit OK - Errorlevel 3");
  ASSERT_NE(std::string::npos, from) << second.out;
  ASSERT_NE(std::string::npos, to) << second.out;
  EXPECT_EQ(line("Changed: ", "/usr/sbin/auditctl", ctl_before) +
                line(kBracket, "/usr/sbin/auditctl", ctl_after) +
                ctime_line(ctl_before, ctl_after) + "    sha512 changed\n" +
                line("Changed: ", "/usr/sbin/auditd", d_before) +
                line(kBracket, "/usr/sbin/auditd", d_after) + "    mode 0755 -> 0775\n" +
                ctime_line(d_before, d_after) +
                "    acl: user:nobody:rwx added\n    acl: mask::rwx added\n1 file grew\n",
            second.out.substr(from + 13, to - from - 13));
}

}  // namespace
}  // namespace zantor::e2e
