// What the elevated installer believes of what it finds in an install
// folder, tried as a user without administrator rights would try it: the
// real Setup.exe and Uninstall.exe under Wine against the real vexl-server
// on loopback. A journal written by hand; an uninstall record edited to name
// another vendor's file, registry tree and service; a second run on a folder
// where one works; another product's folder; the user's own file in the
// folder; a download killed while its staging file grows.
//
// What the test writes as that user it writes as such a user can: into a
// folder that users may change (as one below C:\ inherits "Authenticated
// Users: Modify"), a new file in place of the old one, owned by the user
// (such a folder lets a user delete a file and make another, not write
// into one that only administrators may change).
//
// Run through run-window-tests.sh (see test_install_window.cpp).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fault_proxy.h"
#include "journal.h"
#include "served_catalogue.h"
#include "setup_driver.h"
#include "staging.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

const std::uint32_t kOlder = vexl::LocalTimeToDosAge({2023, 5, 4, 12, 0, 0});
const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::uint32_t kNew = vexl::LocalTimeToDosAge({2025, 3, 1, 9, 30, 0});
const std::string kRule(32, '=');
constexpr char kEntryBase[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char kLayersKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
// Another vendor's things, which no record of the product may reach.
const std::string kVictim = "C:\\VexlTrustVictim\\";
const std::string kPrecious = kVictim + "precious.txt";
const std::string kPreciousBytes = "the user's precious file";
const std::string kVictimFile = kVictim + "x";
const std::string kVictimFileBytes = "another vendor's file";
constexpr char kVictimVendor[] = "Software\\VexlVictimCorp";
constexpr char kVictimKey[] = "Software\\VexlVictimCorp\\Settings";
constexpr char kVictimService[] = "VexlVictimSvc";
const std::string kVictimProgram = kVictim + "VexlVictimSvc.exe";
// What a second run on a folder ends with ("another installation is in
// progress").
constexpr DWORD kAnotherRun = ERROR_INSTALL_ALREADY_RUNNING;

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}
std::string Last(const std::vector<std::string>& lines) { return lines.empty() ? "<no lines>" : lines.back(); }

// Makes a folder as one below C:\ is: administrators and the system own it,
// authenticated users may change what is in it (0x1301bf: modify), and what
// is made in it inherits that.
::testing::AssertionResult MakeFolderUsersMayChange(const std::string& folder) {
  const std::string parent = vexl::ExtractFilePath(folder.substr(0, folder.size() - 1));
  std::error_code ec;
  fs::create_directories(FsPath(parent), ec);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)",
                                                            SDDL_REVISION_1, &sd, nullptr))
    return ::testing::AssertionFailure() << "cannot describe the access of " << folder << ": error " << GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL made = CreateDirectoryW(Wide(folder).c_str(), &sa);
  const DWORD error = GetLastError();
  LocalFree(sd);
  if (!made) return ::testing::AssertionFailure() << "cannot make " << folder << ": error " << error;
  return ::testing::AssertionSuccess();
}

// Puts bytes at path as a user who may change the folder (not the file)
// does it: the old file deleted, a new one made in its place, owned by the
// user and changeable by users as what is made in such a folder is.
::testing::AssertionResult WriteAsUser(const std::string& path, const std::string& bytes) {
  const std::wstring name = Wide(path);
  SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!DeleteFileW(name.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return ::testing::AssertionFailure() << "cannot delete " << path << ": error " << GetLastError();
  const vexl::win::Handle file(CreateFileW(name.c_str(), GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ::testing::AssertionFailure() << "cannot make " << path << ": error " << GetLastError();
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) || written != bytes.size())
    return ::testing::AssertionFailure() << "cannot write " << path << ": error " << GetLastError();
  // The user's own file: the token's user as its owner.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return ::testing::AssertionFailure() << "cannot read this process's token: error " << GetLastError();
  std::vector<BYTE> user(256);
  DWORD size = DWORD(user.size());
  const BOOL got = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!got) return ::testing::AssertionFailure() << "cannot read the token's user: error " << GetLastError();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;AU)",
                                                            SDDL_REVISION_1, &sd, nullptr))
    return ::testing::AssertionFailure() << "cannot describe the access of " << path << ": error " << GetLastError();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD set = SetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (set != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot make " << path << " the user's: error " << set;
  return ::testing::AssertionSuccess();
}

// ---- The registry and services --------------------------------------------------

bool KeyExists(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// The values of a key by name, each as type and bytes; empty when the key
// is missing.
std::map<std::string, std::string> KeyValues(HKEY root, const std::string& path) {
  std::map<std::string, std::string> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD nameLength = 16384, type = 0, size = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::string data(size, '\0');
    nameLength = 16384;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
      break;
    data.resize(size);
    values[Narrow(std::wstring(name, nameLength))] = std::to_string(type) + ":" + data;
  }
  RegCloseKey(key);
  return values;
}

