// The holder's side of the transfer sub-protocol over real loopback TCP:
// against the library's own receive engine, and against scripted receivers
// for what a good receiver never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scripted_peer.h"
#include "testutil.h"
#include "vexl/blake3.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/core.h"
#include "vexl/fileutil.h"
#include "vexl/holder.h"
#include "vexl/md5.h"
#include "vexl/sha256.h"
#include "vexl/stream.h"

namespace vexl {
namespace {

using test::ReadFile;
using test::Pattern;
using test::TempDir;
using test::TScriptedPeer;
using test::WriteFile;

// 1 MiB. Payload and partial sizes below are multiples of it, and 4 MiB is the tail that the hash
// and position checks cover.
constexpr std::int64_t kMiB = 1 << 20;
// The age every announcement carries. The receive engine stamps the placed file with it, which
// GetPathAge checks.
const std::uint32_t kAge = LocalTimeToDosAge({2022, 2, 2, 12, 0, 0});


// Only Path, Age and Attr are set. Transfer checks that the ">UPLOAD" line still carries the
// payload's size, so HoldTransfer supplies the size.
TQXPathInfo Announced(const std::string& name, std::uint32_t attr = faArchive) {
  TQXPathInfo info;
  info.Path = name;
  info.Age = kAge;
  info.Attr = attr;
  return info;
}

// One transfer: the peer holds the payload, the test receives it with the
// receive engine into target (a file) or into memory (stream).
struct TRun {
  // Both states start at tsUnknown, so a side that never finished shows up as such instead of as a
  // stale success.
  TQXTransferState HolderState = tsUnknown;
  HolderReport Report;
  TQXTransferState ReceiverState = tsUnknown;
  // Filled only when the run receives into memory. A file run leaves it empty.
  std::string Stream;
};

// The peer thread holds the payload with HoldTransfer. This thread connects, reads and parses the
// ">UPLOAD" announcement, and hands it to the library's receive engine. The lambda writes into run
// by reference, so the peer must be joined before run is returned.
TRun Transfer(const std::string& payload, const std::string& target, bool toStream = false,
              HolderOptions options = {}) {
  TRun run;
  TScriptedPeer peer([&](Connection& c) {
    MemoryStream data(payload);
    run.HolderState = HoldTransfer(c, data, Announced("dir\\f.bin"), options, &run.Report);
  });
  Connection client;
  EXPECT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  std::string line;
  EXPECT_EQ(client.ReadLine(line), IOStatus::Ok);
  TQXResponse r;
  // Parse separates the protocol word ">UPLOAD" from its parameters, which are then read as a path
  // info.
  r.Parse(line, 0);
  EXPECT_EQ(r.Protocol, ">UPLOAD");
  TQXPathInfo info;
  info.Parse(r.Params);
  EXPECT_EQ(info.Path, "dir\\f.bin");
  EXPECT_EQ(info.Size, payload.size());
  TVEXLCore core;
  if (toStream) {
    MemoryStream stream;
    run.ReceiverState = core.ReceiveStream(client, &stream, info, nullptr);
    run.Stream = stream.Data();
  } else {
    // The announced "dir\f.bin" is only a name. The receiver places the data at target instead,
    // overwriting it always (oeoAlways).
    info.Path = target;
    run.ReceiverState = core.ReceiveFile(client, info, nullptr, oeoAlways);
  }
  // Joining makes the holder's state and report, written on the peer thread, visible before they
  // are read.
  peer.Join();
  return run;
}

TEST(Holder, WholeFilesArriveIntact) {
  // The sizes cover empty, one byte, a small file, and one above 4 MiB that is not a whole number
  // of MiB.
  for (const std::int64_t size : {std::int64_t(0), std::int64_t(1), std::int64_t(1000), 5 * kMiB + 3}) {
    SCOPED_TRACE(size);
    TempDir dir;
    // An old file of the same name is replaced, also by an empty one.
    WriteFile(dir.Path("f.bin"), "old contents");
    const std::string payload = Pattern(size);
    const TRun run = Transfer(payload, dir.Path("f.bin"));
    EXPECT_EQ(run.HolderState, tsSuccessed) << run.Report.Error;
    EXPECT_EQ(run.ReceiverState, tsSuccessed);
    // The holder's report keeps the receiver's first answer and its last status line.
    EXPECT_EQ(run.Report.Answer, ">SEND");
    EXPECT_EQ(run.Report.FinalLine, ">SUCCESSED");
    EXPECT_EQ(run.Report.Sent, std::uint64_t(size));
    // Comparing with == first means a mismatch prints a bool, not megabytes of payload.
    EXPECT_EQ(ReadFile(dir.Path("f.bin")) == payload, true);
    EXPECT_EQ(GetPathAge(dir.Path("f.bin")), kAge);
  }
}

TEST(Holder, StreamsArriveIntact) {
  // An empty stream and one above 3 MiB with an odd tail.
  for (const std::int64_t size : {std::int64_t(0), 3 * kMiB + 17}) {
    SCOPED_TRACE(size);
    const std::string payload = Pattern(size, 5);
    const TRun run = Transfer(payload, "", true);
    EXPECT_EQ(run.HolderState, tsSuccessed) << run.Report.Error;
    EXPECT_EQ(run.ReceiverState, tsSuccessed);
    EXPECT_TRUE(run.Stream == payload);
  }
}

// A partial file of an earlier attempt: same version, longer than 4 MiB.
class HolderResume : public ::testing::Test {
 protected:
  // The partial file gets the announced age and archive attribute unless told otherwise. The cases
  // below show that a different age prevents a resume.
  void MakePartial(const std::string& data, std::uint32_t age = kAge) {
    WriteFile(partial, data);
    ASSERT_TRUE(SetPathAge(partial, age));
    ASSERT_TRUE(SetPathAttributes(partial, faArchive));
  }
  TempDir dir;
  std::string target = dir.Path("f.bin");
  // The partial file name the receive engine looks for next to the target.
  std::string partial = target + ".!rc";
  // 10 MiB, so a 6 MiB partial leaves 4 MiB to send.
  std::string payload = Pattern(10 * kMiB, 9);
};

TEST_F(HolderResume, ContinuesFromTheMatchingPartialFile) {
  // With 6 MiB kept, the receiver offers ">SEND::|6291456,..." (6 × 1048576). The holder sends
  // only the last 4 MiB, and the partial file is used up.
  MakePartial(payload.substr(0, 6 * kMiB));
  const TRun run = Transfer(payload, target);
  EXPECT_EQ(run.HolderState, tsSuccessed) << run.Report.Error;
  EXPECT_EQ(run.ReceiverState, tsSuccessed);
  EXPECT_EQ(run.Report.Answer.rfind(">SEND::|6291456,", 0), 0u) << run.Report.Answer;
  EXPECT_TRUE(run.Report.Resumed);
  EXPECT_EQ(run.Report.Offset, std::uint64_t(6 * kMiB));
  EXPECT_EQ(run.Report.Sent, std::uint64_t(4 * kMiB));
  EXPECT_TRUE(ReadFile(target) == payload);
  EXPECT_FALSE(FileExists(partial));
}

TEST_F(HolderResume, PositionCheckMovesBackOverDamagedPartialData) {
  std::string damaged = payload.substr(0, 9 * kMiB);
  // The flipped byte at 8 MiB lies inside the last 4 MiB of the 9 MiB partial, 5 to 9 MiB. The
  // check at 9 MiB fails, and the transfer resumes 4 MiB earlier, at 5 MiB.
  damaged[8 * kMiB] ^= 0x55;  // inside the last 4 MiB
  MakePartial(damaged);
  const TRun run = Transfer(payload, target);
  EXPECT_EQ(run.HolderState, tsSuccessed) << run.Report.Error;
  EXPECT_TRUE(run.Report.Resumed);
  EXPECT_EQ(run.Report.Offset, std::uint64_t(5 * kMiB));
  EXPECT_TRUE(ReadFile(target) == payload);
}

TEST_F(HolderResume, AnotherVersionOrAShortPartialIsSentWhole) {
  struct TCase {
    const char* What;
    std::int64_t Length;
    std::uint32_t Age;
  };
  // An older age, 3 MiB, and exactly 4 MiB all lead to a whole send. A partial file must be longer
  // than 4 MiB and of the same version.
  for (const TCase c : {TCase{"older partial", 6 * kMiB, LocalTimeToDosAge({2021, 2, 2, 12, 0, 0})}, TCase{"3 MiB partial", 3 * kMiB, kAge},
                        TCase{"exactly 4 MiB", 4 * kMiB, kAge}}) {
    SCOPED_TRACE(c.What);
    MakePartial(payload.substr(0, std::size_t(c.Length)), c.Age);
    const TRun run = Transfer(payload, target);
    EXPECT_EQ(run.HolderState, tsSuccessed) << run.Report.Error;
    EXPECT_FALSE(run.Report.Resumed);
    EXPECT_EQ(run.Report.Offset, 0u);
    EXPECT_EQ(run.Report.Sent, payload.size());
    EXPECT_TRUE(ReadFile(target) == payload);
    // Removing the placed target lets the next case start with only its own partial file.
    EXPECT_TRUE(DeletePath(target).ok());
  }
}

// --- scripted receivers -----------------------------------------------------

// Runs the holder on the test side against a scripted receiver.
// A receiver that takes everything: it answers ">SEND", keeps the lines
// that follow up to and including ">RECEIVE::" (the announcement too when
// asked), takes the block (into block when given) and answers with finals.
std::function<void(Connection&)> TakingReceiver(std::vector<std::string>& lines, std::string* block = nullptr,
                                                std::vector<std::string> finals = {">SUCCESSED"},
                                                bool keepAnnouncement = false) {
  // lines is captured by reference, so the caller's vector must outlive the peer thread.
  // HoldAgainst joins that thread before returning. finals is moved into the lambda.
  return [&lines, block, finals = std::move(finals), keepAnnouncement](Connection& r) {
    std::string line;
    // The first line is always the holder's ">UPLOAD" announcement.
    r.ReadLine(line);
    if (keepAnnouncement) lines.push_back(line);
    r.WriteLine(">SEND");
    for (;;) {
      // A failed read ends the script, so a holder that hangs up cannot make it loop.
      if (r.ReadLine(line) != IOStatus::Ok) return;
      lines.push_back(line);
      // The block comes right after the ">RECEIVE::" line, so collecting lines stops there.
      if (line.rfind(">RECEIVE::", 0) == 0) break;
    }
    std::int64_t got = 0, count = 0;
    // The callback returns true to keep reading. The bytes are appended only when the caller asked
    // for them.
    r.ReadBlock(
        [block](const char* d, std::size_t n) {
          if (block) block->append(d, n);
          return true;
        },
        false, got, count);
    // Each final is written in order, for example ">WAIT" before the real status, to show that
    // waits after the block are also passed over.
    for (const std::string& f : finals) r.WriteLine(f);
  };
}

// Here the roles are swapped: this thread runs HoldTransfer, and the peer thread plays the
// scripted receiver. The short read timeout keeps failed exchanges quick.
TQXTransferState HoldAgainst(std::function<void(Connection&)> receiver, const std::string& payload,
                             HolderReport& report, HolderOptions options = {}) {
  TScriptedPeer peer(std::move(receiver));
  Connection c;
  EXPECT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  c.SetReadTimeout(100);
  MemoryStream data(payload);
  const TQXTransferState state = HoldTransfer(c, data, Announced("f"), options, &report);
  peer.Join();
  return state;
}

TEST(HolderScripted, AnswersToTheAnnouncementEndTheExchange) {
  struct TCase {
    std::string Answer;
    TQXTransferState State;
  };
  // Each refusal ends the exchange with its own state. An answer the holder does not know,
  // ">BOGUS", counts as tsTimeout. Every answer is tried with a non-empty and an empty payload.
  for (const TCase& c : std::vector<TCase>{{">CANCEL", tsCancel}, {">SPACEFULL", tsSpaceFull},
                                           {">LOCKED", tsLocked}, {">UNALLOWED", tsUnallowed},
                                           {">BOGUS", tsTimeout}})
   for (const std::string payload : {"data", ""}) {
    // A receiver that refuses empty files answers ">CANCEL" to one.
    SCOPED_TRACE(c.Answer + " to " + std::to_string(payload.size()) + " bytes");
    std::string after;
    HolderReport report;
    const auto state = HoldAgainst(
        [&](Connection& c2) {
          std::string line;
          c2.ReadLine(line);
          c2.WriteLine(">WAIT::5");  // waits are passed over
          c2.WriteLine("a data line is ignored");
          c2.WriteLine(c.Answer);
          // The 300 ms wait gives a holder that went on sending time to show itself. after staying
          // empty proves it did not.
          c2.SetReadTimeout(300);
          c2.ReadLine(after);  // nothing more may come
        },
        payload, report);
    EXPECT_EQ(state, c.State);
    // No block was sent, so the report counts zero bytes.
    EXPECT_EQ(report.Sent, 0u);
    EXPECT_EQ(after, "");
  }
}

TEST(HolderScripted, SilentOrVanishedReceiver) {
  // ReplyWaitMs of 300 ms against a receiver that stays silent for 1200 ms makes the holder give
  // up with tsTimeout and "did not answer".
  HolderOptions quick;
  quick.ReplyWaitMs = 300;
  HolderReport report;
  EXPECT_EQ(HoldAgainst(
                [](Connection& c) {
                  std::string line;
                  c.ReadLine(line);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                },
                "data", report, quick),
            tsTimeout);
  EXPECT_NE(report.Error.find("did not answer"), std::string::npos) << report.Error;

  // A receiver that reads the announcement and returns closes the connection, and the holder
  // reports tsConnect rather than a timeout.
  EXPECT_EQ(HoldAgainst([](Connection& c) {
              std::string line;
              c.ReadLine(line);
            },
                        "data", report, quick),
            tsConnect);
}

// Final status lines map to states. ">UNKNOWN", like any unknown answer, gives tsTimeout. The
// ">WAIT" before each final is passed over.
TEST(HolderScripted, FinalStatusLinesMapToStates) {
  struct TCase {
    std::string Final;
    TQXTransferState State;
  };
  for (const TCase& c : std::vector<TCase>{{">SUCCESSED", tsSuccessed}, {">FAILED", tsFailed},
                                           {">ERROR", tsError}, {">TIMEOUT", tsTimeout},
                                           {">UNKNOWN", tsTimeout}, {">CANCEL", tsCancel}}) {
    SCOPED_TRACE(c.Final);
    std::vector<std::string> lines;
    std::string block;
    HolderReport report;
    const auto state = HoldAgainst(TakingReceiver(lines, &block, {">WAIT", c.Final}), "hello", report);
    EXPECT_EQ(state, c.State);
    // For five bytes the ">HASH::" line carries the MD5 of all of them. The whole payload's BLAKE3
    // follows, and then the size line.
    EXPECT_EQ(lines, (std::vector<std::string>{">HASH::" + MD5Hex("hello"), ">BLAKE3::" + Blake3::Hex("hello"),
                                               ">RECEIVE::5"}));
    EXPECT_EQ(block, "hello");
  }
}

// What a send engine asks of the holder: stage bits announced with
// ">ATTRIBUTE::", and the digest only from a size on.
TEST(HolderScripted, StageBitsAndDigestThreshold) {
  std::vector<std::string> lines;
  HolderReport report;
  HolderOptions options;
  // A compressed stage bit, and a digest threshold of 16 MiB that the 5-byte payload is below, so
  // no ">HASH::" line is expected.
  options.StageBits = kAttrCompressed;
  options.HashMinimum = 16 * kMiB;
  const auto state = HoldAgainst(TakingReceiver(lines, nullptr, {">SUCCESSED"}, true), "hello", report, options);
  EXPECT_EQ(state, tsSuccessed);
  // The announcement keeps its plain attributes. The stage bit arrives only in the ">ATTRIBUTE::"
  // line, which comes right after it.
  EXPECT_EQ(lines, (std::vector<std::string>{">UPLOAD::f|5," + std::to_string(kAge) + ",32", ">ATTRIBUTE::4128",
                                             ">BLAKE3::" + Blake3::Hex("hello"), ">RECEIVE::5"}));
}

// The receiver offers a resume at 10 MiB and answers each ">POSITION::" with 6 MiB. The holder
// must step back to 6 MiB, announce it with ">BEGIN::", and send 14 MiB.
TEST(HolderScripted, PositionCheckFollowsTheReceiver) {
  const std::string payload = Pattern(20 * kMiB, 3);
  std::vector<std::string> lines;
  std::int64_t count = -1;
  HolderReport report;
  const auto state = HoldAgainst(
      [&](Connection& r) {
        std::string line;
        r.ReadLine(line);
        r.WriteLine(">SEND::|" + std::to_string(10 * kMiB) + "," + std::to_string(kAge) + ",32");
        for (;;) {
          if (r.ReadLine(line) != IOStatus::Ok) return;
          lines.push_back(line);
          if (line.rfind(">POSITION::", 0) == 0)
            r.WriteLine(lines.size() < 3 ? ">POSITION::" + std::to_string(6 * kMiB) : ">POSITION::" + std::to_string(6 * kMiB));
          if (line.rfind(">RECEIVE::", 0) == 0) break;
        }
        std::int64_t got = 0;
        std::string tail;
        r.ReadBlock([&](const char* d, std::size_t n) { tail.append(d, n); return true; }, false, got, count);
        r.WriteLine(tail == payload.substr(6 * kMiB) ? ">SUCCESSED" : ">FAILED");
      },
      payload, report);
  EXPECT_EQ(state, tsSuccessed) << report.Error;
  MemoryStream s(payload);
  // Each call seeks first because TailHash reads from the stream's position. The result is the
  // tail digest the holder should send for that position.
  auto tailAt = [&](std::int64_t p) {
    EXPECT_TRUE(s.Seek(p).ok());
    return TailHash(s);
  };
  // The six lines must come in this order: hash, whole digest, two position checks, begin, and
  // receive.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], ">HASH::" + tailAt(20 * kMiB));
  EXPECT_EQ(lines[1], ">BLAKE3::" + Blake3::Hex(payload)) << "the whole payload's, also when resumed";
  EXPECT_EQ(lines[2], ">POSITION::" + tailAt(10 * kMiB));
  EXPECT_EQ(lines[3], ">POSITION::" + tailAt(6 * kMiB));
  EXPECT_EQ(lines[4], ">BEGIN::" + std::to_string(6 * kMiB));
  EXPECT_EQ(lines[5], ">RECEIVE::" + std::to_string(20 * kMiB));
  // 20 − 6 MiB is 14 MiB, the length of the block after the begin offset.
  EXPECT_EQ(count, 14 * kMiB);
  EXPECT_EQ(report.Offset, std::uint64_t(6 * kMiB));
}

TEST(HolderScripted, ResumeOffersThatDoNotFitAreIgnored) {
  const std::string payload = Pattern(8 * kMiB, 4);
  // The offers are past the 8 MiB payload, of a different attribute value, unparsable, or
  // negative. Each one must be ignored and the payload sent whole.
  for (const std::string& offer : std::vector<std::string>{">SEND::|" + std::to_string(9 * kMiB) + "," + std::to_string(kAge) + ",32",
                                  ">SEND::|" + std::to_string(5 * kMiB) + "," + std::to_string(kAge) + ",33",
                                  std::string(">SEND::garbage"), std::string(">SEND::|-5,x,y")}) {
    SCOPED_TRACE(offer);
    std::vector<std::string> lines;
    std::int64_t count = -1;
    HolderReport report;
    // The state is not checked here. Only the lines sent and the block length matter.
    HoldAgainst(
        [&](Connection& r) {
          std::string line;
          r.ReadLine(line);
          r.WriteLine(offer);
          for (;;) {
            if (r.ReadLine(line) != IOStatus::Ok) return;
            lines.push_back(line);
            if (line.rfind(">RECEIVE::", 0) == 0) break;
          }
          std::int64_t got = 0;
          r.ReadBlock([](const char*, std::size_t) { return true; }, false, got, count);
          r.WriteLine(">SUCCESSED");
        },
        payload, report);
    // Three lines mean no ">POSITION::" or ">BEGIN::" was sent. The block count of 8 MiB confirms
    // a whole send.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind(">HASH::", 0), 0u);
    EXPECT_EQ(lines[1], ">BLAKE3::" + Blake3::Hex(payload));
    EXPECT_EQ(count, 8 * kMiB);
  }
}

// A payload that is all zero bytes, of any size, without holding it.
class TZeroStream final : public Stream {
 public:
  // The size is kept as a number, so payloads of 2 GiB cost no memory.
  explicit TZeroStream(std::int64_t size) : FSize(size) {}
  std::int64_t Size() const override { return FSize; }
  std::int64_t Position() const override { return FPos; }
  Error Seek(std::int64_t p) override {
    // A position equal to the size is allowed, and reading there returns zero bytes.
    if (p < 0 || p > FSize) return Error::Fail("out of range");
    FPos = p;
    return Error::Ok();
  }
  Expected<std::size_t> Read(void* data, std::size_t size) override {
    // Reads are clamped to what remains before the end.
    const std::size_t n = std::size_t(std::min<std::int64_t>(std::int64_t(size), FSize - FPos));
    std::memset(data, 0, n);
    FPos += std::int64_t(n);
    return n;
  }
  // The stream is only a source, so writing or resizing fails.
  Error Write(const void*, std::size_t) override { return Error::Fail("read-only"); }
  Error SetSize(std::int64_t) override { return Error::Fail("read-only"); }

