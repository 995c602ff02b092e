// Write grants and refusals of the real vexl-server, through the client
// library: every refusal names its reason, changes nothing on disk and
// leaves the session usable. And a server killed in the middle of an
// accounts or shares update leaves files that load.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/access.h"
#include "server/accounts.h"
#include "server/jobs.h"
#include "server_process.h"
#include "testutil.h"
#include "vexl/client.h"
#include "vexl/text.h"

namespace vexl {
namespace {

namespace fs = std::filesystem;
using test::AddAccount;
using test::ReadFile;
using test::RunProgram;
using test::TempDir;
using test::TServerProcess;
using test::WriteFile;

// Every file and folder below a folder with its content.
std::vector<std::string> Snapshot(const std::string& folder) {
  // Builds one line per entry, relative to the folder, so that two snapshots compare equal only
  // when no entry was added, removed or rewritten.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    // rfind at position 0 is a prefix test: any path starting with ".vexl-meta" is left out, so
    // changes there never count as a change between snapshots.
    if (rel.rfind(".vexl-meta", 0) == 0) continue;
    // The iterator does not follow directory links, so products/out shows as " -> link" and
    // secret.txt is never read through it; folders end in "/" and files carry their full content
    // after "=".
    out.push_back(rel + (e.is_symlink() ? " -> link" : e.is_directory() ? "/" : "=" + ReadFile(e.path().string())));
  }
  // Sorting makes the comparison independent of the order in which the file system yields entries.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh temporary tree: a served root, a folder outside it, a device folder, two
// accounts, one group and one share, and a server started on them.
class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/products/app");
    fs::create_directories(root + "/public");
    fs::create_directories(outside);
    fs::create_directories(devices + "/disk");
    WriteFile(root + "/products/app/a.txt", "a");
    WriteFile(root + "/public/readme.txt", "read me");
    WriteFile(outside + "/secret.txt", "secret");
    // A directory link from inside the share to the outside folder; the link rows in the refusal
    // table must not write through it.
    fs::create_directory_symlink(outside, root + "/products/out");
    // A link inside the device folder that leads outside it, used by the "device through a link"
    // row.
    fs::create_directory_symlink(outside, devices + "/escape");
    AddAccount(accounts, "admin", "ADMIN", "admin pw");
    AddAccount(accounts, "maker", "USER", "maker pw");
    // The group and the share are written through the server binary before the server starts, so
    // the server finds them in its state folder when it loads.
    ASSERT_EQ(RunProgram({test::ServerBinary(), "group", "--state", state, "makers", "maker"}).Status, 0);
    // Grants the makers group the folder products under the share name products; maker gets
    // writing there and nowhere else in the root.
    ASSERT_EQ(RunProgram({test::ServerBinary(), "share", "--state", state, "--root", root, "products", "products",
                          "@makers"})
                  .Status,
              0);
    // --anonymous lets the empty-password logins of the tests become anonymous sessions; --devices
    // names the folder that device roots are taken from.
    server = std::make_unique<TServerProcess>(
        root, std::vector<std::string>{"--accounts", accounts, "--state", state, "--devices", devices, "--anonymous"});
    ASSERT_TRUE(server->Started());
  }

  // An ASSERT in this helper only leaves the helper, not the test, so callers check Station()
  // after it.
  void LogIn(TVEXLClient& c, const std::string& user, const std::string& password) {
    c.SetServer(server->Address());
    c.SetUsername(user);
    c.SetPassword(password);
    c.SetPasswordOutsideTls(true);  // the plain address on loopback
    ASSERT_TRUE(c.Connect());
  }

  // Members are initialised in declaration order, so dir must stay above the paths that are built
  // from it.
  TempDir dir;
  std::string root = dir.Path("root"), outside = dir.Path("outside"), devices = dir.Path("devices");
  std::string accounts = dir.Path("accounts.txt"), state = dir.Path("state");
  std::unique_ptr<TServerProcess> server;
};

