/*
 * Signs, strips and checks a catalogue's signature element by searching the bytes, without parsing
 * XML. SplitSigned does the shared checking. It requires one "<Signature", the exact open tag and
 * a 64-byte hex value, with only the root's end tag and blanks after the element. It returns the
 * bytes with the element cut out as the canonical form. UnsignedBytes and VerifyCatalogue build on
 * SplitSigned, and SignCatalogue writes the element where SplitSigned expects it.
 */
#include "signedform.h"

#include <algorithm>

#include "vexl/hex.h"

namespace vexl::publish {
namespace {

constexpr std::string_view kOpen = "<Signature";
constexpr std::string_view kClose = "</Signature>";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up are accepted so that UTF-8 encoded root names pass.
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

std::string OpenTag() { return std::string(kOpen) + " Algorithm=\"" + kSignatureAlgorithm + "\">"; }

// Where the root's end tag begins when only it and blanks follow from
// position from; npos otherwise.
std::size_t RootEndTagAt(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  while (i < bytes.size() && Blank(bytes[i])) ++i;
  const std::size_t tag = i;
  // Example: from just after "</Signature>" in "</Signature>\r\n</Cat>\n", CR LF is skipped, "Cat"
  // is read, then '>' and LF reach the end, so the index of "</Cat>" is returned.
  if (bytes.substr(i, 2) != "</") return std::string_view::npos;
  i += 2;
  const std::size_t name = i;
  while (i < bytes.size() && NameChar(bytes[i])) ++i;
  if (i == name) return std::string_view::npos;
  while (i < bytes.size() && Blank(bytes[i])) ++i;
  if (i >= bytes.size() || bytes[i] != '>') return std::string_view::npos;
  ++i;
  while (i < bytes.size() && Blank(bytes[i])) ++i;
  return i == bytes.size() ? tag : std::string_view::npos;
}

}  // namespace

Expected<SignedParts> SplitSigned(std::string_view bytes) {
  const std::size_t open = bytes.find(kOpen);
  if (open == std::string_view::npos) return Error::Fail("the catalogue carries no signature");
  // find returns the earliest match, so searching on from just past it catches any second
  // occurrence.
  if (bytes.find(kOpen, open + 1) != std::string_view::npos)
    return Error::Fail("the catalogue holds \"<Signature\" more than once");
  const std::string tag = OpenTag();
  if (bytes.substr(open, tag.size()) != tag)
    return Error::Fail("the signature element does not begin with " + tag);
  const std::size_t value = open + tag.size();
  const std::size_t close = bytes.find(kClose, value);
  if (close == std::string_view::npos) return Error::Fail("the signature element is not closed");
  const std::string_view hex = bytes.substr(value, close - value);
  const std::optional<std::string> raw = FromHex(hex);
  // 128 hex digits decode to 64 bytes; an empty result or any other length is refused.
  if (!raw || raw->size() != 64)
    return Error::Fail("the signature element does not hold 128 hexadecimal digits");
  const std::size_t end = close + kClose.size();
  if (RootEndTagAt(bytes, end) == std::string_view::npos)
    return Error::Fail("the signature element is not the last child of the root");
  SignedParts parts;
  // The canonical form is everything except the element's span [open, end).
  parts.Canonical.reserve(bytes.size() - (end - open));
  parts.Canonical.append(bytes.substr(0, open));
  parts.Canonical.append(bytes.substr(end));
  std::copy(raw->begin(), raw->end(), parts.Value.begin());
  return parts;
}

Expected<std::string> UnsignedBytes(std::string_view bytes) {
  // Only bytes without "<Signature" pass through unchanged; a present but malformed element is an
  // error.
  if (bytes.find(kOpen) == std::string_view::npos) return std::string(bytes);
  Expected<SignedParts> parts = SplitSigned(bytes);
  if (!parts) return parts.error();
  return std::move(parts->Canonical);
}

Expected<std::string> SignCatalogue(std::string_view bytes, const signing::KeyPair& key) {
  if (bytes.find(kOpen) != std::string_view::npos)
    return Error::Fail("the catalogue already holds \"<Signature\"; take the old signature out first");
  const std::size_t at = bytes.rfind("</");
  // at is the last "</"; RootEndTagAt returns at itself only when that tag closes the file apart
  // from blanks.
  if (at == std::string_view::npos || RootEndTagAt(bytes, at) != at)
    return Error::Fail("the catalogue does not end with its root's end tag");
  Expected<signing::Signature> signature = signing::Sign(key, bytes);
  if (!signature) return signature.error().Context("signing the catalogue");
  // Cutting the inserted element out again yields exactly bytes, the same bytes that were signed.
  std::string out(bytes.substr(0, at));
  out += OpenTag() + ToHex(signature->data(), signature->size()) + std::string(kClose);
  out.append(bytes.substr(at));
  return out;
}

Error VerifyCatalogue(std::string_view bytes, const signing::PublicKey& key) {
  Expected<SignedParts> parts = SplitSigned(bytes);
  if (!parts) return parts.error();
  return signing::Verify(key, parts->Canonical, parts->Value);
}

}  // namespace vexl::publish
