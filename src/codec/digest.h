// Strong digests from OpenSSL's libcrypto: SHA-256 and SHA-512 of a stream of bytes (HASH,
// and the digest of a file's extended attributes), and HMAC-SHA-256 under a key (the
// image's seal). The EVP layer picks the processor's SHA instructions where it has them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace zantor {

enum class DigestKind { kSha256, kSha512 };
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
inline constexpr size_t kMaxDigestSize = 64;
size_t digest_size(DigestKind kind);

// One digest being computed: update() with the bytes in order, then finish() once.
// Throws std::bad_alloc when libcrypto cannot have its context.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view bytes);
  void update(const void* bytes, size_t n) {
    update(std::string_view(static_cast<const char*>(bytes), n));
  }
  // Writes digest_size() bytes to `out`; the digest then starts again from nothing.
  void finish(unsigned char* out);
  // Starts again from nothing, whatever was given so far.
  void reset();
  size_t size() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// HMAC-SHA-256 over a stream of bytes under `key`.
class Hmac {
 public:
  explicit Hmac(std::string_view key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  void update(std::string_view bytes);
  void finish(unsigned char out[kSha256Size]);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Compares two digests in time that does not depend on where they differ.
bool digests_equal(const unsigned char* a, const unsigned char* b, size_t n);

}  // namespace zantor
