// The removal of an installed product: a plan of actions built from its
// uninstall record, then run in one pass in which every action is tried
// whatever became of the one before (nothing is undone).
//
//   remove service            last to first   stop it, then its own program with "/UNINSTALL /SILENT"
//   delete shortcut           first to last   in the Start-menu folder; on the desktop when asked
//   remove Start-menu folder  deepest first   ends at the first folder that stays; never the
//                                             one directly below Programs unless it is the folder
//   delete Uninstall.xml
//   delete file               record order    closing the programs that hold it, then once more
//   remove folder             deepest first   the folders of deleted files and those above
//                                             them inside the install folder, each when empty
//   delete registry value/key last to first   a key with its emptied parents, never a first level
//   remove run-as-administrator               the flag the install set on each program
//   delete uninstall entry                    only when the record names one
//
// The files are those the record's list says the product placed (see
// placed.h): one that was there before the product is never deleted, one
// whose content changed since is left with a line that says so. A record
// written before the list owns what its entries name below the install
// folder. The registry: a record with the list removes only the keys and
// values the product created, and walks up from a deleted key only over
// emptied keys it created; an older record's key walk stops at the first
// parent that holds values or sub-keys.
//
// A file that was there before the product, which the product kept in its
// originals folder, comes back in its place while the product's copy is the
// placed one; when the user changed that copy, both stay and a line says
// where the original is.
//
// A record that is not protected (not sealed by an administrator's run,
// trust.h) is believed only inside the install folder: its registry items,
// its rooted files and a service whose program lies elsewhere are left with
// a line each, its uninstall entry goes only when that entry names this
// folder, and a file it names without size and SHA-256 stays.
//
// What the uninstaller will not delete, whatever the record says:
//   - an entry whose local path climbs out of its folder through "..";
//   - a shortcut that does not point into the install folder;
//   - a shortcut whose caption is not a plain file name;
//   - a Start-menu folder that climbs out of the Programs folder;
//   - an uninstall entry or service name that holds "\" or "/" (another key);
//   - anything but a regular file: a link, a junction, a folder, or a file
//     reached through a linked or junctioned folder below its base.
// Refusals become lines of the result, so that the user sees them.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "record.h"
#include "vexl/error.h"

namespace vexl::engine {

enum class RemovalKind {
  RemoveService,
  DeleteShortcut,
  RemoveStartFolder,
  DeleteRecord,
  DeleteFile,
  RemoveFolder,
  DeleteRegistryValue,
  DeleteRegistryKey,
  RemoveRunAsAdmin,
  DeleteUninstallEntry,
};

struct TRemoval {
  RemovalKind Kind;
  // RemoveService: the service name; DeleteShortcut, RemoveStartFolder,
  // DeleteRecord, DeleteFile, RemoveFolder: a local path; registry: the key
  // path; DeleteUninstallEntry: the entry's key name.
  std::string Subject;
  // RemoveService: the service's program as the record names it (expanded
  // against the install folder); DeleteFile: the path as the record names
  // it (for the result line); DeleteShortcut, DeleteFile: the folder below
  // which no link may lie (empty for a file with an absolute local folder);
  // DeleteRegistryValue: the value name.
  // DeleteRegistryKey: the highest key up to which the emptied parents may
  // go (empty: the walk of an older record, over parents left empty).
  std::string Detail;
  std::string Base;
  bool CurrentUser = false;  // registry: HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE
  TPlacedFile Placed;        // DeleteFile: the file as it was placed
  // The record is not protected: DeleteFile: no file without its content;
  // RemoveService: only a service whose program lies below Base;
  // DeleteUninstallEntry: only an entry whose "InstallPath" is Base.
  bool Untrusted = false;

  friend bool operator==(const TRemoval&, const TRemoval&) = default;
};
// "delete file /x/App/a.dll", "remove service Svc", ... for logs and tests.
std::string Describe(const TRemoval& removal);

struct TUninstallInput {
  std::string InstallDir;     // local path, ending with the delimiter
  std::string ProgramsDir;    // Start-menu Programs folder, ending with the delimiter
  std::string DesktopDir;     // desktop folder, ending with the delimiter
  std::string StartFolder;    // the Start-menu folder below ProgramsDir ("\" between folders)
  std::string UninstallKey;   // name of the Windows uninstall entry, empty for none
  // The installer's own files in the install folder that no record entry
  // names: the record itself, the run's log.
  std::vector<std::string> OwnFiles = {"Uninstall.xml"};
  // The files the product owns (OwnedFiles of its record).
  std::vector<TPlacedFile> InstalledFiles;
  // The record's list of what was placed and created; not Present for a
  // record written before the list.
  TPlacedList Placed;
  // Whether the record may be believed beyond the install folder (trust.h):
  // one that is not names no registry key, no rooted file, no service or
  // uninstall entry but those of this folder.
  TTrust Trust;
};

struct TUninstallPlan {
  std::vector<TRemoval> Actions;
  std::vector<std::string> Notes;    // what the plan tells first (a record that is not protected)
  std::vector<std::string> Refused;  // what the record asked for and was refused, and why
};

// The plan for the record's product element; the installed files come in
// the input (the caller collects them from the record's file list).
TUninstallPlan PlanUninstall(const setup::TCatalogueLookup& lookup, pugi::xml_node product,
                             const TUninstallInput& input);

// The Start-menu folder: Programs folder + the folder text, doubled
// delimiters made single, without a trailing delimiter.
std::string StartMenuFolder(const std::string& programsDir, const std::string& startFolder);

// True when a path, split at "\" and "/", has a ".." part.
bool ClimbsOut(const std::string& path);

// What the system does for a run: services, programs, the registry. The
// Windows side implements it.
class TRemovalSystem {
 public:
  virtual ~TRemovalSystem() = default;
  virtual void RemoveService(const TRemoval& removal) = 0;
  // Closes the programs that hold a file; then waits a little for them.
  virtual void CloseProgramOf(const std::string& path) = 0;
  virtual void DeleteRegistryValue(const TRemoval& removal) = 0;
  virtual void DeleteRegistryKey(const TRemoval& removal) = 0;
  // Deletes the uninstall entry removal.Subject; one marked Untrusted only
  // when its "InstallPath" is removal.Base.
  virtual void DeleteUninstallEntry(const TRemoval& removal) = 0;
  // Where a shortcut points: its target's path; an error when it cannot be
  // read as a shortcut.
  virtual Expected<std::string> ShortcutTarget(const std::string& link) = 0;
  // Takes "RUNASADMIN" off a program's compatibility layers.
  virtual void RemoveRunAsAdmin(const std::string& program) = 0;
};

struct TUninstallResult {
  std::vector<std::string> Removed;  // the files deleted, as the record names them
  std::vector<std::string> Kept;     // files that stay, each with the reason
};

// Runs the plan. line gets the result line of each deleted file (prefix +
// ": " + its path as the record names it) and of each file that stays;
// step is called after each group of actions, for a progress bar.
TUninstallResult RunUninstall(const TUninstallPlan& plan, TRemovalSystem& system, const std::string& prefix,
                              const std::function<void(const std::string& line)>& line,
                              const std::function<void()>& step = {});

}  // namespace vexl::engine
