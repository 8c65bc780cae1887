#include "core/xattrs.h"

#include <array>
#include <cstring>
#include <utility>

#include "core/watch.h"

namespace zantor {

namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The names of the capabilities by number, as libcap writes them.
constexpr std::string_view kCapabilityNames[] = {
    "cap_chown",           "cap_dac_override",   "cap_dac_read_search", "cap_fowner",
    "cap_fsetid",          "cap_kill",           "cap_setgid",          "cap_setuid",
    "cap_setpcap",         "cap_linux_immutable", "cap_net_bind_service", "cap_net_broadcast",
    "cap_net_admin",       "cap_net_raw",        "cap_ipc_lock",        "cap_ipc_owner",
    "cap_sys_module",      "cap_sys_rawio",      "cap_sys_chroot",      "cap_sys_ptrace",
    "cap_sys_pacct",       "cap_sys_admin",      "cap_sys_boot",        "cap_sys_nice",
    "cap_sys_resource",    "cap_sys_time",       "cap_sys_tty_config",  "cap_mknod",
    "cap_lease",           "cap_audit_write",    "cap_audit_control",   "cap_setfcap",
    "cap_mac_override",    "cap_mac_admin",      "cap_syslog",          "cap_wake_alarm",
    "cap_block_suspend",   "cap_audit_read",     "cap_perfmon",         "cap_bpf",
    "cap_checkpoint_restore",
};
constexpr size_t kKnownCapabilities = sizeof kCapabilityNames / sizeof kCapabilityNames[0];

constexpr uint32_t kCapRevisionMask = 0xFF000000u;
constexpr uint32_t kCapRevision1 = 0x01000000u;
constexpr uint32_t kCapRevision2 = 0x02000000u;
constexpr uint32_t kCapRevision3 = 0x03000000u;
constexpr uint32_t kCapEffective = 0x000001u;

constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;
constexpr uint32_t kAclVersion = 2;

}  // namespace

bool keeps_xattr_value(std::string_view name) {
  return name == kCapabilityXattr || name == kAccessAclXattr || name == kDefaultAclXattr;
}

bool parse_xattr_list(std::string_view list, std::vector<XattrItem>& items) {
  items.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(list.data());
  size_t at = 0;
  std::string_view last;
  while (at < list.size()) {
    const size_t name_length = p[at++];
    if (name_length == 0 || list.size() - at < name_length + 1) break;
    XattrItem item;
    item.name = list.substr(at, name_length);
    at += name_length;
    item.kind = p[at++];
    size_t value_length = 0;
    if (item.kind == kXattrDigest) {
      value_length = kXattrItemDigestSize;
    } else if (item.kind == kXattrValue && list.size() - at >= 2) {
      value_length = le16(p + at);
      at += 2;
    } else {
      break;
    }
    if (list.size() - at < value_length || (!items.empty() && item.name <= last)) break;
    item.value = list.substr(at, value_length);
    at += value_length;
    last = item.name;
    items.push_back(item);
  }
  if (at != list.size()) {
    items.clear();
    return false;
  }
  return true;
}

void XattrListBuilder::begin() {
  state_ = State::kName;
  name_.clear();
  length_got_ = 0;
  left_ = 0;
  value_.clear();
  broken_ = false;
  list_.clear();
}

void XattrListBuilder::end_item() {
  if (name_.empty() || name_.size() > 255) {
    broken_ = true;
  } else {
    list_ += static_cast<char>(name_.size());
    list_ += name_;
    if (keep_) {
      list_ += static_cast<char>(kXattrValue);
      list_ += static_cast<char>(value_.size() & 0xff);
      list_ += static_cast<char>(value_.size() >> 8);
      list_ += value_;
    } else {
      std::array<unsigned char, 32> digest{};
      hasher_.finish(digest.data());
      list_ += static_cast<char>(kXattrDigest);
      list_.append(reinterpret_cast<const char*>(digest.data()), kXattrItemDigestSize);
    }
  }
  if (list_.size() > kMaxPoolValue) broken_ = true;
  state_ = State::kName;
  name_.clear();
  length_got_ = 0;
  value_.clear();
}

void XattrListBuilder::take(std::string_view bytes) {
  while (!bytes.empty() && !broken_) {
    switch (state_) {
      case State::kName: {
        const size_t zero = bytes.find('\0');
        name_.append(bytes.substr(0, zero));
        if (name_.size() > 255) broken_ = true;
        if (zero == std::string_view::npos) return;
        bytes.remove_prefix(zero + 1);
        state_ = State::kLength;
        break;
      }
      case State::kLength: {
        const size_t n = std::min(bytes.size(), 4 - length_got_);
        std::memcpy(length_bytes_ + length_got_, bytes.data(), n);
        length_got_ += n;
        bytes.remove_prefix(n);
        if (length_got_ < 4) return;
        left_ = le32(length_bytes_);
        keep_ = keeps_xattr_value(name_) && left_ <= kMaxKeptXattrValue;
        if (!keep_) hasher_.reset();
        state_ = State::kValue;
        if (left_ == 0) end_item();
        break;
      }
      case State::kValue: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), left_));
        if (keep_)
          value_.append(bytes.substr(0, n));
        else
          hasher_.update(bytes.substr(0, n));
        left_ -= n;
        bytes.remove_prefix(n);
        if (left_ == 0) end_item();
        break;
      }
    }
  }
}

