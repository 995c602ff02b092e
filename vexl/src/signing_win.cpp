// ECDSA P-256 through Windows CNG (bcrypt.dll: key blobs, SignHash,
// VerifySignature; the signature is r and s, as in our files).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vexl/sha256.h"
#include "vexl/signing.h"

namespace vexl::signing {
namespace {

// CNG signals failure with a negative NTSTATUS; the code is reported as eight hex digits after
// what was being done.
Error Failed(const std::string& doing, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Error::Fail(doing + ": CNG status " + code);
}

// Owns the P-256 ECDSA provider for one call; the open status is kept so callers check it before
// using the handle, and the destructor closes the provider only when opening succeeded.
class Algorithm {
 public:
  Algorithm() { FStatus = BCryptOpenAlgorithmProvider(&FHandle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0); }
  ~Algorithm() {
    if (FStatus >= 0) BCryptCloseAlgorithmProvider(FHandle, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  NTSTATUS Status() const { return FStatus; }
  BCRYPT_ALG_HANDLE Handle() const { return FHandle; }

 private:
  BCRYPT_ALG_HANDLE FHandle = nullptr;
  NTSTATUS FStatus = 0;
};

// Owns one CNG key handle and destroys it on scope exit; Out gives CNG the address to fill in.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (FHandle) BCryptDestroyKey(FHandle);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE* Out() { return &FHandle; }
  BCRYPT_KEY_HANDLE Handle() const { return FHandle; }

 private:
  BCRYPT_KEY_HANDLE FHandle = nullptr;
};

// The key blob: the header, X, Y and (for a private key) d.
std::vector<UCHAR> Blob(const PublicKey& pub, const PrivateKey* priv) {
  // Header, then X and Y at 32 bytes each, then d when private: 64 or 96 bytes after the header;
  // the 32 in the header is the length of one coordinate.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64 + (priv ? 32 : 0));
  BCRYPT_ECCKEY_BLOB header{priv ? ULONG(BCRYPT_ECDSA_PRIVATE_P256_MAGIC) : ULONG(BCRYPT_ECDSA_PUBLIC_P256_MAGIC), 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::copy(pub.begin(), pub.end(), blob.begin() + sizeof header);
  if (priv) std::copy(priv->begin(), priv->end(), blob.begin() + sizeof header + 64);
  return blob;
}

Error Import(const Algorithm& alg, Key& key, const PublicKey& pub, const PrivateKey* priv) {
  if (alg.Status() < 0) return Failed("opening ECDSA P-256", alg.Status());
  std::vector<UCHAR> blob = Blob(pub, priv);
  const NTSTATUS s = BCryptImportKeyPair(alg.Handle(), nullptr, priv ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB,
                                         key.Out(), blob.data(), ULONG(blob.size()), 0);
  // The blob is wiped whether or not the import worked, since for a private key it holds d.
  SecureZeroMemory(blob.data(), blob.size());
  // Any import failure carries the same text as the OpenSSL build uses for a bad point.
  if (s < 0) return Failed("the key is no point of the curve P-256", s);
  return Error::Ok();
}

}  // namespace

// Generates a P-256 key, finalizes it so it can be exported, then exports the private blob and
// splits it: X and Y into Public, d into Private.
Expected<KeyPair> GenerateKeyPair() {
  Algorithm alg;
  if (alg.Status() < 0) return Failed("opening ECDSA P-256", alg.Status());
  Key key;
  NTSTATUS s = BCryptGenerateKeyPair(alg.Handle(), key.Out(), 256, 0);
  if (s >= 0) s = BCryptFinalizeKeyPair(key.Handle(), 0);
  if (s < 0) return Failed("generating a key pair", s);
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  ULONG length = 0;
  s = BCryptExportKey(key.Handle(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), ULONG(blob.size()), &length, 0);
  // The export must fill the header plus exactly 96 bytes; anything else would leave the arrays
  // partly filled.
  if (s < 0 || length != blob.size()) return Failed("exporting the key pair", s);
  KeyPair pair;
  const UCHAR* p = blob.data() + sizeof(BCRYPT_ECCKEY_BLOB);
  std::copy(p, p + 64, pair.Public.begin());
  std::copy(p + 64, p + 96, pair.Private.begin());
  SecureZeroMemory(blob.data(), blob.size());
  return pair;
}

// SignHash takes a digest, not the data, so data is hashed with SHA-256 here; CNG writes r then s,
// 32 bytes each, straight into the 64-byte Signature.
Expected<Signature> Sign(const KeyPair& pair, std::string_view data) {
  Algorithm alg;
  Key key;
  if (Error e = Import(alg, key, pair.Public, &pair.Private); !e.ok()) return e;
  SHA256Digest digest = SHA256(data.data(), data.size());
  Signature out{};
  ULONG length = 0;
  const NTSTATUS s =
      BCryptSignHash(key.Handle(), nullptr, digest.data(), ULONG(digest.size()), out.data(), ULONG(out.size()), &length, 0);
  if (s < 0 || length != out.size()) return Failed("signing", s);
  return out;
}

Error Verify(const PublicKey& pub, std::string_view data, const Signature& signature) {
  Algorithm alg;
  Key key;
  if (Error e = Import(alg, key, pub, nullptr); !e.ok()) return e;
  SHA256Digest digest = SHA256(data.data(), data.size());
  // A copy, because BCryptVerifySignature takes a pointer that is not const.
  Signature sig = signature;
  const NTSTATUS s =
      BCryptVerifySignature(key.Handle(), nullptr, digest.data(), ULONG(digest.size()), sig.data(), ULONG(sig.size()), 0);
  // Every failure status, a mismatch or any other, is reported as a signature that does not
  // verify.
  if (s < 0) return Error::Fail("the signature does not verify with the key");
  return Error::Ok();
}

}  // namespace vexl::signing
