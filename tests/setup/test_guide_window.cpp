// The maker's guide (docs/maker-guide.md) on the customer's side: the
// installer that the guide's commands stamped, installed through its
// window; the product updated three times the way the guide says, each
// time after the guide's own publish of a new version; then the uninstall
// through the entry Windows lists. What the memos and Setup.log say is left
// for tests/docs/run-guide.sh, which runs this test and compares it line by
// line with what the guide shows.
//
// Run through tests/docs/run-guide.sh --windows: VEXL_GUIDE_SETUP_EXE_STAMPED
// is the stamped installer, VEXL_GUIDE_PRODUCT the maker's product folder,
// VEXL_GUIDE_EXCHANGE the folder that holds the guide's update command and
// where this test asks for each publish ("publish": the version; the
// answer "published": 0 when it went as the guide shows) and leaves the
// lines it read.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "setup_driver.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;
namespace fs = std::filesystem;

constexpr char kEntryBase[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A string value; empty when the key or the value is missing.
std::string RegistryText(const std::string& path, const std::string& name) {
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), Wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS)
    return {};
  return Narrow(buffer);
}

// The uninstall entry whose install folder is folder: its key below
// kEntryBase, or empty.
std::string EntryOf(const std::string& folder) {
  HKEY base = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(kEntryBase).c_str(), 0, KEY_READ, &base) != ERROR_SUCCESS) return {};
  std::string found;
  for (DWORD i = 0; found.empty(); ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(base, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::string key = Narrow(std::wstring(name, length));
    std::string path = RegistryText(std::string(kEntryBase) + "\\" + key, "InstallPath");
    if (!path.empty() && path.back() != '\\') path += '\\';
    if (vexl::SameText(path, folder)) found = key;
  }
  RegCloseKey(base);
  return found;
}

std::string CommonPrograms() {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return Narrow(path) + "\\";
}

// The files and folders below a folder, by relative path.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(FsPath(folder), ec))
    names.push_back(Utf8Path(fs::relative(e.path(), FsPath(folder))));
  return names;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class MakerGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    Setup = Env("VEXL_GUIDE_SETUP_EXE_STAMPED");
    Product = Env("VEXL_GUIDE_PRODUCT");
    Exchange = Env("VEXL_GUIDE_EXCHANGE");
    ASSERT_FALSE(Setup.empty() || Product.empty() || Exchange.empty()) << "run through tests/docs/run-guide.sh --windows";
    Exchange += "\\";
    // The line the product starts: "FOLDER\Update.exe" KEYWORD.
    Command = ReadFile(Exchange + "update-command");
    while (!Command.empty() && (Command.back() == '\n' || Command.back() == '\r')) Command.pop_back();
    const std::size_t close = Command.find('"', 1);
    ASSERT_TRUE(Command.starts_with("\"") && close != std::string::npos && Command.find('\n') == std::string::npos)
        << "the guide's update command is no quoted program and a keyword: " << Command;
    const std::string updater = Command.substr(1, close - 1);
    ASSERT_TRUE(vexl::EndsWithText(updater, "\\Update.exe")) << "the guide's update command starts no Update.exe: " << Command;
    Folder = updater.substr(0, updater.size() - std::string("Update.exe").size());
    for (const auto& file : FolderSnapshot(Product, {"vexl-product.ini"})) Files.push_back(file.first);
    ASSERT_FALSE(Files.empty()) << "no product files in " << Product;
    // Whatever an earlier run of this test left.
    ASSERT_TRUE(Gone(Folder)) << "cannot remove " << Folder;
    for (std::string key = EntryOf(Folder); !key.empty(); key = EntryOf(Folder))
      ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(std::string(kEntryBase) + "\\" + key).c_str()), ERROR_SUCCESS);
  }

  void TearDown() override {
    if (!MenuFolder.empty()) {
      std::error_code ec;
      fs::remove_all(FsPath(MenuFolder), ec);
    }
    if (const std::string key = EntryOf(Folder); !key.empty())
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(std::string(kEntryBase) + "\\" + key).c_str());
    EXPECT_TRUE(Gone(Folder)) << "cannot remove " << Folder;
  }

  static bool Gone(const std::string& folder) {
    return Eventually([&] {
      std::error_code ec;
      fs::remove_all(FsPath(folder), ec);
      return !fs::exists(FsPath(folder));
    }, 30);
  }

  // The installed product is the one in the maker's folder now: every file
  // of it, byte for byte.
  ::testing::AssertionResult InstalledAsPublished() const {
    for (const std::string& name : Files) {
      const std::string installed = Folder + name;
      if (!fs::exists(FsPath(installed))) return ::testing::AssertionFailure() << installed << " is missing";
      if (ReadFile(installed) != ReadFile(Product + "\\" + name))
        return ::testing::AssertionFailure() << installed << " is not the published " << name;
    }
    return ::testing::AssertionSuccess();
  }

  // The guide's publish of version, run by the script that started this
  // test; true when it printed what the guide shows.
  bool Publish(const std::string& version) {
    const std::string request = Exchange + "publish", answer = Exchange + "published";
    WriteFile(request + ".new", version);
    if (!MoveFileExW(Wide(request + ".new").c_str(), Wide(request).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      ADD_FAILURE() << "cannot ask for the publish of " << version << ": error " << GetLastError();
      return false;
    }
    if (!Eventually([&] { return fs::exists(FsPath(answer)); }, 180)) {
      ADD_FAILURE() << "the publish of " << version << " did not end";
      return false;
    }
    const std::string status = ReadFile(answer);
    fs::remove(FsPath(answer));
    EXPECT_EQ(status.substr(0, 1), "0") << "the publish of " << version << " did not go as the guide shows (its log: "
                                        << Exchange << "publish-" << version << ".log)";
    return status.starts_with("0");
  }

  std::size_t LogSize() const {
    return fs::exists(FsPath(Folder + "Setup.log")) ? ReadFile(Folder + "Setup.log").size() : 0;
  }

  // The installer copies an update left in the folder.
  std::vector<std::string> Copies() const {
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(FsPath(Folder), ec)) {
      const std::string name = Utf8Path(e.path().filename());
      if (name.starts_with("Setup-update-")) copies.push_back(name);
    }
    return copies;
  }

  std::string Setup, Product, Exchange, Command, Folder;
  std::string MenuFolder;  // the top Start-menu folder the install made, for TearDown
  std::vector<std::string> Files;  // the product's files, relative to its folder
};

}  // namespace

