// The installer as a user meets it: the real Setup.exe under Wine and Xvfb
// against the real vexl-server on loopback. This driver starts Setup.exe,
// finds its window and reads it with Win32 messages from outside: title,
// labels, the product list, the prefilled paths, which controls show, which
// buttons are enabled.
//
// Run through run-window-tests.sh, which starts the server and gives its
// port (VEXL_SETUP_PORT) and served folder (VEXL_SETUP_ROOT).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "entry.h"
#include "mainsetups.h"
#include "setup_driver.h"
#include "testutil.h"
#include "ui/application.h"
#include "vexl/text.h"
#include "win/registry.h"

using namespace vexl::setup::layout;
using vexl::Narrow;
using vexl::Wide;

namespace {

using namespace vexl::test;

// The catalogue on the server: a neutral caption block first, then the block
// of Wine's UI language; three products, one 64-bit, one with an uninstall
// key in the registry, one without shortcuts.
class SetupWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Port = Env("VEXL_SETUP_PORT");
    Root = Env("VEXL_SETUP_ROOT");
    ASSERT_FALSE(Port.empty() || Root.empty()) << "run through run-window-tests.sh";
    const std::string ui = std::to_string(GetSystemDefaultUILanguage());
    const std::string xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Setup>\n"
        " <Captions>\n"
        "  <Neutral lang=\"0\"><Title>Neutral title</Title><Select>Neutral select</Select><Install>Neutral</Install></Neutral>\n"
        "  <Local lang=\"" + ui + "\">\n"
        "   <WordSpace>1</WordSpace><Title>Maker Setup</Title><Select>Choose a product</Select>\n"
        "   <InstallPath>Zielordner w\xC3\xA4hlen</InstallPath><StartFolder>Start menu folder:</StartFolder>\n"
        "   <Setup>Choose</Setup><Install>Go</Install><Update>Renew</Update><Uninstall>Remove</Uninstall>\n"
        "   <Cancel>Quit</Cancel><Progress>Total</Progress>\n"
        "  </Local>\n"
        " </Captions>\n"
        " <Softwares>\n"
        "  <Alpha><Description><T lang=\"0\">Alpha neutral</T><T lang=\"" + ui + "\">Alpha Tool</T></Description>\n"
        "   <Version>1.2.3</Version><Uninstall>VexlWindowTestAlpha</Uninstall>\n"
        "   <InstallPath>%ProgramPath%\\Maker\\Alpha\\</InstallPath>\n"
        "   <StartFolder><T lang=\"0\">Maker\\Alpha</T></StartFolder><Shortcuts><Link/></Shortcuts></Alpha>\n"
        "  <Beta><Description><T lang=\"0\">Beta 64</T></Description><Version>2.0</Version>\n"
        "   <Architecture>x64</Architecture><InstallPath>Maker\\Beta\\</InstallPath>\n"
        "   <StartFolder><T lang=\"0\">Maker\\Beta</T></StartFolder><Shortcuts><Link/></Shortcuts></Beta>\n"
        "  <Gamma><Description><T lang=\"0\">Gamma</T></Description><Version>3.1</Version>\n"
        "   <InstallPath>Gamma\\</InstallPath><StartFolder><T lang=\"0\">Gamma</T></StartFolder><Shortcuts/></Gamma>\n"
        " </Softwares>\n"
        "</Setup>\n";
    std::filesystem::create_directories(vexl::test::FsPath(WinePath(Root + "/System/Setup")));
    vexl::test::WriteFile(WinePath(Root + "/System/Setup/Window.Setup.xml"), xml);
    vexl::test::WriteFile(WinePath(Root + "/System/Setup/Broken.Setup.xml"), "<Setup><Captions></Setup>");
    vexl::test::WriteFile(WinePath(Root + "/System/Setup/NoSpace.Setup.xml"),
                          "<Setup><Captions><B lang=\"0\"><WordSpace>0</WordSpace><Install>Go</Install>"
                          "<Detail>Done</Detail></B></Captions><Softwares><P><Version>1</Version></P></Softwares>"
                          "</Setup>");

