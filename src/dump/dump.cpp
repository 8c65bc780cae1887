#include "dump/dump.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "codec/baseline.h"
#include "codec/formats.h"
#include "codec/json.h"
#include "codec/seal.h"
#include "codec/sha256sum.h"
#include "compare/change_finder.h"
#include "core/status.h"
#include "core/time.h"
#include "core/version.h"
#include "core/xattrs.h"
#include "image/reader.h"
#include "outputs/jsonreport.h"
#include "outputs/listing.h"
#include "outputs/usage.h"
#include "outputs/xattr_lines.h"
#include "platform/platform.h"
#include "text/display.h"
#include "text/patmat.h"

namespace zantor {

namespace {

enum class Mode { kText, kJson, kCheck, kSha256sum, kDiff };

// Output is handed to the platform in pieces of about this size.
constexpr size_t kChunk = 64 * 1024;

// A file read and decoded: an image or a change data file.
struct Decoded {
  bool is_image = false;
  bool sealed = false;  // an image that ends in a seal, taken off (and checked with a key)
  uint64_t sequence = 0;  // a sealed image's sequence number (0: sealed without one)
  bool baseline = false;  // a baseline (BASELINE): its trailer taken off
  BaselineTrailer trailer;
  Image image;
  ChangeData changes;
};

constexpr const char* kNotTheSame =
    "not the same when read again (a pipe, or a file being replaced)";

// Reads `file` again from its beginning, after its first bytes `head` were read, and
// hands its bytes to `take` piece by piece (the first piece holds at least the header,
// when the file has it), as long as `take` wants more; with each piece, what the file is
// known to hold at least: its length for a regular file, as much as can be otherwise.
// The second read must begin with `head` (it would not for a pipe, or a file replaced
// in between). Empty on success, else the reason.
std::string read_pieces(FileReader& platform, const std::string& file, const std::string& head,
                        const std::function<bool(std::string_view, uint64_t)>& take) {
  int err = 0;
  std::unique_ptr<SequentialInput> input = platform.open_sequential(file, err);
  if (!input) return std::strerror(err);
  const uint64_t size_at_least = input->length().value_or(UINT64_MAX);
  std::string piece;
  for (bool first = true;; first = false) {
    if ((err = input->read(kImagePieceSize, piece)) != 0) return std::strerror(err);
    if (first && piece.compare(0, head.size(), head) != 0) return kNotTheSame;
    if (!take(piece, size_at_least) || piece.size() < kImagePieceSize) return {};
  }
}

// Why an image the reader refused cannot be shown; empty for a sound one.
std::string image_reason(ImageVerdict verdict, int err) {
  switch (verdict) {
    case ImageVerdict::kSound:
      return {};
    case ImageVerdict::kOtherVersion:
      return "an image file of another version";
    case ImageVerdict::kBrokenSeal:
      return "does not match its seal under this key (changed outside zantor, or another "
             "key)";
    case ImageVerdict::kNoMemory:
      return "not enough memory";
    case ImageVerdict::kUnreadable:
      return std::strerror(err);
    case ImageVerdict::kForeign:  // read again, the file no longer has the image magic
    case ImageVerdict::kDamaged:
    case ImageVerdict::kStopped:  // never asked to stop
      break;
  }
  return "damaged image file (cut short or inconsistent)";
}

// Reads and decodes `file` piece by piece, an image through the reader of zantor's own
// loader (reader.h), a change data file through its decoder: what is held is the decoded
// file and one piece. The seal of a sealed image is taken off, and, with `key`, checked;
// with a key, an image without a seal is refused. Empty on success, else the reason it
// cannot be shown.
std::string decode(FileReader& platform, const std::string& file, std::string_view key,
                   Decoded& out) {
  std::string head;
  if (int err = platform.read_file(file, head, kChangeDataHeaderSize); err != 0)
    return std::strerror(err);

  // Looked at and read as a run's loader looks at and reads the file at the image path:
  // what is said of an image is the loader's verdict, in the words of this program.
  if (const ImageHeader header = look_at_header(head); header.kind != HeaderKind::kForeign) {
    out.is_image = true;
    if (ImageVerdict v = header_verdict(header.kind); v != ImageVerdict::kSound)
      return image_reason(v, 0);
    out.sealed = header.sealed;
    out.sequence = header.sequence;
    if (!key.empty() && !out.sealed) return "has no seal to check";
    int err = 0;
    std::unique_ptr<SequentialInput> input = platform.open_sequential(file, err);
    if (!input) return std::strerror(err);
    SequentialBytes bytes(*input, head);
    ImageReader reader(bytes, key);
    reader.take_baseline_trailer();  // a baseline is read as the run reads it
    ImageVerdict verdict = reader.begin();
    if (verdict == ImageVerdict::kSound) verdict = reader.read(out.image);
    if (bytes.differs()) return kNotTheSame;
    out.baseline = verdict == ImageVerdict::kSound && reader.header().baseline &&
                   decode_trailer(reader.trailer(), out.trailer);
    return image_reason(verdict, reader.error());
  }

  if (head.starts_with(kChangeDataMagic)) {
    ChangeDataDecoder decoder(out.changes);
    ChangeDataFault fault = ChangeDataFault::kNone;
    bool begun = false;
    std::string why = read_pieces(
        platform, file, head, [&](std::string_view piece, uint64_t size_at_least) {
          if (!begun) {
            begun = true;
            fault = decoder.begin(piece, size_at_least);
            if (fault != ChangeDataFault::kNone) return false;
            piece.remove_prefix(std::min(piece.size(), kChangeDataHeaderSize));
          }
          fault = decoder.feed(piece);
          return fault == ChangeDataFault::kNone;
        });
    if (!why.empty()) return why;
    fault = decoder.finish();
    return fault == ChangeDataFault::kNone ? std::string() : std::string(describe(fault));
  }
  return "not a zantor image or change data file";
}

// Collects the listing and hands it to standard output in chunks.
class Listing {
 public:
  explicit Listing(StandardStreams& platform) : platform_(platform) {}
  std::string& text() { return text_; }
  void line_done() {
    if (text_.size() >= kChunk) flush();
  }
  void flush() {
    if (!text_.empty()) platform_.out(text_);
    text_.clear();
  }

