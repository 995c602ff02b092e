// The send engine against scripted receivers over real loopback TCP: what a
// good receiver (the reference server, tests/vexl/test_upload_server.cpp)
// never does or never shows: digest thresholds, resume offers of every
// kind, the position check over damaged partial data, the answers that end
// the exchange, silence.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "testutil.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/core.h"
#include "vexl/fileutil.h"
#include "vexl/holder.h"
#include "vexl/md5.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl {
// Lets googletest print a transfer state by its name in failure messages; it sits in the namespace
// of TQXTransferState so argument-dependent lookup finds it.
inline void PrintTo(TQXTransferState s, std::ostream* os) { *os << TransferStateName(s); }
namespace {

using test::Pattern;
using test::TempDir;
using test::TScriptedPeer;
using test::WriteFile;

constexpr std::size_t kMiB = 1 << 20;
// One fixed age stamps every payload file and fills the expected announcements and resume offers,
// so those comparisons match only when the engine passes the age through unchanged.
const std::uint32_t kAge = LocalTimeToDosAge({2023, 3, 4, 5, 6, 8});

// The payloads, made once for the whole test program.
class Payloads : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<TempDir>();
    // The sizes sit around the digest threshold: 16 MiB exactly, 20 MiB above it and 10 MiB below
    // it, plus an empty file and a small 1000-byte one.
    for (const std::size_t size : {std::size_t(0), std::size_t(1000), 10 * kMiB, 16 * kMiB, 20 * kMiB}) {
      const std::string path = dir->Path("f" + std::to_string(size) + ".bin");
      // The second argument, size % 97 + 3, differs between the sizes (1000 gives 30 + 3 = 33).
      bytes[size] = Pattern(size, unsigned(size % 97) + 3);
      WriteFile(path, bytes[size]);
      // The file age must equal kAge, because the announcement and the resume offers are compared
      // against that value.
      ASSERT_TRUE(SetPathAge(path, kAge));
      paths[size] = path;
    }
  }
  void TearDown() override { dir.reset(); }
  static inline std::unique_ptr<TempDir> dir;
  static inline std::map<std::size_t, std::string> bytes, paths;
};
// Registered during static initialisation, so googletest runs SetUp before the first test;
// googletest takes ownership of the object.
const auto* const kPayloads = ::testing::AddGlobalTestEnvironment(new Payloads);

// MD5 of the last min(size, 4 MiB) bytes: a 10 MiB string is hashed from 6 MiB on, and a 1000-byte
// string is hashed whole. It gives both the expected >HASH lines and the receiver's check of
// >POSITION digests.
std::string Tail(const std::string& data) {
  const std::size_t n = std::min<std::size_t>(data.size(), 4 * kMiB);
  return MD5Hex(std::string_view(data).substr(data.size() - n));
}

// A receiver that answers the announcement as told, answers position
// checks over its own partial data (cut by 4 MiB when the digest differs,
// as the receive engine does), reads the block and ends with a final line.
struct TReceiver {
  std::string Answer = ">SEND";  // empty: says nothing at all
  std::string Partial;           // what the receiver already holds
  std::string Final = ">SUCCESSED";

  // The first line the sender wrote, compared against the expected >UPLOAD text.
  std::string Announcement;
  std::vector<std::string> Lines;  // between the answer and the block
  // Stays -1 unless ReadBlock runs, so a test can tell that no block came.
  std::int64_t Count = -1;         // the block's count
  std::string Block;