::testing::AssertionResult SetText(HKEY root, const std::string& path, const std::string& name, const std::string& text) {
  HKEY k = nullptr;
  if (const LSTATUS r = RegCreateKeyExW(root, Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
      r != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "cannot make the key " << path << ": error " << r;
  const std::wstring w = Wide(text);
  const LSTATUS r = RegSetValueExW(k, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                   DWORD((w.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot write " << path << " " << name << ": error " << r;
  return ::testing::AssertionSuccess();
}

// A string value; "<none>" when the key or the value is missing.
std::string GetText(HKEY root, const std::string& path, const std::string& name) {
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(root, Wide(path).c_str(), Wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS)
    return "<none>";
  return Narrow(buffer);
}

// A service's state and process; state 0 when it is not registered.
SERVICE_STATUS_PROCESS ServiceStatus(const std::string& name) {
  SERVICE_STATUS_PROCESS status{};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return status;
  if (SC_HANDLE service = OpenServiceW(manager, Wide(name).c_str(), SERVICE_QUERY_STATUS)) {
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
      status = SERVICE_STATUS_PROCESS{};
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return status;
}

// The program a service is registered with, as the service manager keeps it.
std::string ServiceImage(const std::string& name) {
  return GetText(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\" + name, "ImagePath");
}

// Runs a program to its end (at most a minute); false when it cannot start.
bool RunAndWait(const std::string& commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = Wide(commandLine);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Stops a service (waiting for it) and deletes it, whatever became of its
// program.
void RemoveService(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return;
  if (SC_HANDLE service = OpenServiceW(manager, Wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)) {
    SERVICE_STATUS status{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &status))
      Eventually([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }, 30);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

std::string SampleService() { return vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleService.exe"; }

// The files of a folder whose names end with the staging suffix.
std::vector<std::string> StagingFilesIn(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(folder), ec))
    if (vexl::EndsWithText(Utf8Path(e.path().filename()), vexl::engine::kStagingSuffix)) found.push_back(Utf8Path(e.path()));
  return found;
}

// The files below a folder by relative path, for messages that say what is
// there without its bytes.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(folder), ec))
    names.push_back(Utf8Path(fs::relative(e.path(), FsPath(folder))));
  return names;
}

// What differs between two snapshots of a folder, a line per file: "added",
// "lost" or "changed", and its name.
std::vector<std::string> Differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : before) {
    const auto now = after.find(name);
    if (now == after.end()) out.push_back("lost " + name);
    else if (now->second != bytes) out.push_back("changed " + name);
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name)) out.push_back("added " + name);
  return out;
}

class TrustWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    Port = Served.Port();
    Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Remote = "Trust\\" + Name + "\\";
    Parent = "C:\\VexlTrustTests\\" + Name + "\\";
    Folder = Parent;
    Key = "VexlTrustTest" + Name;
    for (const std::string& folder : {Parent, kVictim})
      ASSERT_TRUE(Gone(folder)) << "cannot remove " << folder << ", left by an earlier run: "
                                << ::testing::PrintToString(Names(folder));
    fs::create_directories(FsPath(kVictim));
    LogStart = ServerLog().size();
  }

  // Whatever the test left: services, registry, the folders.
  void TearDown() override {
    for (const std::string& service : Services) RemoveService(service);
    RemoveService(kVictimService);
    for (const std::string& key : Entries) RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(kEntryBase + key).c_str());
    for (const std::string& key : Entries) RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(kEntryBase + key).c_str());
    for (const std::string& tree : {std::string("Software\\VexlTrustTests"), std::string(kVictimVendor)}) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(tree).c_str());
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(tree).c_str());
    }
    HKEY layers = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(kLayersKey).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &layers) ==
        ERROR_SUCCESS) {
      for (const std::string& folder : Folders) RegDeleteValueW(layers, Wide(folder + "Uninstall.exe").c_str());
      RegCloseKey(layers);
    }
    for (const std::string& folder : {Parent, kVictim})
      EXPECT_TRUE(Gone(folder)) << "cannot remove " << folder << ": " << ::testing::PrintToString(Names(folder));
    RemoveDirectoryW(L"C:\\VexlTrustTests");  // when no other test's folder is left in it
  }

  // Removes a folder with all it holds; a program that ran from it (a
  // stopped service) may hold its file a little longer.
  static bool Gone(const std::string& folder) {
    return Eventually([&] {
      std::error_code ec;
      fs::remove_all(FsPath(folder), ec);
      return !fs::exists(FsPath(folder));
    }, 30);
  }

  // The user's file outside every install folder, as it was.
  void MakePrecious() {
    WriteFile(kPrecious, kPreciousBytes);
    ASSERT_TRUE(vexl::SetPathAge(kPrecious, kOlder)) << kPrecious;
  }

  // Another vendor's: a file, a tree in HKLM with a sub-key and values, and
  // a service registered with its own program, running.
  void MakeVictims() {
    const std::string sample = SampleService();
    ASSERT_TRUE(fs::exists(FsPath(sample))) << sample << " is not built (the SampleService target)";
    WriteFile(kVictimFile, kVictimFileBytes);
    ASSERT_TRUE(SetText(HKEY_LOCAL_MACHINE, kVictimKey, "License", "another vendor's licence"));
    ASSERT_TRUE(SetText(HKEY_LOCAL_MACHINE, std::string(kVictimKey) + "\\Profiles", "Default", "1"));
    if (ServiceStatus(kVictimService).dwCurrentState == 0) {
      ASSERT_TRUE(CopyFileW(Wide(sample).c_str(), Wide(kVictimProgram).c_str(), FALSE))
          << "cannot copy " << sample << " to " << kVictimProgram << ": error " << GetLastError();
      ASSERT_TRUE(RunAndWait("\"" + kVictimProgram + "\" /INSTALL /SILENT")) << "cannot run " << kVictimProgram;
      ASSERT_NE(ServiceStatus(kVictimService).dwCurrentState, 0u) << kVictimService << " did not register itself";
    }
    if (ServiceStatus(kVictimService).dwCurrentState != SERVICE_RUNNING) {
      SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
      ASSERT_TRUE(manager) << "cannot open the service manager: error " << GetLastError();
      SC_HANDLE service = OpenServiceW(manager, Wide(kVictimService).c_str(), SERVICE_START);
      if (service) StartServiceW(service, 0, nullptr);
      if (service) CloseServiceHandle(service);
      CloseServiceHandle(manager);
    }
    ASSERT_TRUE(Eventually([] { return ServiceStatus(kVictimService).dwCurrentState == SERVICE_RUNNING; }, 30))
        << kVictimService << " does not run";
  }

  static std::string ServerLog() { return ReadFile(WinePath(Env("VEXL_SETUP_SERVER_LOG"))); }
  // True when the server was asked for the file during this test.
  bool Asked(const std::string& remote) const {
    return ServerLog().substr(std::min(LogStart, ServerLog().size())).find("download " + remote + ": ") !=
           std::string::npos;
  }

  void Publish(const std::string& name, const std::string& bytes, std::uint32_t age) {
    Served.Publish(Remote + name, bytes, age);
  }
  std::string Published(const std::string& name) const { return Served.Published(Remote + name); }

  // The test's product at a version with a file list, into Folder; the
  // test adds what it needs before it serves it.
  TTestProduct Product(const std::string& version, const std::string& files) {
    TTestProduct product;
    product.Remote = Remote;
    product.Files = files;
    product.Caption = "Trust Product";
    product.Version = version;
    product.Uninstall = Key;
    product.Folder = Folder;
    return product;
  }
  // Serves the product's catalogue; its address, straight to the server.
  std::string Serve(const TTestProduct& product) {
    if (std::find(Entries.begin(), Entries.end(), product.Uninstall) == Entries.end()) Entries.push_back(product.Uninstall);
    if (std::find(Folders.begin(), Folders.end(), product.Folder) == Folders.end()) Folders.push_back(product.Folder);
    return Served.Serve(product.Xml(), "T");
  }

  // An install as a user makes it: the window with the catalogue, the
  // first product, Install, the finished window read and closed. The memo.
  std::vector<std::string> InstallThroughWindow(const std::string& address) {
    TSetupProcess setup(SetupExe(), address);
    EXPECT_TRUE(setup.Window()) << "the installer showed no window";
    if (!setup.Window()) return {};
    EXPECT_TRUE(Enabled(setup.Control(idBtnInstall))) << "Install is disabled";
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish";
    const std::vector<std::string> memo = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel()) << "the installer did not end";
    return memo;
  }

  std::size_t LogSize() const {
    return fs::exists(FsPath(Folder + "Setup.log")) ? ReadFile(Folder + "Setup.log").size() : 0;
  }
  // The lines Setup.log gained since it had size bytes.
  std::vector<std::string> LogSince(std::size_t size) const {
    const std::string text = fs::exists(FsPath(Folder + "Setup.log")) ? ReadFile(Folder + "Setup.log") : std::string();
    return StampedLines(text.substr(std::min(size, text.size())));
  }

  // An installed product updating itself: its installer copy beside it
  // started with "AUTO", to its end (the window closes by itself), the copy
  // gone. The lines the run added to Setup.log.
  std::vector<std::string> RunAuto(const std::string& address) {
    const std::size_t before = LogSize();
    const std::string copy = CopySetupTo(Folder + "Setup.exe", address);
    EXPECT_FALSE(copy.empty());
    if (copy.empty()) return {};
    {
      TSetupProcess setup(copy, "AUTO");
      EXPECT_TRUE(setup.Started()) << "cannot start " << copy;
      EXPECT_TRUE(Eventually([&] { return WaitForSingleObject(setup.Process(), 0) == WAIT_OBJECT_0; }, 240))
          << "AUTO did not end by itself";
      EXPECT_EQ(setup.ExitCode(), 0u);
    }
    EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(copy)); })) << "the installer copy did not remove itself";
    return LogSince(before);
  }

  // The uninstall entry's "UninstallString" started as Windows starts it,
  // Uninstall pressed, the finished window closed; the memo. Waits for the
  // script that removes the uninstaller after its end.
  std::vector<std::string> UninstallByEntry() {
    const std::string command = GetText(HKEY_LOCAL_MACHINE, kEntryBase + Key, "UninstallString");
    EXPECT_EQ(command, "\"" + Folder + "Uninstall.exe\"") << "the uninstall entry " << Key;
    std::vector<std::string> memo;
    {
      TSetupProcess setup(TCommandLine{command});
      EXPECT_TRUE(setup.Window()) << "the uninstaller showed no window";
      if (!setup.Window()) return {};
      memo = setup.Uninstall();
      EXPECT_TRUE(setup.Cancel()) << "the uninstaller did not end";
    }
    EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder + "Uninstall.exe")); }, 90))
        << "the uninstaller was not removed after its end";
    return memo;
  }

  TServedRoot Served;
  std::string Port, Name, Remote, Parent, Folder, Key;
  std::size_t LogStart = 0;
  // What the test made, for TearDown: uninstall entries, install folders
  // (their uninstallers' run-as-administrator marks), services.
  std::vector<std::string> Entries, Folders, Services;
};

}  // namespace

