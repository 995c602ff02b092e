// A publish as data: a product folder read, the catalogue written and
// signed, and the files that travel: all at first, then only the changed
// ones; a broken publish run again sends only what is still missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "digests.h"
#include "publishplan.h"
#include "signedform.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/text.h"

using namespace vexl;
using namespace vexl::publish;
using vexl::test::TempDir;

namespace {

class PublishPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(test::FsPath(dir.Path("prod") + "/bin"));
    Write("a.dat", "alpha");
    Write("b.dat", "beta");
    Write("bin/app.exe", test::Pattern(5000, 1));
    options.Dir = dir.Path("prod");
    options.Catalogue = "Setup\\Setup.xml";
    options.Product = "Tool";
    options.Version = "1.0";
  }
  void Write(const std::string& relative, const std::string& bytes) {
    test::WriteFile(dir.Path("prod") + "/" + relative, bytes);
  }

  // What the server's content folders hold after these uploads: the summed
  // listing of each, as the server would give it.
  void Served(const PublishPlan& plan) {
    for (const PublishUpload& u : plan.Uploads) {
      const std::string bytes = test::ReadFile(u.Local);
      const std::size_t cut = u.Remote.rfind('\\');
      server[u.Remote.substr(0, cut + 1)][UpperAscii(u.Remote.substr(cut + 1))] = {bytes.size(), MD5Hex(bytes)};
    }
  }

  PublishPlan Plan(std::string_view current) {
    Expected<ScannedProduct> scanned = ScanProduct(options);
    EXPECT_TRUE(scanned) << scanned.error().Message();
    if (!scanned) return {};
    Expected<PublishPlan> plan = PlanPublish(options, *scanned, current, server);
    EXPECT_TRUE(plan) << plan.error().Message();
    return plan.value_or({});
  }

  static std::vector<std::string> Names(const PublishPlan& plan) {
    std::vector<std::string> names;
    for (const PublishUpload& u : plan.Uploads) names.push_back(u.Remote.substr(u.Remote.rfind('\\') + 1));
    return names;
  }

  TempDir dir;
  PublishOptions options;
  std::map<std::string, std::map<std::string, RemoteCopy>> server;
};

}  // namespace

TEST_F(PublishPlanTest, FirstAllThenOnlyTheChangedFilesTravel) {
  options.Key = signing::GenerateKeyPair().value();
  const std::string other = SignCatalogue(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup><Softwares><Other><Version>3</Version></Other></Softwares></Setup>\r\n",
      *options.Key).value();
  PublishPlan first = Plan(other);
  EXPECT_EQ(Names(first), (std::vector<std::string>{"a.dat", "b.dat", "app.exe"}));
  EXPECT_EQ(first.Catalogue, "Setup\\Setup.xml");
  EXPECT_TRUE(first.CatalogueChanged) << "no Tool served yet";
  for (const PublishUpload& u : first.Uploads) EXPECT_TRUE(u.Remote.starts_with("Setup\\Tool\\")) << u.Remote;
  ASSERT_TRUE(VerifyCatalogue(first.CatalogueBytes, options.Key->Public).ok());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(first.CatalogueBytes.c_str()));
  EXPECT_STREQ(doc.child("Setup").child("Softwares").child("Other").child_value("Version"), "3");
  const DigestTable table = DigestTable::Read(doc.child("Setup").child("Softwares").child("Tool")).value();
  ASSERT_EQ(table.Entries().size(), 3u);
  for (const PublishUpload& u : first.Uploads) {
    MemoryStream bytes(test::ReadFile(u.Local));
    EXPECT_TRUE(table.Check(u.Remote, bytes).ok()) << u.Remote;
  }
  Served(first);

  // Nothing changed: nothing travels, the catalogue is the same (signed
  // anew, but with the same content and by this key).
  PublishPlan again = Plan(first.CatalogueBytes);
  EXPECT_TRUE(again.Uploads.empty());
  EXPECT_FALSE(again.CatalogueChanged);
  // Signed by another key, or not signed: it travels again.
  PublishOptions keep = options;
  options.Key = signing::GenerateKeyPair().value();
  EXPECT_TRUE(Plan(first.CatalogueBytes).CatalogueChanged) << "signed by another key";
  options.Key.reset();
  EXPECT_TRUE(Plan(first.CatalogueBytes).CatalogueChanged) << "signed, and now published without a key";
  EXPECT_FALSE(Plan(Plan(first.CatalogueBytes).CatalogueBytes).CatalogueChanged) << "unsigned both";
  options = keep;

  // Two files change: those two travel, to paths the served catalogue does
  // not name.
  Write("b.dat", "beta 2");
  Write("bin/app.exe", test::Pattern(5000, 2));
  options.Version = "1.1";
  PublishPlan second = Plan(first.CatalogueBytes);
  EXPECT_EQ(Names(second), (std::vector<std::string>{"b.dat", "app.exe"}));
  EXPECT_TRUE(second.CatalogueChanged);
  for (const PublishUpload& u : second.Uploads)
    EXPECT_EQ(first.CatalogueBytes.find(u.Remote), std::string::npos) << u.Remote;
  EXPECT_TRUE(VerifyCatalogue(second.CatalogueBytes, options.Key->Public).ok());
  EXPECT_NE(second.CatalogueBytes.find("<Version>1.1</Version>"), std::string::npos);

  // Broken after the first of the two: run again, only the other travels.
  PublishPlan firstOnly = second;
  firstOnly.Uploads.resize(1);
  Served(firstOnly);
  EXPECT_EQ(Names(Plan(first.CatalogueBytes)), std::vector<std::string>{"app.exe"});
}

