// What an installation owns, and the one way its files are deleted.
//
// An install writes into its uninstall record every file it placed (with
// size, SHA-256 and whether a file of that name was there before the
// product first placed it). The uninstaller and an update's deletion of
// obsolete files delete only files on that list, and only while they are
// still what was placed:
//
//   on the list, Existed          never deleted (a shared file the product only replaced)
//   on the list, content differs  left alone, with a line that says so
//   on the list, content placed   deleted (closing the programs that hold it)
//   link, junction, folder        left alone, with a line that says why
//
// A record written before the list owns what its entries name below the
// install folder (no rooted folder, no %NAME% word, no ".."), never the
// installer's own files, whatever a wildcard matches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "record.h"

namespace vexl::engine {

// The names of the installer's own files in the install folder; no
// product entry places or deletes them.
inline constexpr const char* kInstallerFileNames[] = {"Uninstall.xml", "Uninstall.exe", "Setup.log",
                                                      "Setup.journal", "Setup.journal.new", "Setup.journal.unread"};
// The hidden folder in the install folder where the product keeps the
// files that were there before it placed its own under their names.
inline constexpr char kOriginalsFolder[] = "Setup.originals";

// Where the product keeps the file that is at local (inside the install
// folder) before it places its own: below its originals folder, under the
// path relative to the install folder. A shared file outside the folder is
// not kept: it stays the product's, and the uninstall leaves it.
std::string OriginalPathFor(const std::string& local, const std::string& installDir);

// True when a path relative to the install folder ("\" or the local
// delimiter between folders) names one of the installer's own files, a
// backup or staging file of a run, or a kept original.
bool IsInstallerFile(const std::string& relative);

// A local path in the record's form: relative to installDir ("\" between
// folders) when it lies below it, else the whole path.
std::string RecordPathOf(const std::string& local, const std::string& installDir);
// The local path of a record path.
std::string LocalPathOf(const std::string& recordPath, const std::string& installDir);

// The files a previous installation owns: the record's list, or, for a
// record written before the list, the files its entries name below the
// install folder (found on disk, sizes and digests unknown). Never the
// installer's own files nor runningInstaller (a local path). A record that
// is not trusted owns nothing outside the install folder: those entries
// are left out, their paths added to left when given.
std::vector<TPlacedFile> OwnedFiles(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record,
                                    const std::string& installDir, const std::string& runningInstaller = {},
                                    std::vector<std::string>* left = nullptr);

// The entry of a path in a list (ignoring the letter case of A-Z), or none:
// one linear search (a look-up per entry of a long list keys the paths by
// UpperAscii in a set instead).
const TPlacedFile* FindPlaced(const std::vector<TPlacedFile>& files, const std::string& path);

enum class RemovalOutcome {
  Deleted,
  Missing,  // nothing there
  Changed,  // its content is not what was placed
  Refused,  // not a regular file, or reached through a link (Why says which)
  Held,     // still there after its holders were closed
};
struct TRemovalOutcome {
  RemovalOutcome Outcome;
  std::string Why;
};

// Deletes an owned file at path when it is a regular file (no link or
// junction on the way below base; base may be empty) whose size and
// SHA-256 are still those of entry (when known), checked and deleted on one
// handle. When the file cannot be opened or deleted, closeHolders is called
// once and it is tried again. With needContent, an entry whose content is
// unknown is refused (a record that is not protected names no file it
// cannot describe).
TRemovalOutcome RemoveOwnedFile(const std::string& path, const std::string& base, const TPlacedFile& entry,
                                const std::function<void(const std::string&)>& closeHolders,
                                bool needContent = false);

// Puts back the file that was there before the product (entry.Original,
// kept in the product's originals folder) at path, when the product's copy
// is still the placed one and the original is still what was kept: the
// product's copy deleted, the original renamed back, each checked on its
// own handle. Deleted: the original is back. Changed: the product's copy
// changed, both stay. Refused: the original is not what was kept (or is no
// file), the product's copy was deleted and the original stays where it is.
TRemovalOutcome RestoreOriginal(const std::string& path, const std::string& base, const TPlacedFile& entry,
                                const std::string& installDir,
                                const std::function<void(const std::string&)>& closeHolders);

// The size and SHA-256 of a local file; an error when it cannot be read.
Expected<TPlacedFile> DescribeFile(const std::string& path);

}  // namespace vexl::engine
