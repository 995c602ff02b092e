// The session's command handlers without a socket: a real store on a real
// folder tree and real accounts, the client's side as recorded lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/paths.h"
#include "server/session.h"
#include "server/state.h"
#include "testutil.h"
#include "vexl/cipher.h"
#include "vexl/commands.h"
#include "vexl/daynumber.h"
#include "vexl/fileutil.h"
#include "vexl/md5.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl {
namespace {

using test::TempDir;
using test::WriteFile;

constexpr std::uint32_t kFast = 1000;

// The client's side: lines to read, lines written, the transfers held.
class RecordingPeer final : public SessionPeer {
 public:
  IOStatus ReadLine(std::string& line) override {
    if (Incoming.empty()) return IOStatus::Closed;
    line = Incoming.front();
    Incoming.pop_front();
    return IOStatus::Ok;
  }
  bool WriteLine(std::string_view line) override {
    Written.emplace_back(line);
    return Open;
  }
  void SetEncoding(TTextEncoding encoding) override {
    Encoding = encoding;
    EncodingSetAfter = Written.size();
  }
  bool Connected() const override { return Open; }
  void Disconnect() override { Open = false; }
  std::string LastError() const override { return {}; }
  // Takes the whole payload, as a receiver that accepts it would.
  TQXTransferState Hold(Stream& payload, const TQXPathInfo& info, const HolderOptions& options,
                        HolderReport& report) override {
    HeldInfo.push_back(info);
    HeldDigests.push_back(options.Digest);
    std::string data(std::size_t(payload.Size()), '\0');
    EXPECT_TRUE(payload.Seek(0).ok());
    data.resize(payload.Read(data.data(), data.size()).value_or(0));
    HeldData.push_back(data);
    report.Sent = data.size();
    return tsSuccessed;
  }

  std::deque<std::string> Incoming;
  std::vector<std::string> Written;
  TTextEncoding Encoding = TTextEncoding::UTF8;
  std::size_t EncodingSetAfter = 0;
  bool Open = true;
  std::vector<TQXPathInfo> HeldInfo;
  std::vector<std::string> HeldData;
  std::vector<std::string> HeldDigests;  // the digests handed to the holder
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = dir.Path("root");
    fs::create_directories(root + "/docs/deep");
    fs::create_directories(root + "/bin");
    WriteFile(dir.Path("secret.txt"), "outside");
    WriteFile(root + "/one.txt", "1");
    WriteFile(root + "/docs/readme.txt", "read me");
    WriteFile(root + "/docs/deep/x.txt", "deep x");
    WriteFile(root + "/bin/a.dll", "dll a");
    fs::create_symlink(dir.Path("secret.txt"), root + "/out-link");
    const Error opened = store.Open(root);
    ASSERT_TRUE(opened.ok()) << opened.Message();
    ASSERT_TRUE(accounts.SetPassword("alice", AccountClass::User, "alice pw", kFast).ok());
    ASSERT_TRUE(accounts.SetPassword("root", AccountClass::Admin, "root pw", kFast).ok());
    ASSERT_TRUE(accounts.SetNoPassword("<INSTALL>").ok());
    settings.Root = root;
    settings.FailedLoginDelay = std::chrono::milliseconds(0);
    settings.ProcessId = 4242;
  }

  // The lines the session writes for one line of the client.
  std::vector<std::string> Ask(const std::string& line, bool* goOn = nullptr) {
    peer.Written.clear();
    const bool more = session.Handle(line);
    if (goOn) *goOn = more;
    return peer.Written;
  }

  // Logs in; an empty password is the anonymous login.
  std::vector<std::string> LogIn(const std::string& name, const std::string& password) {
    const std::vector<std::string> ident = Ask(">LOGIN::" + name);
    EXPECT_EQ(ident.size(), 1u);
    std::uint64_t identity = 0;
    if (ident.size() != 1 || ident[0].rfind(">IDENT::", 0) != 0 || !ParseUInt64(ident[0].substr(8), identity)) {
      ADD_FAILURE() << "no identity: " << (ident.empty() ? "" : ident[0]);
      return {};
    }
    return Ask(">PASSWORD::" + EncryptString(password, identity, settings.Keys));
  }

