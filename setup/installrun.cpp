// The Install button: the chosen product into an install request, then the
// install engine on a worker thread (inline in "SILENT"), reporting through
// the memo, the overall bar and the two shared texts.
//
//   BtnInstallClick (main thread)
//     busy look, install folder, three memo lines, the folder made
//     request: recovery of a killed run, previous record, file list, listings
//     the run's settings read from the window (captions, product, uninstaller)
//     SILENT: ExecuteSetup inline          other modes: a TQXSetupThread + DoIdleEvent
//   ExecuteSetup (worker)
//     the engine's three phases; the finished look when not cancelled;
//     disconnect; the programs that had to close started again as the
//     desktop's user (desktopuser.h)
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "desktopuser.h"
#include "digests.h"
#include "filelist.h"
#include "install.h"
#include "localpath.h"
#include "mainsetups.h"
#include "petag.h"
#include "processes.h"
#include "record.h"
#include "registration.h"
#include "version.h"
#include "ui/application.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl::setup {

using ui::TApplication;

namespace {

const std::string kRule(32, '=');

std::string ReadExecutable(const std::string& path) {
  Expected<std::string> bytes = ReadFileBytes(path);
  if (!bytes)
    throw std::runtime_error("Cannot read the installer " + path + " for its uninstaller copy: " +
                             bytes.error().Message());
  return std::move(bytes).value();
}

bool Transient(TQXTransferState s) { return s == tsFailed || s == tsError || s == tsConnect; }

// Whether an installed file is the one the maker signed for its remote path.
engine::SignedLocalCheck SignedCheck(std::shared_ptr<const publish::DigestTable> digests) {
  return [digests = std::move(digests)](const std::string& remote, const std::string& local) {
    return digests->CheckFile(remote, local).ok();
  };
}

}  // namespace

// --- the worker ---------------------------------------------------------------

TQXSetupThread::~TQXSetupThread() {
  if (FThread.joinable()) FThread.join();
}

void TQXSetupThread::Start() {
  FThread = std::thread([this] { Execute(); });
}

void TQXSetupThread::Execute() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    FBody([this] { return IsActive(); });
  } catch (...) {
    // An exception ends the run after its cleanup; it is not shown.
  }
  FTerminated = true;
  if (SUCCEEDED(com)) CoUninitialize();
  FFinished = true;
  // Wakes the window's message loop, which may be waiting for input, so
  // that its idle handler sees the end now.
  TApplication::Get().Queue([] {});
}

// --- shared texts and memo lines ----------------------------------------------

std::string TMainSetup::StatusText() const {
  std::lock_guard lock(FTextLock);
  return FStatusText;
}
std::string TMainSetup::SpeedText() const {
  std::lock_guard lock(FTextLock);
  return FSpeedText;
}
void TMainSetup::SetStatusText(const std::string& text) {
  std::lock_guard lock(FTextLock);
  FStatusText = text;
}
void TMainSetup::SetSpeedText(const std::string& text) {
  std::lock_guard lock(FTextLock);
  FSpeedText = text;
}

void TMainSetup::AddMessage(const std::string& line) {
  FLog.Add(line);
  TApplication::Get().Queue([this, line] { InstallMsg.AddLine(line); });
}

void TMainSetup::AddRestartProgram(const std::string& path) {
  if (path.empty()) return;
  for (const std::string& p : FRestartList)
    if (SameText(p, path)) return;
  FRestartList.push_back(path);
}

void TMainSetup::RunRestartList() {
  for (auto it = FRestartList.rbegin(); it != FRestartList.rend(); ++it) {
    if (!FileExists(*it)) continue;
    // As the desktop's user: started from here it would run elevated.
    if (const Expected<engine::StartedAs> started = engine::StartAsDesktopUser(*it, ExtractFilePath(*it)); !started)
      AddMessage("Not started again: " + *it + " (" + started.error().Message() + "); start it yourself.");
  }
}

// --- the request ----------------------------------------------------------------

void TMainSetup::EndRunHere(const std::string& why) {
  if (!why.empty()) AddMessage(why);
  AddMessage(BtnInstall.Text() + FWordSpace + FCaptionTable["Failed"] + "!");
  ShowStage(2, &BtnInstall);
  PanelProduct.SetEnabled(FPanelEnabledBeforeRun);
  RunEnded();
  // An unattended update ends by itself, as after a run.
  if (FSetupMode == smAuto) TApplication::Get().Queue([this] { Close(); });
}

