// The dpkg database read directly, as dpkg writes it, one file at a time and each bounded:
// only the owners of the paths asked for are kept.
#include "packages/dpkg.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "text/display.h"
#include "text/patmat.h"

namespace zantor {

namespace {

// One package of the status file.
struct StatusEntry {
  std::string name, version, arch;
  bool files = false;  // its files are on the system (unpacked or more)
  bool kept = false;   // removed, its conffiles kept (config-files)
  // Its conffiles: path, digest, obsolete.
  struct Conffile {
    std::string path, digest;
    bool obsolete = false;
  };
  std::vector<Conffile> conffiles;
};

std::string_view next_line(std::string_view text, size_t& at) {
  const size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  return line;
}

bool is_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A field name compared as dpkg compares it, without regard to case.
bool field_is(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (upper_ascii(line[i]) != upper_ascii(name[i])) return false;
  value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return true;
}

// Reads the file `name` of the open directory `info` (the admin directory or its info/),
// at most kMaxDatabaseFile bytes, by one open below it (no link followed, no FIFO waited
// on, refused while another process writes it): a package's lists are read without
// walking the whole path again each time. `absent` for a file that is not there or
// cannot be read (a problem says which); `oversized` for one that is larger.
Status read_info_file(TreeReader& trees, const OpenDirectory& info, const std::string& path,
                      std::string_view name, std::string& bytes, bool& absent, bool& oversized,
                      std::vector<std::string>& problems) {
  absent = oversized = false;
  bytes.clear();
  int err = 0;
  std::unique_ptr<LockedInput> in = trees.open_deny_write(info, name, err);
  if (!in) {
    if (reading_failed(err)) return error(err, "on package database reading " + shown(path));
    absent = true;
    // Not there is a package without that list; anything else (being written, a link, no
    // access) is said.
    if (err == EWOULDBLOCK || err == EAGAIN)
      problems.push_back(shown(path) + " is being written: left unread");
    else if (err != ENOENT)
      problems.push_back(shown(path) + " cannot be read (" + std::strerror(err) + "): left unread");
    return Status::ok();
  }
  const uint64_t length = in->length();
  if (length > kMaxDatabaseFile) {
    oversized = true;
    return Status::ok();
  }
  bytes.resize(static_cast<size_t>(length));
  const size_t got = in->read(0, bytes.data(), bytes.size(), err);
  if (reading_failed(err)) return error(err, "on package database reading " + shown(path));
  bytes.resize(got);
  return Status::ok();
}

std::string too_large(const std::string& path) {
  return shown(path) + " is larger than " + std::to_string(kMaxDatabaseFile >> 20) +
         " MiB: left unread";
}

// Parses the status file. A stanza cut short (a file that ends within a line) or with a
// name or version no package manager writes is left out, with a problem.
void parse_status(std::string_view text, const std::string& path, const UsrAliases& aliases,
                  std::vector<StatusEntry>& entries, std::vector<std::string>& problems) {
  size_t at = 0;
  size_t line_number = 0;
  size_t stanza_line = 1;
  StatusEntry entry;
  bool in_conffiles = false;
  bool damaged = false;
  bool bad_field = false;
  auto finish = [&] {
    if (!entry.name.empty() && !damaged) entries.push_back(std::move(entry));
    entry = StatusEntry{};
    in_conffiles = false;
    damaged = false;
  };
  const bool cut = !text.empty() && text.back() != '\n';
  while (at < text.size()) {
    std::string_view line = next_line(text, at);
    ++line_number;
    if (cut && at >= text.size()) {
      // The last line has no end: whatever its stanza says may be cut short.
      problems.push_back(shown(path) + " ends within its line " + std::to_string(line_number) +
                         ": the package there is left out");
      damaged = true;
      break;
    }
    if (line.empty()) {
      finish();
      stanza_line = line_number + 1;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!in_conffiles) continue;
      // " /path digest [obsolete|remove-on-upgrade]"
      std::string_view rest = line.substr(1);
      const size_t blank = rest.find(' ');
      if (blank == std::string_view::npos || rest.empty() || rest.front() != '/') {
        // Its conffiles are not known: the package is left out rather than judged by half.
        if (!damaged)
          problems.push_back(shown(path) + " line " + std::to_string(line_number) +
                             " is no conffile and digest: that package is left out");
        damaged = true;
        continue;
      }
      StatusEntry::Conffile c;
      c.path = aliases.canonical(std::string(rest.substr(0, blank)));
      std::string_view after = rest.substr(blank + 1);
      const size_t flag = after.find(' ');
      c.digest = std::string(after.substr(0, flag));
      c.obsolete = flag != std::string_view::npos && after.substr(flag + 1) == "obsolete";
      entry.conffiles.push_back(std::move(c));
      continue;
    }
    in_conffiles = false;
    std::string_view value;
    if (field_is(line, "Package", value)) {
      entry.name = std::string(value);
    } else if (field_is(line, "Version", value)) {
      entry.version = std::string(value);
    } else if (field_is(line, "Architecture", value)) {
      entry.arch = std::string(value);
    } else if (field_is(line, "Status", value)) {
      const size_t last = value.rfind(' ');
      const std::string_view state = last == std::string_view::npos ? value : value.substr(last + 1);
      entry.kept = state == "config-files";
      entry.files = state != "not-installed" && state != "config-files";
    } else if (field_is(line, "Conffiles", value)) {
      in_conffiles = true;
    } else if (line.find(':') == std::string_view::npos) {
      bad_field = true;
    }
    if (bad_field) {
      bad_field = false;
      damaged = true;
      problems.push_back(shown(path) + " line " + std::to_string(line_number) +
                         " is no field of a package (stanza from line " +
                         std::to_string(stanza_line) + "): that package is left out");
      // The rest of the stanza is passed over.
      while (at < text.size()) {
        size_t before = at;
        if (next_line(text, at).empty()) {
          at = before;
          break;
        }
        ++line_number;
      }
    }
  }
  finish();
  // A name or version that no package manager writes is no package's.
  for (size_t i = 0; i < entries.size();) {
    if (fit_name(entries[i].name) && (entries[i].version.empty() || fit_name(entries[i].version)) &&
        (entries[i].arch.empty() || fit_name(entries[i].arch))) {
      ++i;
      continue;
    }
    problems.push_back(shown(path) + " names a package of characters no package has: left out");
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// A diversion: the packages other than `by` that ship `from` have it installed at `to`.
struct Diversion {
  std::string from, to, by;  // `by` ":" for a local diversion
};

// What to look for in the file lists: a path, and which packages may own it.
struct Wanted {
  size_t index;        // in the paths asked for
  std::string only;    // only this package ("" any)
  std::string except;  // any package but this one
  bool deny_all = false;  // a locally diverted path: no package's
};

}  // namespace

std::string dpkg_admin_directory(const std::string& root) { return root + "/var/lib/dpkg/"; }

Status dpkg_owners(TreeReader& trees, const std::string& root, const UsrAliases& aliases,
                   const std::vector<std::string>& paths, Ownership& out) {
  out.owners.assign(paths.size(), PathOwner{});
  out.packages.clear();
  const std::string admin = dpkg_admin_directory(root);
  std::string bytes;
  bool absent = false, oversized = false;

  // The admin directory, opened once: its files are read below it as those of info/ are
  // (a FIFO in place of the status file would hold the run).
  int admin_err = 0;
  std::unique_ptr<OpenDirectory> admin_dir = trees.open_directory(admin, admin_err);
  if (!admin_dir) {
    if (reading_failed(admin_err))
      return error(admin_err, "on package database reading " + shown(admin));
    out.problems.push_back(shown(admin) + " cannot be read: no verdict is given");
    for (PathOwner& owner : out.owners) owner.left_out = true;
    return Status::ok();
  }

  // The status file: the packages, their versions and conffiles.
  const std::string status_path = admin + "status";
  if (Status s = read_info_file(trees, *admin_dir, status_path, "status", bytes, absent,
                                oversized, out.problems);
      s.failed())
    return s;
  if (absent || oversized) {
    out.problems.push_back(oversized ? too_large(status_path)
                                     : shown(status_path) + " cannot be read: no verdict is given");
    for (PathOwner& owner : out.owners) owner.left_out = true;
    return Status::ok();
  }
  std::vector<StatusEntry> entries;
  parse_status(bytes, status_path, aliases, entries, out.problems);

  // The diversions, in threes of lines.
  std::vector<Diversion> diversions;
  const std::string diversions_path = admin + "diversions";
  if (Status s = read_info_file(trees, *admin_dir, diversions_path, "diversions", bytes, absent,
                                oversized, out.problems);
      s.failed())
    return s;
  if (oversized) out.problems.push_back(too_large(diversions_path));
  {
    size_t at = 0;
    std::vector<std::string_view> lines;
    while (at < bytes.size()) lines.push_back(next_line(bytes, at));
    // A file cut within a line or between diversions: the last one may be cut short.
    size_t whole = lines.size() / 3 * 3;
    const bool cut = !bytes.empty() && bytes.back() != '\n';
    if (cut && whole == lines.size() && whole > 0) whole -= 3;
    if (whole != lines.size())
      out.problems.push_back(shown(diversions_path) +
                             " is cut short: its last diversion is left out");
    for (size_t i = 0; i + 2 < whole; i += 3)
      if (!lines[i].empty() && lines[i].front() == '/' && !lines[i + 1].empty() &&
          lines[i + 1].front() == '/')
        diversions.push_back({aliases.canonical(std::string(lines[i])),
                              aliases.canonical(std::string(lines[i + 1])),
                              std::string(lines[i + 2])});
  }

  // What to look for in which file list.
  std::unordered_map<std::string, std::vector<Wanted>> wanted;
  wanted.reserve(paths.size() * 2);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    bool diverted = false;
    for (const Diversion& d : diversions) {
      if (d.to == path) {
        // The diverted file of the other packages lives here.
        wanted[d.from].push_back({i, "", d.by == ":" ? "" : d.by});
        diverted = true;
      } else if (d.from == path) {
        if (d.by == ":")
          wanted[path].push_back({i, "", "", true});
        else
          wanted[path].push_back({i, d.by, ""});
        diverted = true;
      }
    }
    if (!diverted) wanted[path].push_back({i, "", ""});
  }