  TempDir dir;
  std::string root;
  FileStore store;
  Accounts accounts;
  ServerSettings settings;
  RecordingPeer peer;
  std::vector<std::string> log;
  Session session{settings, accounts, store, peer, [this](const std::string& l) { log.push_back(l); }, "peer"};
};

using Lines = std::vector<std::string>;

TEST(SessionCommands, EachWordOnceAndAnsweredByAHandler) {
  std::set<std::string_view> words;
  for (const Session::Command& c : Session::Commands()) {
    SCOPED_TRACE(std::string(c.Word));
    EXPECT_TRUE(words.insert(c.Word).second) << "a second row would never run";
    ASSERT_GE(c.Word.size(), 2u);
    EXPECT_EQ(c.Word.front(), '>');
    EXPECT_EQ(c.Word.find("::"), std::string_view::npos);
    EXPECT_NE(c.Run, nullptr);
  }
  // Who may run what: file commands need a login, ">CRYPTOGRAM" a user.
  const std::vector<std::pair<std::string_view, Station>> minimum = {
      {">SOCKET", Station::None},         {">LOGIN", Station::None},       {">PASSWORD", Station::None},
      {">ENCODING", Station::None},       {">CRYPTOGRAM", Station::User},  {">DOWNLOAD", Station::Anonymous},
      {">FILE", Station::Anonymous},      {">LIST", Station::Anonymous},   {">DIR", Station::Anonymous},
      {">SEARCH", Station::Anonymous},    {">SUMMED", Station::Anonymous},
  };
  for (const auto& [name, station] : minimum) {
    const std::string_view word = name;  // clang 14 cannot capture a structured binding in a lambda
    SCOPED_TRACE(std::string(word));
    const auto row = std::find_if(Session::Commands().begin(), Session::Commands().end(),
                                  [&](const Session::Command& c) { return c.Word == word; });
    ASSERT_NE(row, Session::Commands().end());
    EXPECT_EQ(row->Minimum, station);
  }
}

// A read-only server (a replica) refuses every command that would change
// files, accounts, groups, shares, devices or settings before it reads or
// writes anything, and answers the rest as before; the same lines on a
// server that writes are never refused so.
TEST_F(SessionTest, AReadOnlyServerRefusesEveryWritingCommand) {
  const Lines writes = {
      ">UPLOAD::one.txt|1,1,32",  ">MKDIR::new",           ">ERASE::one.txt",         ">COPY::one.txt|two.txt",
      ">MOVE::one.txt|docs",      ">RENAME::one.txt|2.txt", ">CLEAN::docs|*.txt|0|1", ">COMPRESS::one.txt",
      ">DECOMPRESS::one.txt",     ">ENCRYPT::one.txt",      ">DECRYPTION::one.txt",    ">UPDATE::alice",
      ">KILL::alice",             ">GROUP::makers=1",       ">GROUP::makers",          ">LEAGUER::alice",
      ">GRANT::pub=docs",         ">GRANT::pub",            ">NOTIFY::hello",          ">DEVICE::disk",
      ">CONFIG::UPDATE",          ">PASSWORD::aa|bb",       ">CRYPTOGRAM::aa|bb",
  };
  const Lines reads = {">FILE::*",  ">LIST::",   ">DIR::",    ">SEARCH::*.txt", ">SUMMED::*.txt", ">INFO::",
                       ">CONFIG",   ">GROUP",    ">DEVICE",   ">DRIVES",        ">SHARE",         ">EXTEND",
                       ">ONLINE",   ">USER",     ">CATEGORY", ">SOCKET",        ">REPORT"};
  const std::string refusal =
      ">UNALLOWED::this server is a read-only replica: send uploads and changes to the primary server 10.0.0.1:695";
  settings.ReadOnly = true;
  settings.Primary = "10.0.0.1:695";
  ASSERT_EQ(LogIn("root", "root pw"), (Lines{">SUCCESSED::ADMIN", ">READY"}));
  const auto before = test::FolderSnapshot(root);
  for (const std::string& line : writes) {
    SCOPED_TRACE(line);
    const Lines answer = Ask(line);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], refusal);
  }
  EXPECT_EQ(test::FolderSnapshot(root), before) << "nothing changed";
  for (const std::string& line : reads) {
    SCOPED_TRACE(line);
    const Lines answer = Ask(line);
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer[0], refusal);
  }
  // An existing group opens for reading its members; only creating one
  // writes.
  session.State().Rights.Groups.push_back({"readers", {{"root", true}, {"alice", false}}});
  EXPECT_EQ(Ask(">GROUP::readers=1"), (Lines{">SUCCESSED::readers", ">READY"}));
  EXPECT_EQ(Ask(">LEAGUER"), (Lines{"root|1", "alice|0", ">READY"}));
  EXPECT_EQ(Ask(">LEAGUER::alice=1")[0], refusal);
  EXPECT_EQ(Ask(">GROUP::others=1")[0], refusal);
  EXPECT_TRUE(LogIn("alice", "alice pw").size() == 2) << "logins work";

  settings.ReadOnly = false;
  ASSERT_EQ(LogIn("root", "root pw"), (Lines{">SUCCESSED::ADMIN", ">READY"}));
  for (const std::string& line : writes) {
    SCOPED_TRACE(line);
    const Lines answer = Ask(line);
    EXPECT_TRUE(answer.empty() || answer[0].find("read-only") == std::string::npos) << answer[0];
  }
}

