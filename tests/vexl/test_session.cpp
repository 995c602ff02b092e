// The client session against a scripted server over loopback TCP.
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "client_fixture.h"

namespace vexl {
namespace {

using test::ServeHandshake;
using test::TScriptedPeer;

TEST(ClientAddress, ServerTextGivesHostPortAndVersion) {
  struct Case {
    std::string server, host;
    std::uint16_t port;
    IPFamily version;
  };
  const Case cases[] = {
      {".", "127.0.0.1", 695, IPFamily::IPv4},
      {":0", "127.0.0.1", 695, IPFamily::IPv4},
      {"127.0.0.1:700", "127.0.0.1", 700, IPFamily::IPv4},
      {"127.0.0.1:abc", "127.0.0.1", 695, IPFamily::IPv4},
      {"localhost:7", "127.0.0.1", 7, IPFamily::IPv4},
      {"::1:800", "::1", 800, IPFamily::IPv6},
      {"[::1]:801", "::1", 801, IPFamily::IPv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    TVEXLClient client;
    // A different server is set first, so each case must replace the host and port rather than
    // match values left over.
    client.SetServer("x.invalid:1");  // something else first
    client.SetServer(c.server);
    // Server() returns the text as given, not the resolved form.
    EXPECT_EQ(client.Server(), c.server);
    EXPECT_EQ(client.Host(), c.host);
    EXPECT_EQ(client.Port(), c.port);
    // IPv6 is chosen only where the machine resolves "localhost" for IPv6;
    // the literal address is used either way.
    if (c.version == IPFamily::IPv4) {
      EXPECT_EQ(client.IPVersion(), c.version);
    }
  }
  // An empty server text goes back to the loopback address and the default port.
  TVEXLClient empty;
  empty.SetServer("x.invalid");
  empty.SetServer("");
  EXPECT_EQ(empty.Host(), "127.0.0.1");
  EXPECT_EQ(empty.Port(), 695);
}

struct LoginCase {
  std::string cls;
  TQXStation station;
  bool cryptogramed;
};

// The class word in the login answer chooses the station. The match is case-sensitive, so "user"
// counts as anonymous. An empty class refuses the login, and only ADMIN and USER lead to a
// cryptogram line.
TEST(ClientSession, LoginClassesGiveStations) {
  const LoginCase cases[] = {{"ADMIN", sttAdmin, true},
                             {"USER", sttUser, true},
                             {"<INSTALL>", sttAnonymous, false},
                             {"user", sttAnonymous, false},
                             {"", sttNone, false}};
  for (const LoginCase& lc : cases) {
    SCOPED_TRACE(lc.cls);
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) { ServeHandshake(p, c, lc.cls, "s3cret"); });
    TVEXLClient client;
    client.SetServer(peer.Address());
    client.SetUsername("Alice");
    client.SetPassword("s3cret");
    client.SetPasswordOutsideTls(true);  // a scripted server outside TLS
    client.SetSocketWord("");  // asks with "WHO"
    ASSERT_TRUE(client.Connect()) << client.LastError();
    EXPECT_EQ(client.Station(), lc.station);
    EXPECT_EQ(client.Cryptogramed(), lc.cryptogramed);
    EXPECT_EQ(client.Identify(), test::kIdentity);
    client.Disconnect();
    // Disconnect resets the station to sttUnknown.
    EXPECT_EQ(client.Station(), sttUnknown);
    peer.Join();
    const auto lines = peer.Received();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], ">SOCKET::WHO");
    EXPECT_EQ(lines[1], ">LOGIN::Alice");
    // The password travels enciphered with the session identity.
    EXPECT_EQ(lines[2], ">PASSWORD::" + EncryptString("s3cret", test::kIdentity));
    // A fourth line, the cryptogram, is sent only on stations that take one.
    EXPECT_EQ(lines.size() == 4, lc.cryptogramed);
  }
}

