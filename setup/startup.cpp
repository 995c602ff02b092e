#include "startup.h"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "peslot.h"
#include "petag.h"
#include "vexl/fileutil.h"
#include "vexl/stream.h"
#include "vexl/text.h"
#include "win/folders.h"
#include "win/handle.h"

namespace vexl::setup {

TLaunchAddress ResolveLaunchAddress(std::string_view tail, const std::function<std::string()>& readSlot) {
  TLaunchAddress r;
  std::string keyword(tail), address(tail);
  if (const auto at = address.find("://"); at != std::string::npos) {
    keyword = address.substr(0, at);
    address = address.substr(at + 3);
  }
  if (SameText(keyword, "UPDATE")) {
    r.Mode = smUpdate;
  } else if (SameText(keyword, "AUTO")) {
    r.Mode = smAuto;
  } else if (SameText(keyword, "SILENT")) {
    r.Mode = smSilent;
  } else if (SameText(keyword, "VEXLS")) {
    r.Secure = true;
  } else if (!SameText(keyword, "VEXL")) {
    address.clear();
  }
  r.ProductPanelDisabled = r.Mode != smNormal;
  if (address.find('/') == std::string::npos) {
    address = readSlot ? readSlot() : std::string();
    r.SlotRead = true;
    r.Secure = false;  // the slot's own scheme decides
  }
  if (const auto at = address.find("://"); at != std::string::npos) {
    if (SameText(address.substr(0, at), "VEXLS")) r.Secure = true;
    address = address.substr(at + 3);
  }
  if (const auto slash = address.find('/'); slash != std::string::npos) {
    r.Server = address.substr(0, slash);
    r.CataloguePath = address.substr(slash + 1);
  }
  return r;
}

bool IsUninstallerName(std::string_view exePath) {
  const auto cut = exePath.find_last_of("\\/:");
  return SameText(cut == std::string_view::npos ? exePath : exePath.substr(cut + 1), "Uninstall.exe");
}

bool RunsFromInternetCache(std::string_view exePath, std::string_view cachePath) {
  return !cachePath.empty() && exePath.substr(0, cachePath.size()) == cachePath;
}

namespace {

// "%" starts a variable in a batch file; doubled it stands for itself.
std::string Quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

std::string Folder(const std::string& path) { return path.substr(0, std::min(path.size(), path.rfind('\\'))); }

bool Fits(const std::string& path) {
  bool lossless = false;
  (void)ToCodePage(path, CodePage::Oem, &lossless);
  return lossless;
}

}  // namespace

std::vector<std::string> RemovalScriptLines(const std::string& exePath, const std::string& scriptPath, int level,
                                            int attempts) {
  const std::string e = Quoted(exePath);
  // The ending installer may hold its file for a moment: try again about
  // once a second (PING waits a second between its two echoes), named by its
  // full path so that no program of the current folder runs instead.
  std::vector<std::string> lines = {"SET /A TRIES=0",
                                    ":LOOP",
                                    "DEL " + e,
                                    "IF NOT EXIST " + e + " GOTO :REMOVED",
                                    "SET /A TRIES+=1",
                                    "IF %TRIES% GEQ " + std::to_string(attempts) + " GOTO :EXIT",
                                    "\"%SystemRoot%\\System32\\PING.EXE\" -n 2 127.0.0.1 >NUL",
                                    "GOTO :LOOP",
                                    ":REMOVED"};
  if (level == 2) {
    std::string d = Folder(exePath);
    while (d.size() > 3 && d.find('\\') != std::string::npos) {
      lines.push_back("");
      lines.push_back("RD " + Quoted(d));
      lines.push_back("IF EXIST " + Quoted(d) + " GOTO :EXIT");
      d = d.substr(0, d.rfind('\\'));
    }
  }
  // The end is one line, read once: the script moves itself out of its
  // folder (Wine's cmd keeps it open, so it could not be deleted before the
  // folder goes), removes the folder, deletes itself and ends. cmd reads
  // each further line anew from the script's path, which would be free for
  // anybody to fill by then.
  const std::string folder = Folder(scriptPath), aside = folder + ".bat";
  for (const std::string& l :
       {std::string(), std::string(":EXIT"), std::string(),
        "MOVE /Y " + Quoted(scriptPath) + " " + Quoted(aside) + " >NUL & RD " + Quoted(folder) + " & DEL " +
            Quoted(aside) + " & EXIT",
        std::string(), std::string("EXIT")})
    lines.push_back(l);
  return lines;
}

Expected<std::string> ScriptPath(const std::string& path) {
  if (Fits(path)) return path;
  Expected<std::string> whole = win::ShortPathName(path);
  if (whole && Fits(*whole)) return whole;
  const std::size_t cut = path.rfind('\\');
  if (cut != std::string::npos && !whole && Fits(path.substr(cut))) {
    // Not there yet (the script itself): its folder's short name.
    const Expected<std::string> folder = win::ShortPathName(path.substr(0, cut));
    if (folder && Fits(*folder)) return *folder + path.substr(cut);
  }
  return Error::Fail("cannot name " + path + " in the OEM code page, neither as it is nor by a short name");
}

Expected<std::string> RemovalScriptText(const std::string& exePath, const std::string& scriptPath, int level,
                                        int attempts) {
  const Expected<std::string> e = ScriptPath(exePath);
  if (!e) return e.error();
  const Expected<std::string> b = ScriptPath(scriptPath);
  if (!b) return b.error();
  std::string text;
  for (const auto& line : RemovalScriptLines(*e, *b, level, attempts)) text += line + "\r\n";
  bool lossless = false;
  std::string bytes = ToCodePage(text, CodePage::Oem, &lossless);
  if (!lossless) return Error::Fail("cannot write the removal script of " + exePath + " in the OEM code page");
  return bytes;
}

Expected<std::string> CreateScriptFolder(const std::string& temp) {
  // Owned by the administrators; SYSTEM and the administrators alone have
  // access, nothing inherited from the temporary folder (which the user
  // may change without administrator rights).
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kScriptFolderSddl, SDDL_REVISION_1, &sd, nullptr))
    return Error::System("cannot make the security descriptor of the removal script's folder");
  const std::unique_ptr<void, decltype(&LocalFree)> owned(sd, &LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  for (int tries = 0; tries < 8; ++tries) {
    std::uint8_t random[8];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return Error::Fail("cannot name the removal script's folder: no random numbers");
    std::string name = temp + kScriptFolderPrefix;
    for (const std::uint8_t b : random) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    // A folder of that name already there is never taken over.
    if (CreateDirectoryW(Wide(name).c_str(), &sa)) return name;
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      return Error::System("cannot create the removal script's folder " + name);
  }
  return Error::Fail("cannot create the removal script's folder in " + temp + ": every name tried was taken");
}