void TMainSetup::BtnInstallClick(ui::TControl&) {
  // One run at a time: a second click while one works does nothing, and
  // the product list stays locked until the run has ended.
  if (FRunning.exchange(true)) return;
  struct Unlock {
    TMainSetup& Form;
    bool Armed = true;  // disarmed once the run owns the lock
    ~Unlock() {
      if (Armed) Form.FRunning = false;
    }
  } unlock{*this};
  FPanelEnabledBeforeRun = PanelProduct.Enabled();
  PanelProduct.SetEnabled(false);
  // Read before the busy look hides the edit.
  const bool startFolderShown = StartFolder.Visible();
  ShowStage(1, &BtnInstall);
  BtnUninstall.SetEnabled(false);
  BtnInstall.SetEnabled(false);
  BtnMouseLeave(BtnInstall);
  FInstallSize = 0;

  const std::string installDir = engine::ResolveInstallDir(InstallPath.Text(), FProgramDir);
  FLog.SetFolder({});
  const int selected = Product.ItemIndex();
  AddMessage(BtnInstall.Text() + ": " + (selected >= 0 ? Product.ItemText(selected) : std::string()));
  AddMessage(InstallPath.EditLabel().Text() + " " + installDir);
  AddMessage(kRule);

  // A folder the run makes gets the program folders' access: only
  // administrators may change what the elevated runs will act on.
  if (Error e = engine::CreateProtectedFolder(installDir); !e.ok())
    throw std::runtime_error("Cannot create the install folder: " + e.Message());
  // One run per folder: nothing in it is read while another run works there.
  if (!TakeFolderLock(installDir)) {
    EndRunHere({});
    return;
  }
  FLog.SetFolder(installDir);

  const pugi::xml_node product = SelectedProduct();
  // A listing that breaks off is no listing: the run ends with its reason.
  bool listingFailed = false;
  const engine::RemoteLister lister = [&](const std::string& mask) -> Expected<std::vector<std::string>> {
    std::vector<std::string> lines;
    if (VEXLClient.ListFile(mask, lines) >= 0) return lines;
    listingFailed = true;
    const std::string why = VEXLClient.LastError();
    return Error::Fail(why.empty() ? "the listing ended before its last line" : why);
  };
  // With the maker's key, the product's signed entries decide which
  // installed files may stay.
  FDigests.reset();
  engine::SignedLocalCheck isSigned;
  if (FMakerKey.Present && product) {
    Expected<publish::DigestTable> table = publish::DigestTable::Read(product);
    FDigestsError = table ? std::string() : table.error().Message();
    if (table) {
      FDigests = std::make_shared<const publish::DigestTable>(std::move(*table));
      isSigned = SignedCheck(FDigests);
    }
  }
  Expected<engine::TInstallRequest> request = engine::BuildInstallRequest(
      FLookup, FDocumentActive ? XMLDocument.document_element() : pugi::xml_node(), product, installDir, lister,
      FExePath, isSigned, {FTrustStore.get(), [](const std::string& p) { return CloseHolders(p); }});
  if (!request && listingFailed) {
    VEXLClient.Disconnect();
    EndRunHere(request.error().Message());
    return;
  }
  if (!request) {
    RunEnded();
    throw std::runtime_error(request.error().Message());
  }
  if (!request->Refusal.empty()) {
    // Another product's folder: refused before anything is placed.
    for (const std::string& line : request->Recovered) AddMessage(line);
    VEXLClient.Disconnect();
    EndRunHere(request->Refusal);
    return;
  }
  FRequest = std::move(*request);
  // A run killed after its commit, found when this installer started.
  if (FRegistrationPending && SameText(installDir, FExeDir)) FRequest.RegistrationPending = true;
  for (const std::string& line : FRequest.Recovered) AddMessage(line);
  for (const std::string& line : FRequest.Refused) AddMessage(line);
  if (!FDocumentActive || !product) {
    RunEnded();
    return;
  }
  FInstallSize = FRequest.InstallSize;

  // What the run reads of the window, read here on the window's thread.
  FInstallProduct = product;
  FContext = engine::TInstallContext();
  if (FMakerKey.Present) {
    const std::string refusal = CheckSignedProduct(product, FRequest.InstallDir);
    if (!refusal.empty()) {
      EndRunHere(refusal);
      return;
    }
  }
  // How many sessions download at once; a value the run cannot use is
  // named and the default taken.
  if (Expected<int> sessions = engine::SessionCount(GetNodeValue(product, "Sessions", false)); sessions) {
    FContext.Sessions = *sessions;
  } else {
    AddMessage(sessions.error().Message() + ": " + std::to_string(engine::kDefaultSessions) + " sessions");
    FContext.Sessions = engine::kDefaultSessions;
  }
  FContext.Captions = FCaptionTable;
  FContext.Captions.WordSpace = FWordSpace;
  FContext.InstallCaption = BtnInstall.Text();
  FContext.UninstallCaption = BtnUninstall.Text();
  for (pugi::xml_node service : product.child("Services").children())
    if (service.type() == pugi::node_element) FContext.Services.push_back(GetNodeValue(service, "Name", false));
  // The system's steps: uninstall entry, registry values, shortcuts,
  // services, and the programs that hold a file closed before it is
  // replaced.
  engine::TRegistration registration = engine::ReadRegistration(
      FLookup, product,
      {FRequest.InstallDir, StartFolder.Text(), startFolderShown, VEXLClient.Server(), FProgramsDir, FDesktopDir});
  for (const std::string& line : registration.Refused) AddMessage(line);
  // What the record keeps of the registry: what the installation created
  // before, and what this registration will create now.
  FContext.SystemOwned = engine::RegistrationCreates(registration, FRequest.InstallDir + engine::kUninstallerName);
  if (const std::string recordPath = FRequest.InstallDir + engine::kUninstallRecordName; FileExists(recordPath)) {
    Expected<engine::TUninstallRecord> previous = engine::LoadUninstallRecord(recordPath, FTrustStore.get());
    if (!previous) throw std::runtime_error(previous.error().Message());
    engine::TPlacedList owned = engine::RegistryOwnedBefore(FLookup, *previous, FRequest.InstallDir);
    engine::AddOwned(owned, FContext.SystemOwned);
    FContext.SystemOwned = std::move(owned);
  }
  engine::TSystemLines lines;
  lines.Captions = FContext.Captions;
  lines.InstallCaption = FContext.InstallCaption;
  lines.UninstallCaption = FContext.UninstallCaption;
  lines.Line = [this](const std::string& line) { AddMessage(line); };
  lines.OwnerWindow = Handle();
  FSystem = engine::MakeWindowsSystemSteps(std::move(registration), std::move(lines));
  FContext.Closer = [](const std::string& path) { return engine::CloseProgramOf(path); };
  FContext.Store = FTrustStore.get();
  {
    // The uninstaller copy: the address cleared where the file keeps it
    // (a signed file's tag, so that its signature stays valid).
    const std::string exe = ReadExecutable(FExePath);
    std::vector<std::uint8_t> image(exe.begin(), exe.end());
    std::string error;
    if (!peslot::ClearAddressForUninstaller(image, error))
      throw std::runtime_error("Cannot make the uninstaller from " + FExePath + ": " + error);
    FContext.UninstallerImage.assign(image.begin(), image.end());
    FContext.UpdaterImage = UpdaterImage(exe);
  }

  ProgressBar.SetPosition(0);
  ProgressBar.SetMax(int(FRequest.FileList.size()));

  unlock.Armed = false;  // the run's clean-up unlocks
  if (FSetupMode == smSilent) {
    ExecuteSetup(&TMainSetup::AlwaysContinue);
    RunEnded();
    return;
  }
  StopWorker();
  FSetupThread = std::make_unique<TQXSetupThread>([this](const std::function<bool()>& go) { ExecuteSetup(go); });
  FLiveThread = FSetupThread.get();
  FSetupThread->Start();
  TApplication::Get().OnIdle = [this] { DoIdleEvent(); };
}

