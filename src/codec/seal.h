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

#include "codec/digest.h"
#include "codec/formats.h"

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

// --- The seal's state file -------------------------------------------------------------------
//
// A seal proves that zantor wrote an image, not that it is the newest one: every image a
// run sealed keeps matching its seal. So each seal covers a sequence number (formats.h),
// and a state file beside the key file keeps the number of the last seal a run put on
// the image: an image whose number is lower is an older one put back. One state file per
// image, so that images sealed under one key never share a number.
//
// kSealStateSize bytes: "ZNTSEQ\0" (7), the format version 1 (1), the sequence number
// u64 (8), the SHA-256 of the image's location (32: the image the number belongs to), an
// HMAC-SHA-256 under the key of the 48 bytes before it (32).
inline constexpr std::string_view kSealStateMagic{"ZNTSEQ\0", 7};
inline constexpr uint8_t kSealStateVersion = 1;
inline constexpr size_t kSealStateSize = 80;

// The state file of the image at `image_location` (absolute, each link resolved: where
// PathLookup::locate() says it is) sealed under the key file `key_path`: in the key
// file's directory, "KEYNAME." + 16 hexadecimal digits of the SHA-256 of the location +
// ".seq".
std::string seal_state_path(std::string_view key_path, std::string_view image_location);

// The bytes of the state file that keeps `sequence` for the image at `image_location`.
std::string encode_seal_state(std::string_view key, std::string_view image_location,
                              uint64_t sequence);

// True, with `sequence`, when `bytes` are exactly the bytes of a state file that
// encode_seal_state() wrote for this image under this key; false for anything else (cut
// short, longer, another magic or version, another image, another key, a byte changed).
bool decode_seal_state(std::string_view key, std::string_view image_location,
                       std::string_view bytes, uint64_t& sequence);

// The sequence number a deliberate new start (zantor --reseal) seals with: above
// `above`, the highest number known of the image and its state file, and no lower than
// `now_utc` (seconds since 1970) times kResealNumbersPerSecond, so that a new start whose
// state file was lost still numbers above every image sealed before it (given a clock
// that was not set back, and fewer than that many runs a second in between).
inline constexpr uint64_t kResealNumbersPerSecond = 1000000;
uint64_t reseal_sequence(int64_t now_utc, uint64_t above);

// The number after `sequence`: the next run's seal (the largest number stays itself).
constexpr uint64_t next_sequence(uint64_t sequence) {
  return sequence == UINT64_MAX ? sequence : sequence + 1;
}

}  // namespace zantor
