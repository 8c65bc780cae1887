#include "codec/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace zantor {
namespace {

using testing::hex;

TEST(DigestTest, KnownValuesInOneOrManyPieces) {
  // FIPS 180-2 examples.
  unsigned char out[kMaxDigestSize];
  Digest sha256(DigestKind::kSha256);
  sha256.update("abc");
  sha256.finish(out);
  EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After finish() the same object starts again from nothing.
  sha256.update("a");
  sha256.update("");
  sha256.update("bc");
  sha256.finish(out);
  EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Digest sha512(DigestKind::kSha512);
  EXPECT_EQ(sha512.size(), 64u);
  sha512.update("abc");
  sha512.finish(out);
  EXPECT_EQ(hex(out, 64),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(DigestTest, HmacSha256OfRfc4231) {
  unsigned char out[kSha256Size];
  Hmac first(std::string(20, '\x0b'));
  first.update("Hi ");
  first.update("There");
  first.finish(out);
  EXPECT_EQ(hex(out, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  Hmac second("Jefe");
  second.update("what do ya want for nothing?");
  second.finish(out);
  EXPECT_EQ(hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  unsigned char other[kSha256Size];
  std::copy(out, out + kSha256Size, other);
  EXPECT_TRUE(digests_equal(out, other, kSha256Size));
  other[31] ^= 1;
  EXPECT_FALSE(digests_equal(out, other, kSha256Size));
}

}  // namespace
}  // namespace zantor
