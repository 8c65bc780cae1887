// libFuzzer target: any bytes at the image path. The decoder must never read past them,
// never crash, accept nothing but an image as the program writes one, give the same
// answer for the bytes in pieces, and whatever it accepts must survive writing and
// reading back. The image reader, read as the loader reads the file at the image path
// and as zantor-dump reads a file in order, must say the same of them, and what the
// decoder says; sealed under a key, the same again, and a seal changed is a broken seal.
// The bytes are also tried with the CRC-32 of an extension made right (when they hold
// its magic), so that mutations of the extension's fields reach the checks behind the
// CRC. Seeds: image_fuzz_seeds.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/baseline.h"
#include "codec/crc32.h"
#include "codec/formats.h"
#include "codec/seal.h"
#include "image/reader.h"
#include "platform/platform.h"

namespace {

using namespace zantor;

bool same_watch(const WatchTable& a, const WatchTable& b) {
  return a.words() == b.words() && a.records() == b.records() && a.pool() == b.pool();
}

// Takes the entries of an image without extension one at a time, as change detection does.
struct EntrySink final : ImageSink {
  std::vector<std::string> names;
  int ended = 0;
  bool take_entries(uint64_t) override { return true; }
  void entry(const FileEntry& entry) override { names.emplace_back(entry.name); }
  bool begin(const Image&) override { return false; }
  void record(const unsigned char*) override {}
  void end() override { ++ended; }
};

// The bytes as the file at the image path: read anywhere.
class MemoryFile final : public InputFile {
 public:
  explicit MemoryFile(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] int read(uint64_t offset, size_t limit, std::string& bytes) override {
    bytes = offset < bytes_.size() ? std::string(bytes_.substr(offset, limit)) : std::string();
    return 0;
  }
  FileId id() override { return {}; }

