// The install request's data side: the install folder, the download list
// from packages, "Exists" and wildcard entries (the remote listing handed in
// as data), the obsolete list from a previous uninstall record, and the
// size of what is current.
#include <gtest/gtest.h>

#include <filesystem>

#include "filelist.h"
#include "journal.h"
#include "localpath.h"
#include "placed.h"
#include "record.h"
#include "request.h"
#include "testutil.h"
#include "xmlutil.h"
#include "vexl/fileutil.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

const setup::TCatalogueLookup kLookup(1033, false);

std::string Line(const std::string& name, std::uint64_t size, std::uint32_t age) {
  return name + "|" + std::to_string(size) + "," + std::to_string(age) + ",32";
}

// A remote listing as data: the lines per mask, and the masks asked for.
struct Listing {
  std::map<std::string, std::vector<std::string>> Lines;
  std::vector<std::string> Asked;
  RemoteLister Lister() {
    return [this](const std::string& mask) {
      Asked.push_back(mask);
      return Lines[mask];
    };
  }
};

constexpr char kCatalogue[] = R"(<Catalogue>
  <Packages>
    <Main><Path>Soft\App\</Path><Files>A.EXE;b.dll|bin;Plugins\*.dll|Plugins</Files></Main>
  </Packages>
  <Softwares><Product><Version>2.0</Version><Uninstall>App</Uninstall>
    <Files><Package>Main</Package><Needs>Extra\n.txt</Needs>
      <Exists>Opt\inst.cfg;Opt\notinst.cfg;Extra\*.cfg|Conf</Exists></Files>
  </Product></Softwares></Catalogue>)";

}  // namespace

TEST(ResolveInstallDir, PlaceholderBaseDelimiterAndDoubledDelimiters) {
  TempDir tmp;
  const std::string program = tmp.Path("Programs") + kPathDelim;
  const std::string rooted = tmp.Path("D");
  const std::string d(1, kPathDelim);
  struct Case {
    std::string text;
    std::string dir;
  } cases[] = {
      {"%programpath%\\Tools", program + "Tools" + d},  // placeholder in any letter case, "\\" collapsed
      {"%PROGRAMPATH%", program},
      {"Tools\\App", program + "Tools" + d + "App" + d},
      {rooted + "\\\\Apps\\\\X", rooted + d + "Apps" + d + "X" + d},
      {rooted + "\\", rooted + d},
      {"", program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolveInstallDir(c.text, program), c.dir);
  }
}

TEST(InstallRequest, PackagesExistsEntriesAndWildcardsFromTheListing) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  std::filesystem::create_directories(test::FsPath(tmp.Path("Plugins")));
  std::filesystem::create_directories(test::FsPath(tmp.Path("Conf")));
  test::WriteFile(tmp.Path("Plugins/b.dll"), "old b");
  test::WriteFile(tmp.Path("Plugins/c.dll"), "current c, 23 bytes ...");
  test::WriteFile(tmp.Path("Conf/a.cfg"), "old a");
  test::WriteFile(tmp.Path("inst.cfg"), "installed");
  const std::uint32_t cAge = GetPathAge(tmp.Path("Plugins/c.dll"));
  const std::uint32_t bAge = GetPathAge(tmp.Path("Plugins/b.dll"));

  Listing listing;
  listing.Lines["Soft\\App\\Plugins\\*.dll"] = {
      Line("a.dll", 10, cAge), Line("b.dll", 10, bAge + 2), Line("c.dll", 23, cAge),
      // A name is a name: none of these may reach the list or the disk.
      Line("..\\..\\evil.dll", 5, cAge), Line("sub\\x.dll", 5, cAge), Line("C:evil.dll", 5, cAge),
      Line("..", 5, cAge)};
  listing.Lines["Extra\\*.cfg"] = {Line("a.cfg", 3, cAge + 2), Line("b.cfg", 3, cAge)};

  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  const auto request =
      BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();

  const std::vector<std::string> expected = {
      "Soft\\App\\A.EXE",    "Soft\\App\\b.dll|bin", "Extra\\n.txt",
      "Opt\\inst.cfg",                                         // an "Exists" entry whose file is installed
      "Extra\\a.cfg|Conf",                                     // "Exists" wildcard: only the installed one
      "Soft\\App\\Plugins\\a.dll|Plugins", "Soft\\App\\Plugins\\b.dll|Plugins",  // missing, other age
  };
  EXPECT_EQ(request->FileList, expected);
  EXPECT_EQ(listing.Asked, (std::vector<std::string>{"Extra\\*.cfg", "Soft\\App\\Plugins\\*.dll"}));
  EXPECT_EQ(request->InstallSize, 23);  // c.dll is current: its size counts
  EXPECT_EQ(request->ObsoleteList, std::vector<std::string>{});
  ASSERT_EQ(request->Refused.size(), 4u);
  EXPECT_NE(request->Refused[0].find("..\\..\\evil.dll"), std::string::npos) << request->Refused[0];
  EXPECT_NE(request->Refused[0].find("Soft\\App\\Plugins\\*.dll"), std::string::npos) << request->Refused[0];
  for (const std::string& line : request->FileList) EXPECT_EQ(line.find(".."), std::string::npos) << line;
}