// Outside TLS a password or cryptogram that is not empty stays here
// unless the maker allowed it: a server (or one posing as it) that asks
// for the password gets none, the session stays without a login and says
// why, and the commands it then refuses say it too.
TEST(ClientSession, APasswordOrCryptogramStaysOutOfAPlainConnection) {
  struct Case {
    const char* What;
    std::string Password, Cryptogram, Class;
    bool Allowed;
    TQXStation Station;
    std::string Withheld;  // what the client kept back
    std::vector<std::string> Sent;  // the lines the server read, in order
  };
  // Even with no password, the enciphered empty string still goes out as the third line.
  const std::string emptyPassword = ">PASSWORD::" + EncryptString("", test::kIdentity);
  const std::vector<Case> cases = {
      {"a password", "s3cret", "", "ADMIN", false, sttNone, "password", {">SOCKET::WHO", ">LOGIN::Alice"}},
      {"a password, allowed", "s3cret", "", "ADMIN", true, sttAdmin, "",
       {">SOCKET::WHO", ">LOGIN::Alice", ">PASSWORD::" + EncryptString("s3cret", test::kIdentity),
        ">CRYPTOGRAM::" + EncryptString("", test::kIdentity)}},
      {"no password", "", "", "<INSTALL>", false, sttAnonymous, "", {">SOCKET::WHO", ">LOGIN::Alice", emptyPassword}},
      {"a cryptogram after a login without password", "", "mine", "USER", false, sttUser, "cryptogram",
       {">SOCKET::WHO", ">LOGIN::Alice", emptyPassword}},
      {"a cryptogram, allowed", "", "mine", "USER", true, sttUser, "",
       {">SOCKET::WHO", ">LOGIN::Alice", emptyPassword, ">CRYPTOGRAM::" + EncryptString("mine", test::kIdentity)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& conn) {
      ServeHandshake(p, conn, c.Class, c.Password);
      // The peer stays open until the client hangs up, so Received holds every line the client
      // sent.
      p.Read(conn);  // until the client hangs up
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    client.SetUsername("Alice");
    client.SetPassword(c.Password);
    client.SetCryptogram(c.Cryptogram);
    client.SetPasswordOutsideTls(c.Allowed);
    // Connect succeeds even when a secret is withheld; the outcome shows in the station and
    // WithheldSecret.
    EXPECT_TRUE(client.Connect()) << client.LastError();
    EXPECT_EQ(client.Station(), c.Station);
    EXPECT_EQ(client.WithheldSecret(), c.Withheld);
    if (!c.Withheld.empty()) {
      // The error names the secret, the user, the address with its port and the reason, and points
      // to the TLS address form.
      EXPECT_NE(client.LastError().find("the " + c.Withheld + " of \"Alice\" was not sent to 127.0.0.1:" +
                                        std::to_string(peer.Port()) + ": outside TLS"),
                std::string::npos)
          << client.LastError();
      EXPECT_NE(client.LastError().find("log in inside TLS (vexls://127.0.0.1"), std::string::npos)
          << client.LastError();
    }
    if (c.Withheld == "password") {
      // A command the session cannot run says why it has no login.
      std::vector<std::string> lines;
      // A command the station refuses returns 0, sends nothing and explains the missing login.
      EXPECT_EQ(client.List("", lines), 0);
      EXPECT_NE(client.LastError().find("does not allow >LIST (the password of \"Alice\" was not sent"),
                std::string::npos)
          << client.LastError();
    }
    client.Disconnect();
    peer.Join();
    EXPECT_EQ(peer.Received(), c.Sent);
  }
}

TEST(ClientSession, ServerThatIsNotVexlIsDropped) {
  // The server's name must be exactly "VEXLServer": a change of case, a suffix or an empty name
  // ends the connect after the first line.
  for (const std::string answer : {"vexlserver", "VEXLServer2", ""}) {
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      p.Read(c);
      c.WriteLine(">SUCCESSED::" + answer);
      c.WriteLine(">READY");
      p.Read(c);  // nothing more comes: the client hangs up
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.Station(), sttUnknown);
    EXPECT_NE(client.LastError().find("no VEXL server"), std::string::npos) << client.LastError();
    peer.Join();
    EXPECT_EQ(peer.Received().size(), 1u);
  }
}

// SetTextEncoding("utf16le") is kept as "Unicode" and sent as >ENCODING::Unicode. The client
// switches only after >SUCCESSED; without it the connection stays UTF-8.
TEST(ClientSession, EncodingIsNegotiatedAndOnlyAdoptedWhenAcknowledged) {
  for (const bool acknowledge : {true, false}) {
    SCOPED_TRACE(acknowledge);
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      p.Read(c);
      c.WriteLine(">SUCCESSED::VEXLServer");
      c.WriteLine(">READY");
      EXPECT_EQ(p.Read(c), ">ENCODING::Unicode");
      if (acknowledge) c.WriteLine(">SUCCESSED");
      c.WriteLine(">READY");
      // The peer switches at the same point, so the login line reads back correctly only if the
      // client sends it in the encoding it adopted.
      if (acknowledge) c.SetEncoding(TTextEncoding::UTF16LE);
      EXPECT_EQ(p.Read(c), ">LOGIN::J\xC3\xBCrgen");  // decoded in the right encoding
      c.WriteLine(">IDENT::1");
      p.Read(c);
      c.WriteLine(">SUCCESSED::<INSTALL>");
      c.WriteLine(">READY");
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    client.SetTextEncoding("utf16le");
    EXPECT_EQ(client.TextEncoding(), "Unicode");
    client.SetUsername("J\xC3\xBCrgen");
    ASSERT_TRUE(client.Connect()) << client.LastError();
    EXPECT_EQ(client.Station(), sttAnonymous);
    EXPECT_EQ(client.Connection().Encoding(), acknowledge ? TTextEncoding::UTF16LE : TTextEncoding::UTF8);
  }
}

TEST(ClientSession, ConnectsOverIpv6Loopback) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) { ServeHandshake(p, c, "USER"); }, true);
  TVEXLClient client;
  client.SetServer("::1:" + std::to_string(peer.Port()));
  ASSERT_TRUE(client.Connect()) << client.LastError();
  EXPECT_EQ(client.Station(), sttUser);
  // The peer address of an IPv6 connection is written in brackets.
  EXPECT_EQ(client.Connection().PeerAddress().substr(0, 5), "[::1]");
}

