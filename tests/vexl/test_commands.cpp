// Every method of the command catalogue against a scripted server: the
// exact command line, nothing sent below the minimum station, the result
// for ">SUCCESSED", for an answer without it, and for a dropped connection
// (after which the next command reconnects).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "vexl/fileutil.h"
#include "vexl/commands.h"

namespace vexl {
namespace {

using test::ServeHandshake;
using test::TScriptedPeer;
using Lines = std::vector<std::string>;

// Checks every client command against a scripted server that plays the handshake and then answers
// each command the way a test row asks. Catalogue gives one or more rows per command id. Each row
// holds the call to make, the exact line it must send, an optional body and, for list commands, a
// form that collects the lines. Script is the server side: it answers protocol queries with the
// row's protocol number, drains any body up to >END, and then succeeds, refuses or drops the
// connection, always succeeding on a second connection. Sent pulls the client's lines after the
// handshake out of everything the peer received. kIgnore drops every line it is given and returns
// 0.
const TQXGetStrFunc kIgnore = [](const std::string&) { return 0; };

// Each row is run three ways in ExactLinesAndResults: answered, refused and dropped. Rows with
// Collect are run once more in the list test, and rows with a minimum station are run below that
// station.
struct Row {
  CommandId Id;
  std::function<int(TVEXLClient&)> Call;  // the callback form; Booleans as 0 or 1
  std::string Line;
  Lines Body = {};  // sent after the line, then ">END"; empty: no body
  std::function<int(TVEXLClient&, Lines&)> Collect = {};  // the list form of a list
  // The number the scripted server reports for the protocol query. Rows at 19 expect the line the
  // client writes when talking to a server at that protocol.
  std::uint16_t Protocol = 20;
};

// Prepare sets kOld as the password and the handshake accepts it. A password change must send kOld
// enciphered alongside kNew.
const std::string kOld = "old secret", kNew = "new secret";
// The age set on the upload file and passed to the stream upload, so both announcement lines carry
// the same number.
const std::uint32_t kUploadAge = LocalTimeToDosAge({2024, 5, 6, 7, 8, 10});

// The local file the file upload's row sends: 5 bytes with a known age.
const std::string& UploadFile() {
  // Both statics are made once, on the first call, and live until the program ends. The file
  // therefore outlives every row and every test that calls this.
  static const test::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.Path("u.bin");
    test::WriteFile(p, "hello");
    EXPECT_TRUE(SetPathAge(p, kUploadAge));
    return p;
  }();
  return path;
}

std::vector<Row> Catalogue() {
  // Two body entries, one holding a backslash, show that a list body is sent line by line exactly
  // as given.
  const Lines two = {"a\\x", "b"};
  // Rows at protocol 19 expect the older line forms. Compress puts the level first and leaves out
  // a level of 0, and the drive row calls DeviceList but expects >DRIVES. The password change
  // sends the old and the new secret, each passed through EncryptString with the test identity.
  // The cryptogram change sends an empty old cryptogram, because Prepare sets none. Clean adds a
  // trailing |1 only when its Boolean is true.
  return {
      {CommandId::Mkdir, [](TVEXLClient& c) { return int(c.Mkdir("a\\b")); }, ">MKDIR::a\\b"},
      {CommandId::Erase, [](TVEXLClient& c) { return int(c.Erase("a\\b")); }, ">ERASE::a\\b"},
      {CommandId::EraseList, [two](TVEXLClient& c) { return int(c.Erase(two)); }, ">ERASE", two},
      {CommandId::CopyTo, [](TVEXLClient& c) { return int(c.CopyTo("a\\f", "b", kIgnore)); }, ">COPY::a\\f|b"},
      {CommandId::MoveTo, [](TVEXLClient& c) { return int(c.MoveTo("a\\f", "b")); }, ">MOVE::a\\f|b"},
      {CommandId::Rename, [](TVEXLClient& c) { return int(c.Rename("a\\f", "g")); }, ">RENAME::a\\f|g"},
      {CommandId::Compress, [](TVEXLClient& c) { return int(c.Compress("f", kIgnore, 5)); }, ">COMPRESS::f|5"},
      {CommandId::Compress, [](TVEXLClient& c) { return int(c.Compress("f", kIgnore, 5)); }, ">COMPRESS::5|f", {}, {},
       19},
      {CommandId::Compress, [](TVEXLClient& c) { return int(c.Compress("f", kIgnore, 0)); }, ">COMPRESS::f", {}, {},
       19},
      {CommandId::Decompress, [](TVEXLClient& c) { return int(c.Decompress("f", kIgnore)); }, ">DECOMPRESS::f"},
      {CommandId::Encrypt, [](TVEXLClient& c) { return int(c.Encrypt("f", kIgnore)); }, ">ENCRYPT::f"},
      {CommandId::Decryption, [](TVEXLClient& c) { return int(c.Decryption("f", kIgnore)); }, ">DECRYPTION::f"},
      {CommandId::Clean, [](TVEXLClient& c) { return int(c.Clean("d", "*.exe", 7, false, kIgnore)); },
       ">CLEAN::d|*.exe|7"},
      {CommandId::Clean, [](TVEXLClient& c) { return int(c.Clean("d", "*", 7, true, kIgnore)); }, ">CLEAN::d|*|7|1"},
      // The announcement is the command line; ">SUCCESSED" or ">FAILED" answer it.
      {CommandId::Upload, [](TVEXLClient& c) { return int(c.Upload(UploadFile(), "d\\u.bin", 0, false, false) == tsSuccessed); },
       ">UPLOAD::d\\u.bin|5," + std::to_string(kUploadAge) + ",32"},
      {CommandId::UploadStream,
       [](TVEXLClient& c) {
         // A six-byte stream, so this announcement gives a size of 6 where the file row gives 5.
         MemoryStream m("hello!");
         // Upload returns a status, which is compared with tsSuccessed so the row reports 0 or 1
         // like the Boolean rows. This announcement carries a fourth field, 3, which the file row
         // lacks.
         return int(c.Upload(&m, "d\\s.txt", kUploadAge, 0, false, true) == tsSuccessed);
       },
       ">UPLOAD::d\\s.txt|6," + std::to_string(kUploadAge) + ",32,3"},
      {CommandId::ChangePassword, [](TVEXLClient& c) { return int(c.ChangePassword(kNew)); },
       ">PASSWORD::" + EncryptString(kOld, test::kIdentity) + "|" + EncryptString(kNew, test::kIdentity)},
      {CommandId::ChangeCryptogram, [](TVEXLClient& c) { return int(c.ChangeCryptogram(kNew)); },
       ">CRYPTOGRAM::" + EncryptString("", test::kIdentity) + "|" + EncryptString(kNew, test::kIdentity)},
      {CommandId::InfoList, [](TVEXLClient& c) { return c.InfoList("bob", kIgnore); }, ">INFO::bob", {},
       [](TVEXLClient& c, Lines& l) { return c.InfoList("bob", l); }},
      {CommandId::InfoUpdate, [](TVEXLClient& c) { return int(c.InfoUpdate("bob", {"Email=b@x"})); }, ">UPDATE::bob",
       {"Email=b@x"}},
      {CommandId::CategoryList, [](TVEXLClient& c) { return c.CategoryList("bob", kIgnore); }, ">CATEGORY::bob", {},
       [](TVEXLClient& c, Lines& l) { return c.CategoryList("bob", l); }},
      {CommandId::UserList, [](TVEXLClient& c) { return c.UserList("USER", kIgnore); }, ">USER::USER", {},
       [](TVEXLClient& c, Lines& l) { return c.UserList("USER", l); }},
      {CommandId::ExtendFields, [](TVEXLClient& c) { return c.ExtendFields(kIgnore); }, ">EXTEND", {},
       [](TVEXLClient& c, Lines& l) { return c.ExtendFields(l); }},
      {CommandId::UserErase, [](TVEXLClient& c) { return int(c.UserErase("bob")); }, ">KILL::bob"},
      {CommandId::GroupList, [](TVEXLClient& c) { return c.GroupList(kIgnore); }, ">GROUP", {},
       [](TVEXLClient& c, Lines& l) { return c.GroupList(l); }},
      {CommandId::GroupJoin, [](TVEXLClient& c) { return int(c.GroupJoin("g")); }, ">GROUP::g=1"},
      {CommandId::GroupQuit, [](TVEXLClient& c) { return int(c.GroupQuit("g")); }, ">GROUP::g=0"},
      {CommandId::GroupErase, [](TVEXLClient& c) { return int(c.GroupErase("g")); }, ">GROUP::g"},
      {CommandId::LeaguerList, [](TVEXLClient& c) { return c.LeaguerList(kIgnore); }, ">LEAGUER", {},
       [](TVEXLClient& c, Lines& l) { return c.LeaguerList(l); }},
      {CommandId::LeaguerGrant, [](TVEXLClient& c) { return int(c.LeaguerGrant("bob", true)); }, ">LEAGUER::bob=1"},
      {CommandId::LeaguerGrant, [](TVEXLClient& c) { return int(c.LeaguerGrant("bob", false)); }, ">LEAGUER::bob=0"},
      {CommandId::LeaguerErase, [](TVEXLClient& c) { return int(c.LeaguerErase("bob")); }, ">LEAGUER::bob"},
      {CommandId::ShareList, [](TVEXLClient& c) { return c.ShareList(kIgnore); }, ">SHARE", {},
       [](TVEXLClient& c, Lines& l) { return c.ShareList(l); }},
      {CommandId::GrantList, [](TVEXLClient& c) { return c.GrantList("s", kIgnore); }, ">SHARE::s", {},
       [](TVEXLClient& c, Lines& l) { return c.GrantList("s", l); }},
      {CommandId::ShareGrant, [](TVEXLClient& c) { return int(c.ShareGrant("s", "p\\q", {"bob", "@g"})); },
       ">GRANT::s=p\\q", {"bob", "@g"}},
      {CommandId::ShareErase, [](TVEXLClient& c) { return int(c.ShareErase("s")); }, ">GRANT::s"},
      {CommandId::WorkNotify, [](TVEXLClient& c) { return int(c.WorkNotify("hi there")); }, ">NOTIFY::hi there"},
      {CommandId::DeviceList, [](TVEXLClient& c) { return c.DeviceList(kIgnore); }, ">DEVICE", {},
       [](TVEXLClient& c, Lines& l) { return c.DeviceList(l); }},
      {CommandId::DriveList, [](TVEXLClient& c) { return c.DeviceList(kIgnore); }, ">DRIVES", {},
       [](TVEXLClient& c, Lines& l) { return c.DeviceList(l); }, 19},
      {CommandId::DeviceAdd, [](TVEXLClient& c) { return int(c.DeviceAdd("e=x")); }, ">DEVICE::e=x"},
      {CommandId::DeviceRemove, [](TVEXLClient& c) { return int(c.DeviceRemove(3)); }, ">DEVICE::3"},
      {CommandId::ConfigList, [](TVEXLClient& c) { return c.ConfigList(kIgnore); }, ">CONFIG", {},
       [](TVEXLClient& c, Lines& l) { return c.ConfigList(l); }},
      {CommandId::ConfigUpdate, [](TVEXLClient& c) { return int(c.ConfigUpdate({"LogLevel=2"})); },
       ">CONFIG::UPDATE", {"LogLevel=2"}},
      {CommandId::OnlineList, [](TVEXLClient& c) { return c.OnlineList(kIgnore); }, ">ONLINE", {},
       [](TVEXLClient& c, Lines& l) { return c.OnlineList(l); }},
      {CommandId::OnlineKill, [](TVEXLClient& c) { return int(c.OnlineKill(42)); }, ">DISCONNECT::42"},
      {CommandId::NotifyList, [](TVEXLClient& c) { return c.NotifyList(7, "bob", kIgnore); }, ">REPORT", {},
       [](TVEXLClient& c, Lines& l) { return c.NotifyList(7, "bob", l); }},
      {CommandId::EventList, [](TVEXLClient& c) { return c.EventList(kIgnore); }, ">EVENT", {},
       [](TVEXLClient& c, Lines& l) { return c.EventList(l); }},
      {CommandId::EventDetail, [](TVEXLClient& c) { return c.EventDetail("2026-01-02", kIgnore); },
       ">EVENT::2026-01-02", {}, [](TVEXLClient& c, Lines& l) { return c.EventDetail("2026-01-02", l); }},
      {CommandId::ServerShutdown, [](TVEXLClient& c) { return int(c.ServerShutdown(false)); }, ">SHUTDOWN"},
      {CommandId::ServerShutdown, [](TVEXLClient& c) { return int(c.ServerShutdown(true)); }, ">SHUTDOWN::RESTART"},
  };
}

// Successed answers with success. Without answers with >FAILED, or for a list with no lines at
// all. Dropped closes the connection after reading the command.
enum class Answer { Successed, Without, Dropped };

// Plays an administrator's session: the handshake, protocol queries, then
// the command and its body, answered as asked. Dropped closes the
// connection after the command; the client's next command then comes on a
// second connection and gets ">SUCCESSED".
struct Script {
  const Row& R;
  Answer How;
  // The user class the handshake reports. Other values let a test log in below a command's minimum
  // station.
  std::string Class = "ADMIN";

