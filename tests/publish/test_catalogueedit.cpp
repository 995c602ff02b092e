// A publish's edit of the catalogue: the product and its packages written,
// everything else kept; what cannot stand in a catalogue refused.
#include <gtest/gtest.h>

#include <string>

#include "catalogueedit.h"
#include "signedform.h"
#include "version.h"
#include "vexl/sha256.h"

using namespace vexl;
using namespace vexl::publish;

namespace {

const char* const kExisting =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup>\r\n"
    " <Captions><C lang=\"0\"><Title>Maker</Title></C></Captions>\r\n"
    " <Packages><Other><Path>O\\</Path><Files>o.dat</Files></Other><Main><Path>Old\\</Path><Files>x</Files></Main></Packages>\r\n"
    " <Softwares>\r\n"
    "  <Other><Version>7.0</Version></Other>\r\n"
    "  <Tool><Description><Text lang=\"1033\">The Tool</Text></Description><Version>1.0</Version>"
    "<Uninstall>ToolKey</Uninstall><Shortcuts><S/></Shortcuts><Files><Package>Old</Package></Files>"
    "<Digests><File Path=\"stale\" Size=\"1\" SHA256=\"00\"/></Digests></Tool>\r\n"
    " </Softwares>\r\n <Extra keep=\"yes\"/>\r\n"
    "<Signature Algorithm=\"ECDSA-P256-SHA256\">00</Signature></Setup>\r\n";

ProductLayout Layout(bool digests) {
  ProductLayout layout;
  layout.Name = "Tool";
  layout.Version = "2.0.1";
  layout.WithDigests = digests;
  PackageLayout main{"Main", "Soft\\Tool\\", {}, {}};
  for (const char* f : {"app.exe", "bin\\lib.dll", "doc\\en\\read.txt"})
    main.Files.push_back(MakePackageFile("Soft\\Tool\\", f, f));  // each file's bytes: its name
  layout.Packages.push_back(main);
  return layout;
}

}  // namespace

TEST(CatalogueEdit, WritesTheProductAndKeepsTheRest) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(kExisting));
  ASSERT_TRUE(UpdateCatalogue(doc, Layout(true)).ok());
  const pugi::xml_node root = doc.child("Setup");
  // Kept: captions, the other package and product, the extra element, the
  // product's own children.
  EXPECT_STREQ(root.child("Captions").child("C").child_value("Title"), "Maker");
  EXPECT_STREQ(root.child("Packages").child("Other").child_value("Path"), "O\\");
  EXPECT_STREQ(root.child("Softwares").child("Other").child_value("Version"), "7.0");
  EXPECT_STREQ(root.child("Extra").attribute("keep").value(), "yes");
  const pugi::xml_node tool = root.child("Softwares").child("Tool");
  EXPECT_STREQ(tool.child("Uninstall").child_value(), "ToolKey");
  EXPECT_TRUE(tool.child("Shortcuts").child("S"));
  // Written: version, package list, the package, digests; no signature.
  EXPECT_STREQ(tool.child_value("Version"), "2.0.1");
  EXPECT_STREQ(tool.child("Files").child_value("Package"), "Main");
  EXPECT_STREQ(root.child("Packages").child("Main").child_value("Path"), "Soft\\Tool\\");
  // Each file in the folder of its content: the first 16 hex digits of its
  // SHA-256, the local folder after "|".
  EXPECT_STREQ(root.child("Packages").child("Main").child_value("Files"),
               (SHA256Hex("app.exe").substr(0, 16) + "\\app.exe;" + SHA256Hex("bin\\lib.dll").substr(0, 16) + "\\lib.dll|bin;" +
                SHA256Hex("doc\\en\\read.txt").substr(0, 16) + "\\read.txt|doc\\en")
                   .c_str());
  Expected<DigestTable> table = DigestTable::Read(tool);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Entries().size(), 3u);
  EXPECT_EQ(table->Find("stale"), nullptr);
  ASSERT_NE(table->Find("Soft\\Tool\\" + SHA256Hex("bin\\lib.dll").substr(0, 16) + "\\lib.dll"), nullptr);
  EXPECT_FALSE(root.child("Signature"));

  // The bytes: the UTF-8 byte-order mark (an installer reads a catalogue
  // without one as ANSI text), one declaration, CR LF, ready to be signed.
  const std::string bytes = CatalogueBytes(doc);
  EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF<?xml", 0), 0u);
  EXPECT_EQ(bytes.find("<?xml", 4), std::string::npos);
  EXPECT_EQ(bytes.find("\n\n"), std::string::npos);
  EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);
  EXPECT_TRUE(SignCatalogue(bytes, signing::GenerateKeyPair().value()));

  // Published again unsigned: the digests go.
  ASSERT_TRUE(UpdateCatalogue(doc, Layout(false)).ok());
  EXPECT_FALSE(root.child("Softwares").child("Tool").child("Digests"));
}

