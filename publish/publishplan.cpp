/*
 * Turns a product folder and the command-line options into a publish plan. ApplyDescription merges
 * a product description into PublishOptions, refusing options that disagree with it. ScanProduct
 * then reads every package's files into a ProductLayout, with parallel lists of local paths,
 * remote paths with MD5s, and install paths. ContentFolders names the remote folders whose
 * listings PlanPublish needs to choose uploads and to decide whether the catalogue changed. For a
 * signed publish, SignedStart picks the catalogue that may be edited, and KeptCopyPath says where
 * the last published one is kept.
 */
#include "publishplan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "signedform.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

namespace vexl::publish {
namespace {

namespace fs = std::filesystem;

// These conversions go through u8string, so the bytes are taken as UTF-8 rather than in the
// platform's narrow encoding.
fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string FolderOf(const std::string& remote) {
  // The folder keeps its trailing backslash: "A\B\c.exe" gives "A\B\", and a path with no
  // backslash gives an empty folder.
  const std::size_t cut = remote.rfind('\\');
  return cut == std::string::npos ? std::string() : remote.substr(0, cut + 1);
}

// Where a described package goes on the server: its remote folder, or a
// folder of its name in the product's folder beside the catalogue.
std::string RemoteFolderOf(const DescribedPackage& p, const std::string& catalogue, const std::string& element) {
  // Take catalogue "Soft\cat.xml", element App and package bin: the default is "Soft\App\bin\". A
  // given RemoteFolder is used as written, which may lack the trailing backslash.
  return p.RemoteFolder.Given() ? p.RemoteFolder.Text : FolderOf(catalogue) + element + "\\" + p.Name.Text + "\\";
}

// The files below a local folder, relative with "\" between parts, in a
// fixed (sorted) order; a file named skip at its top left out.
Expected<std::vector<std::string>> FilesBelow(const std::string& folder, const std::string& skip = {}) {
  std::error_code ec;
  if (!fs::is_directory(FsPath(folder), ec)) return Error::Fail("the product folder " + folder + " is not a folder");
  std::vector<std::string> files;
  fs::recursive_directory_iterator it(FsPath(folder), ec), end;
  // Every filesystem call here shares ec. An error still held in it after increment ends the loop,
  // and the check after the loop reports it.
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string relative = Utf8(fs::relative(it->path(), FsPath(folder), ec));
    std::replace(relative.begin(), relative.end(), '/', '\\');
    // SameText compares the whole relative path ignoring case, so only a file at the folder's top
    // can equal skip.
    if (!skip.empty() && SameText(relative, skip)) continue;
    files.push_back(relative);
  }
  if (ec) return Error::Fail("cannot list " + folder + ": " + ec.message());
  // Sorting makes the order of package files, and so of uploads, the same on every run whatever
  // order the directory listing gives.
  std::sort(files.begin(), files.end());
  return files;
}

// "NAME VERSION" of each product of a catalogue, for a maker to check.
std::string ProductsOf(std::string_view bytes) {
  pugi::xml_document doc;
  // The result only goes into messages, so an unreadable catalogue gives text instead of an error.
  if (!doc.load_buffer(bytes.data(), bytes.size())) return "none readable";
  std::string products;
  for (const pugi::xml_node p : doc.document_element().child("Softwares").children()) {
    if (p.type() != pugi::node_element) continue;
    if (!products.empty()) products += ", ";
    products += std::string(p.name()) + " " + p.child_value("Version");
  }
  return products.empty() ? "none" : products;
}

}  // namespace