TEST_F(Grants, RefusalsSayWhyAndChangeNothing) {
  TVEXLClient maker, guest, admin;
  LogIn(maker, "maker", "maker pw");
  LogIn(guest, "guest", "");
  LogIn(admin, "admin", "admin pw");
  ASSERT_EQ(maker.Station(), sttUser);
  ASSERT_EQ(guest.Station(), sttAnonymous);
  ASSERT_EQ(admin.Station(), sttAdmin);
  // One refusal case: who tries it, how, the reply word expected in LastRevert and a text that
  // LastInform must contain.
  struct Row {
    std::string What;
    TVEXLClient& Who;
    std::function<bool(TVEXLClient&)> Call;
    // Reason is searched with find, and find of an empty string returns 0, so rows with an empty
    // Reason pass that check whatever the message says.
    std::string Word, Reason;  // Word "": refused by the client, nothing sent
  };
  const std::vector<Row> rows = {
      {"user outside a share", maker, [](TVEXLClient& c) { return c.Mkdir("public\\mine"); }, ">UNALLOWED",
       "no share grants maker writing in \\public"},
      {"user erases outside", maker, [](TVEXLClient& c) { return c.Erase("public\\readme.txt"); }, ">UNALLOWED",
       "no share grants"},
      {"user erases the share itself", maker, [](TVEXLClient& c) { return c.Erase("products"); }, ">UNALLOWED",
       "no share grants"},
      {"user copies out of the share", maker,
       [](TVEXLClient& c) { return c.CopyTo("products\\app\\a.txt", "public\\b.txt"); }, ">UNALLOWED",
       "no share grants"},
      {"user moves out of the share", maker, [](TVEXLClient& c) { return c.MoveTo("products\\app\\a.txt", "public"); },
       ">UNALLOWED", "no share grants"},
      {"user cleans outside", maker,
       [](TVEXLClient& c) { return c.Clean("public", "*", 0, true, [](const std::string&) { return 0; }); },
       ">UNALLOWED", "no share grants"},
      {"anonymous writes", guest, [](TVEXLClient& c) { return c.Mkdir("products\\app\\new"); }, ">UNALLOWED",
       "anonymous sessions never change files"},
      {"anonymous erases", guest, [](TVEXLClient& c) { return c.Erase("products\\app\\a.txt"); }, ">UNALLOWED",
       "anonymous sessions never change files"},
      {"user shuts down", maker, [](TVEXLClient& c) { return c.RunCommand(">SHUTDOWN"); }, ">UNALLOWED",
       "log in as an administrator first"},
      {"user removes an account", maker, [](TVEXLClient& c) { return c.RunCommand(">KILL::admin"); }, ">UNALLOWED",
       "log in as an administrator first"},
      {"user sets a share", maker, [](TVEXLClient& c) { return c.ShareGrant("mine", "public", {"maker"}); },
       ">UNALLOWED", "only administrators set shares"},
      {"user lists sessions (client refuses)", maker, [](TVEXLClient& c) { return c.OnlineList(
                                                          [](const std::string&) { return 0; }) > 0; },
       "", ""},
      {"user changes another account", maker, [](TVEXLClient& c) { return c.InfoUpdate("admin", {"Note=x"}); },
       ">UNALLOWED", "only administrators change other accounts"},
      {"user makes themselves admin", maker, [](TVEXLClient& c) { return c.InfoUpdate("maker", {"Class=ADMIN"}); },
       ">UNALLOWED", "only administrators change Class"},
      {"escape by ..", admin, [](TVEXLClient& c) { return c.Mkdir("products\\..\\..\\x"); }, ">UNALLOWED",
       "\"..\" are not allowed"},
      {"escape by a leading separator", admin, [](TVEXLClient& c) { return c.Mkdir("\\tmp\\x"); }, ">UNALLOWED",
       "absolute paths are not allowed"},
      {"rename to ..", admin, [](TVEXLClient& c) { return c.Rename("products\\app\\a.txt", ".."); }, ">UNALLOWED",
       "one valid name"},
      {"rename with a separator", admin, [](TVEXLClient& c) { return c.Rename("products\\app\\a.txt", "..\\x"); },
       ">UNALLOWED", "one valid name"},
      {"link out of the root", admin, [](TVEXLClient& c) { return c.Mkdir("products\\out\\x"); }, ">FAILED",
       "symbolic link"},
      {"copy through a link", admin,
       [](TVEXLClient& c) { return c.CopyTo("products\\app\\a.txt", "products\\out\\b.txt"); }, ">FAILED",
       "link or out of the served folder"},
      {"copy from a link", admin,
       [](TVEXLClient& c) { return c.CopyTo("products\\out\\secret.txt", "products\\app"); }, ">FAILED",
       "link or out of the served folder"},
      {"device by ..", admin, [](TVEXLClient& c) { return c.DeviceAdd("d=..\\..\\"); }, ">FAILED",
       "\"..\" are not allowed"},
      {"device through a link", admin, [](TVEXLClient& c) { return c.DeviceAdd("d=escape"); }, ">FAILED",
       "leads out of the device folder"},
      {"a protocol line in a name", admin, [](TVEXLClient& c) { return c.Mkdir("products\\x\r\n>SHUTDOWN"); }, "",
       ""},
      {"a reply word as a name", admin, [](TVEXLClient& c) { return c.Mkdir("products\\>READY"); }, ">UNALLOWED",
       "is not allowed in a path"},
  };
  // Both snapshots are taken once; a row that changes anything fails its own check and every later
  // row as well.
  const std::vector<std::string> before = Snapshot(root), outsideBefore = Snapshot(outside);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    EXPECT_FALSE(r.Call(r.Who));
    EXPECT_EQ(r.Who.LastRevert(), r.Word);
    // The message is printed on failure, so a wrong wording shows what the server really said.
    EXPECT_NE(r.Who.LastInform().find(r.Reason), std::string::npos) << r.Who.LastInform();
    EXPECT_EQ(Snapshot(root), before);
    EXPECT_EQ(Snapshot(outside), outsideBefore);
    // The session goes on.
    std::vector<std::string> lines;
    // A successful listing after the refusal shows the same connection still serves commands.
    EXPECT_GT(r.Who.List("products\\app", lines), 0);
    EXPECT_TRUE(r.Who.Connected());
  }
  // The server is still up for everyone, and its log has the refusals.
  EXPECT_TRUE(maker.Mkdir("products\\app\\granted"));
  EXPECT_TRUE(fs::is_directory(root + "/products/app/granted"));
  // The server log names the session's user in parentheses and the path with a leading backslash,
  // followed by the refusal reason.
  EXPECT_NE(server->Log().find("(maker): mkdir \\public\\mine: refused: no share grants"), std::string::npos)
      << server->Log();
}

