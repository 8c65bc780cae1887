// The details that name a change of a file's extended attributes and inode flags: the
// lines below a changed pair, the JSON members of a record, and the names of the users
// and groups its ACLs name, looked up once for the whole listing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/changes.h"
#include "core/status.h"
#include "core/watch.h"
#include "platform/platform.h"

namespace zantor {

class JsonWriter;

// Looks up, through the platform, every user and group that an ACL of a listed record
// names, into `lists.account_names`. A lookup that fails as such (not "no such
// user") fails the run: "on user database lookup".
Status look_up_acl_names(ProcessFacts& facts, ChangeLists& lists);

// The lines that name what changed of the attributes between two records whose digests
// differ: one per attribute added, removed or changed ("    xattr NAME added", "...
// removed", "... changed", the name escaped as a path is), a file capability decoded
// ("    capabilities: TEXT" when it was added, "    capabilities: TEXT removed", "
// capabilities: OLD -> NEW"), and each entry of an ACL but those the mode holds
// ("    acl: user:NAME:rw- added", "... removed", "    acl: OLD -> NEW", a default ACL's
// entries "default:user:..."); the SELinux label has a line of its own. "    xattrs
// changed" where the records cannot tell (an image written before the attributes were
// recorded by name, a list too long to keep) or tell nothing more.
std::string xattr_lines(const Watched& previous, const Watched& current,
                        const AccountNames* names);

// "    flags: +immutable", "    flags: -append", one line per flag set or cleared among
// those both records' file systems tell (kInodeFlags).
std::string flag_lines(const Watched& previous, const Watched& current);

// The JSON members of a record's flags and named attributes, after its other watched
// members: with kWatchFlags "flags" (the names of the flags set, or null where none was
// read); with kWatchXattrNames "xattr_names" (the names, or null), "capabilities" (the
// decoded text, or null) and "acl" and "default_acl" (arrays of entries, or null).
void write_detail_members(JsonWriter& json, unsigned words, const Watched& v,
                          const AccountNames* names);

}  // namespace zantor
