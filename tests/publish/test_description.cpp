// A product's description as data: read, written into the catalogue and
// read back by the installer's own readers (the product list's caption,
// the registration, the file list, the update rule, the captions); what
// cannot be used refused with its file and line, by the installer's rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "catalogueedit.h"
#include "description.h"
#include "filelist.h"
#include "install.h"
#include "localpath.h"
#include "publishplan.h"
#include "registration.h"
#include "testutil.h"
#include "version.h"

using namespace vexl;
using namespace vexl::publish;

namespace {

// Every item a description holds.
const char* const kFull =
    "# Notepad Plus, as a maker describes it\n"
    "[product]\n"
    "name = Notepad Plus Demo\n"  // 3
    "name[1031] = Notizblock Plus Demo\n"
    "version = 1.2.0\n"
    "publisher = Maker Ltd\n"
    "uninstall-key = MakerNotepadPlus\n"
    "install-folder = %ProgramPath%\\Maker\\Notepad Plus\n"
    "start-menu-folder = Maker\\Notepad Plus\n"
    "start-menu-folder[1031] = Maker\\Notizblock Plus\n"  // 10
    "icon = bin\\notepad.exe,1\n"
    "architecture = x64\n"
    "allow-downgrade = yes\n"
    "sessions = 8\n"
    "scope = machine\n"
    "extra-file = Shared\\Runtime\\runtime.dll|bin\n"
    "refresh-file = Shared\\Fonts\\*.ttf|fonts\n"
    "\n"
    "[shortcut]\n"
    "target = bin\\notepad.exe\n"  // 20
    "caption = Notepad Plus\n"
    "caption[1031] = Notizblock Plus\n"
    "desktop = yes\n"
    "admin = yes\n"
    "[shortcut]\n"
    "target = readme.txt\n"
    "caption = Read me\n"
    "[registry]\n"
    "root = HKLM\n"
    "key = Software\\Maker\\Notepad Plus\n"  // 30
    "name = Home\n"
    "type = string\n"
    "value = %Path%\n"
    "[registry]\n"
    "root = HKEY_CURRENT_USER\n"
    "key = Software\\Maker\\Notepad Plus\n"
    "name = Runs\n"
    "type = number\n"
    "value = 4294967295\n"
    "[service]\n"  // 40
    "name = NotepadPlusSync\n"
    "program = svc\\sync.exe\n"
    "[captions]\n"
    "title = Maker Setup\n"
    "select = Select product and version\n"
    "install-folder = Install folder\n"
    "failed = went wrong\n"
    "[captions]\n"
    "language = 1031\n"
    "word-space = yes\n"  // 50
    "title = Maker Installation\n"
    "download = Herunterladen\n"
    "[captions]\n"
    "language = 1041\n"
    "word-space = no\n"
    "title = Maker Setup (ja)\n";

// The file name handed to ParseDescription with every text; the tests expect each refusal's
// message to begin with it, followed by ":LINE:" where a line is known, as in
// "prod/vexl-product.ini:2: name = Notepad Plus Demo".
const char* const kFile = "prod/vexl-product.ini";

// Parses a description that the test expects to be taken. A refusal is recorded as a non-fatal
// failure carrying the parser's message, and an empty description comes back so the calling test
// can run to its end.
ProductDescription Parse(const std::string& text) {
  Expected<ProductDescription> d = ParseDescription(text, kFile);
  // EXPECT rather than ASSERT, because an ASSERT cannot return a value from a helper that is not
  // void.
  EXPECT_TRUE(d) << d.error().Message();
  // Moves the description out of the Expected. On a refusal it returns a default one, which later
  // checks then report as wrong values.
  return d ? std::move(*d) : ProductDescription{};
}

// The product layout publish makes of the description and these files.
ProductLayout LayoutOf(const ProductDescription& d, const std::vector<std::string>& files) {
  // Mirrors what publish makes of a description: the product is the catalogue element, not the
  // display name.
  ProductLayout layout;
  layout.Name = d.Element;
  layout.Version = d.Version.Text;
  // One package named like the element, sent to "Setup\\<element>\\"; for "Notepad Plus Demo" that
  // is "Setup\\NotepadPlusDemo\\". The two empty braces leave the package's other lists empty.
  PackageLayout package{d.Element, "Setup\\" + d.Element + "\\", {}, {}};
  // Each file's bytes are its own name, as in the catalogue test, so its content folder is the
  // first 16 hex digits of the SHA-256 of that name.
  for (const std::string& f : files) package.Files.push_back(MakePackageFile(package.RemoteFolder, f, f));
  layout.Packages.push_back(package);
  // With Described set, UpdateCatalogue writes the description's items (shortcuts, registry,
  // services, captions), not just version and packages.
  layout.Described = d;
  return layout;
}

// The files the product places: kFull's first shortcut and icon point at bin\\notepad.exe, the
// second shortcut at readme.txt, and the service at svc\\sync.exe.
const std::vector<std::string> kFiles = {"bin\\notepad.exe", "readme.txt", "svc\\sync.exe"};

// A Program Files folder of the system the tests run on.
#ifdef _WIN32
const char* const kProgramDir = "C:\\Program Files\\";
#else
// Only the install folder row uses this, and it compares two resolutions against the same base, so
// any absolute folder serves.
const char* const kProgramDir = "/programs/";
#endif

}  // namespace

