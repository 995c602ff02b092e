// The uninstaller as a user meets it: a real install by Setup.exe through
// its window (real vexl-server on loopback), then the installed
// Uninstall.exe started as the uninstall entry's "UninstallString" starts
// it, Uninstall pressed, the memo read, the window closed; afterwards the
// self-removal script has deleted Uninstall.exe and the emptied folders.
// Run through run-window-tests.sh (see test_install_window.cpp).
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "served_catalogue.h"
#include "setup_driver.h"
#include "startup.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

const std::uint32_t kOld = vexl::LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::string kRule(32, '=');
constexpr char kEntryBase[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";


// Every file below a folder with its bytes (the run's log left out).
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(folder), ec)) {
    const std::string name = Utf8Path(fs::relative(e.path(), FsPath(folder)));
    if (name == "Setup.log") continue;
    files[name] = e.is_regular_file() ? ReadFile(Utf8Path(e.path())) : std::string("<folder>");
  }
  return files;
}

// What removal scripts left in the temporary folder: their folders, and
// scripts moved out of them.
std::set<std::string> RemovalScriptsLeft() {
  std::set<std::string> left;
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FsPath(Narrow(std::wstring(temp, n))), ec)) {
    const std::string name = Utf8Path(e.path().filename());
    if (name.rfind(vexl::setup::kScriptFolderPrefix, 0) == 0) left.insert(name);
  }
  return left;
}

