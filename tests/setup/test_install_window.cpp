// Installs and updates as a user and an installed product meet them: the
// real Setup.exe under Wine against the real vexl-server on loopback. A
// first install through the window; updates in "UPDATE", "AUTO" and
// "SILENT"; the version rule; a malformed uninstall record; and the faults a
// user meets during an update (the connection cut, the server stopped and
// started again, a cancel, the installer killed while it places files, a
// full disk), each leaving the previous installation as it was or finishing
// it whole.
//
// Run through run-window-tests.sh: VEXL_SETUP_PORT and VEXL_SETUP_ROOT name
// the server and its folder, VEXL_SETUP_SERVER_LOG its log,
// VEXL_SETUP_CONTROL the folder through which the server is stopped and
// started, VEXL_SETUP_SMALL_DRIVE a small drive (a tmpfs).
#include <gtest/gtest.h>

#include <windows.h>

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
const std::uint32_t kNewer = vexl::LocalTimeToDosAge({2025, 6, 2, 10, 0, 0});
const std::string kRule(32, '=');

// The files of a folder, below it, with their bytes; the run's log and the
// installer copy that started the update are not part of the product.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  return vexl::test::FolderSnapshot(folder, {"Setup.log", "Setup.exe"});
}

void ExpectNoLeftovers(const std::string& folder) {
  for (const auto& e : fs::recursive_directory_iterator(FsPath(folder))) {
    const std::string name = Utf8Path(e.path().filename());
    EXPECT_FALSE(vexl::EndsWithText(name, vexl::engine::kUndoSuffix)) << name;
    EXPECT_FALSE(vexl::EndsWithText(name, vexl::engine::kStagingSuffix)) << name;
    EXPECT_NE(name, vexl::engine::kJournalName) << name;
  }
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class InstallWindow : public ::testing::Test {
 protected:
  // A folder of its own for each test, below C:\VexlInstallTests.
  void SetUp() override {
    ASSERT_TRUE(Served.Given()) << "run through run-window-tests.sh";
    Port = Served.Port();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Name = info->name();
    Remote = "Inst\\" + Name + "\\";
    Folder = "C:\\VexlInstallTests\\" + Name + "\\";
    fs::remove_all(FsPath(Folder));
    LogStart = ServerLog().size();
  }

  static std::string ServerLog() { return ReadFile(WinePath(Env("VEXL_SETUP_SERVER_LOG"))); }
  // What the server logged since the test began.
  std::string ServerLogOfTest() const { return ServerLog().substr(std::min(LogStart, ServerLog().size())); }
  // True when the server sent the file's bytes during this test.
  bool Sent(const std::string& remoteName) const {
    const std::string log = ServerLogOfTest();
    const std::string key = "download " + Remote + remoteName + ": tsSuccessed";
    return log.find(key) != std::string::npos;
  }
  // True when the client asked for the file and took nothing.
  bool AskedOnly(const std::string& remoteName) const {
    const std::string log = ServerLogOfTest();
    const std::string key = "download " + Remote + remoteName + ": ";
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find(", 0 bytes") == std::string::npos) return false;
    }
    return log.find(key) != std::string::npos;
  }

  void Publish(const std::string& name, const std::string& bytes, std::uint32_t age) {
    Served.Publish(Remote + name, bytes, age);
  }
  std::string Published(const std::string& name) const { return Served.Published(Remote + name); }

  // The catalogue of this test's product; its address through a port.
  std::string Catalogue(const std::string& version, const std::string& files, const std::string& extra = {},
                        const std::string& products = {}) {
    TTestProduct product;
    product.Remote = Remote;
    product.Files = files;
    product.Version = version;
    product.Uninstall = "VexlInstallTest" + Name;
    product.Folder = Folder;
    product.FilesTail = extra;
    product.Tail = System + (Sessions.empty() ? "" : "<Sessions>" + Sessions + "</Sessions>");
    product.OtherProducts = products;
    return Served.Serve(product.Xml());
  }
  void WriteCatalogue(const std::string& xml) { Served.Serve(xml); }
  std::string Address(const std::string& port) const { return Served.Address(port); }

  // A first install as a user makes it: the window with the catalogue, the
  // first product chosen, Install pressed, the finished window read and
  // closed. The memo's lines.
  std::vector<std::string> InstallThroughWindow(const std::string& address) {
    TSetupProcess setup(SetupExe(), address);
    EXPECT_TRUE(setup.Window()) << "no window";
    if (!setup.Window()) return {};
    EXPECT_EQ(setup.Selected(), 0);
    EXPECT_TRUE(Enabled(setup.Control(idBtnInstall)));
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240))
        << "the install did not finish";
    // The finished look: the memo and Exit; the progress controls hidden.
    EXPECT_TRUE(Shows(setup.Control(idInstallMsg)));
    for (int id : {idProgressNow, idProgressBar, idStatus, idLabelSpeed, idInstallPath})
      EXPECT_FALSE(Shows(setup.Control(id))) << id;
    EXPECT_EQ(Text(setup.Control(idLabelStep)), "Install Detail:");
    EXPECT_FALSE(Enabled(setup.Control(idBtnInstall)));
    const std::vector<std::string> lines = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
    return lines;
  }

  // The product starts an installer copy beside itself with a keyword, as
  // an installed product updates itself. Waits for its end and for the
  // copy to delete itself when the update was accepted.
  std::string PlaceCopy(const std::string& address) {
    const std::string copy = CopySetupTo(Folder + "Setup.exe", address);
    return copy;
  }
  void WaitForCopyGone(const std::string& copy) {
    EXPECT_TRUE(Eventually([&] { return !fs::exists(FsPath(copy)); })) << "the installer copy did not remove itself";
  }
  // "AUTO" or "SILENT" to its end (the window of "AUTO" closes by itself);
  // checks that "SILENT" never shows a window.
  void RunUnattended(const std::string& mode, const std::string& address, bool expectRemoval = true) {
    const std::string copy = PlaceCopy(address);
    ASSERT_FALSE(copy.empty());
    {
      TSetupProcess setup(copy, mode);
      ASSERT_TRUE(setup.Started());
      bool shown = false;
      const bool ended = Eventually(
          [&] {
            if (HWND w = setup.FindOwnWindow()) shown = shown || IsWindowVisible(w);
            return WaitForSingleObject(setup.Process(), 0) == WAIT_OBJECT_0;
          },
          240);
      ASSERT_TRUE(ended) << mode << " did not end by itself";
      if (mode == "SILENT") {
        EXPECT_FALSE(shown) << "SILENT showed a window";
      }
      // (That "AUTO" shows its window while it works is checked where the
      // work lasts: the fault tests find the window and read it.)
      EXPECT_EQ(setup.ExitCode(), 0u);
    }
    if (expectRemoval) WaitForCopyGone(copy);
  }

  // Version 1 of the product: three data files, a program in bin\, plugins
  // by a wildcard, a file by "Needs", and two "Exists" entries of which one
  // is installed.
  void PublishVersion1() {
    Publish("bin\\app.exe", Pattern(40000, 1), kOld);
    Publish("a.dat", "alpha 1", kOld);
    Publish("b.dat", "beta 1", kOld);
    Publish("c.dat", Pattern(300000, 2), kOld);
    Publish("empty.dat", "", kOld);
    Publish("Plugins\\one.dll", Pattern(5000, 3), kOld);
    Publish("Plugins\\two.dll", Pattern(6000, 4), kOld);
    Publish("Extra\\needed.txt", "needed", kOld);
    Publish("opt.cfg", "option", kOld);
  }
  std::string Version1Files() const { return "bin\\app.exe|bin;a.dat;b.dat;c.dat;empty.dat;Plugins\\*.dll|Plugins"; }
  std::string Version1Extra() const {
    return "<Needs>" + Remote + "Extra\\needed.txt|Extra</Needs><Exists>" + Remote + "opt.cfg;" + Remote +
           "absent.cfg</Exists>";
  }

  TServedRoot Served;
  std::string Port;
  std::string Name, Remote, Folder;
  std::string System;  // the product's registry values and services, when it has them
  std::string Sessions;  // how many sessions download at once; empty: the installer's default
  std::size_t LogStart = 0;
};

