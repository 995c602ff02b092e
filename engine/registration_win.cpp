// The registration steps on Windows: the uninstall entry, the product's
// registry values, the run-as-administrator flag, shortcuts and new
// services, each with the undo that puts back what it found.
#include <windows.h>

#include <map>
#include <set>
#include <vector>

#include "filelist.h"
#include "localpath.h"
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

// Registry writes that remember what they replaced: each value as it was
// (or that it was missing) and each key they had to create.
class RegistryUndo {
 public:
  Error Write(HKEY root, REGSAM view, const std::string& key, const std::string& name, DWORD type,
              const std::vector<BYTE>& data) {
    std::wstring path;
    for (const std::string& part : KeyParts(key)) {
      path += (path.empty() ? L"" : L"\\") + Wide(part);
      RegKey k;
      DWORD disposition = 0;
      const LONG r = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE | view, nullptr,
                                     k.put(), &disposition);
      if (r != ERROR_SUCCESS) return Error::System("cannot create the registry key " + KeyName(root, path), r);
      if (disposition == REG_CREATED_NEW_KEY) FKeys.push_back({root, view, path});
    }
    RegKey k;
    LONG r = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WRITE | view, k.put());
    const std::string what = "cannot write the registry value " + name + " of " + KeyName(root, path);
    if (r != ERROR_SUCCESS) return Error::System(what, r);
    const std::wstring wname = Wide(name);
    if (!Saved(root, view, path, wname)) {
      TSaved saved{root, view, path, wname, false, 0, {}};
      DWORD size = 0;
      if (RegQueryValueExW(k.get(), wname.c_str(), nullptr, &saved.Type, nullptr, &size) == ERROR_SUCCESS) {
        saved.Data.resize(size);
        if ((r = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &saved.Type, saved.Data.data(), &size)) !=
            ERROR_SUCCESS)
          return Error::System(what + ": cannot read what it holds now", r);
        saved.Data.resize(size);
        saved.Existed = true;
      }
      FValues.push_back(std::move(saved));
    }
    r = RegSetValueExW(k.get(), wname.c_str(), 0, type, data.data(), DWORD(data.size()));
    return r == ERROR_SUCCESS ? Error::Ok() : Error::System(what, r);
  }

  Error WriteString(HKEY root, REGSAM view, const std::string& key, const std::string& name,
                    const std::string& text) {
    const std::wstring w = Wide(text);
    const auto* p = reinterpret_cast<const BYTE*>(w.c_str());
    return Write(root, view, key, name, REG_SZ, std::vector<BYTE>(p, p + (w.size() + 1) * sizeof(wchar_t)));
  }

  Error WriteNumber(HKEY root, REGSAM view, const std::string& key, const std::string& name, std::uint32_t n) {
    const DWORD v = n;
    const auto* p = reinterpret_cast<const BYTE*>(&v);
    return Write(root, view, key, name, REG_DWORD, std::vector<BYTE>(p, p + sizeof v));
  }

  // Every value as it was, the keys it created gone; what cannot be put
  // back stays listed for another attempt.
  Error Undo() {
    std::string failures;
    std::vector<TSaved> keep;
    for (auto it = FValues.rbegin(); it != FValues.rend(); ++it) {
      RegKey k;
      LONG r = RegOpenKeyExW(it->Root, it->Key.c_str(), 0, KEY_READ | KEY_WRITE | it->View, k.put());
      if (r == ERROR_SUCCESS)
        r = it->Existed ? RegSetValueExW(k.get(), it->Name.c_str(), 0, it->Type, it->Data.data(), DWORD(it->Data.size()))
                        : RegDeleteValueW(k.get(), it->Name.c_str());
      if (r != ERROR_SUCCESS && !(r == ERROR_FILE_NOT_FOUND && !it->Existed)) {
        failures += "; cannot put back the registry value " + Narrow(it->Name) + " of " + KeyName(it->Root, it->Key) +
                    ": " + SystemErrorText(r);
        keep.insert(keep.begin(), *it);
      }
    }
    FValues = std::move(keep);
    std::vector<TKey> keys;
    for (auto it = FKeys.rbegin(); it != FKeys.rend(); ++it) {
      const LONG r = RegDeleteKeyExW(it->Root, it->Key.c_str(), it->View, 0);
      if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
        failures += "; cannot delete the registry key " + KeyName(it->Root, it->Key) + ": " + SystemErrorText(r);
        keys.insert(keys.begin(), *it);
      }
    }
    FKeys = std::move(keys);
    return failures.empty() ? Error::Ok() : Error::Fail(failures.substr(2));
  }

 private:
  struct TSaved {
    HKEY Root;
    REGSAM View;
    std::wstring Key, Name;
    bool Existed;
    DWORD Type;
    std::vector<BYTE> Data;
  };
  struct TKey {
    HKEY Root;
    REGSAM View;
    std::wstring Key;
  };

  bool Saved(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name) const {
    for (const TSaved& s : FValues)
      if (s.Root == root && s.View == view && SameText(Narrow(s.Key), Narrow(key)) &&
          SameText(Narrow(s.Name), Narrow(name)))
        return true;
    return false;
  }

  std::vector<TSaved> FValues;
  std::vector<TKey> FKeys;
};

