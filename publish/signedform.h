// The signed form of a setup catalogue. The maker's signature is one
// element, the last child of the root, written as exactly
//
//   <Signature Algorithm="ECDSA-P256-SHA256">128 hex digits: r, s</Signature>
//
// and it signs the catalogue's bytes with that element taken out (the
// canonical form): every other byte, the products' versions and file
// digests included, is covered exactly as it travels. An installer that
// does not know the element skips it as an unknown child of the root.
//
// Rules that fix where the element may stand, so that a signed catalogue
// has exactly one reading:
//   - the text "<Signature" occurs once in the file;
//   - after "</Signature>" come only blanks (space, tab, CR, LF), the
//     root's end tag and blanks to the end of the file.
// The catalogue is UTF-8 (a byte-order mark is allowed); signing writes the
// element right before the root's end tag.
#pragma once

#include <string>
#include <string_view>

#include "vexl/error.h"
#include "vexl/signing.h"

namespace vexl::publish {

inline constexpr char kSignatureAlgorithm[] = "ECDSA-P256-SHA256";

// The canonical bytes and the signature of a signed catalogue; an error
// when the element is missing, stands elsewhere or is malformed.
struct SignedParts {
  std::string Canonical;
  signing::Signature Value{};
};
Expected<SignedParts> SplitSigned(std::string_view bytes);

// The catalogue with its signature element added. Refused: bytes that
// already hold "<Signature", or whose end is not a root end tag.
Expected<std::string> SignCatalogue(std::string_view bytes, const signing::KeyPair& key);
// The bytes with a signature element taken out, for re-signing (unsigned
// bytes come back unchanged).
Expected<std::string> UnsignedBytes(std::string_view bytes);

// Ok when the catalogue carries a signature element by these rules and it
// verifies with key over the canonical bytes; otherwise why not.
Error VerifyCatalogue(std::string_view bytes, const signing::PublicKey& key);

}  // namespace vexl::publish