TEST_F(InstallWindow, FirstInstallThroughTheWindow) {
  PublishVersion1();
  Publish("absent.cfg", "not installed", kOld);
  // opt.cfg is an "Exists" entry: it is installed already, absent.cfg is not.
  fs::create_directories(FsPath(Folder));
  WriteFile(Folder + "opt.cfg", "local option");
  ASSERT_TRUE(vexl::SetPathAge(Folder + "opt.cfg", kOlder));
  const std::string address = Catalogue("1.0", Version1Files(), Version1Extra());

  const std::vector<std::string> memo = InstallThroughWindow(address);
  // The request's three lines; a line per new file in list order (package
  // files, "Needs", then the wildcard's matches, which the walk appends);
  // the replaced "Exists" file when it is placed; the separator and the
  // result (the record and the uninstaller are the log's lines).
  ASSERT_EQ(memo.size(), 14u) << ::testing::PrintToString(memo);
  std::vector<std::string> plugins(memo.begin() + 9, memo.begin() + 11);
  std::sort(plugins.begin(), plugins.end());  // in the order the server lists them
  EXPECT_EQ(plugins, (std::vector<std::string>{"Install: Plugins\\one.dll [Successed]",
                                               "Install: Plugins\\two.dll [Successed]"}));
  std::vector<std::string> rest(memo.begin(), memo.begin() + 9);
  rest.insert(rest.end(), memo.begin() + 11, memo.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"Install: Test Product V1.0", "Inistall Path: " + Folder, kRule,
                                            "Install: bin\\app.exe [Successed]", "Install: a.dat [Successed]",
                                            "Install: b.dat [Successed]", "Install: c.dat [Successed]",
                                            "Install: empty.dat [Successed]",
                                            "Install: Extra\\needed.txt [Successed]", "Install: opt.cfg [Successed]",
                                            kRule, "Install Completed!"}));
  EXPECT_FALSE(Contains(memo, "absent.cfg"));

  // The files, byte for byte, with the server's ages.
  for (const char* f : {"bin\\app.exe", "a.dat", "b.dat", "c.dat", "Plugins\\one.dll", "Plugins\\two.dll"})
    EXPECT_EQ(ReadFile(Folder + f), Published(f)) << f;
  EXPECT_EQ(ReadFile(Folder + "Extra\\needed.txt"), "needed");
  EXPECT_EQ(ReadFile(Folder + "opt.cfg"), "option");
  EXPECT_EQ(vexl::GetPathAge(Folder + "a.dat"), kOld);
  // The empty file is there, empty, with the server's age.
  ASSERT_TRUE(fs::exists(FsPath(Folder + "empty.dat")));
  EXPECT_EQ(fs::file_size(FsPath(Folder + "empty.dat")), 0u);
  EXPECT_EQ(vexl::GetPathAge(Folder + "empty.dat"), kOld);
  EXPECT_TRUE(Sent("empty.dat")) << ServerLogOfTest();
  EXPECT_FALSE(fs::exists(FsPath(Folder + "absent.cfg")));
  // The record and the uninstaller: Setup.exe but for its cleared slot
  // (and the checksum that the linker wrote, kept valid).
  const std::string record = ReadFile(Folder + "Uninstall.xml");
  EXPECT_NE(record.find("<Uninstall>VexlInstallTest" + Name + "</Uninstall>"), std::string::npos) << record;
  std::string setup = ReadFile(SetupExe());
  const std::string uninstaller = ReadFile(Folder + "Uninstall.exe");
  ASSERT_EQ(uninstaller.size(), setup.size());
  EXPECT_EQ(uninstaller.substr(256, 64), std::string(64, '\0'));
  setup.replace(256, 64, std::string(64, '\0'));
  std::vector<std::uint8_t> expected(setup.begin(), setup.end());
  vexl::peslot::RenewChecksum(expected);
  EXPECT_TRUE(uninstaller == std::string(expected.begin(), expected.end()))
      << "the uninstaller differs from Setup.exe beyond its slot";
  ExpectNoLeftovers(Folder);

  // The run's log holds the memo's lines, each with its time stamp, and
  // those of the installer's own files.
  std::vector<std::string> logged = memo;
  logged.insert(logged.end() - 2, {"Install: Uninstall.xml [Successed]", "Install: Uninstall.exe [Successed]",
                                   "Install: Update.exe [Successed]"});
  EXPECT_EQ(LogLines(Folder), logged);
}

