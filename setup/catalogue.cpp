// The lookups themselves, the same on every platform; what asks Windows
// (the system's architecture, the registry) is in catalogue_win.cpp.
#include "catalogue.h"

#include "vexl/text.h"

namespace vexl::setup {
namespace {

// Strips leading and trailing bytes up to and including space, so tabs and line ends go too; bytes
// above 127 are kept.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool IsTextNode(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// An element whose whole content is one text node.
bool HoldsOneText(pugi::xml_node e) {
  // Mixed content or child elements give false, and GetNodeValue then returns empty.
  const pugi::xml_node first = e.first_child();
  return first && !first.next_sibling() && IsTextNode(first);
}

// Default caption texts, matched by index with kCaptionKeys; only entry 6 differs from its key
// ("Process of" against "ProcessOf").
const char* const kDefaults[12] = {"Exit",    "Successed", "Failed",  "Overleap", "Completed", "Setup",
                                   "Process of", "Detail", "Service", "Start",    "Stop",      "Download"};

}  // namespace

const char* const kCaptionKeys[12] = {"Exit",      "Successed", "Failed",  "Overleap", "Completed", "Setup",
                                      "ProcessOf", "Detail",    "Service", "Start",    "Stop",      "Download"};

// Turns catalogue bytes into UTF-8. A three-byte prefix marks UTF-8, round-tripped through UTF-16.
// A two-byte prefix marks UTF-16, its first byte picking big- or little-endian. Anything else is
// read in the ANSI code page.
std::string DecodeCatalogueText(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    return Utf16ToUtf8(Utf8ToUtf16(bytes.substr(3)));
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    const bool big = bytes[0] == '\xFE';
    std::u16string w;
    // Pairs are joined by hand; an odd final byte is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(bytes[i + (big ? 1 : 0)]);
      const auto hi = static_cast<unsigned char>(bytes[i + (big ? 0 : 1)]);
      w.push_back(char16_t(lo | (hi << 8)));
    }
    return Utf16ToUtf8(w);
  }
  return FromCodePage(bytes, CodePage::Ansi);
}

// Walks PATH one "/" step at a time through the first child of each name. With LANGUAGE and any
// children, the value comes from the UI-language or neutral child. Only an element holding exactly
// one text node yields text, trimmed; any miss gives an empty string.
std::string TCatalogueLookup::GetNodeValue(pugi::xml_node node, std::string_view path, bool language) const {
  if (!node) return {};
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    const std::string step(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (step.empty()) return {};  // an empty name would match a text node
    node = node.child(step.c_str());
    if (!node) return {};
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (language && node.first_child()) {
    node = FindLanguageNode(node, true);
    if (!node) return {};
  }
  return HoldsOneText(node) ? Trim(node.first_child().value()) : std::string();
}

// Returns the first child whose lang equals the UI language; with FALLBACK, otherwise the first
// child with lang 0. A missing or unparsable lang counts as -1 and matches neither.
pugi::xml_node TCatalogueLookup::FindLanguageNode(pugi::xml_node node, bool fallback) const {
  pugi::xml_node neutral;
  for (pugi::xml_node child : node.children()) {
    std::int32_t lang = -1;
    if (!ParseInt32(child.attribute("lang").value(), lang)) lang = -1;
    if (lang == FUILanguage) return child;
    if (fallback && lang == 0 && !neutral) neutral = child;
  }
  return fallback ? neutral : pugi::xml_node();
}

// A missing or empty caption gives DEF. A default ending in ":" passes its colon on: DEF "Setup:"
// and value "Install" give "Install:".
std::string TCatalogueLookup::GetCaption(pugi::xml_node block, std::string_view key, const std::string& def) const {
  std::string value = GetNodeValue(block, key, false);
  if (value.empty()) return def;
  if (!def.empty() && def.back() == ':' && value.back() != ':') value += ':';
  return value;
}

// Needs both the machine flag and a case-insensitive "x64" or "Win64".
bool TCatalogueLookup::IsWin64Target(std::string_view architecture) const {
  return FWin64 && (SameText(architecture, "x64") || SameText(architecture, "Win64"));
}

// Removes every case-insensitive occurrence of BASE anywhere in PATH, not only at its start:
// "/Base/x" with base "/base" gives "/x".
std::string StripFolder(const std::string& path, const std::string& base) {
  if (base.empty()) return path;
  const std::string up = UpperAscii(path), key = UpperAscii(base);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = up.find(key, from)) != std::string::npos; from = at + key.size())
    out += path.substr(from, at - from);
  out += path.substr(from);
  return out;
}

// Every key starts with its default text.
TCaptionTable::TCaptionTable() {
  for (int i = 0; i < 12; ++i) Captions[kCaptionKeys[i]] = kDefaults[i];
}

// Unknown keys get a reference to one static empty string, valid for the program's life.
const std::string& TCaptionTable::operator[](std::string_view key) const {
  static const std::string empty;
  const auto it = Captions.find(key);
  return it == Captions.end() ? empty : it->second;
}

// A space only for a nonzero integer WordSpace; missing, unparsable or zero gives none.
std::string WordSpaceOf(const TCatalogueLookup& lookup, pugi::xml_node block) {
  std::int64_t n = 0;
  return ParseInt64(lookup.GetNodeValue(block, "WordSpace", false), n) && n != 0 ? " " : "";
}

// Example: "Tool V2.1 (x64)". The " V" is added even when the version is empty, while an empty
// architecture adds nothing.
std::string ProductCaption(const TCatalogueLookup& lookup, pugi::xml_node product) {
  std::string caption = lookup.GetNodeValue(product, "Description", true) + " V" +
                        lookup.GetNodeValue(product, "Version", false);
  const std::string arch = lookup.GetNodeValue(product, "Architecture", false);
  if (!arch.empty()) caption += " (" + arch + ")";
  return caption;
}

// Removes every child, elements included, before adding the single text node.
void SetNodeText(pugi::xml_node element, const std::string& text) {
  while (element.first_child()) element.remove_child(element.first_child());
  element.append_child(pugi::node_pcdata).set_value(text.c_str());
}

// Writes only the exact UI-language child, never the neutral one; when that child is missing, a
// Text child with the UI language is appended.
void SetLanguageValue(const TCatalogueLookup& lookup, pugi::xml_node element, const std::string& text) {
  pugi::xml_node child = lookup.FindLanguageNode(element, false);
  if (!child) {
    child = element.append_child("Text");
    child.append_attribute("lang").set_value(std::to_string(lookup.UILanguage()).c_str());
  }
  SetNodeText(child, text);
}

}  // namespace vexl::setup
