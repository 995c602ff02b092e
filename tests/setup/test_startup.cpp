// Start-up: launch modes and the setup address from the command-line tail or
// the address slot, the uninstaller's name, the Internet-cache test and the
// self-removal script, on Wine's real file system and shell.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "peslot.h"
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
    bool secure = false;  // inside TLS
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
      // "vexls" asks for TLS, from the tail or from the slot, in any letter
      // case; the scheme of the address taken decides.
      {"vexls://host:700/x.xml", kSlot, smNormal, false, "host:700", "x.xml", true},
      {"VeXlS://host/a/b.xml", kSlot, smNormal, false, "host", "a/b.xml", true},
      {"", "vexls://tls.example/S.xml", smNormal, true, "tls.example", "S.xml", true},
      {"AUTO", "VEXLS://tls.example:7/S.xml", smAuto, true, "tls.example:7", "S.xml", true},
      {"SILENT", "vexls://tls.example/S.xml", smSilent, true, "tls.example", "S.xml", true},
      {"vexls://host", "vexl://slot.example/S.xml", smNormal, true, "slot.example", "S.xml", false},
      {"vexl://host/x.xml", "vexls://slot.example/S.xml", smNormal, false, "host", "x.xml", false},
      {"AUTO://host/x.xml", "vexls://slot.example/S.xml", smAuto, false, "host", "x.xml", false},
      {"vexls://h/p://q/r.xml", kSlot, smNormal, false, "q", "r.xml", true},
      {"vexlss://host/x.xml", kSlot, smNormal, true, "slot.example:4000", "System/Setup/QXS.280.Setup.xml", false},
      {"", "https://host/x.xml", smNormal, true, "host", "x.xml", false},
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
    EXPECT_EQ(r.Secure, c.secure);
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

// The delete loop of every script: the executable E, tried about once a
// second, given up after the bound.
std::vector<std::string> DeleteLoop(const std::string& e, int attempts = kRemovalAttempts) {
  return {"SET /A TRIES=0",
          ":LOOP",
          "DEL \"" + e + "\"",
          "IF NOT EXIST \"" + e + "\" GOTO :REMOVED",
          "SET /A TRIES+=1",
          "IF %TRIES% GEQ " + std::to_string(attempts) + " GOTO :EXIT",
          "\"%SystemRoot%\\System32\\PING.EXE\" -n 2 127.0.0.1 >NUL",
          "GOTO :LOOP",
          ":REMOVED"};
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The script's end, one line: out of its folder, the folder removed, itself
// deleted, and cmd ended before it reads another line.
std::string ScriptEnd(const std::string& folder) {
  return "MOVE /Y \"" + folder + "\\_del.bat\" \"" + folder + ".bat\" >NUL & RD \"" + folder + "\" & DEL \"" + folder +
         ".bat\" & EXIT";
}
const std::string kScriptEnd = ScriptEnd("T:\\vexl-del-0");

TEST(RemovalScript, LevelOneDeletesTheExecutableTheScriptAndItsFolder) {
  const std::vector<std::string> expected =
      Join(DeleteLoop("C:\\Program Files\\Maker\\Product\\Setup.exe"),
           {"", ":EXIT", "", ScriptEnd("C:\\users\\me\\Temp\\vexl-del-1f"), "", "EXIT"});
  EXPECT_EQ(RemovalScriptLines("C:\\Program Files\\Maker\\Product\\Setup.exe",
                               "C:\\users\\me\\Temp\\vexl-del-1f\\_del.bat", 1),
            expected);
  // The bound is the caller's.
  EXPECT_EQ(RemovalScriptLines("C:\\P\\Setup.exe", "T:\\vexl-del-0\\_del.bat", 1, 7),
            Join(DeleteLoop("C:\\P\\Setup.exe", 7), {"", ":EXIT", "", kScriptEnd, "", "EXIT"}));
}

TEST(RemovalScript, LevelTwoClimbsTheFoldersAndStopsBeforeTheDrive) {
  const std::vector<std::string> expected = Join(DeleteLoop("C:\\Program Files\\Maker\\Product\\Uninstall.exe"), {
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
      kScriptEnd,
      "",
      "EXIT",
  });
  EXPECT_EQ(RemovalScriptLines("C:\\Program Files\\Maker\\Product\\Uninstall.exe", "T:\\vexl-del-0\\_del.bat", 2),
            expected);

  const std::vector<std::string> top =
      Join(DeleteLoop("C:\\Product\\Uninstall.exe"),
           {"", "RD \"C:\\Product\"", "IF EXIST \"C:\\Product\" GOTO :EXIT", "", ":EXIT", "", kScriptEnd, "", "EXIT"});
  EXPECT_EQ(RemovalScriptLines("C:\\Product\\Uninstall.exe", "T:\\vexl-del-0\\_del.bat", 2), top);
}

// "%" is doubled wherever a path holds it; "&", "^" and blanks stay as they
// are inside the quotes.
TEST(RemovalScript, PercentIsDoubledInEveryPath) {
  const auto lines = RemovalScriptLines("C:\\100% & ^\\Setup%20.exe", "T:\\%TEMP%\\_del.bat", 2);
  EXPECT_EQ(lines[2], "DEL \"C:\\100%% & ^\\Setup%%20.exe\"");
  EXPECT_EQ(lines[3], "IF NOT EXIST \"C:\\100%% & ^\\Setup%%20.exe\" GOTO :REMOVED");
  EXPECT_EQ(lines[10], "RD \"C:\\100%% & ^\"");
  EXPECT_EQ(lines[11], "IF EXIST \"C:\\100%% & ^\" GOTO :EXIT");
  EXPECT_EQ(lines[lines.size() - 3], ScriptEnd("T:\\%%TEMP%%"));
}

std::string TempFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return vexl::Narrow(std::wstring(temp, n));
}