 private:
  std::int64_t FSize, FPos = 0;
};

TEST(HolderScripted, CountIsEightBytesWideFromTwoGiB) {
  // The two sizes lie just below and exactly at 2^31, where the block's count must need all eight
  // bytes.
  for (const std::int64_t size : {std::int64_t(2147483647), std::int64_t(2147483648)}) {
    SCOPED_TRACE(size);
    std::string head;
    TScriptedPeer peer([&](Connection& r) {
      std::string line;
      r.ReadLine(line);
      r.WriteLine(">SEND");
      while (r.ReadLine(line) == IOStatus::Ok && line.rfind(">RECEIVE::", 0) != 0) {
      }
      head.resize(8);
      // Only the eight count bytes are read before the peer hangs up. The holder's write then
      // fails partway through the block.
      r.ReadRaw(head.data(), 8);
    });
    Connection c;
    ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    // The write timeout keeps the holder from blocking on a receiver that went away.
    c.SetWriteTimeout(5000);
    TZeroStream zeros(size);
    HolderReport report;
    HolderOptions options;
    options.HashMinimum = std::uint64_t(1) << 40;  // no digest of the zeros needed here
    const auto state = HoldTransfer(c, zeros, Announced("big"), options, &report);
    peer.Join();
    EXPECT_EQ(state, tsFailed) << "the receiver went away inside the block";
    EXPECT_FALSE(c.Connected());
    const std::string expect = size == 2147483647 ? std::string("\x7F\xFF\xFF\xFF\0\0\0\0", 8)
                                                  : std::string("\0\0\0\0\x80\0\0\0", 8);
    // Compared as hex so a mismatch prints readable bytes.
    EXPECT_EQ(test::Hex(head), test::Hex(expect));
  }
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// Payloads that a holder has compressed, enciphered or both, their bits
// announced only with ">ATTRIBUTE::": a receiver with a key schedule undoes
// the stages (into a file and into a stream) and keeps the data as it was
// before them; with the wrong key nothing undecoded is placed.
TEST(HolderStages, StagedPayloadsArriveDecoded) {
  // About 300 KB that compresses, plus 5 MiB of one byte. The compressed payload is still large
  // enough to test the container.
  std::string plain = Pattern(300000, 3);
  for (std::size_t i = 0; i < plain.size(); i += 3) plain[i] = 'a';  // something to compress
  plain += std::string(5 * kMiB, 'z');                                 // a container above 4 MiB
  TVEXLCore keys;
  // key builds a callback that fills the engine's array from a cryptogram through
  // keys.SetEncryptArray. The cryptogram is captured by value, so it outlives the call that made
  // the callback.
  const auto key = [&keys](const std::string& cryptogram) {
    return TQXInitEncryptArrayProc([&keys, cryptogram](PQXEncryptArray a, std::int32_t id) {
      keys.SetEncryptArray(a, cryptogram, id);
    });
  };
  struct TCase {
    int Level;
    bool Encipher;
    bool WrongKey;
  };
  std::vector<TCase> cases;
  // Levels 1 to 7 use compression only. Level 0 with enciphering uses the cipher only, level 5
  // uses both, and level 3 pairs both with a wrong key.
  for (int level = 1; level <= 7; ++level) cases.push_back({level, false, false});
  cases.push_back({0, true, false});
  cases.push_back({5, true, false});
  cases.push_back({3, true, true});
  for (const TCase& c : cases) {
    for (const bool toStream : {false, true}) {
      SCOPED_TRACE("level " + std::to_string(c.Level) + (c.Encipher ? " enciphered" : "") +
                   (c.WrongKey ? " wrong key" : "") + (toStream ? " into a stream" : " into a file"));
      TVEXLCompressor compressor;
      MemoryStream payload(plain);
      std::uint32_t bits = 0;
      if (c.Level > 0) {
        MemoryStream packed;
        // Compression comes first and enciphering second, so the receiver undoes the cipher before
        // decompressing.
        ASSERT_TRUE(compressor.StreamCompress(nullptr, &payload, &packed, std::uint8_t(c.Level)))
            << compressor.LastError();
        payload = MemoryStream(packed.Data());
        bits |= kAttrCompressed;
      }
      if (c.Encipher) {
        MemoryStream sealed;
        std::string why;
        ASSERT_TRUE(CipherStream(nullptr, nullptr, &payload, &sealed, key("sender's"), false, false, &why)) << why;
        payload = MemoryStream(sealed.Data());
        bits |= kAttrEnciphered;
      }
      // The staged bytes are copied before the peer thread starts, because payload is reused per
      // case.
      const std::string wire = payload.Data();
      TempDir dir;
      const std::string target = dir.Path("f.bin");
      TQXTransferState held = tsUnknown;
      TScriptedPeer peer([&](Connection& h) {
        MemoryStream data(wire);
        HolderOptions options;
        options.StageBits = bits;
        held = HoldTransfer(h, data, Announced("dir\\f.bin"), options);
      });
      Connection client;
      ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
      std::string line;
      ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
      TQXResponse r;
      r.Parse(line, 0);
      TQXPathInfo info;
      info.Parse(r.Params);
      EXPECT_EQ(info.Attr & (kAttrCompressed | kAttrEnciphered), 0u) << "the bits come only with >ATTRIBUTE::";
      TVEXLCore core;
      // Without a compressor set, the receive engine has nothing to undo the compression stage
      // with.
      core.SetCompressor(&compressor);
      const TQXInitEncryptArrayProc proc = key(c.WrongKey ? "another" : "sender's");
      TQXTransferState state;
      MemoryStream stream;
      if (toStream) {
        state = core.ReceiveStream(client, &stream, info, proc);
      } else {
        info.Path = target;
        state = core.ReceiveFile(client, info, proc, oeoAlways);
      }
      peer.Join();
      // With the wrong key both sides fail, nothing reaches the stream, and the engine keeps an
      // error text.
      if (c.WrongKey) {
        EXPECT_EQ(state, tsFailed);
        EXPECT_EQ(held, tsFailed);
        EXPECT_EQ(stream.Size(), 0);
        EXPECT_FALSE(core.LastError().empty());
      } else {
        EXPECT_EQ(state, tsSuccessed) << core.LastError();
        EXPECT_EQ(held, tsSuccessed);
        EXPECT_EQ(info.Attr, std::uint32_t(faArchive)) << "the undone stages leave Attr";
        if (toStream) {
          EXPECT_TRUE(stream.Data() == plain);
        } else {
          EXPECT_TRUE(ReadFile(target) == plain);
          EXPECT_EQ(GetPathAge(target), kAge);
        }
      }
      // Only the target itself, never a stage's temporary file.
      std::vector<std::string> left;
      // The folder listing must show either nothing or just the target, so no stage leaves a
      // temporary file behind.
      for (const auto& e : std::filesystem::directory_iterator(dir.Path("")))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, (c.WrongKey || toStream) ? std::vector<std::string>{} : std::vector<std::string>{"f.bin"});
    }
  }
}

// --- the digests -------------------------------------------------------------

TEST(Sha256, KnownDigests) {
  // These are the digests of the empty string and "abc", checked against fixed expected values.
  EXPECT_EQ(Sha256::Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fed in pieces of every size up to the block, the same digest.
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Pieces of 1, 2, 4, … 64 bytes split the 56-byte message across every boundary up to one block.
  for (std::size_t piece = 1; piece <= 64; piece *= 2) {
    Sha256 digest;
    for (std::size_t at = 0; at < text.size(); at += piece)
      digest.Update(text.data() + at, std::min(piece, text.size() - at));
    EXPECT_EQ(digest.FinishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << piece;
  }
  // Reset after a finished digest must give the same result as hashing nothing.
  Sha256 spent;
  spent.Update("abc", 3);
  (void)spent.FinishHex();
  spent.Reset();
  EXPECT_EQ(spent.FinishHex(), Sha256::Hex(""));
}

// The whole payload's digest: BLAKE3's published values, for inputs of
// one chunk, just over one chunk and of many chunks (the vector forms
// digest several chunks at once), however the bytes are fed.
TEST(Blake3, KnownDigests) {
  // The byte values cycle from 0 to 250, so 1025 bytes is one 1024-byte chunk plus one byte.
  const auto counting = [](std::size_t n) {  // 0, 1, ..., 250, 0, 1, ...
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = char(i % 251);
    return bytes;
  };
  const struct {
    std::string Input;
    const char* Digest;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {counting(1025), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {counting(102400), "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input.size());
    EXPECT_EQ(Blake3::Hex(c.Input), c.Digest);
    // Pieces of 1, 63, 1024 and 4097 bytes fall on and across chunk and multi-chunk boundaries.
    for (const std::size_t piece : {std::size_t(1), std::size_t(63), std::size_t(1024), std::size_t(4097)}) {
      Blake3 digest;
      for (std::size_t at = 0; at < c.Input.size(); at += piece)
        digest.Update(c.Input.data() + at, std::min(piece, c.Input.size() - at));
      EXPECT_EQ(digest.FinishHex(), c.Digest) << "in pieces of " << piece;
      // A second FinishHex, with no new input, gives the digest of the empty input.
      EXPECT_EQ(digest.FinishHex(), Blake3::Hex("")) << "it starts again after its digest";
    }
  }
  // Only 64 lower-case hex digits pass. One digit short or upper-case letters fail.
  EXPECT_TRUE(IsBlake3Hex(Blake3::Hex("x")));
  EXPECT_FALSE(IsBlake3Hex(Blake3::Hex("x").substr(1)));
  EXPECT_FALSE(IsBlake3Hex(std::string(64, 'A')));
}

// Our holder names the whole payload's digest before ">RECEIVE::", also on
// a resumed transfer, and computes it itself unless it was given.
TEST(HolderScripted, WholeDigestLineBeforeReceive) {
  // 3 MiB + 5 stays under 4 MiB, so the ">HASH::" line is the MD5 of the whole payload.
  const std::string payload = Pattern(3 * kMiB + 5, 12);
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given" : "computed");
    std::vector<std::string> lines;
    HolderReport report;
    HolderOptions options;
    int asked = 0;
    if (given)  // what the caller gives is sent unchecked
      options.WholeDigestOf = [&](const std::function<void()>&) -> Expected<std::string> {
        ++asked;
        return std::string(64, 'e');
      };
    const auto state = HoldAgainst(TakingReceiver(lines), payload, report, options);
    EXPECT_EQ(state, tsSuccessed) << report.Error;
    const std::string whole = given ? std::string(64, 'e') : Blake3::Hex(payload);
    EXPECT_EQ(report.WholeDigest, whole);
    EXPECT_EQ(asked, given ? 1 : 0);
    EXPECT_EQ(lines, (std::vector<std::string>{">HASH::" + MD5Hex(payload),
                                               ">BLAKE3::" + whole, ">RECEIVE::" + std::to_string(payload.size())}));
  }
  // Switched off: the lines a holder without it sends.
  std::vector<std::string> lines;
  HolderReport report;
  HolderOptions options;
  // With the whole digest switched off, no ">BLAKE3::" line is sent and the report keeps an empty
  // digest.
  options.SendWholeDigest = false;
  HoldAgainst(TakingReceiver(lines), "hello", report, options);
  EXPECT_EQ(lines, (std::vector<std::string>{">HASH::" + MD5Hex("hello"), ">RECEIVE::5"}));
  EXPECT_EQ(report.WholeDigest, "");
}

// A scripted holder sends what it is told, with the real tail digest of
// what it sends; the receiver checks the whole payload only when a
// ">BLAKE3::" line came, and then also a resumed transfer's kept part.
TEST(WholeDigest, ReceiversCheckTheWholePayload) {
  // Above 9 MiB, so damage at byte 1000 lies far outside the last 4 MiB the tail hash covers.
  const std::string payload = Pattern(9 * kMiB + 77, 21);
  std::string damagedEarly = payload;
  damagedEarly[1000] ^= 0x01;  // far before the last 4 MiB
  struct TCase {
    const char* What;
    std::string Sent;        // the bytes on the wire
    std::string WholeLine;   // the ">BLAKE3::" value; empty: no line
    std::string Partial;     // a partial file of an earlier attempt
    std::int64_t Begin = 0;  // ">BEGIN::" offset for a resume
    TQXTransferState Expected;
  };
  const std::string good = Blake3::Hex(payload);
  std::string upper = good;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string damagedPartial = payload.substr(0, 6 * kMiB);
  damagedPartial[100] ^= 0x40;  // before the 4 MiB the position check looks at
  // Upper-case digits are accepted, and a line without a digest leaves early damage unnoticed. A
  // 63-digit value is treated as no digest. A kept part damaged before the checked tail is caught
  // only by the whole digest.
  const std::vector<TCase> cases = {
      {"intact, digest sent", payload, good, "", 0, tsSuccessed},
      {"intact, digest in upper case", payload, upper, "", 0, tsSuccessed},
      {"early damage, no digest line (placed unnoticed)", damagedEarly, "", "", 0, tsSuccessed},
      {"early damage, digest sent", damagedEarly, good, "", 0, tsFailed},
      {"digest of 63 digits is no digest", damagedEarly, good.substr(1), "", 0, tsSuccessed},
      {"resumed over intact kept part", payload, good, payload.substr(0, 6 * kMiB), 6 * kMiB, tsSuccessed},
      {"resumed over a kept part damaged early", payload, good, damagedPartial, 6 * kMiB, tsFailed},
  };
  for (const TCase& c : cases) {
    for (const bool toStream : {false, true}) {
      if (toStream && !c.Partial.empty()) continue;  // streams never resume
      SCOPED_TRACE(std::string(c.What) + (toStream ? " (stream)" : " (file)"));
      TempDir dir;
      const std::string target = dir.Path("f.bin");
      if (!c.Partial.empty()) {
        // The partial file matches the announced age and attribute, so the receiver offers to
        // resume from it.
        WriteFile(target + ".!rc", c.Partial);
        ASSERT_TRUE(SetPathAge(target + ".!rc", kAge));
        ASSERT_TRUE(SetPathAttributes(target + ".!rc", faArchive));
      }
      std::string status;
      // The scripted holder writes its own announcement and ignores the content of the answer. It
      // sends the MD5 of the last 4 MiB of what it sends and, for a resume, the block from Begin
      // on, and then waits for the receiver's verdict.
      TScriptedPeer peer([&](Connection& h) {
        TQXPathInfo info = Announced("dir\\f.bin");
        info.Size = c.Sent.size();
        h.WriteLine(">UPLOAD::" + info.Join());
        std::string line;
        if (h.ReadLine(line) != IOStatus::Ok) return;
        h.WriteLine(">HASH::" + MD5Hex(std::string_view(c.Sent).substr(c.Sent.size() - 4 * kMiB)));
        if (!c.WholeLine.empty()) h.WriteLine(">BLAKE3::" + c.WholeLine);
        if (c.Begin) h.WriteLine(">BEGIN::" + std::to_string(c.Begin));
        h.WriteLine(">RECEIVE::" + std::to_string(c.Sent.size()));
        h.WriteBlock(std::string_view(c.Sent).substr(std::size_t(c.Begin)), false);
        h.ReadLine(status);
      });
      Connection client;
      ASSERT_EQ(client.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
      std::string line;
      ASSERT_EQ(client.ReadLine(line), IOStatus::Ok);
      TQXPathInfo info;
      // substr(9) skips ">UPLOAD::", which is nine characters, and leaves the path info
      // parameters.
      info.Parse(line.substr(9));
      TVEXLCore core;
      core.SetBoundarySize(16);
      TQXTransferState state;
      MemoryStream stream;
      if (toStream) {
        state = core.ReceiveStream(client, &stream, info, nullptr);
      } else {
        info.Path = target;
        state = core.ReceiveFile(client, info, nullptr, oeoAlways);
      }
      peer.Join();
      EXPECT_EQ(state, c.Expected) << core.LastError();
      // The receiver's final line must match its own state: ">SUCCESSED" only when it succeeded.
      EXPECT_EQ(status, c.Expected == tsSuccessed ? ">SUCCESSED" : ">FAILED");
      if (c.Expected == tsSuccessed) {
        EXPECT_TRUE((toStream ? stream.Data() : ReadFile(target)) == c.Sent);
      } else {
        EXPECT_NE(core.LastError().find("BLAKE3"), std::string::npos) << core.LastError();
        EXPECT_EQ(stream.Size(), 0);
        EXPECT_FALSE(FileExists(target)) << "nothing placed";
        EXPECT_FALSE(FileExists(target + ".!rc")) << "complete but wrong data is no partial file";
      }
    }
  }
}

}  // namespace
}  // namespace vexl
