#include "image/store.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "codec/digest.h"
#include "codec/formats.h"
#include "codec/seal.h"
#include "core/settings.h"
#include "image/atomic_file.h"
#include "image/reader.h"
#include "platform/platform.h"
#include "text/display.h"

namespace zantor {

namespace {

Status not_an_image(const std::string& imagePath) {
  return image_refused(ImageVerdict::kForeign, 0, imagePath);
}

Status damaged(const std::string& imagePath) {
  return image_refused(ImageVerdict::kDamaged, 0, imagePath);
}

Status on_image(int err, const std::string& imagePath) {
  return image_refused(ImageVerdict::kUnreadable, err, imagePath);
}

// The command that starts sealing anew on purpose, for the configuration at `config`.
std::string reseal_command(const std::string& config) {
  return "zantor --reseal @" + shown(config);
}

Status broken_seal(const std::string& imagePath) {
  return image_refused(ImageVerdict::kBrokenSeal, 0, imagePath);
}

}  // namespace

// --- The store -------------------------------------------------------------------------------

ImageStore::ImageStore(OwnFiles& files, FileLocks& locks, FileReader& file_reader,
                       Processors& processors)
    : files_(files), locks_(locks), file_reader_(file_reader), previous_(processors) {}

ImageStore::~ImageStore() {
  // The reading ends first: it may still be handing the image to the run's sink.
  previous_.abandon();
  if (temp_) temp_->rollback();
  if (state_) state_->rollback();
}

Status ImageStore::lock(RunPaths& paths) {
  std::string target;
  if (int err = files_.resolve_link(paths.imagePath, target); err != 0)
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
  if (read_only_) {
    // Without a lock file no run of this image is under way, and none left anything of
    // its own to be read; the image itself is read through one descriptor either way.
    FileId id;
    if (int e = files_.file_id(lock_path, id); e == ENOENT) return Status::ok();
  }
  lock_ = locks_.lock_file(lock_path, err);
  if (!lock_) {
    if (err == EWOULDBLOCK)
      return Status::failure(shown(image_path_) + " is in use by another zantor run.\n");
    return error(err, "on " + shown(lock_path));
  }

  // No other run of this image is under way: its temporary files that nobody holds were
  // left by runs that ended without installing their image.
  if (!read_only_) sweep_temporary_files(files_, dir_, name_);
  return Status::ok();
}

Status ImageStore::open(ImageFound& found) {
  FileKind kind = FileKind::kMissing;
  int err = 0;
  file_ = files_.open_regular(image_path_, kind, err);
  if (err != 0) return on_image(err, image_path_);
  found = ImageFound::kNothing;
  if (kind == FileKind::kOther) found = ImageFound::kNotAnImage;
  if (kind == FileKind::kRegular) {
    InputFileBytes bytes(*file_);
    ImageReader reader(bytes, {});
    switch (reader.begin()) {
      case ImageVerdict::kSound:
        found = ImageFound::kImage;
        break;
      case ImageVerdict::kForeign:
        found = ImageFound::kNotAnImage;
        break;
      case ImageVerdict::kOtherVersion:
        found = ImageFound::kOtherVersion;
        break;
      case ImageVerdict::kUnreadable:
        return on_image(reader.error(), image_path_);
      case ImageVerdict::kDamaged:
      case ImageVerdict::kBrokenSeal:
      case ImageVerdict::kNoMemory:
      case ImageVerdict::kStopped:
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
  if (!seal_.key.empty()) mac = std::make_unique<Hmac>(seal_.key);
  if (int err = encode_image(
          current, mac != nullptr,
          [&](std::string_view piece) {
            if (mac) mac->update(piece);
            return file.writer().write(piece);
          },
          sequence_);
      err != 0 || !mac)
    return err;
  unsigned char seal[kSha256Size];
  mac->finish(seal);
  return file.writer().write(std::string_view(reinterpret_cast<const char*>(seal), sizeof seal));
}

Status ImageStore::read_seal(bool set_flag, Unsealer::Verdict& verdict) {
  InputFileBytes bytes(*file_);
  if (int err = zantor::read_seal(bytes, seal_.key, set_flag, verdict); err != 0)
    return on_image(err, image_path_);
  return Status::ok();
}

Status ImageStore::check_seal(SealFinding& finding) {
  finding = SealFinding();
  checked_sealed_ = false;
  if (seal_.key.empty() || !file_) return Status::ok();
  if (found_ != ImageFound::kImage && found_ != ImageFound::kOtherVersion &&
      found_ != ImageFound::kDamaged)
    return Status::ok();
  if (found_ == ImageFound::kOtherVersion) finding.image = SealFinding::Image::kOtherVersion;
  InputFileBytes bytes(*file_);
  ImageReader reader(bytes, {});
  if (reader.begin() == ImageVerdict::kUnreadable) return on_image(reader.error(), image_path_);
  Unsealer::Verdict verdict = Unsealer::Verdict::kShort;
  if (reader.header().sealed) {
    if (Status s = read_seal(false, verdict); s.failed()) return s;
    if (verdict == Unsealer::Verdict::kDiffers) return broken_seal(image_path_);
    // Too short to hold a seal: a damaged image, or what the run does with a file of
    // another version or a damaged header.
    if (verdict == Unsealer::Verdict::kShort)
      return found_ == ImageFound::kImage ? damaged(image_path_) : Status::ok();
    if (found_ != ImageFound::kImage) return Status::ok();
    checked_sealed_ = true;
    checked_sequence_ = reader.header().sequence;
    finding.image = SealFinding::Image::kSealed;
    finding.sequence = checked_sequence_;
    return Status::ok();
  }
  if (found_ != ImageFound::kImage) return Status::ok();
  // A sealed image whose flag alone was cleared would otherwise pass for one that was
  // never sealed, with its seal taken for part of it.
  if (Status s = read_seal(true, verdict); s.failed()) return s;
  if (verdict == Unsealer::Verdict::kMatches) return broken_seal(image_path_);
  finding.image = SealFinding::Image::kUnsealed;
  return Status::ok();
}

Status ImageStore::read_state(SealFinding& finding) {
  finding.state = SealFinding::State::kMissing;
  finding.kept = 0;
  if (seal_.key.empty()) return Status::ok();
  std::string bytes;
  KeyFileFault fault = KeyFileFault::kNone;
  const int err = file_reader_.read_key_file(seal_.state_path, bytes, fault);
  if (err == ENOENT) return Status::ok();
  if (err != 0) return error(err, "on " + shown(seal_.state_path));
  switch (fault) {
    case KeyFileFault::kNone:
      break;
    case KeyFileFault::kEmpty:
    case KeyFileFault::kTooLong:
      finding.state = SealFinding::State::kDamaged;
      return Status::ok();
    case KeyFileFault::kLink:
    case KeyFileFault::kNotRegular:
    case KeyFileFault::kOtherOwner:
    case KeyFileFault::kOpenToOthers:
      return Status::failure(
          "The seal's state file " + shown(seal_.state_path) + " " +
          (fault == KeyFileFault::kLink ? std::string("is a symbolic link")
                                        : key_file_problem(0, fault)) +
          ": only zantor makes that file, and as a file of the run's user that nobody else "
          "may read or write. Find out what made it, remove it and run " +
          reseal_command(seal_.config_path) + ".");
  }
  if (!decode_seal_state(seal_.key, seal_.image_location, bytes, finding.kept)) {
    finding.state = SealFinding::State::kDamaged;
    return Status::ok();
  }
  finding.state = SealFinding::State::kKept;
  return Status::ok();
}

Status ImageStore::prepare_state() {
  if (seal_.key.empty() || state_ || read_only_) return Status::ok();
  const std::string dir = directory_of(seal_.state_path);
  const std::string name(base_name(seal_.state_path));
  // Under the image's lock, and one state file per image: a temporary file of this name
  // that nobody holds was left by a run that ended before its commit.
  sweep_temporary_files(files_, dir, name);
  state_ = std::make_unique<AtomicFile>(files_, dir, name);
  if (int err = state_->create(kOwnerOnly); err != 0) {
    state_.reset();
    return error(err, "on " + shown(seal_.state_path));
  }
  return Status::ok();
}

size_t ImageStore::previous_entries() {
  if (found_ != ImageFound::kImage || !file_) return 0;
  InputFileBytes bytes(*file_);
  ImageReader reader(bytes, {});
  if (reader.begin() != ImageVerdict::kSound) return 0;
  const int32_t last = reader.header().last_index;
  if (last < 0) return 0;
  // A count the file is too short to hold is no hint: the walk sizes the image by it.
  bool holds = false;
  if (bytes.holds(min_image_size(last), holds) != 0 || !holds) return 0;
  return static_cast<size_t>(last) + 1;
}

Status ImageStore::write(const Image& current) {
  // The image goes to the file piece by piece, never whole in memory. The atomic file
  // owns the temporary file from the moment it exists: a run that ends in any way before
  // the commit, a want of memory included, leaves no temporary file behind.
  temp_ = std::make_unique<AtomicFile>(files_, dir_, name_);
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

PreviousImage::Source ImageStore::previous_source() const {
  PreviousImage::Source source;
  source.file = file_.get();
  source.image_path = image_path_;
  source.key = seal_.key;
  source.checked_sealed = checked_sealed_;
  source.checked_sequence = checked_sequence_;
  return source;
}

void ImageStore::start_loading() {
  if (found_ != ImageFound::kImage) return;
  previous_.start(previous_source());
}

void ImageStore::stop_loading() {
  previous_.stop();
}

void ImageStore::hand_to(ImageSink& sink) {
  previous_.hand_to(sink);
}

Status ImageStore::load(Image& previous) {
  return previous_.load(previous_source(), previous);
}

Status ImageStore::commit() {
  const Status changed = image_changed_during_run(image_path_);
  if (!temp_) return error(ENOENT, "on moving the new image to " + shown(image_path_));
  // A sealed image is put in place only with the file that is to keep its number.
  if (!seal_.key.empty() && !state_) return error(EINVAL, "on " + shown(seal_.state_path));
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
  const std::string directory_flush =
      "on image directory flush " + shown(dir_.empty() ? "./" : dir_);
  switch (outcome) {
    case CommitOutcome::kDone:
      replaced_ = true;
      return keep_sequence();
    case CommitOutcome::kTargetChanged:
      return changed;
    case CommitOutcome::kNotDurable:
      replaced_ = true;
      replaced_unsure_ = true;
      return error(err, directory_flush);
    case CommitOutcome::kFailed:
      break;
  }
  if (temp_->failed_step() == AtomicStep::kDirectorySync) return error(err, directory_flush);
  return error(err, "on moving the new image to " + shown(image_path_));
}

Status ImageStore::keep_sequence() {
  if (!state_) return Status::ok();
  const std::string kept_not =
      "\nThe new image is in place, but the seal's state file does not hold its sequence "
      "number (" + std::to_string(sequence_) + ").";
  // The image's rename went to the disk first (the commit flushed its directory): a
  // state file that got there before it would, after a crash, call the image that is
  // left an older one put back.
  const std::string bytes = encode_seal_state(seal_.key, seal_.image_location, sequence_);
  int err = state_->writer().write(bytes);
  if (err == 0) err = state_->finish();
  CommitOutcome outcome = CommitOutcome::kDone;
  if (err == 0) outcome = state_->commit(CommitKind::kReplace, err);
  // In place, but its directory's flush failed: it holds the number, and after a crash
  // the one before it may be back, whose lower number the image's still passes.
  if (outcome == CommitOutcome::kNotDurable)
    return Status::failure(error(err, "on the directory of " + shown(seal_.state_path)).text() +
                           "\nThe new image is in place, and the seal's state file holds its "
                           "sequence number (" + std::to_string(sequence_) +
                           "), but may not be on the disk yet.");
  if (err == 0 && outcome != CommitOutcome::kDone)
    err = EIO;  // kReplace finds no target changed; a failure says why
  if (err != 0) {
    state_->rollback();
    return Status::failure(error(err, "on " + shown(seal_.state_path)).text() + kept_not);
  }
  state_.reset();
  return Status::ok();
}

// --- The run's steps -----------------------------------------------------------------------

namespace {

// Opens the file at the image path and checks its seal; ends the run for a file that no
// run takes: one that is not an image, or is damaged.
Status look_at_image(ImageStore& store, SealFinding& finding) {
  ImageFound found = ImageFound::kNothing;
  if (Status s = store.open(found); s.failed()) return s;
  if (Status s = store.check_seal(finding); s.failed()) return s;
  switch (found) {
    case ImageFound::kNotAnImage:
      return not_an_image(store.image_path());
    case ImageFound::kDamaged:
      return damaged(store.image_path());
    case ImageFound::kNothing:
    case ImageFound::kImage:
    case ImageFound::kOtherVersion:
      break;
  }
  return Status::ok();
}

std::string number_text(uint64_t sequence) {
  return sequence == 0 ? "no sequence number" : "sequence number " + std::to_string(sequence);
}

}  // namespace

Status checkimage(StandardStreams& platform, ImageStore& store) {
  SealFinding finding;
  if (Status s = look_at_image(store, finding); s.failed()) return s;
  if (store.seal().key.empty()) {
    // Of no use to this version: the new image replaces it, as on a first run.
    if (store.found() == ImageFound::kOtherVersion)
      platform.out(shown(store.image_path()) +
                   (store.is_read_only() ? " from wrong version -- a run deletes it (dry run).\n"
                                         : " from wrong version -- deleted.\n"));
    return Status::ok();
  }
  // With SEAL only a sealed image of this version carries the run on: anything else at
  // the image path may be what someone without the key left there in its place.
  const std::string image = shown(store.image_path());
  const std::string way_out = reseal_command(store.seal().config_path);
  switch (finding.image) {
    case SealFinding::Image::kNothing:
      return Status::failure(image +
                             " is missing: a run with SEAL goes on only from the sealed image "
                             "of the run before. For a first run, run " +
                             way_out + " to make the first sealed image.");
    case SealFinding::Image::kUnsealed:
      return Status::failure(image +
                             " has no seal: it was made without SEAL, or put there outside "
                             "zantor. Once you trust it, run " +
                             way_out + " to seal it as it is.");
    case SealFinding::Image::kOtherVersion:
      return Status::failure(image +
                             " is an image of another version, which a run with SEAL does "
                             "not replace. Run " +
                             way_out + " to make a new sealed image.");
    case SealFinding::Image::kSealed:
      break;
  }
  if (Status s = store.read_state(finding); s.failed()) return s;
  const std::string state = shown(store.seal().state_path);
  switch (finding.state) {
    case SealFinding::State::kMissing:
      if (finding.sequence == 0)
        return Status::failure(image + " was sealed by a version that kept no sequence number, "
                                       "and has no state file " +
                               state + " yet. Run " + way_out + " once to number it.");
      return Status::failure(image + " is sealed, but the seal's state file " + state +
                             " is missing: without it an older image put back cannot be told "
                             "from the newest. Run " +
                             way_out + " to accept this image.");
    case SealFinding::State::kDamaged:
      return Status::failure(image + " is sealed, but the seal's state file " + state +
                             " is damaged or was written under another key. Run " + way_out +
                             " to accept this image.");
    case SealFinding::State::kKept:
      break;
  }
  // A higher number than the one kept is the image of a run that ended between the
  // commit of its image and that of the state file: the newest image all the same.
  if (finding.sequence < finding.kept)
    return Status::failure(image + " is an older sealed image (" + number_text(finding.sequence) +
                           ", where the last run sealed sequence number " +
                           std::to_string(finding.kept) +
                           "): it was put back outside zantor. Restore the newest image from a "
                           "backup, or run " +
                           way_out + " to accept this one.");
  if (Status s = store.prepare_state(); s.failed()) return s;
  store.seal_with(next_sequence(finding.sequence));
  return Status::ok();
}

Status checkreseal(StandardStreams& platform, ImageStore& store, int64_t now_utc, Reseal& what) {
  SealFinding finding;
  if (Status s = look_at_image(store, finding); s.failed()) return s;
  if (Status s = store.read_state(finding); s.failed()) return s;
  const std::string image = shown(store.image_path());
  uint64_t above = finding.state == SealFinding::State::kKept ? finding.kept : 0;
  switch (finding.image) {
    case SealFinding::Image::kNothing:
      platform.out("There is no image at " + image + ": this run makes the first sealed one.\n");
      what = Reseal::kFirstImage;
      break;
    case SealFinding::Image::kOtherVersion:
      platform.out(image + " from wrong version -- deleted.\n");
      what = Reseal::kFirstImage;
      break;
    case SealFinding::Image::kUnsealed:
      platform.out("The image " + image + " has no seal: it is sealed as it is.\n");
      what = Reseal::kAsItIs;
      break;
    case SealFinding::Image::kSealed:
      platform.out("The image " + image + " matches its seal, with " +
                   number_text(finding.sequence) + ": it is sealed again as it is.\n");
      above = std::max(above, finding.sequence);
      what = Reseal::kAsItIs;
      break;
  }
  const std::string state = "The seal's state file " + shown(store.seal().state_path);
  switch (finding.state) {
    case SealFinding::State::kMissing:
      platform.out(state + " is missing: this run makes it.\n");
      break;
    case SealFinding::State::kDamaged:
      platform.out(state + " is damaged or was written under another key: this run replaces it.\n");
      break;
    case SealFinding::State::kKept:
      platform.out(state + " holds sequence number " + std::to_string(finding.kept) + ".\n");
      break;
  }
  if (Status s = store.prepare_state(); s.failed()) return s;
  store.seal_with(reseal_sequence(now_utc, above));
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