    // The installed copy of Alpha, a 32-bit product: its key in the 32-bit view.
    ProgramDir = ProgramFiles() + "\\";
    vexl::win::TRegistry reg(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    ASSERT_TRUE(reg.OpenKey(std::string(vexl::setup::kUninstallKeyBase) + "VexlWindowTestAlpha", true));
    ASSERT_TRUE(reg.WriteString("InstallPath", ProgramDir + "Maker\\Alpha Installed\\"));
    ASSERT_TRUE(reg.WriteString("StartFolder", CommonPrograms() + "\\Maker\\Alpha Menu"));
  }
  static void TearDownTestSuite() {
    vexl::win::TRegistry reg(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    reg.DeleteKey(std::string(vexl::setup::kUninstallKeyBase) + "VexlWindowTestAlpha");
  }
  static std::string ProgramFiles() {
    wchar_t p[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, p);
    return Narrow(p);
  }
  static std::string CommonPrograms() {
    wchar_t p[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, 0, p);
    return Narrow(p);
  }
  static std::string Address() { return "vexl://127.0.0.1:" + Port + "/System/Setup/Window.Setup.xml"; }

  // What every run with the catalogue shows.
  static void ExpectCatalogueWindow(TSetupProcess& setup) {
    HWND w = setup.Window();
    ASSERT_TRUE(w) << "no window";
    EXPECT_EQ(Text(w), "Maker Setup");
    EXPECT_EQ(Text(setup.Control(idLabelProduct)), "Choose a product:");
    EXPECT_EQ(Text(setup.Control(idInstallPathLabel)), "Zielordner w\xC3\xA4hlen:");
    EXPECT_EQ(Text(setup.Control(idStartFolderLabel)), "Start menu folder:");
    EXPECT_EQ(Text(setup.Control(idLabelOverall)), "Total:");
    EXPECT_EQ(Text(setup.Control(idBtnCancel)), "Quit");
    EXPECT_EQ(setup.Products(),
              (std::vector<std::string>{"Alpha Tool V1.2.3", "Beta 64 V2.0 (x64)", "Gamma V3.1"}));
  }

  static std::string Port, Root, ProgramDir;
};
std::string SetupWindow::Port, SetupWindow::Root, SetupWindow::ProgramDir;

TEST_F(SetupWindow, AddressOnTheCommandLineShowsTheCatalogue) {
  TSetupProcess setup(SetupExe(), Address());
  ASSERT_TRUE(setup.Started());
  ExpectCatalogueWindow(setup);
  EXPECT_EQ(Text(setup.Control(idBtnInstall)), "Go");
  EXPECT_TRUE(Shows(setup.Control(idBtnInstall)));
  EXPECT_FALSE(Shows(setup.Control(idBtnUninstall)));

  // The first product is selected and offers the folders it was installed to;
  // its selection wrote the stage line with the catalogue's word.
  EXPECT_EQ(setup.Selected(), 0);
  EXPECT_EQ(Text(setup.Control(idLabelStep)), "Choose:");
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Maker\\Alpha Installed\\");
  EXPECT_EQ(Text(setup.Control(idStartFolder)), "Maker\\Alpha Menu");
  EXPECT_TRUE(Shows(setup.Control(idStartFolder)));
  EXPECT_TRUE(Shows(setup.Control(idBtnFindShort)));
  EXPECT_TRUE(Enabled(setup.Control(idBtnInstall)));
  // Its uninstall key exists: the Uninstall button is enabled (not shown).
  EXPECT_TRUE(Enabled(setup.Control(idBtnUninstall)));
  // The busy stage's controls are hidden.
  for (int id : {idProgressNow, idProgressBar, idInstallMsg, idStatus, idLabelOverall})
    EXPECT_FALSE(Shows(setup.Control(id))) << id;

  // The 64-bit product: its catalogue folders, no uninstall key.
  setup.Select(1);
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Maker\\Beta\\");
  EXPECT_EQ(Text(setup.Control(idStartFolder)), "Maker\\Beta");
  EXPECT_FALSE(Enabled(setup.Control(idBtnUninstall)));

  // The product without shortcuts hides the shortcut folder and its button.
  setup.Select(2);
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Gamma\\");
  EXPECT_FALSE(Shows(setup.Control(idStartFolder)));
  EXPECT_FALSE(Shows(setup.Control(idStartFolderLabel)));
  EXPECT_FALSE(Shows(setup.Control(idBtnFindShort)));
  EXPECT_FALSE(Shows(setup.Control(idBevelFindShort)));
  EXPECT_TRUE(Shows(setup.Control(idInstallPath)));

  // A typed folder is stored in the product: it comes back on reselection.
  setup.Type(idInstallPath, "D:\\Elsewhere\\");
  setup.Select(0);
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Maker\\Alpha Installed\\");
  setup.Select(2);
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "D:\\Elsewhere\\");

  EXPECT_TRUE(setup.Cancel());
  EXPECT_EQ(setup.ExitCode(), 0u);
}