bool KeyExists(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

bool KeyExistsIn(HKEY root, const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, Wide(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

void SetText(HKEY root, const std::string& key, const std::string& name, const std::string& text) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, Wide(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::wstring w = Wide(text);
  RegSetValueExW(k, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                 DWORD((w.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

// A string value; "<none>" when the key or the value is missing.
std::string GetText(HKEY root, const std::string& key, const std::string& name) {
  wchar_t buffer[512] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(root, Wide(key).c_str(), Wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS)
    return "<none>";
  return Narrow(buffer);
}

std::string ShellFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) return {};
  return Narrow(path) + "\\";
}

std::string TempLog() {
  wchar_t buffer[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, buffer);
  return Narrow(buffer) + "Uninstall.log";
}

class UninstallWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Remote = "Uninst\\" + Name + "\\";
    Parent = "C:\\VexlUninstallTests\\" + Name + "\\";
    Folder = Parent + "Product\\";
    Key = "VexlUninstallTest" + Name;
    fs::remove_all(FsPath(Parent));
    fs::create_directories(FsPath(Parent));
    // Something of the user's beside the product: the climb of the
    // self-removal script ends here.
    WriteFile(Parent + "keep.txt", "not the product's");
  }

  void Publish(const std::string& name, const std::string& bytes) { Served.Publish(Remote + name, bytes, kOld); }

  // Files of the product: a program that a test may run (the installer's
  // image with its slot cleared opens an empty window and holds its file),
  // data in the folder and in two subfolders, plugins by a wildcard.
  std::string Catalogue(const std::string& services = {}, const std::string& moreFiles = {}) {
    std::string holder = ReadFile(SetupExe());
    holder.replace(256, 64, std::string(64, '\0'));
    Publish("bin\\holder.exe", holder);
    Publish("a.dat", "alpha");
    Publish("Plugins\\one.dll", "one");
    Publish("Plugins\\two.dll", "two");
    Publish("Extra\\deep\\needed.txt", "needed");
    TTestProduct product;
    product.Remote = Remote;
    product.Files = "bin\\holder.exe|bin;a.dat;Plugins\\*.dll|Plugins" + moreFiles;
    product.Uninstall = Key;
    product.Folder = Folder;
    product.Head = services;
    product.FilesTail = "<Needs>" + Remote + "Extra\\deep\\needed.txt|Extra\\deep</Needs>";
    return Served.Serve(product.Xml(), "U");
  }

  void Install(const std::string& address) {
    TSetupProcess setup(SetupExe(), address);
    ASSERT_TRUE(setup.Window()) << "no window";
    ASSERT_TRUE(Enabled(setup.Control(idBtnInstall)));
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240));
    const std::vector<std::string> memo = MemoLines(setup.Control(idInstallMsg));
    ASSERT_FALSE(memo.empty());
    ASSERT_EQ(memo.back(), "Install Completed!") << ::testing::PrintToString(memo);
    EXPECT_TRUE(setup.Cancel());
    ASSERT_TRUE(fs::exists(FsPath(Folder + "Uninstall.exe")));
    // The install engine of this build writes the uninstall entry only when
    // the system's registration steps are there; without them the entry is
    // made here as the install writes it, so that the uninstaller is
    // started as Windows' list of programs starts it.
    if (!KeyExists(kEntryBase + Key)) {
      std::cout << "[ note ] the install wrote no uninstall entry; the test writes it\n";
      HKEY k = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(kEntryBase + Key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr),
                ERROR_SUCCESS);
      for (const auto& [name, value] : std::map<std::string, std::string>{
               {"InstallPath", Folder}, {"UninstallString", "\"" + Folder + "Uninstall.exe\""}, {"DisplayName", "Test Product"}}) {
        const std::wstring w = Wide(value);
        RegSetValueExW(k, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       DWORD((w.size() + 1) * sizeof(wchar_t)));
      }
      RegCloseKey(k);
    }
  }

  // The entry's "UninstallString" started as Windows starts it, Uninstall
  // pressed; the memo's lines. Waits for the program's end and for the
  // script that removes it.
  std::vector<std::string> Uninstall(bool folderGoes = true) {
    std::wstring command(1024, L'\0');
    HKEY k = nullptr;
    std::string uninstallString;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(kEntryBase + Key).c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      DWORD bytes = DWORD(command.size() * sizeof(wchar_t));
      if (RegQueryValueExW(k, L"UninstallString", nullptr, nullptr, reinterpret_cast<BYTE*>(command.data()), &bytes) ==
          ERROR_SUCCESS)
        uninstallString = Narrow(command.c_str());
      RegCloseKey(k);
    }
    EXPECT_EQ(uninstallString, "\"" + Folder + "Uninstall.exe\"");
    std::vector<std::string> memo;
    const std::set<std::string> scriptsBefore = RemovalScriptsLeft();
    {
      TSetupProcess setup(TCommandLine{uninstallString});
      EXPECT_TRUE(setup.Window()) << "the uninstaller showed no window";
      if (!setup.Window()) return {};
      EXPECT_EQ(Text(setup.Window()), "Uninstall");
      EXPECT_TRUE(Enabled(setup.Control(idBtnUninstall)));
      EXPECT_TRUE(Shows(setup.Control(idBtnUninstall)));
      EXPECT_FALSE(Shows(setup.Control(idBtnInstall)));
      PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
                   reinterpret_cast<LPARAM>(setup.Control(idBtnUninstall)));
      EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 120))
          << "the uninstall did not finish";
      EXPECT_EQ(Text(setup.Control(idLabelStep)), "Uninstall Detail:");
      EXPECT_FALSE(Enabled(setup.Control(idBtnUninstall)));
      memo = MemoLines(setup.Control(idInstallMsg));
      EXPECT_TRUE(setup.Cancel());
    }
    // After its end the script deletes the uninstaller and the emptied
    // folders upwards, up to the first that holds something.
    if (folderGoes)
      EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder)); }, 90))
          << "left: " << ::testing::PrintToString(Files(Folder));
    else
      EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder + "Uninstall.exe")); }, 90));
    EXPECT_TRUE(fs::exists(FsPath(Parent + "keep.txt")));
    // The script removed itself and its own folder.
    EXPECT_TRUE(Eventually([&] { return RemovalScriptsLeft() == scriptsBefore; }, 30))
        << "the removal script left " << ::testing::PrintToString(RemovalScriptsLeft());
    return memo;
  }

  TServedRoot Served;
  std::string Name, Remote, Parent, Folder, Key;
};

// In the order the install placed them (the wildcard's matches last).
const std::vector<std::string> kRemovedLines = {"Uninstall: bin\\holder.exe", "Uninstall: a.dat",
                                                "Uninstall: Extra\\deep\\needed.txt", "Uninstall: Plugins\\one.dll",
                                                "Uninstall: Plugins\\two.dll"};

}  // namespace

