// The engine's three phases against the real reference server on loopback:
// a first install, a run with nothing newer, an update (changed files only,
// a large file staged beside its target, an obsolete file deleted), and the faults a user meets: a placement
// that fails on the third of five files, the server gone during the
// downloads, a cancel. After each fault the previous installation is as it
// was, byte for byte, with no backup, staging or journal file left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "digests.h"
#include "fault_proxy.h"
#include "filelist.h"
#include "install.h"
#include "localpath.h"
#include "record.h"
#include "server_process.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"
#include "vexl/stage.h"
#include "vexl/text.h"
#include "placed.h"
#include "removal_system.h"
#include "uninstall.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

const std::uint32_t kOld = LocalTimeToDosAge({2024, 1, 10, 8, 0, 0});
const std::uint32_t kNew = LocalTimeToDosAge({2025, 3, 1, 9, 30, 0});
constexpr std::int64_t kBound = 65536;

const std::vector<std::string> kEntries = {"Soft\\App\\bin\\app.exe|bin", "Soft\\App\\a.dat", "Soft\\App\\b.dat",
                                           "Soft\\App\\c.dat",            "Soft\\App\\d.dat", "Soft\\App\\big.bin",
                                           "Soft\\App\\notes.txt"};

// Holds the first download of each session until n sessions are in a
// download at the same time (at most half a minute); Met tells whether they
// were.
class Meeting {
 public:
  explicit Meeting(int n) : FNeeded(n) {}
  // True for the session whose arrival completed the meeting.
  bool Arrive(int session) {
    std::unique_lock lock(FLock);
    if (!FSeen.insert(session).second) return false;
    const bool last = int(FSeen.size()) == FNeeded;
    FWake.notify_all();
    if (!FWake.wait_for(lock, std::chrono::seconds(30), [&] { return int(FSeen.size()) >= FNeeded; })) FMissed = true;
    return last;
  }
  bool Met() const {
    std::lock_guard lock(FLock);
    return !FMissed && int(FSeen.size()) >= FNeeded;
  }

 private:
  const int FNeeded;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::set<int> FSeen;
  bool FMissed = false;
};

class EngineRun : public testing::Test {
 protected:
  void SetUp() override {
    root = dir.Path("root");
    install = dir.Path("App") + kPathDelim;
    Publish("Soft\\App\\bin\\app.exe", test::Pattern(3000, 1), kOld);
    for (const char* n : {"a", "b", "c", "d"}) Publish(std::string("Soft\\App\\") + n + ".dat", std::string("old ") + n, kOld);
    Publish("Soft\\App\\big.bin", test::Pattern(3 * kBound + 5, 2), kOld);
    Publish("Soft\\App\\notes.txt", "thirteen byte", kOld);
    server = std::make_unique<test::TServerProcess>(root, std::vector<std::string>{"--anonymous"});
    ASSERT_TRUE(server->Started());
    client.SetServer(server->Address());
    client.SetUsername("<INSTALL>");
    client.SetTextEncoding("Unicode");
    client.SetConnectTimeout(3000);
    client.SetReadTimeout(10000);
    request.InstallDir = install;
    request.FileList = kEntries;
  }

  void Publish(const std::string& remote, const std::string& bytes, std::uint32_t age) {
    const std::string path = root + kPathDelim + LocalPath(remote);
    std::filesystem::create_directories(test::FsPath(ExtractFilePath(path)));
    test::WriteFile(path, bytes);
    ASSERT_TRUE(SetPathAge(path, age));
  }
  std::string Published(const std::string& remote) { return test::ReadFile(root + kPathDelim + LocalPath(remote)); }
  // The signed entries of the files as they are published now.
  publish::DigestTable PublishedDigests() {
    std::vector<publish::FileDigest> entries;
    for (const std::string& e : kEntries)
      entries.push_back(publish::DigestOf(EntryRemotePath(e), Published(EntryRemotePath(e))));
    pugi::xml_document doc;
    publish::WriteDigests(doc.append_child("P"), entries);
    return publish::DigestTable::Read(doc.child("P")).value();
  }

  // One download through a client, as the bookkeeping of the tests sees it.
  TQXTransferState Fetch(TVEXLClient& through, int session, const std::string& remote, Stream& into,
                         std::uint32_t& age, std::uint32_t& attr) {
    if (beforeDownload) beforeDownload(session, remote);
    {
      std::lock_guard lock(book);
      ++attempts[remote];
    }
    const TQXTransferState s = through.Download(remote, &into, age, attr, 0, false);
    if (s == tsSuccessed) {
      std::lock_guard lock(book);
      received.push_back(remote);
      bySession[session].push_back(remote);
      if (auto* staged = dynamic_cast<StagedContent*>(&into); staged && staged->InFile()) staged_.push_back(remote);
    }
    if (afterDownload) afterDownload(remote, s);
    return s;
  }

  TInstallContext Context() {
    TInstallContext c;
    c.Download = [this](const std::string& remote, Stream& into, std::uint32_t& age, std::uint32_t& attr) {
      return Fetch(client, 0, remote, into, age, attr);
    };
    if (sessions > 1) {
      // A pool: a client of its own per session, through sessionAddress[k]
      // when one is given.
      c.Sessions = sessions;
      c.NewSession = [this](int k) {
        auto session = std::make_unique<TVEXLClient>();
        const auto through = sessionAddress.find(k);
        session->SetServer(through != sessionAddress.end() ? through->second : server->Address());
        session->SetUsername("<INSTALL>");
        session->SetTextEncoding("Unicode");
        session->SetConnectTimeout(3000);
        session->SetReadTimeout(10000);
        TVEXLClient* own = session.get();
        pool.push_back(std::move(session));
        return TDownloadSession{[this, own, k](const std::string& remote, Stream& into, std::uint32_t& age,
                                               std::uint32_t& attr) { return Fetch(*own, k, remote, into, age, attr); },
                                [own] { return own->LastError(); },
                                [own] { return own->Connect() && own->Station() >= sttAnonymous; }};
      };
    }
    c.Line = [this](const std::string& l) { lines.push_back(l); };
    c.Log = [this](const std::string& l) { logged.push_back(l); };
    c.UninstallRecord = [this](const TPlacedList& list) {
      placedList = list;
      return record;
    };
    c.UninstallerImage = uninstaller;
    c.BoundarySize = kBound;
    c.Verify = verify;
    c.SignedSize = signedSize;
    c.IsSigned = isSigned;
    return c;
  }