TEST_F(SessionTest, QueriesAtEveryStation) {
  struct Row {
    std::string Line;
    Lines Answer;
  };
  const std::vector<Row> rows = {
      {">SOCKET::VEXLClient", {">SUCCESSED::VEXLServer", ">READY"}},
      {">PROTOCOL::20", {">SUCCESSED::20", ">READY"}},
      {">UICLIENT", {">SUCCESSED", ">READY"}},
      {">SERVER", {">SUCCESSED::VEXL reference server", ">READY"}},
      {">VERSION", {">SUCCESSED::1.0", ">READY"}},
      {">PATH", {">SUCCESSED::\\", ">READY"}},
      {">PROCESS", {">SUCCESSED::4242", ">READY"}},
      {">ENCODING::Klingon", {">FAILED::unknown encoding Klingon", ">READY"}},
      {"", {}},                          // keep-alive
      {"docs\\readme.txt|1,2,3", {}},    // a stray data line
      {">READY", {}},                    // the client's own words are never commands
      {">CANCEL", {}},
      {">SUCCESSED", {}},
      {">POSITION::12", {}},
      {">FROB::x", {">UNKNOWN::unknown command >FROB", ">READY"}},
      {">frob", {">UNKNOWN::unknown command >frob", ">READY"}},
      {">" + std::string(200, 'X'), {">UNKNOWN::unknown command >" + std::string(63, 'X'), ">READY"}},
  };
  for (const char* who : {"", "alice"}) {
    if (*who) {
      ASSERT_EQ(LogIn(who, "alice pw"), (Lines{">SUCCESSED::USER", ">READY"}));
    }
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(*who ? who : "not logged in") + ": " + r.Line);
      bool goOn = false;
      EXPECT_EQ(Ask(r.Line, &goOn), r.Answer);
      EXPECT_TRUE(goOn);
    }
  }
  const std::int32_t before = TodayDayNumber();
  const Lines date = Ask(">DATE");
  const std::int32_t after = TodayDayNumber();  // the same unless midnight passed
  ASSERT_EQ(date.size(), 2u);
  EXPECT_TRUE(date[0] == ">SUCCESSED::" + std::to_string(before) || date[0] == ">SUCCESSED::" + std::to_string(after))
      << date[0];
}