// A journal written by hand in the folder of an installed product names a
// file of the user's outside it as a file the run added: whichever run
// starts next (the uninstaller, opened and cancelled; an AUTO update)
// recovers only what lies in the folder, leaves the file as it was and says
// that the journal is not protected. The journal in the form of an earlier
// installer (no seals) and in the sealed form with seals made up.
TEST_F(TrustWindow, AForgedJournalTouchesNothingOutsideTheFolder) {
  ASSERT_TRUE(MakeFolderUsersMayChange(Folder));
  Publish("a.dat", "alpha", kOld);
  const std::string address = Serve(Product("1.0", "a.dat"));
  const std::vector<std::string> installed = InstallThroughWindow(address);
  ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
  const std::string journal = Folder + vexl::engine::kJournalName;
  const std::string madeUp(32, 'a');
  const std::string unsealed = "VEXL undo journal 1\nplacing\nN " + kPrecious + "\n";
  const std::string badSeals = "VEXL undo journal 2\nrun 0123456789abcdef0123456789abcdef\nplacing\t" + madeUp + "\nN " +
                               kPrecious + "\t" + madeUp + "\n";
  const std::string notSealed = "it is not sealed, and others than administrators could have written it";
  struct Row {
    const char* Name;
    const std::string& Journal;
    const std::string& Why;  // why the journal is not believed
    bool Auto;               // an AUTO update; else the uninstaller
  };
  const std::string sealWrong = "its seal does not match";
  const Row rows[] = {{"no seals, the uninstaller", unsealed, notSealed, false},
                      {"no seals, an AUTO update", unsealed, notSealed, true},
                      {"made-up seals, the uninstaller", badSeals, sealWrong, false},
                      {"made-up seals, an AUTO update", badSeals, sealWrong, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    MakePrecious();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WriteAsUser(journal, row.Journal));
    const std::size_t logBefore = LogSize();
    std::vector<std::string> memo;
    if (row.Auto) {
      const std::vector<std::string> run = RunAuto(address);
      EXPECT_EQ(Last(run), "Update Completed!") << ::testing::PrintToString(run);
    } else {
      TSetupProcess uninstaller(Folder + "Uninstall.exe", "");
      ASSERT_TRUE(uninstaller.Window()) << "the uninstaller showed no window";
      // The recovery's lines come as the window opens; Cancel then.
      EXPECT_TRUE(Eventually([&] {
        memo = MemoLines(uninstaller.Control(idInstallMsg));
        return Contains(memo, kPrecious);
      }, 30)) << ::testing::PrintToString(memo);
      EXPECT_TRUE(uninstaller.Cancel()) << "the uninstaller did not end";
      EXPECT_EQ(uninstaller.ExitCode(), 0u);
    }
    EXPECT_TRUE(fs::exists(FsPath(kPrecious))) << kPrecious << " was deleted";
    EXPECT_EQ(ReadFile(kPrecious), kPreciousBytes);
    EXPECT_EQ(vexl::GetPathAge(kPrecious), kOlder);
    const std::vector<std::string> expected = {
        "the undo journal " + journal + " is not protected (" + row.Why + "): only what lies in " + Folder +
            " is recovered",
        "left alone: " + kPrecious + " (outside the install folder)"};
    const std::vector<std::string> logged = LogSince(logBefore);
    for (const std::string& line : expected) {
      EXPECT_TRUE(Has(logged, line)) << "Setup.log lacks \"" << line << "\": " << ::testing::PrintToString(logged);
      if (!row.Auto) {
        EXPECT_TRUE(Has(memo, line)) << "the memo lacks \"" << line << "\": " << ::testing::PrintToString(memo);
      }
    }
    // The recovery is done with the journal; the product is as it was.
    EXPECT_FALSE(fs::exists(FsPath(journal))) << "the journal stayed";
    EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha");
  }
}