Error ApplyDescription(PublishOptions& options, ProductDescription d) {
  const DescribedText& name = d.Name.at(0);
  const std::string describedAs = d.Where(d.ElementLine) + (d.ElementDerived ? ": name = " + name.Text +
                                                                                   " (element " + d.Element + ")"
                                                                             : ": element = " + d.Element);
  // A given --product passes when it equals the described name or makes the same element, as
  // "Notepad Plus" does for NotepadPlus.
  if (!options.Product.empty() && options.Product != name.Text && ElementNameOf(options.Product) != d.Element)
    return Error::Fail("--product " + options.Product + " contradicts " + describedAs +
                       ": leave --product out, or publish another product from another folder");
  if (options.Product.empty()) options.Product = name.Text;
  // A version may come from either place, but two different values are refused, and a version
  // given in neither place fails below.
  if (!options.Version.empty() && d.Version.Given() && options.Version != d.Version.Text)
    return Error::Fail("--version " + options.Version + " contradicts " + d.Where(d.Version.Line) + ": version = " +
                       d.Version.Text + ": give the version in one place");
  if (options.Version.empty()) options.Version = d.Version.Text;
  if (options.Version.empty())
    return Error::Fail(d.File + ": no version: give version = X.Y.Z in [product], or --version");
  // When both sides name packages, each --package must match a described one by name, by remote
  // folder (ignoring case) and by a source folder equal to its name. The counts must also agree.
  // The options' list is then cleared so that the description alone drives ScanProduct.
  if (!options.Packages.empty() && !d.Packages.empty()) {
    const auto remoteOf = [&](const DescribedPackage& p) { return RemoteFolderOf(p, options.Catalogue, d.Element); };
    for (const auto& package : options.Packages) {
      const std::string& packageName = package.first;
      const std::string& remote = package.second;
      const std::string folder = remote.back() == '\\' ? remote : remote + "\\";
      const auto same = std::find_if(d.Packages.begin(), d.Packages.end(),
                                     [&](const DescribedPackage& p) { return p.Name.Text == packageName; });
      if (same == d.Packages.end())
        return Error::Fail("--package " + packageName + "=" + remote + " contradicts " + d.File +
                           ": it describes no package " + packageName + " (its packages come from its [package] "
                           "sections: leave --package out)");
      // The folder must equal the name because a --package NAME=REMOTE reads from Dir's subfolder
      // NAME, as ScanProduct does. A described package read from another folder therefore cannot
      // be the same package.
      if (!SameText(remoteOf(*same), folder) || same->Folder.Text != packageName)
        return Error::Fail("--package " + packageName + "=" + remote + " contradicts " + d.Where(same->Line) +
                           ": [package] " + packageName + " goes to " + remoteOf(*same) + " from the folder " +
                           same->Folder.Text + ": leave --package out");
    }
    // Every option has matched by now, so a different count means the description has packages the
    // options leave out, or an option is repeated.
    if (options.Packages.size() != d.Packages.size())
      return Error::Fail("--package names " + std::to_string(options.Packages.size()) + " packages, and " + d.File +
                         " describes " + std::to_string(d.Packages.size()) + ": leave --package out");
    options.Packages.clear();
  }
  // Each described package is a folder of Dir.
  for (const DescribedPackage& p : d.Packages) {
    std::string folder = p.Folder.Text;
    std::replace(folder.begin(), folder.end(), '\\', kPathDelim);
    // This is skipped when Dir is empty. The error points at the folder's line when one was given,
    // otherwise at the package's section.
    if (!options.Dir.empty() && !DirectoryExists(options.Dir + kPathDelim + folder))
      return Error::Fail(d.Where(p.Folder.Given() ? p.Folder.Line : p.Line) + ": the package " + p.Name.Text +
                         " is read from " + options.Dir + kPathDelim + folder + ", which is not a folder");
  }
  // The description is stored only once every check passes. Product and Version may already be
  // filled when a later check fails.
  options.Description = std::move(d);
  return Error::Ok();
}

