#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "atomic_file.h"
#include "digest.h"
#include "display.h"
#include "formats.h"
#include "platform.h"

namespace zantor {

namespace {

Status not_an_image(const std::string& imagePath) {
  return Status::failure(shown(imagePath) +
                         " is not a zantor database.  Correct your configuration.");
}

Status damaged(const std::string& imagePath) {
  return Status::failure(shown(imagePath) +
                         " is a damaged zantor database.  Delete it or restore it from a backup.");
}

Status on_image(int err, const std::string& imagePath) {
  return error(err, "on " + shown(imagePath));
}

Status broken_seal(const std::string& imagePath) {
  return Status::failure(shown(imagePath) +
                         " does not match its seal: it was changed outside zantor. Restore it "
                         "from a backup.");
}

}  // namespace

// --- The store -------------------------------------------------------------------------------

ImageStore::ImageStore(Uses<OwnFiles, FileLocks, Processors> platform)
    : platform_(platform), loader_(platform) {}

ImageStore::~ImageStore() {
  stop_loading();
  loader_.stop();  // an exception of the reading is of no use now
  if (temp_) temp_->rollback();
}

Status ImageStore::lock(RunPaths& paths) {
  std::string target;
  if (int err = platform_.resolve_link(paths.imagePath, target); err != 0)
    return on_image(err, paths.imagePath);
  if (target != paths.imagePath) {
    paths.imagePath = target;
    paths.tempPath = directory_of(target);
  }
  image_path_ = paths.imagePath;
  dir_ = paths.tempPath;
  name_ = std::string(base_name(image_path_));

  const std::string lock_path = image_path_ + ".lock";
  int err = 0;
  lock_ = platform_.lock_file(lock_path, err);
  if (!lock_) {
    if (err == EWOULDBLOCK)
      return Status::failure(shown(image_path_) + " is in use by another zantor run.\n");
    return error(err, "on " + shown(lock_path));
  }

  // No other run of this image is under way: its temporary files that nobody holds were
  // left by runs that ended without installing their image.
  sweep_temporary_files(platform_, dir_, name_);
  return Status::ok();
}

Status ImageStore::open(ImageFound& found) {
  FileKind kind = FileKind::kMissing;
  int err = 0;
  file_ = platform_.open_regular(image_path_, kind, err);
  if (err != 0) return on_image(err, image_path_);
  found = ImageFound::kNothing;
  if (kind == FileKind::kOther) found = ImageFound::kNotAnImage;
  if (kind == FileKind::kRegular) {
    std::string header;
    if (int read_err = file_->read(0, kImageHeaderSize, header); read_err != 0)
      return on_image(read_err, image_path_);
    switch (classify_header(header)) {
      case HeaderKind::kImage:
        found = ImageFound::kImage;
        break;
      case HeaderKind::kForeign:
        found = ImageFound::kNotAnImage;
        break;
      case HeaderKind::kOtherVersion:
        found = ImageFound::kOtherVersion;
        break;
      case HeaderKind::kDamaged:
        found = ImageFound::kDamaged;
        break;
    }
  }
  found_ = found;
  return Status::ok();
}

int ImageStore::write_sealed(AtomicFile& file, const Image& current) const {
  // With a key, every byte goes into the seal as it goes to the file, and the seal
  // follows the last.
  std::unique_ptr<Hmac> mac;
  if (!seal_key_.empty()) mac = std::make_unique<Hmac>(seal_key_);
  if (int err = encode_image(current, mac != nullptr,
                             [&](std::string_view piece) {
                               if (mac) mac->update(piece);
                               return file.writer().write(piece);
                             });
      err != 0 || !mac)
    return err;
  unsigned char seal[kSha256Size];
  mac->finish(seal);
  return file.writer().write(std::string_view(reinterpret_cast<const char*>(seal), sizeof seal));
}

Status ImageStore::read_seal(bool set_flag, Unsealer::Verdict& verdict) {
  Unsealer unsealer(seal_key_);
  std::string piece;
  for (uint64_t at = 0;; at += piece.size()) {
    if (int err = file_->read(at, kImagePieceSize, piece); err != 0)
      return on_image(err, image_path_);
    if (at == 0 && set_flag && piece.size() > kImageFlagsOffset)
      piece[kImageFlagsOffset] = static_cast<char>(piece[kImageFlagsOffset] | kImageSealed);
    unsealer.feed(piece, [](std::string_view) {});
    if (piece.size() < kImagePieceSize) break;
  }
  verdict = unsealer.finish();
  return Status::ok();
}

Status ImageStore::check_seal(bool& unsealed) {
  unsealed = false;
  checked_sealed_ = false;
  if (seal_key_.empty() || !file_) return Status::ok();
  if (found_ != ImageFound::kImage && found_ != ImageFound::kOtherVersion &&
      found_ != ImageFound::kDamaged)
    return Status::ok();
  std::string header;
  if (int err = file_->read(0, kImageHeaderSize, header); err != 0)
    return on_image(err, image_path_);
  Unsealer::Verdict verdict = Unsealer::Verdict::kShort;
  if (header_says_sealed(header)) {
    if (Status s = read_seal(false, verdict); s.failed()) return s;
    if (verdict == Unsealer::Verdict::kDiffers) return broken_seal(image_path_);
    // Too short to hold a seal: a damaged image, or what the run does with a file of
    // another version or a damaged header.
    if (verdict == Unsealer::Verdict::kShort)
      return found_ == ImageFound::kImage ? damaged(image_path_) : Status::ok();
    checked_sealed_ = true;
    return Status::ok();
  }
  if (found_ != ImageFound::kImage) return Status::ok();
  // A sealed image whose flag alone was cleared would otherwise pass for one that was
  // never sealed, with its seal taken for part of it.
  if (Status s = read_seal(true, verdict); s.failed()) return s;
  if (verdict == Unsealer::Verdict::kMatches) return broken_seal(image_path_);
  unsealed = true;
  return Status::ok();
}

size_t ImageStore::previous_entries() {
  if (found_ != ImageFound::kImage || !file_) return 0;
  std::string header;
  if (file_->read(0, kImageHeaderSize, header) != 0 || header.size() < kImageHeaderSize) return 0;
  const int32_t last = image_last_index(header);
  if (last < 0) return 0;
  // A count the file is too short to hold is no hint: the walk sizes the image by it.
  std::string probe;
  if (file_->read(min_image_size(last) - 1, 1, probe) != 0 || probe.empty()) return 0;
  return static_cast<size_t>(last) + 1;
}

Status ImageStore::write(const Image& current) {
  // The image goes to the file piece by piece, never whole in memory. The atomic file
  // owns the temporary file from the moment it exists: a run that ends in any way before
  // the commit, a want of memory included, leaves no temporary file behind.
  temp_ = std::make_unique<AtomicFile>(platform_, dir_, name_);
  AtomicFile& file = *temp_;
  const char* failed = nullptr;
  int err = file.create(kOwnerOnly);
  if (err != 0) {
    failed = "on temporary file open";
  } else if ((err = write_sealed(file, current)) != 0) {
    failed = "on temporary file write";
  } else if ((err = file.finish()) != 0) {
    failed = file.failed_step() == AtomicStep::kSync ? "on temporary file flush"
                                                     : "on temporary file close";
  }
  if (err != 0) {
    file.rollback();
    return error(err, failed);
  }
  return Status::ok();
}

const std::string& ImageStore::temp_file() const {
  static const std::string kNone;
  return temp_ ? temp_->temp_path() : kNone;
}

void ImageStore::start_loading() {
  if (found_ != ImageFound::kImage || loader_.size() != 0) return;
  // No thread to be had: the image is read when it is loaded.
  std::ignore = loader_.start([this] { loaded_status_ = read_image(loaded_); });
}

void ImageStore::stop_loading() {
  loader_.request_stop();
  // A reading that waits to be told where the records go is told to stop.
  std::lock_guard<std::mutex> lock(gate_mutex_);
  gate_told_.notify_all();
}

void ImageStore::hand_to(ImageSink& sink) {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  if (records_told_) return;  // load() came first: the records were kept
  sink_ = &sink;
  records_told_ = true;
  gate_told_.notify_all();
}

bool ImageStore::wait_to_be_told() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  gate_told_.wait(lock, [this] { return records_told_ || loader_.stop_requested(); });
  return records_told_;
}