// Answers quote what the client sent, cut to a few dozen bytes. Whatever
// the client sent, every answer is one line of valid UTF-8 without a
// control character (found by fuzzing: a zero byte inside a command word
// came back inside the ">UNKNOWN" answer).
TEST_F(SessionTest, AnswersQuotingTheClientStayOneCleanLine) {
  const std::string ae = "\xC3\xA4";  // two bytes
  struct Row {
    std::string Line;
    Lines Answer;
  };
  const std::vector<Row> rows = {
      {std::string(">DO\x01\0``\0\x01& WNLOAD::one.txt", 26), {">UNKNOWN::unknown command >DO??``??& WNLOAD", ">READY"}},
      {">FR\x1BOB", {">UNKNOWN::unknown command >FR?OB", ">READY"}},
      {">FR\x7FOB::x", {">UNKNOWN::unknown command >FR?OB", ">READY"}},
      {">FR\tOB", {">UNKNOWN::unknown command >FR?OB", ">READY"}},
      {">FR\rOB", {">UNKNOWN::unknown command >FR?OB", ">READY"}},
      // 64 bytes cut the 32nd "ae" in half: the half becomes "?".
      {">" + [&] { std::string w; for (int i = 0; i < 40; ++i) w += ae; return w; }(),
       {">UNKNOWN::unknown command >" + [&] { std::string w; for (int i = 0; i < 31; ++i) w += ae; return w; }() + "?",
        ">READY"}},
      {">ENCODING::x" + [&] { std::string w; for (int i = 0; i < 40; ++i) w += ae; return w; }(),
       {">FAILED::unknown encoding x" + [&] { std::string w; for (int i = 0; i < 31; ++i) w += ae; return w; }() + "?",
        ">READY"}},
      {">ENCODING::a\x02" "b", {">FAILED::unknown encoding a?b", ">READY"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Line);
    const Lines answer = Ask(r.Line);
    EXPECT_EQ(answer, r.Answer);
    for (const std::string& line : answer) {
      EXPECT_TRUE(IsValidUtf8(line)) << line;
      EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }), 0)
          << line;
    }
  }
}

TEST_F(SessionTest, EncodingChangesAfterItsAnswer) {
  EXPECT_EQ(Ask(">ENCODING::utf16le"), (Lines{">SUCCESSED", ">READY"}));
  EXPECT_EQ(peer.Encoding, TTextEncoding::UTF16LE);
  EXPECT_EQ(peer.EncodingSetAfter, 2u) << "the answer itself still goes out in the old encoding";
}

// Every command below its station is refused with the station it needs;
// the table drives the rows, so a new command is covered as it is added.
TEST_F(SessionTest, CommandsBelowTheirStationAreRefused) {
  struct Login {
    std::string Name, Password;
    Station Reached;
  };
  settings.Anonymous = true;
  const std::vector<Login> logins = {{"", "", Station::None},
                                     {"guest", "", Station::Anonymous},
                                     {"alice", "alice pw", Station::User},
                                     {"root", "root pw", Station::Admin}};
  int refused = 0;
  for (const Login& l : logins) {
    if (!l.Name.empty()) LogIn(l.Name, l.Password);
    ASSERT_EQ(session.CurrentStation(), l.Reached) << l.Name;
    for (const Session::Command& c : Session::Commands()) {
      if (c.Minimum <= l.Reached) continue;
      SCOPED_TRACE((l.Name.empty() ? "not logged in" : l.Name) + ": " + std::string(c.Word));
      ++refused;
      EXPECT_EQ(Ask(std::string(c.Word) + "::docs\\readme.txt"),
                (Lines{">UNALLOWED::" + StationRefusal(c.Minimum), ">READY"}));
    }
  }
  EXPECT_GT(refused, 6) << "the table has commands that need a login";
  EXPECT_EQ(StationRefusal(Station::Anonymous), "log in first");
  EXPECT_EQ(StationRefusal(Station::User), "log in as a user first");
  EXPECT_TRUE(peer.HeldInfo.empty()) << "nothing was sent before a login";
}

// The session's user is the account that was proven: none after a refusal,
// and none through the anonymous door whatever name was typed (an account
// kept without a password keeps its name).
TEST_F(SessionTest, LoginsAndTheirStations) {
  struct Row {
    std::string Name, Password;
    bool Anonymous;
    Lines Answer;
    Station Reached;
    std::string User;
  };
  const Lines failed = {">FAILED::wrong user name or password", ">READY"};
  const Lines anonymous = {">SUCCESSED::ANONYMOUS", ">READY"};
  const std::vector<Row> rows = {
      {"alice", "alice pw", false, {">SUCCESSED::USER", ">READY"}, Station::User, "alice"},
      {"ALICE", "alice pw", false, {">SUCCESSED::USER", ">READY"}, Station::User, "ALICE"},
      {"root", "root pw", false, {">SUCCESSED::ADMIN", ">READY"}, Station::Admin, "root"},
      {"alice", "root pw", false, failed, Station::None, ""},
      {"alice", "alice px", false, failed, Station::None, ""},
      {"carol", "alice pw", false, failed, Station::None, ""},
      {"guest", "", false, failed, Station::None, ""},
      {"guest", "", true, anonymous, Station::Anonymous, ""},
      {"alice", "", true, anonymous, Station::Anonymous, ""},
      {"root", "", true, anonymous, Station::Anonymous, ""},
      {"a:b", "alice pw", true, failed, Station::None, ""},
      {"<INSTALL>", "", false, anonymous, Station::Anonymous, "<INSTALL>"},
      {"<install>", "", false, anonymous, Station::Anonymous, "<install>"},
      {"<INSTALL>", "", true, anonymous, Station::Anonymous, "<INSTALL>"},
      {"<INSTALL>", "alice pw", false, failed, Station::None, ""},
      {"<INSTALL>", "alice pw", true, failed, Station::None, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name + "/" + r.Password + (r.Anonymous ? " (anonymous allowed)" : ""));
    settings.Anonymous = r.Anonymous;
    // A new login logs the session out first, whatever it was.
    ASSERT_EQ(LogIn("root", "root pw"), (Lines{">SUCCESSED::ADMIN", ">READY"}));
    EXPECT_EQ(LogIn(r.Name, r.Password), r.Answer);
    EXPECT_EQ(session.CurrentStation(), r.Reached);
    EXPECT_EQ(session.User(), r.User);
  }
  for (const std::string& l : log) EXPECT_EQ(l.find(" pw"), std::string::npos) << "a password in the log: " << l;
}

