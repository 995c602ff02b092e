// What a product registers, read from its catalogue element as data: the
// uninstall entry's values, registry values with their placeholders,
// shortcuts, services, and the rules of the run-as-administrator flag and
// of a service's program.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "filelist.h"
#include "processes.h"
#include "registration.h"

using namespace vexl;
using namespace vexl::engine;

namespace {

// Several registry items are there to be dropped: the HKCR root, the REG_BINARY type, an empty
// value name and an empty key path. Roots and types come in short and long forms and in mixed
// case. Link1 has two captions, Link3 has a caption that is a path, and one service has no name.
const char kProduct[] = R"(<Product>
  <Description><T lang="0">Sample Product</T><T lang="1031">Beispielprodukt</T></Description>
  <Version>2.1.0</Version>
  <Architecture>x64</Architecture>
  <Uninstall>SampleProduct</Uninstall>
  <Icon>bin\app.exe</Icon>
  <Publisher>Sample Maker</Publisher>
  <Registrys>
    <Item><Root>hkcu</Root><Path>Software\Sample</Path><Key>Home</Key><Type>reg_sz</Type><Value>%Path%\bin</Value></Item>
    <Item><Root>HKEY_LOCAL_MACHINE</Root><Path>Software\Sample</Path><Key>Number</Key><Type>REG_DWORD</Type><Value>42</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key>NotANumber</Key><Type>REG_DWORD</Type><Value>abc</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key>Percent</Key><Type>REG_DWORD</Type><Value>%Version%</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key>Minus</Key><Type>REG_DWORD</Type><Value>-1</Value></Item>
    <Item><Root>HKCR</Root><Path>Software\Sample</Path><Key>Classes</Key><Type>REG_SZ</Type><Value>x</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key>Binary</Key><Type>REG_BINARY</Type><Value>00</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key></Key><Type>REG_SZ</Type><Value>no name</Value></Item>
    <Item><Root>HKLM</Root><Path></Path><Key>NoPath</Key><Type>REG_SZ</Type><Value>no key</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key>All</Key><Type>REG_SZ</Type><Value>%HOST%|%description%|%VERSION%|%path%\x</Value></Item>
    <Item><Root>HKLM</Root><Path>Software\Sample</Path><Key>Plain</Key><Type>REG_SZ</Type><Value>a\\b</Value></Item>
  </Registrys>
  <Shortcuts>
    <Link1><Link>bin\app.exe</Link><Caption><T lang="1033">Sample App</T><T lang="0">Neutral App</T></Caption><Admin>0</Admin><Desktop>1</Desktop></Link1>
    <Link2><Link>bin\tool.exe</Link><Caption><T lang="0">Sample Tool</T></Caption><Admin>1</Admin><Desktop>0</Desktop></Link2>
    <Link3><Link>bin\app.exe</Link><Caption><T lang="0">..\..\Startup\evil</T></Caption><Admin>0</Admin><Desktop>0</Desktop></Link3>
  </Shortcuts>
  <Services>
    <Service><Name>SampleService</Name><File>bin\SampleService.exe</File></Service>
    <Service><Name></Name><File>bin\nameless.exe</File></Service>
  </Services>
</Product>)";

// The install folder is what %Path% expands to and what link targets are joined to. Host is the
// text that %Host% expands to.
TRegistrationSource Source() {
  TRegistrationSource s;
  s.InstallDir = "C:\\Program Files\\Sample\\";
  s.StartFolder = "Sample";
  s.StartFolderShown = true;
  s.Host = "127.0.0.1:6950";
  s.ProgramsDir = "C:\\ProgramData\\Start Menu\\Programs\\";
  s.DesktopDir = "C:\\Users\\Public\\Desktop\\";
  return s;
}

// The document is a member so that the product node stays valid for as long as the Catalogue
// lives.
struct Catalogue {
  pugi::xml_document doc;
  pugi::xml_node product;
  explicit Catalogue(const char* text = kProduct) {
    EXPECT_TRUE(doc.load_string(text));
    product = doc.document_element();
  }
};

}  // namespace