// What the decoder hands the image to: the sink the store is told of, once told.
class ImageStore::Gate final : public ImageSink {
 public:
  explicit Gate(ImageStore& store) : store_(store) {}
  bool take_entries(uint64_t count) override {
    // Stopped before being told: the entries are taken and dropped, and the reading
    // stops at its next piece.
    if (!store_.wait_to_be_told()) return true;
    if (store_.sink_ == nullptr) return false;
    sink_ = store_.sink_;
    return sink_->take_entries(count);
  }
  void entry(const FileEntry& entry) override {
    if (sink_ != nullptr) sink_->entry(entry);
  }
  bool begin(const Image& image) override {
    // Told already, at the entries.
    if (sink_ != nullptr) return sink_->begin(image);
    // Stopped before being told: the records are taken and dropped (nothing is allocated
    // for them), and the reading stops at its next piece.
    if (!store_.wait_to_be_told()) return true;
    if (store_.sink_ == nullptr) return false;
    sink_ = store_.sink_;
    return sink_->begin(image);
  }
  void record(const unsigned char* bytes) override {
    if (sink_ != nullptr) sink_->record(bytes);
  }
  void end() override {
    if (sink_ != nullptr) sink_->end();
  }

 private:
  ImageStore& store_;
  ImageSink* sink_ = nullptr;  // once it took the entries or the records
};