  TInstallResult Run() {
    // What the previous run's record said it placed is what the product
    // owns now, as a request built from that record would say.
    if (placedList.Present && FileExists(install + kUninstallRecordName)) request.Owned = placedList.Files;
    lines.clear();
    logged.clear();
    placedList = {};
    received.clear();
    staged_.clear();
    attempts.clear();
    bySession.clear();
    TInstallContext c = Context();
    TInstallResult r = ExecuteSetup(request, c);
    client.Disconnect();
    pool.clear();
    return r;
  }

  // No backup, staging file or journal anywhere in the install folder.
  void ExpectNoLeftovers() {
    for (const auto& [name, bytes] : test::FolderSnapshot(install)) {
      EXPECT_EQ(name.find(".undo"), std::string::npos) << name;
      EXPECT_EQ(name.find(kStagingSuffix), std::string::npos) << name;
      EXPECT_EQ(name.find(kJournalName), std::string::npos) << name;
    }
  }

  void FirstInstall() {
    const TInstallResult r = Run();
    ASSERT_FALSE(r.Failed) << r.Failure;
    ASSERT_EQ(r.Received, kEntries.size());
  }

  // An update of five files whose third cannot be placed.
  void PlacementFailsOnTheThirdOfFive() {
    for (const char* n : {"a", "b", "c", "d"}) Publish(std::string("Soft\\App\\") + n + ".dat", std::string("new ") + n, kNew);
    Publish("Soft\\App\\big.bin", test::Pattern(4 * kBound, 4), kNew);
    test::WriteFile(install + "old.txt", "obsolete");
    request.ObsoleteList = {"old.txt"};
    record = "<XML>new record</XML>";
    // A real failure: a folder stands where c.dat's backup would go.
    std::filesystem::create_directories(test::FsPath(install + "c.dat.undo"));
    const auto before = test::FolderSnapshot(install);

    const TInstallResult r = Run();
    EXPECT_TRUE(r.Failed);
    EXPECT_NE(r.Failure.find("c.dat"), std::string::npos) << r.Failure;
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Install: a.dat [Successed]");
    EXPECT_EQ(lines[1], "Install: b.dat [Successed]");
    EXPECT_EQ(lines[2], "Install: c.dat [Failed]");
    EXPECT_NE(lines[3].find("c.dat.undo"), std::string::npos) << lines[3];
    EXPECT_EQ(lines.back(), "Install Failed!");
    EXPECT_EQ(test::FolderSnapshot(install), before);  // every file as it was, the record and old.txt included
    std::filesystem::remove(test::FsPath(install + "c.dat.undo"));
    ExpectNoLeftovers();
  }

  // A product of n files of size bytes each, "p\\fN.dat" in the folder.
  void PublishMany(int n, std::size_t size, std::uint32_t age, unsigned seed) {
    request.FileList.clear();
    for (int i = 0; i < n; ++i) {
      const std::string remote = "Soft\\App\\p\\f" + std::to_string(i) + ".dat";
      Publish(remote, test::Pattern(size, seed + unsigned(i)), age);
      request.FileList.push_back(remote + "|p");
    }
  }
  std::vector<std::string> WrittenLines() const {
    std::vector<std::string> expected;
    for (const std::string& e : request.FileList)
      expected.push_back("Install: " + LocalPath(EntryLocalPath(e)) + " [Successed]");
    expected.insert(expected.end(), {std::string(32, '='), "Install Completed!"});
    return expected;
  }

  TempDir dir;
  std::string root, install;
  std::unique_ptr<test::TServerProcess> server;
  TVEXLClient client;
  TInstallRequest request;
  std::string record = "<?xml version=\"1.0\"?>\r\n<XML>\r\n</XML>\r\n";
  TPlacedList placedList;  // what the run handed to the record
  std::string uninstaller = test::Pattern(5000, 7);
  std::vector<std::string> lines, logged, received, staged_;
  std::map<std::string, int> attempts;
  std::map<int, std::vector<std::string>> bySession;  // what each session delivered, in order
  std::mutex book;                                      // guards the bookkeeping above against the sessions
  int sessions = 1;
  std::map<int, std::string> sessionAddress;
  std::vector<std::unique_ptr<TVEXLClient>> pool;
  std::function<void(int session, const std::string& remote)> beforeDownload;
  std::function<void(const std::string&, TQXTransferState)> afterDownload;
  std::function<Error(const std::string&, Stream&)> verify;
  std::function<Expected<std::int64_t>(const std::string&)> signedSize;
  SignedLocalCheck isSigned;
};

}  // namespace

