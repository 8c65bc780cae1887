// The JSON report: the whole outcome of a run as one JSON document, for other programs
// (the JSONREPORT directive). Its schema is schema/zantor-report.schema.json.
//
// One object, its members in this order:
//   "program"        "zantor"
//   "version"        the program's version
//   "start", "end"   when the run began and when the document was written, ISO 8601 UTC
//   "host"           the machine's name, or null
//   "configuration"  the configuration file's path
//   "image"          the image file's path (a symbolic link resolved)
//   "first_run"      true when there was no previous image to compare with
//   "files_scanned"  the entries of the current image
//   "counts"         {"added", "deleted", "changed" (files), "duplicates" (files),
//                     "duplicate_groups", "skipped"}; a list not made in this run: null
//   "added", "deleted"  arrays of entries, in the listing's order; null on a first run
//   "moved"          only where both images hold the inode word: array of {"from", "to",
//                    then the members of the new path's entry}; a deleted or added path of
//                    a move is in neither "added" nor "deleted" (a changed one stays in
//                    "changed"), and "counts" has "moved" after "changed"
//   "changed"        array of {"path", "differs", "previous", "current"}: "differs" names
//                    the fields that differ ("size", "time", "attributes", "crc"), then
//                    the watched words whose values differ; null on a first run
//   "directories"    only where both images hold the word dirs: {"added", "deleted",
//                    "changed"}, the directories (paths ending in "/") as the three lists
//                    above have files; "differs" names watched words alone
//   "duplicates"     array of groups, each an array of two or more entries, in the order of
//                    the duplicate listing; null without DUPESCAN
//   "skipped"        array of {"path", "reason", "error"}: what the run passed over, in the
//                    order met: paths too long to store ("reason": "path longer than 255
//                    characters", "error": null), SCAN directories that could not be read
//                    ("SCAN directory cannot be read"), paths not walked ("not walked") and
//                    files not checksummed ("not checksummed"), "error" the reason their line
//                    gives
//   "pending"        only with BASELINE and a baseline to compare with: {"baseline_date"
//                    (ISO 8601 UTC), "count", "configuration_changed", "added",
//                    "deleted", "changed"}, the lists as above, the baseline as previous
// An entry is {"path", "size", "time", "attributes", "crc"}, as zantor-dump writes it:
// the size in bytes, the stored time as ISO 8601 UTC, the attribute letters, the CRC-32 as
// 8 hexadecimal digits or null. With WATCH or HASH, an entry of the added, deleted and
// changed lists goes on with the values its image recorded (write_watched_members());
// duplicates do not carry them. Strings are written by append_json_string(): ASCII, every
// byte of a path recoverable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes.h"
#include "core/entry.h"
#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

struct ChangeLists;
struct SkippedPath;
class JsonWriter;

// What the document tells, as the run leaves it.
struct JsonOutcome {
  std::string_view configPath;
  std::string_view imagePath;
  int64_t start = 0;  // seconds since the epoch, UTC
  size_t filesScanned = 0;
  const ChangeLists* changes = nullptr;                // null: no previous image
  const std::vector<FileEntry>* duplicates = nullptr;  // null: no duplicate scan
  const std::vector<SkippedPath>* skipped = nullptr;   // null: none
  // BASELINE: what is not accepted yet; null without a baseline to compare with.
  const Pending* pending = nullptr;
};

// What zantor --pending --json writes: {"program", "version", "configuration", "image",
// "baseline", "pending"}, "pending" as in the report; handed to `sink` in pieces.
int write_pending_document(std::string_view configPath, std::string_view imagePath,
                           std::string_view baselinePath, const Pending& pending,
                           const std::function<int(std::string_view)>& sink);

// The names of differing_fields(): "size"; "time" (date or time); "attributes" (the
// bits without ATTRIB_HAS_CRC); "crc" (only where both records carry a checksum). Empty
// exactly when entries_differ() is false.
std::vector<std::string_view> changed_fields(const FileEntry& previous, const FileEntry& current);

