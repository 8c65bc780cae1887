#include "codec/seal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/settings.h"

namespace zantor {

bool header_says_sealed(std::string_view header) {
  return header.size() > kImageFlagsOffset &&
         (static_cast<uint8_t>(header[kImageFlagsOffset]) & kImageSealed) != 0;
}

Unsealer::Unsealer(std::string_view key) {
  if (!key.empty()) mac_ = std::make_unique<Hmac>(key);
}

Unsealer::~Unsealer() = default;

void Unsealer::feed(std::string_view bytes, const std::function<void(std::string_view)>& body) {
  auto pass = [&](std::string_view part) {
    if (part.empty()) return;
    if (mac_) mac_->update(part);
    body_size_ += part.size();
    body(part);
  };
  const auto* tail = reinterpret_cast<const char*>(tail_.data());
  if (bytes.size() >= kSealSize) {
    // Everything held back comes before the seal now, and so does all of this piece
    // but its last kSealSize bytes.
    const std::string held(tail, tail_size_);
    pass(held);
    pass(bytes.substr(0, bytes.size() - kSealSize));
    std::memcpy(tail_.data(), bytes.data() + bytes.size() - kSealSize, kSealSize);
    tail_size_ = kSealSize;
    return;
  }
  // A short piece: as many of the oldest bytes held back as it pushes out go on.
  const size_t total = tail_size_ + bytes.size();
  const size_t out = total > kSealSize ? total - kSealSize : 0;
  pass(std::string_view(tail, out));
  std::memmove(tail_.data(), tail_.data() + out, tail_size_ - out);
  tail_size_ -= out;
  std::memcpy(tail_.data() + tail_size_, bytes.data(), bytes.size());
  tail_size_ += bytes.size();
}

Unsealer::Verdict Unsealer::finish() {
  if (tail_size_ < kSealSize || body_size_ < kImageHeaderSize) return Verdict::kShort;
  if (!mac_) return Verdict::kUnchecked;
  unsigned char expected[kSha256Size];
  mac_->finish(expected);
  return digests_equal(expected, tail_.data(), kSealSize) ? Verdict::kMatches : Verdict::kDiffers;
}

std::array<unsigned char, kSealSize> seal_of(std::string_view key, std::string_view bytes) {
  static_assert(kSealSize == kSha256Size, "the seal is an HMAC-SHA-256");
  Hmac mac(key);
  mac.update(bytes);
  std::array<unsigned char, kSealSize> seal{};
  mac.finish(seal.data());
  return seal;
}

namespace {

std::array<unsigned char, kSha256Size> location_digest(std::string_view image_location) {
  std::array<unsigned char, kSha256Size> digest{};
  Digest sha(DigestKind::kSha256);
  sha.update(image_location);
  sha.finish(digest.data());
  return digest;
}

constexpr size_t kStateSequenceOffset = 8;
constexpr size_t kStateImageOffset = 16;
constexpr size_t kStateMacOffset = kStateImageOffset + kSha256Size;
static_assert(kStateMacOffset + kSha256Size == kSealStateSize);

}  // namespace

std::string seal_state_path(std::string_view key_path, std::string_view image_location) {
  const auto digest = location_digest(image_location);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 8; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return directory_of(key_path) + std::string(base_name(key_path)) + "." + hex + ".seq";
}

std::string encode_seal_state(std::string_view key, std::string_view image_location,
                              uint64_t sequence) {
  unsigned char bytes[kSealStateSize] = {};
  std::memcpy(bytes, kSealStateMagic.data(), kSealStateMagic.size());
  bytes[kSealStateMagic.size()] = kSealStateVersion;
  put_le64(bytes + kStateSequenceOffset, sequence);
  const auto digest = location_digest(image_location);
  std::memcpy(bytes + kStateImageOffset, digest.data(), digest.size());
  const auto mac = seal_of(key, std::string_view(reinterpret_cast<const char*>(bytes),
                                                 kStateMacOffset));
  std::memcpy(bytes + kStateMacOffset, mac.data(), mac.size());
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool decode_seal_state(std::string_view key, std::string_view image_location,
                       std::string_view bytes, uint64_t& sequence) {
  sequence = 0;
  // Every field is checked by comparing the whole file with the one that would be
  // written for its number.
  if (bytes.size() != kSealStateSize) return false;
  const uint64_t number =
      get_le64(reinterpret_cast<const unsigned char*>(bytes.data()) + kStateSequenceOffset);
  const std::string expected = encode_seal_state(key, image_location, number);
  if (!digests_equal(reinterpret_cast<const unsigned char*>(expected.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), kSealStateSize))
    return false;
  sequence = number;
  return true;
}

uint64_t reseal_sequence(int64_t now_utc, uint64_t above) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t next = next_sequence(above);
  const uint64_t seconds = now_utc > 0 ? static_cast<uint64_t>(now_utc) : 0;
  const uint64_t floor =
      seconds > kMax / kResealNumbersPerSecond ? kMax : seconds * kResealNumbersPerSecond;
  return std::max(next, floor);
}

}  // namespace zantor
