// vexl publish as a maker runs it: the real binary against the real
// vexl-server on loopback. Only what changed travels, the catalogue last
// and in one step; a publish cut on the way leaves the old catalogue served
// and resumes; --stage uploads the files and leaves the catalogue; a locked
// catalogue is asked for again.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "server_process.h"
#include "signedform.h"
#include "testutil.h"
#include "terminal_run.h"
#include "vexl/signing.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TRunResult;
using test::TServerProcess;
using test::WriteFile;

constexpr std::size_t kMiB = 1048576;

using test::kServedCatalogue;

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AddAccount(accounts, "ada", "ADMIN", "ada pass");
    Start(dir.Path("root"));
  }
  // A fresh server folder with the catalogue, a fresh product folder, and
  // the server on it.
  void Start(const std::string& folder) {
    root = folder;
    fs::create_directories(root + "/Setup");
    WriteFile(root + "/Setup/Setup.xml", kServedCatalogue);
    fs::remove_all(prod);
    fs::create_directories(prod + "/bin");
    WriteFile(prod + "/a.dat", "alpha");
    WriteFile(prod + "/b.dat", test::Pattern(200000 + 17, 3));
    WriteFile(prod + "/bin/app.exe", test::Pattern(300000, 4));
    WriteFile(prod + "/readme.txt", "read me");
    server = std::make_unique<TServerProcess>(root, std::vector<std::string>{"--anonymous", "--accounts", accounts});
    ASSERT_TRUE(server->Started());
  }

  // vexl --server ADDRESS [--user ada] publish PROD ... VERSION EXTRA...
  TRunResult Run(const std::string& version, std::vector<std::string> extra = {}, const std::string& address = {},
                 const std::string& user = "ada") {
    // The plain address on loopback: the password goes out on purpose.
    std::vector<std::string> argv = {test::ClientBinary(), "--server", address.empty() ? server->Address() : address,
                                     "--password-outside-tls", "--user", user, "--timeout", "20000", "publish", prod,
                                     "--catalogue", "Setup\\Setup.xml", "--product", "Tool", "--version", version};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, "", {user == "anonymous" ? "VEXL_PASSWORD=" : "VEXL_PASSWORD=ada pass"});
  }

  // Lines of the server's log that record an upload to a path starting
  // with prefix and ending with outcome.
  int LoggedUploads(const std::string& prefix, const std::string& outcome = ": tsSuccessed") const {
    std::istringstream log(server->Log());
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("upload \\" + prefix) != std::string::npos && line.find(outcome) != std::string::npos) ++n;
    return n;
  }
  int ContentUploads() const { return LoggedUploads("Setup\\Tool\\"); }
  int CatalogueUploads() const { return LoggedUploads("Setup\\Setup.xml ("); }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The served catalogue, and the version of Tool in it.
  std::string Served() const { return ReadFile(root + "/Setup/Setup.xml"); }
  std::string ServedVersion() const {
    pugi::xml_document doc;
    const std::string xml = Served();
    if (!doc.load_buffer(xml.data(), xml.size())) return "not XML";
    return doc.child("Setup").child("Softwares").child("Tool").child_value("Version");
  }
  // Every file the served catalogue names for Tool holds what the product
  // folder held when that version was published (files: relative -> bytes).
  void ExpectServedWhole(const std::map<std::string, std::string>& files) const {
    pugi::xml_document doc;
    const std::string xml = Served();
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
    const pugi::xml_node setup = doc.child("Setup");
    EXPECT_STREQ(setup.child_value("Caption"), "Our Products") << "the caption is kept";
    EXPECT_STREQ(setup.child("Softwares").child("Other").child_value("Version"), "3.1") << "the other product is kept";
    const std::string folder = setup.child("Packages").child("Tool").child_value("Path");
    std::string list = setup.child("Packages").child("Tool").child_value("Files");
    std::size_t named = 0;
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(start, end - start);
      start = end + 1;
      if (entry.empty()) continue;
      entry = entry.substr(0, entry.find('|'));
      std::string path = root + "/" + folder + entry;
      for (char& c : path)
        if (c == '\\') c = '/';
      const std::string name = entry.substr(entry.rfind('\\') + 1);
      std::string relative;
      for (const auto& [r, bytes] : files)
        if (r == name || r.ends_with("/" + name)) relative = r;
      SCOPED_TRACE(entry);
      ASSERT_FALSE(relative.empty());
      EXPECT_TRUE(ReadFile(path) == files.at(relative)) << "the served file differs";
      ++named;
    }
    EXPECT_EQ(named, files.size());
  }
  std::map<std::string, std::string> ProductNow() const {
    std::map<std::string, std::string> files;
    for (const char* f : {"a.dat", "b.dat", "bin/app.exe", "readme.txt"}) files[f] = ReadFile(prod + "/" + f);
    return files;
  }

  // Every file below the server's root (its own meta folder aside), with
  // its bytes.
  std::map<std::string, std::string> ServerFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(e.path(), root).string();
      if (e.is_regular_file() && !relative.starts_with(".vexl-meta")) files[relative] = ReadFile(e.path().string());
    }
    return files;
  }

  TempDir dir;
  std::string root, prod = dir.Path("prod"), accounts = dir.Path("accounts");
  std::unique_ptr<TServerProcess> server;
};