// The anonymous door proves no name: a login with an account's name and an
// empty password gets the anonymous rights and acts as nobody. It reads
// no share of that account, cannot read that account's shares by name, and
// neither the session list nor the event log name that account for it.
TEST_F(Grants, AnAnonymousLoginCarriesNoAccountsName) {
  TVEXLClient admin;
  LogIn(admin, "admin", "admin pw");
  ASSERT_EQ(admin.Station(), sttAdmin);
  // The user field of '|'-separated lines (>ONLINE: ID|USER|..., an event:
  // TIME|FROM|USER|WHAT|OUTCOME).
  const auto field = [](const std::string& line, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i) at = line.find('|', at) + 1;
    return at == 0 || at == std::string::npos ? std::string() : line.substr(at, line.find('|', at) - at);
  };
  // "MAKER" checks a differently written name, "admin" an account that really has a live session,
  // and "stranger" a name with no account at all.
  const struct {
    std::string Typed;
    int RealSessions;  // sessions that really are that account's (the administrator's own)
  } rows[] = {{"maker", 0}, {"MAKER", 0}, {"admin", 1}, {"stranger", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Typed);
    TVEXLClient guest;
    LogIn(guest, row.Typed, "");
    ASSERT_EQ(guest.Station(), sttAnonymous);
    std::vector<std::string> shares, named;
    // An empty category asks for the session's own shares; an anonymous session must have none.
    EXPECT_EQ(guest.CategoryList("", shares), 0) << "no share is the session's: " << testing::PrintToString(shares);
    // A count of 0 or an error is accepted, as long as no entries come back.
    EXPECT_LE(guest.CategoryList(row.Typed, named), 0) << testing::PrintToString(named);
    EXPECT_TRUE(named.empty());
    EXPECT_FALSE(guest.Mkdir("products\\app\\mine"));
    EXPECT_FALSE(fs::exists(root + "/products/app/mine"));

    // The session's own lines are those from its address.
    const std::string from = guest.Connection().LocalAddress();
    std::vector<std::string> online;
    ASSERT_GT(admin.OnlineList(online), 0) << admin.LastError();
    int own = 0, withName = 0;
    for (const std::string& l : online) {
      // The third field of a session line is compared with the address. The one line that matches
      // must have an empty user field.
      if (field(l, 2) == from) {
        ++own;
        EXPECT_EQ(field(l, 1), "") << l;
      }
      withName += SameText(field(l, 1), row.Typed) ? 1 : 0;
    }
    EXPECT_EQ(own, 1) << from << " in " << testing::PrintToString(online);
    // Only the administrator's own session may carry the typed name, so the count is 1 for "admin"
    // and 0 otherwise.
    EXPECT_EQ(withName, row.RealSessions) << testing::PrintToString(online);

    std::vector<std::string> days, events;
    ASSERT_GT(admin.EventList(days), 0) << admin.LastError();
    // The first ten characters of the last listed day select that day's events, which include the
    // login just made.
    ASSERT_GT(admin.EventDetail(days.back().substr(0, 10), events), 0) << admin.LastError();
    int logins = 0;
    for (const std::string& e : events) {
      // Only anonymous logins from this session's address are counted, and each must have an empty
      // user field.
      if (field(e, 1) != from || field(e, 3) != "logged in as ANONYMOUS") continue;
      ++logins;
      EXPECT_EQ(field(e, 2), "") << e;
    }
    EXPECT_GE(logins, 1) << from << " in " << testing::PrintToString(events);
    // The typed name must not appear in parentheses on the server log's anonymous login line
    // either.
    EXPECT_EQ(server->Log().find("(" + row.Typed + "): logged in as ANONYMOUS"), std::string::npos) << server->Log();
    // The session goes on, with the anonymous rights.
    std::vector<std::string> lines;
    EXPECT_GT(guest.List("products\\app", lines), 0) << guest.LastError();
  }
}