TEST_F(PublishPlanTest, PackagesFromSubfoldersAndWhatIsRefused) {
  std::filesystem::create_directories(test::FsPath(dir.Path("prod") + "/Data"));
  test::WriteFile(dir.Path("prod") + "/Data/d.bin", "data");
  options.Packages = {{"Data", "Soft\\Data"}};
  PublishPlan plan = Plan({});
  ASSERT_EQ(plan.Uploads.size(), 1u);
  EXPECT_TRUE(plan.Uploads[0].Remote.starts_with("Soft\\Data\\")) << plan.Uploads[0].Remote;
  EXPECT_EQ(plan.CatalogueBytes.find("<Signature"), std::string::npos);  // no key, no signature
  EXPECT_EQ(plan.CatalogueBytes.find("<Digests"), std::string::npos);

  struct Row {
    const char* Name;
    void (*Change)(PublishOptions&);
    const char* Says;
  };
  const Row rows[] = {
      {"missing package folder", [](PublishOptions& o) { o.Packages = {{"Nope", "X\\"}}; }, "is not a folder"},
      {"bad version", [](PublishOptions& o) { o.Version = "one"; }, "numbers separated"},
      {"a product name that makes no element name", [](PublishOptions& o) { o.Product = "★ ★"; },
       "makes no element name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    PublishOptions o = options;
    row.Change(o);
    Expected<ScannedProduct> scanned = ScanProduct(o);
    ASSERT_FALSE(scanned);
    EXPECT_NE(scanned.error().Message().find(row.Says), std::string::npos) << scanned.error().Message();
  }
  // A served catalogue that is not XML is not overwritten blindly.
  Expected<ScannedProduct> scanned = ScanProduct(options);
  ASSERT_TRUE(scanned);
  Expected<PublishPlan> broken = PlanPublish(options, *scanned, "<Setup><Softwares>", server);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("not well-formed"), std::string::npos) << broken.error().Message();
}

