// The TCP connection over real loopback sockets, against a scripted peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_peer.h"
#include "vexl/connection.h"

namespace vexl {
namespace {

using test::TScriptedPeer;

TEST(Connection, LinesTravelInEveryEncoding) {
  const std::vector<TTextEncoding> encodings = {TTextEncoding::UTF8, TTextEncoding::UTF16LE, TTextEncoding::UTF16BE,
                                                TTextEncoding::EightBit};
  for (const TTextEncoding e : encodings) {
    SCOPED_TRACE(TextEncodingName(e));
    // EightBit gets its own byte sequence and the other encodings share one. Each encoding is
    // checked in its own round trip over a fresh peer and client.
    const std::string text = e == TTextEncoding::EightBit ? ">UPLOAD::d\xC3\xBC.txt|1,2,3" : ">UPLOAD::\xE2\x82\xAC.txt|1,2,3";
    TScriptedPeer peer([&](Connection& c) {
      c.SetEncoding(e);
      std::string line;
      ASSERT_EQ(c.ReadLine(line), IOStatus::Ok);
      EXPECT_EQ(line, "hello");
      // The peer appends three blanks. The client's ReadLine must trim them to return text
      // unchanged.
      c.WriteLine(text + "   ");
    });
    Connection client;
    ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok) << client.LastError();
    client.SetEncoding(e);
    ASSERT_EQ(client.WriteLine("hello"), IOStatus::Ok);
    std::string line;
    ASSERT_EQ(client.ReadLine(line), IOStatus::Ok) << client.LastError();
    EXPECT_EQ(line, text);  // trailing blanks trimmed
    peer.Join();
  }
}

// Each UTF-16 code unit takes two bytes, so ">READY" plus CR LF is 8 units, or 16 bytes. The peer
// echoes exactly those 16 raw bytes, so the client sees the wire framing unchanged.
TEST(Connection, Utf16LineIsFramedWithTwoByteTerminator) {
  TScriptedPeer peer([](Connection& c) {
    char raw[16];
    ASSERT_EQ(c.ReadRaw(raw, 16), IOStatus::Ok);
    c.WriteRaw(raw, 16);
  });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  client.SetEncoding(TTextEncoding::UTF16LE);
  client.WriteLine(">READY");
  char raw[16];
  ASSERT_EQ(client.ReadRaw(raw, 16), IOStatus::Ok);
  EXPECT_EQ(std::string(raw, 16), std::string(">\0R\0E\0A\0D\0Y\0\r\0\n\0", 16));
}

TEST(Connection, OverLongLineIsAnError) {
  TScriptedPeer peer([](Connection& c) {
    c.WriteLine("short");
    // The first line is one character over the 16384 limit and the second sits exactly at it. Only
    // the over-long line is read below.
    c.WriteLine(std::string(16385, 'x'));
    c.WriteLine(std::string(16384, 'y'));
  });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  std::string line;
  ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
  EXPECT_EQ(line, "short");
  // On TooLong the output line is left empty, and the error text names the limit.
  EXPECT_EQ(client.ReadLine(line), IOStatus::TooLong);
  EXPECT_TRUE(line.empty());
  EXPECT_NE(client.LastError().find("16384"), std::string::npos) << client.LastError();
}

TEST(Connection, ReadTimesOutOnSilenceAndReportsClose) {
  TScriptedPeer peer([](Connection& c) {
    std::string line;
    // The peer stays blocked here until "go" arrives. That silence is what lets the client's 200
    // ms read time out.
    c.ReadLine(line);  // waits for the client's "go", then closes
  });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  client.SetReadTimeout(200);
  std::string line;
  EXPECT_EQ(client.ReadLine(line), IOStatus::Timeout);
  EXPECT_NE(client.LastError().find("200 ms"), std::string::npos) << client.LastError();
  client.WriteLine("go");
  // The timeout is raised so that the peer's close, not another timeout, ends this read.
  client.SetReadTimeout(5000);
  EXPECT_EQ(client.ReadLine(line), IOStatus::Closed);
}

TEST(Connection, ConnectRefusedIsReported) {
  std::uint16_t port;
  {
    // The peer's script does nothing. Leaving the scope destroys it, so connecting to its old port
    // is expected to fail.
    TScriptedPeer peer([](Connection&) {});
    port = peer.Port();
  }  // closed: nothing listens there now
  Connection client;
  EXPECT_NE(client.Connect("127.0.0.1", port, 2000), IOStatus::Ok);
  EXPECT_FALSE(client.Connected());
  EXPECT_NE(client.LastError().find("cannot connect"), std::string::npos) << client.LastError();
}

TEST(Connection, Ipv6Loopback) {
  // One peer listens on IPv4 and the other on IPv6. Each client must reach only its own peer, so
  // each asserts the greeting that peer sends.
  TScriptedPeer peer([](Connection& c) { c.WriteLine(">READY"); }, /*ipv6=*/false);
  TScriptedPeer peer6(
      [](Connection& c) { c.WriteLine(">READY6"); }, true);
  Connection client;
  ASSERT_EQ(client.Connect("::1", peer6.Port(), 3000, IPFamily::IPv6), IOStatus::Ok) << client.LastError();
  std::string line;
  ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
  EXPECT_EQ(line, ">READY6");
  // An IPv6 peer address is reported in brackets.
  EXPECT_EQ(client.PeerAddress().substr(0, 5), "[::1]");
  Connection client4;
  // "localhost" with the default family must resolve to the IPv4 listener.
  ASSERT_EQ(client4.Connect("localhost", peer.Port(), 3000), IOStatus::Ok) << client4.LastError();
  ASSERT_EQ(client4.ReadLine(line), IOStatus::Ok);
  EXPECT_EQ(line, ">READY");
}

// Counted blocks: the count's width, big-endian order, bytes that arrived
// right behind a line, work events and a block cut short.
TEST(Connection, CountedBlocks) {
  // 3 << 20 is 3,145,728 bytes, large enough to arrive over many reads.
  std::string big(3 << 20, '\0');
  // The index-derived pattern makes any dropped or reordered chunk change the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 12));
  TScriptedPeer peer([&](Connection& c) {
    // A line and the start of a block in one write.
    c.WriteRaw(">RECEIVE::5\r\n\x00\x00\x00\x05hello", 13 + 4 + 5);
    c.WriteBlock(big, /*large=*/true);
    c.WriteBlock("", false);
    // The count announces 10 bytes, but only 3 follow before the peer closes.
    c.WriteRaw("\x00\x00\x00\x0A" "abc", 7);  // cut short
  });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  std::string line;
  ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
  EXPECT_EQ(line, ">RECEIVE::5");
  std::string data;
  // Returning true from the sink lets the read continue.
  auto sink = [&](const char* p, std::size_t n) {
    data.append(p, n);
    return true;
  };
  std::int64_t received = 0, count = 0;
  ASSERT_EQ(client.ReadBlock(sink, false, received, count), IOStatus::Ok);
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(count, 5);

  std::vector<std::int64_t> events;
  // Begin records the negated maximum, each progress event its value, and end records 0. Signs
  // alone tell the three kinds apart.
  client.Work().OnWorkBegin = [&](WorkMode m, std::int64_t max) { events.push_back(-max); };
  client.Work().OnWork = [&](WorkMode m, std::int64_t n) { events.push_back(n); };
  client.Work().OnWorkEnd = [&](WorkMode m) { events.push_back(0); };
  data.clear();
  // The block is read with the same large flag the peer wrote it with, since that flag changes the
  // count's width.
  ASSERT_EQ(client.ReadBlock(sink, true, received, count), IOStatus::Ok);
  EXPECT_TRUE(data == big);
  EXPECT_EQ(received, std::int64_t(big.size()));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), -std::int64_t(big.size()));
  EXPECT_EQ(events[events.size() - 2], std::int64_t(big.size()));
  EXPECT_EQ(events.back(), 0);
  // Starting at index 2 compares every progress value with the one before it. The values must rise
  // strictly, so they report cumulative bytes, not chunk sizes.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) EXPECT_GT(events[i], events[i - 1]);

  data.clear();
  ASSERT_EQ(client.ReadBlock(sink, false, received, count), IOStatus::Ok);
  EXPECT_EQ(count, 0);
  data.clear();
  // A block cut short still hands the 3 bytes that arrived to the sink and reports the full
  // announced count of 10.
  EXPECT_EQ(client.ReadBlock(sink, false, received, count), IOStatus::Closed);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(received, 3);
  EXPECT_EQ(data, "abc");
}