// The names of changed_fields(), then the watched words of `watched` (WatchWord bits) in
// their order: "inode" for device, inode or link count, "xattrs" for the digest or the
// label. A word already named ("size") is not named twice.
std::vector<std::string_view> changed_fields(const FileEntry& previous, const FileEntry& current,
                                             unsigned watched);

// Writes the members that follow "path" in the JSON report's item of changed pair `pair`
// of `lists` (its index in changedList / 2), and in a "changed" event: "differs",
// "previous" and "current", each entry with the watched values its image holds.
// After them, "known": the KNOWN file that explains the change, when one does.
void write_change_members(JsonWriter& json, const ChangeLists& lists, size_t pair);

// Writes the members of a moved file in the JSON report's "moved": "from" and "to", then
// the new path's entry members and its watched values, as an entry of "added" has them.
// (The "moved" event has "path", the new name, and "from", as zantor --follow's has.)
void write_moved_members(JsonWriter& json, const ChangeLists& lists, const MovedFile& moved);

// The same for changed directory `pair` of `lists.dirs`: "differs" (the watched words
// alone), "previous", "current".
void write_directory_change_members(JsonWriter& json, const ChangeLists& lists, size_t pair);

// Writes the watched values of record `i` of `table`, when there is one, then its flags
// and attributes by name (write_detail_members(); ACL entries name users and groups by
// `names`, or by number).
void write_watched_record(JsonWriter& json, const WatchTable& table, size_t i,
                          const AccountNames* names = nullptr);
// The verdict members of entry `i` of addedList, after its other members, in the JSON
// report and an "added" event: "known", the KNOWN file that explains it, when one does.
void write_added_verdict_members(JsonWriter& json, const KnownVerdicts& known, size_t i);


// Duplicate groups follow one another in the list with different base names: whether
// the entry at `i` begins one, and how many there are.
bool starts_duplicate_group(const std::vector<FileEntry>& dupes, size_t i);
size_t duplicate_group_count(const std::vector<FileEntry>& dupes);

// Writes the counts of the outcome's lists as members, in this order: "added", "deleted",
// "changed" (files), "duplicates" (files), "duplicate_groups", each null for a list not
// made in this run, and "skipped". The JSON report's "counts", and the "end" event.
void write_count_members(JsonWriter& json, const JsonOutcome& outcome);

// Writes the members that follow "path" in a skipped path's object: "reason" and
// "error" (the system's text, or null).
void write_skipped_members(JsonWriter& json, const SkippedPath& skipped);

// Hands the document, ending in a newline, to `sink` in pieces of about 64 KiB. Stops at
// the first piece that `sink` refuses (it returns an errno value) and returns that value;
// 0 when all went.
int write_json_document(const JsonOutcome& outcome, std::string_view host, int64_t end,
                        const std::function<int(std::string_view)>& sink);

// Writes the document to `path`. A regular file there, or nothing, is replaced in one
// step: the document goes to a new file beside it (".NAME.zantor-tmp-XXXXXX", created
// exclusively with the permissions of the file it replaces, or 0600, and locked until it
// is renamed), flushed to the disk, and renamed over it, its directory flushed before and
// after. Anything else (a FIFO with a reader, a device, a symbolic link such as
// /dev/stdout) is written where it leads and never replaced by a file. What the rule for
// outputs refuses (ReportTargets) is neither written nor replaced: "JSONREPORT PATH is
// refused: it ...". A failure ends the run: "on JSON report writing PATH" ("... renaming
// PATH" for the rename, "... directory flush DIR" for the directory); no temporary file is
// left.
Status writejsonreport(ReportTargets& targets, OwnFiles& files, ProcessFacts& facts,
                       WallClock& clock, StandardStreams& streams, const std::string& path,
                       const JsonOutcome& outcome);

}  // namespace zantor
