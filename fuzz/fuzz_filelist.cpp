// The file list of a catalogue's products: packages, their folders and file
// lists, "Needs" entries; each entry turned into its remote and local path
// as the install request does, and listing names from a server checked as
// the request checks them. A name that passes the check is a plain name.
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue.h"
#include "filelist.h"
#include "request.h"

namespace {

bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const unsigned char c : name)
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '|') return false;
  return name.back() != '.' && name.back() != ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A part after a zero byte is a list of names a listing returned.
  const std::size_t cut = bytes.find('\0');
  const std::string text = vexl::setup::DecodeCatalogueText(bytes.substr(0, cut));
  const vexl::setup::TCatalogueLookup lookup(1033, true);
  const vexl::engine::EnvironmentLookup environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "WINDIR") return "C:\\Windows";
    if (name == "LIST") return "a;b";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  pugi::xml_document doc;
  if (doc.load_buffer(text.data(), text.size())) {
    const pugi::xml_node root = doc.document_element();
    for (const pugi::xml_node product : root.child("Softwares").children()) {
      for (const std::string& entry : vexl::engine::LoadPackageFiles(lookup, root, product)) {
        const std::string remote = vexl::engine::EntryRemotePath(entry);
        if (remote.size() > entry.size()) std::abort();
        const std::string local = vexl::engine::EntryLocalPath(entry);
        (void)vexl::engine::EntryFolder(local);
        (void)vexl::engine::HasWildcard(entry);
        (void)vexl::engine::ExpandPath(local, "/install/", environment);
      }
      (void)vexl::engine::ReadNodeList(lookup, product, "Files/Exists");
      (void)vexl::engine::ResolveInstallDir(lookup.GetNodeValue(product, "InstallPath", false), "/programs/");
    }
  }
  if (cut != std::string_view::npos) {
    std::string_view rest = bytes.substr(cut + 1);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string name(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (vexl::engine::CheckListingName(name).ok() && !PlainName(name)) std::abort();
    }
  }
  return 0;
}