TEST_F(EngineRun, FirstInstallThenNothingNewerThenAnUpdate) {
  const TInstallResult first = Run();
  ASSERT_FALSE(first.Failed) << first.Failure;
  EXPECT_EQ(first.Received, kEntries.size());
  std::vector<std::string> expected;
  for (const auto& e : kEntries) expected.push_back("Install: " + LocalPath(EntryLocalPath(e)) + " [Successed]");
  expected.insert(expected.end(), {std::string(32, '='), "Install Completed!"});
  EXPECT_EQ(lines, expected);
  // The installer's own files are the log's lines only.
  EXPECT_EQ(logged, (std::vector<std::string>{"Install: Uninstall.xml [Successed]", "Install: Uninstall.exe [Successed]"}));
  // The record lists every file placed, as placed.
  ASSERT_TRUE(placedList.Present);
  ASSERT_EQ(placedList.Files.size(), kEntries.size());
  for (const TPlacedFile& f : placedList.Files) {
    SCOPED_TRACE(f.Path);
    const std::string bytes = test::ReadFile(install + LocalPath(f.Path));
    EXPECT_EQ(f.Size, std::int64_t(bytes.size()));
    EXPECT_EQ(f.SHA256, SHA256Hex(bytes));
    EXPECT_FALSE(f.Existed);
  }
  EXPECT_EQ(placedList.Files[0].Path, "bin\\app.exe");
  EXPECT_EQ(test::ReadFile(install + LocalPath("bin\\app.exe")), Published("Soft\\App\\bin\\app.exe"));
  EXPECT_EQ(test::ReadFile(install + "big.bin"), Published("Soft\\App\\big.bin"));
  EXPECT_EQ(GetPathAge(install + "a.dat"), kOld);
  EXPECT_EQ(test::ReadFile(install + kUninstallRecordName), record);
  EXPECT_EQ(test::ReadFile(install + kUninstallerName), uninstaller);
  EXPECT_EQ(staged_, std::vector<std::string>{"Soft\\App\\big.bin"});  // above the bound: never whole in memory
  ExpectNoLeftovers();

  // Nothing newer: nothing fetched, nothing placed, one result line; the
  // sizes of the current files count.
  request.Registered = true;
  request.Owned = placedList.Files;
  const TInstallResult again = Run();
  EXPECT_FALSE(again.Failed) << again.Failure;
  EXPECT_EQ(again.Received, 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"Install Completed!"});
  EXPECT_EQ(again.InstallSize, std::int64_t(3000 + 4 * 5 + 3 * kBound + 5 + 13));

  // An update: two changed files, one of them large; an obsolete file goes;
  // the same uninstaller stays untouched.
  Publish("Soft\\App\\b.dat", "new b, longer than before", kNew);
  Publish("Soft\\App\\big.bin", test::Pattern(4 * kBound, 3), kNew);
  // Obsolete: one file as it was placed, one that the user changed since.
  test::WriteFile(install + "old.txt", "obsolete");
  test::WriteFile(install + "edited.txt", "the user's edit");
  request.Owned.push_back({"old.txt", 8, SHA256Hex("obsolete"), false});
  request.Owned.push_back({"edited.txt", 8, SHA256Hex("as given"), false});
  request.ObsoleteList = {"old.txt", "edited.txt"};
  record = "<?xml version=\"1.0\"?>\r\n<XML>\r\n<Softwares/>\r\n</XML>\r\n";
  const TInstallResult update = Run();
  ASSERT_FALSE(update.Failed) << update.Failure;
  EXPECT_EQ(received, (std::vector<std::string>{"Soft\\App\\b.dat", "Soft\\App\\big.bin"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Install: b.dat [Successed]", "Install: big.bin [Successed]",
                                             "Uninstall: " + install + "old.txt",
                                             "Uninstall: " + install + "edited.txt changed since it was installed, left alone",
                                             std::string(32, '='), "Install Completed!"}));
  EXPECT_EQ(test::ReadFile(install + "edited.txt"), "the user's edit");
  // The new record: the files still current keep their entries, the two
  // replaced have their new ones, the obsolete files are off the list.
  ASSERT_TRUE(placedList.Present);
  EXPECT_EQ(placedList.Files.size(), kEntries.size());
  EXPECT_EQ(FindPlaced(placedList.Files, "edited.txt"), nullptr);
  ASSERT_NE(FindPlaced(placedList.Files, "b.dat"), nullptr);
  EXPECT_EQ(FindPlaced(placedList.Files, "b.dat")->SHA256, SHA256Hex("new b, longer than before"));
  EXPECT_EQ(test::ReadFile(install + "b.dat"), "new b, longer than before");
  EXPECT_EQ(test::ReadFile(install + "big.bin"), Published("Soft\\App\\big.bin"));
  EXPECT_EQ(GetPathAge(install + "big.bin"), kNew);
  EXPECT_FALSE(FileExists(install + "old.txt"));
  EXPECT_EQ(test::ReadFile(install + kUninstallRecordName), record);
  EXPECT_EQ(staged_, std::vector<std::string>{"Soft\\App\\big.bin"});
  ExpectNoLeftovers();
}

// Files each below the bound but together above it: an update holds no
// more than the bound in memory; the rest waits in staging files.
TEST_F(EngineRun, AnUpdateOfManyFilesBelowTheBoundStaysWithinItsMemory) {
  FirstInstall();
  for (const char* n : {"a", "b", "c", "d"})
    Publish(std::string("Soft\\App\\") + n + ".dat", test::Pattern(std::size_t(kBound * 2 / 5), unsigned(n[0])), kNew);
  const TInstallResult update = Run();
  ASSERT_FALSE(update.Failed) << update.Failure;
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(staged_, (std::vector<std::string>{"Soft\\App\\c.dat", "Soft\\App\\d.dat"}));
  for (const char* n : {"a", "b", "c", "d"})
    EXPECT_EQ(test::ReadFile(install + n + ".dat"), test::Pattern(std::size_t(kBound * 2 / 5), unsigned(n[0]))) << n;
  ExpectNoLeftovers();
}

TEST_F(EngineRun, APlacementFailingOnTheThirdOfFiveLeavesThePreviousInstallation) {
  FirstInstall();
  PlacementFailsOnTheThirdOfFive();
}

