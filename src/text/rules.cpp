#include "text/rules.h"

#include <algorithm>

#include "text/patmat.h"

namespace zantor {

namespace {

void upper_into(std::string_view path, std::string& upper) {
  upper.assign(path);
  for (char& c : upper) c = upper_ascii(c);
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

unsigned PathRules::watch_words(std::string_view path, std::string& upper) const {
  unsigned words = settings_.watchEverywhere;
  if (settings_.watchRules.empty()) return words;
  upper_into(path, upper);
  for (const PathRule& rule : settings_.watchRules)
    if ((rule.words & ~words) != 0 && rule_matches(rule, upper)) words |= rule.words;
  return words;
}

unsigned PathRules::ignored_words(std::string_view path, std::string& upper) const {
  unsigned words = 0;
  if (settings_.ignoreRules.empty()) return 0;
  upper_into(path, upper);
  for (const PathRule& rule : settings_.ignoreRules)
    if ((rule.words & ~words) != 0 && rule_matches(rule, upper)) words |= rule.words;
  return words;
}

unsigned PathRules::ignored_fields(std::string_view path, std::string& upper) const {
  unsigned fields = 0;
  if (settings_.ignoreRules.empty()) return 0;
  upper_into(path, upper);
  for (const PathRule& rule : settings_.ignoreRules)
    if ((rule.fields & ~fields) != 0 && rule_matches(rule, upper)) fields |= rule.fields;
  return fields;
}

bool PathRules::growing(std::string_view path, std::string& upper) const {
  if (settings_.growingRules.empty()) return false;
  upper_into(path, upper);
  return std::any_of(settings_.growingRules.begin(), settings_.growingRules.end(),
                     [&](const PathRule& rule) { return rule_matches(rule, upper); });
}

}  // namespace zantor