// Publish, publish unchanged, change two files and publish again: only the
// two travel, then the catalogue; everything else in the catalogue stays.
// Plain and compressed at rest (where the server's digest is the
// payload's, not the file's).
TEST_F(Publish, OnlyWhatChangedTravelsAndTheCatalogueLast) {
  for (const char* level : {"0", "5"}) {
    SCOPED_TRACE(std::string("level ") + level);
    Start(dir.Path(std::string("root") + level));
    const std::vector<std::string> extra = {"--level", level};
    TRunResult r = Run("1.0", extra);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Count(r.Out, "uploaded "), 4) << r.Out;
    EXPECT_NE(r.Out.find("replaced the catalogue Setup\\Setup.xml\n"), std::string::npos) << r.Out;
    EXPECT_EQ(ContentUploads(), 4) << server->Log();
    EXPECT_EQ(CatalogueUploads(), 1) << server->Log();
    EXPECT_EQ(ServedVersion(), "1.0");
    const std::map<std::string, std::string> first = ProductNow();
    if (std::string(level) == "0") ExpectServedWhole(first);
    // The catalogue went up after every file.
    const std::string log = server->Log();
    EXPECT_GT(log.find("upload \\Setup\\Setup.xml ("), log.rfind("upload \\Setup\\Tool\\")) << log;

    // Nothing changed: nothing travels, not even the catalogue.
    r = Run("1.0", extra);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Count(r.Out, "uploaded "), 0) << r.Out;
    EXPECT_NE(r.Out.find("the catalogue was up to date"), std::string::npos) << r.Out;
    EXPECT_EQ(ContentUploads(), 4);
    EXPECT_EQ(CatalogueUploads(), 1);

    // Two files change: those two and the catalogue.
    WriteFile(prod + "/a.dat", "alpha 2");
    WriteFile(prod + "/bin/app.exe", test::Pattern(300001, 9));
    r = Run("1.1", extra);
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Count(r.Out, "uploaded "), 2) << r.Out;
    EXPECT_NE(r.Out.find("published Tool 1.1: 2 files uploaded, 2 already on the server"), std::string::npos)
        << r.Out;
    EXPECT_EQ(ContentUploads(), 6) << server->Log();
    EXPECT_EQ(CatalogueUploads(), 2) << server->Log();
    EXPECT_EQ(ServedVersion(), "1.1");
    if (std::string(level) == "0") ExpectServedWhole(ProductNow());
    // What the catalogue's files hold is what an installer gets back.
    const TRunResult cat = RunProgram({test::ClientBinary(), "--server", server->Address(), "cat", "Setup\\Setup.xml"});
    ASSERT_EQ(cat.Status, 0) << cat.Err;
    EXPECT_EQ(cat.Out, Served());
  }
}