// Written into a catalogue, each item reads back through the installer's
// own readers as the description says it, in each language.
TEST(Description, TheInstallerReadsWhatItSays) {
  // kFull has no "element =" key, so the element comes from the name with its blanks dropped, and
  // ElementDerived records that.
  const ProductDescription d = Parse(kFull);
  EXPECT_EQ(d.Element, "NotepadPlusDemo");
  EXPECT_TRUE(d.ElementDerived);
  pugi::xml_document doc;
  // A served catalogue that already holds another product, "Other" at 3.1, and a top-level
  // Caption; both must survive the edit.
  ASSERT_TRUE(doc.load_string(test::kServedCatalogue));
  ASSERT_TRUE(UpdateCatalogue(doc, LayoutOf(d, kFiles)).ok());
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node product = root.child("Softwares").child("NotepadPlusDemo");
  ASSERT_TRUE(product);
  EXPECT_STREQ(root.child("Softwares").child("Other").child_value("Version"), "3.1") << "the other product stays";
  EXPECT_STREQ(root.child_value("Caption"), "Our Products");

  // One lookup per language the description uses: 1033 has only the untagged texts, 1031 has its
  // own names and captions, and 1041 has captions only.
  const setup::TCatalogueLookup english(1033, true), german(1031, true), japanese(1041, true);
  // The installer's side of an install. The first field is the install folder that %Path% and
  // relative targets resolve against. The fifth and sixth are the Programs and desktop folders
  // that link files go into, and the second is the Start-menu folder below Programs. The shortcut
  // rows expect "C:\\Programs\\Maker\\Notepad Plus\\…", so links take this field rather than the
  // catalogue's German StartFolder.
  const engine::TRegistrationSource source{"C:\\Program Files\\Maker\\Notepad Plus\\",
                                           "Maker\\Notepad Plus",
                                           true,
                                           "files.example:695",
                                           "C:\\Programs\\",
                                           "C:\\Desktop\\"};
  // Read through the German lookup, the uninstall entry's display name and the link captions take
  // the [1031] texts ("Notizblock Plus Demo", "Notizblock Plus.lnk"). Items without a German text,
  // such as publisher, read the same in every language.
  const engine::TRegistration reg = engine::ReadRegistration(german, product, source);
  // Each row pairs a value read back by an installer reader with what kFull says. The product
  // caption is name, " V", version and the architecture in parentheses. %Path% in the string
  // registry value becomes the source's install folder. The file list counts the three package
  // files plus the extra file, which comes last. allow-downgrade lands in "Reducel", which lets
  // ChooseUpdate replace an installed 9.0 with the published 1.2.0.
  const struct {
    const char* What;
    std::string Read, Said;
  } rows[] = {
      {"the product list, English", setup::ProductCaption(english, product), "Notepad Plus Demo V1.2.0 (x64)"},
      {"the product list, German", setup::ProductCaption(german, product), "Notizblock Plus Demo V1.2.0 (x64)"},
      {"the install folder edit", english.GetNodeValue(product, "InstallPath", false),
       "%ProgramPath%\\Maker\\Notepad Plus"},
      {"the install folder",
       engine::ResolveInstallDir(english.GetNodeValue(product, "InstallPath", false), kProgramDir),
       engine::ResolveInstallDir("Maker\\Notepad Plus", kProgramDir)},
      {"the Start-menu folder edit, English", english.GetNodeValue(product, "StartFolder", true),
       "Maker\\Notepad Plus"},
      {"the Start-menu folder edit, German", german.GetNodeValue(product, "StartFolder", true),
       "Maker\\Notizblock Plus"},
      {"a 64-bit product", std::to_string(english.IsWin64Target(english.GetNodeValue(product, "Architecture", false))),
       "1"},
      {"the sessions",
       std::to_string(engine::SessionCount(english.GetNodeValue(product, "Sessions", false)).value_or(0)), "8"},
      {"the uninstall entry's key", reg.Entry.Key, "MakerNotepadPlus"},
      {"the uninstall entry's name", reg.Entry.DisplayName, "Notizblock Plus Demo"},
      {"the uninstall entry's version", reg.Entry.DisplayVersion, "1.2.0"},
      {"the uninstall entry's publisher", reg.Entry.Publisher, "Maker Ltd"},
      {"the uninstall entry's icon", reg.Entry.DisplayIcon,
       "C:\\Program Files\\Maker\\Notepad Plus\\bin\\notepad.exe,1"},
      {"registry values", std::to_string(reg.Values.size()), "2"},
      {"a string value", reg.Values.at(0).Key + " " + reg.Values.at(0).Name + " = " + reg.Values.at(0).Text,
       "Software\\Maker\\Notepad Plus Home = C:\\Program Files\\Maker\\Notepad Plus\\"},
      {"a number value",
       std::to_string(reg.Values.at(1).Number) +
           (reg.Values.at(1).Root == engine::RegistryRoot::CurrentUser ? " HKCU" : " HKLM"),
       "4294967295 HKCU"},
      {"shortcuts", std::to_string(reg.Shortcuts.size()), "2"},
      {"a shortcut's target", reg.Shortcuts.at(0).Target, "C:\\Program Files\\Maker\\Notepad Plus\\bin\\notepad.exe"},
      {"a shortcut's links, German", reg.Shortcuts.at(0).LinkFiles.at(0) + " " + reg.Shortcuts.at(0).LinkFiles.at(1),
       "C:\\Programs\\Maker\\Notepad Plus\\Notizblock Plus.lnk C:\\Desktop\\Notizblock Plus.lnk"},
      {"a shortcut as administrator", std::to_string(reg.Shortcuts.at(0).Admin), "1"},
      {"a plain shortcut",
       std::to_string(reg.Shortcuts.at(1).LinkFiles.size()) + std::to_string(reg.Shortcuts.at(1).Admin), "10"},
      {"services", reg.Services.size() == 1 ? reg.Services[0].Name : "none", "NotepadPlusSync"},
      {"a service's program", reg.Services.at(0).File, engine::LocalPath(source.InstallDir + "svc\\sync.exe")},
      {"nothing refused", std::to_string(reg.Refused.size()), "0"},
      {"the file list", std::to_string(engine::LoadPackageFiles(english, root, product).size()), "4"},
      {"an extra file", engine::LoadPackageFiles(english, root, product).back(), "Shared\\Runtime\\runtime.dll|bin"},
      {"the refreshed files", engine::ReadNodeList(english, product, "Files/Exists").at(0),
       "Shared\\Fonts\\*.ttf|fonts"},
      {"an older version replaces an installed one",
       std::to_string(engine::ChooseUpdate({{english.GetNodeValue(product, "Uninstall", false),
                                             english.GetNodeValue(product, "Version", false),
                                             english.GetNodeValue(product, "Reducel", false)}},
                                           "MakerNotepadPlus", "9.0")
                          .has_value()),
       "1"},
  };
  // All rows are built before this loop, so a reader that throws, such as an at() on a missing
  // shortcut, stops the test before any row is compared.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    EXPECT_EQ(row.Read, row.Said);
  }

  // The window's captions, each language from its own block; a block
  // without a text gives the installer's own default, not another
  // language's.
  const pugi::xml_node captions = root.child("Captions");
  // A caption row: the lookup for the language, the catalogue key, the installer's built-in
  // default and the text expected. The expected Select and InstallPath texts carry a colon that
  // the description's lines lack.
  const struct {
    const setup::TCatalogueLookup* Lookup;
    const char* Key;
    const char* Default;
    std::string Said;
  } captionRows[] = {
      {&english, "Title", "Online install", "Maker Setup"},
      {&english, "Select", "Select product and Version:", "Select product and version:"},
      {&english, "InstallPath", "Inistall Path:", "Install folder:"},
      {&english, "Failed", "Failed", "went wrong"},
      {&german, "Title", "Online install", "Maker Installation"},
      {&german, "Download", "Download", "Herunterladen"},
      {&german, "Failed", "Failed", "Failed"},
      {&japanese, "Title", "Online install", "Maker Setup (ja)"},
  };
  // Each language finds its own block in Captions. The German block has no "failed", so German
  // Failed must read as the default "Failed", not as the English "went wrong".
  for (const auto& row : captionRows) {
    SCOPED_TRACE(std::to_string(row.Lookup->UILanguage()) + " " + row.Key);
    // The installer's own block search; a language without a block would make the ASSERT below
    // fail.
    const pugi::xml_node block = row.Lookup->FindLanguageNode(captions, true);
    ASSERT_TRUE(block);
    EXPECT_EQ(row.Lookup->GetCaption(block, row.Key, row.Default), row.Said);
  }
  // word-space = yes gives a blank between words and "no" gives none, as the Japanese block shows.
  // The English block sets no word-space and still reads as a blank.
  EXPECT_EQ(setup::WordSpaceOf(german, german.FindLanguageNode(captions, true)), " ");
  EXPECT_EQ(setup::WordSpaceOf(japanese, japanese.FindLanguageNode(captions, true)), "");
  EXPECT_EQ(setup::WordSpaceOf(english, english.FindLanguageNode(captions, true)), " ")
      << "a block without word-space still has blanks between its words";
}

