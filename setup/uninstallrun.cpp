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
#include <tlhelp32.h>

#include <cstring>
#include <stdexcept>

#include "filelist.h"
#include "localpath.h"
#include "mainsetups.h"
#include "record.h"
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
constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services\\";
constexpr char kUninstallLogName[] = "Uninstall.log";

// --- processes ------------------------------------------------------------------

// The first process but `skip` that has the file loaded, or 0.
DWORD ProcessHolding(const std::string& path, DWORD skip) {
  win::Handle processes(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!processes) return 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(processes.get(), &pe); more; more = Process32NextW(processes.get(), &pe)) {
    if (pe.th32ProcessID == skip || pe.th32ProcessID == 0) continue;
    win::Handle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pe.th32ProcessID));
    if (!modules) continue;
    MODULEENTRY32W me{};
    me.dwSize = sizeof me;
    for (BOOL m = Module32FirstW(modules.get(), &me); m; m = Module32NextW(modules.get(), &me))
      if (SameText(Narrow(me.szExePath), path)) return pe.th32ProcessID;
  }
  return 0;
}

struct CloseSearch {
  DWORD Process;
  bool Sent = false;
};

BOOL CALLBACK CloseWindowProc(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<CloseSearch*>(param);
  DWORD owner = 0;
  if (GetWindowThreadProcessId(window, &owner) == 0 || owner != search->Process) return TRUE;
  DWORD_PTR ignored = 0;
  // A hung window must not hang the uninstaller: the send gives up.
  SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
  search->Sent = true;
  return FALSE;
}

// Closes, and if need be terminates, each program that holds the file;
// gives up after 8 passes in a row in which the same process still held it.
void CloseProgramsHolding(const std::string& path) {
  const DWORD self = GetCurrentProcessId();
  DWORD current = ProcessHolding(path, self);
  for (int attempts = 0; current != 0 && attempts <= 7;) {
    CloseSearch search{current};
    EnumWindows(CloseWindowProc, reinterpret_cast<LPARAM>(&search));
    if (search.Sent) Sleep(128);
    DWORD next = ProcessHolding(path, self);
    if (next == current) {
      ++attempts;
      win::Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, current));
      if (process && TerminateProcess(process.get(), 0)) WaitForSingleObject(process.get(), 2000);
      next = ProcessHolding(path, self);
    } else {
      attempts = 0;
    }
    current = next;
  }
}

// --- services ---------------------------------------------------------------------

// Queries a service, and stops it when asked; 0 when it cannot be opened.
DWORD ServiceState(const std::string& name, bool stop) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                                           SC_MANAGER_QUERY_LOCK_STATUS);
  if (!manager) return 0;
  DWORD state = 0;
  SC_HANDLE service = OpenServiceW(manager, Wide(name).c_str(),
                                   SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | (stop ? SERVICE_STOP : 0));
  if (service) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
    if (stop && (state == SERVICE_RUNNING || state == SERVICE_PAUSED)) {
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      state = SERVICE_STOP_PENDING;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return state;
}

// The program of an "ImagePath": the text inside its first pair of quotes,
// or the whole text when it has none.
std::string ImageProgram(std::string p) {
  const std::size_t open = p.find('"');
  if (open != std::string::npos) {
    p.erase(0, open + 1);
    const std::size_t close = p.find('"');
    if (close != std::string::npos) p.resize(close);
  }
  return p;
}

bool RunHidden(HWND owner, const std::string& file, const wchar_t* parameters, DWORD waitMs) {
  const std::wstring wide = Wide(file);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = owner;
  info.lpFile = wide.c_str();
  info.lpParameters = parameters;
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info) || !info.hProcess) return false;
  win::Handle process(info.hProcess);
  WaitForSingleObject(process.get(), waitMs);
  return true;
}

// What the uninstaller asks of Windows.
class WindowsRemoval final : public engine::TRemovalSystem {
 public:
  WindowsRemoval(TMainSetup& form, win::TRegistry& registry, std::function<void(const std::string&)> line)
      : FForm(form), FRegistry(registry), FLine(std::move(line)) {}