TEST(Registration, RegistryValuesWithPlaceholdersAndSkippedItems) {
  Catalogue c;
  // The second argument decides Win64, as the end of this test shows.
  const setup::TCatalogueLookup lookup(1033, true);
  // Items are read in catalogue order, and only those kept appear in Values.
  const TRegistration r = ReadRegistration(lookup, c.product, Source());
  using R = RegistryRoot;
  using T = RegistryType;
  // Seven of the eleven items are kept. "hkcu", "HKEY_LOCAL_MACHINE" and "reg_sz" are accepted
  // beside the short upper-case forms. "abc" parses to 0, and "-1" wraps to 0xFFFFFFFF in 32 bits.
  const std::vector<TRegistryValue> want = {
      // The doubled backslash after the replacement becomes one.
      {R::CurrentUser, "Software\\Sample", "Home", T::String, "C:\\Program Files\\Sample\\bin", 0},
      {R::LocalMachine, "Software\\Sample", "Number", T::Number, "", 42},
      {R::LocalMachine, "Software\\Sample", "NotANumber", T::Number, "", 0},
      {R::LocalMachine, "Software\\Sample", "Percent", T::Number, "", 0},  // no placeholders in numbers
      {R::LocalMachine, "Software\\Sample", "Minus", T::Number, "", 0xFFFFFFFFu},
      {R::LocalMachine, "Software\\Sample", "All", T::String,
       "127.0.0.1:6950|Sample Product|2.1.0|C:\\Program Files\\Sample\\x", 0},
      // Without "%" the text stays as it is, doubled backslashes included.
      {R::LocalMachine, "Software\\Sample", "Plain", T::String, "a\\\\b", 0},
  };
  // The sizes are checked first so that the loop below never indexes past the end of Values.
  ASSERT_EQ(r.Values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(r.Values[i], want[i]);
  }
  // Architecture says x64 in both reads; the flag follows the lookup alone.
  EXPECT_TRUE(r.Win64);
  EXPECT_FALSE(ReadRegistration(setup::TCatalogueLookup(1033, false), c.product, Source()).Win64);
}

// Placeholder names match in any case, and unknown ones stay as they are. Backslash pairs are
// folded only in text that contains "%". Traced: "%Path%\bin" gives "D:\App\" followed by "\bin",
// and the doubled backslash folds to give "D:\App\bin". "%path%%PATH%" folds nothing, because no
// backslashes end up adjacent.
TEST(Registration, PlaceholderAndBackslashRules) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"%Path%\\bin", "D:\\App\\bin"},
      {"%path%%PATH%", "D:\\App\\D:\\App\\"},
      {"%Unknown%\\\\x", "%Unknown%\\x"},
      {"no marks\\\\x", "no marks\\\\x"},
      {"%Host%\\\\\\x", "h:1\\\\x"},  // three backslashes: one pair made one, the third kept
      {"%Version%", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ApplyPlaceholders(c.value, "h:1", "D:\\App\\", "Desc", "1.0"), c.want);
  }
}

// The start folder is the Programs folder with StartFolder appended, and no final separator.
TEST(Registration, ShortcutsServicesAndRefusedCaptions) {
  Catalogue c;
  const TRegistration r = ReadRegistration(setup::TCatalogueLookup(1033, true), c.product, Source());
  EXPECT_EQ(r.ShortcutFolder, "C:\\ProgramData\\Start Menu\\Programs\\Sample");
  ASSERT_EQ(r.Shortcuts.size(), 2u);
  // The target is the install folder joined with Link, and its own folder, with a separator, is
  // the second field. Desktop 1 adds a desktop link beside the start folder link. The 1033 caption
  // wins over lang 0.
  EXPECT_EQ(r.Shortcuts[0], (TShortcut{"C:\\Program Files\\Sample\\bin\\app.exe", "C:\\Program Files\\Sample\\bin\\",
                                       {"C:\\ProgramData\\Start Menu\\Programs\\Sample\\Sample App.lnk",
                                        "C:\\Users\\Public\\Desktop\\Sample App.lnk"},
                                       false}));
  // Link2 has Desktop 0, so it gets only the start folder link.
  EXPECT_EQ(r.Shortcuts[1].LinkFiles,
            std::vector<std::string>{"C:\\ProgramData\\Start Menu\\Programs\\Sample\\Sample Tool.lnk"});
  EXPECT_TRUE(r.Shortcuts[1].Admin);
  // A caption that is a path would put a link outside its folder.
  ASSERT_EQ(r.Refused.size(), 1u);
  // The refusal message quotes the caption, and Link3 produces no shortcut at all.
  EXPECT_NE(r.Refused[0].find("..\\..\\Startup\\evil"), std::string::npos) << r.Refused[0];

  // An empty shortcut folder puts the links in the Programs folder itself.
  TRegistrationSource s = Source();
  // The folder name is cleared, but StartFolderShown stays true.
  s.StartFolder.clear();
  const TRegistration flat = ReadRegistration(setup::TCatalogueLookup(1033, true), c.product, s);
  EXPECT_EQ(flat.Shortcuts[0].LinkFiles[0], "C:\\ProgramData\\Start Menu\\Programs\\Sample App.lnk");

  // The service with an empty Name is left out.
  ASSERT_EQ(r.Services.size(), 1u);
  EXPECT_EQ(r.Services[0].Name, "SampleService");
  // The program is expanded against the install folder as file entries are.
  EXPECT_EQ(r.Services[0].File, ExpandPath("bin\\SampleService.exe", "C:\\Program Files\\Sample\\"));
}

