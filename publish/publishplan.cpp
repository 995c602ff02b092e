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

fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string FolderOf(const std::string& remote) {
  const std::size_t cut = remote.rfind('\\');
  return cut == std::string::npos ? std::string() : remote.substr(0, cut + 1);
}

// The files below a local folder, relative with "\" between parts, in a
// fixed (sorted) order.
Expected<std::vector<std::string>> FilesBelow(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(FsPath(folder), ec)) return Error::Fail("the product folder " + folder + " is not a folder");
  std::vector<std::string> files;
  fs::recursive_directory_iterator it(FsPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string relative = Utf8(fs::relative(it->path(), FsPath(folder), ec));
    std::replace(relative.begin(), relative.end(), '/', '\\');
    files.push_back(relative);
  }
  if (ec) return Error::Fail("cannot list " + folder + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// "NAME VERSION" of each product of a catalogue, for a maker to check.
std::string ProductsOf(std::string_view bytes) {
  pugi::xml_document doc;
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

Expected<ScannedProduct> ScanProduct(const PublishOptions& options) {
  std::vector<std::pair<std::string, std::string>> packages = options.Packages;
  const bool whole = packages.empty();
  if (whole) packages.push_back({options.Product, FolderOf(options.Catalogue) + options.Product + "\\"});
  ScannedProduct scanned;
  scanned.Layout.Name = options.Product;
  scanned.Layout.Version = options.Version;
  scanned.Layout.WithDigests = options.Key.has_value();
  for (auto [name, remote] : packages) {
    if (!remote.empty() && remote.back() != '\\') remote += '\\';
    const std::string local = whole ? options.Dir : options.Dir + kPathDelim + name;
    Expected<std::vector<std::string>> files = FilesBelow(local);
    if (!files) return files.error();
    if (files->empty()) return Error::Fail("the package folder " + local + " holds no file");
    PackageLayout package{name, remote, {}};
    for (const std::string& relative : *files) {
      std::string path = local + kPathDelim + relative;
      std::replace(path.begin() + std::ptrdiff_t(local.size()), path.end(), '\\', kPathDelim);
      Expected<std::string> bytes = ReadFileBytes(path);
      if (!bytes) return bytes.error();
      package.Files.push_back(MakePackageFile(remote, relative, *bytes));
      scanned.LocalPaths.push_back(path);
      scanned.Files.push_back({package.Files.back().Digest.Path, bytes->size(), MD5Hex(*bytes)});
    }
    scanned.Layout.Packages.push_back(std::move(package));
  }
  if (Error e = CheckProductLayout(scanned.Layout); !e.ok()) return e;
  return scanned;
}

std::vector<std::string> ContentFolders(const ScannedProduct& scanned) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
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
  if (!kept || fromServed) return std::string(served);
  return Error::Fail(named + " is signed with the maker's key but is not the catalogue last published from here: "
                     "an older catalogue served again, or a publish from another copy of the key. Run again with "
                     "--from-served to edit the served one (its products: " + ProductsOf(served) + ")" + restore);
}

std::string KeptCopyPath(const std::string& keyFile, const std::string& host, std::uint16_t port,
                         const std::string& catalogue) {
  std::string readable = host + "-" + std::to_string(port);
  for (char& c : readable)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  const std::string who = host + ":" + std::to_string(port) + "\n" + UpperAscii(catalogue);
  return keyFile + ".kept" + kPathDelim + readable + "-" + SHA256Hex(who).substr(0, 16) + ".xml";
}

}  // namespace vexl::publish