TEST(InstallRequest, ObsoleteFilesOfThePreviousRecord) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const auto previous = test::ParseXml(R"(<Catalogue><Packages>
      <Old><Path>Soft\App\</Path><Files>a.exe;old.dll;gone.txt;Plugins\*.dll|Plugins</Files></Old>
    </Packages><Softwares><Product><Version>1.0</Version><Files><Package>Old</Package></Files></Product>
    </Softwares></Catalogue>)");
  test::WriteFile(dir + kUninstallRecordName,
                  UninstallRecordBytes("UTF-8", previous.document_element(),
                                       previous.document_element().child("Softwares").child("Product")));
  std::filesystem::create_directories(test::FsPath(tmp.Path("Plugins")));
  for (const char* name : {"a.exe", "old.dll", "Plugins/c.dll", "Plugins/z.dll"}) test::WriteFile(tmp.Path(name), "x");

  Listing listing;
  listing.Lines["Soft\\App\\Plugins\\*.dll"] = {Line("c.dll", 1, 1)};
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  const auto request =
      BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();
  // a.exe is listed again as A.EXE (letter case ignored), c.dll by the listing;
  // gone.txt is not on disk.
  EXPECT_EQ(request->ObsoleteList, (std::vector<std::string>{"old.dll", "Plugins\\z.dll"}));

  // Without a product only the previous installation is read.
  const auto none = BuildInstallRequest(kLookup, root, pugi::xml_node(), dir, listing.Lister());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->FileList.empty());
  EXPECT_EQ(none->ObsoleteList.size(), 4u);
}

TEST(InstallRequest, AMalformedPreviousRecordIsAnErrorThatNamesIt) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  for (const char* bytes : {"<XML><Softwares><P></Softwares></XML>", "", "not xml"}) {
    SCOPED_TRACE(bytes);
    test::WriteFile(dir + kUninstallRecordName, bytes);
    const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, {});
    ASSERT_FALSE(request);
    EXPECT_NE(request.error().Message().find(dir + kUninstallRecordName), std::string::npos)
        << request.error().Message();
  }
}

TEST(InstallRequest, CurrentFilesAbove4GiBDoNotWrap) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  std::filesystem::create_directories(test::FsPath(tmp.Path("Plugins")));
  Listing listing;
  constexpr std::uint64_t kBig = 0x90000000;  // 2.25 GiB each, sparse on disk
  for (const char* name : {"a.dll", "b.dll"}) {
    const std::string path = tmp.Path(std::string("Plugins/") + name);
    test::WriteFile(path, "");
    std::filesystem::resize_file(test::FsPath(path), kBig);
    listing.Lines["Soft\\App\\Plugins\\*.dll"].push_back(Line(name, kBig, GetPathAge(path)));
  }
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  const auto request =
      BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->InstallSize, std::int64_t(2 * kBig));
  EXPECT_EQ(EstimatedSizeKiB(request->InstallSize), std::uint32_t(2 * kBig / 1024));
}

