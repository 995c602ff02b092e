// The parts of the catalogue that ask Windows: the system's architecture and
// the uninstall keys in the registry.
#include <windows.h>

#include "catalogue.h"
#include "win/registry.h"
#include "vexl/text.h"

namespace vexl::setup {

// GetNativeSystemInfo reports the machine's architecture even to a 32-bit process under WOW64.
bool IsWin64System() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         si.wProcessorArchitecture == 12 /* PROCESSOR_ARCHITECTURE_ARM64 */;
}

TCatalogueLookup::TCatalogueLookup(std::uint16_t uiLanguage) : FUILanguage(uiLanguage), FWin64(IsWin64System()) {}

std::vector<TProductEntry> ReadProductList(const TCatalogueLookup& lookup, pugi::xml_node root,
                                           vexl::win::TRegistry& registry, const std::string& programDir,
                                           const std::string& programsDir) {
  std::vector<TProductEntry> list;
  const pugi::xml_node softwares = root.child("Softwares");
  for (pugi::xml_node node : softwares.children()) {
    if (node.type() != pugi::node_element) continue;
    const std::string arch = lookup.GetNodeValue(node, "Architecture", false);
    // A product is skipped only when its Architecture names x64 or Win64 and the system is 32-bit.
    if ((SameText(arch, "x64") || SameText(arch, "Win64")) && !lookup.IsWin64Target(arch)) continue;
    list.push_back({ProductCaption(lookup, node), node});
    const std::string key = lookup.GetNodeValue(node, "Uninstall", false);
    if (key.empty()) continue;
    // A 64-bit target reads the 64-bit registry view through KEY_WOW64_64KEY; any other product
    // reads the process's default view.
    registry.SetAccess(lookup.IsWin64Target(arch) ? KEY_ALL_ACCESS | KEY_WOW64_64KEY : KEY_ALL_ACCESS);
    // When the key cannot be opened, the product keeps the catalogue's own InstallPath and
    // StartFolder.
    if (registry.OpenKey(kUninstallKeyBase + key, false)) {
      const std::string installPath = registry.ReadString("InstallPath");
      // An empty registry value, or a product without the element, leaves the catalogue text
      // alone; no element is ever added here.
      if (pugi::xml_node child = node.child("InstallPath"); child && !installPath.empty())
        SetNodeText(child, StripFolder(installPath, programDir));
      const std::string startFolder = registry.ReadString("StartFolder");
      if (pugi::xml_node child = node.child("StartFolder"); child && !startFolder.empty())
        SetLanguageValue(lookup, child, StripFolder(startFolder, programsDir));
      registry.CloseKey();
    }
    // Access is reset after every product, so a 64-bit view never carries over to the next one.
    registry.SetAccess(KEY_ALL_ACCESS);
  }
  return list;
}

}  // namespace vexl::setup