// The installed uninstall record edited as a user edits it: another
// vendor's file (without size and SHA-256), registry tree and service added
// to what the product placed and registered, and the seal line taken off
// or left where it no longer matches. The next AUTO update and then the
// uninstall leave all three as they were, the log and the memo naming what
// was left alone; the update's new record names none of them. The record
// the install wrote, unchanged, still removes the product's own HKLM key
// and service.
TEST_F(TrustWindow, AForgedRecordReachesNothingOutsideTheFolder) {
  const std::string sample = SampleService();
  ASSERT_TRUE(fs::exists(FsPath(sample))) << sample << " is not built (the SampleService target)";
  DWORD victimProcess = 0;
  std::string victimImage;
  std::map<std::string, std::string> victimValues, victimProfiles;
  // All three as they were: the service neither stopped (the same process
  // runs it) nor removed by its own program.
  const auto expectVictimsUntouched = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(ReadFile(kVictimFile), kVictimFileBytes) << kVictimFile;
    EXPECT_EQ(KeyValues(HKEY_LOCAL_MACHINE, kVictimKey), victimValues) << kVictimKey;
    EXPECT_EQ(KeyValues(HKEY_LOCAL_MACHINE, std::string(kVictimKey) + "\\Profiles"), victimProfiles);
    const SERVICE_STATUS_PROCESS status = ServiceStatus(kVictimService);
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING)) << kVictimService << " was stopped or removed";
    EXPECT_EQ(status.dwProcessId, victimProcess) << kVictimService << " was stopped and started again";
    EXPECT_EQ(ServiceImage(kVictimService), victimImage);
  };

  // The record as a user edits it: the victims added, the seal line taken
  // off or kept.
  const std::string sealStart = "<!-- vexl-seal ";
  const auto forge = [&](bool keepSeal) -> ::testing::AssertionResult {
    std::string record = ReadFile(Folder + "Uninstall.xml");
    std::string seal;
    if (const std::size_t at = record.rfind(sealStart); at != std::string::npos) {
      seal = record.substr(at);
      record.resize(at);
    }
    const std::pair<std::string, std::string> inserts[] = {
        {"<Placed>", "<File Path=\"" + kVictimFile + "\"/><Key Root=\"HKLM\" Path=\"" + kVictimKey + "\"/>"},
        {"<Registrys>", std::string("<Victim><Root>HKLM</Root><Path>") + kVictimKey + "</Path></Victim>"},
        {"<Services>", "<Victim><Name>" + std::string(kVictimService) + "</Name><File>" + kVictimProgram +
                           "</File></Victim>"}};
    for (const auto& [after, what] : inserts) {
      const std::size_t at = record.find(after);
      if (at == std::string::npos) return ::testing::AssertionFailure() << "the record has no " << after << ": " << record;
      record.insert(at + after.size(), what);
    }
    return WriteAsUser(Folder + "Uninstall.xml", record + (keepSeal ? seal : std::string()));
  };

  struct Row {
    const char* Name;
    bool Forged;
    bool KeepSeal;    // the seal line left in place (where it no longer matches)
    const char* Why;  // why the record is not believed, after its path
  };
  const Row rows[] = {{"the record the install wrote", false, false, ""},
                      {"the seal line taken off", true, false,
                       " is not sealed, and others than administrators could have written it"},
                      {"the seal line left, not matching", true, true, " carries a seal that does not match it"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    MakeVictims();
    ASSERT_FALSE(HasFatalFailure());
    victimProcess = ServiceStatus(kVictimService).dwProcessId;
    victimImage = ServiceImage(kVictimService);
    victimValues = KeyValues(HKEY_LOCAL_MACHINE, kVictimKey);
    victimProfiles = KeyValues(HKEY_LOCAL_MACHINE, std::string(kVictimKey) + "\\Profiles");
    ASSERT_EQ(victimValues.size(), 1u) << kVictimKey;
    ASSERT_EQ(victimProfiles.size(), 1u) << kVictimKey << "\\Profiles";
    Folder = Parent + std::to_string(++n) + "\\";
    Key = "VexlTrustTest" + Name + std::to_string(n);
    ASSERT_TRUE(MakeFolderUsersMayChange(Folder));
    // The product's own service and HKLM key.
    const std::string own = "VexlTrustOwn" + std::to_string(n);
    const std::string ownKey = "Software\\VexlTrustTests\\" + Name + "\\" + std::to_string(n);
    Services.push_back(own);
    Publish("a.dat", "alpha 1", kOld);
    Publish("bin\\" + own + ".exe", ReadFile(sample), kOld);
    TTestProduct product = Product("1.0", "a.dat;bin\\" + own + ".exe|bin");
    product.Head = "   <Registrys><R><Root>HKLM</Root><Path>" + ownKey +
                   "</Path><Key>Home</Key><Type>REG_SZ</Type><Value>%Path%</Value></R><K><Root>HKLM</Root><Path>" +
                   ownKey + "</Path></K></Registrys>\r\n   <Services><S><Name>" + own + "</Name><File>bin\\" + own +
                   ".exe</File></S></Services>\r\n";
    const std::vector<std::string> installed = InstallThroughWindow(Serve(product));
    ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
    ASSERT_TRUE(Eventually([&] { return ServiceStatus(own).dwCurrentState == SERVICE_RUNNING; }, 30))
        << "the product's service " << own << " does not run";
    ASSERT_EQ(GetText(HKEY_LOCAL_MACHINE, ownKey, "Home"), Folder);
    const std::string record = Folder + "Uninstall.xml";
    const std::string why = "the uninstall record " + record + row.Why;

    // The next update: version 2 with a newer a.dat.
    if (row.Forged) {
      ASSERT_TRUE(forge(row.KeepSeal));
    }
    Publish("a.dat", "alpha 2", kNew);
    product.Version = "2.0";
    const std::vector<std::string> run = RunAuto(Serve(product));
    EXPECT_EQ(Last(run), "Update Completed!") << ::testing::PrintToString(run);
    EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 2");
    expectVictimsUntouched("after the update");
    if (row.Forged) {
      for (const std::string& line :
           {why + ": nothing it names outside " + Folder + " is touched",
            kVictimFile + " left alone: it lies outside the install folder, and the record is not protected"})
        EXPECT_TRUE(Has(run, line)) << "Setup.log lacks \"" << line << "\": " << ::testing::PrintToString(run);
    }
    // The update's record owns none of them.
    const std::string rewritten = ReadFile(record);
    for (const std::string& victim : {std::string("VexlTrustVictim"), std::string("VexlVictimCorp"), std::string(kVictimService)})
      EXPECT_EQ(rewritten.find(victim), std::string::npos) << "the update's record names " << victim << ": " << rewritten;

    // The uninstall, after the same edit of the update's record.
    if (row.Forged) {
      ASSERT_TRUE(forge(row.KeepSeal));
    }
    const std::vector<std::string> memo = UninstallByEntry();
    EXPECT_EQ(Last(memo), "Uninstall Completed!") << ::testing::PrintToString(memo);
    expectVictimsUntouched("after the uninstall");
    // The product's own service lies in its folder: it goes either way.
    EXPECT_TRUE(Eventually([&] { return ServiceStatus(own).dwCurrentState == 0; }, 30))
        << "the product's service " << own << " is still registered";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kEntryBase + Key)) << "the uninstall entry stayed";
    if (row.Forged) {
      for (const std::string& line :
           {"Uninstall: " + why + ": nothing it names outside " + Folder + " is removed",
            "Uninstall: " + kVictimFile + ": it lies outside the install folder, and the record is not protected, left alone",
            std::string("Uninstall: Registry HKLM\\") + kVictimKey + ": the record is not protected, left alone",
            "Uninstall: " + std::string(kVictimService) + " left alone: its program " + kVictimProgram +
                " lies outside the install folder, and the record is not protected"})
        EXPECT_TRUE(Has(memo, line)) << "the memo lacks \"" << line << "\": " << ::testing::PrintToString(memo);
    } else {
      EXPECT_FALSE(Contains(memo, "not protected")) << ::testing::PrintToString(memo);
      EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ownKey)) << "the product's own key " << ownKey << " stayed";
    }
  }
}

