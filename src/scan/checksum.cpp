// File checksums: the CRC-32 of the files that CRCSCAN chooses, read by a few threads at
// once so that the disk always has a queue of reads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "scan/checksum.h"

#include "codec/crc32.h"
#include "codec/digest.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "text/display.h"
#include "text/patmat.h"

namespace zantor {

char* allocate_crc_buffer(size_t size) { return new (std::nothrow) char[size]; }

namespace {

// The run ends when reading failed rather than the file being unfit (gone, replaced, in
// use, not permitted): a file passed over for that would lose its checksum unseen.
Status reading_error(int err, std::string_view path) {
  return error(err, "on file reading " + shown(path));
}

// Zeros for the holes of a sparse file, which a strong hash must be given as bytes.
constexpr size_t kZerosSize = 65536;
constexpr char kZeros[kZerosSize] = {};

void hash_zeros(Digest& digest, uint64_t count) {
  for (; count > 0;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(count, kZerosSize));
    digest.update(kZeros, n);
    count -= n;
  }
}

// Why the open of a file for its checksum failed, for a failure about the file:
// another process writing to it (its read lease refused), something else in its place
// (a link, a directory or a FIFO where the walk saw a regular file, a link or a file on
// its way), or a refusal that the system's text says best.
Unchecksummed open_refusal(int err) {
  switch (err) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
      return {0, NotRead::kHeldForWriting, 0};
    case ELOOP:
    case ENOTDIR:
    case EXDEV:
    case EINVAL:
    case ENXIO:
      return {0, NotRead::kReplaced, 0};
    default:
      return {0, NotRead::kRefused, err};
  }
}

// GROWING: how a file that may only grow is read. It is open for writing as a log always
// is: read without denying writers, and only up to the size the walk saw (`limit`), so
// that the checksum stored for the next run covers exactly the size stored with it. With
// `prefix_at`, the CRC-32 of the first that many bytes comes out of the same read.
struct GrowingRead {
  bool growing = false;
  uint64_t limit = UINT64_MAX;
  uint64_t prefix_at = 0;  // 0: none wanted
  bool prefix_read = false;
  uint32_t prefix_crc = 0;
};