std::string TMainSetup::UpdaterImage(const std::string& exe) {
  // The installer as it is, with the address this run came from: the
  // address of its slot, or the one it was started with, stamped where the
  // file keeps it (a signed file's tag).
  if (FLaunch.SlotRead || FLaunch.Server.empty() || FLaunch.CataloguePath.empty()) return exe;
  const std::string address =
      std::string(FLaunch.Secure ? "vexls://" : "vexl://") + FLaunch.Server + "/" + FLaunch.CataloguePath;
  std::vector<std::uint8_t> image(exe.begin(), exe.end());
  std::string error;
  if (!peslot::StampAddress(image, address, false, error)) {
    AddMessage("The updater keeps the installer's own address: " + address + " cannot be stamped into it: " + error);
    return exe;
  }
  return std::string(image.begin(), image.end());
}

std::string TMainSetup::CheckSignedProduct(pugi::xml_node product, const std::string& installDir) {
  const std::string caption = Product.ItemText(Product.ItemIndex());
  if (!FDigests) return caption + " refused: " + FDigestsError;
  // A signed catalogue never takes an installed product back to an older
  // version unless the product allows it.
  const std::string recordPath = installDir + engine::kUninstallRecordName;
  if (FileExists(recordPath)) {
    Expected<engine::TUninstallRecord> record = engine::LoadUninstallRecord(recordPath);
    if (!record) return caption + " refused: " + record.error().Message();
    const std::string installed = engine::InstalledProductOf(FLookup, *record).Version;
    const std::string offered = GetNodeValue(product, "Version", false);
    if (!engine::VersionParts(installed).empty() && engine::CompareVersions(offered, installed) < 0 &&
        !SameText(GetNodeValue(product, "Reducel", false), "True"))
      return caption + " refused: version " + offered + " is older than the installed version " + installed;
  }
  FContext.Verify = [digests = FDigests](const std::string& remote, Stream& content) {
    return digests->Check(remote, content);
  };
  FContext.SignedSize = [digests = FDigests](const std::string& remote) { return digests->SignedSize(remote); };
  FContext.IsSigned = SignedCheck(FDigests);
  return {};
}