// Two runs on one folder: while an AUTO update downloads (held to a rate by
// the proxy, so that it is caught in the middle), the product's uninstaller
// and a second AUTO update started beside it are each refused: the
// uninstaller says so, keeps Uninstall disabled and ends with exit code
// 1618 when it is closed; the second update ends with 1618 by itself. The
// first update completes, every file at its new version.
// A journal that cannot be read at all, written by a user who may change
// the folder: it holds no run up. The next AUTO update sets it aside, says
// so, and completes.
TEST_F(TrustWindow, AnUnreadableJournalHoldsNoRunUp) {
  ASSERT_TRUE(MakeFolderUsersMayChange(Folder));
  Publish("a.dat", "alpha", kOld);
  const std::vector<std::string> installed = InstallThroughWindow(Serve(Product("1.0", "a.dat")));
  ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
  Publish("a.dat", "alpha 2", kNew);
  const std::string address = Serve(Product("2.0", "a.dat"));
  const std::string journal = Folder + vexl::engine::kJournalName;
  ASSERT_TRUE(WriteAsUser(journal, "not a journal at all\nN " + kPrecious + "\n"));
  MakePrecious();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t logBefore = LogSize();
  const std::vector<std::string> run = RunAuto(address);
  EXPECT_EQ(Last(run), "Update Completed!") << ::testing::PrintToString(run);
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha 2");
  EXPECT_EQ(ReadFile(kPrecious), kPreciousBytes);
  EXPECT_FALSE(fs::exists(FsPath(journal)));
  EXPECT_TRUE(fs::exists(FsPath(journal + ".unread")));
  const std::vector<std::string> logged = LogSince(logBefore);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
    return l.find("it is not protected, so it was set aside as " + journal + ".unread") != std::string::npos;
  })) << ::testing::PrintToString(logged);
}