// A publish cut in the middle of a file's data: it says which file and
// why, the old catalogue stays served with its files, and the next run
// sends only what is missing, resuming the cut file.
TEST_F(Publish, ACutPublishLeavesTheOldCatalogueAndResumes) {
  ASSERT_EQ(Run("1.0").Status, 0);
  const std::string before = Served();
  const std::map<std::string, std::string> old = ProductNow();
  // The first file to travel, cut in its data: above 16 MiB the server
  // keeps what arrived for the resume.
  WriteFile(prod + "/b.dat", test::Pattern(17 * kMiB + 21, 8));
  WriteFile(prod + "/readme.txt", "read me again");
  using test::TDirection;
  using test::TFault;
  test::TFaultProxy proxy(server->Port(),
                          {{TFault::Cut(TDirection::ToServer).After(">RECEIVE::").EndOfLine().Plus(4 * kMiB + 300000)}});
  ASSERT_TRUE(proxy.Started());
  TRunResult r = Run("1.1", {}, proxy.Address());
  ASSERT_TRUE(proxy.WaitEnded(0));
  EXPECT_EQ(proxy.Fired(0), 1);
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Err.find("cannot upload " + prod + "/b.dat to Setup\\Tool\\"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("the served catalogue is unchanged"), std::string::npos) << r.Err;
  EXPECT_EQ(Served(), before) << "the old catalogue is still served";
  ExpectServedWhole(old);
  const auto logged = [&] { return LoggedUploads("Setup\\Tool\\", ": tsFailed") == 1; };
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !logged() && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logged()) << server->Log();

  r = Run("1.1", {}, proxy.Address());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Count(r.Out, "uploaded "), 2) << r.Out;
  EXPECT_EQ(LoggedUploads("Setup\\Tool\\", "tsSuccessed, resumed from "), 1) << server->Log();
  EXPECT_EQ(ServedVersion(), "1.1");
  ExpectServedWhole(ProductNow());
}