// The browse button: the shell's folder dialog opens on the edit's folder
// below the program-files folder, with the edit's label as its title, and
// the folder chosen there comes back relative to that folder.
TEST_F(SetupWindow, BrowseDialogOpensOnTheEditsFolderAndReturnsTheChoice) {
  TSetupProcess setup(SetupExe(), Address());
  ASSERT_TRUE(setup.Window());
  setup.Select(2);
  setup.Type(idInstallPath, "Common Files");
  PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnFindPath, BN_CLICKED),
               reinterpret_cast<LPARAM>(setup.Control(idBtnFindPath)));
  HWND dialog = nullptr;
  ASSERT_TRUE(Eventually([&] {
    dialog = setup.FindOwnWindow(L"#32770");
    return dialog && IsWindowVisible(dialog);
  })) << "no folder dialog";
  // The dialog shows the label's text as its title line.
  bool titled = false;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    titled = titled || Text(c) == "Zielordner w\xC3\xA4hlen:";
  EXPECT_TRUE(titled);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  EXPECT_TRUE(Eventually([&] { return !IsWindow(dialog); }));
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Common Files\\");
  // The choice is stored in the product.
  setup.Select(0);
  setup.Select(2);
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Common Files\\");

  // Cancel changes nothing.
  PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnFindPath, BN_CLICKED),
               reinterpret_cast<LPARAM>(setup.Control(idBtnFindPath)));
  ASSERT_TRUE(Eventually([&] {
    dialog = setup.FindOwnWindow(L"#32770");
    return dialog && IsWindowVisible(dialog);
  }));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_TRUE(Eventually([&] { return !IsWindow(dialog); }));
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Common Files\\");
  EXPECT_TRUE(setup.Cancel());
}

TEST_F(SetupWindow, AddressInTheSlotShowsTheSameCatalogue) {
  vexl::test::TempDir dir;
  const std::string copy = CopyOfSetup(dir, "Setup.exe", Address());
  ASSERT_FALSE(copy.empty());

  TSetupProcess setup(copy, "");
  ASSERT_TRUE(setup.Started());
  ExpectCatalogueWindow(setup);
  EXPECT_EQ(Text(setup.Control(idInstallPath)), "Maker\\Alpha Installed\\");
  EXPECT_TRUE(Enabled(setup.Control(idBtnInstall)));
  EXPECT_TRUE(setup.Cancel());
}

TEST_F(SetupWindow, UpdateKeywordWithTheSlotLocksTheChoices) {
  vexl::test::TempDir dir;
  const std::string copy = CopyOfSetup(dir, "Setup.exe", Address());
  ASSERT_FALSE(copy.empty());

  TSetupProcess setup(copy, "update");
  ASSERT_TRUE(setup.Started());
  ExpectCatalogueWindow(setup);
  EXPECT_EQ(Text(setup.Control(idBtnInstall)), "Renew");
  EXPECT_FALSE(Enabled(setup.Control(idPanelProduct)));
  EXPECT_TRUE(GetWindowLongW(setup.Control(idInstallPath), GWL_STYLE) & ES_READONLY);
  EXPECT_TRUE(GetWindowLongW(setup.Control(idStartFolder), GWL_STYLE) & ES_READONLY);
  EXPECT_FALSE(Enabled(setup.Control(idBtnFindPath)));
  EXPECT_FALSE(Shows(setup.Control(idBtnFindPath)));
  EXPECT_FALSE(Shows(setup.Control(idBtnFindShort)));
  // Without an uninstall record beside it nothing is preselected, so the
  // stage line keeps the word it was written with before the catalogue.
  EXPECT_EQ(setup.Selected(), -1);
  EXPECT_EQ(Text(setup.Control(idLabelStep)), "Setup:");
  EXPECT_TRUE(setup.Cancel());
}

TEST_F(SetupWindow, UnreachableServerLeavesAnEmptyListAndInstallDisabled) {
  // Port 1 of loopback: nobody listens there, the connection is refused.
  TSetupProcess setup(SetupExe(), "vexl://127.0.0.1:1/System/Setup/Window.Setup.xml");
  ASSERT_TRUE(setup.Started());
  HWND w = setup.Window();
  ASSERT_TRUE(w);
  EXPECT_EQ(Text(w), "Online install");
  EXPECT_EQ(Text(setup.Control(idLabelProduct)), "Select product and Version:");
  EXPECT_EQ(Text(setup.Control(idInstallPathLabel)), "Inistall Path:");
  EXPECT_EQ(Text(setup.Control(idBtnInstall)), "Install");
  EXPECT_EQ(Text(setup.Control(idBtnCancel)), "Cencel");
  EXPECT_EQ(Text(setup.Control(idLabelStep)), "Setup:");
  EXPECT_TRUE(setup.Products().empty());
  EXPECT_FALSE(Enabled(setup.Control(idBtnInstall)));

  // Hover: the pointer over the disabled Install button leaves its bevel;
  // over the Cancel button the bevel gives way, and comes back when the
  // pointer has left (the button's own leave tracking tells it so).
  ASSERT_TRUE(setup.Hover(idBtnInstall)) << "the pointer did not arrive over Install";
  EXPECT_TRUE(Shows(setup.Control(idBevelInstall)));
  ASSERT_TRUE(setup.Hover(idBtnCancel)) << "the pointer did not arrive over Cancel";
  EXPECT_FALSE(Shows(setup.Control(idBevelCancel))) << "the pointer over Cancel did not hide its bevel";
  EXPECT_TRUE(Shows(setup.Control(idBevelInstall)));
  ASSERT_TRUE(setup.Hover(idLogoImage)) << "the pointer did not arrive over the logo";
  EXPECT_TRUE(Eventually([&] { return Shows(setup.Control(idBevelCancel)); }, 20))
      << "the pointer left Cancel but its bevel stayed hidden";
  EXPECT_TRUE(setup.Cancel());
}

