#include "packages/judge.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "packages/dpkg.h"
#include "packages/file_digest.h"
#include "packages/owners.h"
#include "packages/rpm.h"
#include "platform/workers.h"
#include "scan/checksum.h"
#include "scan/walk.h"
#include "text/display.h"

namespace zantor {

namespace {

// The merged-/usr aliases at `root`: each top directory whose path leads where its
// namesake below /usr does.
UsrAliases usr_aliases(PathLookup& lookup, const std::string& root) {
  UsrAliases aliases;
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "libo32"}) {
    const std::string top = root + "/" + name;
    const Location at_top = lookup.locate(top);
    if (!at_top.exists || at_top.path == top) continue;  // missing, or no link
    const Location below = lookup.locate(root + "/usr/" + name);
    if (below.exists && below.id == at_top.id) aliases.names.emplace_back(name);
  }
  return aliases;
}

// The path of `listed` on the system at `root`: empty when it lies elsewhere.
std::string system_path(std::string_view listed, const std::string& root) {
  if (!listed.starts_with(root) || listed.size() <= root.size() || listed[root.size()] != '/')
    return {};
  return std::string(listed.substr(root.size()));
}

}  // namespace

std::string package_problem_line(const std::string& problem) {
  return "Package database: " + problem + ".\n";
}

Status judge_paths(PackageSources& sources, const RunSettings& settings,
                   const std::vector<JudgedPath>& items, std::vector<ChangeVerdict>& verdicts,
                   std::vector<std::string>& problems) {
  verdicts.assign(items.size(), ChangeVerdict{});
  if (settings.packageManager == PackageManager::kNone || items.empty()) return Status::ok();
  const std::string& root = settings.packageRoot;
  const UsrAliases aliases = usr_aliases(sources.lookup, root);
  // A root spelled through a link holds the paths of the SCAN lines that spell it as it is.
  std::string real_root;
  bool relinked = false;
  if (!root.empty()) {
    const Location at = sources.lookup.locate(root);
    relinked = at.exists && at.path != root;
    if (relinked && at.path != "/") real_root = at.path;
  }
  // Each path once, as the database spells it.
  std::vector<std::string> paths;
  std::vector<size_t> asked(items.size(), SIZE_MAX);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string path = system_path(items[i].path, root);
    if (path.empty() && relinked) path = system_path(items[i].path, real_root);
    if (path.empty()) continue;
    asked[i] = paths.size();
    paths.push_back(aliases.canonical(path));
  }
  if (paths.empty()) return Status::ok();
  Ownership ownership;
  if (settings.packageManager == PackageManager::kDpkg) {
    if (Status s = dpkg_owners(sources.trees, root, aliases, paths, ownership); s.failed())
      return s;
  } else if (!sources.lookup.locate(root + kRpmDatabase).exists) {
    // The library would take a database that is not there for an empty one.
    ownership.owners.assign(paths.size(), PathOwner{});
    ownership.problems.push_back(shown(root + kRpmDatabase) + " cannot be opened: no verdict is given");
  } else {
    if (Status s = rpm_owners(root, paths, ownership); s.failed()) return s;
  }
  problems.insert(problems.end(), ownership.problems.begin(), ownership.problems.end());

  // The verdicts the database gives alone; the files whose digest is to be read.
  struct Job {
    size_t item;
    std::string hex;
    bool have = false;
    Status status;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < items.size(); ++i) {
    if (asked[i] == SIZE_MAX) continue;
    const PathOwner& owner = ownership.owners[asked[i]];
    ChangeVerdict& verdict = verdicts[i];
    if (owner.left_out) continue;
    if (items[i].deleted) {
      if (owner.package >= 0) {
        verdict.package = PackageVerdict::kStillListed;
        verdict.name = ownership.packages[owner.package].name;
        verdict.version = ownership.packages[owner.package].version;
      } else if (owner.removed_by >= 0) {
        verdict.package = PackageVerdict::kRemoved;
        verdict.name = ownership.packages[owner.removed_by].name;
      }
      continue;
    }
    if (owner.package < 0 || owner.digest.empty() || items[i].root == nullptr) continue;
    jobs.push_back({i, {}, false, Status::ok()});
  }

  // Each file read once, by a few threads, each taking the next file.
  std::atomic<size_t> next{0};
  const auto read_digests = [&] {
    for (size_t j; (j = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
      Job& job = jobs[j];
      const PathOwner& owner = ownership.owners[asked[job.item]];
      job.status = file_digest(sources.trees, *items[job.item].root, items[job.item].path,
                               owner.algorithm, job.hex, job.have);
    }
  };
  {
    Workers workers(sources.processors);
    const size_t threads = std::min<size_t>(checksum_threads(sources.processors), jobs.size());
    workers.reserve(threads);
    for (size_t t = 1; t < threads; ++t)
      if (!workers.start(read_digests)) break;
    read_digests();
    workers.join();
  }
  for (const Job& job : jobs) {
    if (job.status.failed()) return job.status;
    if (!job.have) continue;
    const PathOwner& owner = ownership.owners[asked[job.item]];
    ChangeVerdict& verdict = verdicts[job.item];
    verdict.name = ownership.packages[owner.package].name;
    verdict.version = ownership.packages[owner.package].version;
    if (job.hex == owner.digest)
      verdict.package = PackageVerdict::kAsShipped;
    else
      verdict.package = owner.conffile ? PackageVerdict::kConffileEdited : PackageVerdict::kDiffers;
  }
  return Status::ok();
}