// The same with four sessions, each of them in a download at once: the
// lines and the placement keep the list's order.
TEST_F(EngineRun, APlacementFailingOnTheThirdOfFiveWithFourSessions) {
  FirstInstall();
  sessions = 4;
  Meeting meeting(4);
  beforeDownload = [&](int session, const std::string&) { meeting.Arrive(session); };
  PlacementFailsOnTheThirdOfFive();
  EXPECT_TRUE(meeting.Met()) << "four sessions were never in a download at once";
}

TEST_F(EngineRun, TheServerGoneDuringTheDownloadsChangesNothing) {
  FirstInstall();
  for (const char* n : {"a", "b", "c", "d"}) Publish(std::string("Soft\\App\\") + n + ".dat", std::string("new ") + n, kNew);
  Publish("Soft\\App\\big.bin", test::Pattern(4 * kBound, 5), kNew);
  const auto before = test::FolderSnapshot(install);
  afterDownload = [this](const std::string& remote, TQXTransferState) {
    if (remote == "Soft\\App\\b.dat") server->Stop(SIGKILL);
  };
  const TInstallResult r = Run();
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(attempts["Soft\\App\\c.dat"], 6);  // five retries, then given up
  EXPECT_EQ(lines, (std::vector<std::string>{"Download: Soft\\App\\c.dat [Failed]",
                                             "cannot download Soft\\App\\c.dat: tsConnect", std::string(32, '='),
                                             "Install Failed!"}));
  EXPECT_EQ(test::FolderSnapshot(install), before);
  ExpectNoLeftovers();
}

TEST_F(EngineRun, ACancelBetweenFilesPlacesNothing) {
  FirstInstall();
  for (const char* n : {"a", "b", "c", "d"}) Publish(std::string("Soft\\App\\") + n + ".dat", std::string("new ") + n, kNew);
  Publish("Soft\\App\\big.bin", test::Pattern(4 * kBound, 6), kNew);
  const auto before = test::FolderSnapshot(install);
  bool cancel = false;
  afterDownload = [&](const std::string& remote, TQXTransferState) {
    if (remote == "Soft\\App\\big.bin") cancel = true;
  };
  TInstallContext c = Context();
  c.Continue = [&] { return !cancel; };
  lines.clear();
  const TInstallResult r = ExecuteSetup(request, c);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(received.back(), "Soft\\App\\big.bin");
  EXPECT_TRUE(lines.empty());  // no placement, no result line
  EXPECT_EQ(test::FolderSnapshot(install), before);
  ExpectNoLeftovers();
}

// With a verifier every file waits until all have passed: a refused file
// (here the fourth of seven) leaves a first install with nothing placed and
// an update with the previous installation as it was.
TEST_F(EngineRun, AVerifiedRunPlacesNothingWhenOneFileIsRefused) {
  const publish::DigestTable table = PublishedDigests();
  verify = [&](const std::string& remote, Stream& content) { return table.Check(remote, content); };

  Publish("Soft\\App\\c.dat", "bad c", kOld);  // the same size, other bytes
  TInstallResult r = Run();
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(received.size(), 4u);  // it stopped at the refused file
  EXPECT_NE(r.Failure.find("Soft\\App\\c.dat: SHA-256"), std::string::npos) << r.Failure;
  EXPECT_EQ(lines, (std::vector<std::string>{"Download: Soft\\App\\c.dat [Failed]", r.Failure, std::string(32, '='),
                                             "Install Failed!"}));
  EXPECT_TRUE(!DirectoryExists(install) || test::FolderSnapshot(install).empty()) << ::testing::PrintToString(test::FolderSnapshot(install));

  // The signed bytes back: everything is placed, new files included.
  Publish("Soft\\App\\c.dat", "old c", kOld);
  r = Run();
  ASSERT_FALSE(r.Failed) << r.Failure;
  EXPECT_EQ(r.Received, kEntries.size());
  EXPECT_EQ(test::ReadFile(install + "c.dat"), "old c");
  EXPECT_EQ(test::ReadFile(install + "big.bin"), Published("Soft\\App\\big.bin"));
  EXPECT_EQ(lines.back(), "Install Completed!");
  ExpectNoLeftovers();

  // An update whose changed file is longer than its entry: refused, the
  // installation unchanged; a swapped file (another entry's bytes) too.
  const auto before = test::FolderSnapshot(install);
  struct Change {
    const char* Remote;
    const char* Bytes;
    const char* Signed;
  };
  for (const Change& change : {Change{"Soft\\App\\a.dat", "old a, and more", "old a"},
                               Change{"Soft\\App\\b.dat", "old d", "old b"}}) {
    const std::string remote = change.Remote;
    SCOPED_TRACE(remote);
    Publish(remote, change.Bytes, kNew);
    r = Run();
    EXPECT_TRUE(r.Failed);
    EXPECT_NE(r.Failure.find(remote), std::string::npos) << r.Failure;
    EXPECT_EQ(test::FolderSnapshot(install), before);
    ExpectNoLeftovers();
    Publish(remote, change.Signed, kOld);
  }
}

// A first install that fails or is cancelled leaves nothing of its own:
// the files it wrote go, and so does its journal; the folder is as before.
TEST_F(EngineRun, AFirstInstallThatFailsOrIsCancelledLeavesNothing) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "the server gone");
    std::filesystem::create_directories(test::FsPath(install));
    test::WriteFile(install + "mine.txt", "the user's");
    const auto before = test::FolderSnapshot(install);
    std::unique_ptr<test::TServerProcess> stopped;
    bool cancelled = false;
    afterDownload = [&](const std::string& remote, TQXTransferState) {
      if (remote != "Soft\\App\\c.dat") return;
      if (cancel) cancelled = true;
      else server->Stop(SIGKILL);
    };
    TInstallContext c = Context();
    c.Continue = [&] { return !cancelled; };
    lines.clear();
    const TInstallResult r = ExecuteSetup(request, c);
    client.Disconnect();
    EXPECT_EQ(received.size(), 4u);  // a, b and the program were written, then c
    EXPECT_EQ(cancel ? r.Cancelled : r.Failed, true);
    EXPECT_EQ(test::FolderSnapshot(install), before);
    EXPECT_FALSE(FileExists(install + kJournalName));
    afterDownload = {};
    received.clear();
    if (!cancel) {
      server = std::make_unique<test::TServerProcess>(root, std::vector<std::string>{"--anonymous"});
      ASSERT_TRUE(server->Started());
      client.SetServer(server->Address());
    }
  }
}