TEST(InstallRequest, ARunKilledWhilePlacingIsRolledBackFirst) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  // The killed run had set app.exe aside and written half of the new one.
  test::WriteFile(dir + "app.exe", "half of the ne");
  test::WriteFile(dir + "app.exe.undo", "the old app");
  test::WriteFile(dir + kJournalName, "VEXL undo journal 1\nplacing\nR " + dir + "app.exe\n");
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  Listing listing;
  const auto request =
      BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->Recovered, std::vector<std::string>{"restored " + dir + "app.exe"});
  EXPECT_EQ(test::ReadFile(dir + "app.exe"), "the old app");
  EXPECT_FALSE(FileExists(dir + "app.exe.undo"));
  EXPECT_FALSE(FileExists(dir + kJournalName));

  // A journal that cannot be read stops the request: nothing is changed.
  test::WriteFile(dir + kJournalName, "damaged");
  const auto stopped = BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, {});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Message().find(kJournalName), std::string::npos) << stopped.error().Message();
}

// A listing that fails is not "no files": the request ends with an error
// that names the folder and why, and nothing is taken for obsolete.
TEST(InstallRequest, AListingThatFailsEndsTheRequest) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  const RemoteLister broken = [](const std::string& mask) -> Expected<std::vector<std::string>> {
    if (mask == "Extra\\*.cfg") return std::vector<std::string>{};
    return Error::Fail("the connection ended after 2 of its lines");
  };
  const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir, broken);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().Message(),
            "cannot list the files of Soft\\App\\Plugins\\ (Soft\\App\\Plugins\\*.dll): the connection ended after 2 "
            "of its lines");
}

// One target, one entry: of a wildcard and a plain entry, or the same file
// in two packages, the later entry is kept.
TEST(InstallRequest, TwoEntriesForOneTargetBecomeOne) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const auto doc = test::ParseXml(R"(<C><Packages>
      <One><Path>Soft\One\</Path><Files>a.dll|bin;x.txt</Files></One>
      <Two><Path>Soft\Two\</Path><Files>A.DLL|bin;*.txt</Files></Two>
    </Packages><Softwares><P><Files><Package>One;Two</Package></Files></P></Softwares></C>)");
  Listing listing;
  listing.Lines["Soft\\Two\\*.txt"] = {Line("x.txt", 1, 1), Line("y.txt", 1, 1)};
  const pugi::xml_node root = doc.document_element();
  const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("P"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->FileList,
            (std::vector<std::string>{"Soft\\Two\\A.DLL|bin", "Soft\\Two\\x.txt", "Soft\\Two\\y.txt"}));
}

// Names that would write elsewhere than their folder, or over the
// installer's own files, are refused with a line each; nothing else is.
TEST(InstallRequest, NamesThatAreNoPlainProductFileAreRefused) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const auto doc = test::ParseXml(R"(<C><Packages>
      <Main><Path>Soft\App\</Path><Files>*.*;CON.txt;%WINDIR%x.dll;ok.dll</Files></Main>
    </Packages><Softwares><P><Files><Package>Main</Package></Files></P></Softwares></C>)");
  Listing listing;
  listing.Lines["Soft\\App\\*.*"] = {Line("%SystemRoot%evil.dll", 1, 1), Line("nul", 1, 1),  Line("LPT1.log", 1, 1),
                                     Line("Uninstall.xml", 1, 1),         Line("setup.LOG", 1, 1), Line("app.txt", 1, 1),
                                     Line("CONSOLE.txt", 1, 1),          Line("com10.txt", 1, 1)};
  const pugi::xml_node root = doc.document_element();
  const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("P"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->FileList, (std::vector<std::string>{"Soft\\App\\ok.dll", "Soft\\App\\app.txt",
                                                         "Soft\\App\\CONSOLE.txt", "Soft\\App\\com10.txt"}));
  std::string refused;
  for (const std::string& line : request->Refused) refused += line + "\n";
  for (const char* name : {"%WINDIR%x.dll", "CON.txt", "%SystemRoot%evil.dll", "\"nul\"", "LPT1.log", "Uninstall.xml",
                           "setup.LOG"})
    EXPECT_NE(refused.find(name), std::string::npos) << name << " in\n" << refused;
  EXPECT_EQ(request->Refused.size(), 7u) << refused;
}