  void operator()(TScriptedPeer& p, Connection& c, int number) const {
    // A refused handshake ends this connection's script.
    if (!ServeHandshake(p, c, Class, kOld)) return;
    for (;;) {
      std::string line = p.Read(c);
      if (line.empty()) return;  // the client left
      // Protocol queries are answered on their own and do not count as the command, which lets the
      // client send them before it.
      if (line.rfind(">PROTOCOL::", 0) == 0) {
        c.WriteLine(">SUCCESSED::" + std::to_string(R.Protocol));
        c.WriteLine(">READY");
        continue;
      }
      // The body is drained up to >END first, so the answer follows the whole command. An empty
      // read means the client left.
      if (!R.Body.empty())
        while (line != ">END" && !line.empty()) line = p.Read(c);
      // number is the connection's index. Only the first connection follows How, so after a drop
      // the client's reconnect is always answered with success.
      const Answer how = number > 0 ? Answer::Successed : How;
      // Returning closes the connection without any answer.
      if (how == Answer::Dropped) return;
      const CommandRunner runner = CommandOf(R.Id).Runner;
      // A list answers with data lines and no status line. Without sends no lines at all, so the
      // client counts zero.
      if (runner == CommandRunner::List) {
        if (how == Answer::Successed) {
          c.WriteLine("first|line");
          // The slash lets the list test show that only the category list turns it into a
          // backslash.
          c.WriteLine("second/line");
        }
      } else {
        // Job commands get a progress notice before the result, and that notice must not change
        // the result.
        if (runner == CommandRunner::Job) c.WriteLine(">WAIT::halfway");
        c.WriteLine(how == Answer::Successed ? ">SUCCESSED" : ">FAILED::refused for a reason");
      }
      // >READY closes every answer, list answers included.
      c.WriteLine(">READY");
    }
  }
};

TVEXLClient& Prepare(TVEXLClient& client, const TScriptedPeer& peer) {
  client.SetServer(peer.Address());
  client.SetUsername("Admin");
  client.SetPassword(kOld);
  client.SetPasswordOutsideTls(true);  // a scripted server outside TLS
  return client;
}

// What the client wrote after the handshake, queries left out.
Lines Sent(const TScriptedPeer& peer) {
  Lines out;
  bool after = false;
  for (const std::string& l : peer.Received()) {
    // The first >CRYPTOGRAM:: line without a '|' marks the end of the handshake. A later
    // cryptogram change carries a '|', so it is kept as a command line.
    if (l.rfind(">CRYPTOGRAM::", 0) == 0 && !after && l.find('|') == std::string::npos) {
      after = true;
      continue;
    }
    // Protocol queries can come at any point and are always left out.
    if (after && l.rfind(">PROTOCOL::", 0) != 0) out.push_back(l);
  }
  return out;
}

TEST(ClientCatalogue, EveryIdHasARowAndSharedWordsShareTheirStation) {
  std::set<CommandId> ids;
  for (const Row& r : Catalogue()) ids.insert(r.Id);
  for (const CommandInfo& c : CommandCatalogue()) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::string(c.Word));
    // Every catalogue id must appear in at least one row, so a command added to the catalogue
    // without a row fails here.
    EXPECT_TRUE(ids.count(c.Id)) << "no test row";
    // CommandOf must return the catalogue's own entry. If two entries shared an id, one of them
    // would not be returned.
    EXPECT_EQ(&CommandOf(c.Id), &c) << "one row an id";
    // CatalogueMinimum looks a command up by its word, so all commands that share a word must
    // carry the same minimum station.
    EXPECT_EQ(CatalogueMinimum(c.Word), c.Minimum) << "a word has one minimum station";
    EXPECT_FALSE(c.Cli.empty());
    // Looking up the command-line name must lead back to an entry with that same name.
    EXPECT_EQ(FindCliCommand(c.Cli)->Cli, c.Cli);
    if (c.Runner == CommandRunner::Job) {
      EXPECT_EQ(c.Minimum, sttUser) << "jobs run through RunJob";
    }
  }
}

