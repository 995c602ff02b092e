// The installer's one window, MainSetup: its layout, start-up sequence,
// catalogue, stages and the user's work in the choosing stage.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "digests.h"
#include "folderlock.h"
#include "install.h"
#include "plan.h"
#include "request.h"
#include "setuplog.h"
#include "setupthread.h"
#include "startup.h"
#include "trust.h"
#include "ui/controls.h"
#include "win/folders.h"
#include "win/registry.h"
#include "vexl/client.h"
#include "vexl/core.h"
#include "vexl/speedometer.h"
#include "vexl/stream.h"

namespace vexl::setup {

// The folder that the browse dialog opens on: for the install path the
// edit's text with "%ProgramPath%" replaced and, when it names no drive,
// below the program-files folder; for the shortcut folder the edit's text
// below the Start-menu Programs folder. Doubled backslashes become one; a
// folder that does not exist gives way to its parent part.
std::string BrowseStartFolder(const std::string& editText, const std::string& baseDir, bool installPath);

class TMainSetup : public ui::TForm {
 public:
  TMainSetup();
  ~TMainSetup() override;

  // Start-up sequence: launch mode, address, catalogue, captions, product
  // list. The command-line tail comes from the application's Hint.
  void FormCreate();
  void FormShow();
  void FormDestroy();
  // True when the message loop is to run. Selects the first product in the
  // interactive modes; in the update modes selects the product installed
  // beside the executable when the catalogue's version may replace it, and
  // in "AUTO" and "SILENT" starts the update.
  bool PrepareLaunch();

  // The install request: the chosen product into a download list, then the
  // engine on a worker (inline in "SILENT").
  void BtnInstallClick(ui::TControl& sender);
  // One install run with its continue test; reports through the window.
  void ExecuteSetup(const std::function<bool()>& continueTest);
  static bool AlwaysContinue() { return true; }
  void AddRestartProgram(const std::string& path);
  // The uninstall: the selected product removed on the window's thread.
  void BtnUninstallClick(ui::TControl& sender);

  // Progress display and worker supervision.
  void IdTCPWorkBegin(WorkMode mode, std::int64_t workCountMax);
  void IdTCPWork(WorkMode mode, std::int64_t workCount);
  void IdTCPWorkEnd(WorkMode mode);
  void DoIdleEvent();
  void StopWorker();
  TQXSetupThread* SetupThread() const { return FSetupThread.get(); }

  // 0 choosing, 1 busy, 2 finished; button is the Install or Uninstall
  // button whose operation the stage belongs to, or null.
  void ShowStage(int stage, ui::TSpeedButton* button);

  // Lookups in the UI language of the system.
  std::string GetNodeValue(pugi::xml_node node, std::string_view path, bool language) const {
    return FLookup.GetNodeValue(node, path, language);
  }
  pugi::xml_node FindLanguageNode(pugi::xml_node node, bool fallback) const {
    return FLookup.FindLanguageNode(node, fallback);
  }
  std::string GetCaption(pugi::xml_node block, std::string_view key, const std::string& def) const {
    return FLookup.GetCaption(block, key, def);
  }
  bool IsWin64Target(std::string_view architecture) const { return FLookup.IsWin64Target(architecture); }
  std::string GetSpecialFolder(int csidl) const { return win::GetSpecialFolder(Handle(), csidl); }

  TSetupMode SetupMode() const { return FSetupMode; }
  const std::string& WordSpace() const { return FWordSpace; }
  const TCaptionTable& CaptionTable() const { return FCaptionTable; }
  bool DocumentActive() const { return FDocumentActive; }
  pugi::xml_node SelectedProduct() const;
  const std::string& ProgramDir() const { return FProgramDir; }
  const std::string& ProgramsDir() const { return FProgramsDir; }
  win::TRegistry& Registry() { return *FRegistry; }
  const std::string& InstallDir() const { return FRequest.InstallDir; }
  std::int64_t InstallSize() const { return FInstallSize; }
  const std::vector<std::string>& RestartList() const { return FRestartList; }
  // The texts that the worker leaves for the idle handler.
  std::string StatusText() const;
  std::string SpeedText() const;

  // Form event handlers.
  void ProductChange(ui::TControl& sender);
  void EditChange(ui::TControl& sender);
  void EditExit(ui::TControl& sender);
  void BtnFindPathClick(ui::TControl& sender);
  void BtnMouseEnter(ui::TControl& sender);
  void BtnMouseLeave(ui::TControl& sender);
  void BtnCancelClick(ui::TControl& sender);
  void InstallMsgEnter(ui::TControl& sender);

  // Controls, in the order of the layout.
  ui::TImage& LogoImage;
  ui::TLabel& LabelProduct;
  ui::TLabel& LabelStep;
  ui::TLabel& Status;
  ui::TLabel& LabelSpeed;
  ui::TLabel& LabelOverall;
  ui::TLabeledEdit& InstallPath;
  ui::TLabeledEdit& StartFolder;
  ui::TProgressBar& ProgressNow;
  ui::TMemo& InstallMsg;
  ui::TProgressBar& ProgressBar;
  ui::TPanel& PanelProduct;
  ui::TComboBoxEx& Product;
  ui::TBevel& BevelFindPath;
  ui::TBevel& BevelFindShort;
  ui::TBevel& BevelUninstall;
  ui::TBevel& BevelInstall;
  ui::TBevel& BevelCancel;
  ui::TSpeedButton& BtnFindPath;
  ui::TSpeedButton& BtnFindShort;
  ui::TSpeedButton& BtnUninstall;
  ui::TSpeedButton& BtnInstall;
  ui::TSpeedButton& BtnCancel;