Status judge_changes(PackageSources& sources, StandardStreams& streams,
                     const RunSettings& settings, const ScanRoots& roots, ChangeLists& lists) {
  if (settings.packageManager == PackageManager::kNone) return Status::ok();
  ChangeVerdicts& verdicts = lists.verdicts;
  verdicts.judged = true;
  const auto root_of = [&roots](const FileEntry& e) -> const ScanRoot* {
    return e.scan_root < roots.size() ? &roots[e.scan_root] : nullptr;
  };
  std::vector<JudgedPath> items;
  items.reserve(lists.addedList.size() + lists.deletedList.size() + lists.changedList.size() / 2);
  for (const FileEntry& e : lists.addedList) items.push_back({e.name, false, root_of(e)});
  for (const FileEntry& e : lists.deletedList) items.push_back({e.name, true, nullptr});
  for (size_t i = 0; i + 1 < lists.changedList.size(); i += 2)
    items.push_back({lists.changedList[i + 1].name, false, root_of(lists.changedList[i + 1])});
  std::vector<ChangeVerdict> all;
  std::vector<std::string> problems;
  const Status s = judge_paths(sources, settings, items, all, problems);
  // A database damaged all through says so in a few lines, not in one per stanza.
  constexpr size_t kProblemsShown = 20;
  for (size_t i = 0; i < problems.size() && i < kProblemsShown; ++i)
    streams.out(package_problem_line(problems[i]));
  if (problems.size() > kProblemsShown)
    streams.out(package_problem_line(std::to_string(problems.size() - kProblemsShown) +
                                     " more problems of its files are left unsaid"));
  if (s.failed()) return s;
  const size_t added = lists.addedList.size(), deleted = lists.deletedList.size();
  verdicts.added.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(added));
  verdicts.deleted.assign(all.begin() + static_cast<std::ptrdiff_t>(added),
                          all.begin() + static_cast<std::ptrdiff_t>(added + deleted));
  verdicts.changed.assign(all.begin() + static_cast<std::ptrdiff_t>(added + deleted), all.end());

  // The dpkg database's own files, where a SCAN tree holds them: a changed file list or
  // digest list is an edit, not an upgrade, unless the marks of an upgrade of its package
  // are there too: dpkg writes both lists of a package anew as it unpacks it, and the
  // status file with its new version.
  if (settings.packageManager != PackageManager::kDpkg) return Status::ok();
  const std::string info = settings.packageRoot + "/var/lib/dpkg/info/";
  const std::string status = settings.packageRoot + "/var/lib/dpkg/status";
  std::unordered_set<std::string_view> touched;  // added, deleted or changed paths
  bool status_changed = false;
  for (const FileEntry& e : lists.addedList) touched.insert(e.name);
  for (const FileEntry& e : lists.deletedList) touched.insert(e.name);
  for (size_t i = 0; i + 1 < lists.changedList.size(); i += 2) {
    touched.insert(lists.changedList[i + 1].name);
    status_changed |= lists.changedList[i + 1].name == status;
  }
  for (size_t i = 0; i + 1 < lists.changedList.size(); i += 2) {
    const std::string_view path = lists.changedList[i + 1].name;
    if (!path.starts_with(info) || path.find('/', info.size()) != std::string_view::npos) continue;
    std::string other;
    if (path.ends_with(".md5sums"))
      other = std::string(path.substr(0, path.size() - 8)) + ".list";
    else if (path.ends_with(".list"))
      other = std::string(path.substr(0, path.size() - 5)) + ".md5sums";
    else
      continue;
    // An upgrade (or a removal) writes the status file and the other list anew, or
    // removes it.
    const bool upgraded = status_changed && touched.count(other) > 0;
    if (!upgraded) verdicts.changed[i / 2].database_edited = true;
  }
  return Status::ok();
}

}  // namespace zantor
