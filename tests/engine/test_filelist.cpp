// The product file list: list values, packages, entry paths, the expansion
// of %NAME% words, the files a list has on disk, and the names a listing
// may return.
#include <gtest/gtest.h>

#include <map>

#include "filelist.h"
#include "localpath.h"
#include "testutil.h"
#include "xmlutil.h"
#include "vexl/fileutil.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

const setup::TCatalogueLookup kLookup(1033, false);

EnvironmentLookup Env(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(ReadNodeList, SeparatorsLineBreaksAndEmptyItems) {
  const auto doc = test::ParseXml("<r><A>a;b;c</A><B>a\nb\r\nc</B><C>a;;;b</C><D>a;b;</D><E>;a</E><F/>"
                         "<G>a\r\rb</G><H>  one  </H><I>;</I></r>");
  const pugi::xml_node r = doc.document_element();
  struct Case {
    const char* path;
    std::vector<std::string> items;
  } cases[] = {
      {"A", {"a", "b", "c"}},
      {"B", {"a", "b", "c"}},          // three lines give what ";" gives
      {"C", {"a", "b"}},               // runs of separators count as one
      {"D", {"a", "b", ""}},           // trailing separator: an empty last item
      {"E", {"", "a"}},
      {"F", {}},                       // empty text: no item
      {"G", {"a", "b"}},
      {"H", {"one"}},                  // the value is trimmed
      {"I", {"", ""}},
      {"Missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReadNodeList(kLookup, r, c.path), c.items);
  }
}

// A run of separators counts as one however long it is and whatever it
// mixes (";", CR LF, CR, LF); a run at either end gives one empty item
// there. Set as the element's text, as no XML parser would leave it.
TEST(ReadNodeList, RunsOfSeparatorsOfAnyLengthAndMix) {
  const std::string many(20000, ';');
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"every kind in one run", "a;\r\n;;\n\r;b", {"a", "b"}},
      {"line breaks only", "a\r\n\r\n\r\nb\r\rc\n\nd", {"a", "b", "c", "d"}},
      {"long runs of each kind", "a" + many + "b" + std::string(20000, '\n') + "c" + std::string(20000, '\r') + "d",
       {"a", "b", "c", "d"}},
      {"long runs at both ends", many + "a" + many, {"", "a", ""}},
      {"nothing but separators", many + "\r\n" + many, {"", ""}},
      {"blanks and tabs inside an item are the item's", "a b\r\n;c\td", {"a b", "c\td"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    doc.append_child("r").append_child("L").text().set(c.text.c_str());
    EXPECT_EQ(ReadNodeList(kLookup, doc.document_element(), "L"), c.items);
  }
}

TEST(LoadPackageFiles, JoinsFoldersWithoutSeparatorsThenNeeds) {
  const auto doc = test::ParseXml(R"(<Catalogue>
    <Packages>
      <Tools><Path>Bin\Tools\|Tools</Path><Files>a.exe;b.dll|Lib</Files></Tools>
      <Data><Path>Data\</Path><Files>x.dat
y.dat|Sub\</Files></Data>
      <Bare><Files>r.txt</Files></Bare>
      <Wide><Path>W\|L|ignored</Path><Files>w.txt|S|ignored</Files></Wide>
    </Packages>
    <Softwares><P><Files><Package>Tools;Data;Bare;Missing;Wide</Package><Needs>Sys\n.dll|%WINDIR%;</Needs></Files></P>
    <Empty/></Softwares></Catalogue>)");
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node product = root.child("Softwares").child("P");
  const std::vector<std::string> expected = {
      "Bin\\Tools\\a.exe|Tools", "Bin\\Tools\\b.dll|ToolsLib",  // local folders joined as they are
      "Data\\x.dat",             "Data\\y.dat|Sub\\",
      "r.txt",                   "W\\w.txt|LS",
      "Sys\\n.dll|%WINDIR%",     "",                            // a trailing ";" in Needs: an empty entry
  };
  EXPECT_EQ(LoadPackageFiles(kLookup, root, product), expected);
  EXPECT_TRUE(LoadPackageFiles(kLookup, root, root.child("Softwares").child("Empty")).empty());
  EXPECT_TRUE(LoadPackageFiles(kLookup, root, pugi::xml_node()).empty());
}

TEST(EntryPaths, LocalPathRemotePathAndFolder) {
  struct Case {
    const char* entry;
    const char* local;
    const char* remote;
  } cases[] = {
      {"Soft\\App\\bin\\app.exe|bin", "bin\\app.exe", "Soft\\App\\bin\\app.exe"},
      {"Soft\\App\\readme.txt", "readme.txt", "Soft\\App\\readme.txt"},
      {"x.dll|", "x.dll", "x.dll"},
      {"D:x.dll|sub\\", "sub\\x.dll", "D:x.dll"},
      {"a\\b.txt|one|two", "one\\b.txt", "a\\b.txt"},
      {"", "", ""},
      {"Plugins\\*.dll|Plugins", "Plugins\\*.dll", "Plugins\\*.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(EntryLocalPath(c.entry), c.local);
    EXPECT_EQ(EntryRemotePath(c.entry), c.remote);
  }
  EXPECT_EQ(EntryFolder("Plugins\\*.dll"), "Plugins\\");
  EXPECT_EQ(EntryFolder("C:x"), "C:");
  EXPECT_EQ(EntryFolder("x"), "");
}

TEST(ExpandPath, WordsListsAndTheBase) {
  TempDir tmp;
  const std::string base = tmp.Path() + kPathDelim;
  const std::string root = tmp.Path("Windows");  // a path that names its own root on every platform
  const EnvironmentLookup env = Env({{"WINDIR", root}, {"PATH", "a;b"}, {"EMPTY", ""}, {"SUB", "Sub"}, {"P", "%"}});
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"bin\\app.exe", base + LocalPath("bin\\app.exe")},
      {"%WINDIR%\\x.dll", root + LocalPath("\\x.dll")},               // rooted: no base in front
      {"%PATH%\\x", base + LocalPath("%PATH%\\x")},                     // a list stays as written
      {"a%b", base + "a%b"},                                            // one mark
      {"%UNSET%\\x", base + LocalPath("%UNSET%\\x")},
      {"%EMPTY%x", base + "%EMPTY%x"},
      {"%SUB%\\%SUB%", base + LocalPath("Sub\\Sub")},
      {"%%SUB%", base + "%%SUB%"},                                      // an empty name: the pair stays, the scan goes on behind it
      {"%P%SUB%", base + "%SUB%"},                                      // a value's own mark is not read again
      {"", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExpandPath(c.path, base, env), c.expected);
  }
}

TEST(ExpandPath, ReadsTheRealEnvironment) {
  const std::optional<std::string> path = EnvironmentValue("PATH");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(EnvironmentValue("VEXL_SURELY_NOT_SET_4711").has_value());
  EXPECT_EQ(ExpandPath("%VEXL_SURELY_NOT_SET_4711%", "B"), LocalPath("B%VEXL_SURELY_NOT_SET_4711%"));
}

TEST(CollectInstalledFiles, PlainEntriesAndWildcardsOnDisk) {
  TempDir tmp;
  const std::string base = tmp.Path() + kPathDelim;
  std::filesystem::create_directories(test::FsPath(tmp.Path("Plugins")));
  std::filesystem::create_directories(test::FsPath(tmp.Path("Plugins/folder.dll")));
  test::WriteFile(tmp.Path("Plugins/a.dll"), "a");
  test::WriteFile(tmp.Path("Plugins/B.DLL"), "b");
  test::WriteFile(tmp.Path("Plugins/c.txt"), "c");
  test::WriteFile(tmp.Path("app.exe"), "x");
  const std::vector<std::string> list = {"Soft\\app.exe", "Soft\\missing.exe", "Remote\\*.dll|Plugins", "Nothing\\*.x|None"};
  const std::vector<std::string> expected = {"app.exe", "Plugins\\B.DLL", "Plugins\\a.dll"};
  EXPECT_EQ(CollectInstalledFiles(list, base), expected);
}

TEST(CheckListingName, ANameIsNotAPath) {
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"a.dll", true},          {"read me.txt", true}, {"..a", true},        {"a..b", true},
      {"..", false},            {".", false},          {"", false},          {"..\\evil.dll", false},
      {"sub\\a.dll", false},    {"sub/a.dll", false},  {"C:evil.dll", false}, {"a.dll:stream", false},
      {"\\\\host\\x", false},   {"*.dll", false},      {"a?.dll", false},    {"a|b", false},
      {"a\nb", false},          {"...", false},        {"a.", false},        {"a ", false},
      // "%" would expand: %SystemRoot%evil.dll is C:\Windowsevil.dll.
      {"%SystemRoot%evil.dll", false}, {"100%.txt", false},
      // Windows' device names, with or without an extension, any letter case.
      {"CON", false},           {"nul.txt", false},    {"Aux.tar.gz", false}, {"PRN .txt", false},
      {"COM1", false},          {"lpt9.log", false},   {"COM0", true},       {"COM10", true},
      {"CONSOLE.txt", true},    {"NULL", true},        {"aux_", true},       {"LPT", true},
      // COM and LPT with a superscript one, two or three (U+00B9, U+00B2,
      // U+00B3), which Windows takes for the digits; other superscripts not.
      {"COM\xC2\xB9", false},   {"com\xC2\xB2.txt", false}, {"Lpt\xC2\xB3 .log", false}, {"LPT\xC2\xB9", false},
      {"LPT\xC2\xB2", false},   {"COM\xC2\xB3", false},   {"COM\xE2\x81\xB4", true}, {"COM\xC2\xB9\xC2\xB9", true},
      {"COM\xC2", true},        {"LPT\xC2\xB0", true},
      // The console's input and output buffers.
      {"CONIN$", false},        {"conout$", false},    {"CoNiN$.txt", false}, {"CONOUT$ .log", false},
      {"CONIN", true},          {"CONOUT$$", true},    {"CONIN$x", true},    {"XCONOUT$", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = CheckListingName(c.name);
    EXPECT_EQ(e.ok(), c.accepted) << e.Message();
    if (!c.accepted) {
      EXPECT_NE(e.Message().find("not a plain file name"), std::string::npos) << e.Message();
    }
  }
}