TEST(Registration, UninstallEntryValuesInOrder) {
  Catalogue c;
  TRegistration r = ReadRegistration(setup::TCatalogueLookup(1033, true), c.product, Source());
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\SampleProduct";
  // Size is given in bytes; it reaches the entry as KiB, so 10000 bytes becomes 9.
  std::vector<TRegistryValue> values = UninstallEntryValues(r.Entry, 10000);
  std::vector<std::string> names;
  for (const auto& v : values) {
    EXPECT_EQ(v.Key, key);
    EXPECT_EQ(v.Root, RegistryRoot::LocalMachine);
    names.push_back(v.Name);
  }
  // Every value goes under the same LocalMachine key, which is named after the Uninstall element's
  // text, and always in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "DisplayIcon", "EstimatedSize",
                                             "Publisher", "InstallPath", "StartFolder", "UninstallString"}));
  // Description has no 1033 text, so the lookup falls back to lang 0.
  EXPECT_EQ(values[0].Text, "Sample Product");
  EXPECT_EQ(values[1].Text, "2.1.0");
  // The icon is the install folder joined with Icon.
  EXPECT_EQ(values[2].Text, "C:\\Program Files\\Sample\\bin\\app.exe");
  EXPECT_EQ(values[3].Type, RegistryType::Number);
  EXPECT_EQ(values[3].Number, 9u);  // 10,000 bytes
  EXPECT_EQ(values[4].Text, "Sample Maker");
  EXPECT_EQ(values[5].Text, "C:\\Program Files\\Sample\\");
  EXPECT_EQ(values[6].Text, "Sample");
  EXPECT_EQ(values[7].Text, "\"C:\\Program Files\\Sample\\Uninstall.exe\"");  // quoted: the folder has a blank

  struct Size {
    std::int64_t bytes;
    std::uint32_t kib;
  } sizes[] = {{0, 0}, {1023, 0}, {1024, 1}, {std::int64_t(3) << 30, 3u << 20}, {std::int64_t(1) << 45, 0xFFFFFFFFu}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.bytes);
    EXPECT_EQ(UninstallEntryValues(r.Entry, s.bytes)[3].Number, s.kib);
  }

  // No shortcut folder shown, or an empty one: no "StartFolder".
  TRegistrationSource hidden = Source();
  // StartFolder keeps its text here; hiding the folder alone drops the value.
  hidden.StartFolderShown = false;
  for (const auto& v : UninstallEntryValues(ReadRegistration(setup::TCatalogueLookup(1033, true), c.product, hidden).Entry, 1))
    EXPECT_NE(v.Name, "StartFolder");
  // No "Uninstall" element: no entry; no "Icon": the install folder.
  Catalogue bare("<Product><Version>1</Version></Product>");
  const TRegistration b = ReadRegistration(setup::TCatalogueLookup(1033, true), bare.product, Source());
  // With no Uninstall element there is no key to write under, so no values are produced.
  EXPECT_TRUE(UninstallEntryValues(b.Entry, 1).empty());
  // The install folder itself is used as the icon, with its final separator.
  EXPECT_EQ(b.Entry.DisplayIcon, "C:\\Program Files\\Sample\\");
}

TEST(Registration, RunAsAdminLayersServiceProgramAndHelpViewer) {
  // With no existing layers, the value is just the flag after "~".
  EXPECT_EQ(RunAsAdminLayers(std::nullopt), "~ RUNASADMIN");
  EXPECT_EQ(RunAsAdminLayers("~ HIGHDPIAWARE"), "~ HIGHDPIAWARE RUNASADMIN");
  // A flag already present, in any case, gives nullopt. RUNASADMINX does not count, because the
  // match is on the whole word.
  EXPECT_EQ(RunAsAdminLayers("~ runasadmin"), std::nullopt);
  EXPECT_EQ(RunAsAdminLayers("~ RUNASADMINX"), "~ RUNASADMINX RUNASADMIN");
  // Only names ending in ".exe", in any case, want the flag; a bare "exe" with no dot does not.
  EXPECT_TRUE(WantsRunAsAdmin("C:\\App\\X.EXE"));
  EXPECT_FALSE(WantsRunAsAdmin("C:\\App\\x.dll"));
  EXPECT_FALSE(WantsRunAsAdmin("C:\\App\\exe"));

  // A quoted command line gives the text between the quotes, and its arguments are dropped. An
  // opening quote with no closing one gives the rest of the text.
  EXPECT_EQ(ServiceProgramOf("\"C:\\Program Files\\S\\svc.exe\" /run"), "C:\\Program Files\\S\\svc.exe");
  EXPECT_EQ(ServiceProgramOf("C:\\S\\svc.exe"), "C:\\S\\svc.exe");
  EXPECT_EQ(ServiceProgramOf("\"C:\\S\\svc.exe"), "C:\\S\\svc.exe");

  // A .chm file in any case maps to hh.exe in the given folder, with a separator added only when
  // that folder lacks one. Any other file is returned as it is.
  EXPECT_EQ(HolderProgramOf("D:\\Docs\\Help.CHM", "C:\\Windows"), "C:\\Windows\\hh.exe");
  EXPECT_EQ(HolderProgramOf("D:\\Docs\\Help.chm", "C:\\Windows\\"), "C:\\Windows\\hh.exe");
  EXPECT_EQ(HolderProgramOf("D:\\App\\app.exe", "C:\\Windows"), "D:\\App\\app.exe");
}