TEST_F(SessionTest, PasswordStepsThatAreNoLogin) {
  EXPECT_EQ(Ask(">PASSWORD::" + std::string(64, 'A')), (Lines{">FAILED::send the user name first", ">READY"}));
  ASSERT_EQ(Ask(">LOGIN::alice").size(), 1u);
  // Not a cipher text: too short, odd, not hexadecimal; each a failed login.
  EXPECT_EQ(Ask(">PASSWORD::alice pw"), (Lines{">FAILED::wrong user name or password", ">READY"}));
  EXPECT_EQ(Ask(">PASSWORD::" + std::string(64, 'A')), (Lines{">FAILED::send the user name first", ">READY"}))
      << "one password step a login";
  EXPECT_EQ(session.CurrentStation(), Station::None);
}

TEST_F(SessionTest, ListAndDirLines) {
  ASSERT_EQ(LogIn("alice", "alice pw"), (Lines{">SUCCESSED::USER", ">READY"}));
  // Path and attributes of each data line; the last line is the end.
  auto paths = [](const Lines& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l == ">READY" || l.front() == '>') {
        out.push_back(l);
        continue;
      }
      TQXPathInfo info;
      info.Parse(l);
      out.push_back(info.Path + (info.Attr == faDirectory ? " dir" : " " + std::to_string(info.Size)));
    }
    return out;
  };
  struct Row {
    std::string Line;
    std::vector<std::string> Answer;
  };
  const std::vector<Row> rows = {
      {">LIST::", {"bin\\ dir", "docs\\ dir", "one.txt 1", ">READY"}},
      {">LIST::docs", {"deep\\ dir", "readme.txt 7", ">READY"}},
      {">LIST::docs\\*.TXT", {"readme.txt 7", ">READY"}},
      {">LIST::docs\\readme.txt", {"readme.txt 7", ">READY"}},
      {">LIST::missing", {">INEXISTENT", ">READY"}},
      {">LIST::..\\", {">UNALLOWED::\".\" and \"..\" are not allowed in a path", ">READY"}},
      {">LIST::out-link", {">INEXISTENT", ">READY"}},
      {">DIR::", {"bin\\ dir", "docs\\ dir", "docs\\deep\\ dir", ">READY"}},
      {">DIR::docs", {"deep\\ dir", ">READY"}},
      {">DIR::docs\\*", {">UNALLOWED::character \"*\" is not allowed in a path", ">READY"}},
      {">DIR::C:\\", {">UNALLOWED::drive letters and \":\" are not allowed", ">READY"}},
      {">SEARCH::*.txt", {"docs\\deep\\x.txt 6", "docs\\readme.txt 7", "one.txt 1", ">READY"}},
      {">FILE::docs\\*", {"readme.txt 7", ">READY"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Line);
    EXPECT_EQ(paths(Ask(r.Line)), r.Answer);
  }
  const Lines summed = Ask(">SUMMED::bin\\*.dll");
  ASSERT_EQ(summed.size(), 2u);
  EXPECT_EQ(summed[0].substr(0, 33), "b856c51aa1cee05d3cc6722a1b596550 ") << summed[0];
  EXPECT_EQ(summed[0].substr(33, 8), "a.dll|5,");
}