// Paused after any step of a publish, the served catalogue's every file is
// on the server with the bytes its digest entry names: before the
// catalogue's upload the old product whole, after it the new one whole.
TEST_F(PublishPlanTest, EveryPauseServesOneWholeProduct) {
  options.Key = signing::GenerateKeyPair().value();
  std::map<std::string, std::string> store;  // remote path -> bytes on the server
  std::string served;                         // the catalogue installers read
  const auto run = [&](const PublishPlan& plan, const std::function<void()>& atPause) {
    for (const PublishUpload& u : plan.Uploads) {
      store[UpperAscii(u.Remote)] = test::ReadFile(u.Local);
      Served(PublishPlan{{u}, {}, {}, {}});
      atPause();
    }
    served = plan.CatalogueBytes;  // the catalogue's upload, renamed into place by the server
    atPause();
  };
  const auto whole = [&](const std::string& version) {
    ASSERT_TRUE(VerifyCatalogue(served, options.Key->Public).ok());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(served.c_str()));
    const pugi::xml_node tool = doc.child("Setup").child("Softwares").child("Tool");
    EXPECT_EQ(std::string(tool.child_value("Version")), version);
    const DigestTable table = DigestTable::Read(tool).value();
    for (const FileDigest& d : table.Entries()) {
      SCOPED_TRACE(d.Path);
      const auto file = store.find(UpperAscii(d.Path));
      ASSERT_NE(file, store.end());
      MemoryStream bytes(file->second);
      EXPECT_TRUE(table.Check(d.Path, bytes).ok());
    }
  };
  run(Plan({}), [] {});
  whole("1.0");

  Write("a.dat", "alpha 2");
  Write("bin/app.exe", test::Pattern(6000, 3));
  options.Version = "2.0";
  const PublishPlan second = Plan(served);
  ASSERT_EQ(second.Uploads.size(), 2u);
  int pauses = 0;
  run(second, [&] {
    ++pauses;
    whole(served == second.CatalogueBytes ? "2.0" : "1.0");
  });
  EXPECT_EQ(pauses, 3);
  whole("2.0");
}

