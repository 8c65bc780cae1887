// The extended attributes of one entry by name: what WATCH xattrs records of each (its
// name, and a digest of its value or, for a file capability and the POSIX ACLs, the value
// itself), so that a later run can name the attribute that was added, removed or changed;
// and the decoders of a file capability (as getcap writes it) and of a POSIX ACL.
//
// The list, as the watch table's pool keeps it (at most kMaxPoolValue bytes), one item
// per attribute in name order: the name's length (u8, 1 to 255), the name, then a kind
// byte: kXattrDigest and the first kXattrItemDigestSize bytes of the SHA-256 of the value,
// or kXattrValue, the value's length (u16 little-endian) and the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

inline constexpr uint8_t kXattrDigest = 0;
inline constexpr uint8_t kXattrValue = 1;
inline constexpr size_t kXattrItemDigestSize = 16;
// A value kept whole is at most this long; a longer one is kept as a digest.
inline constexpr size_t kMaxKeptXattrValue = 4096;

inline constexpr std::string_view kCapabilityXattr = "security.capability";
inline constexpr std::string_view kAccessAclXattr = "system.posix_acl_access";
inline constexpr std::string_view kDefaultAclXattr = "system.posix_acl_default";
inline constexpr std::string_view kSelinuxXattr = "security.selinux";

// Whether the value of the attribute `name` is kept whole (a capability, an ACL).
bool keeps_xattr_value(std::string_view name);

// One item of a list: views into the list's bytes.
struct XattrItem {
  std::string_view name;
  uint8_t kind = kXattrDigest;
  std::string_view value;  // the digest's bytes, or the value
};

// The items of `list`; false when it is not a list as described above (then `items` is
// empty). Names in strictly increasing order.
bool parse_xattr_list(std::string_view list, std::vector<XattrItem>& items);

// Builds a list from the bytes an AttributeSink is handed for one entry (each attribute
// as its name, a zero byte, the value's length u32 little-endian and the value, in name
// order), in pieces cut anywhere. `digest` gives the SHA-256 of what it is fed, so that
// this vocabulary needs no hash of its own.
class XattrListBuilder {
 public:
  struct Hasher {
    std::function<void()> reset;
    std::function<void(std::string_view)> update;
    std::function<void(unsigned char* out32)> finish;
  };
  explicit XattrListBuilder(Hasher hasher) : hasher_(std::move(hasher)) {}
  void begin();
  void take(std::string_view bytes);
  // The list of what was taken since begin(); false when it does not fit the pool
  // (longer than kMaxPoolValue, or a name longer than 255 bytes or a torn item).
  bool finish(std::string& list);

 private:
  enum class State { kName, kLength, kValue };
  void end_item();

  Hasher hasher_;
  State state_ = State::kName;
  std::string name_;
  unsigned char length_bytes_[4] = {};
  size_t length_got_ = 0;
  uint64_t left_ = 0;
  std::string value_;  // a kept value
  bool keep_ = false;
  bool broken_ = false;
  std::string list_;
};

// A file capability (the value of security.capability) as getcap writes it:
// "cap_net_raw=ep", capabilities of the same flags joined by commas, groups by a blank,
// and " [rootid=N]" for a capability of version 3; "invalid (N bytes)" for a value that
// is none.
std::string capability_text(std::string_view value);

// The entries of a POSIX ACL (the value of system.posix_acl_access or _default), each as
// getfacl writes it: "user::rw-", "user:NAME:rw-", "group::r--", "group:NAME:r-x",
// "mask::rw-", "other::r--". `name_of(group, id)` gives the name of a user or group id,
// or an empty string for one it does not know (the id is shown then). parse_acl() is
// false, with no entries, for a value that is no ACL.
struct AclEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = 0;
};
bool parse_acl(std::string_view value, std::vector<AclEntry>& entries);
// The ids of named users and groups in an ACL value: (group, id) pairs.
void acl_ids(std::string_view value, std::vector<std::pair<bool, uint32_t>>& ids);
std::string acl_entry_text(const AclEntry& entry,
                           const std::function<std::string(bool, uint32_t)>& name_of);
// Whether an entry is one the mode bits hold too (user::, group::, other::).
bool acl_entry_in_mode(const AclEntry& entry);

// The inode flags WATCH flags shows, by their statx attribute bits, in this order.
struct InodeFlag {
  uint64_t bit;
  std::string_view name;
};
inline constexpr InodeFlag kInodeFlags[] = {
    {0x10, "immutable"}, {0x20, "append"},     {0x40, "nodump"},
    {0x04, "compressed"}, {0x800, "encrypted"}, {0x100000, "verity"},
};
inline constexpr uint64_t kInodeFlagBits = 0x10 | 0x20 | 0x40 | 0x04 | 0x800 | 0x100000;

}  // namespace zantor