std::string StartRemovalScript(const std::string& exePath, int level, bool start, int attempts) {
  const Expected<std::string> temp = win::TempFolder();
  if (!temp) return {};
  const Expected<std::string> folder = CreateScriptFolder(*temp);
  if (!folder) return {};
  const std::string script = *folder + "\\_del.bat";
  const auto giveUp = [&] {
    DeleteFileW(Wide(script).c_str());
    RemoveDirectoryW(Wide(*folder).c_str());
    return std::string();
  };
  const Expected<std::string> text = RemovalScriptText(exePath, script, level, attempts);
  if (!text) return giveUp();
  {
    // A new file only: whatever else is at the path is not written into.
    const win::Handle file(CreateFileW(Wide(script).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return giveUp();
    DWORD written = 0;
    if (!WriteFile(file.get(), text->data(), DWORD(text->size()), &written, nullptr) || written != text->size())
      return giveUp();
  }
  // Started in the temporary folder: a folder the script is to remove must
  // not be its current folder.
  if (start) ShellExecuteW(nullptr, L"open", Wide(script).c_str(), nullptr, Wide(*temp).c_str(), SW_HIDE);
  return script;
}

bool OtherInstanceRunning(const std::string& exePath) {
  const DWORD self = GetCurrentProcessId();
  const win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  bool found = false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok && !found; ok = Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self || pe.th32ProcessID == 0) continue;
    const win::Handle mods(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pe.th32ProcessID));
    if (!mods) continue;
    MODULEENTRY32W me{};
    me.dwSize = sizeof me;
    for (BOOL m = Module32FirstW(mods.get(), &me); m; m = Module32NextW(mods.get(), &me))
      if (SameText(Narrow(me.szExePath), exePath)) {
        found = true;
        break;
      }
  }
  return found;
}

namespace {

// The stamp of the executable on disk: read whole, since a signed file
// keeps it in the signature at the file's end.
Expected<peslot::TStamp> ReadStampOf(const std::string& exePath) {
  Expected<std::string> bytes = ReadFileBytes(exePath);
  if (!bytes) return bytes.error();
  return peslot::ReadStamp(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

}  // namespace

std::string ReadAddressSlot(const std::string& exePath) {
  const Expected<peslot::TStamp> stamp = ReadStampOf(exePath);
  return stamp ? stamp->Address : std::string();
}

TMakerKey ReadMakerKey(const std::string& exePath) {
  TMakerKey key;
  const auto unreadable = [&](const std::string& why) {
    key.Present = true;
    key.Error = "cannot read the key slot of " + exePath + ": " + why;
    return key;
  };
  const Expected<peslot::TStamp> stamp = ReadStampOf(exePath);
  if (!stamp) return unreadable(stamp.error().Message());
  const peslot::InstallerKey& read = stamp->Key;
  if (!read.Error.empty()) return unreadable(read.Error);
  key.Present = read.Present;
  if (read.Key) key.Key = *read.Key;
  return key;
}

}  // namespace vexl::setup
