// The products' digest entries: read, written, and every download checked
// against its entry.
#include <gtest/gtest.h>

#include <string>

#include "digests.h"

using namespace vexl;
using namespace vexl::publish;

namespace {

pugi::xml_node Load(pugi::xml_document& doc, const std::string& xml) {
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  return doc.document_element();
}

}  // namespace

TEST(Digests, WrittenEntriesReadBackAndCheckContent) {
  pugi::xml_document doc;
  // The product already holds a Digests element, with a stale entry, between Version and Files, so
  // the write has to replace that element in place rather than append a new one.
  pugi::xml_node product = Load(doc, "<P><Version>1</Version><Digests><File Path=\"old\"/></Digests><Files/></P>");
  // The second file is empty, so its entry records size 0.
  WriteDigests(product, {DigestOf("Soft\\a.dat", "alpha"), DigestOf("Soft\\bin\\b.exe", "")});
  // The element keeps its place, and only the new entries are in it.
  EXPECT_STREQ(product.first_child().next_sibling().name(), "Digests");
  // Reading from the same node that was just written makes this a round trip through WriteDigests
  // and DigestTable::Read.
  Expected<DigestTable> table = DigestTable::Read(product);
  ASSERT_TRUE(table) << table.error().Message();
  ASSERT_EQ(table->Entries().size(), 2u);
  const FileDigest* a = table->Find("SOFT\\A.DAT");  // letter case of A to Z ignored
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Size, 5u);
  EXPECT_EQ(a->SHA256, "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8");
  EXPECT_EQ(table->Find("Soft\\c.dat"), nullptr);

  struct Row {
    const char* Name;
    const char* Remote;
    std::string Bytes;
    const char* Says;  // empty: accepted
  };
  // Every rejection must name the remote path as well as the reason. For example, "alpha!" is 6
  // bytes against the signed 5. Empty bytes would match b.exe's entry but fail under a.dat's, so a
  // check uses the named path's entry, not whichever entry the content fits.
  const Row rows[] = {
      {"the signed bytes", "Soft\\a.dat", "alpha", ""},
      {"an empty file", "Soft\\bin\\b.exe", "", ""},
      {"one byte changed", "Soft\\a.dat", "alphA", "SHA-256"},
      {"longer", "Soft\\a.dat", "alpha!", "size 6 differs from the signed size 5"},
      {"another entry's file", "Soft\\a.dat", "", "size 0 differs"},
      {"not in the table", "Soft\\c.dat", "alpha", "no digest entry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    MemoryStream content(row.Bytes);
    const Error e = table->Check(row.Remote, content);
    // An empty Says means the check must succeed.
    if (*row.Says == '\0') {
      EXPECT_TRUE(e.ok()) << e.Message();
    } else {
      EXPECT_FALSE(e.ok());
      EXPECT_NE(e.Message().find(row.Says), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(row.Remote), std::string::npos) << e.Message();
    }
  }
}

TEST(Digests, MalformedEntriesAreNamed) {
  // The 64 'a' characters give a digest of the right shape, so each row fails only on the
  // attribute it varies.
  const std::string good = "SHA256=\"" + std::string(64, 'a') + "\"";
  struct Row {
    const char* Name;
    std::string Xml;
    const char* Says;
  };
  // Size must be plain digits, so "+1" and "1k" are refused like a missing size. "doubled" differs
  // only in the case of x, so duplicates are matched case-insensitively.
  const Row rows[] = {
      {"no path", "<File Size=\"1\" " + good + "/>", "without a path"},
      {"no size", "<File Path=\"x\" " + good + "/>", "no size"},
      {"signed size", "<File Path=\"x\" Size=\"+1\" " + good + "/>", "no size"},
      {"size not a number", "<File Path=\"x\" Size=\"1k\" " + good + "/>", "no size"},
      {"short digest", "<File Path=\"x\" Size=\"1\" SHA256=\"abc\"/>", "64 hexadecimal"},
      {"doubled", "<File Path=\"x\" Size=\"1\" " + good + "/><File Path=\"X\" Size=\"1\" " + good + "/>", "two digest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    pugi::xml_document doc;
    // Each row gets its own document because Load returns a node that points into it.
    const Expected<DigestTable> table = DigestTable::Read(Load(doc, "<P><Digests>" + row.Xml + "</Digests></P>"));
    ASSERT_FALSE(table);
    EXPECT_NE(table.error().Message().find(row.Says), std::string::npos) << table.error().Message();
  }
  pugi::xml_document doc;
  // A product with no Digests element reads successfully.
  EXPECT_TRUE(DigestTable::Read(Load(doc, "<P/>")));  // no element: an empty table
}
