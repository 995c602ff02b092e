#include "startup.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "peslot.h"
#include "vexl/fileutil.h"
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
  } else if (!SameText(keyword, "VEXL")) {
    address.clear();
  }
  r.ProductPanelDisabled = r.Mode != smNormal;
  if (address.find('/') == std::string::npos) {
    address = readSlot ? readSlot() : std::string();
    r.SlotRead = true;
  }
  if (const auto at = address.find("://"); at != std::string::npos) address = address.substr(at + 3);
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

std::vector<std::string> RemovalScriptLines(const std::string& exePath, const std::string& scriptPath, int level) {
  const std::string e = "\"" + exePath + "\"";
  std::vector<std::string> lines = {":LOOP", "DEL " + e, "IF EXIST " + e + " GOTO :LOOP"};
  if (level == 2) {
    std::string d = exePath.substr(0, std::min(exePath.size(), exePath.rfind('\\')));
    while (d.size() > 3 && d.find('\\') != std::string::npos) {
      lines.push_back("");
      lines.push_back("RD \"" + d + "\"");
      lines.push_back("IF EXIST \"" + d + "\" GOTO :EXIT");
      d = d.substr(0, d.rfind('\\'));
    }
  }
  for (const std::string& l : {std::string(), std::string(":EXIT"), std::string(), "DEL \"" + scriptPath + "\"",
                               std::string(), std::string("EXIT")})
    lines.push_back(l);
  return lines;
}

std::string StartRemovalScript(const std::string& exePath, int level, bool start) {
  const Expected<std::string> temp = win::TempFolder();
  if (!temp) return {};
  const std::string script = *temp + "_del.bat";
  std::string text;
  for (const auto& line : RemovalScriptLines(exePath, script, level)) text += ToCodePage(line, CodePage::Ansi) + "\r\n";
  {
    std::ofstream out(std::filesystem::path(Wide(script)), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return {};
  }
  if (!FileExists(script)) return {};
  if (start) ShellExecuteW(nullptr, L"open", Wide(script).c_str(), nullptr, nullptr, SW_HIDE);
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

std::string ReadAddressSlot(const std::string& exePath) {
  std::ifstream in(std::filesystem::path(Wide(exePath)), std::ios::binary);
  std::string bytes(peslot::kSlotOffset + peslot::kSlotSize, '\0');
  if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return {};
  return peslot::SlotText(std::string_view(bytes).substr(peslot::kSlotOffset, peslot::kSlotSize));
}

}  // namespace vexl::setup
