// A publish as data: the product folder read, the catalogue edited and
// (with a key) signed, and the steps that make the new version visible at
// once:
//
//   1 summed      each content folder that the new catalogue names
//   2 upload      each file whose content folder lacks it (size and MD5),
//                 at the chosen compression level: names no installer
//                 reads yet (a missing folder is made first)
//   3 upload      the new catalogue over the old one: the server receives
//                 it under a staging name and renames it over the old one
//                 once it is complete, the one step that switches
//                 installers from the old product to the new one
//
// A publish that breaks before step 3 (or is told to stop there) leaves the
// old catalogue served with all its files; run again, it sends only what is
// still missing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogueedit.h"
#include "changes.h"
#include "vexl/error.h"
#include "vexl/signing.h"

namespace vexl::publish {

struct PublishOptions {
  std::string Dir;        // the product folder (local, UTF-8)
  std::string Catalogue;  // remote path of the catalogue, "\" between parts
  // The product's element name in the catalogue, or a name it is made of
  // (ElementNameOf: "Notepad Plus" is NotepadPlus); a new product element
  // shows this name in the product list.
  std::string Product;
  std::string Version;
  // NAME=REMOTE-FOLDER: the subfolder NAME of Dir goes to REMOTE-FOLDER.
  // None: all of Dir is one package named after the product, below the
  // catalogue's folder in a folder of the product's name.
  std::vector<std::pair<std::string, std::string>> Packages;
  std::optional<signing::KeyPair> Key;
  // The product's description (Dir's kDescriptionFile): the product is
  // written from it, its packages are the ones it describes.
  std::optional<ProductDescription> Description;
};

// A publish with a description: what the command line leaves out (the
// product, the version, the packages) taken from it; a --product given
// must be the description's name, its element or a name that makes it. An option that says
// otherwise than the description is an error naming both; so is a
// version given nowhere, and a described package whose folder Dir lacks.
Error ApplyDescription(PublishOptions& options, ProductDescription description);

// The product folder read: every file of each package with its digests.
// The description file at the top of Dir is none of them. What a
// description names among the files (shortcut targets, the icon, service
// programs) is CheckDescribedFiles' to check, with Installed.
struct ScannedProduct {
  ProductLayout Layout;
  std::vector<std::string> LocalPaths;  // per file, in the order of Layout's files
  std::vector<LocalFile> Files;         // remote path, size, MD5; same order
  std::vector<std::string> Installed;   // per file, its path below the install folder
};
Expected<ScannedProduct> ScanProduct(const PublishOptions& options);

// The remote content folders whose summed listings the plan needs.
std::vector<std::string> ContentFolders(const ScannedProduct& scanned);

struct PublishUpload {
  std::string Local;
  std::string Remote;
};
struct PublishPlan {
  std::vector<PublishUpload> Uploads;  // the files that travel, in order
  std::string CatalogueBytes;          // the new catalogue, signed with a key
  std::string Catalogue;               // where it goes: over the served one
  // False when the served catalogue says the same already (apart from its
  // signature): it need not travel.
  bool CatalogueChanged = true;
};
// current: the catalogue this publish edits (empty when there is none);
// listings: the summed listing of each content folder (ContentFolders).
// With a key the result is signed; which catalogue may be edited is
// SignedStart's decision, made before.
Expected<PublishPlan> PlanPublish(const PublishOptions& options, const ScannedProduct& scanned,
                                  std::string_view current,
                                  const std::map<std::string, std::map<std::string, RemoteCopy>>& listings);

// A signed publish signs everything in the catalogue it edits, so it edits
// only what the maker signed: the copy it kept of the last catalogue it
// published (the kept copy) or a served catalogue that verifies with the
// key. The catalogue to edit, or why not (the error names the catalogue):
//   - nothing served: the kept copy (the catalogue was removed: what the
//     maker last published comes back), or a new catalogue when none is
//     kept;
//   - served bytes equal to the kept copy: those;
//   - a served catalogue with a signature that does not verify with the
//     key (edited by someone without it, or another key's): refused;
//   - without a kept copy, a served one that verifies: that one (the first
//     signed publish from this copy of the key);
//   - a served one that verifies but is not the kept copy (an older
//     catalogue served back, or a publish from another copy of the key),
//     or one that carries no signature at all: refused, unless the maker
//     says fromServed after checking it (a teammate's publish; the first
//     signing of an unsigned catalogue).
// A kept copy that does not verify itself is refused too.
// served: the served bytes, empty when none is served; kept: the kept
// copy's bytes when there is one; keptPath: where it is, for the messages.
Expected<std::string> SignedStart(const std::string& catalogue, std::string_view served,
                                  const std::optional<std::string>& kept, const std::string& keptPath,
                                  const signing::PublicKey& key, bool fromServed);

// Where the kept copy of a catalogue is: a file in the folder KEYFILE.kept
// beside the private key, one per server and catalogue (a catalogue's
// name counts without regard to case, as on the server).
std::string KeptCopyPath(const std::string& keyFile, const std::string& host, std::uint16_t port,
                         const std::string& catalogue);

}  // namespace vexl::publish