 private:
  std::string_view bytes_;
};

// The bytes as a file read in order.
class MemoryStream final : public SequentialInput {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] int read(size_t limit, std::string& bytes) override {
    bytes = std::string(bytes_.substr(at_, limit));
    at_ += bytes.size();
    return 0;
  }
  std::optional<uint64_t> length() override { return bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

ImageVerdict verdict_of(DecodeResult result) {
  return result == DecodeResult::kOk        ? ImageVerdict::kSound
         : result == DecodeResult::kDamaged ? ImageVerdict::kDamaged
                                            : ImageVerdict::kNoMemory;
}

// The reader's verdict over `bytes` and the image it read, as the loader reads them and
// as zantor-dump does; both must agree.
ImageVerdict read_both_ways(std::string_view bytes, std::string_view key, Image& image) {
  MemoryFile file(bytes);
  InputFileBytes at_image_path(file);
  ImageReader loader(at_image_path, key);
  ImageVerdict verdict = loader.begin();
  if (verdict == ImageVerdict::kSound) verdict = loader.read(image);
  MemoryStream stream(bytes);
  SequentialBytes in_order(stream, bytes.substr(0, kChangeDataHeaderSize));
  ImageReader dump(in_order, key);
  Image dumped;
  ImageVerdict again = dump.begin();
  if (again == ImageVerdict::kSound) again = dump.read(dumped);
  if (again != verdict || in_order.differs() || dumped.entries.size() != image.entries.size())
    std::abort();
  for (size_t i = 0; i < image.entries.size(); ++i)
    if (dumped.entries[i].name != image.entries[i].name) std::abort();
  return verdict;
}

// Read as a baseline (its trailer taken off, as the baseline's loader and zantor-dump
// read it): a file marked as a baseline is sound exactly when the bytes before its last
// kBaselineTrailerSize are an image and those are a trailer; any other file reads as an
// image does.
void check_baseline(std::string_view bytes, HeaderKind kind, ImageVerdict as_image) {
  MemoryFile file(bytes);
  InputFileBytes input(file);
  ImageReader reader(input, {});
  reader.take_baseline_trailer();
  ImageVerdict verdict = reader.begin();
  Image image;
  if (verdict == ImageVerdict::kSound) verdict = reader.read(image);
  ImageVerdict expected = as_image;
  if (kind == HeaderKind::kImage && !header_says_sealed(bytes) && look_at_header(bytes).baseline) {
    BaselineTrailer trailer;
    Image body;
    expected = bytes.size() < kImageHeaderSize + kBaselineTrailerSize
                   ? ImageVerdict::kDamaged
                   : verdict_of(decode_image(bytes.substr(0, bytes.size() - kBaselineTrailerSize), body));
    if (expected == ImageVerdict::kSound &&
        !decode_trailer(bytes.substr(bytes.size() - kBaselineTrailerSize), trailer))
      expected = ImageVerdict::kDamaged;
  } else if (kind == HeaderKind::kImage && header_says_sealed(bytes)) {
    return;  // a sealed baseline is never written: whatever the reader says of it
  }
  if (verdict != expected) std::abort();
}

void check_reader(std::string_view bytes, HeaderKind kind, DecodeResult whole, const Image& image) {
  const size_t size = bytes.size();
  ImageVerdict expected = header_verdict(kind);
  if (kind == HeaderKind::kImage && header_says_sealed(bytes)) {
    // Without a key the seal is taken off unchecked: what is before it is the image.
    Image body;
    expected = size < kImageHeaderSize + kSealSize
                   ? ImageVerdict::kDamaged
                   : verdict_of(decode_image(bytes.substr(0, size - kSealSize), body));
  } else if (kind == HeaderKind::kImage) {
    expected = verdict_of(whole);
  }
  Image read;
  if (read_both_ways(bytes, {}, read) != expected) std::abort();
  check_baseline(bytes, kind, expected);
  if (expected == ImageVerdict::kSound && !header_says_sealed(bytes)) {
    if (read.entries.size() != image.entries.size()) std::abort();
    for (size_t i = 0; i < image.entries.size(); ++i)
      if (read.entries[i].name != image.entries[i].name) std::abort();
  }
  if (kind != HeaderKind::kImage) return;
  // Sealed under a key: the decoder's verdict again, and a seal changed is broken.
  constexpr std::string_view kKey = "fuzz key";
  std::string sealed(bytes);
  sealed[kImageFlagsOffset] = static_cast<char>(sealed[kImageFlagsOffset] | kImageSealed);
  const auto seal = seal_of(kKey, sealed);
  sealed.append(reinterpret_cast<const char*>(seal.data()), seal.size());
  Image checked;
  if (read_both_ways(sealed, kKey, checked) != verdict_of(whole)) std::abort();
  MemoryFile file(sealed);
  InputFileBytes at_image_path(file);
  Unsealer::Verdict seal_verdict = Unsealer::Verdict::kShort;
  if (read_seal(at_image_path, kKey, false, seal_verdict) != 0 ||
      seal_verdict != Unsealer::Verdict::kMatches)
    std::abort();
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  if (read_both_ways(sealed, kKey, checked) != ImageVerdict::kBrokenSeal) std::abort();
}

void check(std::string_view bytes) {
  const size_t size = bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const HeaderKind kind = classify_header(bytes);
  Image image;
  const DecodeResult whole = decode_image(bytes, image);
  check_reader(bytes, kind, whole, image);
  // The same bytes in pieces, as the loader reads a file, give the same answer and the
  // same names and watched values: the pieces' length comes from the bytes themselves.
  if (size > kImageHeaderSize) {
    Image pieces;
    ImageDecoder decoder(pieces);
    decoder.begin(bytes, bytes.size());
    const size_t piece = 1 + data[size - 1] % 41;
    for (size_t at = kImageHeaderSize; at < size; at += piece)
      decoder.feed(bytes.substr(at, piece));
    if (decoder.finish() != whole || pieces.entries.size() != image.entries.size()) std::abort();
    for (size_t i = 0; i < image.entries.size(); ++i)
      if (pieces.entries[i].name != image.entries[i].name) std::abort();
    if (!same_watch(pieces.watch, image.watch)) std::abort();
    // Handed to a sink that takes the entries: the same answer, and, for a sound image,
    // the same names, handed (or kept, with an extension) and the end told once.
    Image streamed;
    EntrySink sink;
    ImageDecoder to_sink(streamed);
    to_sink.hand_to(&sink);
    to_sink.begin(bytes, bytes.size());
    for (size_t at = kImageHeaderSize; at < size; at += piece)
      to_sink.feed(bytes.substr(at, piece));
    if (to_sink.finish() != whole) std::abort();
    if (sink.ended != (whole == DecodeResult::kOk ? 1 : 0)) std::abort();
    if (whole == DecodeResult::kOk) {
      const bool handed = image.watch.empty();
      if ((handed ? sink.names.size() : streamed.entries.size()) != image.entries.size())
        std::abort();
      for (size_t i = 0; i < image.entries.size(); ++i)
        if ((handed ? std::string_view(sink.names[i]) : streamed.entries[i].name) !=
            image.entries[i].name)
          std::abort();
    }
  }
  if (whole != DecodeResult::kOk) {
    if (!image.entries.empty() || !image.watch.empty()) std::abort();
    return;
  }
  // A table that is there holds a record for every entry, each readable.
  if (!image.watch.empty()) {
    if (image.watch.size() != image.entries.size()) std::abort();
    for (size_t i = 0; i < image.watch.size(); ++i) {
      const Watched v = image.watch.get(i);
      if (v.target.size() > kMaxPoolValue || v.label.size() > kMaxPoolValue) std::abort();
    }
  }
  const std::string again = encode_image(image, false);
  // What the loader accepts (a header of this program, and bytes that decode) is exactly
  // an image as the program writes one, but for the bytes no reader looks at: the
  // reserved and spare bytes (of the flags byte all but the extension's bit) and the
  // records' name slots.
  std::string canonical(bytes);
  canonical[kReservedOffset] = '\0';
  const char flags = static_cast<char>(canonical[kImageFlagsOffset] & kImageHasExtension);
  for (size_t i = kImageLastIndexOffset + 4; i < kImageHeaderSize; ++i) canonical[i] = '\0';
  canonical[kImageFlagsOffset] = flags;
  for (size_t k = 0; k < image.entries.size(); ++k)
    for (size_t i = 0; i < 4; ++i) canonical[kImageHeaderSize + k * kStoredEntrySize + i] = '\0';
  if (kind == HeaderKind::kImage && canonical != again) std::abort();
  Image back;
  if (decode_image(again, back) != DecodeResult::kOk) std::abort();
  if (back.entries.size() != image.entries.size()) std::abort();
  for (size_t i = 0; i < back.entries.size(); ++i) {
    const FileEntry& a = image.entries[i];
    const FileEntry& b = back.entries[i];
    if (a.name != b.name || a.wr_time != b.wr_time || a.wr_date != b.wr_date ||
        a.size != b.size || a.crc != b.crc || a.attrib != b.attrib)
      std::abort();
  }
  if (!same_watch(back.watch, image.watch)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  // The last extension magic taken as the extension's start, the last 4 bytes as its CRC.
  const size_t ext = bytes.rfind(kExtensionMagic);
  if (ext != std::string_view::npos && ext >= kImageHeaderSize &&
      size - ext >= kExtensionHeaderSize + 4) {
    std::string fixed(bytes);
    const uint32_t crc = crc32_update(0, fixed.data() + ext, size - 4 - ext);
    put_le32(reinterpret_cast<unsigned char*>(fixed.data()) + size - 4, crc);
    if (fixed != bytes) check(fixed);
  }
  return 0;
}
