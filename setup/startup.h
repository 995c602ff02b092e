// Start-up of the installer: launch modes, the setup address from the
// command-line tail or the address slot, the single-instance guard and the
// self-removal script. Special folders and the executable's path are in
// win/folders.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/signing.h"

#include "vexl/error.h"

namespace vexl::setup {

enum TSetupMode { smNormal, smUpdate, smAuto, smSilent, smUninstall };

// What the command-line tail and the address slot decide.
struct TLaunchAddress {
  TSetupMode Mode = smNormal;
  bool ProductPanelDisabled = false;  // an update keyword matched
  std::string Server;                 // host or host:port; empty: none
  std::string CataloguePath;          // path on the server; empty: no fetch
  bool SlotRead = false;              // the address came from the slot
  bool Secure = false;                // "vexls://": every session inside TLS
};

// Resolves the tail (as Windows hands it over: quotes kept). readSlot gives
// the slot's text, already stripped; it is called only when the tail holds
// no usable address. The scheme of the address taken decides TLS: "vexls"
// (any letter case) in the tail or in the slot's text; a mode keyword in
// the tail ("AUTO://host/path") names a plain address.
TLaunchAddress ResolveLaunchAddress(std::string_view tail, const std::function<std::string()>& readSlot);

// True when the file name of the path is "Uninstall.exe", ignoring case.
bool IsUninstallerName(std::string_view exePath);

// True when the executable runs from the Internet cache: its path begins
// with the cache path, character for character; an empty cache never matches.
bool RunsFromInternetCache(std::string_view exePath, std::string_view cachePath);

// The lines of the self-removal script for an executable at a removal level
// (1: the file; 2: the file and each emptied folder above it); at its end
// the script deletes itself and removes its own folder. Paths are
// written as given, in double quotes, with "%" doubled so that cmd reads
// them as they are. The delete loop tries about once a second and gives up
// after attempts tries, leaving the folders alone.
inline constexpr int kRemovalAttempts = 30;
std::vector<std::string> RemovalScriptLines(const std::string& exePath, const std::string& scriptPath, int level,
                                            int attempts = kRemovalAttempts);

// A path as the script can name it in the OEM code page, the one cmd reads
// batch files in: the path itself when every character fits, otherwise its
// short (8.3) name, or the short name of its folder with its own name. An
// error when no form of it fits.
Expected<std::string> ScriptPath(const std::string& path);

// The script's bytes (OEM code page, CR LF), or why it cannot be written so
// that every path in it names exactly the file meant.
Expected<std::string> RemovalScriptText(const std::string& exePath, const std::string& scriptPath, int level,
                                        int attempts = kRemovalAttempts);

// The script's folder: a new folder in the temporary folder, named
// kScriptFolderPrefix and 16 random hex digits, owned by the administrators
// and changeable by them and SYSTEM only (a protected DACL, so nothing is
// inherited from the temporary folder, which the user may change without
// administrator rights). cmd reads the script again line by line while it
// runs, elevated: nobody else may rewrite it meanwhile.
inline constexpr char kScriptFolderPrefix[] = "vexl-del-";
inline constexpr wchar_t kScriptFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
Expected<std::string> CreateScriptFolder(const std::string& temp);

// Writes the script as "_del.bat" into a folder of its own (above), as a
// new file, and starts it hidden, in the temporary folder; the script
// deletes itself and its folder at its end. Returns the script's path, or
// empty when it could not be written (a path that cannot be written exactly
// gets no script at all, and no folder is left).
std::string StartRemovalScript(const std::string& exePath, int level, bool start = true,
                               int attempts = kRemovalAttempts);

// True when another process has a module with exactly this path (ignoring
// ASCII letter case): the same executable is already running.
bool OtherInstanceRunning(const std::string& exePath);

// The address stamped into an executable file on disk, stripped: from the
// tag of a signed file that carries one, else from the slot; empty when the
// file cannot be read, has no slot or a tag that does not read.
std::string ReadAddressSlot(const std::string& exePath);

// The maker's public key stamped into the executable (its tag, else its
// key slot). Present with an error when the file cannot be read or the
// slot or tag is damaged: such an
// installer trusts no catalogue, it never falls back to checking nothing.
struct TMakerKey {
  bool Present = false;
  signing::PublicKey Key{};
  std::string Error;
};
TMakerKey ReadMakerKey(const std::string& exePath);

}  // namespace vexl::setup