TEST(ClientCatalogue, ExactLinesAndResults) {
  for (const Row& r : Catalogue()) {
    const CommandInfo& info = CommandOf(r.Id);
    const bool list = info.Runner == CommandRunner::List;
    // The expected exchange is the line, then the body lines if any, then >END.
    Lines expected = {r.Line};
    if (!r.Body.empty()) {
      expected.insert(expected.end(), r.Body.begin(), r.Body.end());
      expected.push_back(">END");
    }
    for (const Answer how : {Answer::Successed, Answer::Without, Answer::Dropped}) {
      SCOPED_TRACE(r.Line + (how == Answer::Successed ? " answered" : how == Answer::Without ? " failed" : " dropped"));
      // Dropped needs a second accepted connection for the retry; the other answers need only one.
      TScriptedPeer peer(TScriptedPeer::TScript(Script{r, how}), how == Answer::Dropped ? 2 : 1);
      TVEXLClient client;
      Prepare(client, peer);
      const int result = r.Call(client);
      if (how == Answer::Successed) {
        // A list returns the number of lines it got, 2; the other calls return 1.
        EXPECT_EQ(result, list ? 2 : 1);
      }
      if (how == Answer::Without) {
        EXPECT_EQ(result, 0);
        if (!list) {
          // LastRevert keeps only the status word of the refusal, without its reason.
          EXPECT_EQ(client.LastRevert(), ">FAILED");
        }
        // A refusal leaves the session open.
        EXPECT_TRUE(client.Connected());
      }
      if (how == Answer::Dropped) {
        // A drop gives -1 for a list and 0 otherwise, closes the session and resets the station to
        // unknown.
        EXPECT_EQ(result, list ? -1 : 0);
        EXPECT_FALSE(client.Connected());
        EXPECT_EQ(client.Station(), sttUnknown);
        // The next command connects again and goes through.
        EXPECT_EQ(r.Call(client), list ? 2 : 1);
        // The retry arrived on a new connection.
        EXPECT_EQ(peer.Accepted(), 2);
      }
      client.Disconnect();
      peer.Join();
      Lines sent = Sent(peer);
      // After a drop, the retry sends the same lines a second time, so only the first copy is
      // compared.
      if (how == Answer::Dropped) sent.resize(std::min(sent.size(), expected.size()));
      EXPECT_EQ(sent, expected);
    }
  }
}

