// File checksums: the CRC-32 of the files that CRCSCAN chooses, read by a few threads at
// once so that the disk always has a queue of reads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "crc32.h"
#include "display.h"
#include "image.h"
#include "patmat.h"
#include "platform.h"
#include "progress.h"
#include "scan.h"

namespace zantor {

char* allocate_crc_buffer(size_t size) { return new (std::nothrow) char[size]; }

Status filecrc(Platform& platform, const ScanRoot& root, std::string_view path, uint32_t& crc,
               bool& have, CrcBufferAllocator allocate) {
  crc = 0;
  have = false;
  if (!root.dir || !path.starts_with(root.directory)) return Status::ok();
  std::unique_ptr<LockedInput> in =
      platform.open_deny_write(*root.dir, path.substr(root.directory.size()));
  if (!in) return Status::ok();

  // The length measured now, not the size the scan recorded, decides what is read.
  const uint64_t length = in->length();
  uint32_t value = 0;
  if (length <= CRC_WHOLE_FILE_LIMIT) {
    const auto size = static_cast<size_t>(length);
    std::unique_ptr<char[]> buffer(allocate(size));
    if (!buffer) return error(ENOMEM, "on CRC buffer allocation (file " + shown(path) + ")");
    // A short read (a read error) would give a checksum of contents the file never had.
    if (in->read(0, buffer.get(), size) != size) return Status::ok();
    value = crc32_update(value, buffer.get(), size);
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
      value = crc32_zeros(value, start - at);
      for (at = start; at < end;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(CRC_BLOCK_SIZE, end - at));
        const size_t got = in->read(at, buffer.get(), want);
        if (got == 0) return Status::ok();  // a read error or a file cut short
        value = crc32_update(value, buffer.get(), got);
        at += got;
      }
    }
  }
  // A file that changed meanwhile would give a checksum of contents it never had.
  if (!in->unchanged()) return Status::ok();
  crc = value;
  have = true;
  return Status::ok();
}

unsigned checksum_threads(Platform& platform) {
  return std::clamp(platform.online_processors(), kMinChecksumThreads, kMaxChecksumThreads);
}

namespace {

// One checksum pass over an image. Entries are taken in image order, a few at a time;
// with several threads each takes the next few while the others read.
class CrcPass {
 public:
  CrcPass(Platform& platform, Image& current, const ScanRoots& roots,
          const std::vector<std::string>& crcList, CrcBufferAllocator allocate)
      : platform_(platform),
        entries_(current.entries),
        roots_(roots),
        crcList_(crcList),
        allocate_(allocate) {}

  // Every entry in order on this thread, each chosen path shown as its file is read.
  Status run_here(ProgressLine& progress) {
    std::string upper;
    for (FileEntry& entry : entries_) {
      if (!chosen(entry, upper)) continue;
      progress.printcdir(entry.name);
      if (Status s = checksum(entry); s.failed()) return s;
    }
    return Status::ok();
  }

  // The same on `threads` threads; this thread shows the file being read now and then.
  // What the pass gives is what run_here() gives: each entry's checksum depends on its
  // file alone, and of the failures the first in image order is the one returned (the
  // entries before it are all done, as they are by run_here()).
  Status run_parallel(unsigned threads, ProgressLine& progress) {
    // The readers are stopped and joined however this returns, an exception included.
    struct Pool {
      CrcPass& pass;
      std::vector<std::thread> threads;
      ~Pool() {
        pass.first_failure_.store(0, std::memory_order_relaxed);  // nothing more to start
        for (std::thread& t : threads) t.join();
      }
    } pool{*this, {}};
    pool.threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        pool.threads.emplace_back([this] { work(); });
        ++running_;
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the pass goes on with those it has
      }
    }
    if (pool.threads.empty()) return run_here(progress);

    size_t shown_index = kNone;
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0) {
      done_.wait_for(lock, kProgressInterval);
      const size_t now = reading_.load(std::memory_order_relaxed);
      if (now != kNone && now != shown_index && running_ > 0) {
        shown_index = now;
        lock.unlock();
        progress.printcdir(entries_[now].name);
        lock.lock();
      }
    }
    if (failed_at_ == kNone) return Status::ok();
    if (failure_exception_) std::rethrow_exception(failure_exception_);
    return failure_;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // Entries taken at a time by one thread.
  static constexpr size_t kBatch = 16;
  static constexpr std::chrono::milliseconds kProgressInterval{100};

  // Whether `entry` gets a checksum: only what the walk saw as a regular file, of a size
  // above 0, whose upper-cased path matches a pattern, is ever opened; a link, FIFO,
  // socket or device is never read.
  bool chosen(const FileEntry& entry, std::string& upper) const {
    return entry.regular && entry.size != 0 && entry.scan_root < roots_.size() &&
           isvalid(entry.name, crcList_, upper) != 0;
  }

  Status checksum(FileEntry& entry) {
    uint32_t crc = 0;
    bool have = false;
    if (Status s = filecrc(platform_, roots_[entry.scan_root], entry.name, crc, have, allocate_);
        s.failed())
      return s;
    if (have) {
      entry.crc = crc;
      entry.attrib |= ATTRIB_HAS_CRC;
    }
    return Status::ok();
  }

  // One reader thread: batches of entries in image order until none is left, or until
  // the entries left all come after a failure.
  void work() {
    std::string upper;
    size_t at = kNone;
    try {
      for (bool more = true; more;) {
        const size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
        more = begin < entries_.size();
        const size_t end = more ? std::min(entries_.size(), begin + kBatch) : begin;
        for (at = begin; at < end; ++at) {
          if (at > first_failure_.load(std::memory_order_relaxed)) {
            more = false;
            break;
          }
          FileEntry& entry = entries_[at];
          if (!chosen(entry, upper)) continue;
          reading_.store(at, std::memory_order_relaxed);
          if (Status s = checksum(entry); s.failed()) {
            fail(at, std::move(s), nullptr);
            more = false;
            break;
          }
        }
      }
    } catch (...) {
      fail(at == kNone ? 0 : at, Status::ok(), std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    done_.notify_one();
  }

  // Keeps the failure at `index` when it is the first in image order so far.
  void fail(size_t index, Status status, std::exception_ptr exception) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= failed_at_) return;
    failed_at_ = index;
    failure_ = std::move(status);
    failure_exception_ = exception;
    first_failure_.store(index, std::memory_order_relaxed);
  }

  Platform& platform_;
  std::vector<FileEntry>& entries_;
  const ScanRoots& roots_;
  const std::vector<std::string>& crcList_;
  CrcBufferAllocator allocate_;

  std::atomic<size_t> next_{0};               // the first entry of the next batch
  std::atomic<size_t> first_failure_{kNone};  // no thread goes past it
  std::atomic<size_t> reading_{kNone};        // an entry being read, for the progress line
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned running_ = 0;  // threads not yet done
  size_t failed_at_ = kNone;
  Status failure_;
  std::exception_ptr failure_exception_;
};

}  // namespace

Status crcimage(Platform& platform, Image& current, const ScanRoots& roots,
                const std::vector<std::string>& crcList, ProgressLine& progress, unsigned threads,
                CrcBufferAllocator allocate) {
  CrcPass pass(platform, current, roots, crcList, allocate);
  if (threads <= 1) return pass.run_here(progress);
  return pass.run_parallel(threads, progress);
}

}  // namespace zantor