// A listing answers for a mask, and only a name that the mask's last part
// matches (the letter case of A to Z ignored) belongs to the entry: any
// other name is refused with a line that names it and the mask, and goes
// nowhere.
TEST(InstallRequest, AListedNameThatItsMaskDoesNotMatchIsRefused) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  struct Case {
    std::string mask;  // below the package's remote folder Setup\ (local folder W)
    std::string name;  // what the listing returns
    bool taken;
  } cases[] = {
      {"W\\*.txt", "version.dll", false},
      {"W\\*.txt", "a.txt.dll", false},
      {"W\\*.txt", "README.TXT", true},  // letter case of A to Z ignored
      {"W\\*.txt", "notes.txt", true},
      {"W\\?.dll", "ab.dll", false},
      {"W\\?.dll", "a.dll", true},
      {"W\\a*", "ba", false},
      {"W\\*.*", "noext", true},
      {"W\\\xC3\xA9*.txt", "\xC3\x89.txt", false},  // only A to Z fold: E with acute keeps its case
      {"W\\\xC3\xA9*.txt", "\xC3\xA9t\xC3\xA9.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask + " lists " + c.name);
    const auto doc = test::ParseXml("<C><Packages><Main><Path>Setup\\</Path><Files>" + c.mask +
                                    "|W</Files></Main></Packages><Softwares><P><Files><Package>Main</Package>"
                                    "</Files></P></Softwares></C>");
    Listing listing;
    const std::string remoteMask = "Setup\\" + c.mask;
    listing.Lines[remoteMask] = {Line(c.name, 1, 1)};
    const pugi::xml_node root = doc.document_element();
    const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("P"), dir, listing.Lister());
    ASSERT_TRUE(request) << request.error().Message();
    EXPECT_EQ(listing.Asked, std::vector<std::string>{remoteMask});
    if (c.taken) {
      EXPECT_EQ(request->FileList, std::vector<std::string>{"Setup\\W\\" + c.name + "|W"});
      EXPECT_TRUE(request->Refused.empty()) << request->Refused.front();
    } else {
      EXPECT_TRUE(request->FileList.empty()) << request->FileList.front();
      EXPECT_EQ(request->Refused, std::vector<std::string>{"listing " + remoteMask + ": the listing names \"" + c.name +
                                                          "\", which does not match \"" + c.mask.substr(2) +
                                                          "\", left alone"});
    }
  }
}

// What an older record (no list of what was placed) owns: what its entries
// name below the install folder, never a rooted folder, a %NAME% word or
// the installer's own files and backups, whatever a wildcard matches.
TEST(InstallRequest, WhatAnOlderRecordOwns) {
  TempDir tmp;
  const std::string dir = tmp.Path("App") + kPathDelim;
  const std::string outside = tmp.Path("Sys") + kPathDelim;
  std::filesystem::create_directories(test::FsPath(dir + "bin"));
  std::filesystem::create_directories(test::FsPath(outside));
  for (const char* name : {"app.txt", "Uninstall.exe", "Setup.log", "Setup.journal", "Setup.exe", "app.txt.undo",
                           "bin/tool.exe", "%NO_SUCH_VAR_Q%x"})
    test::WriteFile(dir + name, "x");
  test::WriteFile(outside + "a.dll", "system's");
  const std::string rootedFolder = IsRootedPath("/x") ? outside.substr(0, outside.size() - 1) : outside;
  const auto previous = test::ParseXml(R"(<C><Packages><Old><Path>Soft\App\</Path>
      <Files>*.*;tool.exe|bin;%NO_SUCH_VAR_Q%x;*.dll|)" + rootedFolder + R"(</Files></Old></Packages>
      <Softwares><P><Version>1</Version><Files><Package>Old</Package></Files></P></Softwares></C>)");
  test::WriteFile(dir + kUninstallRecordName,
                  UninstallRecordBytes("UTF-8", previous.document_element(),
                                       previous.document_element().child("Softwares").child("P")));
  const Expected<TUninstallRecord> record = LoadUninstallRecord(dir + kUninstallRecordName);
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_FALSE(record->Placed.Present);
  std::vector<std::string> owned;
  for (const TPlacedFile& f : OwnedFiles(kLookup, *record, dir, dir + "Setup.exe")) {
    owned.push_back(f.Path);
    EXPECT_EQ(f.Size, -1) << f.Path;  // content unknown
  }
  std::sort(owned.begin(), owned.end());
  EXPECT_EQ(owned, (std::vector<std::string>{"app.txt", "bin\\tool.exe"}));

  // The update of such an installation takes the same for obsolete (the
  // journal above was no run's: the recovery would refuse it).
  std::filesystem::remove(test::FsPath(dir + kJournalName));
  const auto doc = test::ParseXml("<C><Softwares><P><Files><Needs>Soft\\App\\other.txt</Needs></Files></P></Softwares></C>");
  const auto request = BuildInstallRequest(kLookup, doc.document_element(),
                                           doc.document_element().child("Softwares").child("P"), dir, {},
                                           dir + "Setup.exe");
  ASSERT_TRUE(request) << request.error().Message();
  std::vector<std::string> obsolete = request->ObsoleteList;
  std::sort(obsolete.begin(), obsolete.end());
  EXPECT_EQ(obsolete, (std::vector<std::string>{"app.txt", "bin\\tool.exe"}));
}