TEST_F(TrustWindow, ASecondRunOnTheFolderIsRefusedWhileOneWorks) {
  constexpr int kFiles = 16;
  std::string files;
  for (int i = 0; i < kFiles; ++i) {
    Publish("f" + std::to_string(i) + ".dat", Pattern(1 << 20, unsigned(i + 1)), kOld);
    files += (files.empty() ? "" : ";") + std::string("f") + std::to_string(i) + ".dat";
  }
  TTestProduct product = Product("1.0", files);
  product.Tail = "<Sessions>1</Sessions>";  // the files one after another
  const std::vector<std::string> installed = InstallThroughWindow(Serve(product));
  ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
  for (int i = 0; i < kFiles; ++i) Publish("f" + std::to_string(i) + ".dat", Pattern(1 << 20, unsigned(100 + i)), kNew);
  product.Version = "2.0";
  const std::string direct = Serve(product);
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  ASSERT_TRUE(proxy.Started());
  // Two seconds a file while the second runs come; at full speed after them.
  proxy.Throttle(512 << 10);
  const std::string copy = CopySetupTo(Folder + "Setup.exe", Served.Address(std::to_string(proxy.Port())));
  ASSERT_FALSE(copy.empty());
  const std::string refusal =
      "Another run of setup is working in " + Folder + ": this one ends without changing anything";
  {
    TSetupProcess update(copy, "AUTO");
    ASSERT_TRUE(update.Window()) << "the update showed no window";
    ASSERT_TRUE(Eventually([&] { return Text(update.Control(idStatus)).find("f2.dat") != std::string::npos; }))
        << "the update did not get to f2.dat: " << Text(update.Control(idStatus));
    for (const bool uninstaller : {true, false}) {
      SCOPED_TRACE(uninstaller ? "the uninstaller" : "a second AUTO update");
      ASSERT_EQ(WaitForSingleObject(update.Process(), 0), DWORD(WAIT_TIMEOUT)) << "the update ended too soon";
      if (uninstaller) {
        TSetupProcess second(Folder + "Uninstall.exe", "");
        ASSERT_TRUE(second.Window()) << "the uninstaller showed no window";
        std::vector<std::string> memo;
        EXPECT_TRUE(Eventually([&] {
          memo = MemoLines(second.Control(idInstallMsg));
          return Has(memo, refusal);
        }, 30)) << ::testing::PrintToString(memo);
        EXPECT_TRUE(Shows(second.Control(idBtnUninstall)));
        EXPECT_FALSE(Enabled(second.Control(idBtnUninstall))) << "Uninstall is enabled while another run works";
        EXPECT_TRUE(second.Cancel()) << "the uninstaller did not end";
        EXPECT_EQ(second.ExitCode(), kAnotherRun);
      } else {
        const std::string again = CopySetupTo(Folder + "SetupAgain.exe", direct);
        ASSERT_FALSE(again.empty());
        {
          TSetupProcess second(again, "AUTO");
          ASSERT_TRUE(second.Started()) << "cannot start " << again;
          EXPECT_TRUE(Eventually([&] { return WaitForSingleObject(second.Process(), 0) == WAIT_OBJECT_0; }, 60))
              << "the second update did not end by itself";
          EXPECT_EQ(second.ExitCode(), kAnotherRun);
        }
        // An unattended run leaves in the product's log what it cannot show.
        EXPECT_TRUE(Has(LogLines(Folder), refusal)) << ::testing::PrintToString(LogLines(Folder));
        std::error_code ec;
        fs::remove(FsPath(again), ec);
      }
      // The first run works on.
      EXPECT_EQ(WaitForSingleObject(update.Process(), 0), DWORD(WAIT_TIMEOUT)) << "the update ended with the second run";
    }
    proxy.Throttle(0);
    ASSERT_EQ(WaitForSingleObject(update.Process(), 240000), DWORD(WAIT_OBJECT_0)) << "the update did not end";
    EXPECT_EQ(update.ExitCode(), 0u);
  }
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(copy)); })) << "the installer copy did not remove itself";
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  EXPECT_EQ(Last(run), "Update Completed!") << ::testing::PrintToString(run);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    EXPECT_TRUE(ReadFile(Folder + name) == Published(name)) << name << " is not the new version";
  }
  EXPECT_FALSE(fs::exists(FsPath(Folder + vexl::engine::kJournalName)));
  EXPECT_TRUE(StagingFilesIn(Folder).empty()) << ::testing::PrintToString(StagingFilesIn(Folder));
}

