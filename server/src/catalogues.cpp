// The catalogues a server serves, read as the installer reads them.
#include "server/catalogues.h"

#include <pugixml.hpp>

#include <algorithm>
#include <set>

#include "catalogue.h"
#include "filelist.h"
#include "server/paths.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl {

// Lowercases ASCII, turns slashes into backslashes and strips leading backslashes, so
// "/Tools/A.EXE" becomes "tools\a.exe"; Files and Masks hold keys in this form.
std::string RemoteKey(std::string_view remote) {
  std::string key = LowerAscii(remote);
  std::replace(key.begin(), key.end(), '/', '\\');
  while (!key.empty() && key.front() == '\\') key.erase(0, 1);
  return key;
}

// Expects remote already in RemoteKey form; the binary search needs Files sorted, which
// ReadCatalogue gets by filling it from a std::set.
bool CatalogueProduct::Names(std::string_view remote) const {
  const std::string key(remote);
  if (std::binary_search(Files.begin(), Files.end(), key)) return true;
  for (const std::string& mask : Masks) {
    const std::size_t slash = mask.rfind('\\');
    const std::string folder = slash == std::string::npos ? std::string() : mask.substr(0, slash + 1);
    if (key.size() <= folder.size() || key.compare(0, folder.size(), folder) != 0) continue;
    const std::string name = key.substr(folder.size());
    if (name.find('\\') == std::string::npos && MatchesMask(name, mask.substr(folder.size()))) return true;
  }
  return false;
}

// Signed records only whether the root has a Signature element, and every element child of
// Softwares becomes a product, even one that names no files.
Expected<Catalogue> ReadCatalogue(std::string_view bytes, const std::string& path) {
  const std::string text = setup::DecodeCatalogueText(bytes);
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Error::Fail(path + " is no well-formed XML: " + parsed.description());
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node softwares = root.child("Softwares");
  if (!softwares) return Error::Fail(path + " is no setup catalogue (no Softwares element)");
  const setup::TCatalogueLookup lookup(1033, true);
  Catalogue c;
  c.Path = path;
  c.Signed = bool(root.child("Signature"));
  for (pugi::xml_node p = softwares.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element) continue;
    CatalogueProduct product;
    product.Element = p.name();
    product.Name = lookup.GetNodeValue(p, "Description", true);
    product.Version = lookup.GetNodeValue(p, "Version", false);
    product.Architecture = lookup.GetNodeValue(p, "Architecture", false);
    product.Digests = bool(p.child("Digests"));
    std::set<std::string> files, masks;
    // Package entries with wildcards become masks and the rest exact files, while every
    // Files/Exists entry is taken as a mask; the sets drop duplicates and empty keys are skipped.
    for (const std::string& entry : engine::LoadPackageFiles(lookup, root, p)) {
      const std::string remote = RemoteKey(engine::EntryRemotePath(entry));
      if (remote.empty()) continue;
      (engine::HasWildcard(remote) ? masks : files).insert(remote);
    }
    for (const std::string& entry : engine::ReadNodeList(lookup, p, "Files/Exists")) {
      const std::string remote = RemoteKey(engine::EntryRemotePath(entry));
      if (!remote.empty()) masks.insert(remote);
    }
    product.Files.assign(files.begin(), files.end());
    product.Masks.assign(masks.begin(), masks.end());
    c.Products.push_back(std::move(product));
  }
  return c;
}

// Holds FLock throughout. Between full walks only the known paths are looked at again, dropping
// any that can no longer be read, so a new catalogue appears only after the next walk, once maxAge
// has passed.
std::vector<Catalogue> CatalogueShelf::Current(std::chrono::seconds maxAge) {
  std::lock_guard lock(FLock);
  if (!FEverWalked || std::chrono::steady_clock::now() - FWalked >= maxAge) {
    Walk();
  } else {
    for (auto it = FKnown.begin(); it != FKnown.end();) {
      Known now;
      if (!Look(it->first, &it->second, now)) {
        it = FKnown.erase(it);
        continue;
      }
      it->second = std::move(now);
      ++it;
    }
  }
  std::vector<Catalogue> out;
  for (const auto& [path, known] : FKnown)
    if (known.IsCatalogue) out.push_back(known.Read);
  return out;
}