// While an upload of docs\readme.txt is received, its working files (the
// staging file and its partial payload, beside an engine's kept copy)
// show in no listing, and nothing changes the file under it: a job, an
// erase (alone or in a list), a move, a copy onto it and a rename are
// refused with ">LOCKED". Once the upload ends, they work.
TEST_F(SessionTest, AFileBeingReceivedIsHiddenAndLocked) {
  WriteFile(root + "/docs/readme.txt.!nc", "half");
  WriteFile(root + "/docs/readme.txt.!nc.!rc", "payload");
  WriteFile(root + "/docs/big.bin.!sc", "kept");
  ASSERT_EQ(LogIn("root", "root pw"), (Lines{">SUCCESSED::ADMIN", ">READY"}));
  for (const char* line : {">LIST::docs", ">FILE::docs\\*", ">SUMMED::docs\\*", ">SEARCH::*", ">FILE::docs\\*.!nc"}) {
    SCOPED_TRACE(line);
    const Lines answer = Ask(line);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back(), ">READY");
    for (const std::string& l : answer) EXPECT_EQ(l.find(".!"), std::string::npos) << l;
  }
  EXPECT_NE(Ask(">FILE::docs\\*").front().find("readme.txt|"), std::string::npos) << "the file itself shows";

  ASSERT_TRUE(session.State().TakeForReceiving("docs/readme.txt"));
  const std::string locked = ">LOCKED::\\docs\\readme.txt is being received in another session";
  const struct {
    std::string Line;
    Lines Answer;
  } rows[] = {
      {">ERASE::docs\\readme.txt", {locked, ">READY"}},
      {">MOVE::docs\\readme.txt|bin", {locked, ">READY"}},
      {">COPY::one.txt|docs\\readme.txt", {locked, ">READY"}},
      {">RENAME::docs\\readme.txt|r.txt", {locked, ">READY"}},
      {">COMPRESS::docs\\readme.txt|5", {locked, ">READY"}},
      {">DECOMPRESS::docs\\readme.txt", {locked, ">READY"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Line);
    EXPECT_EQ(Ask(row.Line), row.Answer);
  }
  peer.Incoming = {"docs\\readme.txt", "bin\\a.dll", ">END"};
  EXPECT_EQ(Ask(">ERASE"), (Lines{">LOCKED::docs\\readme.txt: it is being received in another session",
                                  ">SUCCESSED::bin\\a.dll", ">READY"}));
  EXPECT_EQ(test::ReadFile(root + "/docs/readme.txt"), "read me");

  session.State().GiveReceived("docs/readme.txt");
  EXPECT_EQ(Ask(">RENAME::docs\\readme.txt|r.txt").front(), ">SUCCESSED");
  EXPECT_EQ(test::ReadFile(root + "/docs/r.txt"), "read me");
}

TEST_F(SessionTest, DownloadHandsTheFileToTheHolderOrSaysWhyNot) {
  settings.Anonymous = true;
  ASSERT_EQ(LogIn("guest", ""), (Lines{">SUCCESSED::ANONYMOUS", ">READY"}));
  struct Row {
    std::string Line;
    Lines Answer;
  };
  const std::vector<Row> refused = {
      {">DOWNLOAD::missing.txt", {">INEXISTENT", ">READY"}},
      {">DOWNLOAD::docs", {">INEXISTENT", ">READY"}},
      {">DOWNLOAD::..\\secret.txt", {">UNALLOWED::\".\" and \"..\" are not allowed in a path", ">READY"}},
      {">DOWNLOAD::out-link", {">UNALLOWED::path leads out of the served folder", ">READY"}},
      {">DOWNLOAD::\\etc\\passwd", {">UNALLOWED::absolute paths are not allowed", ">READY"}},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.Line);
    EXPECT_EQ(Ask(r.Line), r.Answer);
  }
  EXPECT_TRUE(peer.HeldInfo.empty());

  bool goOn = false;
  EXPECT_EQ(Ask(">DOWNLOAD::docs/readme.txt|45000", &goOn), (Lines{">READY"}));
  EXPECT_TRUE(goOn);
  ASSERT_EQ(peer.HeldInfo.size(), 1u);
  EXPECT_EQ(peer.HeldInfo[0].Path, "docs\\readme.txt");
  EXPECT_EQ(peer.HeldInfo[0].Size, 7u);
  EXPECT_EQ(peer.HeldData[0], "read me");

  EXPECT_EQ(peer.HeldDigests[0], MD5Hex("read me"));

  // A client gone during the transfer ends the session.
  peer.Open = false;
  Ask(">DOWNLOAD::one.txt", &goOn);
  EXPECT_FALSE(goOn);
}

