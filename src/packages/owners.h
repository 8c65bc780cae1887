// Who owns a path, by a package database: the package, its version, and the digest it
// shipped for the file. Each database's reader fills the same answer for a list of paths.
#pragma once

#include <string>
#include <vector>

namespace zantor {

// An installed package, or one removed whose conffiles stay.
struct PackageInfo {
  std::string name;
  std::string version;
};

// What the database says of one path.
struct PathOwner {
  int package = -1;        // index in Ownership::packages; -1: no installed package lists it
  std::string digest;      // lower-case hexadecimal; empty: none recorded (or left out)
  std::string algorithm;   // the digest's name for libcrypto ("MD5", "SHA256", ...)
  bool conffile = false;   // a conffile of that package
  // A path no installed package lists, but a package removed (or one that dropped it as
  // an obsolete conffile) held: its index in packages; -1 for none.
  int removed_by = -1;
  bool left_out = false;   // a damaged file of the database hid what it would say
};

// The answer for a list of paths, index for index.
struct Ownership {
  std::vector<PackageInfo> packages;
  std::vector<PathOwner> owners;
  // Each damaged or oversized file of the database, in words for the administrator.
  std::vector<std::string> problems;
};

// The merged-/usr aliases of a system: the top directories that are links to their
// namesakes below /usr (/bin -> usr/bin), so that a path is found under either spelling.
struct UsrAliases {
  std::vector<std::string> names;  // "bin", "sbin", "lib", ... that are aliases
  // `path` (absolute, as the database spells it) in its /usr spelling where an alias
  // leads there.
  std::string canonical(const std::string& path) const;
};

// Whether `text` is fit to be shown as a package's name or version: the letters, digits
// and punctuation the package managers allow, at most 255 of them.
bool fit_name(const std::string& text);

}  // namespace zantor
