// What a run can say of each listed change beyond its fields: whether the package that
// owns its path shipped it so (PACKAGES), and whether the package database itself was
// edited without an upgrade. Labels only: a verdict never takes a change off the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zantor {

// What the package database says of one listed path: a closed set.
enum class PackageVerdict : uint8_t {
  kNone,            // no package owns the path, or the database could not say
  kAsShipped,       // the file's digest is the one the package shipped
  kDiffers,         // owned, and its digest is another
  kConffileEdited,  // a conffile whose digest is another: an administrator's edit, or not
  kRemoved,         // deleted, and the package that held it holds it no longer
  kStillListed,     // deleted, and an installed package still lists it
};

// The verdicts of one listed change (an added or deleted file, or a changed pair).
struct ChangeVerdict {
  PackageVerdict package = PackageVerdict::kNone;
  std::string name;     // the owning package, with kNone empty
  std::string version;  // its version as installed; empty with kRemoved
  // A file of the package database (an info/*.md5sums or info/*.list) that changed while
  // its package's version stayed the same.
  bool database_edited = false;
  // The KNOWN manifest whose line gives the file's digest; empty: none (or KNOWN unused).
  std::string known;
};

// Whether the verdict explains the change: the package shipped the file so, or a known
// manifest lists its digest. An edited conffile does not: a person must look.
bool explains(const ChangeVerdict& verdict);

// The words of a package verdict as the JSON report and the events give it: "as shipped",
// "differs", "conffile edited", "removed", "still listed"; empty for kNone.
const char* package_verdict_word(PackageVerdict verdict);

// The lines below a listed change, each "    ...\n": the package's, then the database's
// (the known manifest's line is the listing's, which shows its name). Empty when there is
// nothing to say.
std::string verdict_lines(const ChangeVerdict& verdict);

// The verdicts of a run, index for index with its lists: one per added file, per deleted
// file and per changed pair. Empty (and `judged` false) when the run had no PACKAGES or
// KNOWN line; a run whose lists are empty judges nothing either.
struct ChangeVerdicts {
  bool judged = false;  // the run was asked for verdicts: the summary line is written
  std::vector<ChangeVerdict> added;
  std::vector<ChangeVerdict> deleted;
  std::vector<ChangeVerdict> changed;  // one per pair
};

// The summary: how many changes were listed, how many the verdicts explain as shipped by
// packages (and by known manifests), and how many none explains.
struct VerdictSummary {
  size_t changes = 0;
  size_t shipped = 0;
  size_t known = 0;
  size_t unexplained = 0;
};
VerdictSummary summarize(const std::vector<ChangeVerdict>& verdicts);
VerdictSummary summarize(const ChangeVerdicts& verdicts);

// "Of N changes: A as shipped by packages, U unexplained.\n", with ", K known" before the
// unexplained ones when known manifests explain K.
std::string summary_line(const VerdictSummary& summary);

}  // namespace zantor
