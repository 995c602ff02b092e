#include "publishplan.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "signedform.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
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
  // With a key, publish signs what it edits: a served catalogue that this
  // key did not sign (someone else's edit, another key's, or none) would
  // come back signed, whatever was put into it. Only a catalogue that does
  // not exist yet may be started.
  if (options.Key && !current.empty())
    if (Error e = VerifyCatalogue(current, options.Key->Public); !e.ok())
      return Error::Fail("the served catalogue " + options.Catalogue +
                         " does not verify with the maker's key, so this signed publish will not edit it: " +
                         e.Message());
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
  // (verified above) or, without a key, not signed.
  const bool servedSigned = servedUnsigned.size() != current.size();
  plan.CatalogueChanged =
      current.empty() || plan.CatalogueBytes != servedUnsigned || (!options.Key && servedSigned);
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

}  // namespace vexl::publish
