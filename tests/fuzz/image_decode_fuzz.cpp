// libFuzzer target: any bytes at the image path. The decoder must never read past them,
// never crash, accept nothing but an image as the program writes one, give the same
// answer for the bytes in pieces, and whatever it accepts must survive writing and
// reading back. The bytes are also tried with the CRC-32 of an extension made right
// (when they hold its magic), so that mutations of the extension's fields reach the
// checks behind the CRC. Seeds: image_fuzz_seeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/crc32.h"
#include "codec/formats.h"
#include "image/store.h"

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

void check(std::string_view bytes) {
  const size_t size = bytes.size();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const HeaderKind kind = classify_header(bytes);
  Image image;
  const DecodeResult whole = decode_image(bytes, image);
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