Expected<ScannedProduct> ScanProduct(const PublishOptions& options) {
  // One package: its element name, the folder it is read from (empty: all
  // of Dir), its remote folder and its folder below the install folder.
  struct Source {
    std::string Name, Folder, Remote, Local;
  };
  const ProductDescription* described = options.Description ? &*options.Description : nullptr;
  const std::string element = described ? described->Element : ElementNameOf(options.Product);
  if (element.empty())
    return Error::Fail("the product name \"" + options.Product + "\" makes no element name (it holds no ASCII letter "
                       "or digit): give --product an element name, and the name in a description (" +
                       std::string(kDescriptionFile) + ")");
  std::vector<Source> packages;
  // Described packages come first. A --package reads from the Dir subfolder of its own name and
  // has no install subfolder.
  if (described && !described->Packages.empty()) {
    for (const DescribedPackage& p : described->Packages)
      packages.push_back(
          {p.Name.Text, p.Folder.Text, RemoteFolderOf(p, options.Catalogue, element), p.InstallSubfolder.Text});
  } else {
    for (const auto& [name, remote] : options.Packages) packages.push_back({name, name, remote, {}});
  }
  // With no packages anywhere, all of Dir is one package named after the element, sent to the
  // catalogue's folder plus element; "Soft\cat.xml" and App give "Soft\App\". The description file
  // is skipped only in this case.
  const bool whole = packages.empty();
  if (whole) packages.push_back({element, {}, FolderOf(options.Catalogue) + element + "\\", {}});
  ScannedProduct scanned;
  scanned.Layout.Name = element;
  scanned.Layout.DisplayName = described ? std::string() : options.Product;
  scanned.Layout.Version = options.Version;
  scanned.Layout.WithDigests = options.Key.has_value();
  if (described) scanned.Layout.Described = *described;
  for (auto [name, folder, remote, installSub] : packages) {
    if (!remote.empty() && remote.back() != '\\') remote += '\\';
    std::replace(folder.begin(), folder.end(), '\\', kPathDelim);
    const std::string local = folder.empty() ? options.Dir : options.Dir + kPathDelim + folder;
    Expected<std::vector<std::string>> files = FilesBelow(local, whole ? kDescriptionFile : "");
    if (!files) return files.error();
    if (files->empty()) return Error::Fail("the package folder " + local + " holds no file");
    PackageLayout package{name, remote, {}, installSub};
    for (const std::string& relative : *files) {
      std::string path = local + kPathDelim + relative;
      // Only the part after local is converted, so the backslashes of relative become kPathDelim
      // while Dir stays as given.
      std::replace(path.begin() + std::ptrdiff_t(local.size()), path.end(), '\\', kPathDelim);
      Expected<std::string> bytes = ReadFileBytes(path);
      if (!bytes) return bytes.error();
      package.Files.push_back(MakePackageFile(remote, relative, *bytes));
      // LocalPaths, Files and Installed grow together, one entry per file, so index i names the
      // same file in each. PlanPublish relies on this to pair a remote path with its local file.
      scanned.LocalPaths.push_back(path);
      scanned.Files.push_back({package.Files.back().Digest.Path, bytes->size(), MD5Hex(*bytes)});
      scanned.Installed.push_back(InstalledPath(installSub, relative));
    }
    scanned.Layout.Packages.push_back(std::move(package));
  }
  if (Error e = CheckProductLayout(scanned.Layout); !e.ok()) return e;
  return scanned;
}

std::vector<std::string> ContentFolders(const ScannedProduct& scanned) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  // Folders are deduplicated ignoring case, kept in first-seen order and with the case of the
  // first file that named them.
  for (const LocalFile& f : scanned.Files)
    if (seen.insert(UpperAscii(FolderOf(f.Remote))).second) folders.push_back(FolderOf(f.Remote));
  return folders;
}

