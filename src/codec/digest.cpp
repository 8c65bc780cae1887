#include "codec/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

namespace zantor {

size_t digest_size(DigestKind kind) {
  return kind == DigestKind::kSha512 ? kSha512Size : kSha256Size;
}

struct Digest::Context {
  EVP_MD_CTX* ctx = nullptr;
  EVP_MD* md = nullptr;
  ~Context() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

Digest::Digest(DigestKind kind) : context_(std::make_unique<Context>()) {
  // Fetched once and kept: a digest started again with an algorithm named by EVP_sha256()
  // looks it up anew each time, under a lock that the threads of a walk or of the
  // checksum pass would all meet at, once a file.
  context_->md = EVP_MD_fetch(nullptr, kind == DigestKind::kSha512 ? "SHA512" : "SHA256", nullptr);
  if (context_->md == nullptr) throw std::bad_alloc();
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, context_->md, nullptr) != 1)
    throw std::bad_alloc();
}

Digest::~Digest() = default;

size_t Digest::size() const { return static_cast<size_t>(EVP_MD_get_size(context_->md)); }

void Digest::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::bad_alloc();
}

void Digest::finish(unsigned char* out) {
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out, &n) != 1 ||
      EVP_DigestInit_ex(context_->ctx, context_->md, nullptr) != 1)
    throw std::bad_alloc();
}

void Digest::reset() {
  if (EVP_DigestInit_ex(context_->ctx, context_->md, nullptr) != 1) throw std::bad_alloc();
}

struct Hmac::Context {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Context() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

Hmac::Hmac(std::string_view key) : context_(std::make_unique<Context>()) {
  context_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (context_->mac != nullptr) context_->ctx = EVP_MAC_CTX_new(context_->mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  if (context_->ctx == nullptr ||
      EVP_MAC_init(context_->ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1)
    throw std::bad_alloc();
}

Hmac::~Hmac() = default;

void Hmac::update(std::string_view bytes) {
  if (!bytes.empty() &&
      EVP_MAC_update(context_->ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1)
    throw std::bad_alloc();
}

void Hmac::finish(unsigned char out[kSha256Size]) {
  size_t n = 0;
  if (EVP_MAC_final(context_->ctx, out, &n, kSha256Size) != 1) throw std::bad_alloc();
}

bool digests_equal(const unsigned char* a, const unsigned char* b, size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

}  // namespace zantor
