#include "text/rules.h"

#include <algorithm>

#include "text/patmat.h"

namespace zantor {

namespace {

void upper_into(std::string_view path, std::string& upper) {
  upper.assign(path);
  for (char& c : upper) c = upper_ascii(c);
}

// Whether a pattern of `rule` may match `path` (not upper-cased) by its literal part, before
// its first wildcard: most paths fail there, without being copied.
bool literal_may_match(const PathRule& rule, std::string_view path) {
  if (rule.patterns.empty()) return true;
  for (const std::string& pattern : rule.patterns) {
    size_t i = 0;
    while (i < pattern.size() && pattern[i] != '*' && pattern[i] != '?' && i < path.size() &&
           upper_ascii(path[i]) == pattern[i])
      ++i;
    if (i == pattern.size() || pattern[i] == '*' || pattern[i] == '?') return true;
  }
  return false;
}

// Whether any rule of `rules` may match `path` by its literal part.
bool any_may_match(const std::vector<PathRule>& rules, std::string_view path) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const PathRule& rule) { return literal_may_match(rule, path); });
}

}  // namespace

bool rule_matches(const PathRule& rule, const std::string& upper) {
  if (rule.patterns.empty()) return true;
  return std::any_of(rule.patterns.begin(), rule.patterns.end(), [&](const std::string& pattern) {
    return patmat(upper.c_str(), pattern.c_str()) != 0;
  });
}

bool rule_may_match_below(const PathRule& rule, std::string_view upper_directory) {
  if (rule.patterns.empty()) return true;
  for (const std::string& pattern : rule.patterns) {
    // Up to the first wildcard a pattern matches its own characters only.
    const std::string_view literal =
        std::string_view(pattern).substr(0, pattern.find_first_of("*?"));
    const size_t n = std::min(literal.size(), upper_directory.size());
    if (literal.substr(0, n) == upper_directory.substr(0, n)) return true;
  }
  return false;
}

void keep_applicable_rules(RunSettings& settings) {
  std::vector<std::string> directories;
  for (const IncludeEntry& scan : settings.includeList) directories.push_back(upper_ascii(scan.directory));
  const auto inapplicable = [&](const PathRule& rule) {
    return std::none_of(directories.begin(), directories.end(), [&](const std::string& directory) {
      return rule_may_match_below(rule, directory);
    });
  };
  std::erase_if(settings.watchRules, inapplicable);
  std::erase_if(settings.ignoreRules, inapplicable);
  std::erase_if(settings.growingRules, inapplicable);
  if (settings.crcList.empty() && settings.growingRules.empty()) settings.crcScan = false;
  settings.watchWords = settings.watchEverywhere;
  for (const PathRule& rule : settings.watchRules) settings.watchWords |= rule.words;
}

unsigned PathRules::watch_words(std::string_view path, std::string& upper) const {
  unsigned words = settings_.watchEverywhere;
  if (settings_.watchRules.empty() || !any_may_match(settings_.watchRules, path)) return words;
  upper_into(path, upper);
  for (const PathRule& rule : settings_.watchRules)
    if ((rule.words & ~words) != 0 && rule_matches(rule, upper)) words |= rule.words;
  return words;
}

unsigned PathRules::ignored_words(std::string_view path, std::string& upper) const {
  unsigned words = 0;
  if (settings_.ignoreRules.empty() || !any_may_match(settings_.ignoreRules, path)) return 0;
  upper_into(path, upper);
  for (const PathRule& rule : settings_.ignoreRules)
    if ((rule.words & ~words) != 0 && rule_matches(rule, upper)) words |= rule.words;
  return words;
}

unsigned PathRules::ignored_fields(std::string_view path, std::string& upper) const {
  unsigned fields = 0;
  if (settings_.ignoreRules.empty() || !any_may_match(settings_.ignoreRules, path)) return 0;
  upper_into(path, upper);
  for (const PathRule& rule : settings_.ignoreRules)
    if ((rule.fields & ~fields) != 0 && rule_matches(rule, upper)) fields |= rule.fields;
  return fields;
}

bool PathRules::growing(std::string_view path, std::string& upper) const {
  if (settings_.growingRules.empty() || !any_may_match(settings_.growingRules, path)) return false;
  upper_into(path, upper);
  return std::any_of(settings_.growingRules.begin(), settings_.growingRules.end(),
                     [&](const PathRule& rule) { return rule_matches(rule, upper); });
}

}  // namespace zantor
