#include "codec/baseline.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "codec/formats.h"

namespace zantor {

// --- The trailer -----------------------------------------------------------------------------

std::string encode_trailer(const BaselineTrailer& trailer) {
  std::string out(kBaselineTrailerSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(p, kBaselineMagic.data(), kBaselineMagic.size());
  p[7] = kBaselineVersion;
  p[8] = trailer.is_signed ? kBaselineSigned : 0;
  put_le64(p + 9, static_cast<uint64_t>(trailer.accepted));
  std::memcpy(p + 17, trailer.config.data(), kSha256Size);
  std::memcpy(p + 49, trailer.public_key.data(), kSha256Size);
  std::memcpy(p + kBaselineSignatureOffset, trailer.signature.data(), kSignatureSize);
  return out;
}

bool decode_trailer(std::string_view bytes, BaselineTrailer& trailer) {
  trailer = BaselineTrailer();
  if (bytes.size() != kBaselineTrailerSize || bytes.substr(0, 7) != kBaselineMagic) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[7] != kBaselineVersion || (p[8] & ~kBaselineSigned) != 0) return false;
  trailer.is_signed = (p[8] & kBaselineSigned) != 0;
  trailer.accepted = static_cast<int64_t>(get_le64(p + 9));
  std::memcpy(trailer.config.data(), p + 17, kSha256Size);
  std::memcpy(trailer.public_key.data(), p + 49, kSha256Size);
  std::memcpy(trailer.signature.data(), p + kBaselineSignatureOffset, kSignatureSize);
  return true;
}

std::array<unsigned char, kSha256Size> sha256_of(std::string_view bytes) {
  Digest digest(DigestKind::kSha256);
  digest.update(bytes);
  std::array<unsigned char, kSha256Size> out{};
  digest.finish(out.data());
  return out;
}

// --- Ed25519 -----------------------------------------------------------------------------------

struct KeyAccess {
  static EVP_PKEY* get(const SigningKey& key) { return static_cast<EVP_PKEY*>(key.key_); }
  static void set(SigningKey& key, EVP_PKEY* pkey) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key.key_));
    key.key_ = pkey;
  }
};

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }
SigningKey::SigningKey(SigningKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

std::array<unsigned char, kSha256Size> SigningKey::public_digest() const {
  std::array<unsigned char, kSha256Size> out{};
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (key_ == nullptr ||
      EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &length) != 1)
    return out;
  return sha256_of(std::string_view(reinterpret_cast<const char*>(raw), length));
}

namespace {

std::string signed_message(const std::array<unsigned char, kSha256Size>& digest) {
  std::string message(kSignatureContext);
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return message;
}

}  // namespace

bool SigningKey::sign(const std::array<unsigned char, kSha256Size>& digest,
                      std::array<unsigned char, kSignatureSize>& signature) const {
  if (key_ == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const std::string message = signed_message(digest);
  size_t length = signature.size();
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(ctx, signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
      length == signature.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool SigningKey::verify(const std::array<unsigned char, kSha256Size>& digest,
                        const std::array<unsigned char, kSignatureSize>& signature) const {
  if (key_ == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const std::string message = signed_message(digest);
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string_view describe(KeyFault fault) {
  switch (fault) {
    case KeyFault::kNone: return "";
    case KeyFault::kNotPem: return "holds no key in PEM form";
    case KeyFault::kNotEd25519: return "holds a key that is not an Ed25519 key";
    case KeyFault::kWrongPassphrase: return "cannot be opened with that passphrase";
  }
  return "";
}

namespace {

// Hands the passphrase to libcrypto, and nothing when there is none.
int give_passphrase(char* buffer, int size, int /*rwflag*/, void* user) {
  const auto* passphrase = static_cast<const std::string_view*>(user);
  if (passphrase == nullptr || passphrase->empty() ||
      passphrase->size() > static_cast<size_t>(size))
    return -1;
  std::memcpy(buffer, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

KeyFault take(EVP_PKEY* pkey, SigningKey& key, KeyFault none) {
  if (pkey == nullptr) return none;
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return KeyFault::kNotEd25519;
  }
  KeyAccess::set(key, pkey);
  return KeyFault::kNone;
}

}  // namespace

KeyFault public_key_from_pem(std::string_view pem, SigningKey& key) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return KeyFault::kNotPem;
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return take(pkey, key, KeyFault::kNotPem);
}

bool pem_is_encrypted(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

KeyFault private_key_from_pem(std::string_view pem, std::string_view passphrase, SigningKey& key) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return KeyFault::kNotPem;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, give_passphrase, &passphrase);
  BIO_free(bio);
  return take(pkey, key, pem_is_encrypted(pem) ? KeyFault::kWrongPassphrase : KeyFault::kNotPem);
}

bool make_key_pair(std::string_view passphrase, std::string& private_pem, std::string& public_pem) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return false;
  auto drain = [](BIO* bio, std::string& out) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, n > 0 ? static_cast<size_t>(n) : 0);
  };
  bool ok = false;
  BIO* priv = BIO_new(BIO_s_secmem());
  BIO* pub = BIO_new(BIO_s_mem());
  if (priv != nullptr && pub != nullptr) {
    const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    ok = PEM_write_bio_PKCS8PrivateKey(priv, pkey, cipher,
                                       passphrase.empty() ? nullptr : passphrase.data(),
                                       static_cast<int>(passphrase.size()), nullptr, nullptr) == 1 &&
         PEM_write_bio_PUBKEY(pub, pkey) == 1;
    if (ok) {
      drain(priv, private_pem);
      drain(pub, public_pem);
    }
  }
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(pkey);
  return ok;
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace zantor
