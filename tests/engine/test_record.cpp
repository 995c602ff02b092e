// The uninstall record: its exact lines, reading it back, the installed
// product it names, the uninstaller image and the estimated size.
#include <gtest/gtest.h>

#include "filelist.h"
#include "record.h"
#include "testutil.h"
#include "xmlutil.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

// One lookup is shared by every test in this file, built with 1033 and false. Node values, package
// files and the installed product are all read through it.
const setup::TCatalogueLookup kLookup(1033, false);

// The catalogue declares GB2312 and has a root named Setup. It holds two products, First and App.
// The Files text breaks between a.exe and b.dll, and App carries an attribute with an escaped
// ampersand.
constexpr char kCatalogue[] = R"(<?xml version="1.0" encoding="GB2312"?>
<Setup>
  <Version>7</Version>
  <Captions><C lang="0"><Install>Install</Install></C></Captions>
  <Packages><Main><Path>Soft\</Path><Files>a.exe
b.dll</Files></Main></Packages>
  <Softwares>
    <First><Version>1.0</Version></First>
    <App kind="x&amp;y"><Version>2.1</Version><Uninstall>App</Uninstall><InstallPath>Catalogue\</InstallPath>
      <Files><Package>Main</Package></Files></App>
  </Softwares>
</Setup>)";

}  // namespace

// The record is the declaration, an XML root in place of Setup, then the Version, Captions and
// Packages elements, each on its own line. After them comes a Softwares element that holds only
// the chosen product, so First is dropped. Every line ends in CRLF.
TEST(UninstallRecord, ExactLines) {
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  // The node is not const, so setting the InstallPath text changes the document that the record is
  // written from.
  pugi::xml_node product = root.child("Softwares").child("App");
  // The window writes the chosen folder into the product before the install.
  product.child("InstallPath").first_child().set_value("Chosen\\");
  // The name comes from the declaration's text as written, not from the parsed document.
  EXPECT_EQ(DeclaredEncoding(kCatalogue), "GB2312");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
      "<XML>\r\n"
      "<Version>7</Version>\r\n"
      "<Captions><C lang=\"0\"><Install>Install</Install></C></Captions>\r\n"
      "<Packages><Main><Path>Soft\\</Path><Files>a.exe\r\nb.dll</Files></Main></Packages>\r\n"
      "<Softwares>\r\n"
      "<App kind=\"x&amp;y\"><Version>2.1</Version><Uninstall>App</Uninstall><InstallPath>Chosen\\</InstallPath>"
      "<Files><Package>Main</Package></Files></App>\r\n"
      "</Softwares>\r\n"
      "</XML>\r\n";
  EXPECT_EQ(UninstallRecordText("GB2312", root, product), expected);
  EXPECT_EQ(UninstallRecordBytes("GB2312", root, product), expected);  // ASCII: the ANSI bytes are the same
}

TEST(UninstallRecord, MissingPartsAndNoDeclaredEncoding) {
  const auto doc = test::ParseXml("<Setup><Softwares><P><Version>1</Version></P></Softwares></Setup>");
  const pugi::xml_node root = doc.document_element();
  // Text with no XML declaration gives an empty name.
  EXPECT_EQ(DeclaredEncoding("<Setup/>"), "");
  // Bytes before the declaration, single quotes and blanks around "=" still yield the name with
  // its case kept.
  EXPECT_EQ(DeclaredEncoding("\xEF\xBB\xBF<?xml version='1.0' encoding = 'utf-8' ?><a/>"), "utf-8");
  // A declaration without an encoding attribute also gives an empty name.
  EXPECT_EQ(DeclaredEncoding("<?xml version=\"1.0\"?><a/>"), "");
  // No Version, Captions or Packages lines; no empty encoding name, which
  // would not be well-formed.
  EXPECT_EQ(UninstallRecordText("", root, root.child("Softwares").child("P")),
            "<?xml version=\"1.0\"?>\r\n<XML>\r\n<Softwares>\r\n<P><Version>1</Version></P>\r\n</Softwares>\r\n"
            "</XML>\r\n");
}