 private:
  StandardStreams& platform_;
  std::string text_;
};

// --- Text ----------------------------------------------------------------------------------

// The flags and the attributes by name of one entry: "    flags NAME,..." ("(none)"),
// then a line per attribute, "    xattr NAME" (escaped), a capability decoded
// ("    capabilities TEXT") and each ACL entry ("    acl user:1000:rw-", a default ACL's
// "default:..."; ids by number).
void detail_text(const Watched& v, std::string& text) {
  if (v.have & kHaveFlags) {
    std::string names;
    for (const InodeFlag& f : kInodeFlags)
      if (v.flags & v.flags_mask & f.bit) names += (names.empty() ? "" : ",") + std::string(f.name);
    text += "    flags " + (names.empty() ? std::string("(none)") : names) + "\n";
  }
  std::vector<XattrItem> items;
  if (!(v.have & kHaveXattrNames) || !parse_xattr_list(v.xattr_names, items)) return;
  for (const XattrItem& item : items) {
    text += "    xattr " + shown(item.name) + "\n";
    if (item.kind != kXattrValue) continue;
    if (item.name == kCapabilityXattr) text += "    capabilities " + capability_text(item.value) + "\n";
    std::vector<AclEntry> entries;
    if ((item.name == kAccessAclXattr || item.name == kDefaultAclXattr) &&
        parse_acl(item.value, entries))
      for (const AclEntry& e : entries)
        text += std::string("    acl ") + (item.name == kDefaultAclXattr ? "default:" : "") +
                acl_entry_text(e, nullptr) + "\n";
  }
}

// The watched values of one entry in text: a line for each word the image holds and the
// entry has a value of, indented, the word first, in the order of the words.
void watched_text(const WatchTable& watch, size_t i, std::string& text) {
  const unsigned words = watch.words();
  const Watched v = watch.get(i);
  char line[160];
  if (v.have & kHaveStat) {
    if (words & kWatchOwner) {
      std::snprintf(line, sizeof line, "    owner %lu:%lu\n", static_cast<unsigned long>(v.uid),
                    static_cast<unsigned long>(v.gid));
      text += line;
    }
    if (words & kWatchMode) {
      std::snprintf(line, sizeof line, "    mode %04lo\n", static_cast<unsigned long>(v.mode));
      text += line;
    }
    if (words & kWatchInode) {
      std::snprintf(line, sizeof line, "    inode %llu device %llu links %lu\n",
                    static_cast<unsigned long long>(v.inode),
                    static_cast<unsigned long long>(v.device), static_cast<unsigned long>(v.links));
      text += line;
    }
    if (words & kWatchCtime) text += "    ctime " + iso8601_utc_ns(v.ctime_sec, v.ctime_nsec) + "\n";
    if (words & kWatchMtime) text += "    mtime " + iso8601_utc_ns(v.mtime_sec, v.mtime_nsec) + "\n";
    if (words & kWatchSize) text += "    size " + std::to_string(v.size) + "\n";
  }
  if (v.have & kHaveTarget) text += "    target " + shown(v.target) + "\n";
  if (v.have & kHaveXattrError) {
    text += "    xattrs " + unreadable_xattrs(v.xattr_error) + "\n";
  } else if (v.have & kHaveXattrs) {
    text += "    xattrs " + hex_digits(v.xattr_digest.data(), v.xattr_digest.size()) + "\n";
    if (v.have & kHaveLabel) text += "    label " + shown(v.label) + "\n";
  }
  if (v.have & kHaveHash) {
    const unsigned hash = words & kWatchHashes;
    text += "    " + std::string(watch_word_name(hash)) + " " +
            hex_digits(v.hash.data(), hash_size(words)) + "\n";
  }
  detail_text(v, text);
}

void image_text(const Decoded& decoded, bool checked, Listing& listing) {
  if (decoded.baseline)
    listing.text() += "Baseline accepted " + iso8601_from_seconds(decoded.trailer.accepted) +
                      (decoded.trailer.is_signed
                           ? ", signed (Ed25519): a run with SIGN checks the signature, not zantor-dump.\n"
                           : ", not signed.\n");
  if (decoded.sealed) {
    // An image sealed before sequence numbers were written is shown as it always was.
    listing.text() += "Sealed (HMAC-SHA-256)";
    if (decoded.sequence != 0)
      listing.text() += ", sequence number " + std::to_string(decoded.sequence);
    listing.text() += checked ? ": the seal matches the key.\n"
                              : ": the seal is not checked without --key.\n";
  }
  const Image& image = decoded.image;
  const auto line = [&](const FileEntry& e, const WatchTable& watch, size_t i) {
    const std::string letters = attribute_letters(e.attrib);
    const std::string crc = crc_hex(e);
    char fields[96];
    std::snprintf(fields, sizeof fields, "%10lu  %s  %-4s  %-8s  ",
                  static_cast<unsigned long>(e.size), iso8601_utc(e.wr_date, e.wr_time).c_str(),
                  letters.empty() ? "-" : letters.c_str(), crc.empty() ? "-" : crc.c_str());
    listing.text() += fields + shown(e.name) + "\n";
    if (!watch.empty()) watched_text(watch, i, listing.text());
    listing.line_done();
  };
  for (size_t i = 0; i < image.entries.size(); ++i) line(image.entries[i], image.watch, i);
  // With dirs, the directories after the files, under a line of their own.
  if (image.watch.words() & kWatchDirs) {
    listing.text() += "Directories: " + std::to_string(image.dirs.size()) + "\n";
    listing.line_done();
    for (size_t i = 0; i < image.dirs.size(); ++i) line(image.dirs[i], image.dirs_watch, i);
  }
}

std::string files(size_t n) {
  return std::to_string(n) + (n == 1 ? " file" : " files");
}

// One section: a title line, then each file's path, indented.
void section_text(std::string_view title, const ChangeDataList& list, std::string_view not_built,
                  size_t names_per_file, Listing& listing) {
  std::string& text = listing.text();
  text += title;
  switch (list.state) {
    case ListState::kNotBuilt:
      text += ": not listed (" + std::string(not_built) + ")\n";
      break;
    case ListState::kEmpty:
      text += ": none\n";
      break;
    case ListState::kOneUnnamed:
      text += ": 1 file, whose name is not stored\n";
      break;
    case ListState::kNamed:
      text += ": " + files(list.names.size() / names_per_file) + "\n";
      for (size_t k = 0; k < list.names.size(); k += names_per_file) {
        text += "  " + shown(list.names[k]) + "\n";
        listing.line_done();
      }
      break;
  }
  listing.line_done();
}

void changes_text(const ChangeData& c, Listing& listing) {
  section_text("Added", c.added, "the run had no previous image", 1, listing);
  section_text("Deleted", c.deleted, "the run had no previous image", 1, listing);
  section_text("Changed", c.changed, "the run had no previous image", 2, listing);
  section_text("Duplicates", c.duplicates, "the run had no DUPESCAN", 1, listing);
}

// --- JSON Lines ----------------------------------------------------------------------------

void begin_entry(JsonWriter& json, std::string_view file, std::string_view section) {
  json.begin_object().key("file").string(file).key("section").string(section).key("path");
}

void end_entry(JsonWriter& json, Listing& listing) {
  json.end_object();
  listing.text() += json.take() + "\n";
  listing.line_done();
}

// The watched values of one entry as the member "watched": the members the JSON report
// gives an entry of an image that holds them.
void watched_json(const WatchTable& watch, size_t i, JsonWriter& json) {
  json.key("watched").begin_object();
  const Watched v = watch.get(i);
  write_watched_members(json, watch.words(), v);
  write_detail_members(json, watch.words(), v, nullptr);
  json.end_object();
}

void image_json(std::string_view file, const Decoded& decoded, bool checked, Listing& listing) {
  JsonWriter json;
  if (decoded.baseline) {
    json.begin_object().key("file").string(file).key("section").string("baseline");
    json.key("accepted").string(iso8601_from_seconds(decoded.trailer.accepted));
    json.key("signed").boolean(decoded.trailer.is_signed);
    end_entry(json, listing);
  }
  if (decoded.sealed) {
    json.begin_object().key("file").string(file).key("section").string("seal");
    json.key("checked").boolean(checked);
    if (decoded.sequence != 0) json.key("sequence").unsigned_number(decoded.sequence);
    end_entry(json, listing);
  }
  const Image& image = decoded.image;
  for (size_t i = 0; i < image.entries.size(); ++i) {
    const FileEntry& e = image.entries[i];
    begin_entry(json, file, "image");
    json.string(e.name);
    write_entry_members(json, e);
    if (!image.watch.empty()) watched_json(image.watch, i, json);
    end_entry(json, listing);
  }
}

void section_json(std::string_view file, std::string_view section, const ChangeDataList& list,
                  size_t names_per_file, Listing& listing) {
  JsonWriter json;
  if (list.state == ListState::kOneUnnamed) {
    begin_entry(json, file, section);
    json.null();
    end_entry(json, listing);
  }
  for (size_t k = 0; k < list.names.size(); k += names_per_file) {
    begin_entry(json, file, section);
    json.string(list.names[k]);
    end_entry(json, listing);
  }
}

void changes_json(std::string_view file, const ChangeData& c, Listing& listing) {
  section_json(file, "added", c.added, 1, listing);
  section_json(file, "deleted", c.deleted, 1, listing);
  section_json(file, "changed", c.changed, 2, listing);
  section_json(file, "duplicates", c.duplicates, 1, listing);
}

// --- sha256sum lines -------------------------------------------------------------------------

// The SHA-256 of every file of an image made with HASH sha256 that has one, as sha256sum
// writes it: what a KNOWN line reads. Empty when the image holds them, else the reason.
std::string sha256sum_text(const Decoded& decoded, Listing& listing) {
  if (!decoded.is_image) return "not an image file";
  const Image& image = decoded.image;
  if ((image.watch.words() & kWatchSha256) == 0)
    return "holds no SHA-256 (the image was made without HASH sha256)";
  for (size_t i = 0; i < image.entries.size(); ++i) {
    const Watched v = image.watch.get(i);
    if (!(v.have & kHaveHash)) continue;
    listing.text() += sha256sum_line(v.hash.data(), image.entries[i].name);
    listing.line_done();
  }
  return {};
}

// --- Two images compared ----------------------------------------------------------------------

// The differences are listed as on a console of this many columns.
constexpr int64_t kDiffColumns = 80;

// What differs from image `old_image` to image `new_image`, the paths that match a
// pattern of `ignore` (upper-cased, as EXCLUDE's are) left out: the lists of change
// detection, as a run of zantor makes them from a previous and a current image.
Status compare_images(const Image& old_image, const Image& new_image,
                      const std::vector<std::string>& ignore, ChangeLists& lists) {
  ChangeFinder finder(new_image, ignore);
  if (finder.begin(old_image)) {
    const WatchTable& table = old_image.watch;
    for (size_t i = 0; i < table.size(); ++i)
      finder.record(table.records().data() + i * table.record_size());
  }
  finder.end();
  if (Status s = finder.status(); s.failed()) return s;
  lists = finder.take_lists();
  return Status::ok();
}

// The differences in the layout of zantor's listing on the console, the lines of the
// watched values that differ below each changed pair.
void diff_text(const ChangeLists& lists, Charset charset, StandardStreams& streams) {
  const LineFormats formats = setwidth_screen(kDiffColumns, charset);
  ReportFile none;
  listchanges(streams, formats, formats, lists, none);
}

// The differences as JSON Lines: one object per file, "section" ("added", "deleted" or
// "changed") and "path" first, then the members the JSON report gives it.
void diff_json(const ChangeLists& lists, Listing& listing) {
  JsonWriter json;
  const auto one = [&](std::string_view section, const std::vector<FileEntry>& list,
                       const WatchTable& watched) {
    for (size_t i = 0; i < list.size(); ++i) {
      json.begin_object().key("section").string(section).key("path").string(list[i].name);
      write_entry_members(json, list[i]);
      write_watched_record(json, watched, i);
      end_entry(json, listing);
    }
  };
  one("added", lists.addedList, lists.watched.added);
  one("deleted", lists.deletedList, lists.watched.deleted);
  for (size_t pair = 0; 2 * pair + 1 < lists.changedList.size(); ++pair) {
    json.begin_object().key("section").string("changed");
    json.key("path").string(lists.changedList[2 * pair].name);
    write_change_members(json, lists, pair);
    end_entry(json, listing);
  }
}

// What the command line asks for.
struct CommandLine {
  Mode mode = Mode::kText;
  std::vector<std::string> names;  // the files, in order
  const char* key_file = nullptr;  // --key
  bool json = false;               // --json (with --diff: the differences as JSON Lines)
  std::vector<std::string> ignore;  // --diff's --ignore patterns, upper-cased
};

// Reads the command line into `command`. Prints the usage or the version line when one
// is asked for, or says on `to_stderr` what is wrong with a command line that cannot be
// taken, and gives the exit status the program then ends with; nothing when it goes on.
std::optional<int> read_command_line(StandardStreams& streams, int argc, const char* const* argv,
                                     const std::function<void(std::string_view)>& to_stderr,
                                     CommandLine& command) {
  bool json = false, check = false, sha256sum = false, diff = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      command.names.emplace_back(arg);
    } else if (arg == "--key") {
      if (++i == argc) {
        to_stderr("zantor-dump: --key needs a key file\nTry 'zantor-dump --help'.\n");
        return 2;
      }
      command.key_file = argv[i];
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--sha256sum") {
      sha256sum = true;
    } else if (arg == "--diff") {
      diff = true;
    } else if (arg == "--ignore") {
      if (++i == argc) {
        to_stderr("zantor-dump: --ignore needs a pattern\nTry 'zantor-dump --help'.\n");
        return 2;
      }
      command.ignore.push_back(upper_ascii(argv[i]));
    } else if (arg == "--help" || arg == "-h") {
      streams.out(dump_usage());
      streams.flush_out();
      return 0;
    } else if (arg == "--version") {
      streams.out(version_line("zantor-dump"));
      streams.flush_out();
      return 0;
    } else {
      to_stderr("zantor-dump: unknown option " + shown(arg) + "\nTry 'zantor-dump --help'.\n");
      return 2;
    }
  }
  // Of the ways to show a file, one at a time.
  const std::pair<bool, const char*> ways[] = {
      {json, "--json"}, {check, "--check"}, {sha256sum, "--sha256sum"}, {diff, "--diff"}};
  const char* chosen = nullptr;
  for (const auto& [given, option] : ways) {
    if (!given) continue;
    // --json lists the differences of --diff as JSON Lines.
    if (chosen != nullptr && !(diff && json && std::string_view(option) == "--diff")) {
      to_stderr(std::string("zantor-dump: ") + chosen + " and " + option + " exclude each other\n");
      return 2;
    }
    chosen = option;
  }
  if (!command.ignore.empty() && !diff) {
    to_stderr("zantor-dump: --ignore goes with --diff\nTry 'zantor-dump --help'.\n");
    return 2;
  }
  if (diff && command.names.size() != 2) {
    to_stderr(
        "zantor-dump: --diff needs two image files, OLD and NEW\nTry 'zantor-dump --help'.\n");
    return 2;
  }
  if (command.names.empty()) {
    to_stderr("zantor-dump: no FILE given\nTry 'zantor-dump --help'.\n");
    return 2;
  }
  command.json = json;
  if (json) command.mode = Mode::kJson;
  if (check) command.mode = Mode::kCheck;
  if (sha256sum) command.mode = Mode::kSha256sum;
  if (diff) command.mode = Mode::kDiff;
  return std::nullopt;
}

}  // namespace

