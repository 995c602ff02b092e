// A product's place in a setup catalogue, written by a publish: its
// packages and its product element, with every other product, caption and
// element of the catalogue kept as it was.
//
//   root
//     Packages / PACKAGE / Path    remote folder of the package ("\" at the end)
//                        / Files   "H\name;H\name|sub" (H: the content's
//                                  folder; the local folder is the file's
//                                  folder in the product folder)
//     Softwares / PRODUCT          found by its element name, else added
//                 Version          set
//                 Files / Package  the package names, ";"-separated
//                 Digests          the files' sizes and SHA-256 digests
//                                  (signed publishes), else taken out
// A new product element also gets a Description, Uninstall and InstallPath
// of its name. A product with a description (description.h) is written
// from it whole: every child of its element, in the order below, and the
// root's Captions when it describes captions:
//
//     Description Version Architecture Uninstall Publisher Icon InstallPath
//     StartFolder Reducel Sessions Files (Package Needs Exists) Registrys
//     Shortcuts Services Digests
//
// so that what the description no longer says leaves the catalogue too.
//
// Every file lies on the server in a folder named after its content (the
// first 16 hex digits of its SHA-256): a changed file gets a new remote
// path, which the served catalogue does not name yet, while an unchanged
// file keeps its path and never travels again. So the files of a new
// version go up first without touching what installers read, and the new
// catalogue replaces the old one in one rename: an installer sees the old
// product whole or the new one whole.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "description.h"
#include "digests.h"
#include "vexl/error.h"

namespace vexl::publish {

// One file of a package: its path below the package's local folder ("\"
// between parts) and the digest entry of its bytes.
struct PackageFile {
  std::string Relative;
  FileDigest Digest;  // Digest.Path is the remote path (RemotePathOf)
};

// The file's path below its package's remote folder: the content's folder
// and the file name ("3f2a...\\app.exe").
std::string ContentName(const std::string& relative, const std::string& sha256Hex);
// The package file for these bytes, its digest entry on its remote path.
PackageFile MakePackageFile(const std::string& remoteFolder, const std::string& relative, std::string_view bytes);

struct PackageLayout {
  std::string Name;          // element name below "Packages"
  std::string RemoteFolder;  // ends with "\"
  std::vector<PackageFile> Files;
  std::string LocalFolder;   // below the install folder; empty: the install folder
};

struct ProductLayout {
  std::string Name;         // element name below "Softwares"
  std::string DisplayName;  // a new product's Description; empty: Name
  std::string Version;      // numbers separated by "."
  std::vector<PackageLayout> Packages;
  bool WithDigests = false;
  // The product's description: its element is written from it whole.
  std::optional<ProductDescription> Described;
};

// Checks what goes into the catalogue: element names (letters, digits,
// "_", "-", "."; not starting with a digit, "-" or "."), a version of
// numbers separated by ".", remote folders ending in "\", file names
// without ";" or "|" (the list separators).
Error CheckProductLayout(const ProductLayout& layout);

// Writes the product into the document (a new document gets a root
// "Setup"). The package's file list names each file by its relative path,
// with its folder as the local folder.
Error UpdateCatalogue(pugi::xml_document& doc, const ProductLayout& layout);

// The catalogue's bytes as a publish writes them: UTF-8 with its byte-order
// mark and a declaration, CR LF line ends, ending with the root's end tag
// and a line end.
std::string CatalogueBytes(const pugi::xml_document& doc);

}  // namespace vexl::publish
