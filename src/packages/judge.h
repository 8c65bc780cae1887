// The verdicts of PACKAGES: for each listed change of a path a package owns, whether the
// package shipped the file so; and for the package database's own files, whether one was
// edited without an upgrade. Labels only: nothing is taken off the listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/changes.h"
#include "core/settings.h"
#include "core/status.h"
#include "core/verdict.h"
#include "platform/platform.h"

namespace zantor {

struct ScanRoot;
using ScanRoots = std::vector<ScanRoot>;

// One change to judge: its path as listed, whether it is a deletion, and, for a file that
// is there, the SCAN directory its digest is read below (null: no digest can be read).
struct JudgedPath {
  std::string_view path;
  bool deleted = false;
  const ScanRoot* root = nullptr;
};

// What the verdicts are read through.
struct PackageSources {
  TreeReader& trees;   // the files' digests, through the checksum pass's open
  FileReader& files;   // the dpkg database
  PathLookup& lookup;  // the merged-/usr links at the root
  Processors& processors;  // the threads that read the digests, as many as the checksum pass
};

// The verdicts of `items`, index for index, by the database of `settings` (PACKAGES).
// The database is read only when there is something to judge. What a damaged file of the
// database hides is left out (kNone), its problem in `problems`. The files' digests are
// read by as many threads as the checksum pass's (at most one per file); of several
// failures the first in the order of `items` is returned. Fails only when a read failed
// as such or no memory could be had.
Status judge_paths(PackageSources& sources, const RunSettings& settings,
                   const std::vector<JudgedPath>& items, std::vector<ChangeVerdict>& verdicts,
                   std::vector<std::string>& problems);

// Judges every listed change of `lists` (verdicts set, `judged` true) when `settings` has
// a PACKAGES line: the added and changed files by their digests below `roots`, the deleted
// ones by whether a package still lists them, and the changed files of the dpkg database
// itself. Each problem of the database goes to standard output as its own line.
Status judge_changes(PackageSources& sources, StandardStreams& streams,
                     const RunSettings& settings, const ScanRoots& roots, ChangeLists& lists);

// The line that says a problem of the package database.
std::string package_problem_line(const std::string& problem);

}  // namespace zantor