TEST_F(Grants, DevicesAreConfinedRootsOfTheirOwn) {
  TVEXLClient admin;
  LogIn(admin, "admin", "admin pw");
  WriteFile(devices + "/disk/on-disk.txt", "on disk");
  // "extra=disk" names a device extra whose root is the folder disk below the device folder.
  ASSERT_TRUE(admin.DeviceAdd("extra=disk")) << admin.LastInform();
  std::vector<std::string> lines;
  EXPECT_EQ(admin.DeviceList(lines), 1);
  // The device gets id 1, which DeviceRemove uses further down.
  EXPECT_EQ(lines, (std::vector<std::string>{"1|extra\\"}));
  EXPECT_GT(admin.List("extra", lines), 0);
  // A listing line starts with name|size; 7 is the length of "on disk".
  EXPECT_EQ(lines.at(0).rfind("on-disk.txt|7,", 0), 0u) << lines.at(0);
  EXPECT_TRUE(admin.Mkdir("extra\\made"));
  EXPECT_TRUE(fs::is_directory(devices + "/disk/made"));
  // ".." is refused inside a device as well, so a device cannot be used to climb into its parent.
  EXPECT_FALSE(admin.Mkdir("extra\\..\\..\\x"));
  EXPECT_TRUE(admin.DeviceRemove(1));
  EXPECT_EQ(admin.DeviceList(lines), 0);
  // The name is a plain folder of the root again.
  EXPECT_TRUE(admin.Mkdir("extra\\again"));
  EXPECT_FALSE(fs::exists(devices + "/disk/again"));
  EXPECT_TRUE(fs::is_directory(root + "/extra/again"));
}