// --stage sends the files and leaves the catalogue; the publish after it
// sends the catalogue alone.
TEST_F(Publish, StageThenPublish) {
  ASSERT_EQ(Run("1.0").Status, 0);
  const std::string before = Served();
  const std::map<std::string, std::string> old = ProductNow();
  WriteFile(prod + "/a.dat", "alpha 3");
  WriteFile(prod + "/readme.txt", "read me 3");
  TRunResult r = Run("1.2", {"--stage"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Count(r.Out, "uploaded "), 2) << r.Out;
  EXPECT_NE(r.Out.find("staged Tool 1.2: 2 files uploaded"), std::string::npos) << r.Out;
  EXPECT_EQ(Served(), before) << "a staged publish leaves the catalogue";
  ExpectServedWhole(old);
  EXPECT_EQ(ContentUploads(), 6);
  EXPECT_EQ(CatalogueUploads(), 1);

  r = Run("1.2");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(Count(r.Out, "uploaded "), 0) << r.Out;
  EXPECT_NE(r.Out.find("replaced the catalogue"), std::string::npos) << r.Out;
  EXPECT_EQ(ContentUploads(), 6) << "only the catalogue travelled";
  EXPECT_EQ(CatalogueUploads(), 2);
  EXPECT_EQ(ServedVersion(), "1.2");
  ExpectServedWhole(ProductNow());
}

// A catalogue another program holds locked is asked for again: given up
// after --lock-wait with the reason, and replaced once the lock goes.
TEST_F(Publish, ALockedCatalogueIsAskedForAgain) {
  const std::string catalogue = root + "/Setup/Setup.xml";
  const int fd = open(catalogue.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  TRunResult r = Run("1.0", {"--lock-wait", "1"});
  EXPECT_EQ(r.Status, 10) << r.Err;
  EXPECT_NE(r.Err.find("the catalogue Setup\\Setup.xml: tsLocked"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("still locked after 1 s"), std::string::npos) << r.Err;
  EXPECT_EQ(Served(), kServedCatalogue);

  const auto refusals = [&] { return Count(server->Log(), "Setup/Setup.xml: the file is locked"); };
  const int before = refusals();
  EXPECT_GE(before, 2) << "asked for more than once";
  auto publish = std::async(std::launch::async, [&] { return Run("1.0", {"--lock-wait", "60"}); });
  // Once the server has refused it again, the lock goes.
  const auto refusedAgain = [&] { return refusals() > before; };
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !refusedAgain() && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(refusedAgain()) << server->Log();
  close(fd);
  r = publish.get();
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ServedVersion(), "1.0");
}

// Failures name the file and why, with the exit status of the other
// commands, and change nothing that is served.
TEST_F(Publish, FailuresNameTheFileAndWhy) {
  const struct {
    const char* Name;
    std::string User;
    std::function<void()> Before;
    int Status;
    std::string Says;
  } rows[] = {
      {"no right to write", "anonymous", [] {}, 11, "cannot make the folder Setup\\Tool\\"},
      {"a served catalogue that is no XML", "ada",
       [&] { WriteFile(root + "/Setup/Setup.xml", "<Setup><Softwares>"); }, 1,
       "the served catalogue Setup\\Setup.xml is not well-formed XML"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    row.Before();
    const std::string before = Served();
    const TRunResult r = Run("1.0", {}, {}, row.User);
    EXPECT_EQ(r.Status, row.Status) << r.Err;
    EXPECT_NE(r.Err.find(row.Says), std::string::npos) << r.Err;
    EXPECT_EQ(Served(), before);
    EXPECT_EQ(ContentUploads(), 0);
  }
}

// A signed publish edits only what the maker's key signed: the copy it
// kept beside the key of the last catalogue it published, or a served one
// that verifies. Edited on the server's disk by someone without the key (a
// product added that takes over the real one's uninstall key, the
// signature taken out, signed anew with another key) or an older signed
// catalogue served back, it is refused with the catalogue's name and why,
// before --stage sends files as before the run that completes it: nothing
// is uploaded, the server's files stay byte for byte as they were, and the
// exit status says it failed.
TEST_F(Publish, ASignedPublishEditsOnlyWhatTheMakerSigned) {
  const std::string keyFile = dir.Path("maker.key");
  const TRunResult made = RunProgram({test::ClientBinary(), "keygen", keyFile});
  ASSERT_EQ(made.Status, 0) << made.Err;
  const signing::PublicKey key = signing::ParsePublicKey(ReadFile(keyFile + ".pub")).value();
  const std::string catalogue = root + "/Setup/Setup.xml";
  // The one kept copy beside the key.
  const auto keptCopy = [&] {
    std::vector<std::string> files;
    if (fs::is_directory(keyFile + ".kept"))
      for (const auto& e : fs::directory_iterator(keyFile + ".kept")) files.push_back(e.path().string());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
  };
  // None served yet: the first signed publish starts one, and keeps a copy.
  fs::remove(catalogue);
  TRunResult r = Run("1.0", {"--sign", keyFile});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string older = Served();
  ASSERT_TRUE(publish::VerifyCatalogue(older, key).ok());
  EXPECT_EQ(ReadFile(keptCopy()), older);
  WriteFile(prod + "/b.dat", "beta 2");
  r = Run("1.1", {"--sign", keyFile});
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::string last = Served();
  EXPECT_EQ(ReadFile(keptCopy()), last) << "the kept copy follows every publish";

  const std::string evil =
      "<Evil><Description><Text lang=\"0\">Tool V9.0</Text></Description><Version>9.0</Version>"
      "<Uninstall>Tool</Uninstall><Digests><File Path=\"Setup\\Evil\\evil.exe\" Size=\"4\" SHA256=\"" +
      std::string(64, 'a') + "\"/></Digests></Evil>";
  const auto withEvil = [&](std::string bytes) {
    const std::size_t at = bytes.find("<Softwares>");
    return at == std::string::npos ? bytes : bytes.insert(at + 11, evil);
  };
  const std::string unsignedBytes = publish::UnsignedBytes(last).value();
  const std::string notVerified = "the served catalogue Setup\\Setup.xml does not verify with the maker's key";
  const struct {
    const char* Name;
    std::string Served;
    std::vector<std::string> Says;
  } rows[] = {
      {"a product added", withEvil(last), {notVerified, "the signature does not verify with the key"}},
      {"a product added, the signature taken out", withEvil(unsignedBytes),
       {"the served catalogue Setup\\Setup.xml carries no signature", "Evil 9.0"}},
      {"a product added, signed with another key",
       publish::SignCatalogue(withEvil(unsignedBytes), signing::GenerateKeyPair().value()).value(),
       {notVerified, "the signature does not verify with the key"}},
      {"an older catalogue the key signed, served back", older,
       {"is signed with the maker's key but is not the catalogue last published from here", "Tool 1.0"}},
  };
  // A changed file that a publish would send.
  WriteFile(prod + "/a.dat", "alpha 2");
  for (const auto& row : rows)
    for (const std::vector<std::string>& how : {std::vector<std::string>{"--stage"}, std::vector<std::string>{}}) {
      SCOPED_TRACE(std::string(row.Name) + (how.empty() ? "" : ", staged"));
      WriteFile(catalogue, row.Served);
      const std::map<std::string, std::string> before = ServerFiles();
      const int contentBefore = ContentUploads(), catalogueBefore = CatalogueUploads();
      std::vector<std::string> extra = {"--sign", keyFile};
      extra.insert(extra.end(), how.begin(), how.end());
      r = Run("1.2", extra);
      EXPECT_EQ(r.Status, 1) << r.Err;
      for (const std::string& part : row.Says) EXPECT_NE(r.Err.find(part), std::string::npos) << part << "\n" << r.Err;
      EXPECT_NE(r.Err.find("vexl put " + keptCopy() + " Setup\\Setup.xml serves it again"), std::string::npos)
          << r.Err;
      EXPECT_NE(r.Err.find("; nothing was uploaded"), std::string::npos) << r.Err;
      EXPECT_EQ(Count(r.Out, "uploaded "), 0) << r.Out;
      EXPECT_EQ(r.Out.find("published"), std::string::npos) << r.Out;
      EXPECT_TRUE(Served() == row.Served) << "the served catalogue changed";
      EXPECT_TRUE(ServerFiles() == before) << "a file on the server changed";
      EXPECT_EQ(ContentUploads(), contentBefore) << server->Log();
      EXPECT_EQ(CatalogueUploads(), catalogueBefore) << server->Log();
      EXPECT_EQ(ReadFile(keptCopy()), last);
    }

  // The maker serves the kept copy again, as the message says: the publish
  // goes on from it.
  const TRunResult put = RunProgram({test::ClientBinary(), "--server", server->Address(), "--password-outside-tls",
                                     "--user", "ada", "put",
                                     keptCopy(), "Setup\\Setup.xml"},
                                    "", {"VEXL_PASSWORD=ada pass"});
  ASSERT_EQ(put.Status, 0) << put.Err;
  ASSERT_EQ(Served(), last);
  r = Run("1.2", {"--sign", keyFile});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("published Tool 1.2: 1 files uploaded"), std::string::npos) << r.Out;
  EXPECT_TRUE(publish::VerifyCatalogue(Served(), key).ok());
  EXPECT_EQ(ServedVersion(), "1.2");
  EXPECT_EQ(Served().find("Tool V9.0"), std::string::npos);
  EXPECT_EQ(ReadFile(keptCopy()), Served());

  // The catalogue removed from the server: the kept copy brings back what
  // the maker last published, other products and all.
  const std::string published = Served();
  fs::remove(catalogue);
  r = Run("1.2", {"--sign", keyFile});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("the catalogue Setup\\Setup.xml is not served: publishing from the kept copy " + keptCopy()),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("replaced the catalogue"), std::string::npos) << r.Out;
  EXPECT_EQ(publish::UnsignedBytes(Served()).value(), publish::UnsignedBytes(published).value());
  EXPECT_TRUE(publish::VerifyCatalogue(Served(), key).ok());
}

// A catalogue never signed is signed on purpose only: refused with its
// products named, then signed with --from-served, other products and all.
// An older catalogue the key signed is edited only with --from-served too.
TEST_F(Publish, FromServedSignsWhatTheMakerChecked) {
  const std::string keyFile = dir.Path("maker.key");
  ASSERT_EQ(RunProgram({test::ClientBinary(), "keygen", keyFile}).Status, 0);
  const signing::PublicKey key = signing::ParsePublicKey(ReadFile(keyFile + ".pub")).value();
  TRunResult r = Run("1.0", {"--sign", keyFile});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("carries no signature: a signed publish would sign all of it as the maker's (its products: "
                       "Other 3.1). Check it (vexl cat Setup\\Setup.xml) and run again with --from-served"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(Served(), kServedCatalogue);
  EXPECT_FALSE(fs::exists(keyFile + ".kept"));
  r = Run("1.0", {"--sign", keyFile, "--from-served"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  ExpectServedWhole(ProductNow());
  ASSERT_TRUE(publish::VerifyCatalogue(Served(), key).ok());
  const std::string first = Served();

  // Published again from another copy of the key (a teammate's): this copy
  // refuses it until told, then takes it as its own.
  const std::string teammate = dir.Path("teammate.key");
  fs::copy_file(keyFile, teammate);
  WriteFile(prod + "/a.dat", "alpha 2");
  r = Run("1.1", {"--sign", teammate});
  ASSERT_EQ(r.Status, 0) << r.Err;
  WriteFile(prod + "/a.dat", "alpha 3");
  r = Run("1.2", {"--sign", keyFile});
  EXPECT_EQ(r.Status, 1) << r.Err;
  EXPECT_NE(r.Err.find("not the catalogue last published from here"), std::string::npos) << r.Err;
  EXPECT_EQ(ServedVersion(), "1.1");
  r = Run("1.2", {"--sign", keyFile, "--from-served"});
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(ServedVersion(), "1.2");
  ExpectServedWhole(ProductNow());
  EXPECT_NE(Served(), first);

  // Without a key there is nothing to sign on purpose.
  r = Run("1.2", {"--from-served"});
  EXPECT_EQ(r.Status, 2) << r.Err;
  EXPECT_NE(r.Err.find("--from-served is for a signed publish (--sign)"), std::string::npos) << r.Err;
}

// On a terminal each file's upload draws a progress line that names the
// file and its place among those that travel.
TEST_F(Publish, AProgressLineNamesEachFileOnATerminal) {
  const test::TTerminalRun run = test::RunOnTerminal(
      {test::ClientBinary(), "--server", server->Address(), "--password-outside-tls", "--user", "ada", "publish", prod,
       "--catalogue",
       "Setup\\Setup.xml", "--product", "Tool", "--version", "1.0", "--level", "3"},
      {}, {"VEXL_PASSWORD=ada pass"});
  const std::string& screen = run.Screen;
  EXPECT_EQ(run.Status, 0) << screen;
  for (const char* n : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(n);
    const std::size_t at = screen.find(std::string("\r") + n + " of 4 Setup\\Tool\\");
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_NE(screen.find("sending  100%", at), std::string::npos) << screen;
  }
  EXPECT_NE(screen.find("\rcatalogue Setup\\Setup.xml  sending  100%"), std::string::npos) << screen;
  EXPECT_EQ(ServedVersion(), "1.0");
}

}  // namespace
}  // namespace vexl
