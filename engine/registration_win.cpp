// The registration steps on Windows: the uninstall entry, the product's
// registry values, the run-as-administrator flag, shortcuts and new
// services, each with the undo that puts back what it found.
#include <windows.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "filelist.h"
#include "localpath.h"
#include "normalpath.h"
#include "processes.h"
#include "registration.h"
#include "services.h"
#include "shortcuts.h"
#include "vexl/fileutil.h"
#include "vexl/stream.h"
#include "vexl/text.h"
#include "win/handle.h"
#include "win/registry.h"

namespace vexl::engine {
namespace {

using win::RegKey;

std::string KeyName(HKEY root, const std::wstring& key) {
  return std::string(root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + Narrow(key);
}

// The parts of a key path, empty ones left out.
std::vector<std::string> KeyParts(const std::string& key) {
  std::vector<std::string> parts;
  std::string part;
  // The appended backslash ends the last part, so "\Software\\Vexl\" gives {"Software", "Vexl"}.
  for (const char c : key + "\\") {
    if (c != '\\') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  return parts;
}

// Writes a value, creating the keys on the way to it.
Error WriteValue(HKEY root, REGSAM view, const std::string& key, const std::string& name, DWORD type,
                 const std::vector<BYTE>& data) {
  std::wstring path;
  // Each level is created in turn, so a failure message names the first level that cannot be made.
  for (const std::string& part : KeyParts(key)) {
    path += (path.empty() ? L"" : L"\\") + Wide(part);
    RegKey k;
    const LONG r =
        RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE | view, nullptr, k.put(), nullptr);
    if (r != ERROR_SUCCESS) return Error::System("cannot create the registry key " + KeyName(root, path), r);
  }
  RegKey k;
  // The full key is opened again after the loop, with the same view, to set the value.
  LONG r = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WRITE | view, k.put());
  const std::string what = "cannot write the registry value " + name + " of " + KeyName(root, path);
  if (r != ERROR_SUCCESS) return Error::System(what, r);
  r = RegSetValueExW(k.get(), Wide(name).c_str(), 0, type, data.data(), DWORD(data.size()));
  return r == ERROR_SUCCESS ? Error::Ok() : Error::System(what, r);
}

Error WriteString(HKEY root, REGSAM view, const std::string& key, const std::string& name, const std::string& text) {
  const std::wstring w = Wide(text);
  const auto* p = reinterpret_cast<const BYTE*>(w.c_str());
  // REG_SZ data includes the terminating null: "ab" is written as 6 bytes.
  return WriteValue(root, view, key, name, REG_SZ, std::vector<BYTE>(p, p + (w.size() + 1) * sizeof(wchar_t)));
}

Error WriteNumber(HKEY root, REGSAM view, const std::string& key, const std::string& name, std::uint32_t n) {
  const DWORD v = n;
  const auto* p = reinterpret_cast<const BYTE*>(&v);
  return WriteValue(root, view, key, name, REG_DWORD, std::vector<BYTE>(p, p + sizeof v));
}

// The compatibility flags use the system's native view, whatever the product's architecture;
// values in Write use the product's view instead.
REGSAM SystemView() { return setup::IsWin64System() ? KEY_WOW64_64KEY : 0; }

// The compatibility layers of a program as they are now (a string value
// named by its path); none when it has none.
std::optional<std::string> CurrentLayers(const std::string& program) {
  win::TRegistry reader(HKEY_LOCAL_MACHINE, KEY_READ | SystemView());
  std::string text;
  // A missing Layers key and a missing value both mean the program has no layers.
  if (!reader.OpenKeyReadOnly(kLayersKey) || !reader.ReadString(program, text)) return std::nullopt;
  return text;
}

// Sets the run-as-administrator layer of a program in the machine's
// compatibility flags. The key is created when missing: a fresh system has
// none, and without it the flag would be lost silently.
Error MarkRunAsAdmin(const std::string& path) {
  if (!WantsRunAsAdmin(path)) return Error::Ok();
  const std::optional<std::string> previous = CurrentLayers(path);
  const std::optional<std::string> layers = RunAsAdminLayers(previous);
  // The flag is already there, so nothing is written and the step succeeds.
  if (!layers) return Error::Ok();
  return WriteString(HKEY_LOCAL_MACHINE, SystemView(), kLayersKey, path, *layers)
      .Context("marking " + path + " to run as administrator");
}

class WindowsSystemSteps final : public TSystemSteps {
 public:
  WindowsSystemSteps(TRegistration registration, TSystemLines lines)
      : FReg(std::move(registration)), FLines(std::move(lines)) {}

