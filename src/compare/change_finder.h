// Change detection: the merge of the previous image with the current one into the
// lists of added, deleted and changed files, and what the current image keeps of the
// previous one where this run could not look.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/formats.h"
#include "core/changes.h"
#include "core/entry.h"
#include "core/status.h"
#include "core/watch.h"
#include "text/rules.h"

namespace zantor {

class StandardStreams;

// Previous entries kept for the new image as they were (see ChangeFinder).
struct CarriedEntries {
  std::vector<FileEntry> entries;
  NameStore names;
  WatchTable watch;  // in the current image's words; empty without
};

// Change detection as one merge of two images in compare() order: each previous entry
// is paired with the first current entry of its path, or is deleted; a current entry
// that no previous entry has the path of is added; a pair is changed when its stored
// fields, or the watched values both images hold, differ. Files whose path matches
// `excludeList` enter no list.
//
// The previous image comes as an ImageDecoder hands it over (an ImageSink), so that it is
// compared as it is read and never held whole: without watched records, its entries one
// at a time; with them, its entries and names whole, then its records one at a time.
// `current` must stay as it is until the finder has ended: nothing else may change it
// meanwhile (reading it is fine).
//
// A previous entry at or below a path the walk could not look at (carry_below()) that no
// current entry pairs with is none of the lists: it is carried, kept for the new image
// as it was (take_carried(), add_carried()).
class ChangeFinder final : public ImageSink {
 public:
  ChangeFinder(const Image& current, const std::vector<std::string>& excludeList);
  // The paths not walked, which must stay as they are until the finder has ended; null,
  // as it begins: none.
  void carry_below(const UnwalkedPaths* unwalked) { unwalked_ = unwalked; }
  // The rules per path (WATCH and IGNORE lines with patterns, GROWING), which must stay as
  // they are until the finder has ended; null, as it begins: none. A changed pair is then
  // compared only in the words its path is watched for, never in what IGNORE takes away
  // for it, and is not listed when nothing else differs.
  void rules(const PathRules* rules) { rules_ = rules; }
  // GROWING: what the checksum pass found of the GROWING files the previous image held
  // with a checksum, in index order; must stay until the finder has ended. A GROWING file
  // that grew with its old part intact is not listed, but counted (grownList), unless
  // something else differs; one that shrank, or whose old part differs, is changed and
  // rewritten.
  void growth(const std::vector<GrowthCheck>* checks) { growth_ = checks; }
  // Starts over with a previous image of `count` entries, to be handed one at a time:
  // always taken.
  bool take_entries(uint64_t count) override;
  void entry(const FileEntry& entry) override;
  // Starts over with `previous` (its watch table holding at least its words and pool);
  // true: the records of a table with words are wanted. After take_entries(), goes on
  // with the entries handed: false.
  bool begin(const Image& previous) override;
  void record(const unsigned char* bytes) override;
  // Every previous entry not yet compared (all of them when no record came), then the
  // current entries after the last previous one.
  void end() override;

  // Before the previous image is handed over: the entries of `current` (the image the
  // finder was made with) at `unread` (indices in increasing order), chosen for a
  // checksum that this run could not take, keep the last verified one. Each such entry
  // whose size, time and attributes equal those of the previous entry of its path takes
  // that entry's CRC-32 with ATTRIB_HAS_CRC, when it has one, and, when both images'
  // tables hold the same hash, that entry's hash; an entry that differs, or that has no
  // previous entry, stays without. Nothing may read `current` meanwhile, until the
  // finder has ended.
  void carry_into(Image& current, std::vector<size_t> unread);

  // After end(): whether the lists could be made (only memory can fail: "on change list
  // memory allocation"), and the lists, taken out.
  bool ended() const { return ended_; }
  Status status() const;
  ChangeLists take_lists() { return std::move(lists_); }
  // After end(): the previous entries carried, in compare() order, with their names and
  // their watched values in the current image's words (a value whose word the previous
  // image did not hold, or not wholly, left out).
  CarriedEntries take_carried() { return std::move(carried_); }

 private:
  // Empty lists, reserved for a previous image of `count` entries.
  void start(size_t count);
  // The next previous entry, `old_entry`, with its record (null without one).
  void step(const FileEntry& old_entry, const unsigned char* old_record);
  // The current entry cursor_, found before every previous entry of its path or after
  // the last, is added unless the previous entry just compared has its path.
  void pass_current();
  // With carry_into(): gives the current entry `j`, paired with `old_entry` (its record
  // `old_record`, or null), what it carries from it, when it is one to carry into.
  void carry(const FileEntry& old_entry, const unsigned char* old_record, size_t j);
  // With rules: what of the differences `differ` (watched) and `fields` (stored) of the
  // pair of `old_entry` and current entry `j` counts for its path; `rewritten` the old
  // part's length of a GROWING file whose old part differs, `grew` true for one whose
  // growth is all that differs in what was taken away.
  void judge(const FileEntry& old_entry, size_t j, unsigned& differ, unsigned& fields,
             uint32_t& rewritten, bool& grew);

  const Image& current_;
  const std::vector<std::string>& excludeList_;
  const Image* previous_ = nullptr;
  const WatchTable* old_watch_ = nullptr;  // with records coming, or null
  const WatchTable* new_watch_ = nullptr;
  unsigned words_ = 0;  // compared: those both tables hold
  size_t next_ = 0;     // the previous entry whose record comes next
  size_t cursor_ = 0;   // the first current entry not yet passed
  bool streaming_ = false;  // the previous entries come one at a time (take_entries())
  // The current entry that the previous entry just compared was paired with: its path
  // is known; null when that one was deleted, or before the first.
  const FileEntry* paired_ = nullptr;
  // Keeps `old_entry` (with its record, or null) for the new image.
  void carry(const FileEntry& old_entry, const unsigned char* old_record);

  bool failed_ = false;  // memory ran out: the lists are of no use
  bool ended_ = false;
  ChangeLists lists_;
  // carry_into(): the image (current_ itself), the entries to carry into, and the next
  // of them not yet paired.
  Image* carry_ = nullptr;
  std::vector<size_t> unread_;
  size_t unread_next_ = 0;
  const UnwalkedPaths* unwalked_ = nullptr;
  CarriedEntries carried_;
  const PathRules* rules_ = nullptr;
  const std::vector<GrowthCheck>* growth_ = nullptr;
  std::string upper_;  // room for the rules' matching
};

// Puts the entries `carried` (a ChangeFinder's, of the same current image) into
// `current` in compare() order, their watched records with them. Throws std::bad_alloc.
void add_carried(Image& current, CarriedEntries carried);

// Prints "Comparing...\n" and gives the lists `finder` made ("on change list memory
// allocation" when memory ran out). The finder has ended.
Status findchanges(StandardStreams& platform, ChangeFinder& finder, ChangeLists& lists);

// Prints "Comparing...\n" and fills `lists` from two whole images in compare() order
// (the previous one's watched records in its table), through a ChangeFinder.
Status findchanges(StandardStreams& platform, const Image& previous, const Image& current,
                   const std::vector<std::string>& excludeList, ChangeLists& lists);

}  // namespace zantor
