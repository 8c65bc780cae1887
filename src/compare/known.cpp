#include "compare/known.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "codec/digest.h"
#include "codec/sha256sum.h"
#include "core/watch.h"
#include "scan/walk.h"
#include "text/display.h"

namespace zantor {

namespace {

// A KNOWN file is read in pieces of this size.
constexpr size_t kKnownPiece = 1 << 20;

using Sha256 = std::array<unsigned char, kSha256Size>;

// What the lines of the KNOWN files say of one listed path: the digests they give it,
// each with the first file that gives it, in the order met.
struct Candidate {
  Sha256 digest;
  uint16_t file = 0;  // 1 + the index of the file
};

// The listed files to judge: slot i < added is entry i of addedList, slot added + p is
// changed pair p. `order` holds the slots sorted by path, for looking a line's path up.
class Listed {
 public:
  explicit Listed(const ChangeLists& lists) : lists_(lists), added_(lists.addedList.size()) {
    const size_t count = added_ + lists.changedList.size() / 2;
    order_.resize(count);
    for (size_t s = 0; s < count; ++s) order_[s] = s;
    std::sort(order_.begin(), order_.end(),
              [this](size_t a, size_t b) { return entry(a).name < entry(b).name; });
    candidates_.resize(count);
  }

  size_t count() const { return order_.size(); }
  const FileEntry& entry(size_t slot) const {
    return slot < added_ ? lists_.addedList[slot] : lists_.changedList[2 * (slot - added_) + 1];
  }
  // The watched record of the slot's file, with its table's words.
  Watched watched(size_t slot, unsigned& words) const {
    const WatchTable& table = slot < added_ ? lists_.watched.added : lists_.watched.current;
    const size_t i = slot < added_ ? slot : slot - added_;
    words = table.words();
    return i < table.size() ? table.get(i) : Watched{};
  }

  // A line of file `file` (1 + its index) gives `path` the digest `digest`.
  void note(std::string_view path, const Sha256& digest, uint16_t file) {
    auto at =
        std::lower_bound(order_.begin(), order_.end(), path,
                         [this](size_t slot, std::string_view p) { return entry(slot).name < p; });
    for (; at != order_.end() && entry(*at).name == path; ++at) {
      std::vector<Candidate>& list = candidates_[*at];
      const bool again = std::any_of(list.begin(), list.end(),
                                     [&](const Candidate& c) { return c.digest == digest; });
      if (!again && list.size() < kKnownDigestsPerPath) list.push_back({digest, file});
    }
  }
  const std::vector<Candidate>& candidates(size_t slot) const { return candidates_[slot]; }