// Waits for a condition that a separate process brings about; the script
// needs no particular time, so only a generous bound stops a hung run.
template <class F>
bool Eventually(F condition, int tenths = 600) {
  for (int i = 0; i < tenths; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The folder a script lies in.
std::string FolderOf(const std::string& script) { return script.substr(0, script.rfind('\\')); }

// Removes a script that was not run, and its folder when it is a folder
// of its own (never the temporary folder itself).
void RemoveScript(const std::string& script) {
  std::filesystem::remove(vexl::test::FsPath(script));
  const std::string folder = FolderOf(script);
  if (folder.substr(folder.rfind('\\') + 1).rfind(kScriptFolderPrefix, 0) == 0)
    std::filesystem::remove(vexl::test::FsPath(folder));
}

// The scripts' folders in the temporary folder now.
std::set<std::string> ScriptFolders() {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(vexl::test::FsPath(TempFolder())))
    if (entry.is_directory() && entry.path().filename().string().rfind(kScriptFolderPrefix, 0) == 0)
      found.insert(entry.path().filename().string());
  return found;
}

TEST(RemovalScript, IsWrittenInTheOemCodePageWithCrLf) {
  vexl::test::TempDir dir;
  const std::string exe = dir.Path("Caf\xC3\xA9\\Setup.exe");  // "Café": fits the code page as it is
  const std::string script = StartRemovalScript(exe, 1, /*start=*/false);
  ASSERT_FALSE(script.empty());
  ASSERT_EQ(script, FolderOf(script) + "\\_del.bat");
  const std::string bytes = vexl::test::ReadFile(script);
  // cmd reads a batch file in the console's (OEM) code page; in Wine's
  // default locale that is 437, where "é" is 0x82.
  ASSERT_EQ(GetOEMCP(), 437u);
  EXPECT_NE(bytes.find("Caf\x82\\Setup.exe"), std::string::npos);
  std::string utf8;
  for (const auto& line : Join(DeleteLoop(exe), {"", ":EXIT", "", ScriptEnd(FolderOf(script)), "", "EXIT"}))
    utf8 += line + "\r\n";
  const std::wstring wide = vexl::Wide(utf8);
  std::string oem(wide.size() * 2, '\0');
  oem.resize(WideCharToMultiByte(CP_OEMCP, 0, wide.data(), int(wide.size()), oem.data(), int(oem.size()), nullptr,
                                 nullptr));
  EXPECT_EQ(bytes, oem);
  RemoveScript(script);
}

// Who a security descriptor lets in, as the tests below read it.
struct TAccess {
  bool Protected = false;     // nothing inherited from the parent
  bool OwnedByAdmins = false;
  std::set<std::string> Full;   // full access: "SYSTEM", "administrators", "other"
  std::set<std::string> Other;  // any other entry: who, and what kind
};

TAccess AccessOf(PSECURITY_DESCRIPTOR sd) {
  TAccess a;
  PSID admins = nullptr, system = nullptr;
  ConvertStringSidToSidW(L"BA", &admins);
  ConvertStringSidToSidW(L"SY", &system);
  const auto who = [&](PSID sid) {
    return EqualSid(sid, admins) ? "administrators" : EqualSid(sid, system) ? "SYSTEM" : "other";
  };
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) a.Protected = (control & SE_DACL_PROTECTED) != 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner) a.OwnedByAdmins = EqualSid(owner, admins);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    a.Other.insert("no DACL: everybody");
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        a.Other.insert("an entry of type " + std::to_string(static_cast<ACE_HEADER*>(ace)->AceType));
        continue;
      }
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      const std::string name = who(const_cast<DWORD*>(&allowed->SidStart));
      if ((allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS && name != "other")
        a.Full.insert(name);
      else
        a.Other.insert(name + " with access " + std::to_string(allowed->Mask));
    }
  }
  LocalFree(admins);
  LocalFree(system);
  return a;
}