  // The info directory, opened once; without it no package owns anything that can be told.
  int dir_err = 0;
  std::unique_ptr<OpenDirectory> info = trees.open_directory(admin + "info/", dir_err);
  if (!info) {
    if (reading_failed(dir_err))
      return error(dir_err, "on package database reading " + shown(admin + "info/"));
    out.problems.push_back(shown(admin + "info/") + " cannot be read: no verdict is given");
    for (PathOwner& owner : out.owners) owner.left_out = true;
    return Status::ok();
  }
  const auto read_info = [&](const std::string& name, std::string& into, bool& gone, bool& big) {
    return read_info_file(trees, *info, admin + "info/" + name, name, into, gone, big,
                          out.problems);
  };

  // The packages that own a path asked for get their digests read.
  struct Found {
    size_t index;
    std::string listed;  // the path as the package lists it (a diverted one's original)
  };
  for (const StatusEntry& entry : entries) {
    const int package = static_cast<int>(out.packages.size());
    out.packages.push_back({entry.name, entry.version});
    if (!entry.files) {
      if (!entry.kept) continue;
      // Removed, its conffiles kept: a deleted conffile of it was the package's.
      for (const StatusEntry::Conffile& c : entry.conffiles)
        if (auto it = wanted.find(c.path); it != wanted.end())
          for (const Wanted& w : it->second)
            if (out.owners[w.index].package < 0) out.owners[w.index].removed_by = package;
      continue;
    }
    // The file list: NAME.list, or NAME:ARCH.list for a package of several architectures.
    std::string stem = entry.name;
    std::string list_path = admin + "info/" + stem + ".list";
    if (Status s = read_info(stem + ".list", bytes, absent, oversized); s.failed()) return s;
    if (absent && !entry.arch.empty()) {
      stem = entry.name + ":" + entry.arch;
      list_path = admin + "info/" + stem + ".list";
      if (Status s = read_info(stem + ".list", bytes, absent, oversized); s.failed()) return s;
    }
    if (oversized) {
      out.problems.push_back(too_large(list_path) + ": what the package " + entry.name +
                             " owns is left out");
      continue;
    }
    std::vector<Found> found;
    size_t at = 0;
    while (at < bytes.size()) {
      std::string_view line = next_line(bytes, at);
      // A last line without its end may be a longer path cut short.
      if (at >= bytes.size() && bytes.back() != '\n') {
        out.problems.push_back(shown(list_path) + " ends within a line: its last path is left out");
        break;
      }
      if (line.empty() || line.front() != '/') continue;
      const std::string path = aliases.canonical(std::string(line));
      auto it = wanted.find(path);
      if (it == wanted.end()) continue;
      for (const Wanted& w : it->second) {
        if (w.deny_all || (!w.only.empty() && w.only != entry.name) ||
            (!w.except.empty() && w.except == entry.name))
          continue;
        PathOwner& owner = out.owners[w.index];
        if (owner.package >= 0) continue;
        owner.package = package;
        owner.removed_by = -1;
        owner.algorithm = "MD5";
        found.push_back({w.index, path});
      }
    }
    // An obsolete conffile that the package no longer lists was the package's.
    for (const StatusEntry::Conffile& c : entry.conffiles) {
      if (auto it = wanted.find(c.path); it != wanted.end()) {
        for (const Wanted& w : it->second) {
          PathOwner& owner = out.owners[w.index];
          if (owner.package == package) {
            owner.conffile = !c.obsolete;
            if (!c.obsolete && is_hex(c.digest)) owner.digest = c.digest;
          } else if (owner.package < 0 && c.obsolete) {
            owner.removed_by = package;
          }
        }
      }
    }
    bool need_digests = false;
    for (const Found& f : found) need_digests |= !out.owners[f.index].conffile;
    if (!need_digests) continue;
    // The digests of what it ships, relative paths after two blanks.
    const std::string sums_path = admin + "info/" + stem + ".md5sums";
    if (Status s = read_info(stem + ".md5sums", bytes, absent, oversized); s.failed()) return s;
    if (oversized) {
      out.problems.push_back(too_large(sums_path) + ": the verdicts of the package " +
                             entry.name + " are left out");
      for (const Found& f : found) out.owners[f.index].left_out = true;
      continue;
    }
    std::unordered_map<std::string_view, size_t> by_path;
    for (size_t k = 0; k < found.size(); ++k)
      if (!out.owners[found[k].index].conffile) by_path.emplace(found[k].listed, k);
    at = 0;
    size_t line_number = 0;
    bool reported = false;
    std::string full;
    while (at < bytes.size()) {
      std::string_view line = next_line(bytes, at);
      ++line_number;
      if (line.empty()) continue;
      const size_t gap = line.find("  ");
      const bool cut = at >= bytes.size() && bytes.back() != '\n';
      if (gap != 32 || !is_hex(line.substr(0, 32)) || gap + 2 >= line.size() || cut) {
        if (!reported)
          out.problems.push_back(shown(sums_path) + " line " + std::to_string(line_number) +
                                 " is no digest and path: the verdicts it cannot give are left out");
        reported = true;
        // Whatever path the line names gets no verdict: its digest is not known.
        const size_t two = line.find("  ");
        const size_t blank = two != std::string_view::npos ? two : line.find(' ');
        if (blank != std::string_view::npos) {
          std::string_view rest = line.substr(blank);
          while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
          full = aliases.canonical("/" + std::string(rest));
          if (auto it = by_path.find(full); it != by_path.end())
            out.owners[found[it->second].index].left_out = true;
        }
        continue;
      }
      full = aliases.canonical("/" + std::string(line.substr(gap + 2)));
      if (auto it = by_path.find(full); it != by_path.end()) {
        PathOwner& owner = out.owners[found[it->second].index];
        if (!owner.left_out) owner.digest = std::string(line.substr(0, 32));
      }
    }
  }
  return Status::ok();
}

}  // namespace zantor
