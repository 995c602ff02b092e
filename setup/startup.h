// Start-up of the installer: launch modes, the setup address from the
// command-line tail or the address slot, the single-instance guard and the
// self-removal script. Special folders and the executable's path are in
// win/folders.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexl::setup {

enum TSetupMode { smNormal, smUpdate, smAuto, smSilent, smUninstall };

// What the command-line tail and the address slot decide.
struct TLaunchAddress {
  TSetupMode Mode = smNormal;
  bool ProductPanelDisabled = false;  // an update keyword matched
  std::string Server;                 // host or host:port; empty: none
  std::string CataloguePath;          // path on the server; empty: no fetch
  bool SlotRead = false;              // the address came from the slot
};

// Resolves the tail (as Windows hands it over: quotes kept). readSlot gives
// the slot's text, already stripped; it is called only when the tail holds
// no usable address.
TLaunchAddress ResolveLaunchAddress(std::string_view tail, const std::function<std::string()>& readSlot);

// True when the file name of the path is "Uninstall.exe", ignoring case.
bool IsUninstallerName(std::string_view exePath);

// True when the executable runs from the Internet cache: its path begins
// with the cache path, character for character; an empty cache never matches.
bool RunsFromInternetCache(std::string_view exePath, std::string_view cachePath);

// The lines of the self-removal script for an executable at a removal level
// (1: the file; 2: the file and each emptied folder above it).
std::vector<std::string> RemovalScriptLines(const std::string& exePath, const std::string& scriptPath, int level);

// Writes the script (ANSI code page, CR LF) into the temporary folder as
// "_del.bat" and, when the file exists afterwards, starts it hidden. Returns
// the script's path, or empty when it could not be written.
std::string StartRemovalScript(const std::string& exePath, int level, bool start = true);

// True when another process has a module with exactly this path (ignoring
// ASCII letter case): the same executable is already running.
bool OtherInstanceRunning(const std::string& exePath);

// The address slot of an executable file on disk, stripped; empty when the
// file cannot be read or has no slot.
std::string ReadAddressSlot(const std::string& exePath);

}  // namespace vexl::setup