// Setters that repeat the current values keep the open session. A username that differs only in
// case also keeps it, along with the old spelling. A new password drops the session.
TEST(ClientSession, UnchangedSettingsKeepTheConnection) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER", "pw");
    p.Read(c);  // until the client hangs up
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  client.SetUsername("Bob");
  client.SetPassword("pw");
  client.SetCryptogram("key");
  client.SetPasswordOutsideTls(true);
  ASSERT_TRUE(client.Connect());
  client.SetServer(peer.Address());
  client.SetPassword("pw");
  client.SetCryptogram("key");
  client.SetPasswordOutsideTls(true);
  client.SetUsername("BOB");
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.Username(), "Bob");
  client.SetPassword("other");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Password(), "other");
}

// Answers every command after the handshake with the lines of a table.
TEST(ClientSession, ServerQueries) {
  // No Connect call comes first: the first query connects and logs in by itself.
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "<ANY>");
    const std::pair<const char*, const char*> answers[] = {
        {">SERVER", ">SUCCESSED::Test server"}, {">VERSION", ">SUCCESSED::1.2.3"},
        {">PROTOCOL::20", ">SUCCESSED::21"},    {">DATE", ">SUCCESSED::45000"},
        {">DATE", ">SUCCESSED::0"},             {">DATE", ">SUCCESSED::-4"},
        {">DATE", ">SUCCESSED::soon"},          {">PATH", ">SUCCESSED::C:\\data"},
        {">PROCESS", ">SUCCESSED::77"},         {">PROCESS", ">SUCCESSED::x"}};
    for (const auto& [command, answer] : answers) {
      EXPECT_EQ(p.Read(c), command);
      c.WriteLine(answer);
      c.WriteLine(">READY");
    }
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  EXPECT_EQ(client.ServerName(), "Test server");
  EXPECT_EQ(client.Station(), sttAnonymous);
  EXPECT_EQ(client.ServerVersion(), "1.2.3");
  // The peer's table holds a single >PROTOCOL entry, so the second call must answer from the
  // cached 21 without asking again.
  EXPECT_EQ(client.ServerProtocol(), 21);
  EXPECT_EQ(client.ServerProtocol(), 21);  // asked once
  EXPECT_EQ(client.ServerDate(), 45000);
  // Only 45000 is taken as given; the answers 0, -4 and "soon" each give today's day number.
  const std::int32_t today = TodayDayNumber();
  EXPECT_GT(today, 45000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.ServerDate(), today);
  EXPECT_EQ(client.ServerPath(), "C:\\data");
  EXPECT_EQ(client.ServerProcess(), 77u);
  // A process answer that is not a number gives 0.
  EXPECT_EQ(client.ServerProcess(), 0u);
}