bool CatalogueShelf::Truncated() const {
  std::lock_guard lock(FLock);
  return FTruncated;
}

// Runs with FLock held by Current. Walks depth first from the root, skipping any folder whose
// identity was already entered; after kMaxEntries entries in all it sets FTruncated and stops, and
// folders at kMaxDepth are not entered.
void CatalogueShelf::Walk() {
  FEverWalked = true;
  FWalked = std::chrono::steady_clock::now();
  FTruncated = false;
  std::map<std::string, Known> found;
  std::set<FileIdentity> entered;
  std::size_t entries = 0;
  // Folders to walk, with their depth; a folder reached twice (through a
  // link inside the root) is walked once.
  std::vector<std::pair<std::string, std::size_t>> folders{{"", 0}};
  while (!folders.empty() && !FTruncated) {
    const auto [folder, depth] = folders.back();
    folders.pop_back();
    const Expected<FileIdentity> id = FStore.Identity(folder);
    if (!id || !entered.insert(*id).second) continue;
    const Expected<std::vector<TQXPathInfo>> listed = FStore.List(folder, "*");
    if (!listed) continue;
    for (const TQXPathInfo& e : *listed) {
      if (++entries > kMaxEntries) {
        FTruncated = true;
        break;
      }
      if (!ServableName(e.Path) || IsWorkingName(e.Path)) continue;
      const std::string relative = JoinRelative(folder, e.Path);
      if (e.Attr & faDirectory) {
        if (depth + 1 < kMaxDepth) folders.emplace_back(relative, depth + 1);
        continue;
      }
      // Only names longer than the four-character .xml suffix, compared with SameText, are read.
      if (e.Path.size() < 5 || !SameText(std::string_view(e.Path).substr(e.Path.size() - 4), ".xml")) continue;
      const auto old = FKnown.find(relative);
      Known k;
      // Files whose Look fails are dropped, while files that are no catalogue stay with
      // IsCatalogue false, so they are not parsed again until they change.
      if (Look(relative, old == FKnown.end() ? nullptr : &old->second, k)) found[relative] = std::move(k);
    }
  }
  FKnown = std::move(found);
}

bool CatalogueShelf::Look(const std::string& relative, const Known* known, Known& out) const {
  const Expected<TQXPathInfo> info = FStore.Describe(relative);
  const Expected<FileIdentity> id = FStore.Identity(relative);
  if (!info || !id || (info->Attr & faDirectory) || info->Size > kMaxCatalogueBytes) return false;
  out.Size = info->Size;
  out.Age = info->Age;
  out.Inode = std::int64_t(id->Inode);
  // Same size, age and inode count as unchanged, and the earlier result, parsed or failed, is
  // reused without reading the file.
  if (known && known->Size == out.Size && known->Age == out.Age && known->Inode == out.Inode) {
    out = *known;
    return true;
  }
  OpenedFile file = FStore.OpenRead(relative);
  if (file.Result != OpenResult::Opened) return false;
  std::string bytes(std::size_t(file.File.Size()), '\0');
  const Expected<std::uint64_t> got = file.File.ReadAt(0, bytes.data(), bytes.size());
  if (!got) return false;
  // The read may return fewer bytes than the size, so the buffer is cut to what arrived.
  bytes.resize(std::size_t(*got));
  Expected<Catalogue> read = ReadCatalogue(bytes, RemoteFromRelative(relative));
  out.IsCatalogue = read.ok();
  if (read) out.Read = std::move(*read);
  return true;
}

}  // namespace vexl