Expected<PublishPlan> PlanPublish(const PublishOptions& options, const ScannedProduct& scanned,
                                  std::string_view current,
                                  const std::map<std::string, std::map<std::string, RemoteCopy>>& listings) {
  pugi::xml_document doc;
  std::string servedUnsigned;
  if (!current.empty()) {
    Expected<std::string> unsignedBytes = UnsignedBytes(current);
    if (!unsignedBytes) return unsignedBytes.error().Context("the served catalogue " + options.Catalogue);
    servedUnsigned = *unsignedBytes;
    // Declarations and comments are parsed as nodes, so they stay in the document that is edited
    // and written back.
    const pugi::xml_parse_result parsed = doc.load_buffer(unsignedBytes->data(), unsignedBytes->size(),
                                                          pugi::parse_default | pugi::parse_declaration |
                                                              pugi::parse_comments);
    if (!parsed)
      return Error::Fail("the served catalogue " + options.Catalogue + " is not well-formed XML: " +
                         parsed.description() + " at byte " + std::to_string(parsed.offset));
  }
  if (Error e = UpdateCatalogue(doc, scanned.Layout); !e.ok()) return e;
  PublishPlan plan;
  plan.CatalogueBytes = CatalogueBytes(doc);
  // A signature differs on every signing: the content is compared, and a
  // served catalogue counts as the same only when it is signed by this key
  // or, without a key, not signed.
  const bool servedSigned = servedUnsigned.size() != current.size();
  // With a key, identical content still counts as changed unless the served bytes verify with this
  // key. Without a key, identical content counts as changed when the served catalogue was signed,
  // so the unsigned form replaces it.
  plan.CatalogueChanged = current.empty() || plan.CatalogueBytes != servedUnsigned ||
                          (options.Key ? !VerifyCatalogue(current, options.Key->Public).ok() : servedSigned);
  if (options.Key) {
    Expected<std::string> signedBytes = SignCatalogue(plan.CatalogueBytes, *options.Key);
    if (!signedBytes) return signedBytes.error();
    plan.CatalogueBytes = std::move(*signedBytes);
  }
  std::set<std::string> changed;
  for (const LocalFile& f : ChangedFiles(scanned.Files, listings)) changed.insert(UpperAscii(f.Remote));
  // Two files with the same bytes and name share their remote path: it
  // goes up once.
  for (std::size_t i = 0; i < scanned.Files.size(); ++i)
    if (changed.erase(UpperAscii(scanned.Files[i].Remote)) > 0)
      plan.Uploads.push_back({scanned.LocalPaths[i], scanned.Files[i].Remote});
  plan.Catalogue = options.Catalogue;
  return plan;
}

Expected<std::string> SignedStart(const std::string& catalogue, std::string_view served,
                                  const std::optional<std::string>& kept, const std::string& keptPath,
                                  const signing::PublicKey& key, bool fromServed) {
  const std::string named = "the served catalogue " + catalogue;
  const std::string restore = "; the last catalogue published from here is kept in " + keptPath +
                              " (vexl put " + keptPath + " " + catalogue + " serves it again)";
  // A kept copy must verify on its own. It is used outright when nothing is served or the server
  // holds exactly its bytes.
  if (kept) {
    if (Error e = VerifyCatalogue(*kept, key); !e.ok())
      return Error::Fail("the kept copy " + keptPath + " of " + catalogue +
                         " does not verify with the maker's key: " + e.Message() +
                         " (restore it, or remove it to publish from what the server holds)");
    if (served.empty() || served == *kept) return *kept;
  }
  if (served.empty()) return std::string();
  if (Error e = VerifyCatalogue(served, key); !e.ok()) {
    // One that carries no signature at all may be signed once, on purpose:
    // a catalogue published before its maker signed.
    if (served.find("<Signature") == std::string_view::npos) {
      if (fromServed) return std::string(served);
      return Error::Fail(named + " carries no signature: a signed publish would sign all of it as the maker's (its "
                         "products: " + ProductsOf(served) + "). Check it (vexl cat " + catalogue +
                         ") and run again with --from-served to sign it" + (kept ? restore : std::string()));
    }
    return Error::Fail(named + " does not verify with the maker's key, so this signed publish will not edit it: " +
                       e.Message() + (kept ? restore : std::string()));
  }
  // A verifying served catalogue is taken when nothing is kept or fromServed is set. With a
  // differing kept copy it is refused.
  if (!kept || fromServed) return std::string(served);
  return Error::Fail(named + " is signed with the maker's key but is not the catalogue last published from here: "
                     "an older catalogue served again, or a publish from another copy of the key. Run again with "
                     "--from-served to edit the served one (its products: " + ProductsOf(served) + ")" + restore);
}

std::string KeptCopyPath(const std::string& keyFile, const std::string& host, std::uint16_t port,
                         const std::string& catalogue) {
  // Any character other than an ASCII letter, a digit, a dot or a dash becomes an underscore, so
  // host "::1" on port 21 gives "__1-21".
  std::string readable = host + "-" + std::to_string(port);
  for (char& c : readable)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  // The hash covers the exact host and port and the upper-cased catalogue. Catalogue names that
  // differ only in case share a file, while hosts that become the same readable text still get
  // different names.
  const std::string who = host + ":" + std::to_string(port) + "\n" + UpperAscii(catalogue);
  return keyFile + ".kept" + kPathDelim + readable + "-" + SHA256Hex(who).substr(0, 16) + ".xml";
}

}  // namespace vexl::publish
