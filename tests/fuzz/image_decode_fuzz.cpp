// libFuzzer target: any bytes at the image path. The decoder must never read past them,
// never crash, accept nothing but an image as the program writes one, give the same
// answer for the bytes in pieces, and whatever it accepts must survive writing and
// reading back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats.h"
#include "image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zantor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HeaderKind kind = classify_header(bytes);
  Image image;
  const DecodeResult whole = decode_image(bytes, image);
  // The same bytes in pieces, as the loader reads a file, give the same answer and the
  // same names: the pieces' length comes from the bytes themselves.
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
  }
  if (whole != DecodeResult::kOk) return 0;
  const std::string again = encode_image(image.entries);
  // What the loader accepts (a header of this program, and bytes that decode) is exactly
  // an image as the program writes one, but for the bytes no reader looks at: the
  // reserved and spare bytes and the records' name slots.
  std::string canonical(bytes);
  canonical[kReservedOffset] = '\0';
  for (size_t i = kImageLastIndexOffset + 4; i < kImageHeaderSize; ++i) canonical[i] = '\0';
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
  return 0;
}
