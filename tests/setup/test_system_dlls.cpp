// The programs we ship load only system DLLs, wherever they are started
// from. Each runs from a folder into which a DLL was planted under the name
// of every DLL the programs delay-load (planted_dll.c: once loaded, it
// writes a marker beside itself), and Wine is told to take a DLL from the
// program's folder before its own (TNativeFirst, "NAME=n,b"), which is how
// Windows searches a program's folder first. No marker may appear,
// and the programs work: Setup.exe fetches its catalogue inside TLS from the
// reference server and installs the product (SChannel, the chain engine,
// CNG digests, WinHTTP's proxy settings, the logo drawn through msimg32),
// with every one of those DLLs loaded from the system folder; the product's
// Uninstall.exe, the same program, removes it with DLLs planted beside it;
// vexl.exe downloads and lists digests inside TLS and makes a signing key;
// vexl-stamp.exe reads a slot.
//
// Run through run-window-tests.sh (the servers inside TLS and their
// authority: see test_tls_window.cpp).
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "served_catalogue.h"
#include "setup_driver.h"
#include "testutil.h"
#include "trusted_authority.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});

// The names planted: every DLL the programs delay-load, but for two that
// Wine's own system DLLs bring in by the ordinary search, the program's
// folder first, whatever the program did: version.dll, which Wine's user32
// imports (it is loaded at process start, before any code of the program
// runs), and uxtheme.dll, which Wine's user32 and comctl32 delay-load
// without the process's default DLL directories (a program that restricted
// them to the system folder and then only created a button got the
// uxtheme.dll beside it). Windows' user32 imports neither; its comctl32
// loads uxtheme.dll with the default DLL directories in force.
std::vector<std::string> PlantedNames() {
  std::vector<std::string> names;
  for (const std::string_view name : vexl::SplitText(VEXL_DELAY_LOADED_DLLS, ','))
    if (!name.empty() && name != "version" && name != "uxtheme") names.emplace_back(name);
  return names;
}

// A copy of the planted DLL under each name in folder.
void Plant(const std::string& folder) {
  const std::string planted = WinePath(VEXL_PLANTED_DLL);
  for (const std::string& name : PlantedNames()) {
    const std::string to = folder + "\\" + name + ".dll";
    ASSERT_TRUE(CopyFileW(Wide(planted).c_str(), Wide(to).c_str(), FALSE))
        << "cannot plant " << planted << " as " << to << ": error " << GetLastError();
  }
}

// The markers the planted DLLs wrote in folder: "NAME.dll loaded by PROGRAM".
std::vector<std::string> Markers(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FsPath(folder), ec)) {
    const std::string name = Utf8Path(e.path().filename());
    if (vexl::EndsWithText(name, ".loaded"))
      found.push_back(name.substr(0, name.size() - 7) + " loaded by " + ReadFile(Utf8Path(e.path())));
  }
  return found;
}

// The markers, taken away: the next program started there starts clean.
std::vector<std::string> TakeMarkers(const std::string& folder) {
  const std::vector<std::string> found = Markers(folder);
  std::error_code ec;
  for (const std::string& name : PlantedNames()) fs::remove(FsPath(folder + "\\" + name + ".dll.loaded"), ec);
  return found;
}

