#include "compare/change_finder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "text/patmat.h"

namespace zantor {

namespace {

// The watched values of `image`, when it holds a table that matches its entries.
const WatchTable* watch_of(const Image& image) {
  const WatchTable& table = image.watch;
  if (table.empty() || table.size() != image.entries.size()) return nullptr;
  return &table;
}

// Starts `copy` with the words of `table` (none without one).
void start_copy(WatchTable& copy, const WatchTable* table) {
  copy.reset(table != nullptr ? table->words() : 0);
}

// Copies the record `values` to `copy`. The values were in a table of the same words,
// so they fit; only memory can fail, as std::bad_alloc.
void copy_record(WatchTable& copy, const Watched& values) {
  if (!copy.append(values)) throw std::bad_alloc();
}

// The words of `words` whose values differ between the stored record `old_record` of
// `previous` and record `j` of `current`. Most records of a run are as they were: when
// both tables have the same words, two records of the same bytes without pool values are
// equal without being decoded.
unsigned watched_differences(const WatchTable& previous, const unsigned char* old_record,
                             const WatchTable& current, size_t j, unsigned words) {
  const unsigned char* new_record = current.records().data() + j * current.record_size();
  if (previous.words() == current.words() && (old_record[0] & (kHaveTarget | kHaveLabel)) == 0 &&
      std::memcmp(old_record, new_record, previous.record_size()) == 0)
    return 0;
  return differing_watched(words, previous.decode(old_record), current.decode(new_record));
}

}  // namespace

ChangeFinder::ChangeFinder(const Image& current, const std::vector<std::string>& excludeList)
    : current_(current), excludeList_(excludeList) {}

void ChangeFinder::carry_into(Image& current, std::vector<size_t> unread) {
  carry_ = &current;
  unread_ = std::move(unread);
  unread_next_ = 0;
}

void ChangeFinder::carry(const FileEntry& old_entry, const unsigned char* old_record, size_t j) {
  while (unread_next_ < unread_.size() && unread_[unread_next_] < j) ++unread_next_;
  if (unread_next_ == unread_.size() || unread_[unread_next_] != j) return;
  ++unread_next_;  // once, whatever follows of the same path
  FileEntry& entry = carry_->entries[j];
  // Only where nothing the walk saw tells a change: the value was verified for contents
  // of this size, time and attributes.
  constexpr unsigned kSeen = kDiffersSize | kDiffersTime | kDiffersAttributes;
  if ((old_entry.attrib & ATTRIB_HAS_CRC) == 0 || (differing_fields(old_entry, entry) & kSeen) != 0)
    return;
  entry.crc = old_entry.crc;
  entry.attrib |= ATTRIB_HAS_CRC;
  const unsigned hashes = new_watch_ != nullptr ? new_watch_->words() & kWatchHashes : 0;
  if (hashes == 0 || old_record == nullptr || (old_watch_->words() & kWatchHashes) != hashes ||
      (old_record[0] & kHaveHash) == 0)
    return;
  // The hash is the last part of a record.
  const size_t n = hash_size(hashes);
  carry_->watch.set_hash(j, old_record + old_watch_->record_size() - n);
}

void ChangeFinder::start(size_t count) {
  lists_ = ChangeLists();
  next_ = cursor_ = 0;
  unread_next_ = 0;
  paired_ = nullptr;
  failed_ = ended_ = false;
  new_watch_ = watch_of(current_);
  // Only the words both images hold are compared: the first run that watches a word has
  // nothing to compare it with.
  words_ = old_watch_ != nullptr && new_watch_ != nullptr
               ? old_watch_->words() & new_watch_->words()
               : 0;
  WatchedLists& watched = lists_.watched;
  lists_.growing = rules_ != nullptr && !rules_->settings().growingRules.empty();
  carried_ = CarriedEntries();
  try {
    start_copy(carried_.watch, new_watch_);
    // The reservations hold every entry the merge can list, so no push_back of an entry
    // allocates; watched records are copied only for listed entries, which few runs have.
    lists_.deletedList.reserve(count);
    lists_.changedList.reserve(2 * count);
    lists_.addedList.reserve(current_.entries.size());
    start_copy(watched.added, new_watch_);
    start_copy(watched.deleted, old_watch_);
    start_copy(watched.previous, old_watch_);
    start_copy(watched.current, new_watch_);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

bool ChangeFinder::take_entries(uint64_t count) {
  previous_ = nullptr;
  old_watch_ = nullptr;
  streaming_ = true;
  start(static_cast<size_t>(count));
  return true;
}

void ChangeFinder::entry(const FileEntry& entry) {
  if (failed_ || !streaming_) return;
  try {
    step(entry, nullptr);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

bool ChangeFinder::begin(const Image& previous) {
  // The entries came one at a time, and an image without extension has no records.
  if (streaming_) return false;
  previous_ = &previous;
  // A table of the previous image's words, its records to come (none kept yet) or
  // kept whole, one for each entry; a table that holds some other number is none.
  const WatchTable& old_table = previous.watch;
  old_watch_ = old_table.empty() ||
                       (old_table.size() != 0 && old_table.size() != previous.entries.size())
                   ? nullptr
                   : &old_table;
  start(previous.entries.size());
  return old_watch_ != nullptr;
}

void ChangeFinder::pass_current() {
  const FileEntry& entry = current_.entries[cursor_];
  // The previous entries are in order: one of an earlier path with this path is the one
  // just compared, which was paired with an entry of this path.
  const bool known = paired_ != nullptr && compare(*paired_, entry) == 0;
  if (!known && !isvalid(entry.name, excludeList_)) {
    lists_.addedList.push_back(entry);
    if (new_watch_ != nullptr) copy_record(lists_.watched.added, new_watch_->get(cursor_));
  }
  ++cursor_;
}

void ChangeFinder::step(const FileEntry& old_entry, const unsigned char* old_record) {
  ++next_;
  const std::vector<FileEntry>& new_entries = current_.entries;
  // The current entries of earlier paths; the cursor stays on one of this path, for the
  // previous entries of the same path that may follow.
  int order = 1;
  while (cursor_ < new_entries.size() && (order = compare(new_entries[cursor_], old_entry)) < 0)
    pass_current();
  if (cursor_ == new_entries.size()) order = 1;
  WatchedLists& watched = lists_.watched;
  if (order != 0) {
    paired_ = nullptr;
    // Not known to be gone: the walk could not look.
    if (unwalked_ != nullptr && unwalked_->holds(old_entry.name)) {
      carry(old_entry, old_record);
      return;
    }
    if (isvalid(old_entry.name, excludeList_)) return;
    FileEntry deleted = old_entry;
    // A name handed over for the call alone is kept with the lists.
    if (streaming_ && !lists_.names.add(old_entry.name, deleted.name)) throw std::bad_alloc();
    lists_.deletedList.push_back(deleted);
    if (old_record != nullptr) copy_record(watched.deleted, old_watch_->decode(old_record));
    return;
  }
  const size_t j = cursor_;
  if (carry_ != nullptr) carry(old_entry, old_record, j);
  const FileEntry& new_entry = new_entries[j];
  paired_ = &new_entry;
  unsigned differ = words_ != 0 && old_record != nullptr
                        ? watched_differences(*old_watch_, old_record, *new_watch_, j, words_)
                        : 0;
  unsigned fields = differing_fields(old_entry, new_entry);
  uint32_t rewritten = 0;
  bool grew = false;
  if (rules_ != nullptr && (differ != 0 || fields != 0))
    judge(old_entry, j, differ, fields, rewritten, grew);
  if ((differ == 0 && fields == 0) || isvalid(old_entry.name, excludeList_)) {
    if (grew && (differ == 0 && fields == 0) && !isvalid(old_entry.name, excludeList_))
      lists_.grownList.push_back(new_entry);
    return;
  }
  if (rewritten != 0) lists_.rewritten.emplace_back(lists_.changedList.size() / 2, rewritten);
  // The path is the current entry's, byte for byte: its name serves both.
  FileEntry changed = old_entry;
  changed.name = new_entry.name;
  lists_.changedList.push_back(changed);
  lists_.changedList.push_back(new_entry);
  if (old_record != nullptr) copy_record(watched.previous, old_watch_->decode(old_record));
  if (new_watch_ != nullptr) copy_record(watched.current, new_watch_->get(j));
  if (words_ != 0) watched.differs.push_back(static_cast<uint16_t>(differ));
}

void ChangeFinder::judge(const FileEntry& old_entry, size_t j, unsigned& differ,
                         unsigned& fields, uint32_t& rewritten, bool& grew) {
  const FileEntry& new_entry = current_.entries[j];
  const std::string_view path = new_entry.name;
  const RunSettings& settings = rules_->settings();
  if (!settings.watchRules.empty()) differ &= rules_->watch_words(path, upper_);
  if (!settings.ignoreRules.empty()) {
    differ &= ~rules_->ignored_words(path, upper_);
    fields &= ~rules_->ignored_fields(path, upper_);
  }
  if (growth_ == nullptr || (differ == 0 && fields == 0) || !rules_->growing(path, upper_)) return;
  // Only a checksum of the whole old file tells its old part; a size saturated at 4 GiB
  // does not say where that part ends.
  constexpr uint32_t kSaturated = 0xFFFFFFFFu;
  if (!(old_entry.attrib & ATTRIB_HAS_CRC) || old_entry.size == kSaturated) return;
  if (new_entry.size < old_entry.size) {
    rewritten = old_entry.size;
    return;
  }
  const auto it = std::lower_bound(growth_->begin(), growth_->end(), j,
                                   [](const GrowthCheck& c, size_t i) { return c.index < i; });
  if (it == growth_->end() || it->index != j || !it->read || it->old_size != old_entry.size)
    return;
  if (it->prefix_crc != old_entry.crc) {
    rewritten = old_entry.size;
    return;
  }
  if (new_entry.size == old_entry.size) return;
  // Grown, the old part as it was: what growing changes is no change.
  fields &= ~(kDiffersSize | kDiffersTime | kDiffersCrc);
  differ &= ~(kWatchSize | kWatchMtime | kWatchCtime | kWatchHashes);
  grew = true;
}

void ChangeFinder::carry(const FileEntry& old_entry, const unsigned char* old_record) {
  FileEntry kept = old_entry;
  kept.scan_root = 0;
  kept.regular = kept.linked = false;
  if (!carried_.names.add(old_entry.name, kept.name)) throw std::bad_alloc();
  if (!carried_.watch.empty()) {
    Watched values;
    if (old_record != nullptr) {
      values = old_watch_->decode(old_record);
      // Only what the previous image held wholly is a value of the current words.
      const unsigned old_words = old_watch_->words();
      const unsigned new_words = carried_.watch.words();
      uint8_t kept_have = 0;
      if ((new_words & kWatchStatWords & ~old_words) == 0) kept_have |= kHaveStat;
      if (old_words & kWatchTarget) kept_have |= kHaveTarget;
      if (old_words & kWatchXattrs) kept_have |= kHaveXattrs | kHaveLabel | kHaveXattrError;
      if (old_words & kWatchXattrNames) kept_have |= kHaveXattrNames;
      if (old_words & kWatchFlags) kept_have |= kHaveFlags;
      if (hash_size(old_words) == hash_size(new_words)) kept_have |= kHaveHash;
      values.have &= kept_have;
    }
    copy_record(carried_.watch, values);
  }
  carried_.entries.push_back(kept);
}

void add_carried(Image& current, CarriedEntries carried) {
  if (carried.entries.empty()) return;
  const std::vector<FileEntry>& entries = current.entries;
  const bool watched = !current.watch.empty();
  std::vector<FileEntry> merged;
  merged.reserve(entries.size() + carried.entries.size());
  WatchTable table;
  table.reset(current.watch.words());
  if (watched) table.reserve(entries.size() + carried.entries.size());
  size_t from = 0;
  for (size_t k = 0; k <= carried.entries.size(); ++k) {
    // The current entries before the next one carried, then that one.
    const size_t to = k == carried.entries.size()
                          ? entries.size()
                          : static_cast<size_t>(
                                std::lower_bound(entries.begin() + static_cast<ptrdiff_t>(from),
                                                 entries.end(), carried.entries[k], compare_less) -
                                entries.begin());
    merged.insert(merged.end(), entries.begin() + static_cast<ptrdiff_t>(from),
                  entries.begin() + static_cast<ptrdiff_t>(to));
    if (watched && !table.append_from(current.watch, from, to)) throw std::bad_alloc();
    from = to;
    if (k == carried.entries.size()) break;
    merged.push_back(carried.entries[k]);
    if (watched && !table.append_from(carried.watch, k, k + 1)) throw std::bad_alloc();
  }
  current.entries = std::move(merged);
  if (watched) current.watch = std::move(table);
  current.names.adopt(std::move(carried.names));
}

void ChangeFinder::record(const unsigned char* bytes) {
  if (failed_ || previous_ == nullptr || next_ >= previous_->entries.size()) return;
  try {
    step(previous_->entries[next_], bytes);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

void ChangeFinder::end() {
  if (previous_ == nullptr && !streaming_) return;
  try {
    // The records of a table with words all came; without, each entry is compared now.
    if (previous_ != nullptr)
      while (!failed_ && next_ < previous_->entries.size()) step(previous_->entries[next_], nullptr);
    while (!failed_ && cursor_ < current_.entries.size()) pass_current();
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  if (failed_) lists_ = ChangeLists();
  ended_ = true;
  streaming_ = false;
}

Status ChangeFinder::status() const {
  if (failed_) return error(ENOMEM, "on change list memory allocation");
  return Status::ok();
}

Status findchanges(StandardStreams& platform, ChangeFinder& finder, ChangeLists& lists) {
  platform.out("Comparing...\n");
  lists = ChangeLists();
  if (Status s = finder.status(); s.failed()) return s;
  lists = finder.take_lists();
  return Status::ok();
}

Status findchanges(StandardStreams& platform, const Image& previous, const Image& current,
                   const std::vector<std::string>& excludeList, ChangeLists& lists) {
  ChangeFinder finder(current, excludeList);
  if (finder.begin(previous)) {
    const WatchTable& table = previous.watch;
    for (size_t i = 0; i < table.size(); ++i)
      finder.record(table.records().data() + i * table.record_size());
  }
  finder.end();
  return findchanges(platform, finder, lists);
}

}  // namespace zantor