// The description is the whole product: published again without an item,
// the item leaves the catalogue; the product keeps its place among the
// others; captions change only with a description that has them.
TEST(Description, ItIsTheWholeProduct) {
  // Captions comes first, and the product comes first before "Other" and holds a Handmade child
  // that no description names. The edit must keep the positions but drop the unnamed child.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<Setup><Captions><Old lang=\"0\"><Title>Old</Title></Old></Captions><Softwares>"
      "<NotepadPlusDemo><Version>1.0</Version><Handmade>x</Handmade><Uninstall>Old</Uninstall></NotepadPlusDemo>"
      "<Other><Version>3.1</Version></Other></Softwares></Setup>"));
  std::string text = kFull;
  // Cuts kFull at its first [captions], leaving the product, shortcuts, registry and service with
  // no captions at all.
  text.resize(text.find("[captions]"));  // no captions
  ASSERT_TRUE(UpdateCatalogue(doc, LayoutOf(Parse(text), kFiles)).ok());
  const pugi::xml_node softwares = doc.child("Setup").child("Softwares");
  // The product is rewritten where it stood; being appended would put it after Other.
  EXPECT_STREQ(softwares.first_child().name(), "NotepadPlusDemo") << "in its place";
  EXPECT_STREQ(softwares.last_child().name(), "Other");
  // The description is the whole product, so a child that it does not name is removed.
  EXPECT_FALSE(softwares.first_child().child("Handmade"));
  EXPECT_STREQ(softwares.first_child().child_value("Uninstall"), "MakerNotepadPlus");
  // A description without [captions] leaves the catalogue's captions as they were.
  EXPECT_STREQ(doc.child("Setup").child("Captions").child("Old").child_value("Title"), "Old") << "captions kept";
  ASSERT_TRUE(softwares.first_child().child("Shortcuts"));

  // Without shortcuts, registry values, services, icon and the rest.
  const ProductDescription bare =
      Parse("[product]\nname = Notepad Plus Demo\nversion = 1.3\n[captions]\ntitle = New\n");
  // Publishing the bare description over the full one must strip shortcuts, registry values,
  // services, icon and the other optional items.
  ASSERT_TRUE(UpdateCatalogue(doc, LayoutOf(bare, kFiles)).ok());
  const pugi::xml_node product = softwares.first_child();
  std::vector<std::string> children;
  for (pugi::xml_node c : product.children()) children.push_back(c.name());
  // The children of a minimal product in the order they are written; any leftover from the first
  // publish would show up in this list.
  EXPECT_EQ(children, (std::vector<std::string>{"Description", "Version", "Uninstall", "InstallPath", "Files"}));
  // Without uninstall-key or install-folder, both take the element name, and "NotepadPlusDemo" is
  // also the default InstallPath.
  EXPECT_STREQ(product.child_value("Uninstall"), "NotepadPlusDemo") << "the element name by default";
  EXPECT_STREQ(product.child_value("InstallPath"), "NotepadPlusDemo");
  const pugi::xml_node captions = doc.child("Setup").child("Captions");
  EXPECT_FALSE(captions.child("Old"));
  // Captions present in the description replace all old blocks. The untagged block is written as
  // "Language" and gets WordSpace "1" though the text set no word-space.
  EXPECT_STREQ(captions.child("Language").child_value("Title"), "New");
  EXPECT_STREQ(captions.child("Language").child_value("WordSpace"), "1");
  // Captions keeps its place as the first child of Setup.
  EXPECT_EQ(std::string(doc.child("Setup").first_child().name()), "Captions") << "in its place";
}

