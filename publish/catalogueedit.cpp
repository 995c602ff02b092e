/*
 * Writes a product layout into the catalogue XML that installers read, and prints that XML.
 * CheckProductLayout rejects names, versions, folders or file names that could not stand in the
 * catalogue's ";"-joined lists, and UpdateCatalogue runs it before touching the document.
 * UpdateCatalogue makes the root when missing, drops any signature, writes each package's path and
 * file list, then writes the product, fully from a description when given, and its digests.
 * CatalogueBytes prints the result as UTF-8 with a byte-order mark and CRLF line ends. Files are
 * named by ContentName: the first 16 hex digits of their SHA-256, then their own file name.
 */
#include "catalogueedit.h"

#include "vexl/text.h"

namespace vexl::publish {
namespace {

bool VersionText(const std::string& v) {
  // Accepts digits and dots only, with no empty part: "1.2.10" and "7" pass, while "", ".1", "1."
  // and "1..2" fail.
  if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// The child of that name, made when missing.
pugi::xml_node Child(pugi::xml_node parent, const char* name) {
  // Only the first child of that name is used; later ones stay untouched.
  pugi::xml_node c = parent.child(name);
  return c ? c : parent.append_child(name);
}

void SetText(pugi::xml_node element, const std::string& text) {
  while (element.first_child()) element.remove_child(element.first_child());
  element.append_child(pugi::node_pcdata).set_value(text.c_str());
}

// "H\name" for a file at the package's top, "H\name|sub" below it.
std::string FileItem(const PackageFile& f) {
  // Only the last backslash splits. For example, "x\y\z.txt" with a digest starting
  // "0123456789abcdef" gives "0123456789abcdef\z.txt|x\y".
  const std::string item = ContentName(f.Relative, f.Digest.SHA256);
  const std::size_t cut = f.Relative.rfind('\\');
  return cut == std::string::npos ? item : item + "|" + f.Relative.substr(0, cut);
}

// A language element: one "Text" per language, the one for every other
// language ("lang" 0) first, which the installer falls back to.
void SetLanguageTexts(pugi::xml_node element, const DescribedLanguages& texts) {
  // This only appends: each caller hands it a freshly appended element.
  for (const auto& [language, text] : texts) {
    pugi::xml_node child = element.append_child("Text");
    child.append_attribute("lang") = std::to_string(language).c_str();
    child.append_child(pugi::node_pcdata).set_value(text.Text.c_str());
  }
}

void AddText(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
}

std::string JoinEntries(const std::vector<DescribedText>& entries) {
  std::string list;
  // A list that is still empty gets no separator, so ["", "b"] joins to "b" while ["a", "b"] gives
  // "a;b".
  for (const DescribedText& e : entries) list += (list.empty() ? "" : ";") + e.Text;
  return list;
}

// The product element as its description says it, apart from its digests.
void WriteDescribedProduct(pugi::xml_node product, const ProductDescription& d, const std::string& version,
                           const std::string& packageList) {
  while (product.first_child()) product.remove_child(product.first_child());
  // All children were removed first, digests included, so nothing old survives. Uninstall and
  // InstallPath are always written through their defaults, and the other optional elements only
  // when given.
  SetLanguageTexts(product.append_child("Description"), d.Name);
  AddText(product, "Version", version);
  if (d.Architecture.Given()) AddText(product, "Architecture", d.Architecture.Text);
  AddText(product, "Uninstall", d.UninstallKeyOrDefault());
  if (d.Publisher.Given()) AddText(product, "Publisher", d.Publisher.Text);
  if (d.Icon.Given()) AddText(product, "Icon", d.Icon.Text);
  AddText(product, "InstallPath", d.InstallFolderOrDefault());
  if (!d.StartMenuFolder.empty()) SetLanguageTexts(product.append_child("StartFolder"), d.StartMenuFolder);
  // Only the exact text "yes" writes the element; any other value leaves it out.
  if (d.AllowDowngrade.Text == "yes") AddText(product, "Reducel", "True");
  if (d.Sessions.Given()) AddText(product, "Sessions", d.Sessions.Text);
  pugi::xml_node files = product.append_child("Files");
  AddText(files, "Package", packageList);
  if (!d.ExtraFiles.empty()) AddText(files, "Needs", JoinEntries(d.ExtraFiles));
  if (!d.RefreshFiles.empty()) AddText(files, "Exists", JoinEntries(d.RefreshFiles));
  if (!d.Registry.empty()) {
    pugi::xml_node list = product.append_child("Registrys");
    for (const DescribedRegistryValue& r : d.Registry) {
      pugi::xml_node item = list.append_child("Registry");
      AddText(item, "Root", r.Root.Text);
      AddText(item, "Path", r.Key.Text);
      AddText(item, "Key", r.Name.Text);
      AddText(item, "Type", r.Type.Text);
      AddText(item, "Value", r.Value.Text);
    }
  }
  if (!d.Shortcuts.empty()) {
    pugi::xml_node list = product.append_child("Shortcuts");
    for (const DescribedShortcut& s : d.Shortcuts) {
      pugi::xml_node item = list.append_child("Shortcut");
      AddText(item, "Link", s.Target.Text);
      SetLanguageTexts(item.append_child("Caption"), s.Caption);
      if (s.Desktop) AddText(item, "Desktop", "1");
      if (s.Admin) AddText(item, "Admin", "1");
    }
  }
  if (!d.Services.empty()) {
    pugi::xml_node list = product.append_child("Services");
    for (const DescribedService& s : d.Services) {
      pugi::xml_node item = list.append_child("Service");
      AddText(item, "Name", s.Name.Text);
      AddText(item, "File", s.Program.Text);
    }
  }
}

// The catalogue's captions as the description says them, in the place of
// the old ones.
void WriteDescribedCaptions(pugi::xml_node root, const std::vector<DescribedCaptions>& blocks) {
  const pugi::xml_node old = root.child("Captions");
  // The new element takes the first old Captions' place in the root's child order, or goes first
  // when there is none.
  pugi::xml_node captions = old ? root.insert_child_before("Captions", old) : root.prepend_child("Captions");
  if (old) root.remove_child(old);
  for (const DescribedCaptions& c : blocks) {
    pugi::xml_node block = captions.append_child("Language");
    block.append_attribute("lang") = std::to_string(c.Language).c_str();
    // Without WordSpace the window runs its words together.
    AddText(block, "WordSpace", c.WordSpace ? "1" : "0");
    for (const auto& [key, text] : c.Texts) AddText(block, key.c_str(), text);
  }
}

}  // namespace

std::string ContentName(const std::string& relative, const std::string& sha256Hex) {
  const std::size_t cut = relative.rfind('\\');
  // For example, "docs\readme.txt" becomes the first 16 hex digits, a backslash and "readme.txt".
  // A digest shorter than 16 characters is used whole.
  return sha256Hex.substr(0, 16) + "\\" + relative.substr(cut == std::string::npos ? 0 : cut + 1);
}

PackageFile MakePackageFile(const std::string& remoteFolder, const std::string& relative, std::string_view bytes) {
  PackageFile f{relative, DigestOf({}, bytes)};
  // remoteFolder is joined as is, so it must already end with "\", which CheckProductLayout
  // demands.
  f.Digest.Path = remoteFolder + ContentName(relative, f.Digest.SHA256);
  return f;
}

// Checks run in order and the first failure returns, quoting the value. A package name is compared
// with each earlier one to find duplicates. A file name must not be empty, start with "\", or hold
// ";", "|" or a line break, since file lists join items with ";" and put the subfolder after "|".
Error CheckProductLayout(const ProductLayout& layout) {
  if (!IsElementName(layout.Name)) return Error::Fail("the product name \"" + layout.Name + "\" is no element name");
  if (!VersionText(layout.Version))
    return Error::Fail("the version \"" + layout.Version + "\" is not numbers separated by \".\"");
  if (layout.Packages.empty()) return Error::Fail("the product has no package");
  for (std::size_t i = 0; i < layout.Packages.size(); ++i) {
    const PackageLayout& p = layout.Packages[i];
    if (!IsElementName(p.Name)) return Error::Fail("the package name \"" + p.Name + "\" is no element name");
    for (std::size_t k = 0; k < i; ++k)
      if (layout.Packages[k].Name == p.Name) return Error::Fail("the package " + p.Name + " is named twice");
    if (p.RemoteFolder.empty() || p.RemoteFolder.back() != '\\' || p.RemoteFolder.find_first_of(";|") != std::string::npos)
      return Error::Fail("the remote folder \"" + p.RemoteFolder + "\" of package " + p.Name +
                         " must end with \"\\\" and hold no \";\" or \"|\"");
    if (p.LocalFolder.find_first_of(";|") != std::string::npos)
      return Error::Fail("the install subfolder \"" + p.LocalFolder + "\" of package " + p.Name +
                         " holds \";\" or \"|\"");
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
    // An existing package element of that name is reused and its Path and Files are overwritten;
    // packages absent from the layout stay as they were.
    pugi::xml_node element = Child(packages, p.Name.c_str());
    // The installer puts a file's own subfolder right after the local
    // folder: it ends with "\".
    SetText(Child(element, "Path"), p.RemoteFolder + (p.LocalFolder.empty() ? "" : "|" + p.LocalFolder + "\\"));
    std::string files;
    // For example, two files give "H1\a.txt;H2\b.dll|bin".
    for (const PackageFile& f : p.Files) files += (files.empty() ? "" : ";") + FileItem(f);
    SetText(Child(element, "Files"), files);
    packageList += (packageList.empty() ? "" : ";") + p.Name;
  }
  pugi::xml_node softwares = Child(root, "Softwares");
  pugi::xml_node product = softwares.child(layout.Name.c_str());
  // With a description, the product is rewritten completely. Without one, an existing product
  // keeps its other elements, and a new one gets a lang-0 description, a version, and Uninstall
  // and InstallPath set to the name.
  if (layout.Described) {
    if (!product) product = softwares.append_child(layout.Name.c_str());
    WriteDescribedProduct(product, *layout.Described, layout.Version, packageList);
    if (!layout.Described->Captions.empty()) WriteDescribedCaptions(root, layout.Described->Captions);
  } else if (!product) {
    product = softwares.append_child(layout.Name.c_str());
    pugi::xml_node text = product.append_child("Description").append_child("Text");
    text.append_attribute("lang") = "0";
    const std::string& shown = layout.DisplayName.empty() ? layout.Name : layout.DisplayName;
    text.append_child(pugi::node_pcdata).set_value(shown.c_str());
    SetText(product.append_child("Version"), layout.Version);
    SetText(product.append_child("Uninstall"), layout.Name);
    SetText(product.append_child("InstallPath"), layout.Name);
  }
  // This runs in both branches, so an undescribed product that already existed gets its Files
  // element here if it had none.
  SetText(Child(product, "Version"), layout.Version);
  SetText(Child(Child(product, "Files"), "Package"), packageList);
  // Digests of every file of every package go into one list, in package order. Otherwise the first
  // child named kDigestsElement is removed.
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
  // Each chunk the printer hands over is appended in order.
  void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
  std::string Text;
};

}  // namespace

std::string CatalogueBytes(const pugi::xml_document& doc) {
  TextWriter out;
  doc.save(out, " ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  // A document that already starts with a declaration prints its own; otherwise a fixed UTF-8
  // declaration is put in front.
  const bool declared = doc.first_child().type() == pugi::node_declaration;
  std::string text = (declared ? "" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + out.Text;
  // The byte-order mark says "UTF-8" to every reader: an installer reads a
  // catalogue without one in its system's ANSI code page, which would turn
  // a name with a letter beyond ASCII into another remote path.
  std::string crlf = "\xEF\xBB\xBF";
  // This is only a capacity hint: one extra byte per 16 for CRs, plus three for the mark.
  crlf.reserve(text.size() + text.size() / 16 + 3);
  for (char c : text) {
    // Every LF, in markup and text alike, gets a CR before it, so "<a>\n" becomes "<a>\r\n".
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace vexl::publish