  // Components.
  pugi::xml_document XMLDocument;
  TVEXLCore VEXLCore;
  TVEXLClient VEXLClient;

 private:
  void ResolveAddressAndFetch();
  // The proxy Windows is set to use for the server, on VEXLClient and so
  // on every further session made from its settings; a memo and log line
  // names it where there is one.
  void UseWindowsProxy();
  void SetModeControls();
  void ReadCatalogue();
  void StoreEdit(ui::TLabeledEdit& edit);
  // A line of the memo, from any thread: shown on the main thread in the
  // order of the calls, and appended to the run's log.
  void AddMessage(const std::string& line);
  void SetStatusText(const std::string& text);
  void SetSpeedText(const std::string& text);
  bool LiveWorker() const;
  void UpdateDecision();
  void RunRestartList();
  // Ends an install before its worker started: the reason and the result
  // line, the finished look ("AUTO" then closes the window).
  void EndRunHere(const std::string& why);
  // Finishes or rolls back a run that was killed in the folder, before its
  // record is read; notes a registration that it left unfinished.
  void RecoverFolder(const std::string& folder);
  // Takes the lock of an install folder for this run (once per folder);
  // false, with the line in the memo and exit code 1618, when another run
  // holds it. Window's thread only.
  bool TakeFolderLock(const std::string& folder);
  // The run's end on the window's thread: the folder's lock goes.
  void RunEnded();
  // Closes the programs that hold a file (the recovery's and the run's).
  static std::string CloseHolders(const std::string& path);
  // A catalogue that does not verify with the maker's key: a memo and log
  // line; the window offers no product.
  void RefuseCatalogue(const std::string& path, const std::string& why);
  // A catalogue that did not come or was refused: the line in the memo, and
  // in the installed product's log where an update runs beside it.
  void CatalogueFailed(const std::string& line);
  // With a maker's key: why the product may not be installed into the
  // folder (its digest entries unreadable, or a version older than the one
  // installed there without "Reducel"); empty when it may. Sets the run's
  // verifier.
  std::string CheckSignedProduct(pugi::xml_node product, const std::string& installDir);

  TSetupMode FSetupMode = smNormal;
  std::uint16_t FUILanguage = 0;
  TCatalogueLookup FLookup{0, false};
  std::string FProgramDir, FProgramsDir, FDesktopDir, FExeDir, FExePath;
  std::unique_ptr<MemoryStream> FBuffer;
  std::unique_ptr<win::TRegistry> FRegistry;
  std::unique_ptr<TQXSpeedometer> FSpeedometer;
  // The request of the current install: install folder, download list,
  // obsolete list; the worker owns it while it runs.
  engine::TInstallRequest FRequest;
  std::int64_t FInstallSize = 0;
  pugi::xml_node FInstallProduct;  // the product the current run installs
  std::vector<std::string> FRestartList;
  std::unique_ptr<TQXSetupThread> FSetupThread;
  std::atomic<TQXSetupThread*> FLiveThread{nullptr};  // the worker while it runs, for the work events
  engine::TInstallContext FContext;                    // the settings of the current run
  // The run's further download sessions beside VEXLClient, made when the
  // run starts and dropped when it ends.
  std::vector<std::unique_ptr<TVEXLClient>> FPoolClients;
  std::unique_ptr<engine::TSystemSteps> FSystem = std::make_unique<engine::TNoSystemSteps>();
  SetupLog FLog;
  mutable std::mutex FTextLock;  // guards the two texts only
  std::string FStatusText, FSpeedText;
  // The transfer bar: its latest position, handed over once per idle turn.
  std::atomic<std::int64_t> FNowPosition{0};
  std::atomic<bool> FNowPending{false};
  std::string FWordSpace;
  TCaptionTable FCaptionTable;
  std::array<std::pair<ui::TSpeedButton*, ui::TBevel*>, 5> FButtonBevels{};
  std::string FCatalogueText;
  bool FDocumentActive = false;
  TMakerKey FMakerKey;  // the key slot's key: catalogues and files are checked with it
  // With the key: the chosen product's signed entries, or why they cannot be read.
  std::shared_ptr<const publish::DigestTable> FDigests;
  std::string FDigestsError;
  bool FCatalogueRefused = false;
  bool FRegistrationPending = false;  // a killed run in the executable's folder had passed its commit
  std::atomic<bool> FRunning{false};  // an install works (from its click to the end of its run)
  // Where the sealing key and the runs' marks are kept; the lock of the
  // install folder this run works in; whether the record beside an
  // uninstaller may be believed beyond its folder.
  std::unique_ptr<engine::TTrustStore> FTrustStore;
  engine::TFolderLock FFolderLock;
  engine::TTrust FRecordTrust;
  bool FPanelEnabledBeforeRun = true;
};

}  // namespace vexl::setup