// Product B installed through the window into the folder of installed
// product A: refused before anything is listed or placed, with the line that
// names A (its description and version); A's files, record and uninstall
// entry stay as they were, and A's uninstaller still removes A whole.
TEST_F(TrustWindow, AnotherProductsFolderIsRefused) {
  Publish("a.dat", "product A's", kOld);
  TTestProduct a = Product("1.4", "a.dat");
  a.Caption = "Trust Product A";
  const std::vector<std::string> installed = InstallThroughWindow(Serve(a));
  ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
  const auto files = FolderSnapshot(Folder, {"Setup.log"});
  const auto entry = KeyValues(HKEY_LOCAL_MACHINE, kEntryBase + Key);
  ASSERT_FALSE(entry.empty()) << "A has no uninstall entry";

  // B has a file of the same name as A's, and one of its own.
  const std::string remoteB = "TrustB\\" + Name + "\\";
  Served.Publish(remoteB + "a.dat", "product B's", kNew);
  Served.Publish(remoteB + "b.dat", "only B's", kNew);
  TTestProduct b = Product("2.0", "a.dat;b.dat");
  b.Remote = remoteB;
  b.Caption = "Trust Product B";
  b.Uninstall = Key + "B";
  const std::vector<std::string> memo = InstallThroughWindow(Serve(b));
  EXPECT_EQ(memo, (std::vector<std::string>{"Install: Trust Product B V2.0", "Inistall Path: " + Folder, kRule,
                                            Folder + " holds Trust Product A 1.4, another product: choose a folder of its own",
                                            "Install Failed!"}));
  EXPECT_TRUE(Differences(files, FolderSnapshot(Folder, {"Setup.log"})).empty())
      << "A's folder changed: " << ::testing::PrintToString(Differences(files, FolderSnapshot(Folder, {"Setup.log"})));
  EXPECT_EQ(KeyValues(HKEY_LOCAL_MACHINE, kEntryBase + Key), entry) << "A's uninstall entry changed";
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kEntryBase + b.Uninstall)) << "B has an uninstall entry";
  EXPECT_FALSE(Asked(remoteB + "a.dat") || Asked(remoteB + "b.dat")) << "B's files were asked for";

  const std::vector<std::string> removed = UninstallByEntry();
  EXPECT_EQ(removed, (std::vector<std::string>{"Uninstall: Trust Product A V1.4", "Inistall Path: " + Folder, kRule,
                                               "Uninstall: a.dat", kRule, "Uninstall Completed!"}));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder)); }, 90))
      << "left: " << ::testing::PrintToString(Names(Folder));
}

