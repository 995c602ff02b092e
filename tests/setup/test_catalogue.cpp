// The catalogue: decoding, the lookup rules, the caption rules, the product
// list and its prefill from existing uninstall keys in Wine's real registry.
#include <gtest/gtest.h>

#include <windows.h>

#include "catalogue.h"
#include "testutil.h"
#include "xmlutil.h"
#include "win/registry.h"
#include "vexl/text.h"

using namespace vexl::setup;

namespace {

// Comment nodes are kept in the tree (parse_comments), so the "Commented" case and the note
// between products really put a comment node where the code under test meets it.
pugi::xml_document Parse(const std::string& xml) { return vexl::test::ParseXml(xml, pugi::parse_default | pugi::parse_comments); }

// A byte order mark alone picks the encoding. Without one, the bytes are read in the ANSI code
// page, even when they are valid UTF-8 or carry an XML declaration. The result is always UTF-8, so
// UTF-8 without a mark comes back encoded twice.
TEST(Decode, ByteOrderMarksElseTheAnsiCodePage) {
  struct Case {
    const char* name;
    // Holds NUL bytes in the UTF-16 cases, so those strings are built with an explicit length of
    // 10. A plain literal would end at the first NUL.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF<a>\xC3\xA4</a>", "<a>\xC3\xA4</a>"},
      {"UTF-16LE with mark", std::string("\xFF\xFE<\0a\0>\0\xE4\0", 10), "<a>\xC3\xA4"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\0<\0a\0>\0\xE4", 10), "<a>\xC3\xA4"},
      {"code page 1252", "<a>\xE4\x80</a>", "<a>\xC3\xA4\xE2\x82\xAC</a>"},
      // UTF-8 without a mark is read in the code page too, as the rule says.
      {"UTF-8 without mark", "<a>\xC3\xA4</a>", "<a>\xC3\x83\xC2\xA4</a>"},
      {"declaration not consulted", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE4</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA4</a>"},
      {"empty", "", ""},
      {"mark only", "\xEF\xBB\xBF", ""},
  };
  // The cases without a mark are written for the ANSI code page of Wine's
  // default (English) locale.
  ASSERT_EQ(GetACP(), 1252u);
  // The case name goes into the failure message, since the bytes themselves often print
  // unreadably.
  for (const auto& c : cases) EXPECT_EQ(DecodeCatalogueText(c.bytes), c.text) << c.name;
}

// Each path is a chain of element names split by '/'. A value comes back only when the element
// reached holds nothing but text (CDATA counts), trimmed. Child elements, comments, mixed content,
// empty steps or a missed name all give "".
TEST(GetNodeValue, WalksThePathAndTakesOneTrimmedText) {
  const auto doc = Parse(R"(<r>
      <A><B>  inner value  </B><B>second</B></A>
      <Empty/>
      <Mixed>text<i/></Mixed>
      <Nested><C>x</C></Nested>
      <Commented><!-- note -->v</Commented>
      <Cdata><![CDATA[ raw ]]></Cdata>
      <Lang><T lang="1033">English</T><T lang="0">Neutral</T><T lang="2052">Chinese</T></Lang>
      <Plain>plain text</Plain>
      <OnlyOther><T lang="1031">Deutsch</T></OnlyOther>
    </r>)");
  const pugi::xml_node r = doc.document_element();
  // 2052 is the UI language for the language-mode cases. The second argument is the 64-bit flag
  // that IsWin64Target reads.
  const TCatalogueLookup lookup(2052, true);
  struct Case {
    const char* path;
    // True reads the element's "lang"-keyed children instead of its own text. So "Lang" gives ""
    // in plain mode, and "Plain" gives "" in language mode.
    bool language;
    const char* value;
  } cases[] = {
      {"A/B", false, "inner value"},  // first of two, trimmed
      {"A", false, ""},               // holds elements
      {"A/X", false, ""},
      {"X/B", false, ""},
      {"", false, ""},
      {"A//B", false, ""},
      {"Plain/", false, ""},  // no step reaches the text node
      {"Empty", false, ""},
      {"Mixed", false, ""},
      {"Nested", false, ""},
      {"Nested/C", false, "x"},
      {"Commented", false, ""},
      {"Cdata", false, "raw"},
      {"Lang", true, "Chinese"},
      {"Lang", false, ""},
      {"Plain", true, ""},  // plain text read as a language value
      {"Plain", false, "plain text"},
      {"OnlyOther", true, ""},
      {"Empty", true, ""},
      {"a/b", false, ""},  // names keep their letter case
  };
  for (const auto& c : cases)
    EXPECT_EQ(lookup.GetNodeValue(r, c.path, c.language), c.value) << c.path << " language=" << c.language;
  // A null node gives "" rather than failing, so callers can chain lookups on elements that may be
  // missing.
  EXPECT_EQ(lookup.GetNodeValue(pugi::xml_node(), "A", false), "");
  // Another UI language falls back to "lang" 0.
  EXPECT_EQ(TCatalogueLookup(1031, true).GetNodeValue(r, "Lang", true), "Neutral");
  // With UI language 1031 the exact match wins, so no "lang" 0 child is needed here. With 2052 the
  // same element gives "".
  EXPECT_EQ(TCatalogueLookup(1031, true).GetNodeValue(r, "OnlyOther", true), "Deutsch");
}

// A child whose "lang" equals the UI language wins wherever it stands. Only if there is none, and
// fallback is true, is the first "lang" 0 child taken. "lang" must be a bare whole number: a
// leading blank, letters or an empty value never match 0.
TEST(FindLanguageNode, UiLanguageFirstThenTheFirstNeutralBlock) {
  struct Case {
    const char* name;
    const char* xml;
    bool fallback;
    // Comparing the "id" of a null node works because pugixml gives a null attribute, whose
    // value() is "".
    const char* found;  // the "id" attribute of the result, "" for none
  } cases[] = {
      {"1033 and 0", R"(<c><b id="en" lang="1033"/><b id="any" lang="0"/></c>)", true, "any"},
      {"2052 and 0", R"(<c><b id="any" lang="0"/><b id="zh" lang="2052"/></c>)", true, "zh"},
      {"only 1033", R"(<c><b id="en" lang="1033"/></c>)", true, ""},
      {"two with 0", R"(<c><b id="first" lang="0"/><b id="second" lang="0"/></c>)", true, "first"},
      {"no fallback", R"(<c><b id="any" lang="0"/></c>)", false, ""},
      {"two 2052", R"(<c><b id="a" lang="2052"/><b id="b" lang="2052"/></c>)", false, "a"},
      {"not numbers", R"(<c><b id="x" lang="zh"/><b id="y" lang=" 2052"/><b id="z"/></c>)", true, ""},
      {"empty lang is no 0", R"(<c><b id="x" lang=""/></c>)", true, ""},
      {"text between", R"(<c>words<b id="zh" lang="2052"/></c>)", true, "zh"},
  };
  const TCatalogueLookup lookup(2052, true);
  for (const auto& c : cases) {
    // The document lives only for one case; the node found is used before it goes.
    const auto doc = Parse(c.xml);
    EXPECT_STREQ(lookup.FindLanguageNode(doc.document_element(), c.fallback).attribute("id").value(), c.found)
        << c.name;
  }
}

// An absent or blank (whitespace only) value gives the default. When the default ends in ':' and
// the value does not, a colon is added: "Produkt wählen" becomes "Produkt wählen:". "Gesamt:" gets
// no second colon, and an empty default adds none. The &#228; entity arrives as UTF-8 from the
// parser.
TEST(GetCaption, DefaultWhenEmptyAndTheDefaultsColon) {
  const auto doc = Parse(R"(<b lang="0"><Select>Produkt w&#228;hlen</Select><Title>Installation</Title>
      <Progress>Gesamt:</Progress><Blank>   </Blank></b>)");
  const pugi::xml_node b = doc.document_element();
  const TCatalogueLookup lookup(1033, true);
  struct Case {
    const char* key;
    const char* def;
    const char* value;
  } cases[] = {
      {"Select", "Select product and Version:", "Produkt w\xC3\xA4hlen:"},
      {"Title", "Online install", "Installation"},
      {"Progress", "Overall progress:", "Gesamt:"},
      {"Missing", "Cencel", "Cencel"},
      {"Blank", "Exit", "Exit"},
      {"Select", "", "Produkt w\xC3\xA4hlen"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup.GetCaption(b, c.key, c.def), c.value) << c.key;
}

// Any non-zero whole number, negative or above 1, gives exactly one blank. 0, words, fractions and
// a missing element give "".
TEST(WordSpace, NonZeroWholeNumberGivesOneBlank) {
  struct Case {
    const char* block;
    const char* space;
  } cases[] = {
      {"<b><WordSpace>1</WordSpace></b>", " "},  {"<b><WordSpace>2</WordSpace></b>", " "},
      {"<b><WordSpace>-1</WordSpace></b>", " "}, {"<b><WordSpace>0</WordSpace></b>", ""},
      {"<b><WordSpace>yes</WordSpace></b>", ""}, {"<b><WordSpace>1.5</WordSpace></b>", ""},
      {"<b/>", ""},
  };
  const TCatalogueLookup lookup(1033, true);
  for (const auto& c : cases) EXPECT_EQ(WordSpaceOf(lookup, Parse(c.block).document_element()), c.space) << c.block;
}

// The second constructor argument says whether the system is 64-bit. "x64" and "win64" match in
// any letter case. A trailing blank or "amd64" does not, and on a 32-bit system nothing is a
// 64-bit target.
TEST(IsWin64Target, NeedsBothA64BitSystemAndTheWord) {
  struct Case {
    const char* arch;
    bool on64, on32;
  } cases[] = {{"x64", true, false}, {"X64", true, false}, {"win64", true, false}, {"WIN64", true, false},
               {"x86", false, false}, {"", false, false}, {"x64 ", false, false}, {"amd64", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(TCatalogueLookup(1033, true).IsWin64Target(c.arch), c.on64) << c.arch;
    EXPECT_EQ(TCatalogueLookup(1033, false).IsWin64Target(c.arch), c.on32) << c.arch;
  }
  // Wine's prefix here is a 64-bit one.
  EXPECT_TRUE(IsWin64System());
}

// Every case-insensitive occurrence is removed, not only a leading one: "aXbXc" without "x" gives
// "abc". An empty base leaves the path as it is.
TEST(StripFolder, RemovesEveryOccurrenceIgnoringCase) {
  struct Case {
    const char* path;
    const char* base;
    const char* result;
  } cases[] = {
      {"C:\\Program Files\\Maker\\", "C:\\Program Files\\", "Maker\\"},
      {"c:\\PROGRAM FILES\\Maker\\", "C:\\Program Files\\", "Maker\\"},
      {"D:\\Tools\\Maker\\", "C:\\Program Files\\", "D:\\Tools\\Maker\\"},
      {"C:\\Program Files\\", "C:\\Program Files\\", ""},
      {"aXbXc", "x", "abc"},
      {"path", "", "path"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFolder(c.path, c.base), c.result) << c.path;
}

// The table is const, so the lookup of an unknown key like "Title" yields "" and does not add an
// entry, which is why the count stays 12.
TEST(CaptionTable, StartsWithTheDefaults) {
  const TCaptionTable t;
  EXPECT_EQ(t.WordSpace, " ");
  EXPECT_EQ(t.Captions.size(), 12u);
  EXPECT_EQ(t["ProcessOf"], "Process of");
  EXPECT_EQ(t["Successed"], "Successed");
  EXPECT_EQ(t["Download"], "Download");
  EXPECT_EQ(t["Title"], "");  // a property of the window, not of the table
}

// P1 has a neutral and a German description, P2 is X64 only, P3's description is plain text and P4
// is empty. The comment node checks that non-elements are skipped.
const char kProducts[] = R"(<Setup>
  <Softwares>
    <P1><Description><T lang="0">Alpha</T><T lang="1031">Alpha DE</T></Description><Version>1.2</Version></P1>
    <P2><Description><T lang="0">Beta</T></Description><Version>2.0</Version><Architecture>X64</Architecture></P2>
    <P3><Description>plain</Description><Version>3</Version><Architecture>x86</Architecture></P3>
    <!-- a note between products -->
    <P4/>
  </Softwares>
</Setup>)";

// A caption is description + " V" + version, plus " (architecture)" when one is given. P3's plain
// description reads as "" in language mode, giving " V3 (x86)". Empty P4 still yields " V".
TEST(ProductList, CaptionsAndThe64BitFilter) {
  const auto doc = Parse(kProducts);
  vexl::win::TRegistry registry;
  // Empty program and menu folders: with these empty, the list is only built, not prefilled from
  // the registry.
  const auto on64 = ReadProductList(TCatalogueLookup(1033, true), doc.document_element(), registry, "", "");
  ASSERT_EQ(on64.size(), 4u);
  EXPECT_EQ(on64[0].Caption, "Alpha V1.2");
  EXPECT_EQ(on64[1].Caption, "Beta V2.0 (X64)");
  EXPECT_EQ(on64[2].Caption, " V3 (x86)");
  EXPECT_EQ(on64[3].Caption, " V");
  // Each entry keeps its catalogue element, which the prefill later writes into.
  EXPECT_EQ(on64[1].Node.name(), std::string("P2"));

  // On a 32-bit system the X64 product is dropped (4 entries become 3), and UI language 1031 picks
  // "Alpha DE".
  const auto on32 = ReadProductList(TCatalogueLookup(1031, false), doc.document_element(), registry, "", "");
  ASSERT_EQ(on32.size(), 3u);
  EXPECT_EQ(on32[0].Caption, "Alpha DE V1.2");
  EXPECT_EQ(on32[1].Caption, " V3 (x86)");

  // A catalogue without "Softwares" gives an empty list.
  EXPECT_TRUE(ReadProductList(TCatalogueLookup(1033, true), Parse("<S/>").document_element(), registry, "", "")
                  .empty());
}

// Uninstall keys in Wine's registry, in the 64-bit or the 32-bit view, made
// for one test and removed after it.
class Prefill : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps key names apart between concurrent runs in the same prefix.
    FName = "VexlTest" + std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    // Every suffix is deleted in both views, whichever ones the test created, so no key outlives
    // its test.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      vexl::win::TRegistry reg(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | view);
      for (const char* suffix : {"A", "B", "C"}) reg.DeleteKey(kUninstallKeyBase + FName + suffix);
    }
  }
  void MakeKey(const std::string& suffix, REGSAM view, const std::string& installPath,
               const std::string& startFolder) {
    vexl::win::TRegistry reg(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | view);
    // True creates the key. Empty values are skipped so a test can leave a value absent.
    ASSERT_TRUE(reg.OpenKey(kUninstallKeyBase + FName + suffix, true)) << reg.LastError();
    if (!installPath.empty()) {
      ASSERT_TRUE(reg.WriteString("InstallPath", installPath));
    }
    if (!startFolder.empty()) {
      ASSERT_TRUE(reg.WriteString("StartFolder", startFolder));
    }
  }
  std::string Catalogue() const {
    // Wide (x64, key A) has only a "lang" 0 shortcut text, Narrow (x86, key B) only a 1033 one.
    // NoChildren (key C) has no folder elements to fill.
    return R"(<Setup><Softwares>
      <Wide><Description>x</Description><Architecture>x64</Architecture><Uninstall>)" + FName + R"(A</Uninstall>
        <InstallPath>%ProgramPath%\Maker\Wide\</InstallPath>
        <StartFolder><Text lang="0">Maker</Text></StartFolder></Wide>
      <Narrow><Architecture>x86</Architecture><Uninstall>)" + FName + R"(B</Uninstall>
        <InstallPath>Maker\Narrow\</InstallPath>
        <StartFolder><Text lang="1033">Maker EN</Text></StartFolder></Narrow>
      <NoChildren><Uninstall>)" + FName + R"(C</Uninstall></NoChildren>
    </Softwares></Setup>)";
  }
  std::string FName;
};

TEST_F(Prefill, Reads64BitProductsFromThe64BitViewAnd32BitFromThe32BitView) {
  const std::string programs = "C:\\Program Files\\", menu = "C:\\ProgramData\\Start Menu\\Programs\\";
  // Each product's own view holds its folders; the other view holds decoys.
  MakeKey("A", KEY_WOW64_64KEY, "C:\\Program Files\\Maker\\Wide64\\", menu + "Maker 64");
  // The decoy keys in the opposite view must never reach the result.
  MakeKey("A", KEY_WOW64_32KEY, "C:\\Decoy\\A32\\", "Decoy");
  MakeKey("B", KEY_WOW64_32KEY, "c:\\program files\\Maker\\Narrow32\\", "D:\\Menu\\Narrow");
  MakeKey("B", KEY_WOW64_64KEY, "C:\\Decoy\\B64\\", "Decoy");
  MakeKey("C", KEY_WOW64_32KEY, "C:\\Elsewhere\\", "Somewhere");

  auto doc = Parse(Catalogue());
  vexl::win::TRegistry registry;
  const TCatalogueLookup lookup(1033, true);
  // All three products are offered on a 64-bit system.
  const auto list = ReadProductList(lookup, doc.document_element(), registry, programs, menu);
  ASSERT_EQ(list.size(), 3u);

  // 64-bit: the value of the 64-bit view, relative to the program folder;
  // the shortcut folder gets a "Text" child for the UI language.
  EXPECT_EQ(lookup.GetNodeValue(list[0].Node, "InstallPath", false), "Maker\\Wide64\\");
  // The registry's "C:\ProgramData\Start Menu\Programs\Maker 64" minus the menu base gives "Maker
  // 64", via a new 1033 "Text" child.
  EXPECT_EQ(lookup.GetNodeValue(list[0].Node, "StartFolder", true), "Maker 64");
  const pugi::xml_node added = list[0].Node.child("StartFolder").last_child();
  EXPECT_STREQ(added.name(), "Text");
  EXPECT_STREQ(added.attribute("lang").value(), "1033");
  EXPECT_STREQ(list[0].Node.child("StartFolder").first_child().child_value(), "Maker");  // untouched

  // 32-bit: the 32-bit view; a folder elsewhere stays a full path; the
  // existing child of the UI language takes the value.
  EXPECT_EQ(lookup.GetNodeValue(list[1].Node, "InstallPath", false), "Maker\\Narrow32\\");
  // The install path loses its program base despite the different letter case. "D:\Menu\Narrow"
  // lies outside the menu base and stays whole.
  EXPECT_EQ(lookup.GetNodeValue(list[1].Node, "StartFolder", true), "D:\\Menu\\Narrow");
  // The existing 1033 child was overwritten, so the element still has exactly one child.
  EXPECT_EQ(std::distance(list[1].Node.child("StartFolder").begin(), list[1].Node.child("StartFolder").end()), 1);

  // No "InstallPath" or "StartFolder" child: nothing is added.
  EXPECT_FALSE(list[2].Node.child("InstallPath"));
  // Key C holds values, yet NoChildren gets neither element created.
  EXPECT_FALSE(list[2].Node.child("StartFolder"));
  // The accessor is back in its plain mode.
  EXPECT_EQ(registry.Access(), REGSAM(KEY_ALL_ACCESS));
}

TEST_F(Prefill, OnA32BitSystemEverythingComesFromThe32BitView) {
  // Only key B exists, and only in the 32-bit view, with no StartFolder value.
  MakeKey("B", KEY_WOW64_32KEY, "C:\\Program Files\\Maker\\N\\", "");
  auto doc = Parse(Catalogue());
  vexl::win::TRegistry registry;
  const TCatalogueLookup lookup(1033, false);
  const auto list = ReadProductList(lookup, doc.document_element(), registry, "C:\\Program Files\\", "M\\");
  // Wide is x64 and is not listed on a 32-bit system, so Narrow moves to index 0.
  ASSERT_EQ(list.size(), 2u);  // the x64 product is not offered
  EXPECT_EQ(lookup.GetNodeValue(list[0].Node, "InstallPath", false), "Maker\\N\\");
  // An empty or absent value keeps the catalogue's text.
  EXPECT_EQ(lookup.GetNodeValue(list[0].Node, "StartFolder", true), "Maker EN");
}

TEST_F(Prefill, WithoutAKeyTheCatalogueDefaultsStay) {
  auto doc = Parse(Catalogue());
  vexl::win::TRegistry registry;
  const TCatalogueLookup lookup(1033, true);
  // No keys exist in either view, so every value below is the catalogue's own text.
  const auto list = ReadProductList(lookup, doc.document_element(), registry, "C:\\Program Files\\", "M\\");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(lookup.GetNodeValue(list[0].Node, "InstallPath", false), "%ProgramPath%\\Maker\\Wide\\");
  EXPECT_EQ(lookup.GetNodeValue(list[0].Node, "StartFolder", true), "Maker");
  EXPECT_EQ(lookup.GetNodeValue(list[1].Node, "InstallPath", false), "Maker\\Narrow\\");
}

TEST(LanguageValue, SetsTheUiChildOrAddsText) {
  auto doc = Parse(R"(<r><S><Text lang="0">any</Text></S></r>)");
  const TCatalogueLookup lookup(2052, true);
  pugi::xml_node s = doc.document_element().child("S");
  // The first call finds no 2052 child and adds a "Text" one. The second call finds that child and
  // overwrites it, so the element ends with two children.
  SetLanguageValue(lookup, s, "first");
  SetLanguageValue(lookup, s, "second");
  // "second" wins over the neutral "any" because the UI language's child comes first.
  EXPECT_EQ(lookup.GetNodeValue(doc.document_element(), "S", true), "second");
  EXPECT_EQ(std::distance(s.begin(), s.end()), 2);
  EXPECT_STREQ(s.last_child().attribute("lang").value(), "2052");
}

}  // namespace