// Wine's load order for the programs named, while the object lives: the
// planted names native first ("native,builtin", the program's folder before
// Wine's own), as WINEDLLOVERRIDES="NAME=n,b" would give it. Wine hands a
// process it starts the WINEDLLOVERRIDES its first process started with,
// whatever the parent set, so the order goes where Wine reads it per
// program: HKCU\Software\Wine\AppDefaults\PROGRAM\DllOverrides. What
// was there before comes back afterwards.
class TNativeFirst {
 public:
  explicit TNativeFirst(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
      const std::wstring app = kAppDefaults + Wide(program);
      HKEY existing = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, app.c_str(), 0, KEY_READ, &existing) == ERROR_SUCCESS)
        RegCloseKey(existing);
      else
        FMadeKeys.push_back(app);
      HKEY key = nullptr;
      const LONG made = RegCreateKeyExW(HKEY_CURRENT_USER, (app + L"\\DllOverrides").c_str(), 0, nullptr, 0,
                                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
      if (made != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot open the DLL overrides of " << program << ": error " << made;
        continue;
      }
      for (const std::string& name : PlantedNames()) {
        TSaved saved;
        saved.Key = app + L"\\DllOverrides";
        saved.Name = Wide(name);
        wchar_t old[64] = {};
        DWORD bytes = sizeof old - sizeof(wchar_t);
        saved.Had = RegQueryValueExW(key, saved.Name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(old),
                                     &bytes) == ERROR_SUCCESS;
        if (saved.Had) saved.Old = old;
        const std::wstring order = L"native,builtin";
        EXPECT_EQ(RegSetValueExW(key, saved.Name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                                 DWORD((order.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS)
            << "cannot make " << name << " native first for " << program;
        FSaved.push_back(std::move(saved));
      }
      RegCloseKey(key);
    }
  }
  ~TNativeFirst() {
    for (const TSaved& saved : FSaved) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, saved.Key.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) continue;
      if (saved.Had)
        RegSetValueExW(key, saved.Name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(saved.Old.c_str()),
                       DWORD((saved.Old.size() + 1) * sizeof(wchar_t)));
      else
        RegDeleteValueW(key, saved.Name.c_str());
      RegCloseKey(key);
    }
    for (const std::wstring& key : FMadeKeys) RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  }
  TNativeFirst(const TNativeFirst&) = delete;
  TNativeFirst& operator=(const TNativeFirst&) = delete;

 private:
  static constexpr wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\";
  struct TSaved {
    std::wstring Key, Name;
    bool Had = false;
    std::wstring Old;
  };
  std::vector<TSaved> FSaved;
  std::vector<std::wstring> FMadeKeys;
};

// The modules a running process has loaded: lower-case file name -> path.
std::map<std::string, std::string> LoadedModules(DWORD pid) {
  std::map<std::string, std::string> modules;
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  // A snapshot taken while the process loads a module fails with
  // ERROR_BAD_LENGTH: taken again.
  Eventually(
      [&] {
        snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
        return snapshot != INVALID_HANDLE_VALUE || GetLastError() != ERROR_BAD_LENGTH;
      },
      10);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot list the modules of process " << pid << ": error " << GetLastError();
    return modules;
  }
  const vexl::win::Handle owner(snapshot);
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry))
    modules[vexl::LowerAscii(Narrow(entry.szModule))] = Narrow(entry.szExePath);
  return modules;
}

// The folder of a path, without the delimiter after it.
std::string FolderOf(const std::string& path) {
  const std::size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Narrow(folder) : std::string();
}

// Checks the modules of a running program that started from folder (no
// delimiter at its end): those named are loaded, each from the system
// folder, and nothing but the program itself comes from its own folder.
void ExpectOnlySystemDlls(DWORD pid, const std::string& folder, const std::vector<std::string>& used) {
  const std::map<std::string, std::string> modules = LoadedModules(pid);
  const std::string system = SystemFolder();
  ASSERT_FALSE(system.empty()) << "no system folder: error " << GetLastError();
  for (const std::string& name : used) {
    const auto found = modules.find(name + ".dll");
    if (found == modules.end()) {
      ADD_FAILURE() << name << ".dll is not loaded, though the program used it";
      continue;
    }
    EXPECT_TRUE(vexl::SameText(FolderOf(found->second), system))
        << name << ".dll came from " << found->second << ", not from the system folder " << system;
  }
  for (const auto& [name, path] : modules) {
    if (vexl::EndsWithText(name, ".exe")) continue;
    EXPECT_FALSE(vexl::SameText(FolderOf(path), folder)) << name << " was loaded from the program's own folder: "
                                                         << path;
  }
}

class SystemDlls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    ASSERT_FALSE(Env("VEXL_SETUP_TLS_TRUSTED_PORT").empty()) << "run-window-tests.sh started no server inside TLS";
    Authority = std::make_unique<TTrustedAuthority>(WinePath(Env("VEXL_SETUP_TLS_CA")));
    ASSERT_EQ(Authority->Error(), "");
    Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Remote = "Dlls\\" + Name + "\\";
  }
  void TearDown() override { Authority.reset(); }

  std::string TlsServer() const { return "vexls://127.0.0.1:" + Env("VEXL_SETUP_TLS_TRUSTED_PORT"); }

  TServedRoot Served;
  std::unique_ptr<TTrustedAuthority> Authority;
  std::string Name, Remote;
};