// An update in each unattended mode: what changed on the server is
// replaced, what did not is not downloaded (the server's log shows it),
// what the new version no longer has is deleted.
TEST_F(InstallWindow, UpdatesInEachUnattendedMode) {
  PublishVersion1();
  std::string address = Catalogue("1.0", Version1Files(), Version1Extra());
  InstallThroughWindow(address);
  ASSERT_TRUE(fs::exists(FsPath(Folder + "Uninstall.xml")));

  struct Step {
    const char* Mode;
    const char* Changed;   // republished newer
    const char* Dropped;   // left out of the new version
  };
  const Step steps[] = {{"AUTO", "a.dat", "b.dat"}, {"SILENT", "c.dat", "Plugins\\two.dll"},
                        {"UPDATE", "bin\\app.exe", "Extra\\needed.txt"}};
  std::string files = Version1Files(), extra = Version1Extra();
  int version = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Mode);
    LogStart = ServerLog().size();
    ++version;
    const std::string changed = step.Changed;
    Publish(changed, "version " + std::to_string(version) + " of " + changed + std::string(1000 * version, 'x'),
            version == 2 ? kNew : kNewer + std::uint32_t(version));
    // The dropped file leaves the package or the "Needs".
    const std::string dropped = step.Dropped;
    if (dropped == "b.dat") files = "bin\\app.exe|bin;a.dat;c.dat;empty.dat;Plugins\\*.dll|Plugins";
    if (dropped == "Plugins\\two.dll") fs::remove(FsPath(Served.PathOf(Remote + dropped)));
    if (dropped == "Extra\\needed.txt") extra = "<Exists>" + Remote + "opt.cfg</Exists>";
    address = Catalogue(std::to_string(version) + ".0", files, extra);
    const auto before = Snapshot(Folder);

    if (std::string(step.Mode) == "UPDATE") {
      const std::string copy = PlaceCopy(address);
      TSetupProcess setup(copy, "UPDATE");
      ASSERT_TRUE(setup.Window());
      EXPECT_EQ(setup.Selected(), 0);  // the installed product, preselected
      EXPECT_EQ(Text(setup.Control(idBtnInstall)), "Update");
      PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                   reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
      EXPECT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240));
      EXPECT_EQ(MemoLines(setup.Control(idInstallMsg)).back(), "Update Completed!");
      EXPECT_TRUE(setup.Cancel());
      WaitForCopyGone(copy);
    } else {
      RunUnattended(step.Mode, address);
    }

    const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.front(), "Update: Test Product V" + std::to_string(version) + ".0");
    EXPECT_EQ(run.back(), "Update Completed!");
    EXPECT_TRUE(Contains(run, "Update: " + vexl::ExtractFileName(changed) + " [Successed]"));
    EXPECT_TRUE(Contains(run, "Uninstall: " + Folder + dropped));
    EXPECT_EQ(ReadFile(Folder + changed), Published(changed));
    EXPECT_FALSE(fs::exists(FsPath(Folder + dropped)));
    EXPECT_TRUE(Sent(changed)) << ServerLogOfTest();
    // Everything else stayed, byte for byte, and was not sent again.
    auto after = Snapshot(Folder);
    for (const auto& [name, bytes] : before) {
      // The record is rewritten; the uninstaller and the updater are the
      // running copy's.
      if (name == changed || name == dropped || name == "Uninstall.xml" || name == "Uninstall.exe" ||
          name == "Update.exe")
        continue;
      EXPECT_TRUE(after[name] == bytes) << name;
    }
    for (const char* same : {"a.dat", "c.dat", "bin\\app.exe"})
      if (same != changed && fs::exists(FsPath(Folder + same))) {
        EXPECT_FALSE(Sent(same)) << same;
      }
    EXPECT_TRUE(AskedOnly(changed == "a.dat" ? "c.dat" : "a.dat")) << ServerLogOfTest();
    ExpectNoLeftovers(Folder);
  }
}

// The version rule decides which catalogue product may replace the one
// installed beside the installer; "UPDATE" shows the decision as the
// preselected entry (none when rejected).
TEST_F(InstallWindow, VersionRuleCases) {
  struct Case {
    const char* Name;
    const char* Record;    // the installed product's elements
    const char* Mode;      // the keyword the installer copy is started with
    int Selected;          // -1: rejected
  };
  const auto product = [](const char* tag, const char* key, const char* version, const char* more = "") {
    return std::string("<") + tag + "><Description><Text lang=\"0\">" + tag + "</Text></Description><Version>" +
           version + "</Version><Uninstall>" + key + "</Uninstall><InstallPath>C:\\VexlInstallTests\\Rule\\</InstallPath>" +
           more + "</" + tag + ">";
  };
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"OlderByNumberNotText", "<Version>2.10</Version><Uninstall>K</Uninstall>", "UPDATE", -1},
       product("P", "K", "2.9")},
      {{"MissingPartsCountAsZero", "<Version>1.2.0</Version><Uninstall>K</Uninstall>", "UPDATE", 0},
       product("P", "K", "1.2")},
      {{"NotANumberCountsAsZero", "<Version>1.b</Version><Uninstall>K</Uninstall>", "UPDATE", 0}, product("P", "K", "1.0")},
      {{"ReducelAcceptsOlder", "<Version>3.0</Version><Uninstall>K</Uninstall>", "UPDATE", 0},
       product("P", "k", "2.0", "<Reducel>true</Reducel>")},
      {{"FirstMatchOnlyEvenWhenRejected", "<Version>2.0</Version><Uninstall>K</Uninstall>", "UPDATE", -1},
       product("P", "K", "1.0") + product("Q", "K", "3.0")},
      {{"UninstallKeyBeforeUninstall", "<Version>1.0</Version><Uninstall>KeyB<Key>KeyA</Key></Uninstall>", "UPDATE", 1},
       product("P", "KeyB", "2.0") + product("Q", "KeyA", "2.0")},
      // Rejected in the modes that would install: "AUTO" keeps its window
      // open with nothing selected, "SILENT" ends and says so in the log.
      {{"RejectedInAuto", "<Version>2.10</Version><Uninstall>K</Uninstall>", "AUTO", -1}, product("P", "K", "2.9")},
      {{"RejectedInSilent", "<Version>2.10</Version><Uninstall>K</Uninstall>", "SILENT", -1},
       product("P", "K", "2.9")},
  };
  for (const auto& [c, products] : cases) {
    SCOPED_TRACE(c.Name);
    Name = std::string("Rule") + c.Name;
    Folder = "C:\\VexlInstallTests\\" + Name + "\\";
    fs::remove_all(FsPath(Folder));
    fs::create_directories(FsPath(Folder));
    WriteFile(Folder + "Uninstall.xml",
              std::string("<?xml version=\"1.0\"?>\r\n<XML>\r\n<Softwares>\r\n<P>") + c.Record +
                  "</P>\r\n</Softwares>\r\n</XML>\r\n");
    WriteCatalogue("<Setup><Softwares>" + products + "</Softwares></Setup>");
    const std::string copy = PlaceCopy(Address(Port));
    if (std::string(c.Mode) == "SILENT") {
      TSetupProcess setup(copy, c.Mode);
      ASSERT_EQ(WaitForSingleObject(setup.Process(), 60000), WAIT_OBJECT_0);
      const std::vector<std::string> log = LogLines(Folder);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], "No update for K 2.10 in the catalogue");
    } else {
      TSetupProcess setup(copy, c.Mode);
      ASSERT_TRUE(setup.Window());
      EXPECT_EQ(setup.Selected(), c.Selected);
      // Nothing is installed before the button is pressed ("UPDATE") or
      // when the rule rejects ("AUTO"): the window stays in its first stage.
      EXPECT_FALSE(Shows(setup.Control(idInstallMsg)));
      EXPECT_TRUE(Shows(setup.Control(idInstallPath)));
      EXPECT_TRUE(setup.Cancel());
    }
    EXPECT_FALSE(fs::exists(FsPath(Folder + "Setup.journal")));
    // An accepted update removes the installer copy; a rejected one keeps it.
    if (c.Selected >= 0)
      WaitForCopyGone(copy);
    else
      EXPECT_TRUE(fs::exists(FsPath(copy)));
  }
}