// The access a file or folder on disk has; empty when it cannot be read.
std::optional<TAccess> AccessOnDisk(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(vexl::Wide(path).c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  const std::unique_ptr<void, decltype(&LocalFree)> owned(sd, &LocalFree);
  return AccessOf(sd);
}

// Whether this file system keeps the security a folder is given: Wine's
// keeps none here and makes one up from the Unix mode bits.
bool KeepsSecurity(const std::string& probeFolder) {
  std::filesystem::create_directories(vexl::test::FsPath(probeFolder));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr))
    return false;
  const std::unique_ptr<void, decltype(&LocalFree)> owned(sd, &LocalFree);
  if (!SetFileSecurityW(vexl::Wide(probeFolder).c_str(),
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd))
    return false;
  const std::optional<TAccess> read = AccessOnDisk(probeFolder);
  return read && read->Protected && read->Full == std::set<std::string>{"SYSTEM"} && read->Other.empty();
}

// The folder is asked for owned by the administrators, with a protected
// DACL that lets in SYSTEM and the administrators only, and hands that on
// to what is created in it.
TEST(RemovalScript, ItsFolderIsAskedForWithAccessForAdministratorsAndSystemOnly) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kScriptFolderSddl, SDDL_REVISION_1, &sd, nullptr))
      << "the folder's descriptor does not read: error " << GetLastError();
  const std::unique_ptr<void, decltype(&LocalFree)> owned(sd, &LocalFree);
  const TAccess a = AccessOf(sd);
  EXPECT_TRUE(a.Protected) << "the folder would inherit from the temporary folder";
  EXPECT_TRUE(a.OwnedByAdmins);
  EXPECT_EQ(a.Full, (std::set<std::string>{"SYSTEM", "administrators"}));
  EXPECT_TRUE(a.Other.empty()) << ::testing::PrintToString(a.Other);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && dacl);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << "entry " << i << " is not handed on to the script";
  }
}

