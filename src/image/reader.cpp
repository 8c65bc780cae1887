#include "image/reader.h"

#include <algorithm>
#include <cerrno>

#include "codec/baseline.h"
#include "platform/platform.h"

namespace zantor {

// --- Where the bytes come from ------------------------------------------------------------

int InputFileBytes::read(uint64_t offset, size_t limit, std::string& bytes) {
  return file_.read(offset, limit, bytes);
}

int InputFileBytes::holds(uint64_t size, bool& yes) {
  std::string probe;
  const int err = file_.read(size - 1, 1, probe);
  yes = err == 0 && !probe.empty();
  return err;
}

void InputFileBytes::will_need() {
  file_.will_need();
}

SequentialBytes::SequentialBytes(SequentialInput& input, std::string_view first)
    : input_(input), first_(first), length_(input.length()) {}

int SequentialBytes::read(uint64_t offset, size_t limit, std::string& bytes) {
  bytes.clear();
  if (differs_) return EIO;
  if (offset != at_) return EINVAL;  // in order only
  if (int err = input_.read(limit, bytes); err != 0) return err;
  if (at_ < first_.size()) {
    // What the first look saw must come again, whole.
    const size_t n = std::min<size_t>(first_.size() - at_, bytes.size());
    const bool ended = bytes.size() < limit;
    if (bytes.compare(0, n, first_, at_, n) != 0 || (ended && at_ + bytes.size() < first_.size())) {
      differs_ = true;
      bytes.clear();
      return EIO;
    }
  }
  at_ += bytes.size();
  return 0;
}

int SequentialBytes::holds(uint64_t size, bool& yes) {
  yes = !length_ || size <= *length_;
  return 0;
}

// --- The header -----------------------------------------------------------------------------

ImageHeader look_at_header(std::string_view first) {
  ImageHeader header;
  header.kind = classify_header(first);
  header.sealed = header_says_sealed(first);
  header.baseline = first.size() > kImageFlagsOffset &&
                    (static_cast<unsigned char>(first[kImageFlagsOffset]) & kImageBaseline) != 0;
  if (header.kind == HeaderKind::kImage) {
    header.last_index = image_last_index(first);
    if (header.sealed) header.sequence = image_sequence(first);
  }
  return header;
}

ImageVerdict header_verdict(HeaderKind kind) {
  switch (kind) {
    case HeaderKind::kImage:
      return ImageVerdict::kSound;
    case HeaderKind::kForeign:
      return ImageVerdict::kForeign;
    case HeaderKind::kOtherVersion:
      return ImageVerdict::kOtherVersion;
    case HeaderKind::kDamaged:
      break;
  }
  return ImageVerdict::kDamaged;
}

// --- The reader -----------------------------------------------------------------------------

ImageVerdict ImageReader::unreadable(int err) {
  error_ = err;
  return ImageVerdict::kUnreadable;
}

ImageVerdict ImageReader::begin() {
  header_ = ImageHeader();
  if (int err = input_.read(0, kImageHeaderSize, header_bytes_); err != 0) return unreadable(err);
  header_ = look_at_header(header_bytes_);
  return header_verdict(header_.kind);
}

ImageVerdict ImageReader::read(Image& image, ImageSink* sink, const std::function<bool()>& stop) {
  if (header_.kind != HeaderKind::kImage) return ImageVerdict::kDamaged;
  // A sealed image ends in its seal, which the decoder never sees; with a key, every
  // byte before it must give that seal.
  const bool sealed = header_.sealed;
  const bool checked = sealed && !key_.empty();
  // A baseline's trailer follows its image bytes (and comes before a seal): held back
  // from the decoder, and the file read to its end.
  const bool baseline = header_.baseline && baselines_;
  const uint64_t trailer = (sealed ? kSealSize : 0) + (baseline ? kBaselineTrailerSize : 0);
  trailer_.clear();
  // Nothing is allocated for the records before the file is known to be long enough for
  // them: its last byte that an image of this many entries needs is asked for first.
  const uint64_t least = min_image_size(header_.last_index);
  uint64_t known = header_bytes_.size();  // of the bytes the decoder sees: the seal is none
  if (least + trailer > known) {
    bool yes = false;
    if (int err = input_.holds(least + trailer, yes); err != 0) return unreadable(err);
    if (yes)
      known = least;
    else if (sealed || baseline)
      known = 0;  // not even the header and a seal or a trailer
  }
  // The reading may wait for its sink before the names: their bytes are read meanwhile.
  input_.will_need();
  ImageDecoder decoder(image);
  decoder.hand_to(sink);
  DecodeResult result = decoder.begin(header_bytes_, known);
  Unsealer unsealer(checked ? key_ : std::string_view());
  uint64_t header_left = kImageHeaderSize;  // given to begin() already
  auto body = [&](std::string_view part) {
    const auto skip = static_cast<size_t>(std::min<uint64_t>(header_left, part.size()));
    header_left -= skip;
    part.remove_prefix(skip);
    if (result == DecodeResult::kOk && !part.empty()) result = decoder.feed(part);
  };
  // Every byte before the trailer (or seal), to the observer and then to the decoder.
  auto observed = [&](std::string_view part) {
    if (observe_) observe_(part);
    body(part);
  };
  // A baseline's last kBaselineTrailerSize bytes are kept back until the file ends.
  auto held = [&](std::string_view part) {
    trailer_.append(part);
    if (trailer_.size() <= kBaselineTrailerSize) return;
    const size_t out = trailer_.size() - kBaselineTrailerSize;
    observed(std::string_view(trailer_).substr(0, out));
    trailer_.erase(0, out);
  };
  const std::function<void(std::string_view)> after_seal =
      baseline ? std::function<void(std::string_view)>(held) : observed;
  const bool staged = sealed || baseline || observe_;
  if (sealed)
    unsealer.feed(header_bytes_, after_seal);
  else if (staged)
    after_seal(header_bytes_);
  // Then the rest, piece by piece, up to the end of the file, or up to the first byte
  // after the last name, which is enough to call the file damaged; a file checked
  // against its seal is read to its end.
  std::string piece;
  uint64_t probed = 0;
  for (uint64_t at = kImageHeaderSize; result == DecodeResult::kOk || checked || baseline;) {
    if (stop && stop()) return ImageVerdict::kStopped;
    if (int err = input_.read(at, kImagePieceSize, piece); err != 0) return unreadable(err);
    if (piece.empty()) break;
    if (sealed)
      unsealer.feed(piece, after_seal);
    else if (staged)
      after_seal(piece);
    else
      result = decoder.feed(piece);
    at += piece.size();
    if (piece.size() < kImagePieceSize) break;
    // An extension's records and pool are allocated whole once the file is known to
    // hold them: its last byte is asked for first, as for the records above.
    if (const uint64_t end = decoder.extension_end();
        result == DecodeResult::kOk && end > known && end != probed) {
      bool yes = false;
      if (int err = input_.holds(end, yes); err != 0) return unreadable(err);
      if (yes) decoder.known_size(known = end);
      probed = end;
    }
  }
  if (sealed) {
    switch (unsealer.finish()) {
      case Unsealer::Verdict::kDiffers:
        return ImageVerdict::kBrokenSeal;
      case Unsealer::Verdict::kShort:
        return ImageVerdict::kDamaged;
      case Unsealer::Verdict::kMatches:
      case Unsealer::Verdict::kUnchecked:
        break;
    }
  }
  if (baseline) {
    BaselineTrailer parsed;
    if (!decode_trailer(trailer_, parsed)) return ImageVerdict::kDamaged;
  }
  switch (decoder.finish()) {
    case DecodeResult::kOk:
      return ImageVerdict::kSound;
    case DecodeResult::kDamaged:
      return ImageVerdict::kDamaged;
    case DecodeResult::kNoMemory:
      return ImageVerdict::kNoMemory;
  }
  return ImageVerdict::kSound;
}

int read_seal(ImageInput& input, std::string_view key, bool as_sealed, Unsealer::Verdict& verdict) {
  Unsealer unsealer(key);
  std::string piece;
  for (uint64_t at = 0;; at += piece.size()) {
    if (int err = input.read(at, kImagePieceSize, piece); err != 0) return err;
    if (at == 0 && as_sealed && piece.size() > kImageFlagsOffset)
      piece[kImageFlagsOffset] = static_cast<char>(piece[kImageFlagsOffset] | kImageSealed);
    unsealer.feed(piece, [](std::string_view) {});
    if (piece.size() < kImagePieceSize) break;
  }
  verdict = unsealer.finish();
  return 0;
}

}  // namespace zantor