namespace {

// What a sealed image read without --key gets on standard error, so that a listing taken
// from it is not mistaken for a checked one.
void tell_unchecked_seal(const std::string& name, const Decoded& decoded, std::string_view key,
                         const std::function<void(std::string_view)>& to_stderr) {
  if (decoded.is_image && decoded.sealed && key.empty())
    to_stderr("zantor-dump: " + shown(name) + ": sealed; the seal is not checked without --key\n");
}

// --diff OLD NEW: both read and checked as the run's loader reads them, then compared.
int run_diff(StandardStreams& streams, const CommandLine& command, std::string_view key,
             FileReader& file_reader, Charset charset,
             const std::function<void(std::string_view)>& to_stderr) {
  Decoded images[2];
  int status = 0;
  for (size_t k = 0; k < 2; ++k) {
    const std::string& name = command.names[k];
    std::string why;
    try {
      why = decode(file_reader, name, key, images[k]);
      if (why.empty() && !images[k].is_image) why = "not an image file";
    } catch (const std::bad_alloc&) {
      why = "not enough memory";
    }
    if (!why.empty()) {
      to_stderr("zantor-dump: " + shown(name) + ": " + why + "\n");
      status = 1;
    } else {
      tell_unchecked_seal(name, images[k], key, to_stderr);
    }
  }
  if (status != 0) return status;
  Listing listing(streams);
  try {
    ChangeLists lists;
    if (Status s = compare_images(images[0].image, images[1].image, command.ignore, lists);
        s.failed()) {
      to_stderr("zantor-dump: not enough memory\n");
      return 1;
    }
    if (command.json)
      diff_json(lists, listing);
    else
      diff_text(lists, charset, streams);
  } catch (const std::bad_alloc&) {
    listing.flush();
    streams.flush_out();
    to_stderr("zantor-dump: not enough memory\n");
    return 1;
  }
  listing.flush();
  streams.flush_out();
  return 0;
}

}  // namespace