// Each script gets a folder of its own in the temporary folder, new, with a
// name nobody can guess; where the file system keeps security (Windows),
// the folder and the script have the access asked for above.
TEST(RemovalScript, LiesInANewFolderOfItsOwn) {
  vexl::test::TempDir dir;
  const bool keeps = KeepsSecurity(dir.Path("probe"));
  if (!keeps) std::printf("note: this file system keeps no security; the folder's access is not read back\n");
  struct Case {
    const char* name;
    const char* exe;
    int level;
  } cases[] = {
      {"level one", "Product\\Setup.exe", 1},
      {"level two", "Maker\\Product\\Uninstall.exe", 2},
      {"a path with percent and ampersand", "100% & sure\\Uninstall.exe", 2},
  };
  std::set<std::string> folders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = StartRemovalScript(dir.Path(c.exe), c.level, /*start=*/false);
    ASSERT_FALSE(script.empty()) << "no script";
    const std::string folder = FolderOf(script);
    EXPECT_EQ(script.substr(folder.size()), "\\_del.bat");
    EXPECT_EQ(folder.substr(0, folder.rfind('\\') + 1), TempFolder());
    const std::string name = folder.substr(folder.rfind('\\') + 1);
    EXPECT_EQ(name.rfind(kScriptFolderPrefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), std::strlen(kScriptFolderPrefix) + 16) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", std::strlen(kScriptFolderPrefix)), std::string::npos)
        << name;
    EXPECT_TRUE(folders.insert(name).second) << name << " again";
    EXPECT_TRUE(vexl::FileExists(script));
    if (keeps) {
      for (const std::string& path : {folder, script}) {
        SCOPED_TRACE(path);
        const std::optional<TAccess> a = AccessOnDisk(path);
        ASSERT_TRUE(a) << "cannot read the security of " << path;
        if (path == folder) {
          EXPECT_TRUE(a->Protected) << "the folder inherits from the temporary folder";
          EXPECT_TRUE(a->OwnedByAdmins);
        }
        EXPECT_EQ(a->Full, (std::set<std::string>{"SYSTEM", "administrators"}));
        EXPECT_TRUE(a->Other.empty()) << ::testing::PrintToString(a->Other);
      }
    }
    RemoveScript(script);
    EXPECT_FALSE(vexl::DirectoryExists(folder));
  }
}

// The script run by Wine's shell: it deletes the executable, the emptied
// folders above it up to the first one that is not empty, itself and its
// own folder.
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
  ASSERT_TRUE(Eventually([&] { return !vexl::DirectoryExists(FolderOf(script)); }))
      << "the script did not end, or left its folder";
  EXPECT_TRUE(Eventually([&] { return !vexl::FileExists(FolderOf(script) + ".bat"); }))
      << "the script, moved out of its folder, stayed";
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
  ASSERT_TRUE(Eventually([&] { return !vexl::DirectoryExists(FolderOf(script)); }))
      << "the script did not end, or left its folder";
  EXPECT_FALSE(vexl::FileExists(exe));
  EXPECT_TRUE(vexl::DirectoryExists(folder));
}

