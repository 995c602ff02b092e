// Signatures of a maker: ECDSA over the curve P-256 with SHA-256, behind
// three functions (OpenSSL's libcrypto natively, Windows CNG in the Windows
// build), and the text forms of the keys.
//
//   public key    64 bytes: X and Y of the curve point, big-endian
//   private key   32 bytes: the scalar d (with its public key beside it)
//   signature     64 bytes: r and s, big-endian
//
// Key files (ASCII text, one field a line):
//   public:   "vexl-ecdsa-p256-public " + 128 hex digits
//   private:  "vexl-ecdsa-p256-private " + 64 hex digits, then the public line
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vexl/error.h"

namespace vexl::signing {

using PublicKey = std::array<std::uint8_t, 64>;
using PrivateKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct KeyPair {
  PrivateKey Private{};
  PublicKey Public{};
};

// A fresh key pair from the system's random source.
Expected<KeyPair> GenerateKeyPair();
// The signature of data's SHA-256 digest.
Expected<Signature> Sign(const KeyPair& key, std::string_view data);
// Ok when signature is key's signature of data; otherwise why not (a key
// that is no point of the curve, or a signature that does not verify).
Error Verify(const PublicKey& key, std::string_view data, const Signature& signature);

// Key files.
std::string PublicKeyText(const PublicKey& key);
std::string PrivateKeyText(const KeyPair& key);
Expected<PublicKey> ParsePublicKey(std::string_view text);
// Checks that the public line belongs to the private scalar by signing and
// verifying a probe.
Expected<KeyPair> ParsePrivateKey(std::string_view text);

}  // namespace vexl::signing