  // The scripted side of one upload. It reads the announcement and writes Answer, then logs every
  // line until >RECEIVE. It answers each >POSITION from its own Partial, reads the block, and ends
  // with Final.
  void Serve(TScriptedPeer& p, Connection& c) {
    Announcement = p.Read(c);
    if (Answer.empty()) {
      // Silent: waits for the holder to give up and hang up.
      std::string line;
      while (c.ReadLine(line) == IOStatus::Ok) {
      }
      return;
    }
    c.WriteLine(Answer);
    // The match is case-insensitive and covers only the first five characters, so ">send" and
    // resume offers such as ">SEND::|..." both go on to the exchange.
    if (!SameText(Answer.substr(0, 5), ">SEND")) return;
    for (;;) {
      const std::string line = p.Read(c);
      // An empty read ends the exchange with no block.
      if (line.empty()) return;
      Lines.push_back(line);
      if (line.rfind(">POSITION::", 0) == 0) {
        // Damaged row: Partial is 10 MiB with a byte flipped at 8 MiB. The first digest differs,
        // so Partial is cut to 6 MiB and the reply is 6291456. The second digest covers 2 to 6
        // MiB, which is intact, so 6 MiB stays.
        if (Tail(Partial) != line.substr(11)) Partial.resize(Partial.size() > 4 * kMiB ? Partial.size() - 4 * kMiB : 0);
        c.WriteLine(">POSITION::" + std::to_string(Partial.size()));
      } else if (line.rfind(">RECEIVE::", 0) == 0) {
        // The count follows the 10 characters of ">RECEIVE::".
        const std::int64_t size = std::stoll(line.substr(10));
        std::int64_t received = 0;
        c.ReadBlock(
            [&](const char* d, std::size_t n) {
              Block.append(d, n);
              return true;
            },
            size >= (std::int64_t(1) << 31), received, Count);
        // The final line alone decides the sender's outcome once the block is in.
        c.WriteLine(Final);
        return;
      }
    }
  }
};

// One send of a file (path) or a stream (data) against a receiver.
struct TSend {
  std::string Path;         // SendFile when set
  // File rows also set this; the tests use it as the expected payload.
  const std::string* Data;  // else SendStream of these bytes
  std::uint8_t Flags = 0;
  TQXTransferState State = tsUnknown;
  HolderReport Report;
  std::string Error;
};

// Runs one upload against a scripted peer on loopback and fills both structs. Joining the peer at
// the end makes the receiver's fields final before the caller reads them.
void Exchange(TReceiver& receiver, TSend& send) {
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) { receiver.Serve(p, c); });
  Connection client;
  ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  client.SetReadTimeout(500);
  TVEXLCore core;
  if (!send.Path.empty()) {
    send.State = core.SendFile(client, send.Path, "dir\\f.bin", nullptr, send.Flags, &send.Report);
  } else {
    MemoryStream stream(*send.Data);
    // The stream starts 5 bytes in (at 0 when it holds 5 or fewer). The rows still expect the
    // whole payload in the block and the position back at 0, so the engine must send from the
    // start whatever the position is.
    ASSERT_TRUE(stream.Seek(5 < stream.Size() ? 5 : 0));
    send.State = core.SendStream(client, &stream, "dir\\f.bin", kAge, nullptr, send.Flags, &send.Report);
    EXPECT_EQ(stream.Position(), 0) << "the caller's stream is left at its start";
  }
  send.Error = core.LastError();
  client.Disconnect();
  peer.Join();
}