TEST_F(MakerGuide, TheCustomerInstallsUpdatesThreeTimesAndUninstalls) {
  // The customer starts the downloaded installer as it is: no argument, the
  // address and the maker's key from its stamp.
  {
    TSetupProcess setup(Setup, "");
    ASSERT_TRUE(setup.Window()) << "the installer showed no window";
    const std::vector<std::string> products = setup.Products();
    ASSERT_EQ(products.size(), 1u) << ::testing::PrintToString(products);
    // The folder the guide names is the one the window offers, resolved.
    EXPECT_EQ(Text(setup.Control(idInstallPath)), Folder);
    ASSERT_TRUE(Enabled(setup.Control(idBtnInstall))) << "Install is disabled";
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish";
    const std::vector<std::string> memo = MemoLines(setup.Control(idInstallMsg));
    WriteFile(Exchange + "install-memo", Joined(memo));
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back(), "Install Completed!") << ::testing::PrintToString(memo);
    EXPECT_TRUE(setup.Cancel()) << "the installer did not end";
  }
  EXPECT_TRUE(InstalledAsPublished());
  ASSERT_TRUE(fs::exists(FsPath(Folder + "Update.exe"))) << "the install left no updater";
  const std::string key = EntryOf(Folder);
  ASSERT_FALSE(key.empty()) << "no uninstall entry names " << Folder;
  const std::string entry = std::string(kEntryBase) + "\\" + key;
  const std::string firstVersion = RegistryText(entry, "DisplayVersion");

  // The shortcut the description asks for, in the Start-menu folders that
  // the install made; the uninstall takes them all with the product.
  const std::string menu = CommonPrograms();
  ASSERT_FALSE(menu.empty());
  const std::string startFolder = RegistryText(entry, "StartFolder");
  ASSERT_FALSE(startFolder.empty()) << "the uninstall entry names no Start-menu folder";
  MenuFolder = menu + startFolder.substr(0, startFolder.find('\\'));
  std::vector<std::string> links;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FsPath(menu + startFolder), ec))
    links.push_back(Utf8Path(e.path().filename()));
  EXPECT_EQ(links.size(), 1u) << ::testing::PrintToString(links);

  // Three versions, each published by the guide's commands and fetched by
  // the command the product starts.
  for (const char* version : {"1.1", "1.2", "1.3"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(Publish(version));
    const std::size_t before = LogSize();
    DWORD code = 999;
    {
      TSetupProcess update(TCommandLine{Command});
      ASSERT_TRUE(update.Started()) << "cannot start " << Command;
      ASSERT_TRUE(Eventually([&] { return WaitForSingleObject(update.Process(), 0) == WAIT_OBJECT_0; }, 240))
          << "the update did not end by itself";
      code = update.ExitCode();
    }
    EXPECT_EQ(code, 0u) << Command;
    const std::string log = ReadFile(Folder + "Setup.log");
    const std::string added = log.substr(std::min(before, log.size()));
    WriteFile(Exchange + "update-log-" + version, added);
    const std::vector<std::string> lines = StampedLines(added);
    ASSERT_FALSE(lines.empty()) << "the update wrote nothing to " << Folder << "Setup.log";
    EXPECT_EQ(lines.back(), "Update Completed!") << ::testing::PrintToString(lines);
    EXPECT_TRUE(InstalledAsPublished());
    EXPECT_EQ(RegistryText(entry, "DisplayVersion"), version);
    EXPECT_TRUE(fs::exists(FsPath(Folder + "Update.exe"))) << "the updater went with the update";
    EXPECT_TRUE(Eventually([&] { return Copies().empty(); }, 60)) << ::testing::PrintToString(Copies());
  }
  EXPECT_NE(firstVersion, RegistryText(entry, "DisplayVersion"));

  const std::string uninstall = RegistryText(entry, "UninstallString");
  EXPECT_EQ(uninstall, "\"" + Folder + "Uninstall.exe\"");
  {
    TSetupProcess setup(TCommandLine{uninstall});
    ASSERT_TRUE(setup.Window()) << "the uninstaller showed no window";
    const std::vector<std::string> memo = setup.Uninstall();
    WriteFile(Exchange + "uninstall-memo", Joined(memo));
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back(), "Uninstall Completed!") << ::testing::PrintToString(memo);
    EXPECT_TRUE(setup.Cancel()) << "the uninstaller did not end";
  }
  EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(Folder)); }, 90))
      << "left: " << ::testing::PrintToString(Names(Folder));
  EXPECT_TRUE(EntryOf(Folder).empty()) << "the uninstall entry stayed";
  EXPECT_FALSE(fs::exists(FsPath(MenuFolder))) << MenuFolder << " stayed: " << ::testing::PrintToString(Names(MenuFolder));
}
