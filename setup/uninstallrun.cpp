// The Uninstall button: the product of the uninstall record (or, in the
// installer's own window, the installed product) removed in one pass on the
// window's thread, with its result lines in the memo and in a log in the
// user's temporary folder (the install folder goes away).
//
//   BtnUninstallClick
//     busy look; install folder and Start-menu folder from the uninstall entry
//     the plan (engine/uninstall.h) from the record and the files on disk
//     services, shortcuts, Start-menu folders, record, files (closing holders),
//     folders, registry, uninstall entry; "Completed"
//     removal level 2 when the Install button is hidden: "_del.bat" after exit
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <stdexcept>

#include "filelist.h"
#include "journal.h"
#include "localpath.h"
#include "processes.h"
#include "registration.h"
#include "services.h"
#include "shortcuts.h"
#include "placed.h"
#include "mainsetups.h"
#include "record.h"
#include "trust.h"
#include "uninstall.h"
#include "ui/application.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "win/folders.h"
#include "win/handle.h"

namespace vexl::setup {

using ui::TApplication;

namespace {

const std::string kRule(32, '=');
constexpr char kUninstallLogName[] = "Uninstall.log";

// What the uninstaller asks of Windows.
class WindowsRemoval final : public engine::TRemovalSystem {
 public:
  WindowsRemoval(TMainSetup& form, win::TRegistry& registry, engine::TSystemLines lines)
      : FForm(form), FRegistry(registry), FLines(std::move(lines)) {}

  // A service is the product's when its program is the one the record
  // names: only then is it stopped and its own program run with
  // "/UNINSTALL /SILENT". A service of the same name whose program lies
  // elsewhere is left alone, running as it was.
  void RemoveService(const engine::TRemoval& r) override {
    const std::string& name = r.Subject;
    FRegistry.SetRootKey(HKEY_LOCAL_MACHINE);
    const bool found = FRegistry.OpenKeyReadOnly(std::string(engine::kServicesKey) + "\\" + name) &&
                       FRegistry.ValueExists("ImagePath");
    const std::string program = found ? engine::ServiceProgramOf(FRegistry.ReadString("ImagePath")) : std::string();
    FRegistry.CloseKey();
    if (!found) return;
    const TCaptionTable& c = FForm.CaptionTable();
    const std::string& caption = FForm.BtnUninstall.Text();
    // A record that is not protected stops and runs no program but one of
    // its own folder.
    if (r.Untrusted && (program.size() <= r.Base.size() || !SameText(program.substr(0, r.Base.size()), r.Base) ||
                        engine::ClimbsOut(program))) {
      FLines.Line(caption + ": " + name + " left alone: its program " + program +
                  " lies outside the install folder, and the record is not protected");
      return;
    }
    if (r.Detail.empty() || !SameText(program, r.Detail)) {
      FLines.Line(caption + ": " + name + " left alone: its program " + program + " is not the record's " +
                  (r.Detail.empty() ? std::string("(none)") : r.Detail));
      return;
    }
    engine::ServiceNodeAction(name, engine::ServiceNodeStep::Stop, FLines);
    FLines.Line(caption + FForm.WordSpace() + c["Service"] + ": " + name);
    if (!FileExists(program)) return;
    if (Error e = engine::LaunchAndWait(program, "/UNINSTALL /SILENT", FForm.Handle(), engine::kServiceProgramWaitMs);
        !e.ok())
      FLines.Line(caption + ": " + name + ": " + e.Message());
  }

  void CloseProgramOf(const std::string& path) override {
    engine::CloseProgramOf(path);
    Sleep(128);
  }

