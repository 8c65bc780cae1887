// The seal of an image file (SEAL): its last kSealSize bytes, an HMAC-SHA-256 under the
// administrator's key of every byte before them, so that an image changed by anyone who
// lacks the key is told from one that zantor wrote. The header's flags byte says whether
// an image has one (kImageSealed, formats.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "digest.h"
#include "formats.h"

namespace zantor {

// Whether an image's first bytes (at least up to the flags byte) say it ends in a seal.
bool header_says_sealed(std::string_view header);

// The bytes of a sealed file, taken in pieces: each piece's bytes are handed on as soon
// as they are known to come before the seal (all but the last kSealSize bytes seen so
// far), and, with a key, go into the HMAC that the seal must equal.
class Unsealer {
 public:
  // `key` empty: the seal is taken off, not checked.
  explicit Unsealer(std::string_view key);
  ~Unsealer();
  Unsealer(const Unsealer&) = delete;
  Unsealer& operator=(const Unsealer&) = delete;

  // Takes the next bytes of the file; `body` gets those that come before the seal, in
  // order, in one or two pieces.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& body);

  enum class Verdict {
    kShort,      // fewer bytes than an image header and a seal
    kUnchecked,  // no key: the seal was taken off unchecked
    kMatches,
    kDiffers,
  };
  // After the last bytes.
  Verdict finish();
  // The bytes before the seal handed on so far.
  uint64_t body_size() const { return body_size_; }

 private:
  std::unique_ptr<Hmac> mac_;
  std::array<unsigned char, kSealSize> tail_{};  // the last bytes seen, the seal to be
  size_t tail_size_ = 0;
  uint64_t body_size_ = 0;
};

// The seal of `bytes` under `key`: what the last kSealSize bytes of a file whose other
// bytes are `bytes` must be.
std::array<unsigned char, kSealSize> seal_of(std::string_view key, std::string_view bytes);

}  // namespace zantor