bool XattrListBuilder::finish(std::string& list) {
  const bool whole = !broken_ && state_ == State::kName && name_.empty();
  if (whole) list = std::move(list_);
  begin();
  return whole;
}

std::string capability_text(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const std::string invalid = "invalid (" + std::to_string(value.size()) + " bytes)";
  if (value.size() < 4) return invalid;
  const uint32_t magic = le32(p);
  const uint32_t revision = magic & kCapRevisionMask;
  size_t words = 0;
  if (revision == kCapRevision1 && value.size() == 12)
    words = 1;
  else if (revision == kCapRevision2 && value.size() == 20)
    words = 2;
  else if (revision == kCapRevision3 && value.size() == 24)
    words = 2;
  else
    return invalid;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
  for (size_t w = 0; w < words; ++w) {
    permitted |= static_cast<uint64_t>(le32(p + 4 + 8 * w)) << (32 * w);
    inheritable |= static_cast<uint64_t>(le32(p + 8 + 8 * w)) << (32 * w);
  }
  const bool effective = magic & kCapEffective;
  // As libcap writes a set: each capability's flags as a value (e 1, p 2, i 4); the value
  // most capabilities have is the base ("=" and its flags, left out when it is none),
  // then the capabilities of each other value from the highest, in the order of their
  // numbers, with the flags they add to the base ("+") and take from it ("-"); the first
  // clause after an empty base says "=" in place of "+".
  constexpr unsigned kE = 1, kP = 2, kI = 4;
  const auto value_of = [&](unsigned cap) {
    const uint64_t bit = uint64_t{1} << cap;
    unsigned v = 0;
    if (permitted & bit) v |= kP;
    if (inheritable & bit) v |= kI;
    if (effective && (v != 0)) v |= kE;
    return v;
  };
  const auto letters = [](unsigned v) {
    std::string t;
    if (v & kE) t += 'e';
    if (v & kI) t += 'i';
    if (v & kP) t += 'p';
    return t;
  };
  size_t histogram[8] = {};
  for (unsigned cap = 0; cap < kKnownCapabilities; ++cap) ++histogram[value_of(cap)];
  unsigned base = 7;
  for (unsigned t = 7; t-- > 0;)
    if (histogram[t] >= histogram[base]) base = t;
  std::string text = base == 0 ? std::string() : "=" + letters(base);
  bool first = base == 0;
  for (unsigned t = 8; t-- > 0;) {
    if (t == base) continue;
    std::string names;
    for (unsigned cap = 0; cap < 64; ++cap) {
      if (value_of(cap) != t || (cap >= kKnownCapabilities && t == 0)) continue;
      if (!names.empty()) names += ',';
      names += cap < kKnownCapabilities ? std::string(kCapabilityNames[cap]) : std::to_string(cap);
    }
    if (names.empty()) continue;
    if (!text.empty()) text += ' ';
    text += names;
    if (first) {
      text += "=" + letters(t);
      first = false;
      continue;
    }
    if (const unsigned add = t & ~base; add != 0) text += "+" + letters(add);
    if (const unsigned take = base & ~t; take != 0) text += "-" + letters(take);
  }
  if (text.empty()) text = "=";
  if (revision == kCapRevision3) text += " [rootid=" + std::to_string(le32(p + 20)) + "]";
  return text;
}

bool parse_acl(std::string_view value, std::vector<AclEntry>& entries) {
  entries.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || le32(p) != kAclVersion) return false;
  for (size_t at = 4; at < value.size(); at += 8) {
    AclEntry e;
    e.tag = le16(p + at);
    e.perm = le16(p + at + 2);
    e.id = le32(p + at + 4);
    if (e.tag != kAclUserObj && e.tag != kAclUser && e.tag != kAclGroupObj &&
        e.tag != kAclGroup && e.tag != kAclMask && e.tag != kAclOther) {
      entries.clear();
      return false;
    }
    entries.push_back(e);
  }
  return true;
}

void acl_ids(std::string_view value, std::vector<std::pair<bool, uint32_t>>& ids) {
  std::vector<AclEntry> entries;
  if (!parse_acl(value, entries)) return;
  for (const AclEntry& e : entries) {
    if (e.tag == kAclUser) ids.emplace_back(false, e.id);
    if (e.tag == kAclGroup) ids.emplace_back(true, e.id);
  }
}

bool acl_entry_in_mode(const AclEntry& entry) {
  return entry.tag == kAclUserObj || entry.tag == kAclGroupObj || entry.tag == kAclOther;
}

std::string acl_entry_text(const AclEntry& e,
                           const std::function<std::string(bool, uint32_t)>& name_of) {
  std::string text;
  switch (e.tag) {
    case kAclUserObj: text = "user::"; break;
    case kAclUser: {
      const std::string name = name_of ? name_of(false, e.id) : std::string();
      text = "user:" + (name.empty() ? std::to_string(e.id) : name) + ":";
      break;
    }
    case kAclGroupObj: text = "group::"; break;
    case kAclGroup: {
      const std::string name = name_of ? name_of(true, e.id) : std::string();
      text = "group:" + (name.empty() ? std::to_string(e.id) : name) + ":";
      break;
    }
    case kAclMask: text = "mask::"; break;
    default: text = "other::"; break;
  }
  text += (e.perm & 4) ? 'r' : '-';
  text += (e.perm & 2) ? 'w' : '-';
  text += (e.perm & 1) ? 'x' : '-';
  return text;
}

}  // namespace zantor