  void DeleteRegistryValue(const engine::TRemoval& r) override {
    FRegistry.SetRootKey(r.CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    if (FRegistry.OpenKey(r.Subject, false) && FRegistry.ValueExists(r.Detail)) FRegistry.DeleteValue(r.Detail);
    FRegistry.CloseKey();
  }

  // The key with everything below it; then, only after it was really
  // deleted, each parent that is left empty (no value, no sub-key), no
  // higher than the removal allows. A key of the first level is never
  // deleted.
  void DeleteRegistryKey(const engine::TRemoval& r) override {
    FRegistry.SetRootKey(r.CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    std::string path = r.Subject;
    while (path.size() > 1 && path.back() == '\\') path.pop_back();
    if (path.find('\\') == std::string::npos || !FRegistry.KeyExists(path)) return;
    if (!FRegistry.DeleteKey(path) || FRegistry.KeyExists(path)) return;
    for (std::size_t cut; (cut = path.rfind('\\')) != std::string::npos;) {
      const std::string parent = path.substr(0, cut);
      if (parent.find('\\') == std::string::npos) break;
      if (!r.Detail.empty() && parent.size() < r.Detail.size()) break;
      const bool empty = FRegistry.OpenKeyReadOnly(parent) && !FRegistry.HasSubKeys() && !FRegistry.HasValues();
      FRegistry.CloseKey();
      if (!empty || !FRegistry.DeleteKey(parent)) break;
      path = parent;
    }
    FRegistry.CloseKey();
  }

  Expected<std::string> ShortcutTarget(const std::string& link) override {
    Expected<engine::TShortcutLink> read = engine::ReadShortcut(link);
    if (!read) return read.error();
    return read->Target;
  }

  // The flag set for the program goes; its other layers stay.
  void RemoveRunAsAdmin(const std::string& program) override {
    win::TRegistry layers(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | (IsWin64System() ? KEY_WOW64_64KEY : 0));
    if (!layers.OpenKey(engine::kLayersKey, false) || !layers.ValueExists(program)) return;
    const std::optional<std::string> kept = engine::LayersWithoutRunAsAdmin(layers.ReadString(program));
    if (!kept)
      layers.DeleteValue(program);
    else
      layers.WriteString(program, *kept);
  }

  void DeleteUninstallEntry(const engine::TRemoval& r) override {
    const std::string& key = r.Subject;
    FRegistry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (r.Untrusted) {
      // Only the entry of this very folder.
      const bool ours = FRegistry.OpenKeyReadOnly(kUninstallKeyBase + key) && FRegistry.ValueExists("InstallPath") &&
                        SameText(win::IncludeTrailingBackslash(FRegistry.ReadString("InstallPath")), r.Base);
      FRegistry.CloseKey();
      if (!ours) {
        FLines.Line(FForm.BtnUninstall.Text() + ": the uninstall entry " + key +
                    " left alone: it is not the entry of " + r.Base + ", and the record is not protected");
        return;
      }
    }
    if (FRegistry.OpenKey(std::string(kUninstallKeyBase).substr(0, std::strlen(kUninstallKeyBase) - 1), false)) {
      FRegistry.CloseKey();
      if (FRegistry.KeyExists(kUninstallKeyBase + key)) FRegistry.DeleteKey(kUninstallKeyBase + key);
    }
    FRegistry.CloseKey();
  }

 private:
  TMainSetup& FForm;
  win::TRegistry& FRegistry;
  engine::TSystemLines FLines;
};

std::string TempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return {};
  return Narrow(std::wstring(buffer, n));
}

}  // namespace

void TMainSetup::BtnUninstallClick(ui::TControl&) {
  const pugi::xml_node node = SelectedProduct();
  if (!FDocumentActive || !node) return;
  ShowStage(1, &BtnUninstall);
  BtnUninstall.SetEnabled(false);
  BtnMouseLeave(BtnUninstall);
  BtnInstall.SetEnabled(false);

  // The run's lines: the memo now (this is the window's thread), and a log
  // in the temporary folder, which outlives the install folder.
  FLog.SetFolder(TempFolder(), kUninstallLogName);
  auto line = [this](const std::string& text) {
    FLog.Add(text);
    InstallMsg.AddLine(text);
  };

  std::string installDir = FExeDir;
  std::string startFolder = StartFolder.Text();
  const std::string key = GetNodeValue(node, "Uninstall", false);
  const std::string caption = BtnUninstall.Text();
  ProgressBar.SetMax(3);
  ProgressBar.SetPosition(0);
  const int selected = Product.ItemIndex();
  line(caption + ": " + (selected >= 0 ? Product.ItemText(selected) : std::string()));
  line(InstallPath.EditLabel().Text() + " " + installDir);
  line(kRule);

  // The record beside the uninstaller may have been written by anybody who
  // may write in its folder; the installer's own window uses its catalogue.
  const engine::TTrust trust = FSetupMode == smUninstall ? FRecordTrust : engine::TTrust{};
  if (!key.empty() && key.find_first_of("\\/") == std::string::npos) {
    FRegistry->SetRootKey(HKEY_LOCAL_MACHINE);
    if (FRegistry->OpenKeyReadOnly(kUninstallKeyBase + key)) {
      std::string entryDir = installDir;
      if (FRegistry->ValueExists("InstallPath")) entryDir = FRegistry->ReadString("InstallPath");
      // A record that is not protected names no other folder's entry.
      if (trust.Trusted || SameText(win::IncludeTrailingBackslash(entryDir), win::IncludeTrailingBackslash(installDir))) {
        installDir = entryDir;
        if (FRegistry->ValueExists("StartFolder")) startFolder = FRegistry->ReadString("StartFolder");
      } else {
        line(caption + ": the uninstall entry " + key + " names " + entryDir + ", not this folder: it is not used");
      }
    }
    FRegistry->CloseKey();
  }
  installDir = win::IncludeTrailingBackslash(installDir);
  // One run per folder (the uninstaller took its folder's lock at start).
  if (!TakeFolderLock(installDir)) {
    ShowStage(2, &BtnUninstall);
    return;
  }
  ProgressBar.SetPosition(ProgressBar.Position() + 1);

  engine::TUninstallInput input;
  input.InstallDir = installDir;
  input.ProgramsDir = FProgramsDir;
  input.DesktopDir = FDesktopDir;
  input.StartFolder = startFolder;
  input.UninstallKey = key;
  input.OwnFiles = {engine::kUninstallRecordName, kSetupLogName,
                    std::string(engine::kJournalName) + engine::kUnreadSuffix};
  // The installer's own window removes the product's uninstaller as well;
  // a running Uninstall.exe is removed by the script after its end.
  const bool selfInFolder = SameText(FExePath, installDir + engine::kUninstallerName);
  if (!selfInFolder) input.OwnFiles.push_back(engine::kUninstallerName);
  // What the installation owns: the record's list of what was placed, or
  // for an older record what its entries name below the install folder.
  engine::TUninstallRecord record;
  record.Root = XMLDocument.document_element();
  record.Product = node;
  record.Placed = engine::ReadPlacedList(record.Root);
  record.Trust = trust;
  std::vector<std::string> outside;
  input.InstalledFiles = engine::OwnedFiles(FLookup, record, installDir, FExePath, &outside);
  input.Placed = record.Placed;
  input.Trust = trust;
  engine::TUninstallPlan plan = engine::PlanUninstall(FLookup, node, input);
  for (const std::string& path : outside)
    plan.Refused.push_back(path + ": it lies outside the install folder, and the record is not protected");

  engine::TSystemLines lines;
  lines.Captions = FCaptionTable;
  lines.Captions.WordSpace = FWordSpace;
  lines.InstallCaption = BtnInstall.Text();
  lines.UninstallCaption = caption;
  lines.Line = line;
  lines.OwnerWindow = Handle();
  WindowsRemoval system(*this, *FRegistry, lines);
  engine::RunUninstall(plan, system, caption, line, [this] { ProgressBar.SetPosition(ProgressBar.Position() + 1); });
  FRegistry->CloseKey();
  FRegistry->SetRootKey(HKEY_LOCAL_MACHINE);

  if (!selfInFolder) {
    // The emptied install folder and the emptied folders above it, as the
    // script does for a running uninstaller.
    std::string folder = installDir.substr(0, installDir.size() - 1);
    while (folder.size() > 3 && folder.find('\\') != std::string::npos && engine::RemoveEmptyFolder(folder))
      folder.resize(folder.rfind('\\'));
  }

  line(kRule);
  line(caption + FWordSpace + FCaptionTable["Completed"] + "!");
  if (!BtnInstall.Visible()) TApplication::Get().Tag = std::max(TApplication::Get().Tag, 2);
  ShowStage(2, &BtnUninstall);
}

}  // namespace vexl::setup