// With a maker's key a listed file whose date is the server's is current
// only when it is also the signed file; otherwise it is fetched.
TEST(InstallRequest, WithAKeyAListedFileIsCurrentOnlyWhenItIsTheSignedOne) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  std::filesystem::create_directories(test::FsPath(tmp.Path("Plugins")));
  test::WriteFile(tmp.Path("Plugins/a.dll"), "signed a");
  test::WriteFile(tmp.Path("Plugins/b.dll"), "planted b");
  Listing listing;
  for (const char* name : {"a.dll", "b.dll"})
    listing.Lines["Soft\\App\\Plugins\\*.dll"].push_back(
        Line(name, 8, GetPathAge(tmp.Path(std::string("Plugins/") + name))));
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  std::vector<std::string> asked;
  const SignedLocalCheck isSigned = [&](const std::string& remote, const std::string& local) {
    asked.push_back(remote);
    return test::ReadFile(local).starts_with("signed");
  };
  const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("Product"), dir,
                                           listing.Lister(), {}, isSigned);
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(std::count(request->FileList.begin(), request->FileList.end(), "Soft\\App\\Plugins\\b.dll|Plugins"), 1);
  EXPECT_EQ(std::count(request->FileList.begin(), request->FileList.end(), "Soft\\App\\Plugins\\a.dll|Plugins"), 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"Soft\\App\\Plugins\\a.dll", "Soft\\App\\Plugins\\b.dll"}));
}

// One target, one entry, whatever the letter case of A to Z: of the entries
// for one local file the later one stays, where it stands; letters beyond
// A to Z keep their case, so their files are others.
TEST(InstallRequest, EntriesForOneTargetInAnyLetterCaseBecomeOne) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const std::string e = "\xC3\xA9", E = "\xC3\x89";  // e with acute, small and capital
  struct Case {
    std::string name;
    std::string files;                  // of the package at Soft\ (no local folder of its own)
    std::vector<std::string> listed;    // the names the listing of Soft\*.txt returns
    std::vector<std::string> fileList;  // the request's list
  } cases[] = {
      {"plain entries", "a.dll|bin;b.dll;A.DLL|BIN;B.DLL", {}, {"Soft\\A.DLL|BIN", "Soft\\B.DLL"}},
      {"other remote folders, one local file", "one\\a.dll|x;two\\A.DLL|X;three\\a.dll|y", {},
       {"Soft\\two\\A.DLL|X", "Soft\\three\\a.dll|y"}},
      {"a listing that names a file twice", "*.txt", {"x.txt", "Y.txt", "X.TXT", "y.TXT", "z.txt"},
       {"Soft\\X.TXT", "Soft\\y.TXT", "Soft\\z.txt"}},
      {"a plain entry, then a listed name", "X.TXT;*.txt;keep.dat", {"x.txt"}, {"Soft\\keep.dat", "Soft\\x.txt"}},
      {"letters beyond A to Z", e + ".txt;" + E + ".txt;e.txt;E.TXT", {},
       {"Soft\\" + e + ".txt", "Soft\\" + E + ".txt", "Soft\\E.TXT"}},
      {"other local folders", "a.dll|one;A.DLL|two", {}, {"Soft\\a.dll|one", "Soft\\A.DLL|two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = test::ParseXml("<C><Packages><Main><Path>Soft\\</Path><Files>" + c.files +
                                    "</Files></Main></Packages><Softwares><P><Files><Package>Main</Package></Files>"
                                    "</P></Softwares></C>");
    Listing listing;
    for (const std::string& name : c.listed) listing.Lines["Soft\\*.txt"].push_back(Line(name, 1, 1));
    const pugi::xml_node root = doc.document_element();
    const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("P"), dir, listing.Lister());
    ASSERT_TRUE(request) << request.error().Message();
    EXPECT_EQ(request->FileList, c.fileList);
    EXPECT_TRUE(request->Refused.empty()) << request->Refused.front();
  }
}