// A file that the new version ships empty: the update replaces the old
// content with the empty file, dated as the server has it, and downloads
// nothing else.
TEST_F(InstallWindow, AnUpdateEmptiesAFile) {
  PublishVersion1();
  const std::string address = Catalogue("1.0", Version1Files(), Version1Extra());
  InstallThroughWindow(address);
  ASSERT_EQ(ReadFile(Folder + "a.dat"), "alpha 1");
  Publish("a.dat", "", kNew);
  const std::string address2 = Catalogue("2.0", Version1Files(), Version1Extra());
  const auto before = Snapshot(Folder);
  LogStart = ServerLog().size();

  RunUnattended("SILENT", address2);
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back(), "Update Completed!");
  EXPECT_TRUE(Contains(run, "Update: a.dat [Successed]")) << ::testing::PrintToString(run);
  ASSERT_TRUE(fs::exists(FsPath(Folder + "a.dat")));
  EXPECT_EQ(fs::file_size(FsPath(Folder + "a.dat")), 0u);
  EXPECT_EQ(vexl::GetPathAge(Folder + "a.dat"), kNew);
  EXPECT_TRUE(Sent("a.dat")) << ServerLogOfTest();
  // The empty file of version 1 is current: asked for, nothing sent.
  EXPECT_TRUE(AskedOnly("empty.dat")) << ServerLogOfTest();
  auto after = Snapshot(Folder);
  for (const auto& [name, bytes] : before)
    if (name != "a.dat" && name != "Uninstall.xml" && name != "Uninstall.exe" && name != "Update.exe") {
      EXPECT_TRUE(after[name] == bytes) << name;
    }
  ExpectNoLeftovers(Folder);
}

// A package that is a wildcard at the install root ("*.*" into the install
// folder) beside another package: on disk it matches the installer's own
// files (the record, the uninstaller, the log, the running installer copy)
// too. An AUTO update completes, leaving no journal or backup, and the
// product's Uninstall.exe then removes it; with a record of this installer
// (the list of what was placed) and with one of an earlier installer.
TEST_F(InstallWindow, AWildcardAtTheInstallRootUpdatesAndUninstalls) {
  for (const bool earlierRecord : {false, true}) {
    SCOPED_TRACE(earlierRecord ? "a record without the list" : "a record with the list");
    fs::remove_all(FsPath(Folder));
    Publish("root\\app.txt", "app 1", kOld);
    Publish("root\\readme.txt", "readme", kOld);
    Publish("bin\\a.dll", Pattern(3000, 5), kOld);
    const auto catalogue = [&](const std::string& version) {
      WriteCatalogue("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup>\r\n <Packages>"
                     "<Root><Path>" + Remote + "root\\</Path><Files>*.*</Files></Root>"
                     "<Bin><Path>" + Remote + "bin\\|bin</Path><Files>a.dll</Files></Bin></Packages>\r\n"
                     " <Softwares>\r\n  <Prod><Description><Text lang=\"0\">Test Product</Text></Description><Version>" +
                     version + "</Version>\r\n   <Uninstall>VexlInstallTest" + Name + "</Uninstall><InstallPath>" +
                     Folder + "</InstallPath>\r\n   <Files><Package>Root;Bin</Package></Files></Prod>\r\n"
                     " </Softwares>\r\n</Setup>\r\n");
      return Address(Port);
    };
    const std::vector<std::string> first = InstallThroughWindow(catalogue("1.0"));
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back(), "Install Completed!");
    if (earlierRecord) {
      // The record as an earlier installer wrote it: no list of what was placed.
      std::string record = ReadFile(Folder + "Uninstall.xml");
      const std::size_t from = record.find("<Placed>"), to = record.find("</Placed>\r\n");
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << record;
      record.erase(from, to + 11 - from);
      WriteFile(Folder + "Uninstall.xml", record);
    }
    Publish("root\\app.txt", "app 2", kNew);
    const std::string address = catalogue("2.0");
    RunUnattended("AUTO", address);
    const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), "Update Completed!") << ::testing::PrintToString(run);
    ExpectNoLeftovers(Folder);
    EXPECT_EQ(ReadFile(Folder + "app.txt"), "app 2");
    EXPECT_EQ(ReadFile(Folder + "readme.txt"), "readme");
    EXPECT_EQ(ReadFile(Folder + "bin\\a.dll"), Published("bin\\a.dll"));
    EXPECT_TRUE(fs::exists(FsPath(Folder + "Uninstall.xml")));
    EXPECT_TRUE(fs::exists(FsPath(Folder + "Uninstall.exe")));

    UninstallCompletely(Folder + "Uninstall.exe", Folder);
  }
}