// Every file current but the product not registered in the folder (no
// record, or a killed run had not finished registering it): the record and
// the uninstaller are written, listing the files the installation owns.
TEST_F(EngineRun, AProductNotRegisteredIsRegisteredEvenWithNothingToFetch) {
  FirstInstall();
  const TPlacedList first = placedList;
  std::filesystem::remove(test::FsPath(install + kUninstallRecordName));
  std::filesystem::remove(test::FsPath(install + kUninstallerName));
  struct Case {
    const char* name;
    bool registered, pending, registers;
  } cases[] = {{"no record in the folder", false, false, true},
               {"a killed run had not finished", true, true, true},
               {"registered", true, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(test::FsPath(install + kUninstallRecordName));
    request.Registered = k.registered;
    request.RegistrationPending = k.pending;
    request.Owned = k.registered ? first.Files : std::vector<TPlacedFile>{};
    const TInstallResult r = Run();
    ASSERT_FALSE(r.Failed) << r.Failure;
    EXPECT_EQ(r.Received, 0u);
    EXPECT_EQ(FileExists(install + kUninstallRecordName), k.registers);
    EXPECT_EQ(lines.back(), "Install Completed!");
    if (k.registers && k.registered) {
      EXPECT_EQ(placedList.Files, first.Files);
    }
    // Files the product did not place in this run and no record names are
    // not taken for its own.
    if (k.registers && !k.registered) {
      EXPECT_TRUE(placedList.Files.empty());
    }
    ExpectNoLeftovers();
  }
}

// With a maker's key an installed file stays only while it is the signed
// one, whatever the dates: a planted file dated in the future is fetched
// again (the server's older copy replaces it), a file that is the signed one
// is not fetched.
TEST_F(EngineRun, AKeyedRunKeepsALocalFileOnlyWhenItIsTheSignedOne) {
  FirstInstall();
  const publish::DigestTable table = PublishedDigests();
  verify = [&](const std::string& remote, Stream& content) { return table.Check(remote, content); };
  isSigned = [&](const std::string& remote, const std::string& local) { return table.CheckFile(remote, local).ok(); };
  test::WriteFile(install + "a.dat", "planted");
  ASSERT_TRUE(SetPathAge(install + "a.dat", LocalTimeToDosAge({2031, 1, 1, 0, 0, 0})));
  request.Registered = true;
  const TInstallResult r = Run();
  ASSERT_FALSE(r.Failed) << r.Failure;
  EXPECT_EQ(received, std::vector<std::string>{"Soft\\App\\a.dat"});
  EXPECT_EQ(test::ReadFile(install + "a.dat"), "old a");
  EXPECT_EQ(GetPathAge(install + "a.dat"), kOld);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "a.dat is not the file the maker signed (its size or SHA-256 differs): fetched again");
  EXPECT_EQ(lines.back(), "Install Completed!");
  ExpectNoLeftovers();
}

namespace {

// The content a download writes into, passed through: the most bytes it
// held while they were a staged payload, and while they were plain data.
class PeakStream final : public Stream {
 public:
  explicit PeakStream(Stream& to) : FTo(to) {}
  std::int64_t Size() const override { return FTo.Size(); }
  std::int64_t Position() const override { return FTo.Position(); }
  Error Seek(std::int64_t position) override { return FTo.Seek(position); }
  Expected<std::size_t> Read(void* data, std::size_t size) override { return FTo.Read(data, size); }
  Error Write(const void* data, std::size_t size) override { return Noted(FTo.Write(data, size)); }
  Error SetSize(std::int64_t size) override { return Noted(FTo.SetSize(size)); }
  void SetStagedPayload(bool staged) override {
    FStaged = staged;
    FTo.SetStagedPayload(staged);
  }
  std::int64_t PeakStaged = 0, PeakPlain = 0;

 private:
  Error Noted(Error e) {
    std::int64_t& peak = FStaged ? PeakStaged : PeakPlain;
    peak = std::max(peak, FTo.Size());
    return e;
  }
  Stream& FTo;
  bool FStaged = false;
};

// The bytes the server's log says it sent of a download; -1 when the log
// has no line for it.
std::int64_t SentOf(const std::string& log, const std::string& name) {
  const std::size_t at = log.find(name + ": ");
  if (at == std::string::npos) return -1;
  const std::size_t comma = log.find(", ", at), end = log.find(" bytes", comma);
  if (comma == std::string::npos || end == std::string::npos) return -1;
  std::int64_t sent = -1;
  return ParseInt64(log.substr(comma + 2, end - comma - 2), sent) ? sent : -1;
}

}  // namespace