void ImageStore::load_ahead() {
  if (ahead_) return;
  try {
    ahead_status_ = load(ahead_image_);
  } catch (...) {
    ahead_exception_ = std::current_exception();
  }
  ahead_ = true;
}

Status ImageStore::load(Image& previous) {
  if (ahead_) {
    ahead_ = false;
    if (ahead_exception_) std::rethrow_exception(std::exchange(ahead_exception_, nullptr));
    previous = std::move(ahead_image_);
    return ahead_status_;
  }
  {
    // From now on nobody else will say where the records go: wherever they were not
    // handed, they are kept.
    std::lock_guard<std::mutex> lock(gate_mutex_);
    records_told_ = true;
    gate_told_.notify_all();
  }
  if (loader_.size() == 0) return read_image(previous);
  loader_.join();  // throws again what the reading threw
  previous = std::move(loaded_);
  return loaded_status_;
}

Status ImageStore::read_image(Image& previous) {
  if (!file_) return damaged(image_path_);
  // The file may have been written to since open() looked at it: what counts is what
  // is read now, its header first.
  std::string bytes;
  if (int err = file_->read(0, kImageHeaderSize, bytes); err != 0)
    return on_image(err, image_path_);
  if (Status s = check_loaded(bytes); s.failed()) return s;
  // A sealed image ends in its seal, which the decoder never sees; with a key, every
  // byte before it must give that seal.
  const bool sealed = header_says_sealed(bytes);
  const bool checked = sealed && !seal_key_.empty();
  // The file check_seal() found sealed has lost its seal since.
  if (checked_sealed_ && !sealed) return broken_seal(image_path_);
  const uint64_t trailer = sealed ? kSealSize : 0;
  // Nothing is allocated for the records before the file is known to be long enough for
  // them: its last byte that an image of this many entries needs is read first.
  const uint64_t least = min_image_size(image_last_index(bytes));
  uint64_t known = bytes.size();  // of the bytes the decoder sees: the seal is none of them
  if (least + trailer > known) {
    std::string probe;
    if (int err = file_->read(least + trailer - 1, 1, probe); err != 0)
      return on_image(err, image_path_);
    if (!probe.empty())
      known = least;
    else if (sealed)
      known = 0;  // not even the header and a seal
  }
  // The reading may wait for the walk before its names: their bytes are read meanwhile.
  file_->will_need();
  ImageDecoder decoder(previous);
  Gate gate(*this);
  decoder.hand_to(&gate);
  DecodeResult result = decoder.begin(bytes, known);
  Unsealer unsealer(checked ? std::string_view(seal_key_) : std::string_view());
  uint64_t header_left = kImageHeaderSize;  // given to begin() already
  auto body = [&](std::string_view part) {
    const auto skip = static_cast<size_t>(std::min<uint64_t>(header_left, part.size()));
    header_left -= skip;
    part.remove_prefix(skip);
    if (result == DecodeResult::kOk && !part.empty()) result = decoder.feed(part);
  };
  if (sealed) unsealer.feed(bytes, body);
  // Then the rest, piece by piece, up to the end of the file, or up to the first byte
  // after the last name, which is enough to call the file damaged; a file checked
  // against its seal is read to its end.
  std::string piece;
  uint64_t probed = 0;
  for (uint64_t at = kImageHeaderSize; result == DecodeResult::kOk || checked;) {
    // Stopped: the run has failed, and what was read is of no use.
    if (loader_.stop_requested()) return Status::failure("");
    if (int err = file_->read(at, kImagePieceSize, piece); err != 0)
      return on_image(err, image_path_);
    if (piece.empty()) break;
    if (sealed)
      unsealer.feed(piece, body);
    else
      result = decoder.feed(piece);
    at += piece.size();
    if (piece.size() < kImagePieceSize) break;
    // An extension's records and pool are allocated whole once the file is known to
    // hold them: its last byte is read first, as for the records above.
    if (const uint64_t end = decoder.extension_end();
        result == DecodeResult::kOk && end > known && end != probed) {
      std::string probe;
      if (int err = file_->read(end - 1, 1, probe); err != 0) return on_image(err, image_path_);
      if (!probe.empty()) decoder.known_size(known = end);
      probed = end;
    }
  }
  if (sealed) {
    switch (unsealer.finish()) {
      case Unsealer::Verdict::kDiffers:
        return broken_seal(image_path_);
      case Unsealer::Verdict::kShort:
        return damaged(image_path_);
      case Unsealer::Verdict::kMatches:
      case Unsealer::Verdict::kUnchecked:
        break;
    }
  }
  switch (decoder.finish()) {
    case DecodeResult::kOk:
      return Status::ok();
    case DecodeResult::kDamaged:
      return damaged(image_path_);
    case DecodeResult::kNoMemory:
      return error(ENOMEM, "on image loading");
  }
  return Status::ok();
}