// The digest handed to the holder is the file's as it is now: a file served
// again, rewritten in place or replaced by another of the same size and
// age, never gets the digest of its earlier content.
TEST_F(SessionTest, TheDigestFollowsTheFilesContent) {
  settings.Anonymous = true;
  ASSERT_EQ(LogIn("guest", ""), (Lines{">SUCCESSED::ANONYMOUS", ">READY"}));
  const std::string path = root + "/docs/readme.txt";
  const std::uint32_t age = LocalTimeToDosAge({2021, 4, 5, 6, 7, 8});
  struct Row {
    const char* Name;
    std::chrono::milliseconds Settle;
    bool Replace;  // a new file renamed over the old one; else rewritten in place
    std::string Content;
  };
  const Row rows[] = {{"kept at once, replaced", std::chrono::milliseconds(0), true, "READ ME"},
                      {"kept at once, replaced again", std::chrono::milliseconds(0), true, "read it"},
                      {"settling, rewritten in place", std::chrono::milliseconds(60000), false, "Read Me"},
                      {"settling, rewritten again", std::chrono::milliseconds(60000), false, "rEAD mE"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    settings.DigestSettle = r.Settle;
    // Served twice as it is: the same digest both times.
    for (int i = 0; i < 2; ++i) {
      peer.HeldDigests.clear();
      ASSERT_EQ(Ask(">DOWNLOAD::docs/readme.txt"), (Lines{">READY"}));
      ASSERT_EQ(peer.HeldDigests.size(), 1u);
      EXPECT_EQ(peer.HeldDigests[0], MD5Hex(peer.HeldData.back()));
    }
    if (r.Replace) {
      WriteFile(path + ".new", r.Content);
      std::filesystem::rename(path + ".new", path);
    } else {
      WriteFile(path, r.Content);
    }
    ASSERT_TRUE(SetPathAge(path, age));
    peer.HeldDigests.clear();
    ASSERT_EQ(Ask(">DOWNLOAD::docs/readme.txt"), (Lines{">READY"}));
    ASSERT_EQ(peer.HeldDigests.size(), 1u);
    EXPECT_EQ(peer.HeldData.back(), r.Content);
    EXPECT_EQ(peer.HeldDigests[0], MD5Hex(r.Content));
  }
}

TEST_F(SessionTest, RunAnswersUntilTheClientLeaves) {
  peer.Incoming = {">SOCKET::VEXLClient", "", ">SERVER"};
  std::atomic<bool> stopping{false};
  session.Run(stopping);
  EXPECT_EQ(peer.Written,
            (Lines{">SUCCESSED::VEXLServer", ">READY", ">SUCCESSED::VEXL reference server", ">READY"}));
  EXPECT_FALSE(peer.Open) << "disconnected at the end";
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "peer: disconnected");
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// Every word of the client's command catalogue has a handler here with the
// catalogue's minimum station, so client, server and vexl cannot drift.
// ">PASSWORD" is also the login step, which needs no login: the change of
// a password checks the user's station inside its handler.
TEST(SessionCommands, TheCatalogueWordsAndStationsAreTheServers) {
  const auto stationOf = [](TQXStation s) {
    return s == sttAdmin ? Station::Admin : s == sttUser ? Station::User
                                          : s == sttAnonymous ? Station::Anonymous : Station::None;
  };
  for (const CommandInfo& c : CommandCatalogue()) {
    SCOPED_TRACE(std::string(c.Word));
    const auto row = std::find_if(Session::Commands().begin(), Session::Commands().end(),
                                  [&](const Session::Command& s) { return s.Word == c.Word; });
    ASSERT_NE(row, Session::Commands().end()) << "no handler";
    if (c.Word != ">PASSWORD") {
      EXPECT_EQ(row->Minimum, stationOf(c.Minimum));
    }
  }
}

}  // namespace
}  // namespace vexl