// A served file whose name would expand an environment variable
// ("%SystemRoot%evil.dll" is C:\windowsevil.dll): nothing is written outside
// the install folder, the run says why and completes with the rest.
TEST_F(InstallWindow, AServedNameThatWouldExpandWritesNothingOutside) {
  Publish("Plugins\\%SystemRoot%evil.dll", "not a plugin", kOld);
  Publish("Plugins\\good.dll", "a plugin", kOld);
  wchar_t windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  const std::string outside = Narrow(windows) + "evil.dll";
  const std::vector<std::string> memo = InstallThroughWindow(Catalogue("1.0", "Plugins\\*.dll|Plugins"));
  ASSERT_FALSE(memo.empty());
  EXPECT_EQ(memo.back(), "Install Completed!");
  EXPECT_TRUE(Contains(memo, "\"%SystemRoot%evil.dll\", which is not a plain file name: it holds \"%\""))
      << ::testing::PrintToString(memo);
  EXPECT_FALSE(fs::exists(FsPath(outside))) << outside;
  EXPECT_EQ(ReadFile(Folder + "Plugins\\good.dll"), "a plugin");
  // The plugin, the record, the uninstaller and the updater.
  EXPECT_EQ(Snapshot(Folder).size(), 4u) << ::testing::PrintToString(Snapshot(Folder));
}

// A first install killed after its files were in place (past its commit,
// while a service program it registers keeps it waiting): the next run, an
// AUTO update started beside the product, finds the unfinished
// registration and does it; the product ends registered, with its
// uninstaller. The service that never registers is a warning, not a failure.
TEST_F(InstallWindow, AFirstInstallKilledAfterItsFilesIsRegisteredByTheNextRun) {
  const std::string sample = vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleApp.exe";
  ASSERT_TRUE(fs::exists(FsPath(sample))) << sample;
  Publish("a.dat", "alpha", kOld);
  Publish("bin\\slow.exe", ReadFile(sample), kOld);
  const std::string service = "VexlSlow" + Name;
  System = "<Services><S><Name>" + service + "</Name><File>bin\\slow.exe</File></S></Services>";
  const std::string address = Catalogue("1.0", "a.dat;bin\\slow.exe|bin");
  const std::string entryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexlInstallTest" + Name;
  // The "service program" is the sample window program: it never ends, so
  // the installer waits for it. Ends each one that runs.
  const auto endSlowPrograms = [] {
    while (HWND w = FindWindowW(nullptr, L"Sample Product")) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
      if (!p) break;
      TerminateProcess(p, 1);
      WaitForSingleObject(p, 10000);
      CloseHandle(p);
    }
  };
  endSlowPrograms();
  {
    TSetupProcess setup(SetupExe(), address);
    ASSERT_TRUE(setup.Window());
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([] { return FindWindowW(nullptr, L"Sample Product") != nullptr; }, 120))
        << "the service program was not started";
    ASSERT_TRUE(TerminateProcess(setup.Process(), 9));
    WaitForSingleObject(setup.Process(), 30000);
  }
  endSlowPrograms();
  const std::string journal = ReadFile(Folder + vexl::engine::kJournalName);
  ASSERT_NE(journal.find("\ncommitted"), std::string::npos) << "killed before the commit: " << journal;
  ASSERT_TRUE(fs::exists(FsPath(Folder + "Uninstall.xml")));

  RunUnattended("AUTO", address);
  endSlowPrograms();
  const std::vector<std::string> log = LogLines(Folder);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Update Completed!") << ::testing::PrintToString(log);
  EXPECT_TRUE(Contains(log, "Warning: register services: cannot register the service " + service))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(fs::exists(FsPath(Folder + "Uninstall.exe")));
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(entryKey).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS)
      << "no uninstall entry";
  if (k) RegCloseKey(k);
  EXPECT_EQ(ReadFile(Folder + "a.dat"), "alpha");
  ExpectNoLeftovers(Folder);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(entryKey).c_str());
}

// One run at a time: while an install works, picking another product and
// clicking Install again start nothing; the run ends once, whole, and the
// other product is not installed.
TEST_F(InstallWindow, OneRunAtATime) {
  Sessions = "1";  // the run is caught while its one session fetches f2.dat
  std::string files;
  for (int i = 0; i < 8; ++i) {
    Publish("f" + std::to_string(i) + ".dat", Pattern(1 << 20, unsigned(i + 1)), kOld);
    files += (files.empty() ? "" : ";") + std::string("f") + std::to_string(i) + ".dat";
  }
  const std::string otherFolder = "C:\\VexlInstallTests\\" + Name + "Other\\";
  fs::remove_all(FsPath(otherFolder));
  const std::string other = "  <Other><Description><Text lang=\"0\">Other Product</Text></Description>"
                            "<Version>1.0</Version><InstallPath>" + otherFolder + "</InstallPath>"
                            "<Files><Package>Main</Package></Files></Other>\r\n";
  Catalogue("1.0", files, {}, other);
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  proxy.Throttle(2 << 20);
  std::vector<std::string> memo;
  {
    TSetupProcess setup(SetupExe(), Address(std::to_string(proxy.Port())));
    ASSERT_TRUE(setup.Window());
    setup.Select(1);  // Test Product
    ASSERT_TRUE(Enabled(setup.Control(idBtnInstall)));
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idStatus)).find("f2.dat") != std::string::npos; }))
        << Text(setup.Control(idStatus));
    EXPECT_FALSE(Enabled(setup.Control(idPanelProduct))) << "the product list is open while the run works";
    setup.Select(0);
    EXPECT_FALSE(Enabled(setup.Control(idBtnInstall))) << "another product re-enabled Install";
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240));
    memo = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
  }
  EXPECT_EQ(std::count(memo.begin(), memo.end(), "Install Completed!"), 1) << ::testing::PrintToString(memo);
  EXPECT_EQ(memo.back(), "Install Completed!");
  EXPECT_EQ(memo.front(), "Install: Test Product V1.0");
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    EXPECT_EQ(ReadFile(Folder + name), Published(name)) << name;
  }
  EXPECT_FALSE(fs::exists(FsPath(otherFolder))) << "the other product was installed too";
}