// kill -9 while accounts and shares are rewritten over and over: the files
// on disk always load, with the old or the new content.
TEST_F(Grants, KilledDuringUpdatesLeavesLoadableFiles) {
  // Round 0 uses the server from SetUp. Each later round starts a new server without --anonymous
  // or --devices, on the same files.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!server) {
      server = std::make_unique<TServerProcess>(root, std::vector<std::string>{"--accounts", accounts, "--state", state});
      ASSERT_TRUE(server->Started());
    }
    std::atomic<int> updates{0};
    std::atomic<bool> stop{false};
    // The writer keeps rewriting the shares and the accounts until it is told to stop or its
    // connection dies.
    std::thread writer([&] {
      TVEXLClient admin;
      admin.SetServer(server->Address());
      admin.SetUsername("admin");
      admin.SetPassword("admin pw");
      admin.SetPasswordOutsideTls(true);
      std::vector<std::string> who = {"@makers"};
      // Two hundred names make each share line long, so every rewrite takes longer and the kill is
      // more likely to land in the middle of one.
      for (int i = 0; i < 200; ++i) who.push_back("maker");  // a longer file
      for (int i = 0; !stop; ++i) {
        // i % 50 cycles through fifty share names, so the share set first grows and then keeps
        // being replaced.
        const bool a = admin.ShareGrant("s" + std::to_string(i % 50), "products", who);
        const bool b = admin.InfoUpdate("maker", {"Note=update " + std::to_string(i)});
        // The loop only ends by itself when both calls failed and the connection is gone, which is
        // what the kill causes. A single failure alone does not stop it.
        if (!a && !b && !admin.Connected()) break;
        ++updates;
      }
    });
    // Kill once a number of updates has gone through, different each round.
    const int after = 5 + round * 7;
    // The time limit keeps a stalled server from hanging the test; the EXPECT below then reports
    // the shortfall.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (updates < after && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(updates.load(), after);
    // A process killed by a signal is reported as 128 plus the signal number.
    EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
    // The stop flag is set only after the kill, so the writer is still writing when the kill
    // lands.
    stop = true;
    writer.join();
    server.reset();
    // The files are loaded with the server's own classes, outside any server process, as a restart
    // would load them.
    Access access;
    const Error loaded = access.Load(state + "/access.txt");
    EXPECT_TRUE(loaded.ok()) << loaded.Message();
    // The share and the group from SetUp are never removed by the writer, so they must survive
    // every rewrite.
    EXPECT_NE(access.FindShare("products"), nullptr);
    EXPECT_NE(access.FindGroup("makers"), nullptr);
    Accounts users;
    const Error usersLoaded = users.Load(accounts);
    EXPECT_TRUE(usersLoaded.ok()) << usersLoaded.Message();
    // Only Note is changed, so exactly the two accounts from SetUp must load.
    EXPECT_EQ(users.Items().size(), 2u);
  }
}