// A file of the user's in the folder before the first install, older than
// the product's: the install replaces it and keeps it in Setup.originals,
// and the uninstall (started as the uninstall entry says) puts it back. When
// the user edited the product's copy, both stay, and the memo says where
// the original is.
TEST_F(TrustWindow, TheUsersOwnFileIsKeptAndComesBack) {
  const std::string user = "the user's own guide", product = "the product's guide";
  Publish("a.dat", "alpha", kOld);
  Publish("doc\\guide.txt", product, kOld);
  struct Row {
    const char* Name;
    const char* Edit;  // what the user writes into the product's copy; none: untouched
  };
  const Row rows[] = {{"the product's copy untouched", nullptr},
                      {"the product's copy edited", "the user's notes in the product's guide"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Folder = Parent + std::to_string(++n) + "\\";
    Key = "VexlTrustTest" + Name + std::to_string(n);
    fs::create_directories(FsPath(Folder + "doc"));
    WriteFile(Folder + "doc\\guide.txt", user);
    ASSERT_TRUE(vexl::SetPathAge(Folder + "doc\\guide.txt", kOlder));
    const std::vector<std::string> installed = InstallThroughWindow(Serve(Product("1.0", "a.dat;doc\\guide.txt|doc")));
    ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
    EXPECT_TRUE(Has(installed, "Install: guide.txt [Successed]")) << ::testing::PrintToString(installed);
    const std::string original = Folder + "Setup.originals\\doc\\guide.txt";
    ASSERT_EQ(ReadFile(Folder + "doc\\guide.txt"), product);
    ASSERT_TRUE(fs::exists(FsPath(original))) << "the user's file was not kept";
    EXPECT_EQ(ReadFile(original), user);
    EXPECT_NE(ReadFile(Folder + "Uninstall.xml").find("Original=\"Setup.originals\\doc\\guide.txt\""), std::string::npos)
        << ReadFile(Folder + "Uninstall.xml");
    if (row.Edit) WriteFile(Folder + "doc\\guide.txt", row.Edit);

    const std::vector<std::string> memo = UninstallByEntry();
    EXPECT_EQ(Last(memo), "Uninstall Completed!") << ::testing::PrintToString(memo);
    if (!row.Edit) {
      EXPECT_TRUE(Has(memo, "Uninstall: doc\\guide.txt (the file that was there before is back)"))
          << ::testing::PrintToString(memo);
      const std::map<std::string, std::string> left = {{"doc\\guide.txt", user}};
      EXPECT_TRUE(Differences(left, FolderSnapshot(Folder)).empty())
          << ::testing::PrintToString(Differences(left, FolderSnapshot(Folder)));
      EXPECT_FALSE(fs::exists(FsPath(Folder + "Setup.originals"))) << "the originals folder stayed";
    } else {
      EXPECT_TRUE(Has(memo, "Uninstall: doc\\guide.txt changed since it was installed, left alone; the file that was "
                            "there before is kept as " + original))
          << ::testing::PrintToString(memo);
      const std::map<std::string, std::string> left = {{"doc\\guide.txt", row.Edit},
                                                       {"Setup.originals\\doc\\guide.txt", user}};
      EXPECT_TRUE(Differences(left, FolderSnapshot(Folder)).empty())
          << ::testing::PrintToString(Differences(left, FolderSnapshot(Folder)));
    }
  }
}

// An AUTO update of a file larger than the installer keeps in memory (so
// that it goes to its staging file, name.!is), killed while that file grows:
// the next run finds the staging file in the killed run's journal and
// removes it before anything else: a second AUTO update, and the
// uninstaller as it starts. No staging file is left anywhere in the folder.
TEST_F(TrustWindow, AKilledDownloadLeavesNoStagingFile) {
  const std::size_t large = std::size_t(vexl::engine::kBoundarySize) + (8 << 20);
  const std::string big = Pattern(large, 7);
  struct Row {
    const char* Name;
    bool Auto;  // a second AUTO update; else the uninstaller
  };
  const Row rows[] = {{"the next AUTO update", true}, {"the uninstaller as it starts", false}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    Folder = Parent + std::to_string(++n) + "\\";
    Key = "VexlTrustTest" + Name + std::to_string(n);
    Publish("a.dat", "alpha", kOld);
    Publish("big.dat", "small for now", kOld);
    TTestProduct product = Product("1.0", "a.dat;big.dat");
    product.Tail = "<Sessions>1</Sessions>";
    const std::vector<std::string> installed = InstallThroughWindow(Serve(product));
    ASSERT_EQ(Last(installed), "Install Completed!") << ::testing::PrintToString(installed);
    Publish("big.dat", big, kNew);
    product.Version = "2.0";
    const std::string direct = Serve(product);
    const std::string staging = Folder + "big.dat" + vexl::engine::kStagingSuffix;
    {
      TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
      ASSERT_TRUE(proxy.Started());
      proxy.Throttle(32 << 20);
      const std::string copy = CopySetupTo(Folder + "Setup.exe", Served.Address(std::to_string(proxy.Port())));
      ASSERT_FALSE(copy.empty());
      TSetupProcess update(copy, "AUTO");
      ASSERT_TRUE(update.Started()) << "cannot start " << copy;
      ASSERT_TRUE(Eventually([&] { return fs::exists(FsPath(staging)); }, 120))
          << "no staging file " << staging << " while the download ran";
      // Slowed now, so that the kill comes while the staging file grows.
      proxy.Throttle(256 << 10);
      std::error_code ec;
      const std::uintmax_t seen = fs::file_size(FsPath(staging), ec);
      ASSERT_TRUE(Eventually([&] {
        std::error_code e;
        const std::uintmax_t now = fs::file_size(FsPath(staging), e);
        return !e && now > seen;
      }, 60)) << "the staging file does not grow";
      ASSERT_TRUE(TerminateProcess(update.Process(), 9)) << "cannot kill the update: error " << GetLastError();
      ASSERT_EQ(WaitForSingleObject(update.Process(), 30000), DWORD(WAIT_OBJECT_0));
    }
    ASSERT_TRUE(fs::exists(FsPath(staging))) << "the killed run left no staging file";
    fs::remove(FsPath(Folder + "Setup.exe"));
    const std::string removed = "removed " + staging;

    if (row.Auto) {
      const std::vector<std::string> run = RunAuto(direct);
      EXPECT_TRUE(Has(run, removed)) << ::testing::PrintToString(run);
      EXPECT_EQ(Last(run), "Update Completed!") << ::testing::PrintToString(run);
      EXPECT_TRUE(ReadFile(Folder + "big.dat") == big) << "big.dat is not the new version";
      EXPECT_TRUE(StagingFilesIn(Folder).empty()) << ::testing::PrintToString(StagingFilesIn(Folder));
    } else {
      TSetupProcess uninstaller(Folder + "Uninstall.exe", "");
      ASSERT_TRUE(uninstaller.Window()) << "the uninstaller showed no window";
      std::vector<std::string> memo;
      EXPECT_TRUE(Eventually([&] {
        memo = MemoLines(uninstaller.Control(idInstallMsg));
        return Has(memo, removed);
      }, 30)) << ::testing::PrintToString(memo);
      // Gone as the window opens, before anything is uninstalled.
      EXPECT_TRUE(StagingFilesIn(Folder).empty()) << ::testing::PrintToString(StagingFilesIn(Folder));
      EXPECT_EQ(ReadFile(Folder + "big.dat"), "small for now");
      memo = uninstaller.Uninstall();
      EXPECT_EQ(Last(memo), "Uninstall Completed!") << ::testing::PrintToString(memo);
      EXPECT_TRUE(uninstaller.Cancel()) << "the uninstaller did not end";
      EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder)); }, 90))
          << "left: " << ::testing::PrintToString(Names(Folder));
    }
    EXPECT_FALSE(fs::exists(FsPath(Folder + vexl::engine::kJournalName))) << "the killed run's journal stayed";
  }
}