// Install, uninstall through the window: nothing of the product is left,
// a program that holds one of its files is closed first, the memo and the
// log in the temporary folder hold the run's lines.
TEST_F(UninstallWindow, InstallThenUninstallLeavesNothing) {
  // Registered as well: a value under HKLM with its key, a key three
  // levels deep under HKCU, a shortcut in a Start-menu folder three levels
  // deep and on the desktop.
  const std::string reg = "Software\\VexlUninstTest\\" + Name;
  const std::string address = Catalogue(
      "   <StartFolder><Text lang=\"0\">VexlU\\" + Name + "\\Deep</Text></StartFolder>\r\n"
      "   <Shortcuts><S><Link>bin\\holder.exe</Link><Caption><Text lang=\"0\">Holder " + Name +
      "</Text></Caption><Desktop>1</Desktop></S></Shortcuts>\r\n"
      "   <Registrys><A><Root>HKLM</Root><Path>" + reg + "</Path><Key>Home</Key><Type>REG_SZ</Type><Value>%Path%</Value></A>"
      "<B><Root>HKLM</Root><Path>" + reg + "</Path></B>"
      "<C><Root>hkcu</Root><Path>" + reg + "\\Deep</Path><Key>N</Key><Type>REG_DWORD</Type><Value>7</Value></C>"
      "<D><Root>hkcu</Root><Path>" + reg + "\\Deep</Path></D></Registrys>\r\n");
  // The vendor's folder directly below Programs is there before, with
  // another product's entry in it: it is no folder this product made.
  const std::string programs = ShellFolder(CSIDL_COMMON_PROGRAMS), desktop = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
  const std::string another = programs + "VexlU\\Another product.txt";
  fs::create_directories(FsPath(programs + "VexlU"));
  WriteFile(another, "another product's");
  Install(address);
  ASSERT_FALSE(HasFatalFailure());
  const std::string start = programs + "VexlU\\" + Name + "\\Deep\\";
  ASSERT_TRUE(fs::exists(FsPath(start + "Holder " + Name + ".lnk"))) << start;
  ASSERT_TRUE(fs::exists(FsPath(desktop + "Holder " + Name + ".lnk"))) << desktop;
  ASSERT_TRUE(KeyExistsIn(HKEY_LOCAL_MACHINE, reg));
  ASSERT_TRUE(KeyExistsIn(HKEY_CURRENT_USER, reg + "\\Deep"));
  // The shortcut folder the window showed is the entry's, for the uninstaller.
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, kEntryBase + Key, "StartFolder"), "VexlU\\" + Name + "\\Deep");
  const std::map<std::string, std::string> installed = Files(Folder);
  ASSERT_EQ(installed.count("bin\\holder.exe"), 1u) << ::testing::PrintToString(installed);

  // A program of the product runs and holds its own file.
  TSetupProcess holder(Folder + "bin\\holder.exe", "");
  ASSERT_TRUE(holder.Window()) << "the product's program showed no window";
  const std::size_t logBefore = fs::exists(FsPath(TempLog())) ? ReadFile(TempLog()).size() : 0;

  const std::vector<std::string> memo = Uninstall();
  std::vector<std::string> expected = {"Uninstall: Test Product V1.0", "Inistall Path: " + Folder, kRule};
  expected.insert(expected.end(), kRemovedLines.begin(), kRemovedLines.end());
  expected.insert(expected.end(), {kRule, "Uninstall Completed!"});
  EXPECT_EQ(memo, expected);
  EXPECT_EQ(WaitForSingleObject(holder.Process(), 0), WAIT_OBJECT_0) << "the program that held a file still runs";
  EXPECT_FALSE(KeyExists(kEntryBase + Key)) << "the uninstall entry stayed";
  EXPECT_FALSE(fs::exists(FsPath(start + "Holder " + Name + ".lnk")));
  EXPECT_FALSE(fs::exists(FsPath(desktop + "Holder " + Name + ".lnk")));
  // The two deeper Start-menu folders go; the one directly below Programs
  // was there before and stays with what it held.
  EXPECT_FALSE(fs::exists(FsPath(programs + "VexlU\\" + Name)));
  EXPECT_TRUE(fs::exists(FsPath(programs + "VexlU")));
  EXPECT_EQ(ReadFile(another), "another product's");
  fs::remove(FsPath(another));
  // The keys with their emptied parents; the first level stays.
  EXPECT_FALSE(KeyExistsIn(HKEY_LOCAL_MACHINE, reg));
  EXPECT_FALSE(KeyExistsIn(HKEY_CURRENT_USER, reg + "\\Deep"));
  EXPECT_FALSE(KeyExistsIn(HKEY_CURRENT_USER, reg));
  EXPECT_TRUE(KeyExistsIn(HKEY_CURRENT_USER, "Software"));

  // The run's lines, stamped, appended to the log in the temporary folder.
  EXPECT_EQ(StampedLines(ReadFile(TempLog()).substr(logBefore)), expected);
}