// Listing answers a good server never sends, and the ordinary ones.
TEST(ClientLists, CountsAndLinesByHowTheAnswerEnds) {
  // The return value shows how the listing ended. It is the number of lines after >READY. After a
  // dropped connection it is negative: -3 after three lines, and -1 when nothing came or after one
  // good line and an over-long one. A negative result also leaves the session closed.
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // what the server sends; "<close>" hangs up
    int count;
    std::vector<std::string> received;
  };
  const std::vector<Case> cases = {
      {"complete", {"a/b.txt", "c", ">READY"}, 2, {"a\\b.txt", "c"}},
      {"empty", {">READY"}, 0, {}},
      {"session inside", {"one", ">SESSION", "two", ">READY"}, 2, {"one", "two"}},
      {"dropped after 3", {"1", "2", "3", "<close>"}, -3, {"1", "2", "3"}},
      {"dropped at once", {"<close>"}, -1, {}},
      {"over-long line", {"1", std::string(16385, 'x'), ">READY"}, -1, {"1"}},
      {"unknown word", {">STRANGE::x", "1", ">READY"}, 1, {"1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> sawReady{false};
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "<INSTALL>");
      EXPECT_EQ(p.Read(c), ">LIST::\\dir");
      for (const std::string& l : tc.lines) {
        // Returning from the handler hangs up in the middle of the listing.
        if (l == "<close>") return;
        c.WriteLine(l);
        // The client must answer a >SESSION inside a listing with >READY, and the line is not
        // counted.
        if (l == ">SESSION") sawReady = p.Read(c) == ">READY";
      }
      p.Read(c);
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    std::vector<std::string> got;
    EXPECT_EQ(client.List("\\dir", got), tc.count) << client.LastError();
    EXPECT_EQ(got, tc.received);
    if (tc.name == "session inside") {
      EXPECT_TRUE(sawReady);
      EXPECT_TRUE(client.Connected());
    }
    if (tc.count < 0) {
      EXPECT_FALSE(client.Connected());
    }
    if (tc.name == "unknown word") {
      // A line with an unknown word is skipped, not counted, and its word is kept as LastRevert.
      EXPECT_EQ(client.LastRevert(), ">STRANGE");
    }
    client.Disconnect();
  }
}

// Each listing call has its own command word. All but Summed turn '/' in the answers into '\'.
TEST(ClientLists, CommandsWordsAndSlashConversion) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER");
    for (int i = 0; i < 5; ++i) {
      p.Read(c);
      c.WriteLine("x/y/z");
      c.WriteLine(">READY");
    }
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  std::vector<std::string> got;
  EXPECT_EQ(client.List("a", got), 1);
  EXPECT_EQ(got[0], "x\\y\\z");
  EXPECT_EQ(client.ListDir("b", got), 1);
  EXPECT_EQ(got[0], "x\\y\\z");
  EXPECT_EQ(client.ListFile("c\\*.txt", got), 1);
  EXPECT_EQ(got[0], "x\\y\\z");
  EXPECT_EQ(client.Search("d", got), 1);
  EXPECT_EQ(got[0], "x\\y\\z");
  EXPECT_EQ(client.Summed("e", got), 1);
  EXPECT_EQ(got[0], "x/y/z");  // passed on unchanged
  // Without a callback nothing is sent.
  EXPECT_EQ(client.List("f", TQXGetStrFunc{}), 0);
  client.Disconnect();
  peer.Join();
  const auto lines = peer.Received();
  // The last five lines are exactly the five commands, so the call without a callback sent nothing
  // after >SUMMED.
  const std::vector<std::string> sent(lines.end() - 5, lines.end());
  EXPECT_EQ(sent, (std::vector<std::string>{">LIST::a", ">DIR::b", ">FILE::c\\*.txt", ">SEARCH::d", ">SUMMED::e"}));
}

