// The baseline's trailer and Ed25519: what a signature covers, and the keys it takes.
#include "codec/baseline.h"

#include <gtest/gtest.h>

namespace zantor {
namespace {

std::array<unsigned char, kSha256Size> digest_of(std::string_view text) { return sha256_of(text); }

TEST(BaselineTrailer, RoundTripsAndRefusesAnythingElse) {
  BaselineTrailer t;
  t.is_signed = true;
  t.accepted = 1767225600;
  t.config = digest_of("config");
  t.public_key = digest_of("key");
  t.signature.fill(0xab);
  const std::string bytes = encode_trailer(t);
  ASSERT_EQ(kBaselineTrailerSize, bytes.size());
  BaselineTrailer back;
  ASSERT_TRUE(decode_trailer(bytes, back));
  EXPECT_TRUE(back.is_signed);
  EXPECT_EQ(t.accepted, back.accepted);
  EXPECT_EQ(t.config, back.config);
  EXPECT_EQ(t.public_key, back.public_key);
  EXPECT_EQ(t.signature, back.signature);
  struct Case {
    const char* why;
    size_t at;
    char value;
  } cases[] = {{"magic", 0, 'X'}, {"version", 7, 2}, {"unknown flag", 8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string bad = bytes;
    bad[c.at] = c.value;
    EXPECT_FALSE(decode_trailer(bad, back));
  }
  EXPECT_FALSE(decode_trailer(bytes.substr(1), back));
}

TEST(Ed25519, SignsWhatOnlyItsPublicKeyVerifies) {
  std::string priv, pub, priv2, pub2;
  ASSERT_TRUE(make_key_pair("", priv, pub));
  ASSERT_TRUE(make_key_pair("", priv2, pub2));
  SigningKey signer, verifier, other;
  ASSERT_EQ(KeyFault::kNone, private_key_from_pem(priv, "", signer));
  ASSERT_EQ(KeyFault::kNone, public_key_from_pem(pub, verifier));
  ASSERT_EQ(KeyFault::kNone, public_key_from_pem(pub2, other));
  EXPECT_EQ(signer.public_digest(), verifier.public_digest());
  EXPECT_NE(other.public_digest(), verifier.public_digest());
  std::array<unsigned char, kSignatureSize> sig{};
  const auto digest = digest_of("every byte before the signature");
  ASSERT_TRUE(signer.sign(digest, sig));
  EXPECT_TRUE(verifier.verify(digest, sig));
  EXPECT_FALSE(other.verify(digest, sig));
  EXPECT_FALSE(verifier.verify(digest_of("other bytes"), sig));
  sig[10] ^= 1;
  EXPECT_FALSE(verifier.verify(digest, sig));
}

TEST(Ed25519, KeysFromPem) {
  std::string priv, pub;
  ASSERT_TRUE(make_key_pair("a passphrase", priv, pub));
  EXPECT_TRUE(pem_is_encrypted(priv));
  SigningKey key;
  EXPECT_EQ(KeyFault::kWrongPassphrase, private_key_from_pem(priv, "wrong", key));
  EXPECT_EQ(KeyFault::kWrongPassphrase, private_key_from_pem(priv, "", key));
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(KeyFault::kNone, private_key_from_pem(priv, "a passphrase", key));
  EXPECT_FALSE(key.empty());
  SigningKey pub_key;
  EXPECT_EQ(KeyFault::kNotPem, public_key_from_pem("not a key", pub_key));
  // A private key is no public key, and a public key no private key.
  EXPECT_EQ(KeyFault::kNotPem, public_key_from_pem(priv, pub_key));
  EXPECT_EQ(KeyFault::kNotPem, private_key_from_pem(pub, "", pub_key));
  // An ECDSA key is a key, but not of the kind SIGN takes.
  const std::string ec_pub =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE36KYDNT6V5hZobv9rivVaE3w2vah\n"
      "q5+kSDcA25Nwxc+stfwT6LGXmnJUgPbuyKiTkcboyvvkyfY8F4hms0taSw==\n"
      "-----END PUBLIC KEY-----\n";
  EXPECT_EQ(KeyFault::kNotEd25519, public_key_from_pem(ec_pub, pub_key));
}

}  // namespace
}  // namespace zantor