  // Whatever ServiceNodeAction does, the step is reported as done.
  Error StopService(const std::string& name) override {
    ServiceNodeAction(name, ServiceNodeStep::Stop, FLines);
    return Error::Ok();
  }
  Error StartService(const std::string& name) override {
    ServiceNodeAction(name, ServiceNodeStep::Start, FLines);
    return Error::Ok();
  }
  // The result of closing is discarded.
  void CloseProgramOf(const std::string& path) override { (void)engine::CloseProgramOf(path); }

  Error MarkRunAsAdmin(const std::string& path) override { return engine::MarkRunAsAdmin(path); }

  // Writing stops at the first failing value; the values written before it stay.
  Error WriteUninstallEntry(std::int64_t installSize) override {
    for (const TRegistryValue& v : UninstallEntryValues(FReg.Entry, installSize))
      if (Error e = Write(v); !e.ok()) return e;
    return Error::Ok();
  }

  Error WriteRegistryValues() override {
    for (const TRegistryValue& v : FReg.Values)
      if (Error e = Write(v); !e.ok()) return e;
    return Error::Ok();
  }

  // Every shortcut is tried; the first failure is the step's.
  Error CreateShortcuts() override {
    Error first = Error::Ok();
    const auto note = [&](Error e) {
      if (first.ok() && !e.ok()) first = std::move(e);
    };
    for (const TShortcut& s : FReg.Shortcuts) {
      // The folder is tried for each shortcut; when it fails, that shortcut's flag and links are
      // skipped, and only the first failure is returned.
      if (Error e = CreateFolders(FReg.ShortcutFolder); !e.ok()) {
        note(e.Context("cannot create the shortcut folder " + FReg.ShortcutFolder));
        continue;
      }
      // The admin flag is set before the links; if it fails, this is noted and the links are still
      // made.
      if (s.Admin) note(engine::MarkRunAsAdmin(s.Target));
      for (const std::string& link : s.LinkFiles) {
        // A foreign link is reported and kept, and it does not count as a failure.
        if (const std::optional<std::string> why = ForeignLink(link)) {
          Say(FLines.InstallCaption + ": " + link + " left alone: " + *why);
          continue;
        }
        note(CreateShortcut(s.Target, s.WorkDir, link, s.Admin));
      }
    }
    return first;
  }

  Error RegisterServices() override {
    // With no services, or when the services key cannot be opened for reading, the step does
    // nothing and succeeds.
    if (FReg.Services.empty() || !ServicesKeyOpens()) return Error::Ok();
    for (const TServiceItem& s : FReg.Services) {
      // Names that are already registered and programs whose file is missing are skipped without a
      // line.
      if (s.Name.empty() || ServiceRegistered(s.Name) || !FileExists(s.File)) continue;
      Say(FLines.InstallCaption + FLines.Captions.WordSpace + FLines.Captions["Service"] + ": " + s.Name);
      bool ended = false;
      // A launch error stops the step, and the services after it are not registered.
      if (Error e = LaunchAndWait(s.File, "/INSTALL /SILENT", FLines.OwnerWindow, kServiceProgramWaitMs, &ended);
          !e.ok())
        return e.Context("registering the service " + s.Name);
      // Registration is checked against the system rather than the program's exit; ended decides
      // which reason the message gives.
      if (!ServiceRegistered(s.Name))
        return Error::Fail("cannot register the service " + s.Name + ": " + s.File + " /INSTALL /SILENT " +
                           (ended ? "ended without registering it" : "did not end within 5 s"));
      // A newly registered service is started at once.
      ServiceNodeAction(s.Name, ServiceNodeStep::Start, FLines);
    }
    return Error::Ok();
  }

 private:
  void Say(const std::string& text) {
    if (FLines.Line) FLines.Line(text);
  }