Status ImageStore::check_loaded(std::string_view bytes) const {
  switch (classify_header(bytes)) {
    case HeaderKind::kImage:
      return Status::ok();
    case HeaderKind::kForeign:
      return not_an_image(image_path_);
    case HeaderKind::kOtherVersion:
    case HeaderKind::kDamaged:
      break;
  }
  return damaged(image_path_);
}

Status ImageStore::commit() {
  const Status changed = Status::failure(shown(image_path_) +
                                         " was changed by another program during this run.  "
                                         "It is left as it is.");
  if (!temp_) return error(ENOENT, "on moving the new image to " + shown(image_path_));
  int err = 0;
  CommitOutcome outcome = CommitOutcome::kDone;
  if (found_ == ImageFound::kNothing) {
    // Nothing was there: nothing may be replaced now either.
    outcome = temp_->commit(CommitKind::kNoReplace, err);
  } else {
    // Only the very file that was found is replaced.
    if (!file_) return changed;
    outcome = temp_->commit(CommitKind::kReplaceSameFile, err, file_->id());
    if (outcome == CommitOutcome::kFailed && temp_->failed_step() == AtomicStep::kLook)
      return on_image(err, image_path_);
  }
  switch (outcome) {
    case CommitOutcome::kDone:
      return Status::ok();
    case CommitOutcome::kTargetChanged:
      return changed;
    case CommitOutcome::kFailed:
      break;
  }
  return error(err, "on moving the new image to " + shown(image_path_));
}

// --- The run's steps -----------------------------------------------------------------------

Status checkimage(StandardStreams& platform, ImageStore& store) {
  ImageFound found = ImageFound::kNothing;
  if (Status s = store.open(found); s.failed()) return s;
  bool unsealed = false;
  if (Status s = store.check_seal(unsealed); s.failed()) return s;
  switch (found) {
    case ImageFound::kNothing:
      return Status::ok();
    case ImageFound::kImage:
      if (unsealed)
        platform.out("The image " + shown(store.image_path()) +
                     " had no seal; this run seals it.\n");
      return Status::ok();
    case ImageFound::kNotAnImage:
      return not_an_image(store.image_path());
    case ImageFound::kDamaged:
      return damaged(store.image_path());
    case ImageFound::kOtherVersion:
      // Of no use to this version: the new image replaces it, as on a first run.
      platform.out(shown(store.image_path()) + " from wrong version -- deleted.\n");
      return Status::ok();
  }
  return Status::ok();
}

Status saveimage(ImageStore& store, const Image& current) {
  return store.write(current);
}

Status loadimage(StandardStreams& platform, ImageStore& store, Image& previous) {
  platform.out("Loading previous image...\n");
  return store.load(previous);
}

Status installimage(StandardStreams& platform, ImageStore& store, Image& previous, bool& loaded) {
  loaded = false;
  if (store.found() != ImageFound::kImage) {
    platform.out("New image created.\n");
    return Status::ok();
  }
  if (Status s = loadimage(platform, store, previous); s.failed()) return s;
  loaded = true;
  return Status::ok();
}

}  // namespace zantor
