// The setup catalogue: its text, the lookups that every part of the
// installer reads it with, the caption table and the product list.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexl::win {
class TRegistry;
}

namespace vexl::setup {

// Bytes of a catalogue or uninstall record to text (UTF-8): UTF-8 or UTF-16
// by their byte-order mark, otherwise the system's ANSI code page.
std::string DecodeCatalogueText(std::string_view bytes);

// Reads catalogues in the UI language given at construction; the 64-bit
// test uses the running system unless told otherwise.
class TCatalogueLookup {
 public:
  explicit TCatalogueLookup(std::uint16_t uiLanguage);
  TCatalogueLookup(std::uint16_t uiLanguage, bool win64System) : FUILanguage(uiLanguage), FWin64(win64System) {}

  std::uint16_t UILanguage() const { return FUILanguage; }
  bool Win64System() const { return FWin64; }

  // Walks path ("A/B/C", first child element of each name); with language
  // the element reached gives way to its language child. The text of an
  // element that holds exactly one text node, trimmed; otherwise empty.
  std::string GetNodeValue(pugi::xml_node node, std::string_view path, bool language) const;
  // The child whose "lang" is the UI language; with fallback, else the first
  // with "lang" 0.
  pugi::xml_node FindLanguageNode(pugi::xml_node node, bool fallback) const;
  // The key's value in a caption block, or the default; a default ending in
  // ":" lends its colon to a value without one.
  std::string GetCaption(pugi::xml_node block, std::string_view key, const std::string& def) const;
  bool IsWin64Target(std::string_view architecture) const;

 private:
  std::uint16_t FUILanguage;
  bool FWin64;
};

// True when the running Windows is 64-bit (x64 or ARM64).
bool IsWin64System();

// path without every occurrence of base, ignoring the letter case of A-Z.
std::string StripFolder(const std::string& path, const std::string& base);

// The caption table of the window: the run-time captions by key, and the
// word separator.
struct TCaptionTable {
  std::string WordSpace = " ";
  std::map<std::string, std::string, std::less<>> Captions;

  TCaptionTable();  // the defaults
  const std::string& operator[](std::string_view key) const;
};

// The keys of the table, from "Exit" to "Download".
extern const char* const kCaptionKeys[12];

// WordSpace of a found block: one blank for a non-zero whole number, else
// empty.
std::string WordSpaceOf(const TCatalogueLookup& lookup, pugi::xml_node block);

// One entry of the product list.
struct TProductEntry {
  std::string Caption;
  pugi::xml_node Node;
};

// Caption of a product: Description (language value), " V", Version, and
// " (Architecture)" when there is one.
std::string ProductCaption(const TCatalogueLookup& lookup, pugi::xml_node product);

// The product list of a catalogue root, in document order, without 64-bit
// products on a 32-bit system. A product whose uninstall key exists (in the
// registry view of its architecture) gets its "InstallPath" and
// "StartFolder" from that key's values, relative to the given folders.
std::vector<TProductEntry> ReadProductList(const TCatalogueLookup& lookup, pugi::xml_node root,
                                           vexl::win::TRegistry& registry, const std::string& programDir,
                                           const std::string& programsDir);

// Sets the text of the UI-language child of a language element, adding a
// child "Text" with that "lang" when there is none.
void SetLanguageValue(const TCatalogueLookup& lookup, pugi::xml_node element, const std::string& text);
// Replaces an element's content with one text node.
void SetNodeText(pugi::xml_node element, const std::string& text);

inline constexpr char kUninstallKeyBase[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

}  // namespace vexl::setup