// What cannot be used is refused with the file, the line and why. Each row
// replaces the first occurrence of a text of kFull.
TEST(Description, BadInputNamesTheFileAndTheLine) {
  // Says is a fragment of the expected message. Its ":N:" is the line in kFull after the
  // replacement, counted from 1, with kFull's "// N" marks as guides.
  struct Row {
    const char* Name;
    std::string From, To;
    std::string Says;
  };
  const Row rows[] = {
      {"unknown key", "publisher =", "publsher =", ":6: unknown key \"publsher\" in [product] (known: name, element"},
      {"unknown section", "[service]", "[services]", ":40: unknown section [services] (known: [product], [package]"},
      {"a key before any section", "# Notepad", "name = x\n#", ":1: a key before any section"},
      {"no key = value", "desktop = yes", "desktop", ":23: \"desktop\" is no \"key = value\""},
      {"a key given twice", "sessions = 8", "sessions = 8\nsessions = 9",
       ":15: sessions is given twice in this "
       "[product] (first at line 14)"},
      {"[product] twice", "[shortcut]\ntarget = readme", "[product]\n[shortcut]\ntarget = readme",
       ":25: [product] is given twice (first at line 2)"},
      {"no name", "name = Notepad Plus Demo\nname[1031] = Notizblock Plus Demo\n", "",
       ":2: [product] needs name (the product's name in the product list)"},
      {"only a language's name", "name = Notepad Plus Demo\n", "",
       ":2: [product] needs name (the product's name in the product list): a text for every other language, "
       "without [LANG]"},
      {"a shortcut without target", "target = readme.txt\n", "", ":25: [shortcut] needs target"},
      {"a registry value without type", "type = number\n", "", ":34: [registry] needs type"},
      {"a service without program", "program = svc\\sync.exe\n", "", ":40: [service] needs program"},
      {"an empty value", "publisher = Maker Ltd", "publisher =", ":6: publisher has no value"},
      {"a language that is no number", "name[1031]", "name[de]", ":4: \"name[de]\": a language is a decimal"},
      {"a language on a key without", "publisher =", "publisher[1031] =",
       ":6: publisher is one text for every "
       "language"},
      {"no [product]", "", "[shortcut]\ntarget = a.exe\ncaption = A\n", ": no [product] section"},
      {"a name that makes no element name", "name = Notepad Plus Demo", "name = ★★★",
       ":3: the name \"★★★\" makes no element name (it holds no ASCII letter or digit): give the catalogue's "
       "element name with element ="},
      {"an element name that is none", "version =", "element = 7Zip\nversion =",
       ":5: the element name \"7Zip\" is "
       "no element name"},
      {"a version with a letter", "version = 1.2.0", "version = 1.2b", ":5: the version \"1.2b\" is not numbers"},
      {"scope user", "scope = machine", "scope = user",
       ":15: scope user: the installer installs for the whole "
       "machine only so far"},
      {"a scope it does not know", "scope = machine", "scope = everyone", ":15: the scope \"everyone\" is unknown"},
      {"an architecture it does not know", "architecture = x64", "architecture = arm64",
       ":12: the architecture \"arm64\" is neither x86 nor x64"},
      {"17 sessions", "sessions = 8", "sessions = 17", ":14: sessions is a whole number from 1 to 16"},
      {"an install folder with another variable", "install-folder = %ProgramPath%", "install-folder = %APPDATA%",
       ":8: the install folder \"%APPDATA%\\Maker\\Notepad Plus\" holds \"%\": the installer replaces only "
       "%ProgramPath%"},
      {"an install folder that climbs out", "%ProgramPath%\\Maker", "%ProgramPath%\\..\\Maker",
       ":8: the install folder \"%ProgramPath%\\..\\Maker\\Notepad Plus\" cannot be a folder: it climbs out"},
      {"a Start-menu folder with a drive", "start-menu-folder = Maker", "start-menu-folder = C:\\Maker",
       ":9: the Start-menu folder \"C:\\Maker\\Notepad Plus\" is no path below the Start menu's Programs folder: it "
       "names a drive"},
      {"a language's Start-menu folder alone", "start-menu-folder = Maker\\Notepad Plus\n", "",
       ":9: start-menu-folder[1031] needs start-menu-folder for every other language"},
      {"an icon outside the install folder", "icon = bin", "icon = ..\\bin",
       ":11: the icon \"..\\bin\\notepad.exe,1\" is "
       "no file below the install folder: it climbs"},
      {"an icon index that is none", "notepad.exe,1", "notepad.exe,one",
       ":11: the icon \"bin\\notepad.exe,one\" is "
       "FILE or FILE,INDEX"},
      {"a Boolean that is none", "allow-downgrade = yes", "allow-downgrade = sometimes",
       ":13: allow-downgrade is yes or no, not \"sometimes\""},
      {"an extra file that is a list", "runtime.dll|bin", "runtime.dll;x.dll|bin",
       ":16: extra-file \"Shared\\Runtime\\runtime.dll;x.dll|bin\" holds \";\""},
      {"an extra file that names a folder", "Runtime\\runtime.dll|bin", "Runtime\\|bin",
       ":16: extra-file \"Shared\\Runtime\\|bin\" names no remote file"},
      {"a shortcut caption that is a path", "caption = Notepad Plus", "caption = Tools\\Notepad Plus",
       ":21: the shortcut caption \"Tools\\Notepad Plus\" cannot name a link file: it holds a folder separator"},
      {"a shortcut caption with a variable", "caption = Notepad Plus", "caption = %USERNAME%",
       ":21: the shortcut caption \"%USERNAME%\" cannot name a link file: it holds \"%\""},
      {"a shortcut caption that is a device", "caption = Read me", "caption = CON",
       ":27: the shortcut caption \"CON\" cannot name a link file: it is a device name of Windows"},
      {"two shortcuts with one caption", "caption = Read me", "caption = notepad plus",
       ":27: the shortcut caption \"notepad plus\" is also the shortcut's at line 21"},
      {"a shortcut target with a drive", "target = bin\\notepad.exe", "target = C:\\Windows\\notepad.exe",
       ":20: the shortcut's target \"C:\\Windows\\notepad.exe\" is no path below the install folder"},
      {"admin for a file that is no program", "admin = yes",
       "admin = yes\n[shortcut]\ntarget = readme.txt\n"
       "caption = Text\nadmin = yes",
       ":28: admin = yes marks a program to run as administrator, and the installer marks only .exe files"},
      {"a registry root it does not know", "root = HKLM", "root = HKCR",
       ":29: the registry root \"HKCR\" is neither HKLM nor HKCU"},
      {"a registry type it does not know", "type = string", "type = REG_BINARY",
       ":32: the registry type \"REG_BINARY\" is neither string (REG_SZ) nor number (REG_DWORD)"},
      {"a number that is none", "value = 4294967295", "value = 4294967296",
       ":39: a number value is a whole number from 0 to 4294967295, not \"4294967296\""},
      {"a negative number", "value = 4294967295", "value = -1", ":39: a number value is a whole number"},
      {"two registry values in one place", "root = HKEY_CURRENT_USER\nkey = Software\\Maker\\Notepad Plus\nname = Runs",
       "root = HKLM\nkey = software\\maker\\notepad plus\nname = HOME",
       ":34: the registry value HKLM\\software\\maker\\notepad plus HOME is also the one at line 28"},
      {"an empty registry key", "key = Software\\Maker\\Notepad Plus\nname = Home", "key = \\\nname = Home",
       ":30: the registry key \"\\\" names no key below the root"},
      {"a service name that is a path", "name = NotepadPlusSync", "name = Sync\\Notepad",
       ":41: the service name \"Sync\\Notepad\" is no single service name"},
      {"an uninstall key that is a path", "uninstall-key = MakerNotepadPlus", "uninstall-key = Maker\\Notepad",
       ":7: the uninstall key \"Maker\\Notepad\" is no single key name"},
      {"captions twice for one language", "language = 1041", "language = 1031",
       ":53: the captions of language 1031 are given twice (first at line 48)"},
      {"a caption key it does not know", "title = Maker Setup\n", "titel = Maker Setup\n",
       ":44: unknown key \"titel\" in [captions]"},
      {"text that is not UTF-8", "Maker Ltd", "Maker \xFF Ltd", ":6: the line is not UTF-8 text"},
      {"a control character", "Maker Ltd", "Maker\x01Ltd", ":6: publisher holds a control character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // An empty From replaces all of the text.
    std::string text = row.From.empty() ? std::string() : kFull;
    const std::size_t at = text.find(row.From);
    // A From that is no longer in kFull would otherwise make the row test nothing.
    ASSERT_NE(at, std::string::npos) << row.From;
    // Only the first occurrence is replaced, which matters where a text repeats in kFull, such as
    // "caption = Notepad Plus" or "key = Software\\Maker\\Notepad Plus".
    text.replace(at, row.From.size(), row.To);
    const Expected<ProductDescription> d = ParseDescription(text, kFile);
    ASSERT_FALSE(d) << "taken";
    // rfind(kFile, 0) == 0 holds only when the message begins with the file name.
    EXPECT_EQ(d.error().Message().rfind(kFile, 0), 0u) << d.error().Message();
    EXPECT_NE(d.error().Message().find(row.Says), std::string::npos) << d.error().Message();
  }
}

// Where the installer has a rule for a value, the description refuses what
// the rule refuses (and what Windows refuses besides) and takes the rest.
TEST(Description, RefusesWhatTheInstallerRefuses) {
  // A minimal description that is valid except for its one shortcut caption, so any refusal comes
  // from the caption alone.
  const auto withShortcut = [](const std::string& caption) {
    return "[product]\nname = P\nversion = 1\n[shortcut]\ntarget = p.exe\ncaption = " + caption + "\n";
  };
  // A shortcut's caption names its link file (the engine's listing rule).
  for (const char* caption : {"Notepad",
                              "Notepad Plus 2",
                              "Ünïcödé",
                              "a.b",
                              "Tools\\Notepad",
                              "a/b",
                              "C:x",
                              "x%y%",
                              "trailing.",
                              "trailing ",
                              "CON",
                              "com1",
                              "a*b",
                              "a?b",
                              "a|b",
                              "a<b",
                              "a>b",
                              "a\"b",
                              "..",
                              "LPT9.txt"}) {
    SCOPED_TRACE(caption);
    // The installer's rule is checked on the link file name the caption becomes, that is, the
    // caption with ".lnk" appended.
    const bool installer = engine::CheckListingName(std::string(caption) + ".lnk").ok();
    // On top of that rule, a caption holding <, > or " must be refused; the description accepts a
    // caption only where both checks pass.
    const bool windows = std::string(caption).find_first_of("<>\"") == std::string::npos;
    const Expected<ProductDescription> d = ParseDescription(withShortcut(caption), kFile);
    EXPECT_EQ(bool(d), installer && windows) << (d ? "taken" : d.error().Message());
  }
  // The number of sessions, as the installer reads it.
  for (const char* sessions : {"1", "4", "16", "0", "17", "-1", "+4", "4.0", " 4x", "99999999999"}) {
    SCOPED_TRACE(sessions);
    // A description taken or refused must match SessionCount exactly, for each edge shown: 0 and
    // 17 outside 1–16, a sign, a fraction, stray text and an overflowing number.
    const Expected<ProductDescription> d =
        ParseDescription(std::string("[product]\nname = P\nversion = 1\nsessions = ") + sessions + "\n", kFile);
    EXPECT_EQ(bool(d), engine::SessionCount(sessions).ok()) << (d ? "taken" : d.error().Message());
  }
  // A registry value the installer writes (the others it skips).
  for (const char* root : {"HKLM", "hkcu", "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKCR", "HKU", "HKEY_USERS"}) {
    for (const char* type : {"REG_SZ", "REG_DWORD", "REG_BINARY", "REG_EXPAND_SZ"}) {
      SCOPED_TRACE(std::string(root) + " " + type);
      pugi::xml_document doc;
      // A catalogue product P with one registry item, built by hand as the installer would read
      // it: Root, Path, Key, Type and Value, each a text child.
      pugi::xml_node item = doc.append_child("P").append_child("Registrys").append_child("R");
      for (const auto& [name, text] :
           {std::pair{"Root", root}, {"Path", "Software\\M"}, {"Key", "V"}, {"Type", type}, {"Value", "1"}})
        item.append_child(name).append_child(pugi::node_pcdata).set_value(text);
      // A lookup only for reading the hand-built item; the language plays no part in a registry
      // value.
      const setup::TCatalogueLookup lookup(1033, false);
      // The installer writes the value if ReadRegistration returns exactly one, so each of the 28
      // root and type pairs is taken by the description just where this read yields one value.
      const bool installer = engine::ReadRegistration(lookup, doc.child("P"), {}).Values.size() == 1;
      // The description line names the value with "name" and the path with "key". Its type is
      // spelled as the installer's REG_ form, which shows whether those spellings are taken.
      const Expected<ProductDescription> d =
          ParseDescription(std::string("[product]\nname = P\nversion = 1\n[registry]\nroot = ") + root +
                               "\nkey = Software\\M\nname = V\nvalue = 1\ntype = " + type + "\n",
                           kFile);
      EXPECT_EQ(bool(d), installer) << (d ? "taken" : d.error().Message());
    }
  }
}

// The element name a product's name makes.
TEST(Description, ElementNames) {
  const struct {
    const char* Name;
    const char* Element;
  } rows[] = {
      {"Tool", "Tool"},
      {"Notepad Plus Demo", "NotepadPlusDemo"},
      {"My-Tool_2.0", "My-Tool_2.0"},
      {"7 Zip", "_7Zip"},
      {"XML Tools", "_XMLTools"},
      {".hidden", "_.hidden"},
      {"Schöne Notizen", "SchneNotizen"},
      {"★★★", ""},
      {"- . _", ""},
      {"", ""},
  };
  // Elements start with a letter or "_". A leading digit, ".", or "XML" (which XML reserves) gets
  // a "_" in front; non-ASCII letters are dropped ("Schöne" becomes "Schne"); blanks are removed.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(ElementNameOf(row.Name), row.Element);
    // An empty result means the name makes no element name, as for "★★★" or "- . _", which hold no
    // ASCII letter or digit; only non-empty results are checked as valid.
    if (*row.Element) {
      EXPECT_TRUE(IsElementName(ElementNameOf(row.Name)));
    }
  }
}