// A file of the previous installation is obsolete unless the new product
// places it again, in whatever letter case of A to Z (plain entries and
// listed names alike); letters beyond A to Z keep their case.
TEST(InstallRequest, AFilePlacedAgainInAnyLetterCaseIsNotObsolete) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  const std::string e = "\xC3\xA9", E = "\xC3\x89";
  const auto previous = test::ParseXml("<C><Softwares><P><Version>1</Version></P></Softwares></C>");
  TPlacedList placed;
  placed.Present = true;
  for (const std::string& path : {std::string("bin\\a.dll"), std::string("BIN\\b.dll"), e + ".txt",
                                  std::string("c.txt"), std::string("Data\\d.txt")}) {
    placed.Files.push_back({path, -1, {}, false});
    const std::string local = LocalPathOf(path, dir);
    std::filesystem::create_directories(test::FsPath(ExtractFilePath(local)));
    test::WriteFile(local, "x");
  }
  test::WriteFile(dir + kUninstallRecordName,
                  UninstallRecordBytes("UTF-8", previous.document_element(),
                                       previous.document_element().child("Softwares").child("P"), &placed));
  const auto doc = test::ParseXml("<C><Packages><Main><Path>Soft\\</Path><Files>A.DLL|Bin;B.DLL|bin;" + E +
                                  ".txt;*.txt|DATA</Files></Main></Packages><Softwares><P><Files><Package>Main"
                                  "</Package></Files></P></Softwares></C>");
  Listing listing;
  listing.Lines["Soft\\*.txt"] = {Line("D.TXT", 1, 1)};
  const pugi::xml_node root = doc.document_element();
  const auto request = BuildInstallRequest(kLookup, root, root.child("Softwares").child("P"), dir, listing.Lister());
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->ObsoleteList, (std::vector<std::string>{e + ".txt", "c.txt"}));
}

// The entries of an older record that name one file in two letter cases of
// A to Z own it once, under the spelling met first.
TEST(InstallRequest, AnOlderRecordOwnsAFileOnceInAnyLetterCase) {
  TempDir tmp;
  const std::string dir = tmp.Path("App") + kPathDelim;
  std::filesystem::create_directories(test::FsPath(dir));
  // Two files natively; one under Windows, where the second name is the first file's.
  for (const char* name : {"dup.txt", "DUP.TXT", "other.txt"}) test::WriteFile(dir + name, "x");
  const auto previous = test::ParseXml(R"(<C><Packages><Old><Path>Soft\</Path><Files>dup.txt;DUP.TXT;*.txt</Files>
      </Old></Packages><Softwares><P><Version>1</Version><Files><Package>Old</Package></Files></P></Softwares></C>)");
  test::WriteFile(dir + kUninstallRecordName,
                  UninstallRecordBytes("UTF-8", previous.document_element(),
                                       previous.document_element().child("Softwares").child("P")));
  const Expected<TUninstallRecord> record = LoadUninstallRecord(dir + kUninstallRecordName);
  ASSERT_TRUE(record) << record.error().Message();
  std::vector<std::string> owned;
  for (const TPlacedFile& f : OwnedFiles(kLookup, *record, dir)) owned.push_back(f.Path);
  EXPECT_EQ(owned, (std::vector<std::string>{"dup.txt", "other.txt"}));
}
