#include "image/previous.h"

#include <cerrno>
#include <tuple>
#include <utility>

#include "platform/platform.h"
#include "text/display.h"

namespace zantor {

Status image_refused(ImageVerdict verdict, int err, const std::string& image_path) {
  switch (verdict) {
    case ImageVerdict::kForeign:
      return Status::failure(shown(image_path) +
                             " is not a zantor database.  Correct your configuration.");
    case ImageVerdict::kBrokenSeal:
      return Status::failure(shown(image_path) +
                             " does not match its seal: it was changed outside zantor. Restore "
                             "it from a backup.");
    case ImageVerdict::kNoMemory:
      return error(ENOMEM, "on image loading");
    case ImageVerdict::kUnreadable:
      return error(err, "on " + shown(image_path));
    case ImageVerdict::kStopped:
      return Status::failure("");  // the run has failed, and what was read is of no use
    case ImageVerdict::kSound:
    case ImageVerdict::kOtherVersion:  // once looked at as an image of this version
    case ImageVerdict::kDamaged:
      break;
  }
  return Status::failure(shown(image_path) +
                         " is a damaged zantor database.  Delete it or restore it from a backup.");
}

Status image_changed_during_run(const std::string& image_path) {
  return Status::failure(shown(image_path) +
                         " was changed by another program during this run.  It is left as it "
                         "is.");
}

// --- The reading ------------------------------------------------------------------------------

PreviousImage::~PreviousImage() {
  abandon();
}

void PreviousImage::abandon() noexcept {
  stop();
  loader_.stop();  // an exception of the reading is of no use now
}

void PreviousImage::start(const Source& source) {
  if (loader_.size() != 0) return;
  // No thread to be had: the image is read when it is loaded.
  std::ignore = loader_.start([this, source] { loaded_status_ = read(source, loaded_); });
}

void PreviousImage::stop() {
  loader_.request_stop();
  // A reading that waits to be told where the records go is told to stop.
  std::lock_guard<std::mutex> lock(gate_mutex_);
  gate_told_.notify_all();
}

void PreviousImage::hand_to(ImageSink& sink) {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  if (records_told_) return;  // load() came first: the records were kept
  sink_ = &sink;
  records_told_ = true;
  gate_told_.notify_all();
}

bool PreviousImage::wait_to_be_told() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  gate_told_.wait(lock, [this] { return records_told_ || loader_.stop_requested(); });
  return records_told_;
}

// What the decoder hands the image to: the sink the reading is told of, once told.
class PreviousImage::Gate final : public ImageSink {
 public:
  explicit Gate(PreviousImage& reading) : reading_(reading) {}
  bool take_entries(uint64_t count) override {
    // Stopped before being told: the entries are taken and dropped, and the reading
    // stops at its next piece.
    if (!reading_.wait_to_be_told()) return true;
    if (reading_.sink_ == nullptr) return false;
    sink_ = reading_.sink_;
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
    if (!reading_.wait_to_be_told()) return true;
    if (reading_.sink_ == nullptr) return false;
    sink_ = reading_.sink_;
    return sink_->begin(image);
  }
  void record(const unsigned char* bytes) override {
    if (sink_ != nullptr) sink_->record(bytes);
  }
  void end() override {
    if (sink_ != nullptr) sink_->end();
  }

 private:
  PreviousImage& reading_;
  ImageSink* sink_ = nullptr;  // once it took the entries or the records
};

Status PreviousImage::load(const Source& source, Image& previous) {
  {
    // From now on nobody else will say where the records go: wherever they were not
    // handed, they are kept.
    std::lock_guard<std::mutex> lock(gate_mutex_);
    records_told_ = true;
    gate_told_.notify_all();
  }
  if (loader_.size() == 0) return read(source, previous);
  loader_.join();  // throws again what the reading threw
  previous = std::move(loaded_);
  return loaded_status_;
}

Status PreviousImage::read(const Source& source, Image& previous) {
  if (source.file == nullptr) return image_refused(ImageVerdict::kDamaged, 0, source.image_path);
  // The file may have been written to since the store looked at it: what counts is what
  // is read now, its header first.
  InputFileBytes bytes(*source.file);
  ImageReader reader(bytes, source.key);
  if (ImageVerdict v = reader.begin(); v != ImageVerdict::kSound)
    return image_refused(v, reader.error(), source.image_path);
  // The file whose seal was checked has lost its seal since ...
  if (source.checked_sealed && !reader.header().sealed)
    return image_refused(ImageVerdict::kBrokenSeal, 0, source.image_path);
  // ... or is another sealed image now, whose number was not the one checked.
  if (source.checked_sealed && reader.header().sequence != source.checked_sequence)
    return image_changed_during_run(source.image_path);
  Gate gate(*this);
  const ImageVerdict v = reader.read(previous, &gate, [this] { return loader_.stop_requested(); });
  if (v == ImageVerdict::kSound) return Status::ok();
  return image_refused(v, reader.error(), source.image_path);
}

}  // namespace zantor