// The options of a publish and its description: what the command line
// leaves out comes from the description; what it says otherwise is an
// error naming both.
TEST(Description, OptionsThatContradictItAreRefused) {
  // Main gives its remote folder without the closing backslash, which is read as "Soft\\Main\\".
  // Data gives none and so goes to "Setup\\NotepadPlusDemo\\Data\\", the element's folder plus the
  // package name.
  const std::string packages = "[package]\nname = Main\nremote-folder = Soft\\Main\n[package]\nname = Data\n";
  // Text is added to a description with name and version; the text "-version" stands for a
  // description without a version. Says empty means taken, in which case Product and Version are
  // what the options must hold afterwards.
  const struct {
    const char* Name;
    std::string Text;
    std::function<void(PublishOptions&)> Options;
    std::string Says;  // empty: taken
    std::string Product, Version;
  } rows[] = {
      {"nothing given", "", [](PublishOptions&) {}, "", "Notepad Plus Demo", "1.2.0"},
      {"the same product by its name", "", [](PublishOptions& o) { o.Product = "Notepad Plus Demo"; }, "",
       "Notepad Plus Demo", "1.2.0"},
      {"the same product by its element", "", [](PublishOptions& o) { o.Product = "NotepadPlusDemo"; }, "",
       "NotepadPlusDemo", "1.2.0"},
      {"another product",
       "",
       [](PublishOptions& o) { o.Product = "Tool"; },
       "--product Tool contradicts prod/vexl-product.ini:2: name = Notepad Plus Demo (element NotepadPlusDemo)",
       {},
       {}},
      {"the name of a product with its own element", "element = NPD\n",
       [](PublishOptions& o) { o.Product = "Notepad Plus Demo"; }, "", "Notepad Plus Demo", "1.2.0"},
      {"another element",
       "element = NPD\n",
       [](PublishOptions& o) { o.Product = "NotepadPlusDemo"; },
       "--product NotepadPlusDemo contradicts prod/vexl-product.ini:4: element = NPD",
       {},
       {}},
      {"the same version", "", [](PublishOptions& o) { o.Version = "1.2.0"; }, "", "Notepad Plus Demo", "1.2.0"},
      {"another version",
       "",
       [](PublishOptions& o) { o.Version = "1.3"; },
       "--version 1.3 contradicts prod/vexl-product.ini:3: version = 1.2.0",
       {},
       {}},
      {"the version from the command line only", "-version", [](PublishOptions& o) { o.Version = "1.3"; }, "",
       "Notepad Plus Demo", "1.3"},
      {"no version anywhere",
       "-version",
       [](PublishOptions&) {},
       "prod/vexl-product.ini: no version: give version = X.Y.Z in [product], or --version",
       {},
       {}},
      {"the same packages", packages,
       [](PublishOptions& o) {
         // The same two packages as described, Main written without the backslash and Data at its
         // default folder, count as no contradiction.
         o.Packages = {{"Main", "Soft\\Main"}, {"Data", "Setup\\NotepadPlusDemo\\Data\\"}};
       },
       "", "Notepad Plus Demo", "1.2.0"},
      {"a package to another folder",
       packages,
       [](PublishOptions& o) {
         // Main sent elsewhere is refused, naming the [package] line (4) and the folder it reads
         // from, which defaults to the package name.
         o.Packages = {{"Main", "Soft\\Other\\"}};
       },
       "--package Main=Soft\\Other\\ contradicts prod/vexl-product.ini:4: [package] Main goes to Soft\\Main\\ from the "
       "folder Main",
       {},
       {}},
      {"a package it does not describe",
       packages,
       [](PublishOptions& o) {
         // A package the description does not have is refused as such, before any count is
         // compared.
         o.Packages = {{"Extra", "X\\"}};
       },
       "--package Extra=X\\ contradicts prod/vexl-product.ini: it describes no package Extra",
       {},
       {}},
      {"fewer packages",
       packages,
       [](PublishOptions& o) {
         // The packages match one for one but their number differs (1 given, 2 described), and
         // that alone is refused.
         o.Packages = {{"Main", "Soft\\Main\\"}};
       },
       "--package names 1 packages, and prod/vexl-product.ini describes 2",
       {},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::string text = "[product]\nname = Notepad Plus Demo\nversion = 1.2.0\n";
    if (row.Text == "-version")
      text = "[product]\nname = Notepad Plus Demo\n\n";
    else if (row.Text.starts_with("element"))
      text = "[product]\nname = Notepad Plus Demo\nversion = 1.2.0\n" + row.Text;
    else
      text += row.Text;
    PublishOptions options;
    // Set as a publish would have it; the rows here never change it.
    options.Catalogue = "Setup\\Setup.xml";
    row.Options(options);
    // Fills options from the description, checking every given option against it first.
    const Error e = ApplyDescription(options, Parse(text));
    if (row.Says.empty()) {
      ASSERT_TRUE(e.ok()) << e.Message();
      // The product keeps the form the command line gave, name or element; only an empty option
      // takes the description's name.
      EXPECT_EQ(options.Product, row.Product);
      EXPECT_EQ(options.Version, row.Version);
      // After a description is applied, the options name no packages; the described ones are used,
      // even where the command line listed them equally.
      EXPECT_TRUE(options.Packages.empty()) << "the described packages are the ones";
      ASSERT_TRUE(options.Description);
    } else {
      EXPECT_FALSE(e.ok());
      EXPECT_NE(e.Message().find(row.Says), std::string::npos) << e.Message();
    }
  }
}

// A product folder with a description: its packages read from their
// folders into their install subfolders, the description itself never one
// of the files, and what it names found among them.
TEST(Description, PackagesAndWhatItNamesAmongTheFiles) {
  // Each file holds its own relative path as bytes. The description lies at the top of the product
  // folder, outside main and data.
  test::TempDir dir;
  const std::string prod = dir.Path("prod");
  for (const char* f :
       {"main/bin/app.exe", "main/readme.txt", "data/colors.dat", "data/more/x.dat", "vexl-product.ini"}) {
    std::filesystem::create_directories(test::FsPath(prod + "/" + f).parent_path());
    test::WriteFile(prod + "/" + f, f);
  }
  const std::string head = "[product]\nname = Tool\nversion = 1.0\n";
  // Main is read from main into the install folder itself; Data is read from data into
  // share\\data.
  const std::string packages =
      "[package]\nname = Main\nfolder = main\n[package]\nname = Data\nfolder = data\ninstall-subfolder = share\\data\n";
  PublishOptions options;
  options.Dir = prod;
  options.Catalogue = "Setup\\Setup.xml";
  ASSERT_TRUE(ApplyDescription(options, Parse(head + packages)).ok());
  Expected<ScannedProduct> scanned = ScanProduct(options);
  ASSERT_TRUE(scanned) << scanned.error().Message();
  // Paths are relative to the install folder and use backslashes: main's files at the top, data's
  // below share\\data, subfolders kept and the description absent.
  EXPECT_EQ(scanned->Installed, (std::vector<std::string>{"bin\\app.exe", "readme.txt", "share\\data\\colors.dat",
                                                          "share\\data\\more\\x.dat"}));
  pugi::xml_document doc;
  ASSERT_TRUE(UpdateCatalogue(doc, scanned->Layout).ok());
  const setup::TCatalogueLookup lookup(1033, false);
  const pugi::xml_node root = doc.document_element();
  std::vector<std::string> local;
  // Each catalogue entry is read back and mapped to its local path the way the installer does, for
  // comparison with what the scan placed.
  for (const std::string& entry : engine::LoadPackageFiles(lookup, root, root.child("Softwares").child("Tool")))
    local.push_back(engine::EntryLocalPath(entry));
  EXPECT_EQ(local, scanned->Installed) << "the installer places each file where the description says";
  // Data's Path holds its remote folder, then "|" and its install subfolder, both ending in a
  // backslash.
  EXPECT_STREQ(root.child("Packages").child("Data").child_value("Path"), "Setup\\Tool\\Data\\|share\\data\\");

  // All of the folder as one package: the description stays at home.
  options = {};
  options.Dir = prod;
  options.Catalogue = "Setup\\Setup.xml";
  // With no [package] the whole product folder is one package. Files keep their folder prefixes,
  // come in sorted order and leave out vexl-product.ini, which lies in that folder here.
  ASSERT_TRUE(ApplyDescription(options, Parse(head)).ok());
  scanned = ScanProduct(options);
  ASSERT_TRUE(scanned) << scanned.error().Message();
  EXPECT_EQ(scanned->Installed, (std::vector<std::string>{"data\\colors.dat", "data\\more\\x.dat", "main\\bin\\app.exe",
                                                          "main\\readme.txt"}));

  // What a description names must be a file the product places.
  const std::vector<std::string> installed = {"bin\\app.exe", "readme.txt", "share\\data\\colors.dat"};
  const struct {
    const char* Name;
    std::string Items;
    std::string Says;  // empty: taken
  } rows[] = {
      {"a target", "[shortcut]\ntarget = bin\\APP.exe\ncaption = App\n", ""},
      {"a target it lacks", "[shortcut]\ntarget = bin\\tool.exe\ncaption = App\n",
       ":5: the shortcut's target bin\\tool.exe is no file that the product places in the install folder"},
      {"an icon with its index", "icon = bin\\app.exe,2\n", ""},
      {"an icon it lacks", "icon = app.exe\n", ":4: the icon app.exe is no file"},
      {"a service program", "[service]\nname = S\nprogram = share\\data\\colors.dat\n", ""},
      {"a service program elsewhere", "[service]\nname = S\nprogram = %SystemRoot%\\svc.exe\n", ""},
      {"a service program it lacks", "[service]\nname = S\nprogram = svc.exe\n", ":6: the service program svc.exe"},
      {"a target an extra file places",
       "extra-file = Shared\\tool.exe|bin\n[shortcut]\ntarget = bin\\tool.exe\n"
       "caption = Tool\n",
       ""},
      {"a target a mask places",
       "refresh-file = Shared\\*.exe|bin\n[shortcut]\ntarget = bin\\tool.exe\n"
       "caption = Tool\n",
       ""},
      {"a mask for another folder",
       "refresh-file = Shared\\*.exe\n[shortcut]\ntarget = bin\\tool.exe\n"
       "caption = Tool\n",
       ":6: the shortcut's target bin\\tool.exe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // Names are compared without regard to case, so bin\\APP.exe matches bin\\app.exe. A program
    // with a % variable, being outside the install folder, is not looked for.
    const Error e = CheckDescribedFiles(Parse(head + row.Items), installed);
    if (row.Says.empty()) {
      // Extra files and refresh masks count as placed: "Shared\\*.exe|bin" covers bin\\tool.exe,
      // while a mask without "|bin" places into the install folder itself and so misses it.
      EXPECT_TRUE(e.ok()) << e.Message();
    } else {
      EXPECT_FALSE(e.ok());
      // The message must hold the file name directly followed by the expected ":LINE:" text.
      EXPECT_NE(e.Message().find(std::string(kFile) + row.Says), std::string::npos) << e.Message();
    }
  }
}

// The file --init writes reads as it is, whatever the folder's name, and
// says what it is made of.
TEST(Description, TheStartingFileReadsAsItIs) {
  const struct {
    const char* Name;
    const char* Element;
    const char* Folder;
  } rows[] = {
      {"prod", "prod", "%ProgramPath%\\prod"},
      {"Notepad Plus Demo", "NotepadPlusDemo", "%ProgramPath%\\Notepad Plus Demo"},
      {"日本語", "MyProduct", "%ProgramPath%\\日本語"},
      {"a:b", "ab", "ab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // What StartingDescription writes must parse unedited, for the name and version given.
    const ProductDescription d = Parse(StartingDescription(row.Name, "2.0"));
    EXPECT_EQ(d.Name.at(0).Text, row.Name);
    // "日本語" makes no element name, so the starting file gives "MyProduct".
    EXPECT_EQ(d.Element, row.Element);
    EXPECT_EQ(d.Version.Text, "2.0");
    // The default install folder is "%ProgramPath%\\" plus the name, for the first three rows; for
    // "a:b" it is "ab", as the last row expects.
    EXPECT_EQ(d.InstallFolderOrDefault(), row.Folder);
    // A starting file sets no shortcut, registry value, service or caption block.
    EXPECT_TRUE(d.Shortcuts.empty() && d.Registry.empty() && d.Services.empty() && d.Captions.empty());
  }
  // Every key of the description stands in it, to take up.
  const std::string text = StartingDescription("prod", "1.0");
  // Each key that DescriptionKeys lists must appear in the starting text, as "[section]" and as
  // "key = ", so every item can be found in that file.
  for (const DescriptionKey& k : DescriptionKeys()) {
    SCOPED_TRACE(std::string(k.Section) + " " + std::string(k.Key));
    EXPECT_NE(text.find("[" + std::string(k.Section) + "]"), std::string::npos);
    EXPECT_NE(text.find(std::string(k.Key) + " = "), std::string::npos);
  }
}
