/*
 * Writes and reads the uninstall record. UninstallRecordText joins chosen catalogue parts, the
 * product element and the placed list into CR LF text. UninstallRecordBytes converts that text to
 * the ANSI code page and, when characters would be lost, rebuilds it as UTF-8 behind a byte-order
 * mark. Reading decodes the bytes, loads them with pugixml, finds the product under Softwares and
 * passes the Placed element through ReadPlacedList, which drops malformed entries.
 * DeclaredEncoding pulls the encoding name out of a catalogue's XML declaration without a full
 * parse.
 */
#include "record.h"

#include <algorithm>
#include <utility>

#include "vexl/fileutil.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

// Collects what the XML printer writes, its line breaks as CR LF.
class CrLfText final : public pugi::xml_writer {
 public:
  // Every CR is dropped and each LF becomes CR LF. So "a\r\nb" stays "a\r\nb", but a lone CR is
  // lost: "a\rb" becomes "ab".
  void write(const void* data, size_t size) override {
    for (const char c : std::string_view(static_cast<const char*>(data), size)) {
      if (c == '\r') continue;
      if (c == '\n') Text += '\r';
      Text += c;
    }
  }
  std::string Text;
};

// The element as one piece of XML text, its line breaks as CR LF.
std::string Serialise(pugi::xml_node node) {
  CrLfText out;
  // format_raw adds no indentation or line breaks of its own, so the element stays on one line
  // unless its text holds breaks. No declaration is printed, because UninstallRecordText writes
  // its own.
  node.print(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(out.Text);
}

}  // namespace

std::string DeclaredEncoding(std::string_view text) {
  if (text.substr(0, 3) == kUtf8Mark) text.remove_prefix(3);
  // Only a declaration at the very start counts; leading whitespace before it gives an empty
  // result.
  if (text.substr(0, 5) != "<?xml") return {};
  const std::size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  // Searching only up to "?>" keeps an "encoding" word later in the document from matching.
  const std::string_view declaration = text.substr(0, end);
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  // 8 is the length of "encoding", and whitespace may surround the "=". Example: <?xml
  // version="1.0" encoding = 'windows-1252'?> gives windows-1252.
  at = declaration.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string_view::npos || declaration[at] != '=') return {};
  at = declaration.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  // The value ends at the same kind of quote that opened it; an unclosed value gives an empty
  // result.
  const std::size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return {};
  return std::string(declaration.substr(at + 1, close - at - 1));
}

