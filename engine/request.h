// The install request: the user's choice (a product of the catalogue, the
// text of the install-path edit) turned into the install folder, the list
// of files to ask the server for and the files of a previous installation
// that the new product no longer has.
//
//   previous Uninstall.xml ──> what it placed ──> files on disk = obsolete list
//   catalogue product ───────> file list + "Exists" entries
//        walk from the last entry to the first:
//          wildcard entry  ──> remote listing, one entry per newer file
//          "Exists" entry  ──> dropped when its file is not installed
//          every local path found is taken off the obsolete list
//
// The listing is data handed in, so that the request runs without a server.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "journal.h"
#include "record.h"
#include "vexl/error.h"

namespace vexl::engine {

// The install folder from the edit's text: "%ProgramPath%" (any letter
// case) becomes the program-files folder, a path that names no root goes
// below it, a delimiter is appended and doubled delimiters become one.
std::string ResolveInstallDir(const std::string& editText, const std::string& programDir);

// The path-information lines of the remote files that match a mask; an
// error when the listing could not be had whole (it is never taken for "no
// files": the update would then delete every installed file it covers).
using RemoteLister = std::function<Expected<std::vector<std::string>>(const std::string& mask)>;

// With a maker's key: true when the local file is the one the maker signed
// for the remote path (its size and SHA-256). A local file that is not is
// fetched again, whatever the dates say.
using SignedLocalCheck = std::function<bool(const std::string& remote, const std::string& local)>;

// What an elevated run needs to judge what it finds in the folder: the
// trust store (none: the native build, which believes everything) and the
// closer of the programs that hold a file the recovery must touch.
struct TRequestTrust {
  TTrustStore* Store = nullptr;
  ProgramCloser Closer;
};

struct TInstallRequest {
  std::string InstallDir;                 // local form, ends with the delimiter
  std::vector<std::string> FileList;      // entries to ask the server for, in order, one per target
  std::vector<std::string> ObsoleteList;  // record paths (see placed.h) of owned files the product no longer has
  std::vector<TPlacedFile> Owned;         // what the previous installation placed (its record's list)
  bool Registered = false;                // the folder holds an uninstall record
  bool RegistrationPending = false;       // a killed run had passed its commit: register again
  std::int64_t InstallSize = 0;           // bytes of current files found by listings
  std::vector<std::string> Refused;       // why entries and listed names were refused, one line each
  std::vector<std::string> Recovered;     // what the recovery of a killed run did, one line each
  TTrust RecordTrust;                     // whether the previous record may be believed beyond the folder
  // Not empty: the request must not run, and this line says why (the
  // folder holds another product).
  std::string Refusal;
};

// Empty when the product of record may be replaced by product in its
// folder; otherwise the line that refuses it, naming the installed product.
// Another uninstall key is another product; where either names none,
// another element name is.
std::string OtherProductInFolder(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record,
                                 pugi::xml_node product, const std::string& installDir);

// Steps of the request after the install folder exists: the recovery of a
// run that was killed while placing, the previous record in it (an error
// when it cannot be read; a record of another product refuses the request),
// the product's list, the "Exists" entries and
// the wildcard expansion (an error when a listing fails), then one entry
// per target (of two entries for one local file the later is kept).
// runningInstaller (a local path) is never taken for a file of the product;
// with isSigned, a listed file is current only when it is also the signed one.
Expected<TInstallRequest> BuildInstallRequest(const setup::TCatalogueLookup& lookup, pugi::xml_node catalogueRoot,
                                              pugi::xml_node product, const std::string& installDir,
                                              const RemoteLister& list, const std::string& runningInstaller = {},
                                              const SignedLocalCheck& isSigned = {}, const TRequestTrust& trust = {});

}  // namespace vexl::engine
