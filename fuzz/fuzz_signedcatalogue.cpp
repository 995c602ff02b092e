// A keyed installer reads a catalogue from the network before it trusts
// it: the signed form's split and the digest entries of every product.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "digests.h"
#include "signedform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vexl::publish::SplitSigned(bytes);
  (void)vexl::publish::UnsignedBytes(bytes);
  vexl::signing::PublicKey key{};
  key[0] = 1;
  (void)vexl::publish::VerifyCatalogue(bytes, key);
  pugi::xml_document doc;
  if (doc.load_buffer(data, size)) {
    for (pugi::xml_node product : doc.document_element().child("Softwares").children()) {
      vexl::Expected<vexl::publish::DigestTable> table = vexl::publish::DigestTable::Read(product);
      if (table) {
        vexl::MemoryStream content(std::string(bytes.substr(0, 64)));
        (void)table->Check("a", content);
      }
    }
  }
  return 0;
}