REGSAM SystemView() { return setup::IsWin64System() ? KEY_WOW64_64KEY : 0; }

// The compatibility layers of a program as they are now (a string value
// named by its path); none when it has none.
std::optional<std::string> CurrentLayers(const std::string& program) {
  win::TRegistry reader(HKEY_LOCAL_MACHINE, KEY_READ | SystemView());
  std::string text;
  if (!reader.OpenKeyReadOnly(kLayersKey) || !reader.ReadString(program, text)) return std::nullopt;
  return text;
}

// Sets the run-as-administrator layer of a program in the machine's
// compatibility flags. The key is created when missing: a fresh system has
// none, and without it the flag would be lost silently.
Error MarkRunAsAdminWith(RegistryUndo& undo, const std::string& path) {
  if (!WantsRunAsAdmin(path)) return Error::Ok();
  const std::optional<std::string> previous = CurrentLayers(path);
  const std::optional<std::string> layers = RunAsAdminLayers(previous);
  if (!layers) return Error::Ok();
  return undo.WriteString(HKEY_LOCAL_MACHINE, SystemView(), kLayersKey, path, *layers)
      .Context("marking " + path + " to run as administrator");
}

// A file as it was before a step wrote it.
struct TSavedFile {
  std::string Path;
  bool Existed = false;
  std::string Bytes;
};

class WindowsSystemSteps final : public TSystemSteps {
 public:
  WindowsSystemSteps(TRegistration registration, TSystemLines lines)
      : FReg(std::move(registration)), FLines(std::move(lines)) {}

  Error StopService(const std::string& name) override {
    ServiceNodeAction(name, ServiceNodeStep::Stop, FLines);
    return Error::Ok();
  }
  Error StartService(const std::string& name) override {
    ServiceNodeAction(name, ServiceNodeStep::Start, FLines);
    return Error::Ok();
  }
  void CloseProgramOf(const std::string& path) override { (void)engine::CloseProgramOf(path); }

  Error MarkRunAsAdmin(const std::string& path) override { return MarkRunAsAdminWith(FAdminUndo[path], path); }
  Error UndoMarkRunAsAdmin(const std::string& path) override {
    const auto it = FAdminUndo.find(path);
    return it == FAdminUndo.end() ? Error::Ok() : it->second.Undo();
  }

  Error WriteUninstallEntry(std::int64_t installSize) override {
    for (const TRegistryValue& v : UninstallEntryValues(FReg.Entry, installSize))
      if (Error e = Write(FEntryUndo, v); !e.ok()) return e;
    return Error::Ok();
  }
  Error UndoUninstallEntry() override { return FEntryUndo.Undo(); }

  Error WriteRegistryValues() override {
    for (const TRegistryValue& v : FReg.Values)
      if (Error e = Write(FValuesUndo, v); !e.ok()) return e;
    return Error::Ok();
  }
  Error UndoRegistryValues() override { return FValuesUndo.Undo(); }

  Error CreateShortcuts() override {
    for (const TShortcut& s : FReg.Shortcuts) {
      if (Error e = CreateFoldersNoted(FReg.ShortcutFolder); !e.ok()) return e;
      if (s.Admin)
        if (Error e = MarkRunAsAdminWith(FShortcutUndo, s.Target); !e.ok()) return e;
      for (const std::string& link : s.LinkFiles) {
        if (!Noted(link)) {
          TSavedFile saved{link, FileExists(link), {}};
          if (saved.Existed) {
            Expected<std::string> old = ReadFileBytes(link);
            if (!old) return old.error().Context("keeping the old shortcut");
            saved.Bytes = std::move(*old);
          }
          FLinks.push_back(std::move(saved));
        }
        if (Error e = CreateShortcut(s.Target, s.WorkDir, link, s.Admin); !e.ok()) return e;
      }
    }
    return Error::Ok();
  }
  Error UndoShortcuts() override {
    std::string failures;
    for (auto it = FLinks.rbegin(); it != FLinks.rend(); ++it) {
      if (it->Existed) {
        if (Error e = WriteFileBytes(it->Path, it->Bytes); !e.ok()) failures += "; " + e.Message();
      } else if (FileExists(it->Path) && !ForceDelete(it->Path)) {
        failures += "; cannot delete the shortcut " + it->Path + ": " + SystemErrorText(LastSystemError());
      }
    }
    FLinks.clear();
    for (auto it = FFolders.rbegin(); it != FFolders.rend(); ++it) RemoveDirectoryW(Wide(*it).c_str());
    FFolders.clear();
    if (Error e = FShortcutUndo.Undo(); !e.ok()) failures += "; " + e.Message();
    return failures.empty() ? Error::Ok() : Error::Fail(failures.substr(2));
  }