// A resume offer in the announcement's field layout: Offer(3 * kMiB) starts ">SEND::|3145728,".
std::string Offer(std::size_t size, std::uint32_t age = kAge, std::uint32_t attr = faArchive) {
  return ">SEND::|" + std::to_string(size) + "," + std::to_string(age) + "," + std::to_string(attr);
}

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(SendEngine, DigestsResumesAndPositionChecks) {
  const auto& bytes = Payloads::bytes;
  const auto& paths = Payloads::paths;
  // The first 10 MiB of the 20 MiB payload; the flipped byte falls in the last 4 MiB (6 to 10 MiB)
  // but not in 2 to 6 MiB, so only the first position check fails.
  std::string damaged = bytes.at(20 * kMiB).substr(0, 10 * kMiB);
  damaged[8 * kMiB] ^= 0x5A;  // inside the last 4 MiB of the partial data
  struct Row {
    const char* Name;
    std::size_t Size;
    bool File;
    std::string Answer;
    std::string Partial;
    std::vector<std::string> Expected;  // in this order, the ones that must come
    std::vector<std::string> Absent;    // prefixes that must not come
    std::uint64_t Offset;
  };
  const std::string h20 = ">HASH::" + Tail(bytes.at(20 * kMiB)), h16 = ">HASH::" + Tail(bytes.at(16 * kMiB));
  // The table fixes the digest rule: a file gets a digest from 16 MiB, a stream only above 16 MiB.
  // A 3 MiB offer is ignored. A 6 MiB offer is checked and resumed. A different age or attributes
  // means the whole file again. A stream takes no position check but still sends >BEGIN::0 after
  // an offer.
  const std::vector<Row> rows = {
      {"file of 20 MiB: digest", 20 * kMiB, true, ">SEND", "", {h20, ">RECEIVE::20971520"}, {">BEGIN", ">POSITION"}, 0},
      {"file of exactly 16 MiB: digest", 16 * kMiB, true, ">SEND", "", {h16, ">RECEIVE::16777216"}, {}, 0},
      {"stream of exactly 16 MiB: none", 16 * kMiB, false, ">SEND", "", {">RECEIVE::16777216"}, {">HASH"}, 0},
      {"stream of 20 MiB: digest", 20 * kMiB, false, ">send", "", {h20, ">RECEIVE::20971520"}, {}, 0},
      {"file of 10 MiB: none", 10 * kMiB, true, ">SEND", "", {">RECEIVE::10485760"}, {">HASH"}, 0},
      {"resume offer of 3 MiB: whole file, no check, no begin", 10 * kMiB, true, Offer(3 * kMiB),
       bytes.at(10 * kMiB).substr(0, 3 * kMiB), {">RECEIVE::10485760"}, {">POSITION", ">BEGIN"}, 0},
      {"resume offer of 6 MiB: checked and continued", 10 * kMiB, true, Offer(6 * kMiB),
       bytes.at(10 * kMiB).substr(0, 6 * kMiB), {">POSITION::", ">BEGIN::6291456", ">RECEIVE::10485760"}, {}, 6 * kMiB},
      {"10 MiB partial with damaged last 4 MiB: back to 6 MiB", 20 * kMiB, true, Offer(10 * kMiB), damaged,
       {h20, ">POSITION::", ">POSITION::", ">BEGIN::6291456", ">RECEIVE::20971520"}, {}, 6 * kMiB},
      {"offer of another version: whole file", 10 * kMiB, true, Offer(6 * kMiB, kAge + 2),
       bytes.at(10 * kMiB).substr(0, 6 * kMiB), {">RECEIVE::10485760"}, {">POSITION", ">BEGIN"}, 0},
      {"offer of other attributes: whole file", 10 * kMiB, true, Offer(6 * kMiB, kAge, faArchive | faReadOnly),
       bytes.at(10 * kMiB).substr(0, 6 * kMiB), {">RECEIVE::10485760"}, {">POSITION", ">BEGIN"}, 0},
      {"stream after a resume offer: whole, from 0", 10 * kMiB, false, Offer(6 * kMiB), "",
       {">BEGIN::0", ">RECEIVE::10485760"}, {">POSITION"}, 0},
      {"empty file: a block of 0 bytes", 0, true, ">SEND", "", {">RECEIVE::0"}, {">HASH", ">BEGIN"}, 0},
      {"empty stream: a block of 0 bytes", 0, false, ">SEND", "", {">RECEIVE::0"}, {">HASH", ">BEGIN"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TReceiver receiver;
    receiver.Answer = row.Answer;
    receiver.Partial = row.Partial;
    TSend send;
    const std::string& data = bytes.at(row.Size);
    if (row.File) send.Path = paths.at(row.Size);
    send.Data = &data;
    Exchange(receiver, send);
    EXPECT_EQ(send.State, tsSuccessed) << send.Error;
    const std::string size = std::to_string(row.Size);
    // Only a stream adds a ",1" field to the announcement; a file without flags adds nothing.
    const std::string subs = row.File ? "" : ",1";
    EXPECT_EQ(receiver.Announcement, ">UPLOAD::dir\\f.bin|" + size + "," + std::to_string(kAge) + ",32" + subs);
    std::size_t at = 0;
    // Ordered subsequence search: each expected prefix must match a line after the previous match,
    // so the two ">POSITION::" entries need two separate lines.
    for (const std::string& e : row.Expected) {
      while (at < receiver.Lines.size() && receiver.Lines[at].rfind(e, 0) != 0) ++at;
      EXPECT_LT(at, receiver.Lines.size()) << "missing or out of order: " << e;
      ++at;
    }
    for (const std::string& a : row.Absent) EXPECT_FALSE(Has(receiver.Lines, a)) << a;
    EXPECT_EQ(send.Report.Offset, row.Offset);
    // For the damaged row the block count is 20971520 - 6291456 = 14680064.
    EXPECT_EQ(receiver.Count, std::int64_t(row.Size - row.Offset));
    EXPECT_TRUE(receiver.Block == data.substr(row.Offset)) << "the block holds the payload from the offset";
  }
}

// The last announcement field tells streams from files and says whether history is asked for.
TEST(SendEngine, StreamsAskForHistoryWithSubsThree) {
  const std::string data = "history please";
  for (const bool history : {false, true}) {
    SCOPED_TRACE(history);
    TReceiver receiver;
    TSend send;
    send.Data = &data;
    send.Flags = history ? kSendHistory : 0;
    Exchange(receiver, send);
    EXPECT_EQ(send.State, tsSuccessed) << send.Error;
    const std::string end = history ? ",32,3" : ",32,1";
    EXPECT_EQ(receiver.Announcement.substr(receiver.Announcement.size() - end.size()), end) << receiver.Announcement;
  }
  // A file announces Subs 2 with the history flag and none without.
  for (const bool history : {false, true}) {
    TReceiver receiver;
    TSend send;
    send.Path = Payloads::paths.at(1000);
    send.Flags = history ? kSendHistory : 0;
    Exchange(receiver, send);
    // The suffix includes the age, so a missing or misplaced field fails the check.
    const std::string end = std::to_string(kAge) + (history ? ",32,2" : ",32");
    EXPECT_EQ(receiver.Announcement.substr(receiver.Announcement.size() - end.size()), end) << receiver.Announcement;
  }
}

// Each line is tried as the first answer and as the final line, for a file and for a stream. An
// unknown word gives tsTimeout for a file but tsUnknown for a stream.
TEST(SendEngine, AnswersAndFinalLinesDecideTheOutcome) {
  const struct {
    std::string Line;
    TQXTransferState File, Stream;
  } rows[] = {
      {">SUCCESSED", tsSuccessed, tsSuccessed}, {">FAILED::disk", tsFailed, tsFailed},
      {">ERROR", tsError, tsError},             {">CANCEL", tsCancel, tsCancel},
      {">LOCKED::busy", tsLocked, tsLocked},    {">UNALLOWED::no", tsUnallowed, tsUnallowed},
      {">SPACEFULL", tsSpaceFull, tsSpaceFull}, {">TIMEOUT", tsTimeout, tsTimeout},
      {">WHATEVER", tsTimeout, tsUnknown},
  };
  const std::string& data = Payloads::bytes.at(1000);
  for (const auto& row : rows) {
    for (const bool asAnswer : {true, false}) {
      for (const bool file : {true, false}) {
        SCOPED_TRACE(row.Line + (asAnswer ? " as the answer" : " as the final line") + (file ? ", file" : ", stream"));
        TReceiver receiver;
        // As the answer the line replaces >SEND, so no block follows. As the final line it comes
        // after the whole block.
        if (asAnswer) receiver.Answer = row.Line;
        else receiver.Final = row.Line;
        TSend send;
        send.Data = &data;
        if (file) send.Path = Payloads::paths.at(1000);
        Exchange(receiver, send);
        EXPECT_EQ(send.State, file ? row.File : row.Stream);
        if (asAnswer) {
          EXPECT_TRUE(receiver.Lines.empty()) << "nothing follows an answer other than >SEND";
        } else {
          // Even a failing final line comes only after the full payload was read.
          EXPECT_EQ(receiver.Block, data);
        }
      }
    }
  }
}

// Two threads wait at the same time, so the run takes about five seconds rather than ten; the 4900
// ms bound checks that neither side gave up early.
TEST(SendEngine, SilentReceiverGivesUpAfterFiveSeconds) {
  // Both at once: each waits its five seconds.
  TReceiver fileReceiver, streamReceiver;
  fileReceiver.Answer = streamReceiver.Answer = "";
  TSend file, stream;
  file.Path = Payloads::paths.at(1000);
  stream.Data = &Payloads::bytes.at(1000);
  const auto start = std::chrono::steady_clock::now();
  std::thread a([&] { Exchange(fileReceiver, file); });
  std::thread b([&] { Exchange(streamReceiver, stream); });
  a.join();
  b.join();
  EXPECT_EQ(file.State, tsTimeout);
  // After the same silence a file reports a timeout with a reason, while a stream reports
  // tsUnknown.
  EXPECT_EQ(stream.State, tsUnknown);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_NE(file.Error.find("did not answer"), std::string::npos) << file.Error;
}

TEST(SendEngine, MissingFilesAndTheEnginesOwnFilesAreNotSent) {
  TempDir dir;
  // A file whose name ends in ".!sc" is refused and must stay as it was.
  WriteFile(dir.Path("x.bin.!sc"), "kept");
  for (const auto& [path, state] : std::vector<std::pair<std::string, TQXTransferState>>{
           {dir.Path("missing.bin"), tsInexistent}, {dir.Path("x.bin.!sc"), tsCancel}}) {
    SCOPED_TRACE(path);
    TReceiver receiver;
    // The peer reads a single line; if Announcement stays empty, nothing was written before the
    // hang-up.
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) { receiver.Announcement = p.Read(c); });
    Connection client;
    ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    TVEXLCore core;
    EXPECT_EQ(core.SendFile(client, path, "f.bin", nullptr, 0), state);
    EXPECT_FALSE(core.LastError().empty());
    client.Disconnect();
    peer.Join();
    EXPECT_EQ(receiver.Announcement, "") << "nothing was written";
  }
  EXPECT_EQ(test::ReadFile(dir.Path("x.bin.!sc")), "kept");
}