// A folder of the product that still holds a file of the user's stays with
// that file; the rest goes.
TEST_F(UninstallWindow, AFolderWithAForeignFileStays) {
  Install(Catalogue());
  ASSERT_FALSE(HasFatalFailure());
  WriteFile(Folder + "Extra\\deep\\mine.txt", "the user's");
  {
    TSetupProcess setup(Folder + "Uninstall.exe", "");
    ASSERT_TRUE(setup.Window());
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnUninstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 120));
    EXPECT_TRUE(setup.Cancel());
  }
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder + "Uninstall.exe")); }, 90));
  EXPECT_EQ(Files(Folder), (std::map<std::string, std::string>{
                               {"Extra", "<folder>"}, {"Extra\\deep", "<folder>"}, {"Extra\\deep\\mine.txt", "the user's"}}));
}

// Install, uninstall, install again: the second install is the first one
// again, file for file, with its entry.
TEST_F(UninstallWindow, InstallAgainIsAsCleanAsTheFirst) {
  const std::string address = Catalogue();
  Install(address);
  ASSERT_FALSE(HasFatalFailure());
  const std::map<std::string, std::string> first = Files(Folder);
  const std::vector<std::string> memo = Uninstall();
  ASSERT_FALSE(memo.empty());
  Install(address);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Files(Folder), first);
  EXPECT_TRUE(KeyExists(kEntryBase + Key));
  Uninstall();
}

// A service of the product that refuses to stop: the uninstaller asks it
// to stop, gives up after its polls, runs the service's own program with
// "/UNINSTALL /SILENT", closes the process that holds the program and
// deletes it; nothing of the service is left.
TEST_F(UninstallWindow, AServiceThatRefusesToStop) {
  const std::string sample = vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleService.exe";
  ASSERT_TRUE(fs::exists(FsPath(sample))) << sample;
  const std::string service = "VexlUninstSvc";
  Publish("bin\\" + service + ".exe", ReadFile(sample));
  Install(Catalogue("   <Services><S><Name>" + service + "</Name><File>bin\\" + service + ".exe</File></S></Services>\r\n",
                    ";bin\\" + service + ".exe|bin"));
  ASSERT_FALSE(HasFatalFailure());
  const std::string program = Folder + "bin\\" + service + ".exe";
  ASSERT_TRUE(fs::exists(FsPath(program)));

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(manager);
  auto state = [&]() -> DWORD {
    SC_HANDLE s = OpenServiceW(manager, Wide(service).c_str(), SERVICE_QUERY_STATUS);
    if (!s) return 0;
    SERVICE_STATUS st{};
    const DWORD v = QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    CloseServiceHandle(s);
    return v;
  };
  if (state() == 0) {
    // Registered by its own program, as the install does it.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + Wide(program) + L"\" /INSTALL /SILENT";
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  ASSERT_NE(state(), 0u) << "the service is not registered";
  if (state() != SERVICE_RUNNING) {
    SC_HANDLE s = OpenServiceW(manager, Wide(service).c_str(), SERVICE_START);
    ASSERT_TRUE(s);
    StartServiceW(s, 0, nullptr);
    CloseServiceHandle(s);
  }
  ASSERT_TRUE(Eventually([&] { return state() == SERVICE_RUNNING; }, 30)) << "the service does not run";
  WriteFile(program + ".refuse", "");

  // The refusal marker is the user's file here: it stays, and with it bin\.
  fs::remove(FsPath(Parent + "keep.txt"));
  std::vector<std::string> memo;
  {
    TSetupProcess setup(Folder + "Uninstall.exe", "");
    ASSERT_TRUE(setup.Window());
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnUninstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 120));
    memo = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
  }
  ASSERT_GE(memo.size(), 6u) << ::testing::PrintToString(memo);
  EXPECT_EQ(memo[3], "Stop Service: " + service);
  EXPECT_EQ(memo[4], "Uninstall Service: " + service);
  EXPECT_TRUE(std::find(memo.begin(), memo.end(), "Uninstall: bin\\" + service + ".exe") != memo.end())
      << ::testing::PrintToString(memo);
  EXPECT_TRUE(Eventually([&] { return state() == 0; }, 30)) << "the service is still registered";
  EXPECT_FALSE(fs::exists(FsPath(program)));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder + "Uninstall.exe")); }, 90));
  EXPECT_EQ(Files(Folder), (std::map<std::string, std::string>{{"bin", "<folder>"},
                                                              {"bin\\" + service + ".exe.refuse", ""}}));
  CloseServiceHandle(manager);
}

