// The attributes by name: the list built from the bytes a listing hands over, cut
// anywhere; file capabilities as getcap writes them; POSIX ACL entries.
#include "core/xattrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "core/watch.h"

namespace zantor {
namespace {

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// One attribute as a listing hands it over.
std::string attribute(const std::string& name, const std::string& value) {
  return name + '\0' + le32(static_cast<uint32_t>(value.size())) + value;
}

// A "digest" that is the value's length and its first byte, enough to tell values apart.
XattrListBuilder builder(std::string& fed) {
  return XattrListBuilder({[&fed] { fed.clear(); }, [&fed](std::string_view b) { fed += b; },
                           [&fed](unsigned char* out) {
                             std::fill(out, out + 32, 0);
                             out[0] = static_cast<unsigned char>(fed.size());
                             out[1] = fed.empty() ? 0 : static_cast<unsigned char>(fed[0]);
                           }});
}

TEST(XattrListTest, TheListIsTheSameHoweverThePiecesAreCut) {
  const std::string cap = le32(0x02000001) + le32(1u << 13) + le32(0) + le32(0) + le32(0);
  const std::string bytes = attribute("security.capability", cap) +
                            attribute("user.big", std::string(5000, 'b')) +
                            attribute("user.empty", "") + attribute("user.note", "hello");
  std::string whole;
  {
    std::string fed;
    XattrListBuilder b = builder(fed);
    b.begin();
    b.take(bytes);
    ASSERT_TRUE(b.finish(whole));
  }
  std::vector<XattrItem> items;
  ASSERT_TRUE(parse_xattr_list(whole, items));
  ASSERT_EQ(4u, items.size());
  EXPECT_EQ("security.capability", items[0].name);
  EXPECT_EQ(kXattrValue, items[0].kind);
  EXPECT_EQ(cap, items[0].value);
  EXPECT_EQ("user.big", items[1].name);
  EXPECT_EQ(kXattrDigest, items[1].kind);  // not a value kept whole
  EXPECT_EQ(kXattrItemDigestSize, items[1].value.size());
  EXPECT_EQ(static_cast<char>(5000 & 0xff), items[1].value[0]);
  EXPECT_EQ("user.empty", items[2].name);
  EXPECT_EQ("user.note", items[3].name);
  EXPECT_EQ('h', items[3].value[1]);

  for (size_t piece : {1u, 3u, 7u, 4096u}) {
    std::string fed, list;
    XattrListBuilder b = builder(fed);
    b.begin();
    b.take("left over from an entry passed over");
    b.begin();
    for (size_t at = 0; at < bytes.size(); at += piece) b.take(std::string_view(bytes).substr(at, piece));
    ASSERT_TRUE(b.finish(list)) << piece;
    EXPECT_EQ(whole, list) << piece;
  }
}

TEST(XattrListTest, AListThatCannotBeKeptIsNone) {
  std::string fed, list;
  XattrListBuilder b = builder(fed);
  // Cut inside an attribute.
  b.begin();
  b.take(attribute("user.a", "value").substr(0, 9));
  EXPECT_FALSE(b.finish(list));
  // Longer than the pool takes.
  b.begin();
  for (int i = 0; i < 400; ++i) b.take(attribute("user." + std::string(200, 'a') + std::to_string(1000 + i), "v"));
  EXPECT_FALSE(b.finish(list));
  // Lists that are not: out of order, cut, an unknown kind.
  std::vector<XattrItem> items;
  const std::string digest(kXattrItemDigestSize, 'd');
  const std::string b_then_a = "\x01" "b" + std::string(1, '\0') + digest + "\x01" "a" + std::string(1, '\0') + digest;
  EXPECT_FALSE(parse_xattr_list(b_then_a, items));
  EXPECT_FALSE(parse_xattr_list(b_then_a.substr(0, 10), items));
  EXPECT_FALSE(parse_xattr_list(std::string("\x01" "a\x07") + digest, items));
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(parse_xattr_list("", items));
}

// A capability value: version 2 (or 3 with a root id), permitted and inheritable sets.
std::string capability(uint32_t magic, uint64_t permitted, uint64_t inheritable,
                       std::optional<uint32_t> rootid = std::nullopt) {
  std::string v = le32(magic) + le32(static_cast<uint32_t>(permitted)) +
                  le32(static_cast<uint32_t>(inheritable)) + le32(static_cast<uint32_t>(permitted >> 32)) +
                  le32(static_cast<uint32_t>(inheritable >> 32));
  if (rootid) v += le32(*rootid);
  return v;
}

TEST(CapabilityTextTest, AsGetcapWritesIt) {
  const uint64_t raw = 1u << 13, admin = 1u << 12, sys_admin = 1u << 21;
  const struct {
    std::string value;
    std::string text;
  } cases[] = {
      {capability(0x02000001, raw, 0), "cap_net_raw=ep"},
      {capability(0x02000000, raw | admin, raw | admin) , "cap_net_admin,cap_net_raw=ip"},
      {capability(0x02000000, raw | admin | sys_admin, raw | admin), "cap_net_admin,cap_net_raw=ip cap_sys_admin+p"},
      {capability(0x02000001, raw | admin, 0) + "", "cap_net_admin,cap_net_raw=ep"},
      {capability(0x03000001, raw, 0, 1000), "cap_net_raw=ep [rootid=1000]"},
      // Capability 40 is in the high word; 62 is none the table knows.
      {capability(0x02000000, (uint64_t{1} << 40) | (uint64_t{1} << 62), 0), "cap_checkpoint_restore,62=p"},
      // Most capabilities set: the base is theirs, the others say what they lack.
      {capability(0x02000000, ~uint64_t{0} >> 23 & ~raw, 0), "=p cap_net_raw-p"},
      {le32(0x01000000) + le32(raw) + le32(0), "cap_net_raw=p"},
      {capability(0x02000000, 0, 0), "="},
      {capability(0x02000000, raw, 0).substr(0, 19), "invalid (19 bytes)"},
      {capability(0x04000000, raw, 0), "invalid (20 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, capability_text(c.value)) << c.text;
}

TEST(AclTest, EntriesAsGetfaclWritesThem) {
  const auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    return le16(tag) + le16(perm) + le32(id);
  };
  const std::string acl = le32(2) + entry(0x01, 6, 0xffffffff) + entry(0x02, 6, 65534) +
                          entry(0x02, 1, 4242) + entry(0x04, 4, 0xffffffff) + entry(0x08, 7, 0) +
                          entry(0x10, 7, 0xffffffff) + entry(0x20, 4, 0xffffffff);
  std::vector<AclEntry> entries;
  ASSERT_TRUE(parse_acl(acl, entries));
  const auto name_of = [](bool group, uint32_t id) -> std::string {
    if (!group && id == 65534) return "nobody";
    if (group && id == 0) return "root";
    return {};
  };
  std::string text;
  for (const AclEntry& e : entries) text += acl_entry_text(e, name_of) + (acl_entry_in_mode(e) ? "*" : "") + " ";
  EXPECT_EQ("user::rw-* user:nobody:rw- user:4242:--x group::r--* group:root:rwx mask::rwx other::r--* ",
            text);
  std::vector<std::pair<bool, uint32_t>> ids;
  acl_ids(acl, ids);
  EXPECT_EQ((std::vector<std::pair<bool, uint32_t>>{{false, 65534}, {false, 4242}, {true, 0}}), ids);

  for (const std::string& bad : {le32(1) + entry(0x01, 6, 0), le32(2) + entry(0x40, 6, 0),
                                 le32(2) + entry(0x01, 6, 0).substr(0, 5), std::string("ab")}) {
    EXPECT_FALSE(parse_acl(bad, entries));
    EXPECT_TRUE(entries.empty());
  }
}

}  // namespace
}  // namespace zantor
