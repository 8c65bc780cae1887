// The one reader of an image file: its header, its seal, its entries and names through
// the decoder, and its extension, read in the same steps whoever reads it. The run's
// loader reads the file at the image path through it, and zantor-dump every image it is
// given, so that what zantor-dump --check says of a file is what a run would say of it.
//
// The file is read in pieces (kImagePieceSize), never held whole; what is kept is the
// decoded image, or what a sink keeps of it (ImageSink).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "codec/formats.h"
#include "codec/seal.h"
#include "core/entry.h"

namespace zantor {

class InputFile;
class SequentialInput;

// Where the reader takes a file's bytes from.
class ImageInput {
 public:
  virtual ~ImageInput() = default;
  // Reads from `offset` until `bytes` holds `limit` bytes or the file ends; 0 or an
  // errno value. The reader asks for the file's bytes in order: the header, then the
  // pieces after it, each where the one before ended (read_seal(): pieces from the first
  // byte).
  [[nodiscard]] virtual int read(uint64_t offset, size_t limit, std::string& bytes) = 0;
  // Whether the file holds at least `size` bytes (1 or more), asked before the decoder
  // allocates for the records or the extension that a header says follow; 0 or an errno
  // value.
  [[nodiscard]] virtual int holds(uint64_t size, bool& yes) = 0;
  // The whole file is to be read soon: only a hint.
  virtual void will_need() {}
};

// The file at the image path, as the store opened it: read anywhere, and asked whether it
// holds a byte by reading that byte.
class InputFileBytes final : public ImageInput {
 public:
  explicit InputFileBytes(InputFile& file) : file_(file) {}
  [[nodiscard]] int read(uint64_t offset, size_t limit, std::string& bytes) override;
  [[nodiscard]] int holds(uint64_t size, bool& yes) override;
  void will_need() override;

 private:
  InputFile& file_;
};

// Any file read from its first byte to its last (zantor-dump's files: a FIFO or a device
// too), opened after a first look at its first bytes `first`: read in order only (a read
// elsewhere fails, EINVAL), and taken to hold the length a regular file had when opened
// (anything else: as much as it is asked for). Its bytes must begin with `first`; where
// they do not (a pipe, a file replaced in between), the read that finds it fails (EIO)
// and differs() says so.
class SequentialBytes final : public ImageInput {
 public:
  SequentialBytes(SequentialInput& input, std::string_view first);
  [[nodiscard]] int read(uint64_t offset, size_t limit, std::string& bytes) override;
  [[nodiscard]] int holds(uint64_t size, bool& yes) override;
  bool differs() const { return differs_; }

 private:
  SequentialInput& input_;
  std::string first_;
  std::optional<uint64_t> length_;
  uint64_t at_ = 0;
  bool differs_ = false;
};

// What the first bytes of a file say of it as an image.
struct ImageHeader {
  HeaderKind kind = HeaderKind::kForeign;
  bool sealed = false;      // the flags byte says the file ends in a seal
  bool baseline = false;    // the flags byte says the file ends in a baseline's trailer
  uint64_t sequence = 0;    // kImage and sealed: the number under its seal
  int32_t last_index = -1;  // kImage: the entries it holds, minus one
};
ImageHeader look_at_header(std::string_view first);

// What the reader found a file to be.
enum class ImageVerdict {
  kSound,         // exactly an image of this version (and its seal matched, when checked)
  kForeign,       // no image magic: some other file
  kOtherVersion,  // an image of another version
  kDamaged,       // a header cut short or absurd, bytes that are not exactly an image, or a
                  // sealed file too short to hold its seal
  kBrokenSeal,    // checked under the key: the seal is not that of the bytes before it
  kNoMemory,      // more than the memory to be had
  kUnreadable,    // a read failed (ImageReader::error())
  kStopped,       // told to stop before the end
};

// What the reader says of a file whose header is of this kind: kSound for an image of
// this version, whose reading goes on.
ImageVerdict header_verdict(HeaderKind kind);

// Reads one image file: begin() its header, then read() the rest. With a key, the seal of
// a sealed image is checked against every byte before it, and the file is read to its
// end; without, a seal is taken off unchecked, and the reading ends at the first byte
// after the last name (or after the extension), which is enough to call a file damaged:
// no file, not even an endless one, is read without bound.
class ImageReader {
 public:
  // `key` empty: no seal is checked. `input` and `key` must outlive the reader.
  ImageReader(ImageInput& input, std::string_view key) : input_(input), key_(key) {}

  // Reads the header: kSound for an image of this version (header() then says what it
  // holds); kForeign, kOtherVersion, kDamaged or kUnreadable otherwise.
  [[nodiscard]] ImageVerdict begin();
  const ImageHeader& header() const { return header_; }
  // After begin() found an image: reads the rest into `image` (emptied first), or hands
  // it to `sink` as the decoder reads it (ImageDecoder::hand_to). Nothing is allocated
  // for the records or the extension before the file is known to hold them. `stop`, if
  // given, is asked before each piece: true ends the reading with kStopped.
  [[nodiscard]] ImageVerdict read(Image& image, ImageSink* sink = nullptr,
                    const std::function<bool()>& stop = {});
  // kUnreadable: the errno value of the read that failed.
  int error() const { return error_; }
  // Before read(): a file whose header says it is a baseline (header().baseline) is read
  // to its end, its trailer taken off before the decoder sees the bytes. Without the call
  // the mark is not looked at, as for the file at the image path, where a baseline's
  // trailer is bytes after the last name: damage.
  void take_baseline_trailer() { baselines_ = true; }
  // After read() found a baseline sound: its trailer's bytes (kBaselineTrailerSize,
  // codec/baseline.h; decode_trailer() took them).
  const std::string& trailer() const { return trailer_; }
  // Before read(): `observe` is handed every byte of the file before its trailer (or
  // seal), the header included, in order, as it is read (a baseline's signature is
  // checked over them).
  void observe(std::function<void(std::string_view)> observe) { observe_ = std::move(observe); }

 private:
  ImageVerdict unreadable(int err);

  ImageInput& input_;
  std::string_view key_;
  std::string header_bytes_;
  ImageHeader header_;
  int error_ = 0;
  std::string trailer_;
  bool baselines_ = false;
  std::function<void(std::string_view)> observe_;
};

// Reads the whole file from its first byte through an Unsealer under `key` (as if its
// header's flags byte had kImageSealed, with `as_sealed`): whether the file ends in the
// seal of the bytes before it. 0 with the verdict, or the errno value of a read that
// failed.
[[nodiscard]] int read_seal(ImageInput& input, std::string_view key, bool as_sealed,
                            Unsealer::Verdict& verdict);

}  // namespace zantor