// The installer's own login against a server whose accounts file admits
// only the installer's user: its user name, empty password, socket query and
// line encoding must be what such a server expects. Another user with the
// same empty password is turned away, so the anonymous door is shut.
TEST_F(SetupWindow, OwnLoginAgainstAServerThatAdmitsOnlyTheInstaller) {
  const std::string port = Env("VEXL_SETUP_LOGIN_PORT");
  ASSERT_FALSE(port.empty()) << "run-window-tests.sh starts a server that admits only the installer's user";
  const std::string path = "System/Setup/Window.Setup.xml";
  {
    vexl::TVEXLCore core;
    vexl::TVEXLClient other;
    other.SetVEXLCore(&core);
    other.SetServer("127.0.0.1:" + port);
    other.SetUsername("someone");
    other.SetPassword("");
    other.SetTextEncoding("Unicode");
    vexl::MemoryStream buffer;
    EXPECT_NE(other.Download(path, &buffer, 0), vexl::tsSuccessed) << "the server admits anyone";
  }
  TSetupProcess setup(SetupExe(), "vexl://127.0.0.1:" + port + "/" + path);
  ASSERT_TRUE(setup.Started());
  ExpectCatalogueWindow(setup);
  EXPECT_TRUE(Enabled(setup.Control(idBtnInstall)));
  EXPECT_TRUE(setup.Cancel());
}

TEST_F(SetupWindow, BrokenCatalogueIsReportedAndTheWindowKeepsItsDefaults) {
  TSetupProcess setup(SetupExe(), "vexl://127.0.0.1:" + Port + "/System/Setup/Broken.Setup.xml");
  ASSERT_TRUE(setup.Started());
  HWND box = nullptr;
  ASSERT_TRUE(Eventually([&] {
    box = setup.FindOwnWindow(L"#32770");
    return box && IsWindowVisible(box);
  })) << "no error display";
  std::string shown;
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) shown += Text(c) + "|";
  EXPECT_NE(shown.find("The setup catalogue is not well-formed XML"), std::string::npos) << shown;
  EXPECT_EQ(Text(box), "Online install");
  PostMessageW(box, WM_COMMAND, IDOK, 0);

  HWND w = setup.Window();
  ASSERT_TRUE(w);
  EXPECT_EQ(Text(w), "Online install");
  EXPECT_EQ(Text(setup.Control(idLabelProduct)), "Select product and Version:");
  EXPECT_TRUE(setup.Products().empty());
  EXPECT_FALSE(Enabled(setup.Control(idBtnInstall)));
  EXPECT_TRUE(setup.Cancel());
}

TEST_F(SetupWindow, SilentModeEndsWithoutShowingAWindow) {
  vexl::test::TempDir dir;
  const std::string copy = CopyOfSetup(dir, "Setup.exe", Address());
  ASSERT_FALSE(copy.empty());
  TSetupProcess setup(copy, "SILENT");
  ASSERT_TRUE(setup.Started());
  // No message loop: the program ends by itself once start-up is done.
  ASSERT_EQ(WaitForSingleObject(setup.Process(), 60000), WAIT_OBJECT_0);
  EXPECT_EQ(setup.ExitCode(), 0u);
  // Nothing to update (no uninstall record beside it): nothing is deleted.
  EXPECT_TRUE(std::filesystem::exists(vexl::test::FsPath(copy)));
}