// The payload jobs: with the library's stages the file on disk changes form
// and comes back unchanged through a download; without them the server
// says so and leaves the file alone.
TEST_F(Grants, PayloadJobsChangeTheFormOnDiskNotTheContent) {
  // About three mebibytes plus 17 bytes, so the size is not a round number.
  const std::string data = test::Pattern(3 * 1024 * 1024 + 17, 9);
  WriteFile(root + "/products/app/big.bin", data);
  TVEXLClient maker;
  // The cryptogram is set before connecting; Cryptogramed() confirms the session took it.
  maker.SetCryptogram("maker crypt");
  LogIn(maker, "maker", "maker pw");
  ASSERT_TRUE(maker.Cryptogramed());
  std::vector<std::string> progress;
  // Collects every progress line the jobs report and returns 0 for each.
  const TQXGetStrFunc keep = [&](const std::string& t) {
    progress.push_back(t);
    return 0;
  };
  const bool compressed = maker.Compress("products\\app\\big.bin", keep, 5);
  ASSERT_TRUE(compressed) << maker.LastRevert() << " " << maker.LastInform() << " " << maker.LastError();
  EXPECT_FALSE(progress.empty());
  const std::string onDisk = ReadFile(root + "/products/app/big.bin");
  EXPECT_NE(onDisk, data);
  // After compression, the file on disk starts with the four bytes "Lzma".
  EXPECT_EQ(onDisk.substr(0, 4), "Lzma");
  MemoryStream got;
  // The download still yields the original bytes, while the file on disk keeps its changed form.
  EXPECT_EQ(maker.Download("products\\app\\big.bin", &got), tsSuccessed);
  EXPECT_EQ(got.Data(), data);
  ASSERT_TRUE(maker.Decompress("products\\app\\big.bin", keep)) << maker.LastInform();
  EXPECT_EQ(ReadFile(root + "/products/app/big.bin"), data);
  ASSERT_TRUE(maker.Encrypt("products\\app\\big.bin", keep)) << maker.LastInform();
  EXPECT_EQ(ReadFile(root + "/products/app/big.bin").substr(0, 4), "ENCR");
  EXPECT_EQ(maker.Download("products\\app\\big.bin", &got), tsSuccessed);
  EXPECT_EQ(got.Data(), data);
  ASSERT_TRUE(maker.Decryption("products\\app\\big.bin", keep)) << maker.LastInform();
  EXPECT_EQ(ReadFile(root + "/products/app/big.bin"), data);
  // Jobs obey the share grants too: public lies outside every share of maker.
  EXPECT_FALSE(maker.Compress("public\\readme.txt", keep, 5));
  EXPECT_EQ(maker.LastRevert(), ">UNALLOWED");
}

// A shutdown lets a running download end with its final lines, then the
// server exits by itself with status 0.
TEST_F(Grants, ShutdownLetsTheRunningTransferEnd) {
  // Twenty-four mebibytes keep the transfer running while the shutdown is asked for and carried
  // out.
  const std::string data = test::Pattern(24 * 1024 * 1024 + 5, 4);
  WriteFile(root + "/public/large.bin", data);
  TVEXLClient reader, admin;
  LogIn(reader, "maker", "maker pw");
  LogIn(admin, "admin", "admin pw");
  std::atomic<bool> asked{false}, answered{false};
  std::thread shutdown;
  // exchange lets only the first progress call start the shutdown; later calls return at once.
  reader.Work().OnWork = [&](WorkMode, std::int64_t) {
    if (asked.exchange(true)) return;
    // The download is under way: the administrator shuts the server down.
    shutdown = std::thread([&] { answered = admin.ServerShutdown(false); });
    shutdown.join();
    // Go on only once the server has stopped accepting, with this
    // transfer still running.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the log to show that the server stopped accepting, so the rest
    // of the download runs after that point.
    while (server->Log().find("stopped accepting") == std::string::npos && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  MemoryStream got;
  EXPECT_EQ(reader.Download("public\\large.bin", &got), tsSuccessed);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(answered);
  EXPECT_EQ(got.Data().size(), data.size());
  // EXPECT_TRUE on == keeps a failure from printing 24 mebibytes of data.
  EXPECT_TRUE(got.Data() == data);
  reader.Disconnect();
  admin.Disconnect();
  // The test passes only if the server exits by itself with status 0.
  EXPECT_EQ(server->Stop(0), 0) << server->Log();  // signal 0: only waits for the end
  EXPECT_NE(server->Log().find("shutdown: done"), std::string::npos) << server->Log();
  // Both log lines must be present: the shutdown finished, and the sessions were allowed to end
  // their running commands.
  EXPECT_NE(server->Log().find("sessions end their running commands"), std::string::npos) << server->Log();
}

}  // namespace
}  // namespace vexl