// With a maker's key a download takes no byte beyond the file's signed
// size: a server that sends more, as plain data or as a compressed payload
// whose plain data is longer, is cut off as the bytes arrive. The run ends
// there, naming the file and the signed size; the file is not tried again,
// nothing is placed, and the server never got to send the whole file. A
// file without an entry is not asked for. A compressed payload longer than
// the signed plain data it holds (a file that does not compress) installs.
TEST_F(EngineRun, AKeyedDownloadTakesNothingBeyondTheSignedSize) {
  // Compressed files as a maker's upload at level 5 leaves them on the server.
  const std::string accounts = dir.Path("accounts");
  test::AddAccount(accounts, "ada", "ADMIN", "ada pass");
  server = std::make_unique<test::TServerProcess>(root, std::vector<std::string>{"--anonymous", "--accounts", accounts});
  ASSERT_TRUE(server->Started());
  client.SetServer(server->Address());
  TVEXLClient maker;
  maker.SetServer(server->Address());
  maker.SetUsername("ada");
  maker.SetPassword("ada pass");
  maker.SetPasswordOutsideTls(true);  // the plain address on loopback
  maker.SetReadTimeout(10000);
  const auto upload = [&](const std::string& remote, const std::string& bytes) {
    const std::string local = dir.Path("upload.bin");
    test::WriteFile(local, bytes);
    ASSERT_TRUE(SetPathAge(local, kOld));
    ASSERT_EQ(maker.Upload(local, remote, 5, false, false), tsSuccessed) << maker.LastError();
  };
  constexpr std::int64_t kSigned = 1000;
  const std::string huge = test::Pattern(48 * 1048576, 8), dense = test::Pattern(20000, 9);
  Publish("Soft\\App\\huge.bin", huge, kOld);
  Publish("Soft\\App\\unsigned.dat", "no entry", kOld);
  upload("Soft\\App\\bomb.bin", std::string(8 * 1048576, 'z'));
  upload("Soft\\App\\dense.bin", dense);
  maker.Disconnect();

  std::vector<publish::FileDigest> entries = {publish::DigestOf("Soft\\App\\a.dat", "old a"),
                                              publish::DigestOf("Soft\\App\\b.dat", "old b"),
                                              publish::DigestOf("Soft\\App\\dense.bin", dense)};
  for (const char* remote : {"Soft\\App\\huge.bin", "Soft\\App\\bomb.bin"})
    entries.push_back(publish::DigestOf(remote, test::Pattern(kSigned, 10)));
  pugi::xml_document doc;
  publish::WriteDigests(doc.append_child("P"), entries);
  const publish::DigestTable table = publish::DigestTable::Read(doc.child("P")).value();
  verify = [&](const std::string& remote, Stream& content) { return table.Check(remote, content); };
  signedSize = [&](const std::string& remote) { return table.SignedSize(remote); };

  const std::string passed = ": the server sent more than the signed size of 1000 bytes; the download was stopped there";
  struct Case {
    std::string remote;
    int asked;            // times the server was asked for it
    std::string failure;  // empty: it installs
  } cases[] = {
      {"Soft\\App\\huge.bin", 1, "Soft\\App\\huge.bin" + passed},
      {"Soft\\App\\bomb.bin", 1, "Soft\\App\\bomb.bin" + passed},
      {"Soft\\App\\unsigned.dat", 0, "Soft\\App\\unsigned.dat: no digest entry in the signed catalogue"},
      {"Soft\\App\\dense.bin", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    // An empty install folder, as the request leaves it.
    std::filesystem::remove_all(test::FsPath(install));
    std::filesystem::create_directories(test::FsPath(install));
    request.FileList = {"Soft\\App\\a.dat", c.remote, "Soft\\App\\b.dat"};
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> peaks;  // staged, plain
    TInstallContext context = Context();
    context.Download = [&](const std::string& remote, Stream& into, std::uint32_t& age, std::uint32_t& attr) {
      PeakStream peak(into);
      const TQXTransferState s = Fetch(client, 0, remote, peak, age, attr);
      peaks[remote] = {peak.PeakStaged, peak.PeakPlain};
      return s;
    };
    lines.clear();
    attempts.clear();
    const TInstallResult r = ExecuteSetup(request, context);
    client.Disconnect();
    EXPECT_EQ(attempts[c.remote], c.asked);
    const auto [staged, plain] = peaks[c.remote];
    if (c.failure.empty()) {
      ASSERT_FALSE(r.Failed) << r.Failure;
      EXPECT_EQ(test::ReadFile(install + "dense.bin"), dense);
      // It came as a payload longer than the file, within the bound of one.
      EXPECT_GT(staged, std::int64_t(dense.size()));
      EXPECT_LE(staged, StagedPayloadBound(std::int64_t(dense.size())));
      EXPECT_EQ(plain, std::int64_t(dense.size()));
      continue;
    }
    EXPECT_TRUE(r.Failed);
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_EQ(lines, (std::vector<std::string>{"Download: " + c.remote + " [Failed]", c.failure, std::string(32, '='),
                                               "Install Failed!"}));
    EXPECT_EQ(attempts["Soft\\App\\b.dat"], 0);
    EXPECT_TRUE(test::FolderSnapshot(install).empty()) << ::testing::PrintToString(test::FolderSnapshot(install));
    EXPECT_LE(plain, kSigned);
    EXPECT_LE(staged, StagedPayloadBound(kSigned));
  }
  // The server's send of the large file broke off once the installer had
  // closed the connection: far from all of its 48 MiB went.
  std::int64_t sent = -1;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((sent = SentOf(server->Log(), "huge.bin")) < 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(sent, 0) << server->Log();
  EXPECT_LT(sent, std::int64_t(huge.size()) / 2) << server->Log();
}

// Four sessions, each in a download at the same time: the run reads as one
// run of one session, its lines, record and files in the list's order.
TEST_F(EngineRun, FourSessionsFetchAtOnceAndTheRunReadsAsOne) {
  sessions = 4;
  Meeting meeting(4);
  beforeDownload = [&](int session, const std::string&) { meeting.Arrive(session); };
  const TInstallResult r = Run();
  ASSERT_FALSE(r.Failed) << r.Failure;
  EXPECT_TRUE(meeting.Met()) << "four sessions were never in a download at once";
  EXPECT_EQ(bySession.size(), 4u);
  EXPECT_EQ(r.Received, kEntries.size());
  EXPECT_EQ(lines, WrittenLines());
  ASSERT_EQ(placedList.Files.size(), kEntries.size());
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    SCOPED_TRACE(kEntries[i]);
    EXPECT_EQ(placedList.Files[i].Path, EntryLocalPath(kEntries[i]));
    const std::string local = install + LocalPath(EntryLocalPath(kEntries[i]));
    EXPECT_EQ(test::ReadFile(local), Published(EntryRemotePath(kEntries[i])));
    EXPECT_EQ(GetPathAge(local), kOld);
  }
  EXPECT_EQ(staged_, std::vector<std::string>{"Soft\\App\\big.bin"});
  ExpectNoLeftovers();
}

// One session's connection cut inside a file while the three others are in
// theirs: that session logs in again and fetches the file again, the others
// carry on, and the run ends whole, in the list's order.
TEST_F(EngineRun, ASessionCutInsideAFileIsReplacedWhileTheOthersRun) {
  PublishMany(12, 256 * 1024, kOld, 20);
  // The session's lines are UTF-16: the cut counts bytes from the start,
  // well inside its first file of 256 KiB.
  test::TFaultProxy proxy(server->Port(), {{test::TFault::Cut(test::TDirection::ToClient).At(150000)}});
  ASSERT_TRUE(proxy.Started());
  sessions = 4;
  sessionAddress[1] = proxy.Address();
  Meeting meeting(4);
  beforeDownload = [&](int session, const std::string&) { meeting.Arrive(session); };
  const TInstallResult r = Run();
  ASSERT_FALSE(r.Failed) << r.Failure;
  EXPECT_TRUE(meeting.Met()) << "four sessions were never in a download at once";
  EXPECT_EQ(proxy.Fired(0), 1) << "the cut did not happen";
  EXPECT_EQ(proxy.Accepted(), 2) << "the cut session did not log in again";
  // The cut file, and only it, was fetched twice, by the session that was cut.
  std::vector<std::string> twice;
  for (const auto& [remote, n] : attempts)
    if (n != 1) twice.push_back(remote);
  ASSERT_EQ(twice.size(), 1u) << ::testing::PrintToString(attempts);
  ASSERT_FALSE(bySession[1].empty());
  EXPECT_EQ(bySession[1].front(), twice.front());
  for (int k : {0, 2, 3}) EXPECT_FALSE(bySession[k].empty()) << "session " << k << " delivered nothing";
  EXPECT_EQ(r.Received, 12u);
  EXPECT_EQ(lines, WrittenLines());
  for (const std::string& e : request.FileList)
    EXPECT_EQ(test::ReadFile(install + LocalPath(EntryLocalPath(e))), Published(EntryRemotePath(e))) << e;
  ExpectNoLeftovers();
}

// A further session that cannot log in (here: nothing listens where it
// goes) takes no file; the others install the product whole.
TEST_F(EngineRun, ASessionThatCannotLogInLeavesItsShareToTheOthers) {
  PublishMany(12, 64 * 1024, kOld, 30);
  std::string nowhere;
  {
    test::TFaultProxy closed(server->Port());  // a port that was open and is closed again
    nowhere = closed.Address();
  }
  sessions = 4;
  sessionAddress[2] = nowhere;
  const TInstallResult r = Run();
  ASSERT_FALSE(r.Failed) << r.Failure;
  EXPECT_EQ(r.Received, 12u);
  EXPECT_TRUE(bySession[2].empty()) << ::testing::PrintToString(bySession[2]);
  EXPECT_EQ(lines, WrittenLines());
  for (const std::string& e : request.FileList)
    EXPECT_EQ(test::ReadFile(install + LocalPath(EntryLocalPath(e))), Published(EntryRemotePath(e))) << e;
  ExpectNoLeftovers();
}

// Cancelled while four sessions are each inside a file: the files in work
// are finished, the sessions do not go on to the end of the list, nothing
// stays placed and no result line is written; a first install leaves
// nothing, an update leaves the previous installation as it was.
TEST_F(EngineRun, ACancelWithFourSessionsPlacesNothing) {
  struct Row {
    const char* name;
    bool update;
  } rows[] = {{"a first install", false}, {"an update", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sessions = 1;
    beforeDownload = {};
    std::filesystem::remove_all(test::FsPath(install));
    PublishMany(16, 128 * 1024, kOld, row.update ? 40 : 60);
    if (row.update) {
      const TInstallResult first = Run();
      ASSERT_FALSE(first.Failed) << first.Failure;
      PublishMany(16, 128 * 1024, kNew, 80);
    } else {
      std::filesystem::create_directories(test::FsPath(install));
      test::WriteFile(install + "mine.txt", "the user's");
    }
    const auto before = test::FolderSnapshot(install);
    sessions = 4;
    Meeting meeting(4);
    std::atomic<bool> cancelled{false};
    beforeDownload = [&](int session, const std::string&) {
      if (meeting.Arrive(session)) cancelled = true;
    };
    lines.clear();
    received.clear();
    TInstallContext c = Context();
    c.Continue = [&] { return !cancelled; };
    const TInstallResult r = ExecuteSetup(request, c);
    pool.clear();
    EXPECT_TRUE(meeting.Met()) << "four sessions were never in a download at once";
    EXPECT_TRUE(r.Cancelled);
    EXPECT_FALSE(r.Failed) << r.Failure;
    // No result line; an update places nothing, so it writes none at all
    // (a first install names the new files it wrote before the cancel).
    for (const std::string& l : lines) EXPECT_EQ(l.find("Install: "), row.update ? std::string::npos : 0u) << l;
    EXPECT_FALSE(std::count(lines.begin(), lines.end(), "Install Completed!") ||
                 std::count(lines.begin(), lines.end(), "Install Failed!"));
    EXPECT_GE(received.size(), 4u) << "the files in work were not finished";
    EXPECT_LT(received.size(), request.FileList.size()) << "the sessions went on to the end of the list";
    EXPECT_EQ(test::FolderSnapshot(install), before);
    EXPECT_FALSE(FileExists(install + kJournalName));
    ExpectNoLeftovers();
  }
}

TEST(SessionCount, TakesAWholeNumberFromOneToTheLimit) {
  const struct {
    const char* text;
    int sessions;  // 0: an error that names the value
  } rows[] = {{"", kDefaultSessions}, {"1", 1}, {"4", 4}, {"16", 16}, {"0", 0}, {"17", 0},
              {"-2", 0},  {"four", 0}, {"2 ", 0}, {"99999999999", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const Expected<int> n = SessionCount(row.text);
    if (row.sessions) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, row.sessions);
    } else {
      ASSERT_FALSE(n);
      EXPECT_NE(n.error().Message().find(std::string("\"") + row.text + "\""), std::string::npos) << n.error().Message();
    }
  }
}


// A file of the user's that was there before the first install, under a
// name the product places: kept in the product's originals folder, named in
// the record, carried by an update, and back in its place after the
// uninstall; one whose product copy the user changed stays with the
// original beside it; a failed update leaves the kept original alone.
TEST_F(EngineRun, AUsersFileThereBeforeTheFirstInstallComesBackAtTheUninstall) {
  const std::string notes = install + "notes.txt";
  const std::string kept = install + LocalPath("Setup.originals\\notes.txt");
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "the product's copy edited" : "the product's copy as placed");
    std::filesystem::remove_all(test::FsPath(install));
    placedList = {};
    request.Owned.clear();
    Publish("Soft\\App\\notes.txt", "thirteen byte", kOld);
    std::filesystem::create_directories(test::FsPath(install));
    test::WriteFile(notes, "the user's own notes");
    // Older than the server's: the age check fetches the product's.
    ASSERT_TRUE(SetPathAge(notes, LocalTimeToDosAge({2020, 1, 1, 0, 0, 0})));
    ASSERT_NO_FATAL_FAILURE(FirstInstall());
    EXPECT_EQ(test::ReadFile(notes), "thirteen byte");
    EXPECT_EQ(test::ReadFile(kept), "the user's own notes");
    const TPlacedFile* entry = FindPlaced(placedList.Files, "notes.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->Existed);
    EXPECT_EQ(entry->Original, "Setup.originals\\notes.txt");
    EXPECT_EQ(entry->OriginalSize, 20);
    EXPECT_EQ(entry->OriginalSHA256, SHA256Hex("the user's own notes"));
    ExpectNoLeftovers();

    // An update places the file again: the original stays kept, and named.
    test::WriteFile(install + kUninstallRecordName, record);
    Publish("Soft\\App\\notes.txt", "newer notes", kNew);
    const TInstallResult update = Run();
    ASSERT_FALSE(update.Failed) << update.Failure;
    EXPECT_EQ(test::ReadFile(notes), "newer notes");
    EXPECT_EQ(test::ReadFile(kept), "the user's own notes");
    entry = FindPlaced(placedList.Files, "notes.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Original, "Setup.originals\\notes.txt");
    EXPECT_EQ(entry->SHA256, SHA256Hex("newer notes"));

    if (edited) test::WriteFile(notes, "edited by the user");
    TUninstallInput in;
    in.InstallDir = install;
    in.ProgramsDir = dir.Path("Programs") + kPathDelim;
    in.InstalledFiles = placedList.Files;
    in.Placed = placedList;
    pugi::xml_document doc;
    doc.load_string("<P/>");
    test::TNoRemovalSystem none;
    std::vector<std::string> said;
    RunUninstall(PlanUninstall(setup::TCatalogueLookup(1033, false), doc.document_element(), in), none, "Uninstall",
                 [&](const std::string& l) { said.push_back(l); });
    if (edited) {
      EXPECT_EQ(test::ReadFile(notes), "edited by the user");
      EXPECT_EQ(test::ReadFile(kept), "the user's own notes");
      EXPECT_TRUE(std::count(said.begin(), said.end(),
                             "Uninstall: notes.txt changed since it was installed, left alone; the file that was "
                             "there before is kept as " + kept))
          << ::testing::PrintToString(said);
    } else {
      EXPECT_EQ(test::ReadFile(notes), "the user's own notes");
      EXPECT_FALSE(PathPresent(install + "Setup.originals")) << "the emptied originals folder goes too";
      EXPECT_TRUE(std::count(said.begin(), said.end(), "Uninstall: notes.txt (the file that was there before is back)"))
          << ::testing::PrintToString(said);
    }
  }
}

// A first install that fails after it set the user's file aside puts that
// file back where it was.
TEST_F(EngineRun, AFailedFirstInstallPutsTheUsersFileBack) {
  std::filesystem::create_directories(test::FsPath(install));
  test::WriteFile(install + "notes.txt", "the user's own notes");
  ASSERT_TRUE(SetPathAge(install + "notes.txt", LocalTimeToDosAge({2020, 1, 1, 0, 0, 0})));
  // A folder where the uninstaller's copy goes: the plan fails after the
  // product's files, the user's file included, were placed.
  std::filesystem::create_directories(test::FsPath(install + "Uninstall.exe.undo"));
  test::WriteFile(install + "Uninstall.exe", "something of the user's");
  const TInstallResult r = Run();
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(test::ReadFile(install + "notes.txt"), "the user's own notes");
  EXPECT_FALSE(PathPresent(install + "Setup.originals" + kPathDelim + "notes.txt"));
  EXPECT_EQ(test::ReadFile(install + "Uninstall.exe"), "something of the user's");
  std::filesystem::remove(test::FsPath(install + "Uninstall.exe.undo"));
  ExpectNoLeftovers();
}