// A malformed uninstall record: "AUTO" shows the error, "SILENT" writes it
// to the log; nothing is changed.
TEST_F(InstallWindow, MalformedRecordIsReportedAndNothingChanges) {
  PublishVersion1();
  const std::string address = Catalogue("1.0", Version1Files(), Version1Extra());
  InstallThroughWindow(address);
  Publish("a.dat", "alpha 2", kNew);
  WriteFile(Folder + "Uninstall.xml", "<XML><Softwares><Prod><Version>1.0</Version></Softwares></XML>");
  const auto before = Snapshot(Folder);
  LogStart = ServerLog().size();

  const std::string copy = PlaceCopy(address);
  {
    TSetupProcess setup(copy, "AUTO");
    HWND box = setup.WaitForDialog();
    ASSERT_TRUE(box) << "no error shown";
    const std::string shown = DialogTexts(box);
    EXPECT_NE(shown.find("Uninstall.xml"), std::string::npos) << shown;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WaitForSingleObject(setup.Process(), 60000), WAIT_OBJECT_0);
  }
  EXPECT_TRUE(Snapshot(Folder) == before) << "the installation changed";

  RunUnattended("SILENT", address, false);
  EXPECT_TRUE(Snapshot(Folder) == before) << "the installation changed";
  const std::vector<std::string> log = LogLines(Folder);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("Uninstall.xml"), std::string::npos) << log.back();
  EXPECT_FALSE(Sent("a.dat"));
  ExpectNoLeftovers(Folder);
}

// The faults of an update. Each starts from version 1 installed and a
// version 2 on the server that changes every data file.
class UpdateFault : public InstallWindow {
 protected:
  // more: further entries of the product (published by the caller), of
  // moreFiles files, that the update leaves as they are.
  void InstallThenPublishUpdate(int files = 6, std::size_t size = 1 << 20, const std::string& more = {},
                                int moreFiles = 0) {
    std::string list;
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".dat";
      Publish(name, Pattern(size, unsigned(i + 1)), kOld);
      list += (list.empty() ? "" : ";") + name;
    }
    Files = list + more;
    InstallThroughWindow(Catalogue("1.0", Files));
    Before = Snapshot(Folder);
    ASSERT_EQ(Before.size(), std::size_t(files + moreFiles + 3));  // and the record, uninstaller, updater
    for (int i = 0; i < files; ++i)
      Publish("f" + std::to_string(i) + ".dat", Pattern(size, unsigned(100 + i)), kNew);
    Catalogue("2.0", Files);
    LogStart = ServerLog().size();
  }
  // The previous installation exactly as it was.
  void ExpectUnchanged() {
    EXPECT_TRUE(Snapshot(Folder) == Before) << "the previous installation changed";
    ExpectNoLeftovers(Folder);
  }
  // A cancelled update: its copy gone, the installation as it was, the run
  // logged as neither completed nor failed, and the file named not sent.
  void ExpectCancelled(const std::string& copy, const std::string& notSent) {
    WaitForCopyGone(copy);
    ExpectUnchanged();
    const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
    EXPECT_FALSE(Contains(run, "Update Completed!"));
    EXPECT_FALSE(Contains(run, "Update Failed!"));
    EXPECT_FALSE(Sent(notSent));
  }
  void ExpectUpdated(int files) {
    for (int i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".dat";
      EXPECT_EQ(ReadFile(Folder + name), Published(name)) << name;
    }
    ExpectNoLeftovers(Folder);
  }
  static bool Control(const std::string& request, const std::string& answer) {
    const std::string dir = WinePath(Env("VEXL_SETUP_CONTROL")) + "\\";
    fs::remove(FsPath(dir + answer));
    WriteFile(dir + request, "");
    return Eventually([&] { return fs::exists(FsPath(dir + answer)); }, 30);
  }
  std::string Files;
  std::map<std::string, std::string> Before;
};

// The faults below follow the files one session fetches in order.
TEST_F(UpdateFault, ConnectionCutDuringTheDownloads) {
  Sessions = "1";
  InstallThenPublishUpdate();
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  proxy.CutAfter(2 * (1 << 20) + 300000);  // inside the third file
  RunUnattended("AUTO", Address(std::to_string(proxy.Port())));
  EXPECT_TRUE(proxy.Cut());
  ExpectUnchanged();
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  EXPECT_TRUE(Contains(run, "Download: " + Remote + "f2.dat [Failed]"));
  EXPECT_EQ(run.back(), "Update Failed!");
}

TEST_F(UpdateFault, ServerStoppedAndStartedDuringTheDownloads) {
  Sessions = "1";
  InstallThenPublishUpdate(8);
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  proxy.Throttle(4 << 20);  // two seconds of downloads
  const std::string copy = PlaceCopy(Address(std::to_string(proxy.Port())));
  {
    TSetupProcess setup(copy, "AUTO");
    ASSERT_TRUE(setup.Window());
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idStatus)).find("f2.dat") != std::string::npos; }))
        << Text(setup.Control(idStatus));
    ASSERT_TRUE(Control("stop", "stopped")) << "the server did not stop";
    const int before = proxy.Accepted();
    // The installer tries again while the server is away.
    EXPECT_TRUE(Eventually([&] { return proxy.Accepted() > before; })) << "no retry while the server was away";
    ASSERT_TRUE(Control("start", "started")) << "the server did not start again";
    ASSERT_EQ(WaitForSingleObject(setup.Process(), 240000), WAIT_OBJECT_0);
  }
  WaitForCopyGone(copy);
  // The retries carried on: the update finished whole.
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  EXPECT_EQ(run.back(), "Update Completed!");
  ExpectUpdated(8);
  EXPECT_TRUE(Sent("f7.dat")) << ServerLogOfTest();
}

TEST_F(UpdateFault, CancelDuringTheDownloads) {
  Sessions = "1";
  InstallThenPublishUpdate(8);
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  proxy.Throttle(2 << 20);
  const std::string copy = PlaceCopy(Address(std::to_string(proxy.Port())));
  {
    TSetupProcess setup(copy, "AUTO");
    ASSERT_TRUE(setup.Window());
    // While the first files arrive the transfer bar and the speed label
    // move; Cancel is pressed as the third file begins.
    bool sawBar = false, sawSpeed = false;
    ASSERT_TRUE(Eventually([&] {
      sawBar = sawBar || SendMessageW(setup.Control(idProgressNow), PBM_GETPOS, 0, 0) > 0;
      sawSpeed = sawSpeed || !Text(setup.Control(idLabelSpeed)).empty();
      return Text(setup.Control(idStatus)).find("f2.dat") != std::string::npos;
    })) << Text(setup.Control(idStatus));
    EXPECT_TRUE(sawBar) << "the transfer bar did not move";
    EXPECT_TRUE(sawSpeed) << "the speed label stayed empty";
    EXPECT_TRUE(setup.Cancel());
  }
  ExpectCancelled(copy, "f7.dat");
}