TEST(ClientCatalogue, ListFormsCollectTheLinesAndSlashesOnlyWhereAsked) {
  for (const Row& r : Catalogue()) {
    // Only list rows have a collect form.
    if (!r.Collect) continue;
    SCOPED_TRACE(r.Line);
    TScriptedPeer peer(TScriptedPeer::TScript(Script{r, Answer::Successed}), 1);
    TVEXLClient client;
    Prepare(client, peer);
    // The stale entry must disappear: collecting replaces the vector's contents rather than
    // appending to them.
    Lines got = {"stale"};
    EXPECT_EQ(r.Collect(client, got), 2);
    // Only the category list turns the slash into a backslash; every other list keeps the line as
    // the server sent it.
    const std::string second = r.Id == CommandId::CategoryList ? "second\\line" : "second/line";
    EXPECT_EQ(got, (Lines{"first|line", second}));
    client.Disconnect();
    peer.Join();
  }
}

TEST(ClientCatalogue, NothingIsSentBelowTheMinimumStation) {
  for (const Row& r : Catalogue()) {
    const TQXStation minimum = CommandOf(r.Id).Minimum;
    // Commands whose minimum is sttNone or lower can be sent by anyone, so there is no lower
    // station to test.
    if (minimum <= sttNone) continue;
    // One station below: a refused login, an anonymous one, a user.
    const std::string cls = minimum == sttAnonymous ? "" : minimum == sttUser ? "<INSTALL>" : "USER";
    SCOPED_TRACE(r.Line + " as " + (cls.empty() ? "nobody" : cls));
    TScriptedPeer peer(TScriptedPeer::TScript(Script{r, Answer::Successed, cls}), 1);
    TVEXLClient client;
    Prepare(client, peer);
    // The client refuses locally, returns 0 and keeps the session open.
    EXPECT_EQ(r.Call(client), 0);
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
    peer.Join();
    // Nothing follows the handshake, and the command line appears nowhere in what the server
    // received, not even inside the handshake.
    EXPECT_EQ(Sent(peer), Lines{});
    for (const std::string& l : peer.Received()) EXPECT_EQ(l.find(r.Line), std::string::npos) << l;
  }
}

