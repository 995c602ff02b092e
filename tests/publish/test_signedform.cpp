// The signed form of a catalogue: what verifies, and each way a catalogue
// can be changed after signing, refused with its reason.
#include <gtest/gtest.h>

#include <string>

#include "signedform.h"

using namespace vexl;
using namespace vexl::publish;

namespace {

const std::string kCatalogue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup>\r\n"
    " <Softwares><P><Version>2.0</Version><Digests><File Path=\"S\\a.dat\" Size=\"1\" "
    "SHA256=\"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb\"/></Digests></P></Softwares>\r\n"
    "</Setup>\r\n";

signing::KeyPair Key() {
  static const signing::KeyPair key = signing::GenerateKeyPair().value();
  return key;
}

std::string Signed() {
  static const std::string bytes = SignCatalogue(kCatalogue, Key()).value();
  return bytes;
}

// Replaces only the first occurrence of from. A missing from is recorded as a test failure and the
// text comes back unchanged, so that row would then check the untouched signed bytes.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(SignedForm, SignedCatalogueVerifiesAndKeepsItsBytes) {
  const std::string bytes = Signed();
  // The element stands right before the root's end tag; the rest is the
  // catalogue as it was.
  const std::size_t at = bytes.find("<Signature Algorithm=\"ECDSA-P256-SHA256\">");
  ASSERT_NE(at, std::string::npos) << bytes;
  // The offset 12 is the length of "</Signature>", so exactly the root's end tag and its CRLF must
  // follow the element.
  EXPECT_EQ(bytes.substr(bytes.find("</Signature>") + 12), "</Setup>\r\n");
  EXPECT_TRUE(VerifyCatalogue(bytes, Key().Public).ok()) << VerifyCatalogue(bytes, Key().Public).Message();
  Expected<std::string> canonical = UnsignedBytes(bytes);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, kCatalogue);
  EXPECT_EQ(UnsignedBytes(kCatalogue).value(), kCatalogue);
  // Signed again from its unsigned bytes, it verifies again.
  Expected<std::string> again = SignCatalogue(*canonical, Key());
  ASSERT_TRUE(again);
  EXPECT_TRUE(VerifyCatalogue(*again, Key().Public).ok());
}

TEST(SignedForm, ChangedCataloguesAreRefused) {
  const std::string bytes = Signed();
  const std::size_t open = bytes.find("<Signature");
  const std::size_t close = bytes.find("</Signature>") + 12;
  // The whole Signature element, from its start tag through its end tag. The rows below move it,
  // double it or cut its value short.
  const std::string element = bytes.substr(open, close - open);
  const std::string unsignedBytes = kCatalogue;
  const signing::KeyPair other = signing::GenerateKeyPair().value();
  struct Row {
    const char* Name;
    std::string Bytes;
    const char* Says;
  };
  // The test only checks that each row's Says piece appears in the refusal message. "signature
  // flipped" swaps the character at offset 42 for a different digit; the start tag takes offsets 0
  // to 40, so this is the second character of the value. "short value" cuts the last two
  // characters of the value before the end tag.
  const Row rows[] = {
      {"version lowered", Replace(bytes, "<Version>2.0<", "<Version>1.0<"), "does not verify"},
      {"digest changed", Replace(bytes, "SHA256=\"ca97", "SHA256=\"da97"), "does not verify"},
      {"blank added", Replace(bytes, "<Softwares>", "<Softwares> "), "does not verify"},
      {"signature flipped", Replace(bytes, element.substr(0, 44), element.substr(0, 42) +
                                                                    (element[42] == '0' ? "1" : "0") + element[43]),
       "does not verify"},
      {"no signature", unsignedBytes, "carries no signature"},
      {"signed by another key", SignCatalogue(kCatalogue, other).value(), "does not verify"},
      {"element moved into a product",
       Replace(Replace(bytes, element, ""), "<Version>", element + "<Version>"), "last child"},
      {"element doubled", Replace(bytes, "</Setup>", element + "</Setup>"), "more than once"},
      {"text after the root", bytes + "<!-- -->", "last child"},
      {"other algorithm", Replace(bytes, "ECDSA-P256-SHA256", "ECDSA-P384-SHA384"), "does not begin"},
      {"short value", Replace(bytes, element.substr(element.size() - 14), "</Signature>"), "128"},
      {"unclosed", Replace(bytes, "</Signature>", "</Signatur>"), "not closed"},
  };
  for (const Row& row : rows) {
    // Names the row in any failure below, since all rows share one loop.
    SCOPED_TRACE(row.Name);
    const Error e = VerifyCatalogue(row.Bytes, Key().Public);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.Message().find(row.Says), std::string::npos) << e.Message();
  }
}

TEST(SignedForm, SigningRefusesWhatItCannotPlace) {
  // Signing refuses an already signed catalogue, a self-closing root and text after the root's end
  // tag; an empty root with an end tag is accepted.
  EXPECT_FALSE(SignCatalogue(Signed(), Key()));
  EXPECT_FALSE(SignCatalogue("<Setup/>", Key()));  // no end tag to stand before
  EXPECT_FALSE(SignCatalogue(kCatalogue + "<!-- trailer -->", Key()));
  EXPECT_TRUE(SignCatalogue("<Setup></Setup>", Key()));
}
