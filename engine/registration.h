// What a product registers with the system, read from its catalogue
// element as data, and the Windows steps that write it (registration_win.cpp,
// shortcuts_win.cpp, services_win.cpp).
//
//   product element                       TRegistration
//   ├─ Uninstall, Description, ...   ──>  Entry: the uninstall entry's texts
//   ├─ Registrys/*  Root Path Key    ──>  Values: root, key, name, REG_SZ text
//   │               Type Value            (placeholders applied) or REG_DWORD
//   ├─ Shortcuts/*  Link Caption     ──>  Shortcuts: target, work folder, the
//   │               Admin Desktop         link files, run as administrator
//   └─ Services/*   Name File        ──>  Services: name, program
//
// Items the catalogue leaves incomplete (another root, another type, no key)
// are skipped as the catalogue means them; an item that would write outside
// its place (a shortcut caption that is a path) is refused with a line that
// says why. A link file already there that is not the product's (no shell
// link, or one whose target, normalised, lies outside the install folder) is
// left as it is, with a line that says why.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "plan.h"
#include "record.h"
#include "vexl/error.h"

namespace vexl::engine {

enum class RegistryRoot { LocalMachine, CurrentUser };
enum class RegistryType { String, Number };

// One registry value to write.
struct TRegistryValue {
  RegistryRoot Root = RegistryRoot::LocalMachine;
  std::string Key;      // below the root
  std::string Name;
  RegistryType Type = RegistryType::String;
  std::string Text;     // String
  std::uint32_t Number = 0;  // Number

  friend bool operator==(const TRegistryValue&, const TRegistryValue&) = default;
};

// One shortcut: the program it starts and where its link files go.
struct TShortcut {
  std::string Target;                  // install folder + Link
  std::string WorkDir;                 // the folder part of Target
  std::vector<std::string> LinkFiles;  // shortcut folder\Caption.lnk, then desktop\Caption.lnk
  bool Admin = false;                  // the target runs as administrator

  friend bool operator==(const TShortcut&, const TShortcut&) = default;
};

// One service of the product.
struct TServiceItem {
  std::string Name;
  std::string File;  // the service program, expanded against the install folder

  friend bool operator==(const TServiceItem&, const TServiceItem&) = default;
};

// The texts of the Windows uninstall entry; EstimatedSize comes from the
// run's size when it is written.
struct TUninstallEntry {
  std::string Key;             // below HKEY_LOCAL_MACHINE; empty: no entry
  std::string DisplayName, DisplayVersion, DisplayIcon, Publisher, InstallPath, UninstallString;
  std::optional<std::string> StartFolder;  // only when the shortcut folder was offered and filled in
};

// Where the window stands when the product is installed.
struct TRegistrationSource {
  std::string InstallDir;    // ends with "\"
  std::string StartFolder;   // the text of the shortcut-folder edit
  bool StartFolderShown = false;
  std::string Host;          // the server of the setup address ("host" or "host:port")
  std::string ProgramsDir;   // all-users Start-menu Programs, ends with "\"
  std::string DesktopDir;    // all-users desktop, ends with "\"
};

struct TRegistration {
  bool Win64 = false;  // a 64-bit product on 64-bit Windows: the 64-bit registry view
  std::string InstallDir;
  TUninstallEntry Entry;
  std::vector<TRegistryValue> Values;
  std::string ShortcutFolder;  // no trailing "\"
  std::string ProgramsDir;     // the Programs folder the shortcut folder lies in, ends with "\"
  std::vector<TShortcut> Shortcuts;
  std::vector<TServiceItem> Services;
  std::vector<std::string> Refused;  // items refused, one line each
};

// Reads what the product registers.
TRegistration ReadRegistration(const setup::TCatalogueLookup& lookup, pugi::xml_node product,
                               const TRegistrationSource& source);

// The uninstall entry's values in the order they are written, with the size
// in KiB clamped to the registry number's range.
std::vector<TRegistryValue> UninstallEntryValues(const TUninstallEntry& entry, std::int64_t installSize);

// A "REG_SZ" text with its placeholders "%Host%", "%Path%", "%Description%"
// and "%Version%" (any letter case, every occurrence) replaced, then every
// pair of backslashes made one; a text without "%" stays as it is.
std::string ApplyPlaceholders(const std::string& value, const std::string& host, const std::string& installDir,
                              const std::string& description, const std::string& version);
// Every pair of backslashes made one, in one pass from the left.
std::string CollapseBackslashes(const std::string& text);

// The run-as-administrator compatibility flag: only for ".exe" paths.
bool WantsRunAsAdmin(const std::string& path);
// The text to write for a program's compatibility layers given what is
// there ("~" when nothing is); none when "RUNASADMIN" is one of its words.
std::optional<std::string> RunAsAdminLayers(const std::optional<std::string>& previous);

// The layers without "RUNASADMIN" (any letter case): none when nothing but
// "~" is left, so that the value goes.
std::optional<std::string> LayersWithoutRunAsAdmin(const std::string& layers);

// The program of a service from its "ImagePath": the text inside its first
// pair of double quotes, else the whole text.
std::string ServiceProgramOf(const std::string& imagePath);

// What an installation owned in the registry before this run: the keys,
// values and run-as-administrator flags its record lists; for a record
// written before the list, the keys and values its product names and its
// uninstaller's flag.
TPlacedList RegistryOwnedBefore(const setup::TCatalogueLookup& lookup, const TUninstallRecord& previous,
                                const std::string& installDir);
// Adds the keys, values and programs of more to owned, each once.
void AddOwned(TPlacedList& owned, const TPlacedList& more);

inline constexpr char kLayersKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services";

// ---- Windows only (registration_win.cpp) ----

// The texts of the lines the steps write to the memo.
struct TSystemLines {
  setup::TCaptionTable Captions;
  std::string InstallCaption = "Install";
  std::string UninstallCaption = "Uninstall";
  std::function<void(const std::string&)> Line;
  void* OwnerWindow = nullptr;  // owner of the launched service programs (an HWND), or none
};

// The system's steps of one run on Windows: the registry, the shortcuts and
// the services of registration, process and service control.
std::unique_ptr<TSystemSteps> MakeWindowsSystemSteps(TRegistration registration, TSystemLines lines);

// What the registration will create that is not there now: each missing
// key on the way to a value, each missing value, the programs whose
// run-as-administrator flag it will set (the uninstaller and the targets
// of shortcuts marked "Admin"), and each missing Start-menu folder on the
// way to the shortcut folder.
TPlacedList RegistrationCreates(const TRegistration& registration, const std::string& uninstaller);

}  // namespace vexl::engine