 private:
  const ChangeLists& lists_;
  const size_t added_;
  std::vector<size_t> order_;
  std::vector<std::vector<Candidate>> candidates_;
};

// Reads one KNOWN file into `listed`, telling what cannot be read on `streams`.
void read_known_file(FileReader& files, StandardStreams& streams, const std::string& path,
                     uint16_t file, Listed& listed) {
  const std::string name = "KNOWN file " + shown(path);
  int err = 0;
  std::unique_ptr<SequentialInput> input = files.open_sequential(path, err);
  if (!input) {
    streams.out(name + " cannot be read (" + std::strerror(err) + "); it explains no change.\n");
    return;
  }
  uint64_t number = 0;  // of the line being read
  unsigned refused = 0;
  Sha256sumLine line;
  std::string partial;    // the beginning of a line that goes on in the next piece
  bool overlong = false;  // the line being read is longer than any line taken
  const auto take = [&](std::string_view text) {
    ++number;
    if (text.empty() && !overlong) return;  // an empty line says nothing
    const Sha256sumFault fault =
        overlong ? Sha256sumFault::kTooLong : parse_sha256sum_line(text, line);
    overlong = false;
    if (fault != Sha256sumFault::kNone) {
      if (++refused <= kKnownLinesTold)
        streams.out(name + " line " + std::to_string(number) + ": " + describe(fault) +
                    "; left out.\n");
      return;
    }
    Sha256 digest;
    std::copy(line.digest.begin(), line.digest.end(), digest.begin());
    listed.note(line.path, digest, file);
  };

  std::string piece;
  uint64_t read = 0;
  for (;;) {
    if ((err = input->read(kKnownPiece, piece)) != 0) {
      streams.out(name + " cannot be read after line " + std::to_string(number) + " (" +
                  std::strerror(err) + "); the lines after explain no change.\n");
      break;
    }
    if (piece.empty()) {
      if (!partial.empty() || overlong) take(partial);
      break;
    }
    if (read >= kMaxKnownFileBytes) {
      streams.out(name + " is longer than 1 GiB; the lines after line " + std::to_string(number) +
                  " explain no change.\n");
      break;
    }
    read += piece.size();
    std::string_view rest = piece;
    for (size_t newline; (newline = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(newline + 1)) {
      const std::string_view text = rest.substr(0, newline);
      if (partial.empty()) {
        take(text);
      } else {
        if (!overlong && partial.size() + text.size() > kMaxSha256sumLine) overlong = true;
        if (!overlong) partial += text;
        take(partial);
        partial.clear();
      }
    }
    // The beginning of the next line, kept only while it may still be one to take.
    if (!overlong && partial.size() + rest.size() > kMaxSha256sumLine) {
      overlong = true;
      partial.clear();
    }
    if (!overlong) partial += rest;
    if (piece.size() < kKnownPiece) {
      if (!partial.empty() || overlong) take(partial);
      break;
    }
  }
  if (refused > kKnownLinesTold)
    streams.out(name + ": " + std::to_string(refused - kKnownLinesTold) +
                " more lines that are not sha256sum's left out.\n");
}

}  // namespace

Status judge_known(TreeReader& trees, FileReader& files, StandardStreams& streams,
                   const std::vector<std::string>& known_files, const ScanRoots& roots,
                   ChangeLists& lists, CrcBufferAllocator allocate) {
  lists.known = KnownVerdicts();
  Listed listed(lists);
  if (known_files.empty() || listed.count() == 0) return Status::ok();
  for (size_t f = 0; f < known_files.size(); ++f)
    read_known_file(files, streams, known_files[f], static_cast<uint16_t>(f + 1), listed);

  KnownVerdicts verdicts;
  verdicts.files = known_files;
  verdicts.added.assign(lists.addedList.size(), 0);
  verdicts.changed.assign(lists.changedList.size() / 2, 0);
  for (size_t slot = 0; slot < listed.count(); ++slot) {
    const std::vector<Candidate>& candidates = listed.candidates(slot);
    if (candidates.empty()) continue;
    Sha256 digest{};
    unsigned words = 0;
    const Watched watched = listed.watched(slot, words);
    if ((words & kWatchSha256) != 0 && (watched.have & kHaveHash) != 0) {
      std::copy_n(watched.hash.begin(), kSha256Size, digest.begin());
    } else {
      const FileEntry& e = listed.entry(slot);
      if (!e.regular || e.scan_root >= roots.size()) continue;
      bool have = false;
      uint32_t crc = 0;
      if (Status s = filehash(trees, roots[e.scan_root], e.name, DigestKind::kSha256, digest.data(),
                              have, &crc, allocate);
          s.failed())
        return s;
      // A file whose contents are no longer those its checksum was taken of (changed since
      // the checksum pass) gets no verdict: it would be of other contents than listed.
      if (!have || ((e.attrib & ATTRIB_HAS_CRC) != 0 && crc != e.crc)) continue;
    }
    // The first file, in the order of the KNOWN lines, whose line gives this digest.
    uint16_t file = 0;
    for (const Candidate& c : candidates)
      if (c.digest == digest && (file == 0 || c.file < file)) file = c.file;
    if (file == 0) continue;
    if (slot < lists.addedList.size())
      verdicts.added[slot] = file;
    else
      verdicts.changed[slot - lists.addedList.size()] = file;
  }
  lists.known = std::move(verdicts);
  return Status::ok();
}

}  // namespace zantor
