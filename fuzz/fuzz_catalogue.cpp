// Setup catalogues as a server sends them: the bytes decoded by their
// byte-order mark, parsed, and read with every lookup the installer uses
// (values in the UI language and its fallback, captions, products, the
// version rule). Lookups give texts; they never fail.
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue.h"
#include "record.h"
#include "version.h"
#include "vexl/text.h"

// Builds one lookup from the first byte, then runs every catalogue reader the installer uses on
// the remaining bytes. Any abort here is a broken property found by the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // At least one byte must follow the selector byte for there to be catalogue text.
  if (size < 2) return 0;
  // The first byte picks the UI language and the system's bitness.
  static const std::uint16_t kLanguages[] = {0, 1033, 2052, 1031};
  const vexl::setup::TCatalogueLookup lookup(kLanguages[data[0] % 4], (data[0] & 4) != 0);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = vexl::setup::DecodeCatalogueText(bytes);
  // Decoding must yield valid UTF-8 for any input bytes, whatever their byte-order mark.
  if (!vexl::IsValidUtf8(text)) std::abort();
  (void)vexl::engine::DeclaredEncoding(text);

  pugi::xml_document doc;
  // Unparsable text ends the run; the lookups are exercised only on a parsed document.
  if (!doc.load_buffer(text.data(), text.size())) return 0;
  const pugi::xml_node root = doc.document_element();
  // Each path is read both with and without the second GetNodeValue argument, covering both lookup
  // modes.
  for (const char* path : {"Version", "Captions", "Packages", "Softwares", "Title", "Logo", "Server/Address"}) {
    (void)lookup.GetNodeValue(root, path, false);
    (void)lookup.GetNodeValue(root, path, true);
  }
  const pugi::xml_node captions = lookup.FindLanguageNode(root.child("Captions"), true);
  (void)lookup.FindLanguageNode(root.child("Captions"), false);
  (void)vexl::setup::WordSpaceOf(lookup, captions);
  // Each caption key is read with an empty default and a non-empty one, covering the fallback
  // path.
  for (const char* key : vexl::setup::kCaptionKeys) {
    (void)lookup.GetCaption(captions, key, "");
    (void)lookup.GetCaption(captions, key, "Default:");
  }
  std::vector<vexl::engine::TUpdateCandidate> candidates;
  for (const pugi::xml_node product : root.child("Softwares").children()) {
    if (product.type() != pugi::node_element) continue;
    const std::string caption = vexl::setup::ProductCaption(lookup, product);
    // The caption must stay valid UTF-8 whatever the product element holds.
    if (!vexl::IsValidUtf8(caption)) std::abort();
    (void)lookup.IsWin64Target(lookup.GetNodeValue(product, "Architecture", false));
    const std::string installPath = lookup.GetNodeValue(product, "InstallPath", false);
    (void)vexl::setup::StripFolder(installPath, lookup.GetNodeValue(product, "StartFolder", false));
    candidates.push_back({lookup.GetNodeValue(product, "Uninstall", false),
                          lookup.GetNodeValue(product, "Version", false),
                          lookup.GetNodeValue(product, "Reducel", false)});
  }
  // Capping at 16 candidates bounds the pairwise checks below at 120 pairs per input.
  for (std::size_t i = 0; i < candidates.size() && i < 16; ++i) {
    const std::string& v = candidates[i].Version;
    // Every version must compare equal to itself.
    if (vexl::engine::CompareVersions(v, v) != 0) std::abort();
    for (std::size_t j = 0; j < i; ++j) {
      const int ab = vexl::engine::CompareVersions(v, candidates[j].Version);
      const int ba = vexl::engine::CompareVersions(candidates[j].Version, v);
      // The comparison must be antisymmetric: a before b exactly when b after a, and equal in both
      // directions or neither.
      if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
    }
    (void)vexl::engine::ChooseUpdate(candidates, candidates[i].Uninstall, candidates[i].Version);
  }
  return 0;
}