// Paths that cmd would misread if written as they are: "%" starts a
// variable, "&" and "^" are operators outside quotes, and a character that
// the OEM code page (the one cmd reads batch files in) cannot hold would
// turn into "?", a wildcard. Each script is run by Wine's shell; it must
// remove exactly the files meant, the emptied folder above, itself and its
// folder.
TEST(RemovalScript, PathsWithCmdCharactersAndForeignLettersAreRemoved) {
  struct Case {
    const char* name;
    const char* folder;
    const char* file;
  } cases[] = {
      {"percent, ampersand, caret, blank", "100% & ^ sure", "Setup%20.exe"},
      {"a letter outside the code page in the folder", "Maker \xE4\xB8\xAD & 50%", "Setup%20 ^.exe"},
      {"a letter outside the code page in the file", "plain", "\xE4\xB8\xAD%PATH%.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexl::test::TempDir dir;
    const std::string keep = dir.Path("Maker");
    const std::string product = keep + "\\" + c.folder;
    std::filesystem::create_directories(vexl::test::FsPath(product));
    vexl::test::WriteFile(keep + "\\other.txt", "stays");
    const std::string exe = product + "\\" + c.file;
    vexl::test::WriteFile(exe, "MZ");

    const std::string script = StartRemovalScript(exe, 2);
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(vexl::test::ReadFile(script).find('?'), std::string::npos) << vexl::test::ReadFile(script);
    ASSERT_TRUE(Eventually([&] { return !vexl::DirectoryExists(FolderOf(script)); }))
        << "the script did not end, or left its folder";
    EXPECT_FALSE(vexl::FileExists(exe));
    EXPECT_FALSE(vexl::DirectoryExists(product));
    EXPECT_TRUE(vexl::DirectoryExists(keep));
    EXPECT_EQ(vexl::test::ReadFile(keep + "\\other.txt"), "stays");
  }
}

// A path that can be written neither as it is nor by a short name gets no
// script at all, and no folder is left for it: a wrong one could delete
// another file.
TEST(RemovalScript, NoScriptWhenAPathCannotBeWrittenExactly) {
  vexl::test::TempDir dir;
  const std::set<std::string> before = ScriptFolders();
  // Not there, so it has no short name either.
  const std::string exe = dir.Path("\xE4\xB8\xAD\\Setup.exe");
  EXPECT_EQ(StartRemovalScript(exe, 1, /*start=*/false), "");
  EXPECT_EQ(ScriptFolders(), before);
}

// A file that cannot be deleted (another process holds it) does not keep
// the script spinning: it gives up after a bounded time and removes itself
// and its folder.
TEST(RemovalScript, GivesUpOnAFileThatStaysLocked) {
  vexl::test::TempDir dir;
  const std::string folder = dir.Path("Product");
  std::filesystem::create_directories(vexl::test::FsPath(folder));
  const std::string exe = folder + "\\Setup.exe";
  vexl::test::WriteFile(exe, "MZ");
  const vexl::win::Handle held(
      CreateFileW(vexl::Wide(exe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  const std::string script = StartRemovalScript(exe, 2, /*start=*/true, /*attempts=*/3);
  ASSERT_FALSE(script.empty());
  EXPECT_TRUE(Eventually([&] { return !vexl::DirectoryExists(FolderOf(script)); }))
      << "the script did not give up, or left its folder";
  EXPECT_TRUE(vexl::FileExists(exe));
  EXPECT_TRUE(vexl::DirectoryExists(folder));  // not emptied: left alone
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

// The key slot of the executable on disk: a key, none (a laid-out Setup.exe
// with an empty slot), or a slot that cannot be read, which counts as a key
// nothing verifies with: a damaged slot, a missing file, and an executable
// whose PE header is not at 512 (this test program).
TEST(MakerKey, IsReadFromTheKeySlotOfTheFileOnDisk) {
  vexl::test::TempDir dir;
  const std::string exe = dir.Path("Setup.exe");
  std::string setup = VEXL_SETUP_EXE;  // a build path: Wine's drive Z: is the root
  if (setup.starts_with("/")) setup = "Z:" + setup;
  ASSERT_TRUE(CopyFileW(vexl::Wide(setup).c_str(), vexl::Wide(exe).c_str(), FALSE));
  TMakerKey key = ReadMakerKey(exe);
  EXPECT_FALSE(key.Present);

  vexl::peslot::SlotKey stamped{};
  for (std::size_t i = 0; i < stamped.size(); ++i) stamped[i] = std::uint8_t(i * 3 + 1);
  std::string error;
  ASSERT_TRUE(vexl::peslot::StampKeyFile(exe, stamped, error)) << error;
  key = ReadMakerKey(exe);
  EXPECT_TRUE(key.Present);
  EXPECT_TRUE(key.Error.empty()) << key.Error;
  EXPECT_EQ(key.Key, stamped);

  std::string bytes = vexl::test::ReadFile(exe);
  bytes[vexl::peslot::kKeySlotOffset + 3] = 'x';  // the tag damaged
  vexl::test::WriteFile(exe, bytes);
  key = ReadMakerKey(exe);
  EXPECT_TRUE(key.Present);
  EXPECT_NE(key.Error.find("neither a key nor zeros"), std::string::npos) << key.Error;

  key = ReadMakerKey(vexl::win::ExecutablePath());
  EXPECT_TRUE(key.Present);
  EXPECT_NE(key.Error.find("not 512"), std::string::npos) << key.Error;
  key = ReadMakerKey(dir.Path("missing.exe"));
  EXPECT_TRUE(key.Present);
  EXPECT_NE(key.Error.find("missing.exe"), std::string::npos) << key.Error;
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