// Four sessions (the default): one session's connection is cut inside a
// file while the others fetch theirs; that session logs in again and the
// update ends whole, its lines in the list's order.
TEST_F(UpdateFault, OneSessionCutWhileTheOthersRun) {
  InstallThenPublishUpdate(8);
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  proxy.CutOneAfter(300000);  // inside that session's first file
  RunUnattended("AUTO", Address(std::to_string(proxy.Port())));
  EXPECT_TRUE(proxy.OneCut());
  // The window's session, three more, and the cut one's new login.
  EXPECT_GE(proxy.Accepted(), 5);
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back(), "Update Completed!");
  std::vector<std::string> placed, expected;
  for (const std::string& l : run)
    if (l.rfind("Update: f", 0) == 0) placed.push_back(l);
  for (int i = 0; i < 8; ++i) expected.push_back("Update: f" + std::to_string(i) + ".dat [Successed]");
  EXPECT_EQ(placed, expected);
  ExpectUpdated(8);
}

// Cancel while four sessions are each inside a file: the files in work end,
// no other begins, nothing is placed and no result line is written.
TEST_F(UpdateFault, CancelWithFourSessions) {
  InstallThenPublishUpdate(16);
  TFaultProxy proxy(std::uint16_t(std::stoi(Port)));
  proxy.Throttle(1 << 20);  // each connection: a second a file
  const std::string copy = PlaceCopy(Address(std::to_string(proxy.Port())));
  {
    TSetupProcess setup(copy, "AUTO");
    ASSERT_TRUE(setup.Window());
    // The window's session and three more, and the transfer bar moving.
    ASSERT_TRUE(Eventually([&] {
      return proxy.Accepted() >= 4 && SendMessageW(setup.Control(idProgressNow), PBM_GETPOS, 0, 0) > 0;
    })) << proxy.Accepted() << " connections";
    EXPECT_TRUE(setup.Cancel());
  }
  ExpectCancelled(copy, "f15.dat");
}

// Killed while it places files, with some files replaced: the journal
// stays; the next run puts the old files back first (the kill came before
// the commit) and then runs the update again, to its end.
TEST_F(UpdateFault, KilledWhilePlacingThenRunAgain) {
  InstallThenPublishUpdate(300, 16384);
  const std::string copy = PlaceCopy(Address(Port));
  const std::string journal = Folder + vexl::engine::kJournalName;
  {
    TSetupProcess setup(copy, "AUTO");
    ASSERT_TRUE(setup.Started());
    // Told of every new name in the folder; killed when the journal is there.
    HANDLE watch = FindFirstChangeNotificationW(Wide(Folder).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(watch, INVALID_HANDLE_VALUE);
    bool killed = false;
    while (!killed && WaitForSingleObject(setup.Process(), 0) == WAIT_TIMEOUT) {
      if (WaitForSingleObject(watch, 1000) == WAIT_OBJECT_0) FindNextChangeNotification(watch);
      // Killed once a number of files have been replaced: their backups stay
      // until the run ends.
      if (fs::exists(FsPath(Folder + "f20.dat.undo"))) killed = TerminateProcess(setup.Process(), 9) != FALSE;
    }
    FindCloseChangeNotification(watch);
    ASSERT_TRUE(killed) << "the run ended before it placed anything";
    WaitForSingleObject(setup.Process(), 30000);
  }
  ASSERT_TRUE(fs::exists(FsPath(journal))) << "killed after the placement";
  // Half-way: files set aside, some of them replaced already.
  int setAside = 0, replaced = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string name = Folder + "f" + std::to_string(i) + ".dat";
    setAside += fs::exists(FsPath(name + ".undo"));
    replaced += fs::exists(FsPath(name)) && ReadFile(name) == Published("f" + std::to_string(i) + ".dat");
  }
  std::cout << "[ killed   ] " << setAside << " files set aside, " << replaced << " of them replaced\n";
  fs::remove(FsPath(copy));

  RunUnattended("AUTO", Address(Port));
  const std::vector<std::string> log = LogLines(Folder);
  std::string recovery;
  int restored = 0;
  for (const std::string& line : log) {
    if (line.starts_with("restored ") || line.starts_with("released ") || line.starts_with("removed ")) recovery += line + "\n";
    restored += line.starts_with("restored ");
  }
  // Before its commit the killed run is rolled back: every file it had set
  // aside comes back, then the update runs again.
  EXPECT_GE(restored, setAside) << recovery;
  std::cout << "[ recovery ] what the next run did first:\n" << recovery;
  EXPECT_EQ(log.back(), "Update Completed!");
  ExpectUpdated(300);
}