// What filecrc() does. With `expected`, a file that is no longer that one (its name was
// given to another file since the walk) is not read: "replaced". `opened` tells whether
// the file was opened as the one meant, whether or not it could then be read in full;
// `why` says why there is no checksum when `have` comes out false. With `digest`, the
// same read also gives the file's strong hash, written to `hash` (digest->size() bytes)
// when `have` comes out true; the digest starts again from nothing either way.
Status read_crc(TreeReader& platform, const ScanRoot& root, std::string_view path,
                const FileId* expected, CrcBufferAllocator allocate, uint32_t& crc, bool& have,
                bool& opened, Unchecksummed& why, Digest* digest = nullptr,
                unsigned char* hash = nullptr, GrowingRead* growing = nullptr) {
  // What an earlier file left in the digest, when it was not read to the end, goes.
  if (digest != nullptr) digest->reset();
  crc = 0;
  have = false;
  opened = false;
  why = {0, NotRead::kRefused, ENOENT};
  if (!root.dir || !path.starts_with(root.directory)) return Status::ok();
  int err = 0;
  const bool grows = growing != nullptr && growing->growing;
  std::unique_ptr<LockedInput> in =
      grows ? platform.open_growing(*root.dir, path.substr(root.directory.size()), err)
            : platform.open_deny_write(*root.dir, path.substr(root.directory.size()), err);
  if (!in) {
    if (reading_failed(err)) return reading_error(err, path);
    why = open_refusal(err);
    return Status::ok();
  }
  if (expected != nullptr && in->id() != *expected) {
    why = {0, NotRead::kReplaced, 0};
    return Status::ok();
  }
  opened = true;
  // A read cut short (err 0) means the file shrank meanwhile.
  const auto unread = [&why](int read_err) {
    why = read_err == 0 ? Unchecksummed{0, NotRead::kChanged, 0}
                        : Unchecksummed{0, NotRead::kRefused, read_err};
    return Status::ok();
  };

  // The length measured now, not the size the scan recorded, decides what is read; a
  // growing file is read up to the size the scan recorded, and one shorter than that now
  // was cut since.
  uint64_t length = in->length();
  if (grows && growing->limit != UINT64_MAX) {
    if (length < growing->limit) return unread(0);
    length = growing->limit;
  }
  uint32_t value = 0;
  // The bytes of the contents in order, data or (`data` null) zeros of a hole; with a
  // prefix wanted, its CRC-32 is taken where the bytes fed reach it.
  const uint64_t prefix_at = grows ? growing->prefix_at : 0;
  uint64_t fed = 0;
  const auto feed = [&](const char* data, uint64_t n) {
    while (n > 0) {
      uint64_t k = n;
      if (prefix_at > fed && prefix_at - fed < n) k = prefix_at - fed;
      value = data != nullptr ? crc32_update(value, data, static_cast<size_t>(k))
                              : crc32_zeros(value, k);
      if (data != nullptr) data += k;
      fed += k;
      n -= k;
      if (prefix_at != 0 && fed == prefix_at) {
        growing->prefix_crc = value;
        growing->prefix_read = true;
      }
    }
  };
  if (grows) growing->prefix_read = false;
  if (length <= CRC_WHOLE_FILE_LIMIT) {
    const auto size = static_cast<size_t>(length);
    std::unique_ptr<char[]> buffer(allocate(size));
    if (!buffer) return error(ENOMEM, "on CRC buffer allocation (file " + shown(path) + ")");
    // A short read would give a checksum of contents the file never had.
    if (in->read(0, buffer.get(), size, err) != size)
      return reading_failed(err) ? reading_error(err, path) : unread(err);
    feed(buffer.get(), size);
    if (digest != nullptr) digest->update(buffer.get(), size);
  } else {
    std::unique_ptr<char[]> buffer(allocate(CRC_BLOCK_SIZE));
    if (!buffer) return error(ENOMEM, "on CRC buffer block allocation (file " + shown(path) + ")");
    // The data is read block after block; the holes between (a sparse file's unwritten
    // parts) are zeros by definition and enter the checksum by arithmetic alone.
    uint64_t at = 0;
    while (at < length) {
      uint64_t start = 0, end = 0;
      in->next_data(at, start, end);
      start = std::clamp(start, at, length);
      end = end > start && end <= length ? end : length;
      feed(nullptr, start - at);
      if (digest != nullptr) hash_zeros(*digest, start - at);
      for (at = start; at < end;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(CRC_BLOCK_SIZE, end - at));
        const size_t got = in->read(at, buffer.get(), want, err);
        if (reading_failed(err)) return reading_error(err, path);
        if (got == 0) return unread(err);  // the file cut short, or a read refused
        feed(buffer.get(), got);
        if (digest != nullptr) digest->update(buffer.get(), got);
        at += got;
      }
    }
  }
  // A file that changed meanwhile would give a checksum of contents it never had. A
  // growing file is written to as it is read: what was read is its first bytes.
  if (!grows && !in->unchanged()) return unread(0);
  if (digest != nullptr) digest->finish(hash);
  crc = value;
  have = true;
  return Status::ok();
}

}  // namespace

SkippedPath not_checksummed(const Image& image, const Unchecksummed& unread) {
  std::string path(image.entries[unread.index].name);
  switch (unread.why) {
    case NotRead::kHeldForWriting:
      return {std::move(path), SkipKind::kNotChecksummed, 0, "held open for writing"};
    case NotRead::kChanged:
      return {std::move(path), SkipKind::kNotChecksummed, 0, "changed while read"};
    case NotRead::kReplaced:
      return {std::move(path), SkipKind::kNotChecksummed, 0, "replaced"};
    case NotRead::kRefused:
      break;
  }
  return {std::move(path), SkipKind::kNotChecksummed, unread.error};
}

