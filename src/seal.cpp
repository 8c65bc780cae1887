#include "seal.h"

#include <algorithm>
#include <cstring>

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

}  // namespace zantor