// The record is written through the file system and loaded back the same way an installed
// product's record would be.
TEST(UninstallRecord, WrittenThenReadBackWithTheFileList) {
  TempDir tmp;
  const auto doc = test::ParseXml(kCatalogue);
  const pugi::xml_node root = doc.document_element();
  pugi::xml_node product = root.child("Softwares").child("App");
  // A description that the ANSI code page may not hold.
  product.append_child("Description").append_child(pugi::node_pcdata).set_value("\xE5\xAE\x89\xE8\xA3\x85 \xC3\xA4");
  const std::string path = tmp.Path(kUninstallRecordName);
  test::WriteFile(path, UninstallRecordBytes(DeclaredEncoding(kCatalogue), root, product));

  // Any failure carries a message, printed here if the load fails.
  const auto record = LoadUninstallRecord(path);
  ASSERT_TRUE(record) << record.error().Message();
  // The root comes back as XML, and App is found as the product because it is the only element
  // under Softwares.
  EXPECT_EQ(std::string(record->Root.name()), "XML");
  EXPECT_EQ(std::string(record->Product.name()), "App");
  EXPECT_EQ(kLookup.GetNodeValue(record->Product, "Description", false), "\xE5\xAE\x89\xE8\xA3\x85 \xC3\xA4");
  // Each line of the package's Files is joined to its Path, so "Soft\" and "a.exe" give
  // "Soft\a.exe". The CRLF written between the names still splits them into two entries.
  EXPECT_EQ(LoadPackageFiles(kLookup, record->Root, record->Product),
            (std::vector<std::string>{"Soft\\a.exe", "Soft\\b.dll"}));
  // The version and the uninstall key come from the product's Version and Uninstall elements.
  const TInstalledProduct installed = InstalledProductOf(kLookup, *record);
  EXPECT_EQ(installed.Version, "2.1");
  EXPECT_EQ(installed.UninstallKey, "App");
}

// Uninstall may be plain text or may hold a Key child; a blank key counts as none. The product is
// the first element under Softwares, after comments and blanks are skipped, so Q is ignored. A
// record with no product gives empty values rather than an error.
TEST(UninstallRecord, InstalledProductPrefersUninstallKey) {
  struct Case {
    const char* xml;
    const char* version;
    const char* key;
  } cases[] = {
      {"<XML><Softwares><P><Version>1.2</Version><Uninstall>U</Uninstall></P></Softwares></XML>", "1.2", "U"},
      {"<XML><Softwares><P><Version>1.2</Version><Uninstall><Key>K</Key></Uninstall></P></Softwares></XML>", "1.2", "K"},
      {"<XML><Softwares><P><Uninstall><Key> </Key></Uninstall></P></Softwares></XML>", "", ""},
      {"<XML><Softwares>  <!-- c --><P><Version>3</Version></P><Q/></Softwares></XML>", "3", ""},
      {"<XML><Softwares/></XML>", "", ""},
      {"<XML/>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // The name passed with the text appears in error messages only.
    const auto record = ParseUninstallRecord(c.xml, "Uninstall.xml");
    ASSERT_TRUE(record) << record.error().Message();
    const TInstalledProduct installed = InstalledProductOf(kLookup, *record);
    EXPECT_EQ(installed.Version, c.version);
    EXPECT_EQ(installed.UninstallKey, c.key);
  }
  // An unclosed document fails, and the message names the path it was given.
  const auto broken = ParseUninstallRecord("<XML><Softwares>", "D:\\App\\Uninstall.xml");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("D:\\App\\Uninstall.xml"), std::string::npos) << broken.error().Message();
  TempDir tmp;
  // A file that does not exist fails too, and its message names the file.
  const auto missing = LoadUninstallRecord(tmp.Path("none.xml"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("none.xml"), std::string::npos) << missing.error().Message();
}

// Bytes are divided by 1024 and truncated: 10000 gives 9.77, which becomes 9. 0x3FFFFFFFC00
// divides to exactly 0xFFFFFFFF, while 0x40000000000 would need 0x100000000 and is held at
// 0xFFFFFFFF. Negative sizes give 0.
TEST(EstimatedSize, KiBClampedToTheRegistryNumber) {
  struct Case {
    std::int64_t bytes;
    std::uint32_t kib;
  } cases[] = {
      {0, 0},
      {10000, 9},
      {1023, 0},
      {0x7FFFFFFF, 0x1FFFFF},
      {0x80000000, 0x200000},              // 2 GiB: no wrap to a negative size
      {0x100000000, 0x400000},             // 4 GiB
      {0x3FFFFFFFC00, 0xFFFFFFFF},         // the largest that fits
      {0x40000000000, 0xFFFFFFFF},         // 4 TiB: clamped
      {INT64_MAX, 0xFFFFFFFF},
      {-5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EstimatedSizeKiB(c.bytes), c.kib);
  }
}