// --- the run ------------------------------------------------------------------------

void TMainSetup::ExecuteSetup(const std::function<bool()>& continueTest) {
  engine::TInstallContext& c = FContext;
  c.Continue = continueTest;
  c.System = FSystem.get();

  // A transient failure is tried again; each further try waits a little
  // longer first (a quarter second, doubling), so that the tries outlast a
  // server that restarts. The wait ends early when the run is cancelled.
  // Each session keeps its own count.
  const auto downloader = [continueTest](TVEXLClient& client) {
    return [&client, continueTest, lastRemote = std::string(), failures = 0](
               const std::string& remote, Stream& into, std::uint32_t& age, std::uint32_t& attr) mutable {
      if (remote != lastRemote) failures = 0;
      lastRemote = remote;
      if (failures > 0) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(250 << std::min(failures - 1, 5));
        while (std::chrono::steady_clock::now() < until && continueTest())
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const TQXTransferState state = client.Download(remote, &into, age, attr, 0, false);
      failures = Transient(state) ? failures + 1 : 0;
      return state;
    };
  };
  c.Download = downloader(VEXLClient);
  c.DownloadError = [this] { return VEXLClient.LastError(); };
  // The pool: the window's client is the first session (its transfers
  // move the transfer bar), the others are clients of the same settings,
  // each logging in on its first download.
  FPoolClients.clear();
  c.NewSession = [this, downloader](int k) -> engine::TDownloadSession {
    TVEXLClient* client = &VEXLClient;
    if (k > 0) {
      auto own = std::make_unique<TVEXLClient>();
      own->TakeSettingsOf(VEXLClient);
      client = own.get();
      FPoolClients.push_back(std::move(own));
    }
    return {downloader(*client), [client] { return client->LastError(); },
            [client] { return client->Connect() && client->Station() >= sttAnonymous; }};
  };
  c.Line = [this](const std::string& line) { AddMessage(line); };
  c.Log = [this](const std::string& line) { FLog.Add(line); };
  c.Progress = [this](std::size_t position) {
    TApplication::Get().Queue([this, position] { ProgressBar.SetPosition(int(position)); });
  };
  c.Status = [this](const std::string& text) {
    SetStatusText(text);
    SetSpeedText({});
  };
  const pugi::xml_node product = FInstallProduct;
  const std::string encoding = engine::DeclaredEncoding(FCatalogueText);
  c.UninstallRecord = [this, product, encoding](const engine::TPlacedList& placed) {
    return engine::UninstallRecordBytes(encoding, XMLDocument.document_element(), product, &placed);
  };

  // Clean-up, also when the run throws: disconnect, start again the
  // programs that had to be closed, and drop the callbacks that refer to
  // this call.
  struct CleanUp {
    TMainSetup& Form;
    ~CleanUp() {
      Form.VEXLClient.Disconnect();
      Form.FPoolClients.clear();
      Form.RunRestartList();
      Form.FContext.Download = nullptr;
      Form.FContext.NewSession = nullptr;
      Form.FContext.Continue = nullptr;
      Form.FRegistrationPending = false;
      Form.FRunning = false;
    }
  } cleanUp{*this};

  const engine::TInstallResult result = engine::ExecuteSetup(FRequest, c);
  FInstallSize = result.InstallSize;
  for (const std::string& program : result.RestartList) AddRestartProgram(program);
  if (!result.Cancelled)
    TApplication::Get().Queue([this] {
      ShowStage(2, &BtnInstall);
      PanelProduct.SetEnabled(FPanelEnabledBeforeRun);
    });
  SetStatusText({});
  SetSpeedText({});
}

}  // namespace vexl::setup
