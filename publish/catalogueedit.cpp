#include "catalogueedit.h"


#include "vexl/text.h"

namespace vexl::publish {
namespace {

bool ElementName(const std::string& name) {
  if (name.empty()) return false;
  const char first = name[0];
  if ((first >= '0' && first <= '9') || first == '-' || first == '.') return false;
  if (StartsWithText(name, "xml")) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

bool VersionText(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// The child of that name, made when missing.
pugi::xml_node Child(pugi::xml_node parent, const char* name) {
  pugi::xml_node c = parent.child(name);
  return c ? c : parent.append_child(name);
}

void SetText(pugi::xml_node element, const std::string& text) {
  while (element.first_child()) element.remove_child(element.first_child());
  element.append_child(pugi::node_pcdata).set_value(text.c_str());
}

// "H\name" for a file at the package's top, "H\name|sub" below it.
std::string FileItem(const PackageFile& f) {
  const std::string item = ContentName(f.Relative, f.Digest.SHA256);
  const std::size_t cut = f.Relative.rfind('\\');
  return cut == std::string::npos ? item : item + "|" + f.Relative.substr(0, cut);
}

}  // namespace

std::string ContentName(const std::string& relative, const std::string& sha256Hex) {
  const std::size_t cut = relative.rfind('\\');
  return sha256Hex.substr(0, 16) + "\\" + relative.substr(cut == std::string::npos ? 0 : cut + 1);
}

PackageFile MakePackageFile(const std::string& remoteFolder, const std::string& relative, std::string_view bytes) {
  PackageFile f{relative, DigestOf({}, bytes)};
  f.Digest.Path = remoteFolder + ContentName(relative, f.Digest.SHA256);
  return f;
}

Error CheckProductLayout(const ProductLayout& layout) {
  if (!ElementName(layout.Name)) return Error::Fail("the product name \"" + layout.Name + "\" is no element name");
  if (!VersionText(layout.Version))
    return Error::Fail("the version \"" + layout.Version + "\" is not numbers separated by \".\"");
  if (layout.Packages.empty()) return Error::Fail("the product has no package");
  for (std::size_t i = 0; i < layout.Packages.size(); ++i) {
    const PackageLayout& p = layout.Packages[i];
    if (!ElementName(p.Name)) return Error::Fail("the package name \"" + p.Name + "\" is no element name");
    for (std::size_t k = 0; k < i; ++k)
      if (layout.Packages[k].Name == p.Name) return Error::Fail("the package " + p.Name + " is named twice");
    if (p.RemoteFolder.empty() || p.RemoteFolder.back() != '\\' || p.RemoteFolder.find_first_of(";|") != std::string::npos)
      return Error::Fail("the remote folder \"" + p.RemoteFolder + "\" of package " + p.Name +
                         " must end with \"\\\" and hold no \";\" or \"|\"");
    for (const PackageFile& f : p.Files)
      if (f.Relative.empty() || f.Relative.find_first_of(";|\r\n") != std::string::npos || f.Relative.front() == '\\')
        return Error::Fail("the file name \"" + f.Relative + "\" of package " + p.Name +
                           " cannot stand in a file list (it holds \";\", \"|\" or a line break)");
  }
  return Error::Ok();
}

Error UpdateCatalogue(pugi::xml_document& doc, const ProductLayout& layout) {
  if (Error e = CheckProductLayout(layout); !e.ok()) return e;
  pugi::xml_node root = doc.document_element();
  if (!root) {
    pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    root = doc.append_child("Setup");
  }
  // An old signature goes: the bytes change, a signed publish signs anew.
  while (root.child("Signature")) root.remove_child("Signature");
  pugi::xml_node packages = Child(root, "Packages");
  std::string packageList;
  for (const PackageLayout& p : layout.Packages) {
    pugi::xml_node element = Child(packages, p.Name.c_str());
    SetText(Child(element, "Path"), p.RemoteFolder);
    std::string files;
    for (const PackageFile& f : p.Files) files += (files.empty() ? "" : ";") + FileItem(f);
    SetText(Child(element, "Files"), files);
    packageList += (packageList.empty() ? "" : ";") + p.Name;
  }
  pugi::xml_node softwares = Child(root, "Softwares");
  pugi::xml_node product = softwares.child(layout.Name.c_str());
  if (!product) {
    product = softwares.append_child(layout.Name.c_str());
    pugi::xml_node text = product.append_child("Description").append_child("Text");
    text.append_attribute("lang") = "0";
    text.append_child(pugi::node_pcdata).set_value(layout.Name.c_str());
    SetText(product.append_child("Version"), layout.Version);
    SetText(product.append_child("Uninstall"), layout.Name);
    SetText(product.append_child("InstallPath"), layout.Name);
  }
  SetText(Child(product, "Version"), layout.Version);
  SetText(Child(Child(product, "Files"), "Package"), packageList);
  if (layout.WithDigests) {
    std::vector<FileDigest> digests;
    for (const PackageLayout& p : layout.Packages)
      for (const PackageFile& f : p.Files) digests.push_back(f.Digest);
    WriteDigests(product, digests);
  } else {
    product.remove_child(kDigestsElement);
  }
  return Error::Ok();
}

namespace {

// Collects what the XML printer writes (pugixml is built without its stream
// functions for the installer).
class TextWriter final : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
  std::string Text;
};

}  // namespace

std::string CatalogueBytes(const pugi::xml_document& doc) {
  TextWriter out;
  doc.save(out, " ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  const bool declared = doc.first_child().type() == pugi::node_declaration;
  std::string text = (declared ? "" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + out.Text;
  // The byte-order mark says "UTF-8" to every reader: an installer reads a
  // catalogue without one in its system's ANSI code page, which would turn
  // a name with a letter beyond ASCII into another remote path.
  std::string crlf = "\xEF\xBB\xBF";
  crlf.reserve(text.size() + text.size() / 16 + 3);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace vexl::publish
