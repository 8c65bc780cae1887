// Rules per path: which WATCH, IGNORE and GROWING lines apply to a path, by the matcher
// that CRCSCAN's patterns use (the whole upper-cased path against the whole pattern).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace zantor {

// Whether a pattern of `rule` matches the upper-cased path `upper`; a rule without a
// pattern matches every path.
bool rule_matches(const PathRule& rule, const std::string& upper);

// Whether a pattern of `rule` may match a path that begins with the upper-cased
// directory `upper_directory` (ending in the separator): false only when the literal
// part of every pattern, before its first wildcard, tells that none can.
bool rule_may_match_below(const PathRule& rule, std::string_view upper_directory);

// Leaves out of `settings` the WATCH, IGNORE and GROWING lines with patterns that can match
// no path below any SCAN directory (rule_may_match_below()), and makes watchWords the words
// of the WATCH lines that are left: a line about a tree the run does not walk costs it
// nothing, not even a record per file; and a run whose checksum pass no line is left to
// choose a file for (GROWING lines alone, none of them left) has none.
void keep_applicable_rules(RunSettings& settings);

// The rules of a run's configuration, asked path by path. Each call upper-cases the path
// into a buffer its caller keeps (one per thread).
class PathRules {
 public:
  explicit PathRules(const RunSettings& settings) : settings_(settings) {}

  // Whether any line names paths: without, every path is as every other.
  bool any() const {
    return !settings_.watchRules.empty() || !settings_.ignoreRules.empty() ||
           !settings_.growingRules.empty();
  }
  // The words `path` is watched for: those of every WATCH line without a pattern, HASH's,
  // and those of every WATCH line whose pattern it matches.
  unsigned watch_words(std::string_view path, std::string& upper) const;
  // The words and the stored fields (kDiffers* bits) IGNORE takes away for `path`.
  unsigned ignored_words(std::string_view path, std::string& upper) const;
  unsigned ignored_fields(std::string_view path, std::string& upper) const;
  // Whether a GROWING line matches `path`.
  bool growing(std::string_view path, std::string& upper) const;

  const RunSettings& settings() const { return settings_; }

 private:
  const RunSettings& settings_;
};

}  // namespace zantor