  // Why a link file already at the place is somebody else's: it is no
  // shell link, or it points out of the install folder. None when there is
  // no file there or it is the product's.
  std::optional<std::string> ForeignLink(const std::string& link) const {
    // No file there: the place is free for the product's link.
    if (!FileExists(link)) return std::nullopt;
    const Expected<TShortcutLink> read = ReadShortcut(link);
    // A file that cannot be read as a shell link is foreign, and the read error is the reason.
    if (!read) return read.error().Message();
    // A target below the install folder marks the link as the product's, so it may be overwritten.
    if (LiesBelow(read->Target, FReg.InstallDir)) return std::nullopt;
    return "it points to " + read->Target + ", not into " + FReg.InstallDir;
  }

  Error Write(const TRegistryValue& v) {
    const HKEY root = v.Root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // Without Win64 no view flag is given, so the process's default view is used.
    const REGSAM view = FReg.Win64 ? KEY_WOW64_64KEY : 0;
    return v.Type == RegistryType::Number ? WriteNumber(root, view, v.Key, v.Name, v.Number)
                                          : WriteString(root, view, v.Key, v.Name, v.Text);
  }

  // The key is opened for reading only, and without a view flag.
  static bool ServicesKeyOpens() {
    RegKey k;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(kServicesKey).c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
  }

  TRegistration FReg;
  TSystemLines FLines;
};

}  // namespace

std::unique_ptr<TSystemSteps> MakeWindowsSystemSteps(TRegistration registration, TSystemLines lines) {
  return std::make_unique<WindowsSystemSteps>(std::move(registration), std::move(lines));
}

TPlacedList RegistrationCreates(const TRegistration& registration, const std::string& uninstaller) {
  TPlacedList created;
  const REGSAM view = registration.Win64 ? KEY_WOW64_64KEY : 0;
  for (const TRegistryValue& v : registration.Values) {
    const HKEY root = v.Root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::string rootName = v.Root == RegistryRoot::CurrentUser ? "HKCU" : "HKLM";
    std::string path;
    bool missing = false;
    // Once one level is missing, every deeper level is missing too, so they are not opened again
    // but each is listed: with only "Software" present, "Software\Vexl\App" lists "Software\Vexl"
    // and "Software\Vexl\App".
    for (const std::string& part : KeyParts(v.Key)) {
      path += (path.empty() ? "" : "\\") + part;
      if (!missing) {
        RegKey k;
        missing = RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ | view, k.put()) != ERROR_SUCCESS;
      }
      // AddOwned keeps each key once, even when several values share it.
      if (missing) AddOwned(created, TPlacedList{true, {}, {{rootName, path, ""}}, {}, {}, {}});
    }
    bool there = false;
    if (!missing) {
      // The value is looked up only when the whole key exists; under a missing key it is certainly
      // new.
      RegKey k;
      there = RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ | view, k.put()) == ERROR_SUCCESS &&
              RegQueryValueExW(k.get(), Wide(v.Name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    if (!there) AddOwned(created, TPlacedList{true, {}, {}, {{rootName, path, v.Name}}, {}, {}});
  }
  // The Start-menu folders on the way to the shortcut folder that are not
  // there yet: the shortcuts will make them.
  if (!registration.Shortcuts.empty() && !registration.ProgramsDir.empty() &&
      registration.ShortcutFolder.size() > registration.ProgramsDir.size() &&
      SameText(registration.ShortcutFolder.substr(0, registration.ProgramsDir.size()), registration.ProgramsDir)) {
    const std::string below = registration.ShortcutFolder.substr(registration.ProgramsDir.size());
    std::string path;
    for (const std::string& part : KeyParts(below)) {
      // The walk stops at "." or "..", so no folder outside Programs is listed.
      if (part == "." || part == "..") break;
      path += (path.empty() ? "" : "\\") + part;
      // Paths are kept relative to the Programs folder, e.g. "Vexl" and then "Vexl\Tools".
      if (!DirectoryExists(registration.ProgramsDir + path)) AddOwned(created, TPlacedList{true, {}, {}, {}, {}, {path}});
    }
  }
  std::vector<std::string> programs = {uninstaller};
  for (const TShortcut& shortcut : registration.Shortcuts)
    if (shortcut.Admin) programs.push_back(shortcut.Target);
  for (const std::string& program : programs)
    if (WantsRunAsAdmin(program) && RunAsAdminLayers(CurrentLayers(program)))
      AddOwned(created, TPlacedList{true, {}, {}, {}, {program}, {}});
  return created;
}

}  // namespace vexl::engine
