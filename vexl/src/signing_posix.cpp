// ECDSA P-256 through OpenSSL's libcrypto (the EVP interface of OpenSSL 3).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

#include "vexl/signing.h"

namespace vexl::signing {
namespace {

// Deleter for each OpenSSL type used here, so every early return frees whatever was built so far;
// BIGNUMs go through BN_clear_free, which wipes the value before freeing it, since one of them may
// hold the private scalar.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL's name for P-256, used both when generating a key and when rebuilding one from its
// parameters.
constexpr char kGroup[] = "prime256v1";

// What OpenSSL says about its last failure, after what we were doing.
Error Failed(const std::string& doing) {
  // Takes the oldest queued error and then clears the queue, so a later call does not report a
  // failure left over from this one.
  const unsigned long code = ERR_get_error();
  char text[256] = "no reason given";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error::Fail(doing + ": " + text);
}

// The key as OpenSSL holds it: the point, and the scalar when given.
Expected<Owned<EVP_PKEY>> MakeKey(const PublicKey& pub, const PrivateKey* priv) {
  // PublicKey holds X then Y, 64 bytes; OpenSSL takes the uncompressed point, a leading 4 followed
  // by them, 65 bytes in all.
  std::uint8_t point[65];
  point[0] = 4;  // uncompressed
  std::copy(pub.begin(), pub.end(), point + 1);
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  Owned<BIGNUM> d;
  if (!build) return Failed("key parameters");
  if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
    return Failed("key parameters");
  if (priv) {
    // The private scalar is read as a big-endian number; d is owned so that it is wiped and freed
    // on every path.
    d.reset(BN_bin2bn(priv->data(), int(priv->size()), nullptr));
    if (!d || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) return Failed("key parameters");
  }
  // The parameter list is built while the builder and d are still alive.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // With a scalar the key is built as a key pair, able to sign; without one it is public only,
  // able only to verify.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return Failed("the key is no point of the curve P-256");
  // From here ownership of key passes to owned, so the return below and every failure path free
  // it.
  Owned<EVP_PKEY> owned(key);
  // fromdata takes the point as given: check that it lies on the curve.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Failed("the key is no point of the curve P-256");
  return owned;
}

}  // namespace

// Generates a P-256 key and reads both halves back into the fixed-size arrays: d as 32 big-endian
// bytes, the point as X then Y.
Expected<KeyPair> GenerateKeyPair() {
  Owned<EVP_PKEY> key(EVP_EC_gen(kGroup));
  if (!key) return Failed("generating a key pair");
  KeyPair pair;
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) return Failed("reading the private key");
  Owned<BIGNUM> ownedD(d);
  // The scalar is left-padded with zeros to exactly 32 bytes; a d whose top byte is zero, 31
  // significant bytes, is written as one 0 byte and then those 31.
  if (BN_bn2binpad(d, pair.Private.data(), int(pair.Private.size())) != int(pair.Private.size()))
    return Failed("reading the private key");
  std::uint8_t point[65];
  std::size_t length = 0;
  // Only the 65-byte uncompressed form with its leading 4 is accepted; any other length or prefix
  // fails rather than filling Public wrongly.
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) ||
      length != sizeof point || point[0] != 4)
    return Failed("reading the public key");
  std::copy(point + 1, point + 65, pair.Public.begin());
  return pair;
}

// Rebuilds the OpenSSL key from the pair on each call, signs the SHA-256 of data, then turns
// OpenSSL's DER signature into the fixed 64-byte r then s.
Expected<Signature> Sign(const KeyPair& pair, std::string_view data) {
  Expected<Owned<EVP_PKEY>> key = MakeKey(pair.Public, &pair.Private);
  if (!key) return key.error();
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
    return Failed("signing");
  // The first DigestSign call, with no buffer, gives only an upper bound on the DER length; the
  // second call sets length to the real size used below.
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(md.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <=
      0)
    return Failed("signing");
  const unsigned char* p = der.data();
  // d2i moves p forward; the buffer itself stays owned by der.
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, long(length)));
  if (!sig) return Failed("reading the signature");
  Signature out{};
  // Each of r and s is left-padded to 32 bytes, so a value with a zero top byte still lands at a
  // fixed offset and out is always 64 bytes.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return Failed("reading the signature");
  return out;
}

// Does Sign's conversion backwards: r and s from the 64 bytes go into an ECDSA_SIG, which is
// DER-encoded for OpenSSL to check against the SHA-256 of data.
Error Verify(const PublicKey& pub, std::string_view data, const Signature& signature) {
  Expected<Owned<EVP_PKEY>> key = MakeKey(pub, nullptr);
  if (!key) return key.error();
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 owns r and s only once it succeeds; until then they are freed here by hand.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return Failed("reading the signature");
  }
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return Failed("reading the signature");
  // The DER buffer was allocated by OpenSSL, so it is released with OPENSSL_free on every path.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwned(der, [](unsigned char* b) { OPENSSL_free(b); });
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) <= 0)
    return Failed("verifying");
  const int ok = EVP_DigestVerify(md.get(), der, std::size_t(length), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
  // The queue is cleared so a signature that does not match leaves nothing for a later Failed to
  // report; any result but 1, a mismatch or an error, counts as not verifying.
  ERR_clear_error();
  if (ok != 1) return Error::Fail("the signature does not verify with the key");
  return Error::Ok();
}

}  // namespace vexl::signing