TEST(ClientLists, RefusedLoginSendsNoListCommand) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "");
    p.Read(c);
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  std::vector<std::string> got;
  EXPECT_EQ(client.List("a", got), 0);
  EXPECT_EQ(client.Station(), sttNone);
  client.Disconnect();
  peer.Join();
  // With the login refused, the handshake's three lines are all the server sees; the listing is
  // never sent.
  EXPECT_EQ(peer.Received().size(), 3u);  // socket, login, password only
}

// A name holding a line break or a zero byte would split the command into
// several lines on the server's side, the rest read as a command of its own.
// Such a download or listing sends nothing: the next line the server sees
// is the following good command, on the same session.
TEST(ClientArguments, LineBreaksAndZeroBytesAreNeverSent) {
  struct Bad {
    std::string name;
    std::string path;
    std::string why;
  };
  const std::vector<Bad> bads = {
      {"CR", "\\dir\rfile.bin", "a carriage return (CR)"},
      {"LF", "\\dir\nfile.bin", "a line feed (LF)"},
      {"CRLF and a command", "\\f\r\n>DELETE::\\products", "a carriage return (CR)"},
      {"trailing LF", "\\dir\\*.txt\n", "a line feed (LF)"},
      {"zero byte", std::string("\\dir\0\\x", 7), "a zero byte"},
  };
  test::TempDir dir;
  struct Op {
    std::string name;
    std::string word;
    // Runs the command; returns whether the call reported its refusal.
    std::function<bool(TVEXLClient&, const std::string&)> run;
  };
  // Each refusal must also leave the caller's data as it was or cleared: a stream emptied, age and
  // attributes untouched, a list vector cleared.
  const std::vector<Op> ops = {
      {"download to a file", ">DOWNLOAD",
       [&](TVEXLClient& c, const std::string& path) {
         return c.Download(path, dir.Path("target.bin"), oeoAlways) == tsUnallowed;
       }},
      {"download with a time point", ">DOWNLOAD",
       [&](TVEXLClient& c, const std::string& path) {
         return c.Download(path, dir.Path("target.bin"), oeoAlways, 12345) == tsUnallowed;
       }},
      {"download to a stream", ">DOWNLOAD",
       [](TVEXLClient& c, const std::string& path) {
         MemoryStream stream("old");
         return c.Download(path, &stream) == tsUnallowed && stream.Size() == 0;
       }},
      {"age-checked download", ">DOWNLOAD",
       [](TVEXLClient& c, const std::string& path) {
         MemoryStream stream;
         std::uint32_t age = 0, attr = 7;
         return c.Download(path, &stream, age, attr, 0, true) == tsUnallowed && age == 0 && attr == 7;
       }},
      {"list", ">LIST",
       [](TVEXLClient& c, const std::string& path) {
         std::vector<std::string> got{"stale"};
         return c.List(path, got) == 0 && got.empty();
       }},
      {"list folders", ">DIR",
       [](TVEXLClient& c, const std::string& path) {
         std::vector<std::string> got;
         return c.ListDir(path, got) == 0 && got.empty();
       }},
      {"list files", ">FILE",
       [](TVEXLClient& c, const std::string& path) {
         std::vector<std::string> got;
         return c.ListFile(path, got) == 0 && got.empty();
       }},
      {"search", ">SEARCH",
       [](TVEXLClient& c, const std::string& path) {
         std::vector<std::string> got;
         return c.Search(path, got) == 0 && got.empty();
       }},
      {"summed", ">SUMMED",
       [](TVEXLClient& c, const std::string& path) {
         std::vector<std::string> got;
         return c.Summed(path, got) == 0 && got.empty();
       }},
  };
  // The same refusals are checked with a session already open and with none, and a refusal must
  // neither open nor close one.
  for (const bool connectedFirst : {true, false}) {
    for (const Op& op : ops) {
      SCOPED_TRACE(op.name + (connectedFirst ? " on an open session" : " before any session"));
      TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
        ServeHandshake(p, c, "USER");
        if (p.Read(c) != ">SERVER") return;
        c.WriteLine(">SUCCESSED::next");
        c.WriteLine(">READY");
        p.Read(c);  // until the client hangs up
      });
      TVEXLClient client;
      client.SetServer(peer.Address());
      if (connectedFirst) {
        ASSERT_TRUE(client.Connect()) << client.LastError();
      }
      for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        EXPECT_TRUE(op.run(client, bad.path));
        EXPECT_EQ(client.LastError(), "the command " + op.word + " was not sent: its arguments hold " + bad.why);
        EXPECT_EQ(client.Connected(), connectedFirst) << "a refused command neither connects nor ends the session";
      }
      EXPECT_FALSE(std::filesystem::exists(test::FsPath(dir.Path("target.bin"))));
      EXPECT_TRUE(std::filesystem::is_empty(test::FsPath(dir.Path()))) << "no partial file either";
      // The next good query must still be answered on the same session.
      EXPECT_EQ(client.ServerName(), "next") << client.LastError();
      client.Disconnect();
      peer.Join();
      const std::vector<std::string> received = peer.Received();
      ASSERT_GE(received.size(), 5u);
      EXPECT_EQ(received[0].rfind(">SOCKET::", 0), 0u);
      // The USER handshake is four lines (socket, login, password, cryptogram), so index 4 is the
      // first command after it.
      EXPECT_EQ(received[4], ">SERVER") << "nothing between the handshake and the next good command";
      // A single accepted connection shows the refusals caused no reconnect.
      EXPECT_EQ(peer.Accepted(), 1);
    }
  }
}