Status filecrc(TreeReader& platform, const ScanRoot& root, std::string_view path, uint32_t& crc,
               bool& have, CrcBufferAllocator allocate) {
  bool opened = false;
  Unchecksummed outcome;
  return read_crc(platform, root, path, nullptr, allocate, crc, have, opened, outcome);
}

Status filehash(TreeReader& platform, const ScanRoot& root, std::string_view path, DigestKind kind,
                unsigned char* hash, bool& have, uint32_t* crc, CrcBufferAllocator allocate) {
  Digest digest(kind);
  uint32_t value = 0;
  bool opened = false;
  Unchecksummed outcome;
  Status s = read_crc(platform, root, path, nullptr, allocate, value, have, opened, outcome,
                      &digest, hash);
  if (crc != nullptr) *crc = value;
  return s;
}

unsigned checksum_threads(Processors& platform) {
  return std::clamp(platform.online_processors(), kMinChecksumThreads, kMaxChecksumThreads);
}

namespace {

// One checksum pass over an image. Entries are taken in image order, a few at a time;
// with several threads each takes the next few while the others read.
//
// The chosen entries that the walk saw as one file under several names (hard links) make
// a group, which is taken where its first entry is: its names are opened in image order
// until one opens as that file, whose outcome (a checksum or none) is then every later
// name's too. So a file is read once, however many names it has, and a failure in a
// group counts at the group's first entry.
class CrcPass {
 public:
  CrcPass(TreeReader& trees, Processors& processors, Image& current, const ScanRoots& roots,
          const std::vector<std::string>& crcList, CrcBufferAllocator allocate,
          const PathRules* rules, std::vector<GrowthCheck>* growth)
      : rules_(rules != nullptr && !rules->settings().growingRules.empty() ? rules : nullptr),
        growth_(growth),
        trees_(trees),
        processors_(processors),
        image_(current),
        entries_(current.entries),
        ids_(current.ids.size() == current.entries.size() && !current.ids.empty()
                 ? current.ids.data()
                 : nullptr),
        roots_(roots),
        crcList_(crcList),
        allocate_(allocate),
        hashing_(current.watch.size() == current.entries.size() &&
                 (current.watch.words() & kWatchHashes) != 0),
        hash_kind_((current.watch.words() & kWatchSha512) != 0 ? DigestKind::kSha512
                                                               : DigestKind::kSha256) {}