TEST(ClientCatalogue, NothingIsSentWithoutACallbackOrSettings) {
  // After the handshake the peer waits for one line, which ends up empty when the client leaves
  // without sending anything.
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) { ServeHandshake(p, c, "ADMIN", ""); p.Read(c); });
  TVEXLClient client;
  client.SetServer(peer.Address());
  ASSERT_TRUE(client.Connect());
  // With empty callbacks and an empty settings list, each call returns false or zero before
  // anything is written.
  EXPECT_FALSE(client.Compress("f", {}, 5));
  EXPECT_FALSE(client.Decompress("f", {}));
  EXPECT_FALSE(client.Clean("d", "*", 1, false, {}));
  EXPECT_EQ(client.GroupList(TQXGetStrFunc{}), 0);
  EXPECT_EQ(client.DeviceList(TQXGetStrFunc{}), 0);
  EXPECT_FALSE(client.ConfigUpdate({}));
  client.Disconnect();
  peer.Join();
  const Lines got = peer.Received();
  ASSERT_FALSE(got.empty());
  // The last line the server received is the handshake's cryptogram line, so none of the calls
  // reached the connection.
  EXPECT_EQ(got.back().rfind(">CRYPTOGRAM::", 0), 0u) << got.back();
}

// The secrets change without closing the session; the next login uses them.
TEST(ClientCatalogue, ChangedSecretsStayWithTheSession) {
  // The first connection accepts only the old password and the second only the new one.
  TScriptedPeer peer(
      [](TScriptedPeer& p, Connection& c, int number) {
        if (!ServeHandshake(p, c, "USER", number == 0 ? kOld : kNew)) return;
        // Every command is answered with success until the client leaves.
        for (std::string line = p.Read(c); !line.empty(); line = p.Read(c)) {
          c.WriteLine(">SUCCESSED");
          c.WriteLine(">READY");
        }
      },
      2);
  TVEXLClient client;
  Prepare(client, peer);
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.ChangePassword(kNew));
  // The client stores the new password in its settings, and the reconnect below uses it.
  EXPECT_EQ(client.Password(), kNew);
  EXPECT_TRUE(client.ChangeCryptogram("crypt"));
  EXPECT_EQ(client.Cryptogram(), "crypt");
  // Once a cryptogram is set, the client reports Cryptogramed.
  EXPECT_TRUE(client.Cryptogramed());
  EXPECT_TRUE(client.Connected());
  client.Disconnect();
  // The second login is served only for the new password.
  ASSERT_TRUE(client.Connect());
  // The login as USER gives sttUser, which shows the new password was accepted.
  EXPECT_EQ(client.Station(), sttUser);
  client.Disconnect();
  peer.Join();
}

}  // namespace
}  // namespace vexl