TEST(Connection, BlockCountBeyondLimitOrNegativeIsRefusedUnread) {
  TScriptedPeer peer([](Connection& c) {
    c.WriteRaw("\x00\x00\x00\x09" "123456789", 13);
    c.WriteRaw("\xFF\xFF\xFF\xFF", 4);
  });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  std::int64_t received = 0, count = 0;
  std::string data;
  auto sink = [&](const char* p, std::size_t n) {
    data.append(p, n);
    return true;
  };
  // The count 9 exceeds the limit 8, so the block is refused before any payload reaches the sink.
  EXPECT_EQ(client.ReadBlock(sink, false, received, count, 8), IOStatus::Invalid);
  EXPECT_EQ(count, 9);
  EXPECT_TRUE(data.empty());
  char rest[9];
  // The refused payload stays in the stream and has to be read off before the next count.
  ASSERT_EQ(client.ReadRaw(rest, 9), IOStatus::Ok);
  EXPECT_EQ(client.ReadBlock(sink, false, received, count), IOStatus::Invalid);
  EXPECT_EQ(count, -1);  // 0xFFFFFFFF read as a signed 32-bit count
  EXPECT_NE(client.LastError().find("negative"), std::string::npos) << client.LastError();
}

TEST(Connection, DiscardInputDropsBufferedLines) {
  TScriptedPeer peer([](Connection& c) {
    // Both lines arrive in one write, so after reading "old 1" the client already holds "old 2" in
    // its buffer.
    c.WriteRaw("old 1\r\nold 2\r\n", 14);
    std::string line;
    c.ReadLine(line);
    c.WriteLine("new");
  });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  std::string line;
  ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
  EXPECT_EQ(line, "old 1");
  client.DiscardInput();
  EXPECT_EQ(client.Buffered(), 0u);
  // The peer writes "new" only after receiving this line. "new" therefore cannot be in the buffer
  // when it is discarded, and the next line read proves "old 2" is gone.
  client.WriteLine("next");
  ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
  EXPECT_EQ(line, "new");
}

}  // namespace
}  // namespace vexl