TEST_F(SystemDlls, SetupAndItsUninstallerLoadNoDllFromTheirFolder) {
  const std::string folder = "C:\\VexlDllTests\\" + Name + "\\";
  fs::remove_all(FsPath(folder));
  const std::string big = Pattern(300000, 11);
  Served.Publish(Remote + "a.dat", "alpha", kOld);
  Served.Publish(Remote + "big.dat", big, kOld);
  TTestProduct product;
  product.Remote = Remote;
  product.Files = "a.dat;big.dat";
  product.Uninstall = "VexlDllTest" + Name;
  product.Folder = folder;
  Served.Serve(product.Xml(), "D");
  const std::string address = TlsServer() + "/C/" + Served.Name();

  // As downloaded: Setup.exe in a folder that anybody could write to.
  TempDir downloads;
  const std::string setupExe = CopyOfSetup(downloads);
  ASSERT_FALSE(setupExe.empty());
  Plant(downloads.Path());
  ASSERT_FALSE(HasFatalFailure());
  {
    const TNativeFirst nativeFirst({"Setup.exe"});
    TSetupProcess setup(setupExe, address);
    ASSERT_TRUE(setup.Started()) << "cannot start " << setupExe << ": error " << GetLastError();
    ASSERT_TRUE(setup.Window()) << "Setup.exe showed no window; planted DLLs loaded: "
                                << ::testing::PrintToString(Markers(downloads.Path()));
    // A program that bound to a planted DLL may hang in its first call
    // into it: nothing is asked of its window then.
    ASSERT_EQ(Markers(downloads.Path()), std::vector<std::string>{});
    ASSERT_EQ(setup.Selected(), 0) << "no catalogue from " << address << ": "
                                   << Text(setup.Control(idInstallMsg));
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish: " << Text(setup.Control(idInstallMsg));
    EXPECT_EQ(MemoLines(setup.Control(idInstallMsg)).back(), "Install Completed!");
    // Every DLL it calls is loaded, from the system folder: msimg32 (the
    // logo), secur32 and crypt32 (TLS), bcrypt (digests), winhttp (the
    // proxy settings).
    ExpectOnlySystemDlls(setup.Pid(), downloads.Path(), {"msimg32", "secur32", "crypt32", "bcrypt", "winhttp"});
    EXPECT_TRUE(setup.Cancel());
  }
  EXPECT_EQ(Markers(downloads.Path()), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(folder + "a.dat"), "alpha");
  EXPECT_TRUE(ReadFile(folder + "big.dat") == big) << "big.dat is not the served file";
  const std::string log = ReadFile(WinePath(Env("VEXL_SETUP_TLS_TRUSTED_LOG")));
  EXPECT_NE(log.find("download " + Remote + "big.dat: tsSuccessed"), std::string::npos)
      << "big.dat did not come through the server inside TLS";

  // The product's Uninstall.exe, the same program, with the same DLLs
  // planted beside it.
  const std::string uninstaller = folder + "Uninstall.exe";
  ASSERT_TRUE(fs::exists(FsPath(uninstaller)));
  Plant(folder);
  ASSERT_FALSE(HasFatalFailure());
  {
    const TNativeFirst nativeFirst({"Uninstall.exe"});
    TSetupProcess uninstall(uninstaller, "");
    ASSERT_TRUE(uninstall.Window()) << "Uninstall.exe showed no window; planted DLLs loaded: "
                                    << ::testing::PrintToString(Markers(folder));
    ASSERT_EQ(Markers(folder), std::vector<std::string>{});
    ExpectOnlySystemDlls(uninstall.Pid(), FolderOf(uninstaller), {"msimg32"});
    const std::vector<std::string> memo = uninstall.Uninstall();
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back(), "Uninstall Completed!") << ::testing::PrintToString(memo);
    EXPECT_TRUE(uninstall.Cancel());
  }
  EXPECT_EQ(Markers(folder), std::vector<std::string>{});
  // The removal script takes the uninstaller; the planted DLLs, which are
  // no part of the product, stay.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(uninstaller)); }, 90)) << "Uninstall.exe stayed";
  EXPECT_FALSE(fs::exists(FsPath(folder + "a.dat")));
  fs::remove_all(FsPath(folder));
}