// The values below a registry key, by name: type and bytes; empty when the
// key is missing.
std::map<std::string, std::string> KeyValues(HKEY root, const std::string& path, REGSAM view = 0) {
  std::map<std::string, std::string> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return values;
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

DWORD ServiceState(const std::string& name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  SC_HANDLE service = OpenServiceW(manager, Wide(name).c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return state;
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

// The placement fails on the third of five files: a program that is none of
// the product's modules holds it open without sharing and ignores WM_CLOSE,
// so the installer can neither close it nor set the file aside. The two
// files placed before it go back, the product's service (stopped for the
// placement) runs again, its registry values and uninstall entry are as
// they were, and the memo and Setup.log name the file and why.
TEST_F(UpdateFault, PlacementFailsOnTheThirdOfFive) {
  const std::string sampleService = vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleService.exe";
  const std::string sampleApp = vexl::ExtractFilePath(SetupExe()) + "..\\samples\\SampleApp.exe";
  ASSERT_TRUE(fs::exists(FsPath(sampleService))) << sampleService;
  ASSERT_TRUE(fs::exists(FsPath(sampleApp))) << sampleApp;
  const std::string service = "VexlThirdOfFive";
  const std::string valuesKey = "Software\\VexlInstallTests\\" + Name;
  const std::string entryKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexlInstallTest" + Name;
  Publish("bin\\" + service + ".exe", ReadFile(sampleService), kOld);
  System = "<Registrys><R><Root>HKCU</Root><Path>" + valuesKey +
           "</Path><Key>Version</Key><Type>REG_SZ</Type><Value>%Version%</Value></R>"
           "<D><Root>HKCU</Root><Path>" + valuesKey + "</Path><Key>Files</Key><Type>REG_DWORD</Type><Value>5</Value></D>"
           "</Registrys><Services><S><Name>" + service + "</Name><File>bin\\" + service + ".exe</File></S></Services>";
  // The service goes with the test, whatever the test found.
  struct ServiceGone {
    std::string Service, Program;
    ~ServiceGone() {
      if (ServiceState(Service) != 0) RunAndWait("\"" + Program + "\" /UNINSTALL /SILENT");
    }
  } gone{service, Folder + "bin\\" + service + ".exe"};
  InstallThenPublishUpdate(5, 1 << 18, ";bin\\" + service + ".exe|bin", 1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return ServiceState(service) == SERVICE_RUNNING; }, 30)) << "the service does not run";
  const auto values = KeyValues(HKEY_CURRENT_USER, valuesKey);
  ASSERT_EQ(values.size(), 2u);
  const auto entry = KeyValues(HKEY_LOCAL_MACHINE, entryKey, KEY_WOW64_32KEY);
  ASSERT_FALSE(entry.empty()) << "no uninstall entry";
  const auto serviceKey = KeyValues(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\" + service);
  ASSERT_FALSE(serviceKey.empty());

  // The holder: started from outside the product, it holds f2.dat open
  // for reading only, sharing neither writing nor deletion.
  const std::string title = "Vexl holder " + Name;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION holder{};
  std::wstring line = Wide("\"" + sampleApp + "\" /ignoreclose \"/hold:" + Folder + "f2.dat\" \"/title:" + title + "\"");
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &holder));
  struct Ended {
    PROCESS_INFORMATION& P;
    ~Ended() {
      TerminateProcess(P.hProcess, 0);
      WaitForSingleObject(P.hProcess, 30000);
      CloseHandle(P.hThread);
      CloseHandle(P.hProcess);
    }
  } ended{holder};
  ASSERT_TRUE(Eventually([&] { return FindWindowW(L"VexlSampleApp", Wide(title).c_str()) != nullptr; }, 60))
      << "the holder did not start";

  const std::string copy = PlaceCopy(Address(Port));
  std::vector<std::string> memo;
  {
    TSetupProcess setup(copy, "UPDATE");
    ASSERT_TRUE(setup.Window());
    EXPECT_EQ(setup.Selected(), 0);
    PostMessageW(setup.Window(), WM_COMMAND, MAKEWPARAM(idBtnInstall, BN_CLICKED),
                 reinterpret_cast<LPARAM>(setup.Control(idBtnInstall)));
    ASSERT_TRUE(Eventually([&] { return Text(setup.Control(idBtnCancel)) == "Exit"; }, 240)) << "the update did not end";
    memo = MemoLines(setup.Control(idInstallMsg));
    EXPECT_TRUE(setup.Cancel());
  }
  // The holder still runs: nothing ended it.
  EXPECT_EQ(WaitForSingleObject(holder.hProcess, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_TRUE(Sent("f4.dat")) << "all five files were downloaded before the placement";
  ExpectUnchanged();
  EXPECT_EQ(KeyValues(HKEY_CURRENT_USER, valuesKey), values);
  EXPECT_EQ(KeyValues(HKEY_LOCAL_MACHINE, entryKey, KEY_WOW64_32KEY), entry);
  EXPECT_EQ(KeyValues(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\" + service), serviceKey);
  EXPECT_TRUE(Eventually([&] { return ServiceState(service) == SERVICE_RUNNING; }, 30)) << "the service was not started again";

  // The memo and the log: the first two placed, the third failed, and why.
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  for (const std::vector<std::string>* lines : {static_cast<const std::vector<std::string>*>(&memo), &run}) {
    SCOPED_TRACE(lines == &memo ? "memo" : "Setup.log");
    const auto at = [&](const std::string& text) {
      return std::find(lines->begin(), lines->end(), text) - lines->begin();
    };
    EXPECT_LT(at("Update: f1.dat [Successed]"), at("Update: f2.dat [Failed]")) << ::testing::PrintToString(*lines);
    ASSERT_LT(std::size_t(at("Update: f2.dat [Failed]")) + 1, lines->size()) << ::testing::PrintToString(*lines);
    const std::string why = (*lines)[std::size_t(at("Update: f2.dat [Failed]")) + 1];
    EXPECT_NE(why.find(Folder + "f2.dat"), std::string::npos) << why;
    const std::string reason = vexl::LowerAscii(why);
    EXPECT_TRUE(reason.find("sharing") != std::string::npos || reason.find("used by another process") != std::string::npos)
        << why;
    EXPECT_FALSE(Contains(*lines, "Update: f3.dat")) << "placed after the failure";
    EXPECT_EQ(lines->back(), "Update Failed!");
  }
  EXPECT_TRUE(Contains(run, "Stop Service: " + service)) << ::testing::PrintToString(run);
}

TEST_F(UpdateFault, FullDiskWhilePlacing) {
  const std::string drive = Env("VEXL_SETUP_SMALL_DRIVE");
  if (drive.empty()) GTEST_SKIP() << Env("VEXL_SETUP_SMALL_UNAVAILABLE");
  Folder = drive + "\\Full\\";
  fs::remove_all(FsPath(Folder));
  fs::remove(FsPath(drive + "\\filler"));
  InstallThenPublishUpdate(3, 1 << 20);
  // The copy that starts the update takes its room first; then the disk is
  // filled to within 256 KiB: the downloads fit in memory, their placement
  // does not.
  const std::string copy = PlaceCopy(Address(Port));
  ULARGE_INTEGER free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(Wide(drive + "\\").c_str(), &free, nullptr, nullptr));
  ASSERT_GT(free.QuadPart, 256u * 1024);
  {
    HANDLE filler = CreateFileW(Wide(drive + "\\filler").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(filler, INVALID_HANDLE_VALUE);
    const std::string block(1 << 16, 'f');
    std::uint64_t left = free.QuadPart - 256 * 1024;
    DWORD written = 0;
    while (left > 0 && WriteFile(filler, block.data(), DWORD(std::min<std::uint64_t>(left, block.size())), &written, nullptr) && written)
      left -= written;
    CloseHandle(filler);
  }
  {
    TSetupProcess setup(copy, "AUTO");
    ASSERT_TRUE(setup.Started());
    ASSERT_EQ(WaitForSingleObject(setup.Process(), 240000), WAIT_OBJECT_0);
  }
  WaitForCopyGone(copy);
  fs::remove(FsPath(drive + "\\filler"));
  ExpectUnchanged();
  const std::vector<std::string> run = LastRun(LogLines(Folder), "Update");
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back(), "Update Failed!");
  EXPECT_TRUE(Contains(run, "[Failed]"));
  fs::remove_all(FsPath(Folder));
}

}  // namespace
