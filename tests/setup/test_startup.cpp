// Start-up: launch modes and the setup address from the command-line tail or
// the address slot, the uninstaller's name, the Internet-cache test and the
// self-removal script, on Wine's real file system and shell.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "startup.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "win/folders.h"
#include "win/handle.h"

using namespace vexl::setup;

namespace {

constexpr char kSlot[] = "vexl://slot.example:4000/System/Setup/QXS.280.Setup.xml";

TEST(LaunchAddress, CommandLineAndSlotAsTheRulesSay) {
  struct Case {
    const char* tail;
    const char* slot;
    TSetupMode mode;
    bool slotRead;
    const char* server;
    const char* path;
  } cases[] = {
      {"", kSlot, smNormal, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"UPDATE", kSlot, smUpdate, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"update", kSlot, smUpdate, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"Silent", kSlot, smSilent, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"AUTO://host/dir/list.xml", kSlot, smAuto, false, "host", "dir/list.xml"},
      {"vexl://host:700/x.xml", kSlot, smNormal, false, "host:700", "x.xml"},
      {"VEXL://host/a/b/c.xml", kSlot, smNormal, false, "host", "a/b/c.xml"},
      {"ftp://host/x.xml", kSlot, smNormal, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"UPDATE ", kSlot, smNormal, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"\"vexl://host/x.xml\"", kSlot, smNormal, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"vexl://host", kSlot, smNormal, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml"},
      {"", "", smNormal, true, "", ""},
      {"VEXL", "no-slash-here", smNormal, true, "", ""},
      // A slot without a scheme and with any scheme.
      {"", "host/x.xml", smNormal, true, "host", "x.xml"},
      {"", "http://host/x.xml", smNormal, true, "host", "x.xml"},
      // The second "://" is cut as a scheme again; then the first "/" cuts.
      {"vexl://h/p://q/r.xml", kSlot, smNormal, false, "q", "r.xml"},
      {"vexl://h:1/a/b//c.xml", kSlot, smNormal, false, "h:1", "a/b//c.xml"},
      // An empty server part: nothing to fetch from.
      {"vexl:///x.xml", kSlot, smNormal, false, "", "x.xml"},
      {"auto://h:1/x", "", smAuto, false, "h:1", "x"},
  };
  for (const auto& c : cases) {
    int slotReads = 0;
    const TLaunchAddress r = ResolveLaunchAddress(c.tail, [&] {
      ++slotReads;
      return std::string(c.slot);
    });
    SCOPED_TRACE(std::string("tail [") + c.tail + "]");
    EXPECT_EQ(r.Mode, c.mode);
    EXPECT_EQ(r.ProductPanelDisabled, c.mode != smNormal);
    EXPECT_EQ(r.SlotRead, c.slotRead);
    EXPECT_EQ(slotReads, c.slotRead ? 1 : 0);
    EXPECT_EQ(r.Server, c.server);
    EXPECT_EQ(r.CataloguePath, c.path);
  }
}

TEST(LaunchAddress, UninstallerNameIgnoresLetterCaseOfTheFileNameOnly) {
  struct Case {
    const char* path;
    bool uninstaller;
  } cases[] = {
      {"C:\\Program Files\\Maker\\Uninstall.exe", true},
      {"C:\\Program Files\\Maker\\UNINSTALL.EXE", true},
      {"uninstall.exe", true},
      {"C:\\Uninstall.exe\\Setup.exe", false},
      {"C:\\Maker\\Uninstall.exe.bak", false},
      {"C:\\Maker\\MyUninstall.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUninstallerName(c.path), c.uninstaller) << c.path;
}

TEST(LaunchAddress, InternetCacheMatchesCharacterForCharacter) {
  const std::string cache = "C:\\users\\me\\Local Settings\\Temporary Internet Files";
  EXPECT_TRUE(RunsFromInternetCache(cache + "\\Content.IE5\\X\\Setup.exe", cache));
  EXPECT_FALSE(RunsFromInternetCache("c:\\USERS\\me\\Local Settings\\Temporary Internet Files\\Setup.exe", cache));
  EXPECT_FALSE(RunsFromInternetCache("C:\\Setup.exe", cache));
  EXPECT_FALSE(RunsFromInternetCache("C:\\Setup.exe", ""));
}

TEST(RemovalScript, LevelOneDeletesTheExecutableAndTheScript) {
  const std::vector<std::string> expected = {
      ":LOOP",
      "DEL \"C:\\Program Files\\Maker\\Product\\Setup.exe\"",
      "IF EXIST \"C:\\Program Files\\Maker\\Product\\Setup.exe\" GOTO :LOOP",
      "",
      ":EXIT",
      "",
      "DEL \"C:\\users\\me\\Temp\\_del.bat\"",
      "",
      "EXIT",
  };
  EXPECT_EQ(RemovalScriptLines("C:\\Program Files\\Maker\\Product\\Setup.exe", "C:\\users\\me\\Temp\\_del.bat", 1),
            expected);
}

TEST(RemovalScript, LevelTwoClimbsTheFoldersAndStopsBeforeTheDrive) {
  const std::vector<std::string> expected = {
      ":LOOP",
      "DEL \"C:\\Program Files\\Maker\\Product\\Uninstall.exe\"",
      "IF EXIST \"C:\\Program Files\\Maker\\Product\\Uninstall.exe\" GOTO :LOOP",
      "",
      "RD \"C:\\Program Files\\Maker\\Product\"",
      "IF EXIST \"C:\\Program Files\\Maker\\Product\" GOTO :EXIT",
      "",
      "RD \"C:\\Program Files\\Maker\"",
      "IF EXIST \"C:\\Program Files\\Maker\" GOTO :EXIT",
      "",
      "RD \"C:\\Program Files\"",
      "IF EXIST \"C:\\Program Files\" GOTO :EXIT",
      "",
      ":EXIT",
      "",
      "DEL \"T:\\_del.bat\"",
      "",
      "EXIT",
  };
  EXPECT_EQ(RemovalScriptLines("C:\\Program Files\\Maker\\Product\\Uninstall.exe", "T:\\_del.bat", 2), expected);

  const std::vector<std::string> top = {
      ":LOOP", "DEL \"C:\\Product\\Uninstall.exe\"", "IF EXIST \"C:\\Product\\Uninstall.exe\" GOTO :LOOP", "",
      "RD \"C:\\Product\"", "IF EXIST \"C:\\Product\" GOTO :EXIT", "", ":EXIT", "", "DEL \"T:\\_del.bat\"", "",
      "EXIT"};
  EXPECT_EQ(RemovalScriptLines("C:\\Product\\Uninstall.exe", "T:\\_del.bat", 2), top);
}

std::string TempFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return vexl::Narrow(std::wstring(temp, n));
}

// Waits for a condition that a separate process brings about; the script
// needs no particular time, so only a generous bound stops a hung run.
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(RemovalScript, IsWrittenInTheAnsiCodePageWithCrLf) {
  vexl::test::TempDir dir;
  const std::string exe = dir.Path("Caf\xC3\xA9\\Setup.exe");  // "Café"
  const std::string script = StartRemovalScript(exe, 1, /*start=*/false);
  ASSERT_EQ(script, TempFolder() + "_del.bat");
  const std::string bytes = vexl::test::ReadFile(script);
  // The name in the system's ANSI code page, the way cmd.exe reads it.
  const std::wstring wide = vexl::Wide(exe);
  std::string ansi(wide.size() * 2, '\0');
  ansi.resize(WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), ansi.data(), int(ansi.size()), nullptr,
                                  nullptr));
  const std::string expected = ":LOOP\r\nDEL \"" + ansi + "\"\r\nIF EXIST \"" + ansi +
                               "\" GOTO :LOOP\r\n\r\n:EXIT\r\n\r\nDEL \"" + script + "\"\r\n\r\nEXIT\r\n";
  EXPECT_EQ(bytes, expected);
  std::filesystem::remove(vexl::test::FsPath(script));
}

// The script run by Wine's shell: it deletes the executable, the emptied
// folders above it up to the first one that is not empty, and itself.
TEST(RemovalScript, RunByTheShellRemovesFileEmptyFoldersAndItself) {
  vexl::test::TempDir dir;
  const std::string keep = dir.Path("Maker");
  const std::string product = dir.Path("Maker\\Product");
  std::filesystem::create_directories(vexl::test::FsPath(product + "\\bin"));
  std::filesystem::remove(vexl::test::FsPath(product + "\\bin"));
  vexl::test::WriteFile(keep + "\\other.txt", "stays");
  const std::string exe = product + "\\Uninstall.exe";
  vexl::test::WriteFile(exe, "MZ");

  const std::string script = StartRemovalScript(exe, 2);
  ASSERT_FALSE(script.empty());
  ASSERT_TRUE(Eventually([&] { return !vexl::FileExists(script); })) << "the script did not end";
  EXPECT_FALSE(vexl::FileExists(exe));
  EXPECT_FALSE(vexl::DirectoryExists(product));
  EXPECT_TRUE(vexl::DirectoryExists(keep));  // not empty: the climb stops here
  EXPECT_EQ(vexl::test::ReadFile(keep + "\\other.txt"), "stays");
}

TEST(RemovalScript, LevelOneLeavesTheFolder) {
  vexl::test::TempDir dir;
  const std::string folder = dir.Path("Product");
  std::filesystem::create_directories(vexl::test::FsPath(folder));
  const std::string exe = folder + "\\Setup.exe";
  vexl::test::WriteFile(exe, "MZ");
  const std::string script = StartRemovalScript(exe, 1);
  ASSERT_FALSE(script.empty());
  ASSERT_TRUE(Eventually([&] { return !vexl::FileExists(script); })) << "the script did not end";
  EXPECT_FALSE(vexl::FileExists(exe));
  EXPECT_TRUE(vexl::DirectoryExists(folder));
}

TEST(AddressSlot, IsReadFromTheFileOnDisk) {
  vexl::test::TempDir dir;
  std::string bytes(1024, '\0');
  bytes.replace(256, 20, "  vexl://h:9/a.xml\t ");
  vexl::test::WriteFile(dir.Path("s.exe"), bytes);
  EXPECT_EQ(ReadAddressSlot(dir.Path("s.exe")), "vexl://h:9/a.xml");
  vexl::test::WriteFile(dir.Path("short.exe"), std::string(300, 'x'));
  EXPECT_EQ(ReadAddressSlot(dir.Path("short.exe")), "");
  EXPECT_EQ(ReadAddressSlot(dir.Path("missing.exe")), "");
}

TEST(SingleInstance, FindsOnlyOtherProcessesOfTheSameFile) {
  // This test program itself is running: no other process has its file...
  EXPECT_FALSE(OtherInstanceRunning(vexl::win::ExecutablePath()));
  // ...but a second copy started from the same file finds the first.
  // (The copy runs no test, over and over, until it is ended.)
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  std::wstring cmd =
      L"\"" + vexl::Wide(vexl::win::ExecutablePath()) + L"\" --gtest_filter=NoSuchTest --gtest_repeat=-1";
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                             &pi));
  const vexl::win::Handle process(pi.hProcess), thread(pi.hThread);
  const bool seen = Eventually([&] { return OtherInstanceRunning(vexl::UpperAscii(vexl::win::ExecutablePath())); });
  TerminateProcess(process.get(), 0);
  WaitForSingleObject(process.get(), INFINITE);
  EXPECT_TRUE(seen);
}

}  // namespace