// The installer's own window, started again for an installed product:
// its Uninstall button (enabled because the product's entry exists) runs
// the same removal, the product's Uninstall.exe and the emptied folder
// included; the installer itself stays.
TEST_F(UninstallWindow, FromTheInstallersOwnWindow) {
  const std::string address = Catalogue();
  Install(address);
  ASSERT_FALSE(HasFatalFailure());
  TSetupProcess setup(SetupExe(), address);
  ASSERT_TRUE(setup.Window());
  ASSERT_EQ(setup.Selected(), 0);
  ASSERT_TRUE(Enabled(setup.Control(idBtnUninstall))) << "the installed product's Uninstall button is disabled";
  PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
               reinterpret_cast<LPARAM>(setup.Control(idBtnUninstall)));
  ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 120));
  const std::vector<std::string> memo = MemoLines(setup.Control(idInstallMsg));
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "Uninstall Completed!");
  EXPECT_TRUE(std::find(memo.begin(), memo.end(), "Uninstall: a.dat") != memo.end()) << ::testing::PrintToString(memo);
  EXPECT_TRUE(setup.Cancel());
  EXPECT_FALSE(KeyExists(kEntryBase + Key));
  // The product's uninstaller and the emptied folder went with the rest;
  // the folder above, which holds the user's file, and the installer stay.
  EXPECT_FALSE(fs::exists(FsPath(Folder))) << ::testing::PrintToString(Files(Folder));
  EXPECT_TRUE(fs::exists(FsPath(Parent + "keep.txt")));
  EXPECT_TRUE(fs::exists(FsPath(SetupExe())));
}

// An uninstall record edited to name files outside the install folder: an
// entry that climbs out through ".." is refused with a line that says so,
// and the file it names stays.
TEST_F(UninstallWindow, AnEditedRecordCannotClimbOut) {
  Install(Catalogue());
  ASSERT_FALSE(HasFatalFailure());
  WriteFile(Parent + "victim.txt", "not the product's");
  // The list of what was placed names the file outside, with its very
  // size and digest.
  std::string record = ReadFile(Folder + "Uninstall.xml");
  const std::string placed = "<Placed>";
  const std::size_t at = record.find(placed);
  ASSERT_NE(at, std::string::npos) << record;
  record.insert(at + placed.size(), "<File Path=\"..\\victim.txt\" Size=\"17\" SHA256=\"" +
                                        vexl::SHA256Hex("not the product's") + "\"/>");
  WriteFile(Folder + "Uninstall.xml", record);
  std::vector<std::string> memo;
  {
    TSetupProcess setup(Folder + "Uninstall.exe", "");
    ASSERT_TRUE(setup.Window());
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnUninstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnUninstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 120));
    memo = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
  }
  EXPECT_EQ(ReadFile(Parent + "victim.txt"), "not the product's");
  EXPECT_TRUE(std::find(memo.begin(), memo.end(),
                        "Uninstall: ..\\victim.txt: climbs out of its folder through \"..\", left alone") != memo.end())
      << ::testing::PrintToString(memo);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder)); }, 90)) << ::testing::PrintToString(Files(Folder));
}