// A signed publish starts only from what the maker signed: the kept copy of
// the last catalogue it published, or a served one that verifies. Each
// refusal names the catalogue and why; where a kept copy exists it says
// how to serve it again.
TEST_F(PublishPlanTest, ASignedPublishStartsOnlyFromWhatTheMakerSigned) {
  const signing::KeyPair key = signing::GenerateKeyPair().value();
  options.Key = key;
  const std::string older = Plan({}).CatalogueBytes;
  options.Version = "1.1";
  const std::string last = Plan(older).CatalogueBytes;
  ASSERT_TRUE(VerifyCatalogue(older, key.Public).ok());
  ASSERT_TRUE(VerifyCatalogue(last, key.Public).ok());
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string bytes = last;
    const std::size_t at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
  };
  const std::string evil = edited("<Softwares>", "<Softwares><Evil><Version>9.0</Version></Evil>");
  const std::string unsignedEvil = UnsignedBytes(evil).value();
  const std::string neverSigned =
      "<?xml version=\"1.0\"?>\r\n<Setup><Softwares><Other><Version>3</Version></Other></Softwares></Setup>\r\n";
  const std::string otherKey = SignCatalogue(unsignedEvil, signing::GenerateKeyPair().value()).value();
  const std::string damaged = edited("ECDSA-P256-SHA256\">", "ECDSA-P256-SHA256\">00");
  const std::optional<std::string> none;
  const std::string keptPath = "maker.key.kept/x.xml";
  const std::string restore = "vexl put " + keptPath + " Setup\\Setup.xml serves it again";
  const std::string refused = "the served catalogue Setup\\Setup.xml does not verify with the maker's key";
  const struct {
    const char* Name;
    std::string Served;
    std::optional<std::string> Kept;
    bool FromServed;
    std::string Start;               // when it may start
    std::vector<std::string> Says;   // when it is refused
  } rows[] = {
      {"nothing served, nothing kept", "", none, false, "", {}},
      {"nothing served: the kept copy comes back", "", last, false, last, {}},
      {"the kept copy served", last, last, false, last, {}},
      {"nothing kept, served and verified", last, none, false, last, {}},
      {"an older one served back", older, last, false, {},
       {"is signed with the maker's key but is not the catalogue last published from here", "--from-served",
        "Tool 1.0", restore}},
      {"an older one, edited from on purpose", older, last, true, older, {}},
      {"a product added", evil, last, false, {}, {refused, "the signature does not verify with the key", restore}},
      {"a product added, even from the served one", evil, last, true, {}, {refused}},
      {"a product added, nothing kept", evil, none, false, {}, {refused}},
      {"the signature taken out", unsignedEvil, last, false, {},
       {"Setup\\Setup.xml carries no signature", "Evil 9.0, Tool 1.1", restore}},
      {"signed with another key", otherKey, none, true, {}, {refused, "the signature does not verify with the key"}},
      {"the signature element damaged", damaged, none, true, {}, {refused, "128 hexadecimal"}},
      {"never signed", neverSigned, none, false, {},
       {"carries no signature", "its products: Other 3", "vexl cat Setup\\Setup.xml", "--from-served"}},
      {"never signed, signed on purpose", neverSigned, none, true, neverSigned, {}},
      {"the kept copy itself edited", last, evil, false, {},
       {"the kept copy " + keptPath + " of Setup\\Setup.xml does not verify with the maker's key"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const Expected<std::string> start =
        SignedStart("Setup\\Setup.xml", row.Served, row.Kept, keptPath, key.Public, row.FromServed);
    if (row.Says.empty()) {
      ASSERT_TRUE(start) << start.error().Message();
      EXPECT_TRUE(*start == row.Start);
      continue;
    }
    ASSERT_FALSE(start);
    const std::string message = start.error().Message();
    for (const std::string& part : row.Says) EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
    if (!row.Kept) {
      EXPECT_EQ(message.find("vexl put"), std::string::npos) << message;
    }
  }
}

// The kept copy is one file per server and catalogue, beside the key; a
// catalogue's name counts without regard to case, as on the server.
TEST(KeptCopy, OnePerServerAndCatalogue) {
  const std::string a = KeptCopyPath("k/maker.key", "files.example", 6950, "Setup\\Setup.xml");
  EXPECT_TRUE(a.starts_with(std::string("k/maker.key.kept") + kPathDelim + "files.example-6950-")) << a;
  EXPECT_TRUE(a.ends_with(".xml")) << a;
  EXPECT_EQ(KeptCopyPath("k/maker.key", "files.example", 6950, "SETUP\\setup.XML"), a);
  for (const std::string& other : {KeptCopyPath("k/maker.key", "files.example", 6951, "Setup\\Setup.xml"),
                                   KeptCopyPath("k/maker.key", "mirror.example", 6950, "Setup\\Setup.xml"),
                                   KeptCopyPath("k/maker.key", "files.example", 6950, "Setup\\Other.xml"),
                                   KeptCopyPath("k/other.key", "files.example", 6950, "Setup\\Setup.xml")})
    EXPECT_NE(other, a);
  // A host that is no file name stays inside the folder.
  const std::string odd = KeptCopyPath("maker.key", "../../etc/x", 1, "a.xml");
  EXPECT_EQ(odd.find("/", std::string("maker.key.kept/").size()), std::string::npos) << odd;
}

// A product named as a maker names it: published under the element name
// made of it, the name shown in the product list.
TEST_F(PublishPlanTest, AProductNameThatIsNoElementName) {
  options.Product = "Notepad Plus Demo";
  const PublishPlan plan = Plan({});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(plan.CatalogueBytes.data(), plan.CatalogueBytes.size()));
  const pugi::xml_node product = doc.child("Setup").child("Softwares").child("NotepadPlusDemo");
  ASSERT_TRUE(product) << plan.CatalogueBytes;
  EXPECT_STREQ(product.child("Description").child_value("Text"), "Notepad Plus Demo");
  EXPECT_STREQ(product.child_value("Uninstall"), "NotepadPlusDemo");
  EXPECT_TRUE(plan.Uploads.at(0).Remote.starts_with("Setup\\NotepadPlusDemo\\")) << plan.Uploads[0].Remote;
}
