#include "core/verdict.h"

namespace zantor {

bool explains(const ChangeVerdict& verdict) {
  return verdict.package == PackageVerdict::kAsShipped || !verdict.known.empty();
}

const char* package_verdict_word(PackageVerdict verdict) {
  switch (verdict) {
    case PackageVerdict::kNone:
      return "";
    case PackageVerdict::kAsShipped:
      return "as shipped";
    case PackageVerdict::kDiffers:
      return "differs";
    case PackageVerdict::kConffileEdited:
      return "conffile edited";
    case PackageVerdict::kRemoved:
      return "removed";
    case PackageVerdict::kStillListed:
      return "still listed";
  }
  return "";
}

std::string verdict_lines(const ChangeVerdict& verdict) {
  std::string lines;
  const std::string named = "    package " + verdict.name;
  switch (verdict.package) {
    case PackageVerdict::kNone:
      break;
    case PackageVerdict::kAsShipped:
      lines += named + " " + verdict.version + ": as shipped\n";
      break;
    case PackageVerdict::kDiffers:
      lines += named + " " + verdict.version + ": differs from the package\n";
      break;
    case PackageVerdict::kConffileEdited:
      lines += named + " " + verdict.version + ": conffile, edited\n";
      break;
    case PackageVerdict::kRemoved:
      lines += named + ": removed\n";
      break;
    case PackageVerdict::kStillListed:
      lines += named + " " + verdict.version + ": still lists it\n";
      break;
  }
  if (verdict.database_edited) lines += "    package database edited without an upgrade\n";
  return lines;
}

VerdictSummary summarize(const std::vector<ChangeVerdict>& verdicts) {
  VerdictSummary summary;
  for (const ChangeVerdict& v : verdicts) {
    ++summary.changes;
    if (v.package == PackageVerdict::kAsShipped)
      ++summary.shipped;
    else if (!v.known.empty())
      ++summary.known;
    else
      ++summary.unexplained;
  }
  return summary;
}

VerdictSummary summarize(const ChangeVerdicts& verdicts) {
  VerdictSummary summary;
  for (const auto* list : {&verdicts.added, &verdicts.deleted, &verdicts.changed}) {
    const VerdictSummary part = summarize(*list);
    summary.changes += part.changes;
    summary.shipped += part.shipped;
    summary.known += part.known;
    summary.unexplained += part.unexplained;
  }
  return summary;
}

std::string summary_line(const VerdictSummary& summary) {
  const std::string known =
      summary.known == 0 ? std::string() : std::to_string(summary.known) + " known, ";
  return "Of " + std::to_string(summary.changes) + " changes: " + std::to_string(summary.shipped) +
         " as shipped by packages, " + known + std::to_string(summary.unexplained) +
         " unexplained.\n";
}

}  // namespace zantor
