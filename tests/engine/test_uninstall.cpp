// The removal plan of an uninstall record as data (a table of records and
// the actions they give), and its run over real files: what a record may
// not make the uninstaller delete (entries that climb out, links, files
// reached through a linked folder) stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "filelist.h"
#include "localpath.h"
#include "testutil.h"
#include "uninstall.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

const setup::TCatalogueLookup kLookup(1033, false);

// A path in "\" form below the test's root, as a local path.
std::string L(const std::string& path) {
  const std::string root = IsRootedPath("/x") ? "/" : "C:\\";
  return root + LocalPath(path);
}

pugi::xml_node Product(pugi::xml_document& doc, const std::string& productXml) {
  EXPECT_TRUE(doc.load_string(productXml.c_str())) << productXml;
  return doc.document_element();
}

// Files as a record's list names them: sizes and digests unknown.
std::vector<TPlacedFile> Owned(const std::vector<std::string>& paths) {
  std::vector<TPlacedFile> out;
  for (const std::string& p : paths) out.push_back({p, -1, {}, false});
  return out;
}

std::vector<std::string> Described(const TUninstallPlan& plan) {
  std::vector<std::string> out;
  for (const TRemoval& r : plan.Actions) out.push_back(Describe(r));
  return out;
}

const char kFullProduct[] = R"(<Studio>
  <Uninstall>MakerStudio</Uninstall>
  <Services>
    <Item><Name>SvcA</Name><File>bin\a.exe</File></Item>
    <Item><Name>SvcB</Name><File>%NO_SUCH_VAR_X%\b.exe</File></Item>
  </Services>
  <Shortcuts>
    <Item><Link>bin\app.exe</Link><Caption><Text lang="1033">Studio</Text></Caption><Desktop>1</Desktop></Item>
    <Item><Link>doc\help.chm</Link><Caption><Text lang="1033">Help</Text></Caption><Desktop>x</Desktop></Item>
  </Shortcuts>
  <Registrys>
    <Item><Root>HKLM</Root><Path>Software\Maker\Studio</Path><Key>Path</Key></Item>
    <Item><Root>hkcu</Root><Path>Software\Maker\Studio\Recent</Path><Key></Key></Item>
    <Item><Root></Root><Path>Software\Maker</Path><Key>Dword</Key></Item>
  </Registrys>
</Studio>)";

}  // namespace

