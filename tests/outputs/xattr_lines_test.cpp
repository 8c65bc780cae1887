// The lines that name a change of the attributes and flags: against records of an image
// written before the attributes were recorded by name, the one line it always had; the
// names of an ACL's users looked up once, and a failed lookup failing the run.
#include "outputs/xattr_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "core/xattrs.h"
#include "fake/fake_platform.h"
#include "util/watched.h"

namespace zantor {
namespace {

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A list (core/xattrs.h) of values kept whole or, for other names, of a digest made of `value`.
std::string list_of(std::initializer_list<std::pair<std::string, std::string>> attributes) {
  std::string list;
  for (const auto& [name, value] : attributes) {
    list += static_cast<char>(name.size());
    list += name;
    if (keeps_xattr_value(name)) {
      list += static_cast<char>(kXattrValue);
      list += static_cast<char>(value.size() & 0xff);
      list += static_cast<char>(value.size() >> 8);
      list += value;
    } else {
      list += static_cast<char>(kXattrDigest);
      std::string digest = value;
      digest.resize(kXattrItemDigestSize, '\0');
      list += digest;
    }
  }
  return list;
}

Watched with_list(const std::string& list, uint8_t digest_byte) {
  Watched v = testing::watched_values();
  v.have |= kHaveXattrNames;
  v.xattr_names = list;
  v.xattr_digest[0] = digest_byte;
  return v;
}

std::string acl_with_user(uint32_t uid, uint16_t perm) {
  const auto entry = [](uint16_t tag, uint16_t p, uint32_t id) {
    return std::string{static_cast<char>(tag), 0, static_cast<char>(p), 0} + le32(id);
  };
  return le32(2) + entry(0x01, 6, 0xffffffff) + entry(0x02, perm, uid) + entry(0x04, 4, 0xffffffff) +
         entry(0x10, perm, 0xffffffff) + entry(0x20, 4, 0xffffffff);
}

TEST(XattrLines, NameEachAttributeOrSayTheOneLineWhereTheRecordsCannotTell) {
  const std::string a = list_of({{"user.a", "1"}, {"user.b", "2"}, {"user.c", "3"}});
  const std::string b = list_of({{"user.b", "2"}, {"user.c", "X"}, {"user.d", "4"}});
  EXPECT_EQ("    xattr user.a removed\n    xattr user.c changed\n    xattr user.d added\n",
            xattr_lines(with_list(a, 1), with_list(b, 2), nullptr));

  // A record of an image written before the names were recorded (no kHaveXattrNames).
  const Watched old_record = testing::watched_values();
  EXPECT_EQ("    xattrs changed\n", xattr_lines(old_record, with_list(b, 2), nullptr));
  EXPECT_EQ("    xattrs changed\n", xattr_lines(with_list(a, 1), old_record, nullptr));
  // Lists that tell nothing more (a digest cut short of the whole one).
  EXPECT_EQ("    xattrs changed\n", xattr_lines(with_list(a, 1), with_list(a, 2), nullptr));
  // Only the label: its own line says it.
  EXPECT_EQ("", xattr_lines(with_list(list_of({{"security.selinux", "a"}}), 1),
                            with_list(list_of({{"security.selinux", "b"}}), 2), nullptr));
}

TEST(XattrLines, AclUsersByTheirNamesLookedUpOnceAndALookupThatFailsFailsTheRun) {
  ChangeLists lists;
  lists.watched.previous.reset(recorded_words(kWatchXattrs));
  lists.watched.current.reset(recorded_words(kWatchXattrs));
  const std::string before = list_of({{std::string(kAccessAclXattr), acl_with_user(65534, 4)}});
  const std::string after = list_of({{std::string(kAccessAclXattr), acl_with_user(65534, 6)}});
  const std::string unknown = list_of({{std::string(kAccessAclXattr), acl_with_user(4242, 6)}});
  ASSERT_TRUE(lists.watched.previous.append(with_list(before, 1)));
  ASSERT_TRUE(lists.watched.current.append(with_list(after, 2)));
  ASSERT_TRUE(lists.watched.previous.append(with_list(unknown, 1)));
  ASSERT_TRUE(lists.watched.current.append(with_list(list_of({}), 2)));

  testing::FakePlatform fake;
  fake.accounts[{false, 65534}] = "nobody";
  ASSERT_FALSE(look_up_acl_names(fake, lists).failed());
  EXPECT_EQ(2, std::count(fake.operations.begin(), fake.operations.end(), "account_name"));
  EXPECT_EQ(
      "    acl: user:nobody:r-- -> user:nobody:rw-\n    acl: mask::r-- -> mask::rw-\n",
      xattr_lines(lists.watched.previous.get(0), lists.watched.current.get(0), &lists.account_names));
  EXPECT_EQ("    acl: user:4242:rw- removed\n    acl: mask::rw- removed\n",
            xattr_lines(lists.watched.previous.get(1), lists.watched.current.get(1),
                        &lists.account_names));

  testing::FakePlatform failing;
  failing.fail_account_name = EIO;
  lists.account_names.clear();
  const Status s = look_up_acl_names(failing, lists);
  ASSERT_TRUE(s.failed());
  EXPECT_EQ("\nError #5 (Input/output error) on user database lookup", s.text());
}

TEST(XattrLines, FlagsSetAndClearedAmongThoseBothFileSystemsTell) {
  Watched p = testing::watched_values();
  Watched c = p;
  p.have |= kHaveFlags;
  c.have |= kHaveFlags;
  p.flags_mask = c.flags_mask = 0x10 | 0x20 | 0x40;
  p.flags = 0x20;
  c.flags = 0x10 | 0x40;
  EXPECT_EQ("    flags: +immutable\n    flags: -append\n    flags: +nodump\n", flag_lines(p, c));
  c.flags_mask = 0x10;  // the other file system tells only immutable
  EXPECT_EQ("    flags: +immutable\n", flag_lines(p, c));
  c.have &= ~kHaveFlags;
  EXPECT_EQ("", flag_lines(p, c));
}

}  // namespace
}  // namespace zantor
