#include "outputs/xattr_lines.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "codec/json.h"
#include "core/xattrs.h"
#include "text/display.h"

namespace zantor {

namespace {

constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroup = 0x08;

// The attributes of a record by name, or false when it holds none by name.
bool items_of(const Watched& v, std::vector<XattrItem>& items) {
  if (!(v.have & kHaveXattrNames) || (v.have & kHaveXattrError)) return false;
  return parse_xattr_list(v.xattr_names, items);
}

const XattrItem* find_item(const std::vector<XattrItem>& items, std::string_view name) {
  for (const XattrItem& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// The names of ids for an ACL's entries: escaped as paths are for a line (`for_lines`),
// as they are for JSON, whose writer escapes every byte.
std::function<std::string(bool, uint32_t)> namer(const AccountNames* names, bool for_lines) {
  return [names, for_lines](bool group, uint32_t id) -> std::string {
    if (names == nullptr) return {};
    auto it = names->find({group, id});
    if (it == names->end()) return {};
    return for_lines ? shown(it->second) : it->second;
  };
}

// The entries of an ACL value but those the mode holds; none for no value.
std::vector<AclEntry> acl_entries(const XattrItem* item, bool& valid) {
  std::vector<AclEntry> entries;
  valid = true;
  if (item == nullptr) return entries;
  if (item->kind != kXattrValue || !parse_acl(item->value, entries)) {
    valid = false;
    return {};
  }
  std::erase_if(entries, acl_entry_in_mode);
  return entries;
}

// The lines of one ACL; false when either value cannot be decoded.
bool acl_lines(const XattrItem* old_item, const XattrItem* new_item, std::string_view prefix,
               const AccountNames* names, std::string& out) {
  bool old_valid = true, new_valid = true;
  const std::vector<AclEntry> before = acl_entries(old_item, old_valid);
  const std::vector<AclEntry> after = acl_entries(new_item, new_valid);
  if (!old_valid || !new_valid) return false;
  const auto name_of = namer(names, true);
  const auto text = [&](const AclEntry& e) { return std::string(prefix) + acl_entry_text(e, name_of); };
  const auto same_key = [](const AclEntry& a, const AclEntry& b) {
    return a.tag == b.tag && ((a.tag != kAclUser && a.tag != kAclGroup) || a.id == b.id);
  };
  for (const AclEntry& e : before) {
    auto it = std::find_if(after.begin(), after.end(),
                           [&](const AclEntry& n) { return same_key(e, n); });
    if (it == after.end())
      out += "    acl: " + text(e) + " removed\n";
    else if (it->perm != e.perm)
      out += "    acl: " + text(e) + " -> " + text(*it) + "\n";
  }
  for (const AclEntry& e : after) {
    if (std::none_of(before.begin(), before.end(), [&](const AclEntry& o) { return same_key(e, o); }))
      out += "    acl: " + text(e) + " added\n";
  }
  return true;
}

std::string capability_of(const XattrItem* item) {
  if (item->kind != kXattrValue) return "invalid (longer than a capability)";
  return capability_text(item->value);
}

}  // namespace

Status look_up_acl_names(ProcessFacts& facts, ChangeLists& lists) {
  AccountNames& names = lists.account_names;
  std::vector<std::pair<bool, uint32_t>> ids;
  const auto of_table = [&ids](const WatchTable& table) {
    if (!(table.words() & kWatchXattrNames)) return;
    std::vector<XattrItem> items;
    for (size_t i = 0; i < table.size(); ++i) {
      const Watched v = table.get(i);
      if (!items_of(v, items)) continue;
      for (const XattrItem& item : items)
        if ((item.name == kAccessAclXattr || item.name == kDefaultAclXattr) &&
            item.kind == kXattrValue)
          acl_ids(item.value, ids);
    }
  };
  of_table(lists.watched.added);
  of_table(lists.watched.deleted);
  of_table(lists.watched.previous);
  of_table(lists.watched.current);
  of_table(lists.dirs.added_watch);
  of_table(lists.dirs.deleted_watch);
  of_table(lists.dirs.previous_watch);
  of_table(lists.dirs.current_watch);
  for (const auto& [group, id] : ids) {
    if (names.contains({group, id})) continue;
    std::string name;
    if (const int err = facts.account_name(group, id, name); err != 0)
      return error(err, "on user database lookup");
    names.emplace(std::pair{group, id}, std::move(name));
  }
  return Status::ok();
}

std::string xattr_lines(const Watched& previous, const Watched& current,
                        const AccountNames* names) {
  std::vector<XattrItem> before, after;
  const std::string fallback = "    xattrs changed\n";
  if (!items_of(previous, before) || !items_of(current, after)) return fallback;
  std::string out;
  bool told = true;
  // Every name of either list, in order.
  std::vector<std::string_view> all;
  for (const XattrItem& i : before) all.push_back(i.name);
  for (const XattrItem& i : after) all.push_back(i.name);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (std::string_view name : all) {
    const XattrItem* o = find_item(before, name);
    const XattrItem* n = find_item(after, name);
    if (o != nullptr && n != nullptr && o->kind == n->kind && o->value == n->value) continue;
    if (name == kSelinuxXattr) continue;  // the label's line
    if (name == kCapabilityXattr) {
      if (o == nullptr)
        out += "    capabilities: " + capability_of(n) + "\n";
      else if (n == nullptr)
        out += "    capabilities: " + capability_of(o) + " removed\n";
      else
        out += "    capabilities: " + capability_of(o) + " -> " + capability_of(n) + "\n";
      continue;
    }
    if (name == kAccessAclXattr || name == kDefaultAclXattr) {
      const size_t at = out.size();
      if (!acl_lines(o, n, name == kDefaultAclXattr ? "default:" : "", names, out)) {
        out.resize(at);
        out += "    xattr " + shown(name) +
               (o == nullptr ? " added\n" : n == nullptr ? " removed\n" : " changed\n");
      }
      continue;
    }
    out += "    xattr " + shown(name) +
           (o == nullptr ? " added\n" : n == nullptr ? " removed\n" : " changed\n");
  }
  // Only what the mode holds too changed (an ACL's user:: entry), or the label, or
  // nothing the lists can tell.
  if (out.empty()) {
    const XattrItem* o = find_item(before, kSelinuxXattr);
    const XattrItem* n = find_item(after, kSelinuxXattr);
    const bool label_changed =
        (o == nullptr) != (n == nullptr) || (o != nullptr && o->value != n->value);
    told = label_changed;
  }
  return told ? out : fallback;
}

std::string flag_lines(const Watched& previous, const Watched& current) {
  std::string out;
  if (!(previous.have & current.have & kHaveFlags)) return out;
  const uint64_t told = previous.flags_mask & current.flags_mask;
  for (const InodeFlag& f : kInodeFlags) {
    if (!(told & f.bit) || ((previous.flags ^ current.flags) & f.bit) == 0) continue;
    out += std::string("    flags: ") + ((current.flags & f.bit) ? "+" : "-") +
           std::string(f.name) + "\n";
  }
  return out;
}

void write_detail_members(JsonWriter& json, unsigned words, const Watched& v,
                          const AccountNames* names) {
  if (words & kWatchFlags) {
    json.key("flags");
    if (v.have & kHaveFlags) {
      json.begin_array();
      for (const InodeFlag& f : kInodeFlags)
        if (v.flags & v.flags_mask & f.bit) json.string(f.name);
      json.end_array();
    } else {
      json.null();
    }
  }
  if (!(words & kWatchXattrNames)) return;
  std::vector<XattrItem> items;
  const bool listed = items_of(v, items);
  json.key("xattr_names");
  if (listed) {
    json.begin_array();
    for (const XattrItem& item : items) json.string(item.name);
    json.end_array();
  } else {
    json.null();
  }
  const XattrItem* cap = listed ? find_item(items, kCapabilityXattr) : nullptr;
  json.key("capabilities");
  if (cap != nullptr)
    json.string(capability_of(cap));
  else
    json.null();
  const auto name_of = namer(names, false);
  for (const auto& [key, attribute] :
       {std::pair{std::string_view("acl"), kAccessAclXattr},
        std::pair{std::string_view("default_acl"), kDefaultAclXattr}}) {
    const XattrItem* acl = listed ? find_item(items, attribute) : nullptr;
    std::vector<AclEntry> entries;
    json.key(key);
    if (acl != nullptr && acl->kind == kXattrValue && parse_acl(acl->value, entries)) {
      json.begin_array();
      for (const AclEntry& e : entries) json.string(acl_entry_text(e, name_of));
      json.end_array();
    } else {
      json.null();
    }
  }
}

}  // namespace zantor