// A changed file gets a new remote path; an unchanged one keeps its path.
TEST(CatalogueEdit, ContentNamesChangeWithTheContentOnly) {
  const PackageFile a = MakePackageFile("P\\", "bin\\app.exe", "one");
  EXPECT_EQ(a.Digest.Path, "P\\" + SHA256Hex("one").substr(0, 16) + "\\app.exe");
  EXPECT_EQ(MakePackageFile("P\\", "bin\\app.exe", "one").Digest.Path, a.Digest.Path);
  EXPECT_NE(MakePackageFile("P\\", "bin\\app.exe", "two").Digest.Path, a.Digest.Path);
  EXPECT_EQ(a.Digest.Size, 3u);
}

TEST(CatalogueEdit, ANewProductInAnEmptyCatalogue) {
  pugi::xml_document doc;
  ASSERT_TRUE(UpdateCatalogue(doc, Layout(false)).ok());
  const pugi::xml_node tool = doc.child("Setup").child("Softwares").child("Tool");
  ASSERT_TRUE(tool);
  EXPECT_STREQ(tool.child("Description").child("Text").attribute("lang").value(), "0");
  EXPECT_STREQ(tool.child_value("Uninstall"), "Tool");
  EXPECT_STREQ(tool.child_value("InstallPath"), "Tool");
  EXPECT_STREQ(tool.child_value("Version"), "2.0.1");
}

TEST(CatalogueEdit, RefusesWhatCannotStandInACatalogue) {
  struct Row {
    const char* Name;
    void (*Change)(ProductLayout&);
    const char* Says;
  };
  const Row rows[] = {
      {"product name with a blank", [](ProductLayout& s) { s.Name = "My Tool"; }, "no element name"},
      {"product name starting with a digit", [](ProductLayout& s) { s.Name = "1Tool"; }, "no element name"},
      {"version with a letter", [](ProductLayout& s) { s.Version = "2.0b"; }, "numbers separated"},
      {"version with an empty part", [](ProductLayout& s) { s.Version = "2..0"; }, "numbers separated"},
      {"no package", [](ProductLayout& s) { s.Packages.clear(); }, "no package"},
      {"doubled package", [](ProductLayout& s) { s.Packages.push_back(s.Packages[0]); }, "named twice"},
      {"folder without delimiter", [](ProductLayout& s) { s.Packages[0].RemoteFolder = "Soft"; }, "must end"},
      {"file name with a separator", [](ProductLayout& s) { s.Packages[0].Files[0].Relative = "a;b"; }, "cannot stand"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    ProductLayout layout = Layout(false);
    row.Change(layout);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(kExisting));
    const Error e = UpdateCatalogue(doc, layout);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.Message().find(row.Says), std::string::npos) << e.Message();
    EXPECT_STREQ(doc.child("Setup").child("Softwares").child("Tool").child_value("Version"), "1.0");  // untouched
  }
}

// A version that publish accepts is read by an installer as the numbers it
// says, however long its parts: a maker's next version over the served one
// is an update, never taken for an older one (a keyed installer refuses an
// older version, an unattended update skips it).
TEST(CatalogueEdit, AnInstallerReadsThePublishedVersionAsNewer) {
  struct Row {
    const char* Served;
    const char* Published;
  } rows[] = {
      {"1.5", "1.99999999999999999999"},
      {"1.99999999999999999999", "1.100000000000000000000"},
      {"18446744073709551615", "18446744073709551616"},  // 2^64 - 1, then 2^64
      {"2.0.1", "2.0.1.00000000000000000000000000001"},
      {"9.9", "10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Served) + " then " + row.Published);
    ProductLayout layout = Layout(false);
    layout.Version = row.Served;
    pugi::xml_document doc;
    ASSERT_TRUE(UpdateCatalogue(doc, layout).ok());
    const std::string served = doc.child("Setup").child("Softwares").child("Tool").child_value("Version");
    layout.Version = row.Published;
    const Error e = UpdateCatalogue(doc, layout);
    ASSERT_TRUE(e.ok()) << e.Message();
    const std::string published = doc.child("Setup").child("Softwares").child("Tool").child_value("Version");
    EXPECT_EQ(published, row.Published);
    EXPECT_GT(vexl::engine::CompareVersions(published, served), 0);
    EXPECT_LT(vexl::engine::CompareVersions(served, published), 0);
  }
}
