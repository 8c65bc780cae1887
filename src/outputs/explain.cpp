#include "outputs/explain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/formats.h"
#include "core/changes.h"
#include "core/time.h"
#include "core/watch.h"
#include "image/reader.h"
#include "scan/walk.h"
#include "text/display.h"
#include "text/patmat.h"
#include "text/rules.h"

namespace zantor {

namespace {

// "line 3, line 7", or "none".
std::string line_list(const std::vector<int>& lines) {
  if (lines.empty()) return "none";
  std::string text;
  for (int line : lines) {
    if (!text.empty()) text += ", ";
    text += "line " + std::to_string(line);
  }
  return text;
}

// The words of `words` in bit order, each after a blank.
std::string word_list(unsigned words) {
  std::string text;
  for (unsigned bit = 1; bit <= kWatchKnownWords; bit <<= 1)
    if ((words & bit) && !watch_word_name(bit).empty()) {
      text += ' ';
      text += watch_word_name(bit);
    }
  return text;
}

// The lines of `list` (patterns, index for index with `lines`) that match `upper`.
std::vector<int> matching(const std::vector<std::string>& list, const std::vector<int>& lines,
                          const std::string& upper) {
  std::vector<int> found;
  for (size_t i = 0; i < list.size() && i < lines.size(); ++i)
    if (patmat(upper.c_str(), list[i].c_str())) found.push_back(lines[i]);
  return found;
}

// The SCAN line of the lines that walk `path`, or why none does.
std::string scan_lines(const std::string& path, const RunSettings& settings) {
  std::vector<int> walking;
  std::string why;
  const std::vector<int>& numbers = settings.lines.include;
  for (size_t i = 0; i < settings.includeList.size() && i < numbers.size(); ++i) {
    const IncludeEntry& scan = settings.includeList[i];
    if (!path.starts_with(scan.directory) || path.size() == scan.directory.size()) continue;
    const std::string_view below = std::string_view(path).substr(scan.directory.size());
    const size_t last = below.rfind(kSeparator);
    const std::string_view name = last == std::string_view::npos ? below : below.substr(last + 1);
    // A directory below the SCAN directory whose name begins with a dot is not entered.
    std::string dot;
    for (size_t at = 0; last != std::string_view::npos && at < last;) {
      const size_t end = below.find(kSeparator, at);
      if (below[at] == '.' && !settings.walkAll) {
        dot = scan.directory + std::string(below.substr(0, end + 1));
        break;
      }
      at = end + 1;
    }
    if (!dot.empty()) {
      if (why.empty())
        why = "none (line " + std::to_string(numbers[i]) + " does not enter the dot directory " +
              shown(dot) + "; WALKALL does)";
      continue;
    }
    if (!scan_name_matches(name, scan.pattern)) {
      if (why.empty())
        why = "none (line " + std::to_string(numbers[i]) + " walks " + shown(scan.directory) +
              " for files named " + shown(scan.pattern) + ")";
      continue;
    }
    walking.push_back(numbers[i]);
  }
  if (!walking.empty()) return line_list(walking);
  return why.empty() ? "none (outside every tree)" : why;
}

}  // namespace

std::string explain_path(const std::string& path, const RunSettings& settings, const Image* image,
                         const std::string& image_state) {
  const PathRules rules(settings);
  std::string upper = upper_ascii(path);
  std::string out = shown(path) + "\n";
  out += "  SCAN: " + scan_lines(path, settings) + "\n";
  out += "  EXCLUDE: " +
         line_list(matching(settings.excludeList, settings.lines.exclude, upper)) + "\n";
  const std::vector<int> crc = matching(settings.crcList, settings.lines.crc, upper);
  out += "  CRCSCAN: " + line_list(crc) + "\n";
  std::vector<int> growing;
  for (const PathRule& rule : settings.growingRules)
    if (rule_matches(rule, upper)) growing.push_back(rule.line);
  const unsigned hash = settings.watchEverywhere & kWatchHashes;
  if (hash != 0 && settings.lines.hash != 0 && (!crc.empty() || !growing.empty()))
    out += "  HASH: line " + std::to_string(settings.lines.hash) + " (" +
           std::string(watch_word_name(hash)) + ")\n";
  else
    out += "  HASH: none\n";
  std::vector<int> watch = settings.lines.watch;
  unsigned words = settings.watchEverywhere & ~kWatchHashes;
  for (const PathRule& rule : settings.watchRules)
    if (rule_matches(rule, upper)) {
      watch.push_back(rule.line);
      words |= rule.words;
    }
  std::sort(watch.begin(), watch.end());
  out += "  WATCH: " + line_list(watch) + (watch.empty() ? "" : ":" + word_list(words)) + "\n";
  std::vector<int> ignore;
  unsigned ignored = 0, fields = 0;
  for (const PathRule& rule : settings.ignoreRules)
    if (rule_matches(rule, upper)) {
      ignore.push_back(rule.line);
      ignored |= rule.words;
      fields |= rule.fields;
    }
  std::string ignored_text = word_list(ignored & ~kWatchSize);
  if ((ignored & kWatchSize) || (fields & kDiffersSize)) ignored_text += " size";
  if (fields & kDiffersTime) ignored_text += " time";
  if (fields & kDiffersAttributes) ignored_text += " attributes";
  if (fields & kDiffersCrc) ignored_text += " crc";
  out += "  IGNORE: " + line_list(ignore) + (ignore.empty() ? "" : ":" + ignored_text) + "\n";
  out += "  GROWING: " + line_list(growing) + "\n";

  if (image == nullptr) return out + "  Last image: " + image_state + "\n";
  FileEntry key;
  key.name = path;
  const auto it = std::lower_bound(image->entries.begin(), image->entries.end(), key, compare_less);
  if (it == image->entries.end() || compare(*it, key) != 0)
    return out + "  Last image: does not hold it\n";
  const std::string letters = attribute_letters(it->attrib);
  const std::string crc_text = crc_hex(*it);
  out += "  Last image: size " + std::to_string(it->size) + ", time " +
         iso8601_utc(it->wr_date, it->wr_time) + ", attributes " +
         (letters.empty() ? "-" : letters) + ", crc " + (crc_text.empty() ? "-" : crc_text) + "\n";
  const size_t index = static_cast<size_t>(it - image->entries.begin());
  const WatchTable& table = image->watch;
  if (table.empty() || table.size() != image->entries.size()) return out;
  const Watched values = table.get(index);
  unsigned held = 0;
  if (values.have & kHaveStat) held |= table.words() & kWatchStatWords;
  if (values.have & kHaveTarget) held |= kWatchTarget;
  if (values.have & kHaveXattrs) held |= kWatchXattrs;
  if (values.have & kHaveHash) held |= table.words() & kWatchHashes;
  if (values.have & kHaveFlags) held |= kWatchFlags;
  if (held != 0) out += "  Watched in the last image:" + word_list(held) + "\n";
  return out;
}

std::string read_last_image(FileReader& reader, const std::string& path, std::string_view key,
                            Image& image) {
  int err = 0;
  std::unique_ptr<SequentialInput> input = reader.open_sequential(path, err);
  if (!input) return err == ENOENT ? "none" : "unreadable (" + std::string(std::strerror(err)) + ")";
  // Only a regular file is an image: a FIFO whose writer never writes would keep this
  // waiting for good.
  if (!input->length()) return "unreadable (not a regular file)";
  std::string head;
  if (err = reader.read_file(path, head, kChangeDataHeaderSize); err != 0)
    return err == ENOENT ? "none" : "unreadable (" + std::string(std::strerror(err)) + ")";
  const ImageHeader header = look_at_header(head);
  if (header.kind == HeaderKind::kForeign) return "unreadable (not a zantor image)";
  if (header_verdict(header.kind) != ImageVerdict::kSound)
    return "unreadable (an image of another version, or damaged)";
  SequentialBytes bytes(*input, head);
  ImageReader image_reader(bytes, header.sealed ? key : std::string_view());
  ImageVerdict verdict = image_reader.begin();
  if (verdict == ImageVerdict::kSound) verdict = image_reader.read(image);
  if (verdict == ImageVerdict::kSound && !bytes.differs()) return {};
  if (verdict == ImageVerdict::kBrokenSeal) return "unreadable (does not match its seal)";
  if (verdict == ImageVerdict::kUnreadable)
    return "unreadable (" + std::string(std::strerror(image_reader.error())) + ")";
  return "unreadable (damaged)";
}

}  // namespace zantor