// A command body is held to the same rule: a body line with a line break
// would end the body early or add lines of its own.
TEST(ClientArguments, BodyLinesWithLineBreaksAreNeverSent) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER");
    if (p.Read(c) != ">SERVER") return;
    c.WriteLine(">SUCCESSED::next");
    c.WriteLine(">READY");
    p.Read(c);
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  ASSERT_TRUE(client.Connect()) << client.LastError();
  const std::vector<std::string> body = {"first", "second\n>END", "third"};
  EXPECT_FALSE(client.RunCommand(">SETTEXT::\\notes.txt", &body, sttUser));
  // The error counts body lines from 1.
  EXPECT_EQ(client.LastError(), "the command >SETTEXT was not sent: line 2 of its body holds a line feed (LF)");
  EXPECT_EQ(client.ServerName(), "next") << client.LastError();
  client.Disconnect();
  peer.Join();
  const std::vector<std::string> received = peer.Received();
  ASSERT_GE(received.size(), 5u);
  EXPECT_EQ(received[4], ">SERVER");
}

TEST(ClientSession, SilentServerEndsTheSessionAtTheDeadline) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER");
    p.Read(c);   // the query; no answer
    p.Read(c);   // waits until the client hangs up
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  // The 300 ms read timeout must close the session on the unanswered query and appear in the
  // error.
  client.SetReadTimeout(300);
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.ServerName(), "");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Station(), sttUnknown);
  EXPECT_NE(client.LastError().find("300 ms"), std::string::npos) << client.LastError();
}

// A session the server has closed counts as lost before the next command
// goes out: that command reconnects and logs in first, and is not lost.
TEST(ClientSession, CommandReconnectsAfterLostConnection) {
  // The promise makes the command wait until the server has really hung up. The peer serves two
  // connections, and n is the index of the current one.
  std::promise<void> hungUp;
  TScriptedPeer peer(
      [&hungUp](TScriptedPeer& p, Connection& c, int n) {
        ServeHandshake(p, c, "USER");
        if (n == 0) {
          c.Disconnect();
          hungUp.set_value();
          return;
        }
        p.Read(c);
        c.WriteLine(">SUCCESSED::again");
        c.WriteLine(">READY");
      },
      2);
  TVEXLClient client;
  client.SetServer(peer.Address());
  ASSERT_TRUE(client.Connect());
  hungUp.get_future().wait();
  EXPECT_EQ(client.ServerName(), "again") << client.LastError();
  EXPECT_EQ(client.Station(), sttUser);
  // Two accepted connections: the command reconnected and logged in again before it went out.
  EXPECT_EQ(peer.Accepted(), 2);
}

