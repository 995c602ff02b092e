// The launch decision: which product the window starts with, and in the
// update modes whether the product installed beside the executable is
// updated.
//
//   "UPDATE" "AUTO" "SILENT":  Uninstall.xml beside the executable
//      ──> installed key and version ──> first catalogue product with that key
//      ──> version rule ──> accepted: removal level 1, selected,
//                           "AUTO"/"SILENT" press Install
#include <algorithm>
#include <stdexcept>

#include "mainsetups.h"
#include "journal.h"
#include "processes.h"
#include "record.h"
#include "ui/application.h"
#include "version.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl::setup {

using ui::TApplication;

bool TMainSetup::PrepareLaunch() {
  if (FSetupMode == smNormal || FSetupMode == smUninstall) {
    if (Product.Count() > 0) {
      Product.SetItemIndex(0);
      ProductChange(Product);
    }
    return true;
  }
  if (FSetupMode != smSilent) {
    UpdateDecision();  // an error goes to the standard display
    return true;
  }
  // "SILENT" shows nothing: an error goes to the log beside the executable
  // (or in the install folder, when the run had got that far).
  try {
    UpdateDecision();
  } catch (const std::exception& e) {
    if (FRequest.InstallDir.empty()) FLog.SetFolder(FExeDir);
    FLog.Add(e.what());
  }
  return false;
}

std::string TMainSetup::CloseHolders(const std::string& path) { return engine::CloseProgramOf(path); }

bool TMainSetup::TakeFolderLock(const std::string& folder) {
  if (FFolderLock.Held() && SameText(FFolderLock.Folder(), folder)) return true;
  const Expected<engine::TFolderLock::Result> taken = FFolderLock.Take(folder);
  // A lock that cannot be made at all does not stop the run: the folder
  // may be one where the system keeps no such thing.
  if (!taken) {
    FLog.Add(taken.error().Message());
    return true;
  }
  if (*taken == engine::TFolderLock::Result::Taken) return true;
  AddMessage(engine::AnotherRunLine(folder));
  InstallMsg.SetVisible(true);
  TApplication::Get().ExitCode = engine::kAnotherRunExitCode;
  return false;
}

void TMainSetup::RunEnded() {
  // The uninstaller keeps its folder's lock until it ends.
  if (FSetupMode != smUninstall) FFolderLock.Release();
}

void TMainSetup::RecoverFolder(const std::string& folder) {
  Expected<engine::TRecovery> recovered = engine::RecoverInterruptedRun(
      folder + engine::kJournalName, {folder, FTrustStore.get(), [](const std::string& p) { return CloseHolders(p); }});
  if (!recovered) {
    FLog.SetFolder(folder);
    AddMessage(recovered.error().Message());
    FLog.SetFolder({});
    return;
  }
  if (!recovered->Found) return;
  FLog.SetFolder(folder);
  for (const std::string& line : recovered->Lines) AddMessage(line);
  FLog.SetFolder({});
  FRegistrationPending = recovered->Committed;
}

void TMainSetup::UpdateDecision() {
  // One run per folder: another that works there now is left to its work.
  if (!TakeFolderLock(FExeDir)) {
    // The line goes to the installed product's log too, where an
    // unattended run leaves what it cannot show.
    FLog.SetFolder(FExeDir);
    FLog.SetFolder({});
    if (FSetupMode == smAuto) TApplication::Get().Queue([this] { Close(); });
    return;
  }
  // A run killed in the folder is finished or rolled back before the
  // installed product is read.
  RecoverFolder(FExeDir);
  const std::string recordPath = FExeDir + engine::kUninstallRecordName;
  if (!FileExists(recordPath)) return;
  Expected<engine::TUninstallRecord> record = engine::LoadUninstallRecord(recordPath);
  if (!record) throw std::runtime_error(record.error().Message());
  const engine::TInstalledProduct installed = engine::InstalledProductOf(FLookup, *record);
  record->Document.reset();

  std::vector<engine::TUpdateCandidate> candidates;
  for (int i = 0; i < Product.Count(); ++i) {
    const pugi::xml_node node(static_cast<pugi::xml_node_struct*>(Product.ItemData(i)));
    candidates.push_back({GetNodeValue(node, "Uninstall", false), GetNodeValue(node, "Version", false),
                          GetNodeValue(node, "Reducel", false)});
  }
  const std::optional<std::size_t> chosen =
      engine::ChooseUpdate(candidates, installed.UninstallKey, installed.Version);
  if (!chosen) RunEnded();
  if (!chosen) {
    if (FSetupMode != smUpdate) {
      FLog.SetFolder(FExeDir);
      FLog.Add("No update for " + (installed.UninstallKey.empty() ? std::string("the installed product")
                                                                    : installed.UninstallKey) +
               " " + installed.Version + " in the catalogue");
      FLog.SetFolder({});
    }
    return;
  }
  TApplication::Get().Tag = std::max(TApplication::Get().Tag, 1);
  Product.SetItemIndex(int(*chosen));
  ProductChange(Product);
  if (FSetupMode == smAuto || FSetupMode == smSilent) BtnInstallClick(BtnInstall);
}

}  // namespace vexl::setup
