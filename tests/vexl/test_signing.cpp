// Signatures and digests in both builds: the same vectors verify natively
// (OpenSSL) and under Wine (CNG), so the two agree on the byte forms of
// keys and signatures.
#include <gtest/gtest.h>

#include <string>

#include "vexl/hex.h"
#include "vexl/sha256.h"
#include "vexl/signing.h"
#include "vexl/stream.h"

using namespace vexl;
using namespace vexl::signing;

namespace {

// A key pair and a signature of "hello catalogue" made outside this code.
constexpr char kPublicHex[] =
    "6c25f61d5ab9355362777e2e358d92b7ec7d853782397e2f92500b51d1fae4f6"
    "7624bdbdc048040b054c2bcefa104eb2074604e45e201a834a27a6391b6a77c3";
// The private scalar of the same pair as kPublicHex; the two together make the KeyPair used for
// signing and for the key-file round trip.
constexpr char kPrivateHex[] = "46c9e3d12bf5b776127dfec602823655a989af7fb3a7b89f1e229ac9d12c563b";
// 64 bytes written as two 32-byte halves, the form Verify takes in both builds.
constexpr char kSignatureHex[] =
    "465d1ea54ba556a805960839750ae5205d2ea83348494b241a64af2c8dcb0c09"
    "27aadaab0c4bfbc4e69eec428d2e84002d1c26e699a653a806ada015b393f165";
constexpr char kMessage[] = "hello catalogue";

// Decodes a hex constant into a fixed-size array; a decoding shorter than N leaves the tail zero,
// because out is value-initialised.
template <std::size_t N>
std::array<std::uint8_t, N> Bytes(const char* hex) {
  const std::string raw = FromHex(hex).value();
  std::array<std::uint8_t, N> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

}  // namespace

// The empty string and "abc" are the standard SHA-256 test vectors, so both builds are checked
// against a fixed answer.
TEST(SHA256, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A stream longer than one read block gives the digest of its bytes.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The 17 extra bytes leave a partial last block; mixing i >> 9 into i * 131 keeps the bytes from
  // repeating every 256 positions.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 9));
  MemoryStream stream;
  ASSERT_TRUE(stream.Write(big.data(), big.size()).ok());
  Expected<SHA256Digest> d = SHA256Of(stream);
  ASSERT_TRUE(d) << d.error().Message();
  // The streaming digest must equal the one-shot digest of the same bytes.
  EXPECT_EQ(ToHex(d->data(), d->size()), SHA256Hex(big));
}

TEST(Signing, ForeignVectorVerifies) {
  const PublicKey key = Bytes<64>(kPublicHex);
  const Signature sig = Bytes<64>(kSignatureHex);
  EXPECT_TRUE(Verify(key, kMessage, sig).ok());
  // Any changed bit of message, signature or key is refused.
  EXPECT_FALSE(Verify(key, "hello catalogue.", sig).ok());
  // The first and last byte of each 32-byte half of the signature.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    SCOPED_TRACE(i);
    Signature bad = sig;
    bad[i] ^= 1;
    EXPECT_FALSE(Verify(key, kMessage, bad).ok());
  }
  PublicKey offCurve = key;
  // Changing the last byte of the 64-byte key makes the pair, in this vector, no point of the
  // curve in the OpenSSL build, as the accepted messages below show.
  offCurve[63] ^= 1;
  // OpenSSL refuses the point itself; Wine's CNG takes it and the
  // signature then fails: refused either way.
  const Error e = Verify(offCurve, kMessage, sig);
  EXPECT_FALSE(e.ok());
  // Either backend's wording passes, so the test holds natively and under Wine.
  EXPECT_TRUE(e.Message().find("no point of the curve P-256") != std::string::npos ||
              e.Message().find("does not verify") != std::string::npos)
      << e.Message();
}

TEST(Signing, SignWithForeignKeyAndOwnPairs) {
  const KeyPair foreign{Bytes<32>(kPrivateHex), Bytes<64>(kPublicHex)};
  Expected<Signature> s = Sign(foreign, "another text");
  ASSERT_TRUE(s) << s.error().Message();
  // A signature made here from the foreign private key verifies under its public key.
  EXPECT_TRUE(Verify(foreign.Public, "another text", *s).ok());

  Expected<KeyPair> a = GenerateKeyPair(), b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  // Two fresh pairs differ, and a signature from one is refused under the other.
  EXPECT_NE(a->Public, b->Public);
  Expected<Signature> sa = Sign(*a, kMessage);
  ASSERT_TRUE(sa) << sa.error().Message();
  EXPECT_TRUE(Verify(a->Public, kMessage, *sa).ok());
  EXPECT_FALSE(Verify(b->Public, kMessage, *sa).ok());
}

TEST(Signing, KeyFilesRoundTripAndRefuseDamage) {
  const KeyPair foreign{Bytes<32>(kPrivateHex), Bytes<64>(kPublicHex)};
  const std::string priv = PrivateKeyText(foreign), pub = PublicKeyText(foreign.Public);
  // The public text is the type word, a space, 128 hex digits and a newline.
  EXPECT_EQ(pub, std::string("vexl-ecdsa-p256-public ") + kPublicHex + "\n");
  Expected<KeyPair> back = ParsePrivateKey(priv);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Private, foreign.Private);
  // Blank CRLF lines around the key line are accepted.
  Expected<PublicKey> backPub = ParsePublicKey("\r\n" + pub + "\r\n");
  ASSERT_TRUE(backPub) << backPub.error().Message();
  EXPECT_EQ(*backPub, foreign.Public);

  Expected<KeyPair> other = GenerateKeyPair();
  ASSERT_TRUE(other);
  struct Row {
    const char* Name;
    std::string Text;
    bool Private;
    const char* Says;
  };
  // "short" drops two digits, leaving 126, while "not hex" keeps 128 characters ending in "zz";
  // both messages must mention 128.
  const Row rows[] = {
      {"empty", "", false, "one line"},
      {"wrong word", std::string("vexl-rsa-public ") + kPublicHex, false, "does not begin"},
      {"short", std::string("vexl-ecdsa-p256-public ") + std::string(kPublicHex).substr(2), false, "128"},
      {"not hex", std::string("vexl-ecdsa-p256-public ") + std::string(126, 'a') + "zz", false, "128"},
      {"private as public", priv, false, "one line"},
      {"public as private", pub, true, "two lines"},
      {"mismatched pair", std::string("vexl-ecdsa-p256-private ") + kPrivateHex + "\n" + PublicKeyText(other->Public),
       true, "does not belong"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Every row must fail, so only the error is read; Says is a fragment its message must contain.
    const Error e = row.Private ? ParsePrivateKey(row.Text).error() : ParsePublicKey(row.Text).error();
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.Message().find(row.Says), std::string::npos) << e.Message();
  }
}