// A server that drops every connection in the middle of the handshake
// (here: at the encoding step) ends that handshake with the failure; it
// never starts another handshake inside the first one.
TEST(ClientSession, ConnectionLostDuringTheHandshakeEndsIt) {
  // Every one of up to 20 connections hangs up after reading the encoding line.
  TScriptedPeer peer(
      [](TScriptedPeer& p, Connection& c, int) {
        if (p.Read(c).rfind(">SOCKET::", 0) != 0) return;
        c.WriteLine(">SUCCESSED::VEXLServer");
        c.WriteLine(">READY");
        p.Read(c);  // the encoding: hang up
      },
      20);
  TVEXLClient client;
  client.SetServer(peer.Address());
  client.SetTextEncoding("Unicode");
  EXPECT_EQ(client.ServerName(), "");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Station(), sttUnknown);
  EXPECT_FALSE(client.LastError().empty());
  // The failed query made exactly one connection, with no nested retry.
  EXPECT_EQ(peer.Accepted(), 1);
  // The next command tries again, once.
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(peer.Accepted(), 2);
}

// A linked engine that is destroyed unlinks itself: the client disconnects
// and forgets it, and its next command runs on an engine of its own. A
// client destroyed first is never told about its engine afterwards.
TEST(ClientSession, DestroyedLinkedEngineIsForgotten) {
  // The first connection belongs to the linked engine, and the second is made by the client's own
  // engine after the reconnect.
  TScriptedPeer peer(
      [](TScriptedPeer& p, Connection& c, int n) {
        ServeHandshake(p, c, "USER");
        if (n == 0) {
          p.Read(c);  // until the client disconnects
          return;
        }
        p.Read(c);
        c.WriteLine(">SUCCESSED::again");
        c.WriteLine(">READY");
      },
      2);
  TVEXLClient client;
  client.SetServer(peer.Address());
  auto core = std::make_unique<TVEXLCore>();
  client.SetVEXLCore(core.get());
  ASSERT_TRUE(client.Connect());
  // Destroying the engine clears the client's link and closes its session.
  core.reset();
  ASSERT_EQ(client.VEXLCore(), nullptr);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.ServerName(), "again") << client.LastError();
  EXPECT_NE(client.VEXLCore(), nullptr);

  // Neither client is linked when the engine goes: one is destroyed first, and the other has
  // unlinked.
  auto engine = std::make_unique<TVEXLCore>();
  {
    TVEXLClient shortLived;
    shortLived.SetVEXLCore(engine.get());
    TVEXLClient relinked;
    relinked.SetVEXLCore(engine.get());
    relinked.SetVEXLCore(nullptr);
  }
  engine.reset();  // tells nobody: both clients are gone or unlinked
}

// Below protocol 19 the server answers the empty keep-alive line with >READY, and the client must
// read that answer. Otherwise it would stay buffered ahead of the >SERVER answer.
TEST(ClientSession, KeepAliveWaitsForReadyOnlyBelowProtocol19) {
  for (const int protocol : {18, 19}) {
    SCOPED_TRACE(protocol);
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      c.WriteLine(">SUCCESSED::" + std::to_string(protocol));
      c.WriteLine(">READY");
      EXPECT_EQ(p.Read(c), "");  // the keep-alive line
      if (protocol < 19) c.WriteLine(">READY");
      EXPECT_EQ(p.Read(c), ">SERVER");
      c.WriteLine(">SUCCESSED::after");
      c.WriteLine(">READY");
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    // With a zero interval, the SocketPulse call below sends the keep-alive line.
    client.SetPulseInterval(0);
    EXPECT_EQ(client.ServerProtocol(), protocol);
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    client.SocketPulse();
    EXPECT_TRUE(client.Connected());
    if (protocol < 19) {
      EXPECT_EQ(client.Connection().Buffered(), 0u);  // the READY was read
    }
    EXPECT_EQ(client.ServerName(), "after");
  }
}