// The registry: a product that writes and removes its key below the
// vendor's key leaves the vendor's key with another product's value; a
// record that names a key below "Run" that does not exist deletes no
// autostart entry of another program.
TEST_F(UninstallWindow, OnlyWhatTheProductCreatedLeavesTheRegistry) {
  const std::string vendor = "Software\\VexlAcme" + Name;
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  SetText(HKEY_CURRENT_USER, vendor, "License", "another product's");
  SetText(HKEY_CURRENT_USER, run, "VexlOther" + Name, "C:\\other.exe");
  Install(Catalogue("   <Registrys><A><Root>HKCU</Root><Path>" + vendor + "\\Widget</Path><Key>Home</Key>"
                    "<Type>REG_SZ</Type><Value>%Path%</Value></A>"
                    "<B><Root>HKCU</Root><Path>" + vendor + "\\Widget</Path></B>"
                    "<C><Root>HKCU</Root><Path>" + run + "\\VexlProduct" + Name + "</Path></C></Registrys>\r\n"));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(GetText(HKEY_CURRENT_USER, vendor + "\\Widget", "Home"), Folder);
  // The uninstaller is marked to run as administrator; the mark goes with it.
  const std::string layers = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
  const auto layer = [&] {
    wchar_t buffer[512] = {};
    DWORD bytes = sizeof buffer - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, Wide(layers).c_str(), Wide(Folder + "Uninstall.exe").c_str(),
                     RRF_RT_REG_SZ | 0x00010000 /* RRF_SUBKEY_WOW6464KEY */, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS)
      return std::string("<none>");
    return Narrow(buffer);
  };
  EXPECT_EQ(layer(), "~ RUNASADMIN");
  const std::vector<std::string> memo = Uninstall();
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "Uninstall Completed!");
  EXPECT_FALSE(KeyExistsIn(HKEY_CURRENT_USER, vendor + "\\Widget"));
  EXPECT_EQ(GetText(HKEY_CURRENT_USER, vendor, "License"), "another product's");
  EXPECT_EQ(GetText(HKEY_CURRENT_USER, run, "VexlOther" + Name), "C:\\other.exe");
  EXPECT_EQ(layer(), "<none>");
  RegDeleteKeyW(HKEY_CURRENT_USER, Wide(vendor).c_str());
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(run).c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
    RegDeleteValueW(k, Wide("VexlOther" + Name).c_str());
    RegCloseKey(k);
  }
}

// A shared file outside the install folder that was there before the
// product replaced it, and a file the user edited after the install, both
// survive the uninstall as they were; the edited one with a line.
TEST_F(UninstallWindow, ASharedFileAndAnEditedFileSurvive) {
  const std::string shared = Parent + "Shared\\";
  fs::create_directories(FsPath(shared));
  WriteFile(shared + "common.dll", "the system's copy");
  ASSERT_TRUE(vexl::SetPathAge(shared + "common.dll", vexl::LocalTimeToDosAge({2020, 1, 1, 0, 0, 0})));
  Publish("common.dll", "the product's copy");
  Install(Catalogue({}, ";common.dll|" + shared));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ReadFile(shared + "common.dll"), "the product's copy");
  WriteFile(Folder + "a.dat", "the user's edit");

  const std::vector<std::string> memo = Uninstall(false);
  EXPECT_EQ(ReadFile(shared + "common.dll"), "the product's copy");
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "the user's edit");
  EXPECT_TRUE(std::find(memo.begin(), memo.end(), "Uninstall: a.dat changed since it was installed, left alone") !=
              memo.end())
      << ::testing::PrintToString(memo);
  EXPECT_FALSE(std::find(memo.begin(), memo.end(), "Uninstall: " + shared + "common.dll") != memo.end());
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "Uninstall Completed!");
  // The rest of the product is gone.
  EXPECT_EQ(Files(Folder), (std::map<std::string, std::string>{{"a.dat", "the user's edit"}}));
}

// An install folder with a blank: the uninstall entry's command is quoted
// (unquoted, Windows could start "...\My.exe"), and uninstalling through it
// works.
TEST_F(UninstallWindow, AFolderWithABlank) {
  Folder = Parent + "My Tools\\App\\";
  Install(Catalogue());
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> memo = Uninstall();
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "Uninstall Completed!");
}