// Compression and enciphering as the flags ask: the block is the encoded
// payload, its bits come with ">ATTRIBUTE::", and it decodes to the file.
TEST(SendEngine, StagesEncodeThePayloadAndAnnounceTheirBits) {
  // 300000 equal bytes compress well; the patterned tail keeps the payload from being uniform.
  const std::string plain = std::string(300000, 'a') + Pattern(1000, 4);
  TempDir dir;
  const std::string path = dir.Path("s.bin");
  WriteFile(path, plain);
  ASSERT_TRUE(SetPathAge(path, kAge));
  // The same key callback serves the send and the deciphering below.
  const TQXInitEncryptArrayProc keys = [](PQXEncryptArray a, std::int32_t id) { SetEncryptArray(a, "key", id); };
  // Flags 1 and 6 set only low bits, kSendEncipher alone enciphers, and 3 | kSendEncipher asks for
  // both stages.
  for (const std::uint8_t flags : {std::uint8_t(1), std::uint8_t(6), std::uint8_t(kSendEncipher),
                                   std::uint8_t(3 | kSendEncipher)}) {
    SCOPED_TRACE(int(flags));
    TReceiver receiver;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) { receiver.Serve(p, c); });
    Connection client;
    ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    TVEXLCore core;
    std::vector<std::string> steps;
    core.OnSendStep = [&](const std::string& s) { steps.push_back(s); };
    HolderReport report;
    EXPECT_EQ(core.SendFile(client, path, "s.bin", keys, flags, &report), tsSuccessed) << core.LastError();
    client.Disconnect();
    peer.Join();
    // Any of the three low flag bits means compression: flags 6 gives 6 & 7 = 6, so
    // kAttrCompressed is expected.
    const std::uint32_t bits = (flags & 7 ? kAttrCompressed : 0) | (flags & kSendEncipher ? kAttrEnciphered : 0);
    EXPECT_EQ(report.StageBits, bits);
    EXPECT_TRUE(Has(receiver.Lines, ">ATTRIBUTE::" + std::to_string(faArchive | bits)));
    EXPECT_EQ(steps.back(), "sending");
    // One step per stage plus the final "sending": flags 3 | kSendEncipher expects three steps.
    EXPECT_EQ(steps.size(), std::size_t(1 + (flags & 7 ? 1 : 0) + (flags & kSendEncipher ? 1 : 0)));
    MemoryStream data(receiver.Block), out;
    // Deciphering runs before decompressing, so the plain text comes back only if the engine
    // compressed before it enciphered.
    if (bits & kAttrEnciphered) {
      ASSERT_TRUE(CipherStream(nullptr, nullptr, &data, &out, keys, true, false));
      data = MemoryStream(out.Data());
      out.Clear();
    }
    if (bits & kAttrCompressed) {
      TVEXLCompressor compressor;
      ASSERT_TRUE(compressor.StreamDecompress(nullptr, &data, &out)) << compressor.LastError();
      data = MemoryStream(out.Data());
    }
    EXPECT_TRUE(data.Data() == plain);
    // Only s.bin may remain, so the stages' intermediate files must be gone after the send.
    EXPECT_EQ(ListFolder(dir.Path()).size(), 1u) << "no temporary file stays";
  }
}

}  // namespace
}  // namespace vexl