  // Finds the groups of names of one file among the chosen entries.
  void group_links() {
    if (ids_ == nullptr) return;
    struct Member {
      FileId id;
      size_t index;
    };
    std::vector<Member> members;
    std::string upper;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const FileEntry& entry = entries_[i];
      if (!entry.linked || !chosen(entry, upper)) continue;
      members.push_back({ids_[i], i});
    }
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      if (a.id.device != b.id.device) return a.id.device < b.id.device;
      if (a.id.inode != b.id.inode) return a.id.inode < b.id.inode;
      return a.index < b.index;
    });
    for (size_t begin = 0, end = 0; begin < members.size(); begin = end) {
      for (end = begin + 1; end < members.size() && members[end].id == members[begin].id;) ++end;
      if (end - begin < 2) continue;
      const size_t group = groups_.size();
      groups_.push_back({members[begin].id, members_.size(), members_.size() + (end - begin)});
      for (size_t k = begin; k < end; ++k) {
        members_.push_back(members[k].index);
        group_of_.emplace_back(members[k].index, group);
      }
    }
    std::sort(group_of_.begin(), group_of_.end());
  }

  // Every entry in order on this thread, each chosen path shown as it is taken.
  Status run_here(ProgressLine& progress) {
    std::unique_ptr<Digest> digest = make_digest();
    std::string upper;
    for (size_t i = 0; i < entries_.size(); ++i) {
      FileEntry& entry = entries_[i];
      if (!chosen(entry, upper)) continue;
      progress.printcdir(entry.name);
      size_t failed = kNone;
      if (Status s = take(i, &progress, failed, digest.get()); s.failed()) {
        failed_at_ = i;
        return s;
      }
    }
    return Status::ok();
  }

  // The chosen entries that got no checksum, in image order; after a failure, those
  // before the entry whose failure ended the pass.
  std::vector<Unchecksummed> take_unread() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::sort(unread_.begin(), unread_.end(),
              [](const Unchecksummed& a, const Unchecksummed& b) { return a.index < b.index; });
    if (failed_at_ != kNone)
      std::erase_if(unread_, [this](const Unchecksummed& u) { return u.index >= failed_at_; });
    return std::move(unread_);
  }

  // The same on `threads` threads; this thread shows the file being read now and then:
  // the first one at once, then at most every tenth of a second, and at the end the last
  // one in image order that the pass took (the one whose failure ended it, if any), as
  // run_here() leaves the line.
  // What the pass gives is what run_here() gives: each entry's checksum depends on its
  // file alone, and of the failures the first in image order is the one returned (the
  // entries before it are all done, as they are by run_here()).
  Status run_parallel(unsigned threads, ProgressLine& progress) {
    // The readers are stopped (they start no further entry) and joined however this
    // returns, an exception included.
    Workers pool(processors_);
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      std::lock_guard<std::mutex> lock(mutex_);
      // No more threads to be had: the pass goes on with those it has.
      if (!pool.start([this, &pool] { work(pool); })) break;
      ++running_;
    }
    if (pool.size() == 0) return run_here(progress);

    size_t shown_index = kNone;
    auto next_draw = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (shown_index == kNone)
        done_.wait(lock, [this] { return running_ == 0 || reading_.load() != kNone; });
      else
        done_.wait_until(lock, next_draw, [this] { return running_ == 0; });
      if (running_ == 0) break;
      const size_t now = reading_.load(std::memory_order_relaxed);
      next_draw = std::chrono::steady_clock::now() + kProgressInterval;
      if (now != shown_index) {
        shown_index = now;
        lock.unlock();
        progress.printcdir(entries_[now].name);
        lock.lock();
      }
    }
    const size_t last = failed_at_ != kNone ? failed_shown_ : last_taken_;
    lock.unlock();
    if (last != kNone && last != shown_index) progress.printcdir(entries_[last].name);
    if (failed_at_ == kNone) return Status::ok();
    if (failure_exception_) std::rethrow_exception(failure_exception_);
    return failure_;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // Entries taken at a time by one thread.
  static constexpr size_t kBatch = 16;
  static constexpr std::chrono::milliseconds kProgressInterval{100};

  struct Group {
    FileId id;
    size_t begin, end;  // its entries: members_[begin, end), in image order
  };

  // The digest of one reader, when the files read get a strong hash too.
  std::unique_ptr<Digest> make_digest() const {
    return hashing_ ? std::make_unique<Digest>(hash_kind_) : nullptr;
  }

  // Gives the entry at `index` the checksum `crc` and, with a digest, the hash `hash`.
  void give(size_t index, uint32_t crc, const unsigned char* hash) {
    entries_[index].crc = crc;
    entries_[index].attrib |= ATTRIB_HAS_CRC;
    if (hash != nullptr) image_.watch.set_hash(index, hash);
  }

  // Notes that the entry at `index` gets no checksum, and why.
  void not_read(size_t index, Unchecksummed why) {
    why.index = index;
    std::lock_guard<std::mutex> lock(mutex_);
    unread_.push_back(why);
  }

  // Whether `entry` gets a checksum: only what the walk saw as a regular file, of a size
  // above 0, whose upper-cased path matches a pattern, is ever opened; a link, FIFO,
  // socket or device is never read.
  bool chosen(const FileEntry& entry, std::string& upper) const {
    return entry.regular && entry.size != 0 && entry.scan_root < roots_.size() &&
           ((!crcList_.empty() && isvalid(entry.name, crcList_, upper) != 0) ||
            growing(entry, upper));
  }

  // Whether a GROWING line matches `entry`.
  bool growing(const FileEntry& entry, std::string& upper) const {
    return rules_ != nullptr && rules_->growing(entry.name, upper);
  }

  // How the file of the entry at `index` is read: as any file, or as a growing one, up
  // to the size the walk saw, with the CRC-32 of its old part when the previous image
  // had one.
  GrowingRead growing_read(size_t index) {
    GrowingRead how;
    std::string upper;
    const FileEntry& entry = entries_[index];
    if (!growing(entry, upper)) return how;
    how.growing = true;
    if (entry.size != 0xFFFFFFFFu) how.limit = entry.size;
    if (GrowthCheck* check = growth_check(index); check != nullptr && check->old_size <= entry.size)
      how.prefix_at = check->old_size;
    return how;
  }

  GrowthCheck* growth_check(size_t index) {
    if (growth_ == nullptr) return nullptr;
    auto it = std::lower_bound(growth_->begin(), growth_->end(), index,
                               [](const GrowthCheck& c, size_t i) { return c.index < i; });
    return it != growth_->end() && it->index == index ? &*it : nullptr;
  }

  // The group of the entry at `index`, or kNone.
  size_t group_of(size_t index) const {
    if (!entries_[index].linked || group_of_.empty()) return kNone;
    const auto it = std::lower_bound(group_of_.begin(), group_of_.end(),
                                     std::pair<size_t, size_t>(index, 0));
    return it != group_of_.end() && it->first == index ? it->second : kNone;
  }

  // Checksums the chosen entry at `index`: alone, or with its whole group when it is the
  // group's first entry; a later entry of a group has been done with its first. On
  // failure, `failed` is the entry whose file could not be read. `progress`, when given,
  // shows each further name of a group before it is opened. `digest`, when given, is the
  // reader's, for the hash of the file read.
  Status take(size_t index, ProgressLine* progress, size_t& failed, Digest* digest) {
    failed = index;
    const size_t group = group_of(index);
    unsigned char hash[kMaxDigestSize];
    unsigned char* const hash_out = digest != nullptr ? hash : nullptr;
    Unchecksummed why;
    if (group == kNone) {
      uint32_t crc = 0;
      bool have = false, opened = false;
      const FileEntry& entry = entries_[index];
      // The file the walk saw under this name, and no other, is read.
      const FileId* expected = ids_ != nullptr ? &ids_[index] : nullptr;
      GrowingRead how = growing_read(index);
      if (Status s = read_crc(trees_, roots_[entry.scan_root], entry.name, expected, allocate_, crc,
                              have, opened, why, digest, hash_out, &how);
          s.failed())
        return s;
      if (have && how.prefix_read)
        if (GrowthCheck* check = growth_check(index)) {
          check->read = true;
          check->prefix_crc = how.prefix_crc;
        }
      if (have)
        give(index, crc, hash_out);
      else
        not_read(index, why);
      return Status::ok();
    }
    const Group& g = groups_[group];
    if (members_[g.begin] != index) return Status::ok();
    uint32_t crc = 0;
    bool have = false;
    size_t from = g.end;  // the entries that take the outcome of the name read
    for (size_t k = g.begin; k < g.end; ++k) {
      const FileEntry& entry = entries_[members_[k]];
      if (progress != nullptr && k != g.begin) progress->printcdir(entry.name);
      failed = members_[k];
      bool opened = false;
      // A file of several names is read as growing when its first name is; its old part
      // is not looked at.
      GrowingRead how = growing_read(members_[g.begin]);
      how.prefix_at = 0;
      if (Status s = read_crc(trees_, roots_[entry.scan_root], entry.name, &g.id, allocate_, crc,
                              have, opened, why, digest, hash_out, &how);
          s.failed())
        return s;
      if (opened) {
        from = k;
        break;
      }
      // This name no longer leads to the file: it has an outcome of its own.
      not_read(members_[k], why);
    }
    for (size_t k = from; k < g.end; ++k) {
      if (have)
        give(members_[k], crc, hash_out);
      else
        not_read(members_[k], why);
    }
    return Status::ok();
  }

  // One reader thread: batches of entries in image order until none is left, until
  // the entries left all come after a failure, or until the pool is stopped. What it
  // throws is kept as a failure at the entry it was taking, so that the first failure
  // in image order, exception or not, is the one the pass gives.
  void work(const Workers& pool) {
    std::string upper;
    size_t at = kNone;
    size_t last = kNone;  // the last entry taken, in image order
    try {
      std::unique_ptr<Digest> digest = make_digest();
      for (bool more = true; more;) {
        const size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
        more = begin < entries_.size();
        const size_t end = more ? std::min(entries_.size(), begin + kBatch) : begin;
        for (at = begin; at < end; ++at) {
          if (at > first_failure_.load(std::memory_order_relaxed) || pool.stop_requested()) {
            more = false;
            break;
          }
          if (!chosen(entries_[at], upper)) continue;
          last = at;
          reading_.store(at, std::memory_order_relaxed);
          if (!first_taken_.exchange(true)) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();  // the first file is shown at once
          }
          size_t failed = kNone;
          if (Status s = take(at, nullptr, failed, digest.get()); s.failed()) {
            fail(at, failed, std::move(s), nullptr);
            more = false;
            break;
          }
        }
      }
    } catch (...) {
      fail(at == kNone ? 0 : at, at == kNone ? 0 : at, Status::ok(), std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (last != kNone && (last_taken_ == kNone || last > last_taken_)) last_taken_ = last;
    --running_;
    done_.notify_all();
  }

  // Keeps the failure at `index` (of the entry `shown`) when it is the first in image
  // order so far.
  void fail(size_t index, size_t shown, Status status, std::exception_ptr exception) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= failed_at_) return;
    failed_at_ = index;
    failed_shown_ = shown;
    failure_ = std::move(status);
    failure_exception_ = exception;
    first_failure_.store(index, std::memory_order_relaxed);
  }

  const PathRules* rules_;  // with GROWING lines, or null
  std::vector<GrowthCheck>* growth_;
  TreeReader& trees_;
  Processors& processors_;
  Image& image_;
  std::vector<FileEntry>& entries_;
  // What the walk saw under each entry's name, index for index; null without.
  const FileId* ids_;
  const ScanRoots& roots_;
  const std::vector<std::string>& crcList_;
  CrcBufferAllocator allocate_;
  // HASH: every file read also gets the strong hash the image's watch table holds.
  const bool hashing_;
  const DigestKind hash_kind_;

  // The groups of names of one file, and for each entry in a group, by index, its group.
  std::vector<Group> groups_;
  std::vector<size_t> members_;
  std::vector<std::pair<size_t, size_t>> group_of_;

  std::atomic<size_t> next_{0};               // the first entry of the next batch
  std::atomic<size_t> first_failure_{kNone};  // no thread goes past it
  std::atomic<size_t> reading_{kNone};        // an entry being read, for the progress line
  std::atomic<bool> first_taken_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned running_ = 0;  // threads not yet done
  size_t last_taken_ = kNone;
  size_t failed_at_ = kNone;
  size_t failed_shown_ = kNone;
  Status failure_;
  std::exception_ptr failure_exception_;
  std::vector<Unchecksummed> unread_;  // in the order found
};

}  // namespace

Status crcimage(TreeReader& trees, Processors& processors, Image& current, const ScanRoots& roots,
                const std::vector<std::string>& crcList, ProgressLine& progress, unsigned threads,
                CrcBufferAllocator allocate, std::vector<Unchecksummed>* unread,
                const PathRules* rules, std::vector<GrowthCheck>* growth) {
  CrcPass pass(trees, processors, current, roots, crcList, allocate, rules, growth);
  pass.group_links();
  Status status = threads <= 1 ? pass.run_here(progress) : pass.run_parallel(threads, progress);
  if (unread != nullptr) *unread = pass.take_unread();
  std::vector<FileId>().swap(current.ids);  // needed no longer
  return status;
}

}  // namespace zantor