// A console program started in folder with arguments, as a user starts it
// from a command prompt there; its exit status and what it wrote.
struct TRun {
  DWORD Status = 9999;
  std::string Output;
};
TRun RunIn(const std::string& folder, const std::string& exe, const std::string& arguments) {
  TRun run;
  // A file of its own for each run: the console host of the last run may
  // still hold the last one.
  static int serial = 0;
  const std::string out = folder + "\\output" + std::to_string(++serial) + ".txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const vexl::win::Handle file(CreateFileW(Wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    ADD_FAILURE() << "cannot create " << out << ": error " << GetLastError();
    return run;
  }
  std::wstring line = Wide("\"" + exe + "\" " + arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = file.get();
  si.hStdError = file.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      Wide(folder).c_str(), &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
    return run;
  }
  const vexl::win::Handle process(pi.hProcess), thread(pi.hThread);
  // Its end, or a planted DLL loaded (a program bound to one may hang in
  // its first call into it).
  const auto ended = [&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; };
  if (!Eventually([&] { return ended() || !Markers(folder).empty(); }, 120) || !ended()) {
    ADD_FAILURE() << exe << " " << arguments << " did not end" << (Markers(folder).empty() ? " within 120 s" : "");
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 30000);
  }
  GetExitCodeProcess(pi.hProcess, &run.Status);
  run.Output = ReadFile(out);
  return run;
}

TEST_F(SystemDlls, CommandLineToolsLoadNoDllFromTheirFolder) {
  const std::string content = Pattern(200000, 5);
  Served.Publish(Remote + "data.bin", content, kOld);
  const std::string caPem = WinePath(Env("VEXL_SETUP_TLS_CA_PEM"));
  const std::string pin = Env("VEXL_SETUP_TLS_TRUSTED_PIN");
  TempDir downloads;
  const std::string folder = downloads.Path();
  const std::string vexlExe = folder + "\\vexl.exe", stampExe = folder + "\\vexl-stamp.exe",
                    plainExe = folder + "\\plain-imports.exe";
  for (const auto& [from, to] : {std::pair<std::string, std::string>{VEXL_CLI_EXE, vexlExe},
                                 {VEXL_STAMP_EXE, stampExe}, {VEXL_PLAIN_IMPORTS_EXE, plainExe}})
    ASSERT_TRUE(CopyFileW(Wide(from.starts_with("/") ? WinePath(from) : from).c_str(), Wide(to).c_str(), FALSE))
        << "cannot copy " << from << ": error " << GetLastError();
  const std::string stamped = CopySetupTo(folder + "\\Stamped.exe", "vexl://dlls.test/S.xml");
  ASSERT_FALSE(stamped.empty());
  Plant(folder);
  ASSERT_FALSE(HasFatalFailure());

  struct Case {
    const char* Label;
    std::string Exe, Arguments;
    std::string Expected;  // in the output, or the file made, as Made says
    std::string Made;      // a file the command makes; empty: Expected is in the output
    std::string Loaded;    // the planted DLL it loads; empty: none
  };
  const Case cases[] = {
      {"a download inside TLS, the server checked against a CA file", vexlExe,
       "--server " + TlsServer() + " --ca \"" + caPem + "\" get " + Remote + "data.bin data.bin", content,
       folder + "\\data.bin", ""},
      {"the digests of a folder inside TLS, the server's key pinned", vexlExe,
       "--server " + TlsServer() + " --pin " + pin + " summed " + Remote + "*", vexl::MD5Hex(content), "", ""},
      {"a signing key made with CNG", vexlExe, "keygen maker.key", "vexl-ecdsa-p256-public ",
       folder + "\\maker.key.pub", ""},
      {"an installer's address slot read", stampExe, "get Stamped.exe", "vexl://dlls.test/S.xml", "", ""},
      // The control: the planting works, and a program that imports
      // msimg32.dll the ordinary way loads the one beside it.
      {"a program that imports msimg32.dll", plainExe, "", "", "", "msimg32.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    {
      const TNativeFirst nativeFirst({vexl::ExtractFileName(c.Exe)});
      const TRun run = RunIn(folder, c.Exe, c.Arguments);
      EXPECT_EQ(run.Status, 0u) << run.Output;
      if (c.Made.empty()) {
        EXPECT_NE(run.Output.find(c.Expected), std::string::npos) << run.Output;
      } else {
        const std::string made = ReadFile(c.Made);
        EXPECT_TRUE(made.starts_with(c.Expected)) << c.Made << " holds " << made.size() << " bytes: "
                                                  << made.substr(0, 80) << "\n" << run.Output;
      }
    }
    const std::vector<std::string> markers = TakeMarkers(folder);
    if (c.Loaded.empty()) {
      EXPECT_EQ(markers, std::vector<std::string>{});
    } else {
      ASSERT_EQ(markers.size(), 1u) << ::testing::PrintToString(markers);
      EXPECT_TRUE(vexl::StartsWithText(markers[0], c.Loaded + " loaded by " + c.Exe)) << markers[0];
    }
  }
}

}  // namespace