  Error RegisterServices() override {
    if (FReg.Services.empty() || !ServicesKeyOpens()) return Error::Ok();
    for (const TServiceItem& s : FReg.Services) {
      if (s.Name.empty() || ServiceRegistered(s.Name) || !FileExists(s.File)) continue;
      Say(FLines.InstallCaption + FLines.Captions.WordSpace + FLines.Captions["Service"] + ": " + s.Name);
      FNewServices.push_back(s.Name);
      bool ended = false;
      if (Error e = LaunchAndWait(s.File, "/INSTALL /SILENT", FLines.OwnerWindow, kServiceProgramWaitMs, &ended);
          !e.ok())
        return e.Context("registering the service " + s.Name);
      if (!ServiceRegistered(s.Name))
        return Error::Fail("cannot register the service " + s.Name + ": " + s.File + " /INSTALL /SILENT " +
                           (ended ? "ended without registering it" : "did not end within 5 s"));
      ServiceNodeAction(s.Name, ServiceNodeStep::Start, FLines);
    }
    return Error::Ok();
  }
  Error UndoRegisterServices() override {
    std::string failures;
    for (auto it = FNewServices.rbegin(); it != FNewServices.rend(); ++it) {
      ServiceNodeAction(*it, ServiceNodeStep::Remove, FLines);
      if (ServiceRegistered(*it)) failures += "; cannot remove the new service " + *it;
    }
    FNewServices.clear();
    return failures.empty() ? Error::Ok() : Error::Fail(failures.substr(2));
  }

 private:
  void Say(const std::string& text) {
    if (FLines.Line) FLines.Line(text);
  }

  Error Write(RegistryUndo& undo, const TRegistryValue& v) {
    const HKEY root = v.Root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const REGSAM view = FReg.Win64 ? KEY_WOW64_64KEY : 0;
    return v.Type == RegistryType::Number ? undo.WriteNumber(root, view, v.Key, v.Name, v.Number)
                                          : undo.WriteString(root, view, v.Key, v.Name, v.Text);
  }

  static bool ServicesKeyOpens() {
    RegKey k;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(kServicesKey).c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
  }

  bool Noted(const std::string& link) const {
    for (const TSavedFile& f : FLinks)
      if (SameText(f.Path, link)) return true;
    return false;
  }

  // Creates a folder with its missing parents and notes each one it made.
  Error CreateFoldersNoted(const std::string& folder) {
    std::vector<std::string> missing;
    for (std::string f = folder; !f.empty() && !DirectoryExists(f);) {
      missing.push_back(f);
      const std::size_t slash = f.find_last_of('\\');
      if (slash == std::string::npos || slash < 3) break;
      f.resize(slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!CreateDirectoryW(Wide(*it).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Error::System("cannot create the shortcut folder " + *it);
      FFolders.push_back(*it);
    }
    return Error::Ok();
  }

  TRegistration FReg;
  TSystemLines FLines;
  std::map<std::string, RegistryUndo> FAdminUndo;
  RegistryUndo FEntryUndo, FValuesUndo, FShortcutUndo;
  std::vector<TSavedFile> FLinks;
  std::vector<std::string> FFolders;
  std::vector<std::string> FNewServices;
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
    for (const std::string& part : KeyParts(v.Key)) {
      path += (path.empty() ? "" : "\\") + part;
      if (!missing) {
        RegKey k;
        missing = RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ | view, k.put()) != ERROR_SUCCESS;
      }
      if (missing) AddOwned(created, TPlacedList{true, {}, {{rootName, path, ""}}, {}, {}});
    }
    bool there = false;
    if (!missing) {
      RegKey k;
      there = RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ | view, k.put()) == ERROR_SUCCESS &&
              RegQueryValueExW(k.get(), Wide(v.Name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    if (!there) AddOwned(created, TPlacedList{true, {}, {}, {{rootName, path, v.Name}}, {}});
  }
  std::vector<std::string> programs = {uninstaller};
  for (const TShortcut& shortcut : registration.Shortcuts)
    if (shortcut.Admin) programs.push_back(shortcut.Target);
  for (const std::string& program : programs)
    if (WantsRunAsAdmin(program) && RunAsAdminLayers(CurrentLayers(program)))
      AddOwned(created, TPlacedList{true, {}, {}, {}, {program}});
  return created;
}

}  // namespace vexl::engine