// A setup started from the Internet cache deletes itself after it has ended,
// through the script in the temporary folder.
TEST_F(SetupWindow, CopyInTheInternetCacheRemovesItselfAtExit) {
  wchar_t cache[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE, nullptr, SHGFP_TYPE_CURRENT, cache), S_OK);
  const std::string folder = Narrow(cache) + "\\VexlWindowTest";
  std::filesystem::create_directories(vexl::test::FsPath(folder));
  const std::string copy = CopySetupTo(folder + "\\Setup.exe");
  ASSERT_FALSE(copy.empty());
  // The script lives in a folder of its own in the temporary folder, which
  // it removes with itself at its end.
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  const auto scriptFolders = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vexl::test::FsPath(Narrow(temp)), ec))
      if (entry.path().filename().string().rfind("vexl-del-", 0) == 0) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> foldersBefore = scriptFolders();
  {
    TSetupProcess setup(copy, Address());
    ASSERT_TRUE(setup.Window());
    EXPECT_TRUE(setup.Cancel());
    EXPECT_EQ(setup.ExitCode(), 0u);
  }
  // Gone means gone for good: a file whose deletion is still pending (the
  // ending process holds it) answers with an error, not "absent". The
  // script has ended when it has deleted itself.
  auto gone = [](const std::string& path) {
    std::error_code ec;
    return !std::filesystem::exists(vexl::test::FsPath(path), ec) && !ec;
  };
  EXPECT_TRUE(Eventually([&] { return gone(copy); })) << "the executable is still there";
  EXPECT_TRUE(Eventually([&] { return scriptFolders() == foldersBefore; })) << "the script did not end";
  // Level 1 removes the file only; the folder stays.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_directory(vexl::test::FsPath(folder), ec)) << ec.message();
  std::filesystem::remove_all(vexl::test::FsPath(folder), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(SetupWindow, SecondStartOfTheSameFileEndsWithoutAWindow) {
  vexl::test::TempDir dir;
  const std::string copy = CopyOfSetup(dir);
  ASSERT_FALSE(copy.empty());
  TSetupProcess first(copy, Address());
  ASSERT_TRUE(first.Window());
  TSetupProcess second(copy, Address());
  ASSERT_TRUE(second.Started());
  ASSERT_EQ(WaitForSingleObject(second.Process(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(second.ExitCode(), 0u);
  EXPECT_EQ(second.FindOwnWindow(), nullptr);
  EXPECT_TRUE(IsWindowVisible(first.Window()));
  EXPECT_TRUE(first.Cancel());
}

TEST_F(SetupWindow, UninstallerReadsTheRecordBesideIt) {
  vexl::test::TempDir dir;
  const std::string copy = CopyOfSetup(dir, "UNINSTALL.EXE");
  ASSERT_FALSE(copy.empty());
  const std::string ui = std::to_string(GetSystemDefaultUILanguage());
  vexl::test::WriteFile(dir.Path("Uninstall.xml"),
                        "<Record><Captions><C lang=\"" + ui +
                            "\"><Uninstall>Remove</Uninstall></C></Captions><Softwares><Alpha>"
                            "<Description>x</Description><Version>1.2.3</Version>"
                            "<Uninstall>VexlWindowTestAlpha</Uninstall></Alpha></Softwares></Record>");
  // A command-line address is not looked at in uninstall mode.
  TSetupProcess setup(copy, Address());
  HWND w = setup.Window();
  ASSERT_TRUE(w);
  // The title is the Uninstall button's caption, taken before the record.
  EXPECT_EQ(Text(w), "Uninstall");
  EXPECT_EQ(Text(setup.Control(idBtnUninstall)), "Remove");
  EXPECT_TRUE(Shows(setup.Control(idBtnUninstall)));
  EXPECT_FALSE(Shows(setup.Control(idBtnInstall)));
  EXPECT_FALSE(Enabled(setup.Control(idPanelProduct)));
  EXPECT_EQ(setup.Products(), std::vector<std::string>{" V1.2.3"});
  EXPECT_TRUE(Enabled(setup.Control(idBtnUninstall)));  // the key exists
  EXPECT_FALSE(Enabled(setup.Control(idBtnInstall)));    // no server
  EXPECT_TRUE(setup.Cancel());
}


// The window on a screen at 192 DPI (200 %), run in a Wine prefix of its own
// whose registry says so: the layout's design pixels are doubled, the font
// too, and no control runs into another. With VEXL_SCREENSHOT set, what the
// screen shows of the window goes there as a BMP file.
class HighDpi : public SetupWindow {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(SeeScreenPixels());
    SetupWindow::SetUpTestSuite();
  }
};

TEST_F(HighDpi, WindowAndFontAreScaledByTheScreensDpi) {
  ASSERT_EQ(SystemDpi(), 192) << "run with VEXL_WINDOW_DPI=192";
  TSetupProcess setup(SetupExe(), Address());
  ASSERT_TRUE(setup.Started());
  ExpectCatalogueWindow(setup);
  HWND w = setup.Window();
  RECT client;
  GetClientRect(w, &client);
  EXPECT_EQ(client.right, 968);
  EXPECT_EQ(client.bottom, 644);
  EXPECT_EQ(Overlaps(w), std::vector<std::string>{});
  EXPECT_EQ(Describe(ClientBounds(setup.Control(idBtnCancel))), Describe(RECT{748, 542, 892, 592}));
  EXPECT_EQ(Describe(ClientBounds(setup.Control(idLogoImage))), Describe(RECT{636, 62, 892, 190}));
  // A label's height follows its font: about twice the 13 pixels of 96 DPI.
  const RECT label = ClientBounds(setup.Control(idLabelProduct));
  EXPECT_GE(label.bottom - label.top, 22) << Describe(label);
  if (const std::string shot = Env("VEXL_SCREENSHOT"); !shot.empty()) {
    // Painted once the window has had its first paint.
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    EXPECT_TRUE(SaveScreenshot(w, shot.starts_with("/") ? WinePath(shot) : shot));
  }
  EXPECT_TRUE(setup.Cancel());
}

// The window inside this process: the stages, the hover look, the edits and
// the program folder of each architecture, read straight from the form.
class WindowInProcess : public SetupWindow {
 protected:
  static void SetUpTestSuite() {
    SetupWindow::SetUpTestSuite();
    static const bool initialized = [] {
      vexl::ui::TApplication::Get().Initialize(GetModuleHandleW(nullptr));
      return true;
    }();
    (void)initialized;
  }
  static std::unique_ptr<vexl::setup::TMainSetup> Make(const std::string& address) {
    vexl::ui::TApplication::Get().Hint = address;
    auto form = std::make_unique<vexl::setup::TMainSetup>();
    form->FormCreate();
    form->PrepareLaunch();
    return form;
  }
  static void Select(vexl::setup::TMainSetup& f, int index) {
    f.Product.SetItemIndex(index);
    f.ProductChange(f.Product);
  }
};

// An exception on the way from the window's creation to its destruction is
// shown by the standard display, owned by a window that still exists, and
// leaves no main form behind that points at a destroyed window.
TEST_F(WindowInProcess, AnExceptionAtStartIsShownWhileItsOwnerLives) {
  vexl::ui::TApplication& app = vexl::ui::TApplication::Get();
  std::string shown;
  bool ownerAlive = false;
  std::thread closer([&] {
    HWND box = nullptr;
    if (!Eventually([&] {
          box = FindWindowW(L"#32770", nullptr);
          return box && IsWindowVisible(box) && DialogTexts(box).find("malformed") != std::string::npos;
        }))
      return;
    shown = DialogTexts(box);
    const HWND owner = GetWindow(box, GW_OWNER);
    ownerAlive = owner && IsWindow(owner);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  vexl::setup::RunMainWindow(
      app, {[] { return std::make_unique<vexl::ui::TForm>(L"TEntryTestForm", "Entry test", 200, 100, false); },
            [](vexl::ui::TForm&) -> bool { throw std::runtime_error("The uninstall record is malformed"); }});
  closer.join();
  EXPECT_NE(shown.find("The uninstall record is malformed."), std::string::npos) << shown;
  EXPECT_TRUE(ownerAlive);
  EXPECT_EQ(app.MainForm(), nullptr) << "the main form points at a destroyed window";
}

// The monitor's DPI changes under the window: positions, sizes and the font
// follow, and come back when it changes back.
TEST_F(WindowInProcess, LayoutFollowsAChangeOfTheMonitorsDpi) {
  auto f = Make(Address());
  auto clientSize = [&] {
    RECT rc;
    GetClientRect(f->Handle(), &rc);
    return std::make_pair(rc.right, rc.bottom);
  };
  auto fontHeight = [&] {
    LOGFONTW font{};
    GetObjectW(f->Font(), sizeof font, &font);
    return font.lfHeight;
  };
  ASSERT_EQ(clientSize(), std::make_pair(484L, 322L)) << "this test starts at 96 DPI";
  RECT suggested{20, 10, 1000, 700};
  SendMessageW(f->Handle(), 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(clientSize(), std::make_pair(968L, 644L));
  EXPECT_EQ(Describe(f->BtnCancel.Bounds()), Describe(RECT{748, 542, 892, 592}));
  EXPECT_EQ(Describe(f->InstallPath.Bounds()), Describe(RECT{112, 308, 820, 350}));
  EXPECT_EQ(fontHeight(), -22);
  EXPECT_EQ(Overlaps(f->Handle()), std::vector<std::string>{});
  RECT window;
  GetWindowRect(f->Handle(), &window);
  EXPECT_EQ(window.left, 20);
  EXPECT_EQ(window.top, 10);

  SendMessageW(f->Handle(), 0x02E0, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(clientSize(), std::make_pair(484L, 322L));
  EXPECT_EQ(Describe(f->BtnCancel.Bounds()), Describe(RECT{374, 271, 446, 296}));
  EXPECT_EQ(fontHeight(), -11);
  EXPECT_EQ(Overlaps(f->Handle()), std::vector<std::string>{});
}

TEST_F(WindowInProcess, EachStageShowsItsOwnControls) {
  auto f = Make(Address());
  ASSERT_EQ(f->Product.Count(), 3);
  ASSERT_EQ(f->Product.ItemIndex(), 0);
  using C = vexl::ui::TControl*;
  const std::vector<C> choosing = {&f->InstallPath, &f->BtnFindPath, &f->BevelFindPath, &f->StartFolder,
                                   &f->BtnFindShort, &f->BevelFindShort};
  const std::vector<C> busy = {&f->Status, &f->LabelSpeed, &f->ProgressNow, &f->LabelOverall, &f->ProgressBar};
  for (C c : choosing) EXPECT_TRUE(c->Visible()) << c->Name();
  for (C c : busy) EXPECT_FALSE(c->Visible()) << c->Name();
  EXPECT_FALSE(f->InstallMsg.Visible());

  f->ShowStage(1, &f->BtnInstall);
  for (C c : choosing) EXPECT_FALSE(c->Visible()) << c->Name();
  for (C c : busy) EXPECT_TRUE(c->Visible()) << c->Name();
  EXPECT_FALSE(f->InstallMsg.Visible());
  EXPECT_EQ(f->LabelStep.Text(), "Process of Go:");
  EXPECT_EQ(f->BtnCancel.Text(), "Quit");

  f->ShowStage(2, &f->BtnInstall);
  for (C c : choosing) EXPECT_FALSE(c->Visible()) << c->Name();
  for (C c : busy) EXPECT_FALSE(c->Visible()) << c->Name();
  EXPECT_TRUE(f->InstallMsg.Visible());
  EXPECT_EQ(f->LabelStep.Text(), "Go Detail:");
  EXPECT_EQ(f->BtnCancel.Text(), "Exit");
  EXPECT_FALSE(f->BtnInstall.Enabled());
  EXPECT_TRUE(f->BtnUninstall.Enabled());
  EXPECT_FALSE(f->BtnUninstall.Visible());  // shown in uninstall mode only

  f->ShowStage(2, &f->BtnUninstall);
  EXPECT_TRUE(f->BtnInstall.Enabled());
  EXPECT_FALSE(f->BtnUninstall.Enabled());
  EXPECT_EQ(f->LabelStep.Text(), "Remove Detail:");
}

TEST_F(WindowInProcess, StageLineWithoutWordSpace) {
  auto f = Make("vexl://127.0.0.1:" + Port + "/System/Setup/NoSpace.Setup.xml");
  ASSERT_EQ(f->Product.Count(), 1);
  EXPECT_EQ(f->WordSpace(), "");
  f->ShowStage(1, &f->BtnInstall);
  EXPECT_EQ(f->LabelStep.Text(), "Process ofGo:");
  f->ShowStage(2, &f->BtnInstall);
  EXPECT_EQ(f->LabelStep.Text(), "GoDone:");
}

TEST_F(WindowInProcess, ChoosingStageOfAProductWithoutShortcutsKeepsTheFolderHidden) {
  auto f = Make(Address());
  Select(*f, 2);
  EXPECT_FALSE(f->StartFolder.Visible());
  EXPECT_FALSE(f->BtnFindShort.Visible());
  f->ShowStage(0, &f->BtnInstall);
  EXPECT_FALSE(f->StartFolder.Visible());
  // Without a button the shortcut folder comes back.
  f->ShowStage(0, nullptr);
  EXPECT_TRUE(f->StartFolder.Visible());
  EXPECT_TRUE(f->BtnFindShort.Visible());
}

TEST_F(WindowInProcess, HoverHidesTheBevelOfAnEnabledButtonOnly) {
  auto f = Make(Address());
  f->BtnInstall.SetEnabled(false);
  f->BtnMouseEnter(f->BtnInstall);
  EXPECT_TRUE(f->BevelInstall.Visible());
  f->BtnInstall.SetEnabled(true);
  f->BtnMouseEnter(f->BtnInstall);
  EXPECT_FALSE(f->BevelInstall.Visible());
  f->BtnMouseLeave(f->BtnInstall);
  EXPECT_TRUE(f->BevelInstall.Visible());
  // Leaving a hidden button leaves its bevel hidden.
  f->BtnMouseLeave(f->BtnUninstall);
  EXPECT_FALSE(f->BevelUninstall.Visible());
  // The pairs: each button with its own bevel.
  f->BtnMouseEnter(f->BtnFindShort);
  EXPECT_FALSE(f->BevelFindShort.Visible());
  EXPECT_TRUE(f->BevelFindPath.Visible());
}

TEST_F(WindowInProcess, EditedFoldersAreStoredInTheSelectedProduct) {
  auto f = Make(Address());
  Select(*f, 1);  // Beta: its shortcut folder has no child for the UI language
  f->StartFolder.SetText("Maker\\Beta Menu");
  EXPECT_GT(f->StartFolder.Tag, 0);
  f->EditExit(f->StartFolder);
  EXPECT_EQ(f->StartFolder.Tag, 0);
  const pugi::xml_node folder = f->SelectedProduct().child("StartFolder");
  const pugi::xml_node added = f->FindLanguageNode(folder, false);
  ASSERT_TRUE(added);
  EXPECT_STREQ(added.name(), "Text");
  EXPECT_EQ(added.attribute("lang").as_int(), GetSystemDefaultUILanguage());
  EXPECT_STREQ(added.child_value(), "Maker\\Beta Menu");
  EXPECT_STREQ(folder.first_child().child_value(), "Maker\\Beta");  // the neutral text stays

  // An exit without a change stores nothing.
  f->SelectedProduct().child("InstallPath").first_child().set_value("kept");
  f->EditExit(f->InstallPath);
  EXPECT_EQ(f->GetNodeValue(f->SelectedProduct(), "InstallPath", false), "kept");
}

TEST_F(WindowInProcess, SixtyFourBitProductsUseTheProgramFolderWithoutX86) {
  auto f = Make(Address());
  Select(*f, 1);
  EXPECT_FALSE(vexl::EndsWithText(f->ProgramDir(), "(x86)\\")) << f->ProgramDir();
  EXPECT_TRUE(vexl::EndsWithText(f->ProgramDir(), "Program Files\\")) << f->ProgramDir();
  EXPECT_EQ(f->Registry().Access(), REGSAM(KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  Select(*f, 0);
  EXPECT_TRUE(vexl::EndsWithText(f->ProgramDir(), "(x86)\\")) << f->ProgramDir();
  EXPECT_EQ(f->Registry().Access(), REGSAM(KEY_ALL_ACCESS));
}

// The transfer bar takes byte counts of any size: 2 GiB and more move it
// from empty to full in proportion, as a small transfer does.
TEST_F(WindowInProcess, TransferBarFollowsCountsOfTwoGigabytesAndMore) {
  auto f = Make(Address());
  vexl::ui::TProgressBar& bar = f->ProgressNow;
  const std::int64_t GiB = std::int64_t(1) << 30;
  struct Row {
    std::int64_t Max, Position;
    double Fraction;
  };
  for (const Row& r : {Row{1000, 500, 0.5}, Row{2 * GiB, GiB, 0.5}, Row{5 * GiB, 4 * GiB, 0.8},
                       Row{5 * GiB, 5 * GiB, 1.0}, Row{3 * GiB, 0, 0.0}, Row{3 * GiB, 7 * GiB, 1.0},
                       Row{std::int64_t(1) << 62, std::int64_t(1) << 61, 0.5}}) {
    SCOPED_TRACE(std::to_string(r.Max) + " " + std::to_string(r.Position));
    bar.SetRange64(r.Max);
    bar.SetPosition64(r.Position);
    ASSERT_GT(bar.Max(), 0);
    EXPECT_EQ(bar.Max64(), r.Max);
    EXPECT_NEAR(double(bar.Position()) / bar.Max(), r.Fraction, 1e-6);
    // The control's own range agrees with what the bar was told.
    EXPECT_EQ(int(SendMessageW(bar.Handle(), PBM_GETRANGE, FALSE, 0)), bar.Max());
  }
}

TEST_F(WindowInProcess, MemoGetsAScrollBarWithMoreThanSevenLines) {
  auto f = Make(Address());
  for (int i = 1; i <= 7; ++i) f->InstallMsg.AddLine("line " + std::to_string(i));
  f->InstallMsgEnter(f->InstallMsg);
  EXPECT_FALSE(GetWindowLongW(f->InstallMsg.Handle(), GWL_STYLE) & WS_VSCROLL);
  f->InstallMsg.AddLine("line 8");
  f->InstallMsgEnter(f->InstallMsg);
  EXPECT_TRUE(GetWindowLongW(f->InstallMsg.Handle(), GWL_STYLE) & WS_VSCROLL);
}

}  // namespace