  void RemoveService(const engine::TRemoval& r) override {
    const TCaptionTable& c = FForm.CaptionTable();
    const std::string& space = FForm.WordSpace();
    const std::string& name = r.Subject;
    const DWORD state = ServiceState(name, false);
    if (state != 0 && state != SERVICE_STOPPED) {
      FLine(c["Stop"] + space + c["Service"] + ": " + name);
      ServiceState(name, true);
      for (int i = 0; i < 100 && ServiceState(name, false) != SERVICE_STOPPED; ++i) Sleep(31);
    }
    FRegistry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!FRegistry.OpenKeyReadOnly(kServicesKey + name)) return;
    if (!FRegistry.ValueExists("ImagePath")) {
      FRegistry.CloseKey();
      return;
    }
    const std::string program = ImageProgram(FRegistry.ReadString("ImagePath"));
    FRegistry.CloseKey();
    FLine(FForm.BtnUninstall.Text() + space + c["Service"] + ": " + name);
    // Only the record's own service program is run: a service of the same
    // name whose program lies elsewhere is not the product's.
    if (r.Detail.empty() || !SameText(program, r.Detail)) {
      FLine(FForm.BtnUninstall.Text() + ": " + name + " left alone: its program " + program +
            " is not the record's " + (r.Detail.empty() ? std::string("(none)") : r.Detail));
      return;
    }
    if (FileExists(program)) RunHidden(FForm.Handle(), program, L"/UNINSTALL /SILENT", 5000);
  }

  void CloseProgramOf(const std::string& path) override {
    CloseProgramsHolding(path);
    Sleep(128);
  }

  void DeleteRegistryValue(const engine::TRemoval& r) override {
    FRegistry.SetRootKey(r.CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    if (FRegistry.OpenKey(r.Subject, false) && FRegistry.ValueExists(r.Detail)) FRegistry.DeleteValue(r.Detail);
    FRegistry.CloseKey();
  }

  // The key with everything below it, then each parent that is left empty;
  // a key of the first level is never deleted.
  void DeleteRegistryKey(const engine::TRemoval& r) override {
    FRegistry.SetRootKey(r.CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    std::string path = r.Subject;
    while (path.size() > 1 && path.back() == '\\') path.pop_back();
    for (std::size_t cut; (cut = path.rfind('\\')) != std::string::npos;) {
      const std::string parent = path.substr(0, cut);
      FRegistry.CloseKey();
      if (parent.empty() || !FRegistry.OpenKey(parent, false)) break;
      FRegistry.CloseKey();
      if (FRegistry.KeyExists(path)) FRegistry.DeleteKey(path);
      if (!FRegistry.OpenKey(parent, false) || FRegistry.HasSubKeys()) break;
      path = parent;
    }
    FRegistry.CloseKey();
  }

  void DeleteUninstallEntry(const std::string& key) override {
    FRegistry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (FRegistry.OpenKey(std::string(kUninstallKeyBase).substr(0, std::strlen(kUninstallKeyBase) - 1), false)) {
      FRegistry.CloseKey();
      if (FRegistry.KeyExists(kUninstallKeyBase + key)) FRegistry.DeleteKey(kUninstallKeyBase + key);
    }
    FRegistry.CloseKey();
  }

 private:
  TMainSetup& FForm;
  win::TRegistry& FRegistry;
  std::function<void(const std::string&)> FLine;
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

  if (!key.empty() && key.find_first_of("\\/") == std::string::npos) {
    FRegistry->SetRootKey(HKEY_LOCAL_MACHINE);
    if (FRegistry->OpenKeyReadOnly(kUninstallKeyBase + key)) {
      if (FRegistry->ValueExists("InstallPath")) installDir = FRegistry->ReadString("InstallPath");
      if (FRegistry->ValueExists("StartFolder")) startFolder = FRegistry->ReadString("StartFolder");
    }
    FRegistry->CloseKey();
  }
  installDir = IncludeTrailingBackslash(installDir);
  ProgressBar.SetPosition(ProgressBar.Position() + 1);

  engine::TUninstallInput input;
  input.InstallDir = installDir;
  input.ProgramsDir = FProgramsDir;
  input.DesktopDir = FDesktopDir;
  input.StartFolder = startFolder;
  input.UninstallKey = key;
  input.OwnFiles = {engine::kUninstallRecordName, kSetupLogName};
  input.InstalledFiles = engine::CollectInstalledFiles(
      engine::LoadPackageFiles(FLookup, XMLDocument.document_element(), node), installDir);
  const engine::TUninstallPlan plan = engine::PlanUninstall(FLookup, node, input);

  WindowsRemoval system(*this, *FRegistry, line);
  engine::RunUninstall(plan, system, caption, line, [this] { ProgressBar.SetPosition(ProgressBar.Position() + 1); });
  FRegistry->CloseKey();
  FRegistry->SetRootKey(HKEY_LOCAL_MACHINE);

  line(kRule);
  line(caption + FWordSpace + FCaptionTable["Completed"] + "!");
  if (!BtnInstall.Visible()) TApplication::Get().Tag = std::max(TApplication::Get().Tag, 2);
  ShowStage(2, &BtnUninstall);
}

}  // namespace vexl::setup