// RunJob passes each >WAIT text to the callback, repeats the last text for a bare >WAIT, skips
// plain data lines and returns true on >SUCCESSED. RunCommand sends the body lines as they are,
// then >END.
TEST(ClientRunner, JobsProgressAndCommandBodies) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER");
    EXPECT_EQ(p.Read(c), ">PACK::x");
    c.WriteLine(">WAIT::10%");
    c.WriteLine(">WAIT");  // no text: the last one again
    c.WriteLine("a data line");
    c.WriteLine(">WAIT::done");
    c.WriteLine(">SUCCESSED");
    c.WriteLine(">READY");
    EXPECT_EQ(p.Read(c), ">NOTE::n");
    EXPECT_EQ(p.Read(c), "line 1");
    EXPECT_EQ(p.Read(c), ">not a command");
    EXPECT_EQ(p.Read(c), ">END");
    c.WriteLine(">FAILED::no");
    c.WriteLine(">READY");
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  std::vector<std::string> progress;
  EXPECT_TRUE(client.RunJob(">PACK::x", [&](const std::string& s) {
    progress.push_back(s);
    return 0;
  }));
  EXPECT_EQ(progress, (std::vector<std::string>{"10%", "10%", "done"}));
  // With an empty callback nothing is sent, which is why the peer's next line is >NOTE.
  EXPECT_FALSE(client.RunJob(">PACK::y", TQXGetStrFunc{}));  // nothing sent
  const std::vector<std::string> body = {"line 1", ">not a command"};
  EXPECT_FALSE(client.RunCommand(">NOTE::n", &body));
  EXPECT_EQ(client.LastRevert(), ">FAILED");
  // A failing answer splits into its word, kept as LastRevert, and its text, kept as LastInform.
  EXPECT_EQ(client.LastInform(), "no");
}

TEST(ClientRunner, AnonymousSessionMayNotRunJobs) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "<INSTALL>");
    p.Read(c);
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  EXPECT_FALSE(client.RunJob(">PACK::x", [](const std::string&) { return 0; }));
  EXPECT_EQ(client.Station(), sttAnonymous);
  EXPECT_NE(client.LastError().find("does not allow >PACK"), std::string::npos) << client.LastError();
  client.Disconnect();
  peer.Join();
  // On an anonymous station RunJob is refused before anything goes out.
  EXPECT_EQ(peer.Received().size(), 3u);  // the handshake only
}

TEST(ClientSession, LockIsReentrantAndSerialisesThreads) {
  int locks = 0, unlocks = 0;  // outlive the client: closing it locks once more
  TVEXLClient client;
  client.OnLock = [&] { ++locks; };
  client.OnUnlock = [&] { ++unlocks; };
  client.Lock();
  // Lock is re-entrant: the owning thread takes it again at once, and each call fires OnLock.
  client.Lock();  // the same thread again
  std::atomic<bool> other{false};
  std::thread t([&] {
    client.Lock();
    other = true;
    client.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other);
  client.Unlock();
  // After only one of the two unlocks the other thread is still blocked.
  EXPECT_FALSE(other);
  client.Unlock();
  t.join();
  EXPECT_TRUE(other);
  // Two locks from the main thread and one from the other, each matched by an unlock.
  EXPECT_EQ(locks, 3);
  EXPECT_EQ(unlocks, 3);
}

TEST(ClientSession, InitEncryptArrayUsesCryptogramAndLowerCaseUser) {
  TVEXLClient client;
  client.SetUsername("Alice");
  client.SetCryptogram("s3cret");
  TQXEncryptArray a{}, b{};
  // The key comes from the cryptogram followed by the lowercased username, here "s3cretalice".
  client.InitEncryptArray(&a, kIdentityEncr);
  SetEncryptArray(&b, "s3cretalice", kIdentityEncr);
  EXPECT_EQ(a, b);
  // Replaced key material is the engine's setting.
  TVEXLCore core;
  KeyMaterial key = KeyMaterial::Defaults();
  // Swapping two table entries makes the material differ from the defaults, so a match shows the
  // linked engine's material was used.
  std::swap(key.CipherBaseTable[0], key.CipherBaseTable[1]);
  core.SetKeyMaterial(key);
  client.SetVEXLCore(&core);
  client.InitEncryptArray(&a, kIdentityEncr);
  SetEncryptArray(&b, "s3cretalice", kIdentityEncr, key);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace vexl