TEST(UninstallPlan, RecordsAndTheirActions) {
  struct Case {
    std::string name;
    std::string product;
    std::string startFolder;
    std::string uninstallKey;
    std::vector<std::string> files;
    std::vector<std::string> actions;
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"full record: services reversed, shortcuts in order, three-level Start folder, files, registry reversed",
       kFullProduct,
       "Maker\\Studio\\Tools",
       "MakerStudio",
       {"bin\\app.exe", "bin\\plugins\\p.dll", "readme.txt", "doc\\help.chm"},
       {"remove service SvcB", "remove service SvcA",
        "delete shortcut " + L("P\\Maker\\Studio\\Tools\\Studio.lnk"), "delete shortcut " + L("D\\Studio.lnk"),
        "delete shortcut " + L("P\\Maker\\Studio\\Tools\\Help.lnk"),
        // Two of three levels: the one directly below Programs stays.
        "remove start folder " + L("P\\Maker\\Studio\\Tools"), "remove start folder " + L("P\\Maker\\Studio"),
        "delete record " + L("I\\Uninstall.xml"), "delete file " + L("I\\bin\\app.exe"),
        "delete file " + L("I\\bin\\plugins\\p.dll"), "delete file " + L("I\\readme.txt"),
        "delete file " + L("I\\doc\\help.chm"),
        // Deepest first.
        "remove folder " + L("I\\doc\\"), "remove folder " + L("I\\bin\\plugins\\"), "remove folder " + L("I\\bin\\"),
        "delete value HKLM\\Software\\Maker Dword", "delete key HKCU\\Software\\Maker\\Studio\\Recent",
        "delete value HKLM\\Software\\Maker\\Studio Path",
        // A record without the list: the uninstaller's flag is the install's.
        "remove run as administrator " + L("I\\Uninstall.exe"), "delete uninstall entry MakerStudio"},
       {}},
      {"no Uninstall, Services, Shortcuts or Registrys: files only, no entry touched",
       "<Bare><Version>1</Version></Bare>",
       "Bare",
       "",
       {"a.txt"},
       {"remove start folder " + L("P\\Bare"), "delete record " + L("I\\Uninstall.xml"),
        "delete file " + L("I\\a.txt"), "remove run as administrator " + L("I\\Uninstall.exe")},
       {}},
      {"Start folder directly below Programs is removed; empty Start folder removes none",
       "<A><Shortcuts><S><Caption><T lang=\"0\">Go</T></Caption></S></Shortcuts></A>",
       "",
       "",
       {},
       {"delete shortcut " + L("P\\Go.lnk"), "delete record " + L("I\\Uninstall.xml"),
        "remove run as administrator " + L("I\\Uninstall.exe")},
       {}},
      {"files two levels deep: the deeper folder, then its parent, which held only it",
       "<A/>",
       "A\\",
       "",
       {"x\\y\\1.txt", "x\\y\\2.txt"},
       {"remove start folder " + L("P\\A"), "delete record " + L("I\\Uninstall.xml"),
        "delete file " + L("I\\x\\y\\1.txt"), "delete file " + L("I\\x\\y\\2.txt"), "remove folder " + L("I\\x\\y\\"),
        "remove folder " + L("I\\x\\"), "remove run as administrator " + L("I\\Uninstall.exe")},
       {}},
      {"an edited record: climbing entries, caption, service key and Start folder refused; a file the product "
       "placed outside its folder goes",
       "<A><Uninstall>..\\Other</Uninstall><Services><S><Name>Tcpip\\Parameters</Name></S></Services><Shortcuts><S><Caption><T lang=\"0\">..\\..\\Desktop\\x</T></Caption><Desktop>1</Desktop></S>"
       "<S><Caption><T lang=\"0\">Ok</T></Caption><Desktop>1</Desktop></S></Shortcuts></A>",
       "..\\..\\Windows",
       "..\\Other",
       {"..\\..\\Windows\\win.ini", "bin\\..\\..\\x.dll", IsRootedPath("/x") ? "/Sys/x.dll" : "C:\\Sys\\x.dll", "ok.txt"},
       {"delete shortcut " + L("D\\Ok.lnk"), "delete record " + L("I\\Uninstall.xml"),
        "delete file " + L("Sys\\x.dll"), "delete file " + L("I\\ok.txt"),
        "remove run as administrator " + L("I\\Uninstall.exe")},
       {"Service Tcpip\\Parameters: not a single service name",
        "Start-menu folder ..\\..\\Windows: climbs out of the Programs folder",
        "Shortcut ..\\..\\Desktop\\x: not a plain file name", "..\\..\\Windows\\win.ini: climbs out of its folder through \"..\"",
        "bin\\..\\..\\x.dll: climbs out of its folder through \"..\"", "Uninstall entry ..\\Other: not a single key name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    TUninstallInput in;
    in.InstallDir = L("I\\");
    in.ProgramsDir = L("P\\");
    in.DesktopDir = L("D\\");
    in.StartFolder = c.startFolder;
    in.UninstallKey = c.uninstallKey;
    in.InstalledFiles = Owned(c.files);
    const TUninstallPlan plan = PlanUninstall(kLookup, Product(doc, c.product), in);
    EXPECT_EQ(Described(plan), c.actions);
    EXPECT_EQ(plan.Refused, c.refused);
  }
}

TEST(UninstallPlan, ServiceProgramIsExpandedAgainstTheInstallFolder) {
  pugi::xml_document doc;
  TUninstallInput in;
  in.InstallDir = L("I\\");
  in.ProgramsDir = L("P\\");
  const TUninstallPlan plan = PlanUninstall(kLookup, Product(doc, kFullProduct), in);
  ASSERT_GE(plan.Actions.size(), 2u);
  EXPECT_EQ(plan.Actions[1].Detail, L("I\\bin\\a.exe"));
  EXPECT_EQ(plan.Actions[0].Detail, L("I\\%NO_SUCH_VAR_X%\\b.exe"));
}

TEST(UninstallPlan, ClimbsOut) {
  for (const auto& [path, climbs] : std::map<std::string, bool>{{"..", true},
                                                                 {"a\\..\\b", true},
                                                                 {"a/../b", true},
                                                                 {"..\\", true},
                                                                 {"a..b\\c", false},
                                                                 {"...\\x", false},
                                                                 {"a\\b.", false},
                                                                 {"", false}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ClimbsOut(path), climbs);
  }
}

namespace {

// The system's part of a run as a log.
class RecordingRemoval final : public TRemovalSystem {
 public:
  std::vector<std::string> Log;
  void RemoveService(const TRemoval& r) override { Log.push_back("service " + r.Subject); }
  void CloseProgramOf(const std::string& path) override {
    Log.push_back("close " + path);
  }
  void DeleteRegistryValue(const TRemoval& r) override { Log.push_back(Describe(r)); }
  void DeleteRegistryKey(const TRemoval& r) override { Log.push_back(Describe(r)); }
  void DeleteUninstallEntry(const TRemoval& r) override { Log.push_back("entry " + r.Subject); }
  void RemoveRunAsAdmin(const std::string& program) override { Log.push_back("unflag " + program); }
  // Where each shortcut points; by default into the install folder.
  std::map<std::string, std::string> Targets;
  std::string InstallDir;
  Expected<std::string> ShortcutTarget(const std::string& link) override {
    const auto it = Targets.find(link);
    if (it == Targets.end()) return InstallDir + "bin" + std::string(1, kPathDelim) + "app.exe";
    if (it->second.empty()) return Error::Fail("cannot read the shortcut " + link + ": it is no shell link");
    return it->second;
  }
};

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(vexl::test::FsPath(path), ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

// Real files: what is the product's goes, what is not stays, links are
// never followed, and a folder that still holds a foreign file stays.
TEST(UninstallRun, RemovesTheProductAndNothingElse) {
  TempDir t;
  const std::string d(1, kPathDelim);
  const std::string install = t.Path("App") + d, programs = t.Path("Programs") + d, desktop = t.Path("Desktop") + d;
  const std::string outside = t.Path("Outside") + d;
  for (const std::string& f : {install + "bin" + d + "deep", programs + "Maker" + d + "Studio" + d + "Tools",
                               desktop, outside, install + "data"})
    std::filesystem::create_directories(vexl::test::FsPath(f));
  const std::map<std::string, std::string> files = {
      {install + "Uninstall.xml", "<XML/>"},
      {install + "bin" + d + "app.exe", "app"},
      {install + "bin" + d + "deep" + d + "lib.dll", "lib"},
      {install + "readme.txt", "read"},
      {install + "data" + d + "foreign.txt", "the user's"},
      {programs + "Maker" + d + "Studio" + d + "Tools" + d + "Studio.lnk", "link"},
      {desktop + "Studio.lnk", "link"},
      {outside + "precious.txt", "keep me"},
      {outside + "victim.dll", "keep me too"},
      {t.Path("sibling.txt"), "keep"},
  };
  for (const auto& [path, data] : files) vexl::test::WriteFile(path, data);

  bool links = true;
  std::error_code ec;
  // A link in place of an installed file, and a linked folder on the way
  // to another.
  std::filesystem::create_symlink(vexl::test::FsPath(outside + "precious.txt"),
                                  vexl::test::FsPath(install + "linked.txt"), ec);
  if (!ec)
    std::filesystem::create_directory_symlink(vexl::test::FsPath(t.Path("Outside")),
                                              vexl::test::FsPath(install + "plugins"), ec);
  // A Windows account without the right to make links, or a system that
  // says it made one and did not.
  if (ec || !Exists(install + "linked.txt") || !Exists(install + "plugins")) links = false;
  vexl::test::WriteFile(install + "data" + d + "own.txt", "own");

  pugi::xml_document doc;
  const pugi::xml_node product = Product(doc, kFullProduct);
  TUninstallInput in;
  in.InstallDir = install;
  in.ProgramsDir = programs;
  in.DesktopDir = desktop;
  in.StartFolder = "Maker\\Studio\\Tools";
  in.UninstallKey = "MakerStudio";
  in.InstalledFiles = Owned({"bin\\app.exe", "bin\\deep\\lib.dll", "readme.txt", "data\\own.txt",
                             "..\\Outside\\precious.txt", "..\\sibling.txt"});
  if (links) {
    in.InstalledFiles.push_back({"linked.txt", -1, {}, false});
    in.InstalledFiles.push_back({"plugins\\victim.dll", -1, {}, false});
  }
  const TUninstallPlan plan = PlanUninstall(kLookup, product, in);
  RecordingRemoval system;
  system.InstallDir = install;
  std::vector<std::string> lines;
  int steps = 0;
  const TUninstallResult result =
      RunUninstall(plan, system, "Uninstall", [&](const std::string& l) { lines.push_back(l); }, [&] { ++steps; });

  // The product is gone.
  for (const std::string& gone :
       {install + "Uninstall.xml", install + "bin" + d + "app.exe", install + "bin", install + "readme.txt",
        install + "data" + d + "own.txt", desktop + "Studio.lnk", programs + "Maker" + d + "Studio"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(Exists(gone));
  }
  // What was not the product's stays: files outside, the folder that still
  // holds a foreign file, the Start-menu folder directly below Programs.
  for (const std::string& kept : {outside + "precious.txt", outside + "victim.dll", t.Path("sibling.txt"),
                                  install + "data" + d + "foreign.txt", programs + "Maker", desktop, outside}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(Exists(kept));
  }
  EXPECT_EQ(vexl::test::ReadFile(outside + "precious.txt"), "keep me");
  EXPECT_EQ(vexl::test::ReadFile(outside + "victim.dll"), "keep me too");
  if (links) {
    EXPECT_TRUE(Exists(install + "linked.txt")) << "a link is not the product's file to delete";
    EXPECT_TRUE(Exists(install + "plugins"));
  } else {
    std::cout << "links cannot be made here; their refusals are not checked\n";
  }

  EXPECT_EQ(result.Removed, (std::vector<std::string>{"bin\\app.exe", "bin\\deep\\lib.dll", "readme.txt", "data\\own.txt"}));
  EXPECT_EQ(result.Kept.size(), links ? 2u : 0u);
  const std::vector<std::string> expectedLines = [&] {
    std::vector<std::string> v = {
        "Uninstall: ..\\Outside\\precious.txt: climbs out of its folder through \"..\", left alone",
        "Uninstall: ..\\sibling.txt: climbs out of its folder through \"..\", left alone",
        "Uninstall: bin\\app.exe", "Uninstall: bin\\deep\\lib.dll", "Uninstall: readme.txt", "Uninstall: data\\own.txt"};
    return v;
  }();
  ASSERT_GE(lines.size(), expectedLines.size());
  for (std::size_t i = 0; i < expectedLines.size(); ++i) EXPECT_EQ(lines[i], expectedLines[i]);
  if (links) {
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_NE(lines[6].find("Uninstall: linked.txt left alone: "), std::string::npos) << lines[6];
    EXPECT_NE(lines[7].find("Uninstall: plugins\\victim.dll left alone: "), std::string::npos) << lines[7];
  }
  EXPECT_EQ(system.Log, (std::vector<std::string>{"service SvcB", "service SvcA",
                                                  "delete value HKLM\\Software\\Maker Dword",
                                                  "delete key HKCU\\Software\\Maker\\Studio\\Recent",
                                                  "delete value HKLM\\Software\\Maker\\Studio Path",
                                                  "unflag " + install + "Uninstall.exe", "entry MakerStudio"}));
  EXPECT_EQ(steps, 2);
}

// A folder where the record names a file is no file of the product: it
// stays, with a line that says why, and no program is closed for it.
TEST(UninstallRun, AFolderInPlaceOfAFileStays) {
  TempDir t;
  const std::string d(1, kPathDelim);
  const std::string install = t.Path("App") + d;
  std::filesystem::create_directories(vexl::test::FsPath(install + "held"));
  vexl::test::WriteFile(install + "held" + d + "a.dll", "a");
  pugi::xml_document doc;
  TUninstallInput in;
  in.InstallDir = install;
  in.ProgramsDir = t.Path("P") + d;
  in.InstalledFiles = Owned({"held\\a.dll", "held\\b.dll"});
  std::filesystem::create_directories(vexl::test::FsPath(install + "held" + d + "b.dll"));
  const TUninstallPlan plan = PlanUninstall(kLookup, Product(doc, "<A/>"), in);
  RecordingRemoval system;
  std::vector<std::string> lines;
  const TUninstallResult result =
      RunUninstall(plan, system, "Uninstall", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(Exists(install + "held" + d + "a.dll"));
  EXPECT_TRUE(Exists(install + "held" + d + "b.dll")) << "a folder is no file of the product";
  EXPECT_TRUE(Exists(install + "held")) << "the folder still holds something";
  EXPECT_EQ(result.Removed, std::vector<std::string>{"held\\a.dll"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Uninstall: held\\a.dll");
  EXPECT_NE(lines[1].find("held\\b.dll left alone: "), std::string::npos) << lines[1];
  // No program is closed for a file refused outright.
  EXPECT_EQ(system.Log, std::vector<std::string>{"unflag " + install + "Uninstall.exe"});
}

// A record with the list of what was placed: files by the list (never one
// that was there before the product), the registry only where the product
// created it, the flags the list names.
TEST(UninstallPlan, WithTheListOnlyWhatTheProductPlacedAndCreated) {
  pugi::xml_document doc;
  TUninstallInput in;
  in.InstallDir = L("I\\");
  in.ProgramsDir = L("P\\");
  in.InstalledFiles = {{"bin\\app.exe", 3, std::string(64, 'a'), false},
                       {"shared.dll", 3, std::string(64, 'b'), true},
                       {IsRootedPath("/x") ? "/Sys/mine.dll" : "C:\\Sys\\mine.dll", 4, std::string(64, 'c'), false}};
  in.Placed.Present = true;
  // Created: Acme\Widget and Acme\Widget\Deep; Software\Acme was there
  // before. A value in Run the product created; the Run key itself it did not.
  in.Placed.Keys = {{"HKCU", "Software\\Acme\\Widget", ""}, {"HKCU", "Software\\Acme\\Widget\\Deep", ""}};
  in.Placed.Values = {{"HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Product"}};
  in.Placed.Layers = {L("I\\bin\\app.exe")};
  const TUninstallPlan plan = PlanUninstall(kLookup, Product(doc, R"(<P>
    <Registrys>
      <A><Root>HKCU</Root><Path>Software\Acme\Widget\Deep</Path></A>
      <B><Root>HKCU</Root><Path>Software\Acme</Path></B>
      <C><Root>HKLM</Root><Path>Software\Microsoft\Windows\CurrentVersion\Run</Path><Key>Product</Key></C>
      <D><Root>HKLM</Root><Path>Software\Microsoft\Windows\CurrentVersion\Run\Product</Path></D>
      <E><Root>HKLM</Root><Path>Software\Maker</Path><Key>License</Key></E>
    </Registrys></P>)"), in);
  EXPECT_EQ(Described(plan), (std::vector<std::string>{
                                 "delete record " + L("I\\Uninstall.xml"), "delete file " + L("I\\bin\\app.exe"),
                                 "delete file " + L("Sys\\mine.dll"), "remove folder " + L("I\\bin\\"),
                                 // E: a value the product did not create; D: a key it did not create;
                                 "delete value HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run Product",
                                 // B: Software\Acme was there before.
                                 "delete key HKCU\\Software\\Acme\\Widget\\Deep",
                                 "remove run as administrator " + L("I\\bin\\app.exe")}));
  // The walk up from Deep may go as far as Widget, which the product created, and no further.
  const auto deep = std::find_if(plan.Actions.begin(), plan.Actions.end(),
                                 [](const TRemoval& r) { return r.Kind == RemovalKind::DeleteRegistryKey; });
  ASSERT_NE(deep, plan.Actions.end());
  EXPECT_EQ(deep->Detail, "Software\\Acme\\Widget");
}

// Folders and registry names that differ only in the letter case of A to Z
// are one: a folder is removed once, under the spelling met first, and a
// key or value of the record matches the product's in any such case.
// Letters beyond A to Z keep their case.
TEST(UninstallPlan, FoldersAndRegistryNamesInAnyLetterCase) {
  const std::string e = "\xC3\xA9", E = "\xC3\x89";  // e with acute, small and capital
  struct Case {
    std::string name;
    std::vector<std::string> files;
    TPlacedList placed;
    std::string registrys;  // the product's Registrys items
    std::vector<std::string> actions;
    std::string keyTop;     // the highest key the walk up from a deleted key may reach
  } cases[] = {
      {"one folder in four spellings",
       {"Sub\\a.txt", "SUB\\b.txt", "sub\\Deep\\c.txt", "SUB\\DEEP\\d.txt"},
       {},
       "",
       {"delete file " + L("I\\Sub\\a.txt"), "delete file " + L("I\\SUB\\b.txt"),
        "delete file " + L("I\\sub\\Deep\\c.txt"), "delete file " + L("I\\SUB\\DEEP\\d.txt"),
        "remove folder " + L("I\\sub\\Deep\\"), "remove folder " + L("I\\Sub\\")},
       ""},
      {"letters beyond A to Z",
       {e + "\\a.txt", E + "\\b.txt"},
       {},
       "",
       {"delete file " + L("I\\" + e + "\\a.txt"), "delete file " + L("I\\" + E + "\\b.txt"),
        "remove folder " + L("I\\" + e + "\\"), "remove folder " + L("I\\" + E + "\\")},
       ""},
      {"the record's keys and values in another letter case; the walk up goes over Acme",
       {},
       {true, {}, {{"hkcu", "software\\acme", ""}, {"HKCU", "SOFTWARE\\ACME\\WIDGET\\", ""}},
        {{"hklm", "\\software\\maker", "HOME"}, {"HKLM", "Software\\Maker", e}}, {}, {}},
       "<A><Root>HKCU</Root><Path>Software\\Acme\\Widget</Path></A>"
       "<B><Root>HKLM</Root><Path>Software\\Maker</Path><Key>home</Key></B>"
       "<C><Root>HKLM</Root><Path>Software\\Maker</Path><Key>" + E + "</Key></C>",
       {"delete value HKLM\\Software\\Maker home", "delete key HKCU\\Software\\Acme\\Widget"},
       "Software\\Acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    TUninstallInput in;
    in.InstallDir = L("I\\");
    in.ProgramsDir = L("P\\");
    in.OwnFiles = {};
    in.InstalledFiles = Owned(c.files);
    in.Placed = c.placed;
    in.Placed.Present = true;
    const TUninstallPlan plan =
        PlanUninstall(kLookup, Product(doc, "<P><Registrys>" + c.registrys + "</Registrys></P>"), in);
    EXPECT_EQ(Described(plan), c.actions);
    for (const TRemoval& r : plan.Actions) {
      if (r.Kind == RemovalKind::DeleteRegistryKey) {
        EXPECT_EQ(r.Detail, c.keyTop);
      }
    }
  }
}

// Files as the list has them: one changed since it was installed stays
// with a line that says so; one that was there before the product is not
// touched; a shortcut that points elsewhere stays with a line.
TEST(UninstallRun, AChangedFileAndAForeignShortcutStay) {
  TempDir t;
  const std::string d(1, kPathDelim);
  const std::string install = t.Path("App") + d, programs = t.Path("Programs") + d;
  std::filesystem::create_directories(vexl::test::FsPath(install));
  std::filesystem::create_directories(vexl::test::FsPath(programs + "Studio"));
  vexl::test::WriteFile(install + "same.txt", "as placed");
  vexl::test::WriteFile(install + "edited.txt", "the user's edit");
  vexl::test::WriteFile(install + "shared.dll", "shared");
  vexl::test::WriteFile(programs + "Studio" + d + "Studio.lnk", "link");
  vexl::test::WriteFile(programs + "Studio" + d + "Help.lnk", "link");
  pugi::xml_document doc;
  TUninstallInput in;
  in.InstallDir = install;
  in.ProgramsDir = programs;
  in.StartFolder = "Studio";
  in.Placed.Present = true;
  in.InstalledFiles = {{"same.txt", 9, SHA256Hex("as placed"), false},
                       {"edited.txt", 9, SHA256Hex("as placed"), false},
                       {"shared.dll", 6, SHA256Hex("shared"), true}};
  const TUninstallPlan plan = PlanUninstall(kLookup, Product(doc, R"(<A><Shortcuts>
      <S><Caption><T lang="0">Studio</T></Caption></S><S><Caption><T lang="0">Help</T></Caption></S>
    </Shortcuts></A>)"), in);
  RecordingRemoval system;
  system.InstallDir = install;
  system.Targets[programs + "Studio" + d + "Help.lnk"] = t.Path("Elsewhere") + d + "help.chm";
  std::vector<std::string> lines;
  const TUninstallResult result =
      RunUninstall(plan, system, "Uninstall", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(result.Removed, std::vector<std::string>{"same.txt"});
  EXPECT_EQ(vexl::test::ReadFile(install + "edited.txt"), "the user's edit");
  EXPECT_EQ(vexl::test::ReadFile(install + "shared.dll"), "shared");
  EXPECT_FALSE(Exists(programs + "Studio" + d + "Studio.lnk"));
  EXPECT_TRUE(Exists(programs + "Studio" + d + "Help.lnk"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Uninstall: " + programs + "Studio" + d + "Help.lnk left alone: it points to " +
                           t.Path("Elsewhere") + d + "help.chm, not into " + install,
                       "Uninstall: same.txt", "Uninstall: edited.txt changed since it was installed, left alone"}));
}

// The vendor's Start-menu folder directly below Programs: removed when the
// product's shortcuts made it (its record says so), left when it was there
// before (another product of the vendor may use it), and left by a record
// that is not protected.
TEST(UninstallPlan, AVendorsStartFolderTheProductMadeGoesWhenEmpty) {
  struct Case {
    const char* Name;
    std::vector<std::string> Made;
    bool Trusted;
    std::vector<std::string> Folders;
  };
  const std::vector<Case> cases = {
      {"both made by the product", {"Vendor", "Vendor\\Product"}, true,
       {L("P\\Vendor\\Product"), L("P\\Vendor")}},
      {"the vendor's folder was there before", {"Vendor\\Product"}, true, {L("P\\Vendor\\Product")}},
      {"made, in another letter case", {"VENDOR"}, true, {L("P\\Vendor\\Product"), L("P\\Vendor")}},
      {"a record that is not protected", {"Vendor", "Vendor\\Product"}, false, {L("P\\Vendor\\Product")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pugi::xml_document doc;
    TUninstallInput in;
    in.InstallDir = L("I\\");
    in.ProgramsDir = L("P\\");
    in.StartFolder = "Vendor\\Product";
    in.Placed.Present = true;
    in.Placed.StartFolders = c.Made;
    in.Trust = c.Trusted ? TTrust{} : TTrust{false, "forged"};
    const TUninstallPlan plan = PlanUninstall(
        kLookup, Product(doc, "<P><Shortcuts><S><Caption><T lang=\"0\">Go</T></Caption></S></Shortcuts></P>"), in);
    std::vector<std::string> folders;
    for (const TRemoval& r : plan.Actions)
      if (r.Kind == RemovalKind::RemoveStartFolder) folders.push_back(r.Subject);
    EXPECT_EQ(folders, c.Folders);
  }
}

// A shortcut is the product's only when its target, normalised, lies below
// the install folder: ".." that climbs out makes it somebody else's, while
// ".", repeated separators and letter case do not matter.
TEST(UninstallRun, AShortcutIsTheProductsOnlyWhenItsNormalisedTargetLiesBelowTheInstallFolder) {
  TempDir t;
  const std::string d(1, kPathDelim);
  const std::string install = t.Path("App") + d, programs = t.Path("Programs") + d;
  struct Case {
    const char* name;
    std::string target;
    bool deleted;
  } cases[] = {
      {"plain", install + "bin" + d + "app.exe", true},
      {"dot and repeated separators", install + "." + d + "bin" + d + d + "app.exe", true},
      {"a climb that stays inside", install + "bin" + d + ".." + d + "app.exe", true},
      {"out through ..", install + ".." + d + "Windows" + d + "x.exe", false},
      {"out through two ..", install + "bin" + d + ".." + d + ".." + d + "Windows" + d + "x.exe", false},
      {"into a folder that starts with the same name",
       install + ".." + d + "App2" + d + "x.exe", false},
      {"the install folder itself", install + "bin" + d + "..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(vexl::test::FsPath(t.Path("Programs")));
    std::filesystem::create_directories(vexl::test::FsPath(programs + "Studio"));
    const std::string link = programs + "Studio" + d + "Studio.lnk";
    vexl::test::WriteFile(link, "link");
    pugi::xml_document doc;
    TUninstallInput in;
    in.InstallDir = install;
    in.ProgramsDir = programs;
    in.StartFolder = "Studio";
    const TUninstallPlan plan =
        PlanUninstall(kLookup, Product(doc, R"(<A><Shortcuts><S><Caption><T lang="0">Studio</T></Caption></S></Shortcuts></A>)"), in);
    RecordingRemoval system;
    system.InstallDir = install;
    system.Targets[link] = c.target;
    std::vector<std::string> lines;
    RunUninstall(plan, system, "Uninstall", [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(Exists(link), !c.deleted);
    if (c.deleted) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"Uninstall: " + link + " left alone: it points to " + c.target +
                                                ", not into " + install});
    }
  }
}
