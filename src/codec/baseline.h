// The baseline file (BASELINE): an image file in the image's own layout (formats.h) whose
// header's flags byte has kImageBaseline, followed by a trailer of fixed size:
//
//   "ZNTBASE" (7), version u8 (kBaselineVersion), flags u8 (kBaselineSigned),
//   accepted i64 (seconds since 1970, UTC: when the baseline was created or last
//   accepted), the SHA-256 of the configuration file it was accepted under (32), the
//   SHA-256 of the raw Ed25519 public key that signed it (32, zeros unsigned), the
//   Ed25519 signature (64, zeros unsigned).
//
// The signature is made over kSignatureContext followed by the SHA-256 of every byte of
// the file before the signature (the image's bytes and the trailer's first 81 bytes), so
// that a file of any size is checked as it is read. A baseline is never sealed: SIGN is
// what keeps it from being forged on the host, since its private key is not there.
//
// And Ed25519 itself, through libcrypto: keys from PEM text, signing and checking, and
// the making of a key pair (zantor --keygen).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/digest.h"

namespace zantor {

inline constexpr std::string_view kBaselineMagic{"ZNTBASE", 7};
inline constexpr uint8_t kBaselineVersion = 1;
inline constexpr uint8_t kBaselineSigned = 0x01;
inline constexpr size_t kBaselineTrailerSize = 7 + 1 + 1 + 8 + 32 + 32 + 64;
inline constexpr size_t kBaselineSignatureOffset = kBaselineTrailerSize - 64;
inline constexpr size_t kSignatureSize = 64;
inline constexpr std::string_view kSignatureContext{"zantor baseline signature 1\0", 28};

struct BaselineTrailer {
  bool is_signed = false;
  int64_t accepted = 0;
  std::array<unsigned char, kSha256Size> config{};
  std::array<unsigned char, kSha256Size> public_key{};
  std::array<unsigned char, kSignatureSize> signature{};
};

// The trailer's bytes (kBaselineTrailerSize).
std::string encode_trailer(const BaselineTrailer& trailer);
// False when `bytes` is not exactly a trailer of this version (magic, version, flags).
bool decode_trailer(std::string_view bytes, BaselineTrailer& trailer);

// The SHA-256 of `bytes`.
std::array<unsigned char, kSha256Size> sha256_of(std::string_view bytes);

// An Ed25519 key of libcrypto, public or private.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  bool empty() const { return key_ == nullptr; }
  // The SHA-256 of the raw 32-byte public key (of a private key, its public half).
  std::array<unsigned char, kSha256Size> public_digest() const;
  // The signature of `digest` (kSignatureContext before it); false when libcrypto fails.
  bool sign(const std::array<unsigned char, kSha256Size>& digest,
            std::array<unsigned char, kSignatureSize>& signature) const;
  // Whether `signature` is this key's over `digest`.
  bool verify(const std::array<unsigned char, kSha256Size>& digest,
              const std::array<unsigned char, kSignatureSize>& signature) const;

 private:
  friend struct KeyAccess;
  void* key_ = nullptr;  // EVP_PKEY
};

// Why a key could not be taken.
enum class KeyFault {
  kNone,
  kNotPem,          // no PEM key of a kind libcrypto reads
  kNotEd25519,      // a key, but not an Ed25519 one
  kWrongPassphrase, // an encrypted key that the passphrase does not open
};
std::string_view describe(KeyFault fault);

// A public key from PEM text ("BEGIN PUBLIC KEY").
KeyFault public_key_from_pem(std::string_view pem, SigningKey& key);
// Whether PEM text holds an encrypted private key ("BEGIN ENCRYPTED PRIVATE KEY").
bool pem_is_encrypted(std::string_view pem);
// A private key from PEM text, encrypted or not; `passphrase` is used for an encrypted
// one.
KeyFault private_key_from_pem(std::string_view pem, std::string_view passphrase, SigningKey& key);

// A new Ed25519 key pair as PEM text: the private key in PKCS#8, encrypted with
// AES-256-CBC under `passphrase` when it is not empty, and the public key. False when
// libcrypto fails.
bool make_key_pair(std::string_view passphrase, std::string& private_pem, std::string& public_pem);

// Wipes a buffer that held a secret.
void wipe(std::string& secret);

}  // namespace zantor