namespace {

// Entries are written in a fixed order: files, keys, values, then layers. A size of -1 and an
// empty digest are left out, so ReadPlacedList reads them back as unknown.
void WritePlaced(pugi::xml_node placed, const TPlacedList& list) {
  for (const TPlacedFile& f : list.Files) {
    pugi::xml_node file = placed.append_child("File");
    file.append_attribute("Path") = f.Path.c_str();
    if (f.Size >= 0) file.append_attribute("Size") = std::to_string(f.Size).c_str();
    if (!f.SHA256.empty()) file.append_attribute("SHA256") = f.SHA256.c_str();
    if (f.Existed) file.append_attribute("Existed") = "1";
    // The original's size and digest are written only together with its path; ReadPlacedList drops
    // an Original whose size or digest is missing.
    if (!f.Original.empty()) {
      file.append_attribute("Original") = f.Original.c_str();
      if (f.OriginalSize >= 0) file.append_attribute("OriginalSize") = std::to_string(f.OriginalSize).c_str();
      if (!f.OriginalSHA256.empty()) file.append_attribute("OriginalSHA256") = f.OriginalSHA256.c_str();
    }
  }
  // Keys and values share one loop; only a Value element gets a Name attribute.
  for (const auto& [element, names] : {std::pair{"Key", &list.Keys}, std::pair{"Value", &list.Values}}) {
    for (const TRegistryName& n : *names) {
      pugi::xml_node item = placed.append_child(element);
      item.append_attribute("Root") = n.Root.c_str();
      item.append_attribute("Path") = n.Path.c_str();
      if (std::string_view(element) == "Value") item.append_attribute("Name") = n.Name.c_str();
    }
  }
  for (const std::string& program : list.Layers) placed.append_child("Layer").append_attribute("Path") = program.c_str();
}

// Only lowercase digits pass, so an entry with an uppercase digest is dropped on reading.
bool IsHexDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

TPlacedList ReadPlacedList(pugi::xml_node root) {
  TPlacedList list;
  const pugi::xml_node placed = root.child("Placed");
  if (!placed) return list;
  list.Present = true;
  // Unknown element names are skipped, and any entry without a Path is dropped whatever its kind.
  for (pugi::xml_node item : placed.children()) {
    const std::string name = item.name(), path = item.attribute("Path").as_string();
    if (path.empty()) continue;
    if (name == "File") {
      TPlacedFile f;
      f.Path = path;
      const std::string size = item.attribute("Size").as_string(), digest = item.attribute("SHA256").as_string();
      // A Size that is present but not a number, or a malformed SHA256, drops the whole file
      // entry. Absent ones leave Size at -1 and the digest empty.
      if (!size.empty() && !ParseInt64(size, f.Size)) continue;
      if (!digest.empty() && !IsHexDigest(digest)) continue;
      f.SHA256 = digest;
      // Only the exact text "1" sets Existed.
      f.Existed = std::string_view(item.attribute("Existed").as_string()) == "1";
      f.Original = item.attribute("Original").as_string();
      const std::string originalSize = item.attribute("OriginalSize").as_string(),
                        originalDigest = item.attribute("OriginalSHA256").as_string();
      // A kept original is put back only when its content is known.
      if (!f.Original.empty() && (!ParseInt64(originalSize, f.OriginalSize) || !IsHexDigest(originalDigest)))
        f.Original.clear();
      // OriginalSize and OriginalSHA256 are kept only when Original survived, so a size parsed
      // before a failed digest check is not left behind.
      if (!f.Original.empty()) f.OriginalSHA256 = originalDigest;
      else f.OriginalSize = -1;
      list.Files.push_back(std::move(f));
    } else if (name == "Key" || name == "Value") {
      // A Key's Name attribute is ignored, and a Value without a Name is dropped.
      TRegistryName n{item.attribute("Root").as_string(), path, item.attribute("Name").as_string()};
      if (name == "Key") {
        n.Name.clear();
        list.Keys.push_back(std::move(n));
      } else if (!n.Name.empty()) {
        list.Values.push_back(std::move(n));
      }
    } else if (name == "Layer") {
      list.Layers.push_back(path);
    }
  }
  return list;
}

std::string UninstallRecordText(const std::string& encoding, pugi::xml_node catalogueRoot, pugi::xml_node product,
                                const TPlacedList* placed) {
  std::string text = "<?xml version=\"1.0\"";
  if (!encoding.empty()) text += " encoding=\"" + encoding + "\"";
  text += "?>";
  text += kCrLf;
  text += "<XML>";
  text += kCrLf;
  // The parts go in this order, and any the catalogue lacks are skipped; only the first child of
  // each name is used.
  for (const char* name : {"Version", "Captions", "Packages"}) {
    if (const pugi::xml_node part = catalogueRoot.child(name)) {
      text += Serialise(part);
      text += kCrLf;
    }
  }
  text += "<Softwares>";
  text += kCrLf;
  text += Serialise(product);
  text += kCrLf;
  text += "</Softwares>";
  text += kCrLf;
  if (placed) {
    // The list is built in a scratch document so that it passes through the same serialiser as the
    // other parts.
    pugi::xml_document doc;
    WritePlaced(doc.append_child("Placed"), *placed);
    text += Serialise(doc.document_element());
    text += kCrLf;
  }
  text += "</XML>";
  text += kCrLf;
  return text;
}

std::string UninstallRecordBytes(const std::string& encoding, pugi::xml_node catalogueRoot, pugi::xml_node product,
                                 const TPlacedList* placed) {
  bool lossless = true;
  // lossless reports whether every character had an ANSI form; the declared encoding stays as
  // given.
  std::string bytes =
      ToCodePage(UninstallRecordText(encoding, catalogueRoot, product, placed), CodePage::Ansi, &lossless);
  if (lossless) return bytes;
  // On loss the whole text is rebuilt with "UTF-8" declared, so that the declaration matches the
  // bytes.
  return kUtf8Mark + UninstallRecordText("UTF-8", catalogueRoot, product, placed);
}

Expected<TUninstallRecord> ParseUninstallRecord(std::string_view bytes, const std::string& path) {
  // The text handed to the parser is already decoded, which is why the load forces encoding_utf8
  // rather than following the declaration.
  const std::string text = setup::DecodeCatalogueText(bytes);
  TUninstallRecord record;
  // The document is held by pointer so that Root and Product, which point into it, stay valid when
  // the record is moved.
  record.Document = std::make_unique<pugi::xml_document>();
  const pugi::xml_parse_result parsed =
      record.Document->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    return Error::Fail("cannot read the uninstall record " + path + ": " + parsed.description() + " at character " +
                       std::to_string(parsed.offset));
  record.Root = record.Document->document_element();
  // The first element child is taken, skipping text or comments; without Softwares or an element,
  // Product is an empty node.
  record.Product = record.Root.child("Softwares").find_child([](pugi::xml_node n) {
    return n.type() == pugi::node_element;
  });
  record.Placed = ReadPlacedList(record.Root);
  return record;
}

Expected<TUninstallRecord> LoadUninstallRecord(const std::string& path, TTrustStore* store) {
  const Expected<std::string> bytes = ReadFileBytes(path);
  if (!bytes) return bytes.error().Context("reading the uninstall record");
  Expected<TUninstallRecord> record = ParseUninstallRecord(*bytes, path);
  // Trust is judged only for a record that parsed, from its folder, its path and the exact bytes
  // read.
  if (record) record->Trust = RecordTrust(store, ExtractFilePath(path), path, *bytes);
  return record;
}

TInstalledProduct InstalledProductOf(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record) {
  TInstalledProduct installed;
  installed.Version = lookup.GetNodeValue(record.Product, "Version", false);
  installed.UninstallKey = lookup.GetNodeValue(record.Product, "Uninstall/Key", false);
  // Falls back to the Uninstall element's own value when the Key value is empty or absent.
  if (installed.UninstallKey.empty()) installed.UninstallKey = lookup.GetNodeValue(record.Product, "Uninstall", false);
  return installed;
}

std::uint32_t EstimatedSizeKiB(std::int64_t installSize) {
  // Sizes of zero or less give 0. Others are truncated to whole KiB and capped at 0xFFFFFFFF: 5000
  // bytes gives 4, and 1023 gives 0.
  if (installSize <= 0) return 0;
  return std::uint32_t(std::min<std::int64_t>(installSize / 1024, 0xFFFFFFFF));
}

}  // namespace vexl::engine