int run_dump(StandardStreams& streams, FileReader& file_reader, int argc, const char* const* argv,
             const std::function<void(std::string_view)>& to_stderr, Charset charset) {
  CommandLine command;
  if (std::optional<int> status = read_command_line(streams, argc, argv, to_stderr, command))
    return *status;
  // The key, under the rules of zantor's SEAL line.
  std::string key;
  if (command.key_file != nullptr) {
    KeyFileFault fault = KeyFileFault::kNone;
    const int err = file_reader.read_key_file(command.key_file, key, fault);
    if (err != 0 || fault != KeyFileFault::kNone) {
      to_stderr("zantor-dump: key file " + shown(command.key_file) + " " +
                key_file_problem(err, fault) + "\n");
      return 1;
    }
  }

  if (command.mode == Mode::kDiff)
    return run_diff(streams, command, key, file_reader, charset, to_stderr);

  int status = 0;
  Listing listing(streams);
  bool first = true;
  for (const std::string& name : command.names) {
    // Made before anything of the file is read, so that the message about a want of
    // memory needs none.
    const std::string label = "zantor-dump: " + shown(name) + ": ";
    std::string why;
    try {
      Decoded decoded;
      why = decode(file_reader, name, key, decoded);
      if (!why.empty() || command.mode == Mode::kCheck) {
        // nothing to list
      } else if (command.mode == Mode::kSha256sum) {
        why = sha256sum_text(decoded, listing);
        if (why.empty()) tell_unchecked_seal(name, decoded, key, to_stderr);
      } else if (command.mode == Mode::kJson) {
        if (decoded.is_image)
          image_json(name, decoded, !key.empty(), listing);
        else
          changes_json(name, decoded.changes, listing);
      } else {
        // Several files are told apart by a heading each, as head(1) does.
        if (command.names.size() > 1)
          listing.text() += (first ? "==> " : "\n==> ") + shown(name) + " <==\n";
        first = false;
        if (decoded.is_image)
          image_text(decoded, !key.empty(), listing);
        else
          changes_text(decoded.changes, listing);
      }
    } catch (const std::bad_alloc&) {
      // The lines listed so far stay listed (the listing holds whole lines only).
      listing.flush();
      streams.flush_out();
      to_stderr(label);
      to_stderr("not enough memory\n");
      status = 1;
      continue;
    }
    if (!why.empty()) {
      listing.flush();
      streams.flush_out();
      to_stderr(label);
      to_stderr(why);
      to_stderr("\n");
      status = 1;
    }
  }
  listing.flush();
  streams.flush_out();
  return status;
}

}  // namespace zantor
