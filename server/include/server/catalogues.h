// The setup catalogues a server serves, read as the installer reads them
// (setup/catalogue.h, engine/filelist.h): their products, versions and
// whether they are signed, and the remote files each product's install
// fetches. The status page shows them and the install count (tally.h)
// recognises a run by them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/store.h"
#include "vexl/error.h"

namespace vexl {

struct CatalogueProduct {
  std::string Element;       // the product's element name in Softwares
  std::string Name;          // its Description (language 1033, else the one with lang 0)
  std::string Version;
  std::string Architecture;
  bool Digests = false;      // the catalogue lists its files' digests (a signed publish)
  // Remote paths as a download names them (relative to the root, "\"
  // between parts, A to Z lower-cased): the files of its packages and
  // Files/Needs without wildcards, which a first install fetches all of.
  std::vector<std::string> Files;
  // Entries with wildcards and Files/Exists, which it fetches some of.
  std::vector<std::string> Masks;
  bool Names(std::string_view remote) const;  // remote in the same form
};

struct Catalogue {
  std::string Path;  // relative to the root, "\" between parts, as the event log names it
  bool Signed = false;
  std::vector<CatalogueProduct> Products;
};

// The form in which catalogue entries and logged downloads are compared:
// "/" as "\", no leading "\", A to Z lower-cased.
std::string RemoteKey(std::string_view remote);

// Reads a catalogue's bytes (UTF-8 or UTF-16 by its byte-order mark, else
// the ANSI code page, as the installer does). Fails when it is no XML or
// its root has no Softwares element.
Expected<Catalogue> ReadCatalogue(std::string_view bytes, const std::string& path);

// The catalogues below a root: every file whose name ends in ".xml" (any
// letter case) that reads as a catalogue, found by a walk of the served
// tree (no link out of the root, the meta folder never) that stops after
// kMaxEntries entries. Between walks each file found is looked at again at
// every call (a publish replaces a catalogue: the next call reads the new
// one); a file is read again only when its size, time or inode changed.
class CatalogueShelf {
 public:
  static constexpr std::size_t kMaxEntries = 50000;
  static constexpr std::size_t kMaxDepth = 12;
  static constexpr std::uint64_t kMaxCatalogueBytes = 16u << 20;

  explicit CatalogueShelf(const FileStore& store) : FStore(store) {}
  // The catalogues, walking the tree again when the last walk is older
  // than maxAge, else looking at the files found again. Any thread.
  std::vector<Catalogue> Current(std::chrono::seconds maxAge);
  // True when the last walk stopped at kMaxEntries.
  bool Truncated() const;

 private:
  struct Known {
    std::uint64_t Size = 0;
    std::uint32_t Age = 0;
    std::int64_t Inode = 0;
    bool IsCatalogue = false;
    Catalogue Read;
  };
  void Walk();
  // The file as it stands now: from known when unchanged, else read; false
  // when it is gone or cannot be read.
  bool Look(const std::string& relative, const Known* known, Known& out) const;

  const FileStore& FStore;
  mutable std::mutex FLock;
  std::chrono::steady_clock::time_point FWalked{};
  bool FEverWalked = false;
  bool FTruncated = false;
  std::map<std::string, Known> FKnown;  // by relative path
};

}  // namespace vexl
