// The receive engine's placement rules, its name tests, TailHash and the
// speedometer.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_fixture.h"
#include "kept_copy.h"
#include "vexl/cipher.h"
#include "vexl/fileutil.h"
#include "vexl/speedometer.h"

namespace vexl {
namespace {

using test::Pattern;
using test::TempDir;
using test::THolder;
using test::TScriptedPeer;

constexpr std::int64_t kMiB = 1048576;

TEST(Md5, KnownDigests) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

// Bytes given piece by piece digest as the whole: pieces of one byte,
// across the 64-byte blocks, and none at all.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
  const std::string data = Pattern(200000, 3);
  for (const std::size_t piece : {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(65537), data.size()}) {
    SCOPED_TRACE(piece);
    MD5Stream digest;
    for (std::size_t at = 0; at < data.size(); at += piece)
      digest.Update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(DigestHex(digest.Final()), MD5Hex(data));
  }
  MD5Stream none;
  EXPECT_EQ(DigestHex(none.Final()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(TailHash, CoversTheLastFourMiBBeforeThePosition) {
  const std::string data = Pattern(5 * kMiB);
  MemoryStream s(data);
  ASSERT_TRUE(s.Seek(100));
  EXPECT_EQ(TailHash(s), MD5Hex(data.substr(0, 100)));
  EXPECT_EQ(s.Position(), 100);
  ASSERT_TRUE(s.Seek(s.Size()));
  EXPECT_EQ(TailHash(s), MD5Hex(data.substr(kMiB)));
  EXPECT_EQ(s.Position(), s.Size());
  ASSERT_TRUE(s.Seek(0));
  EXPECT_EQ(TailHash(s), MD5Hex(""));
  // Positions around the pieces the digest is read in.
  for (const std::int64_t at : {std::int64_t(65535), std::int64_t(65536), std::int64_t(65537), 4 * kMiB + 1}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(s.Seek(at));
    const std::int64_t from = std::max<std::int64_t>(0, at - 4 * kMiB);
    EXPECT_EQ(TailHash(s), MD5Hex(data.substr(std::size_t(from), std::size_t(at - from))));
    EXPECT_EQ(s.Position(), at);
  }
}

TEST(EngineNames, TempAndHistoryFiles) {
  const std::pair<std::string, bool> temp[] = {{"a.txt.!rc", true}, {"a.txt.!RC", true}, {"a.!sc", true},
                                               {"a.!uc", true},     {"a.!ec", true},     {"a.!oc", true},
                                               {"a.!xc", false},    {"a.rc", false},     {"a.!rc.txt", false}};
  for (const auto& [name, want] : temp) EXPECT_EQ(IsTempFile(name), want) << name;
  const std::pair<std::string, bool> history[] = {{"f.^00", false}, {"f.^0", false}, {"f.^ZZZ", false},
                                                  {"f.^-1", false}, {"f.^0a", true}, {"f.^ZZ", true},
                                                  {"f.^01", true},  {"f.x01", false}, {"f.^Z!", false}};
  for (const auto& [name, want] : history) EXPECT_EQ(IsHistoryFile(name), want) << name;
  EXPECT_EQ(HistoryFileName("C:\\d\\f.txt", 1), "C:\\d\\f.txt.^01");
  EXPECT_EQ(HistoryFileName("f", 10), "f.^0A");
  EXPECT_EQ(HistoryFileName("f", 35), "f.^0Z");
  EXPECT_EQ(HistoryFileName("f", 36), "f.^10");
  EXPECT_EQ(HistoryFileName("f", 1295), "f.^ZZ");
}

TEST(EngineNames, TransferStatesInOrder) {
  EXPECT_STREQ(TransferStateName(tsUnknown), "tsUnknown");
  EXPECT_STREQ(TransferStateName(tsConnect), "tsConnect");
  EXPECT_EQ(int(tsConnect), 11);
  EXPECT_STREQ(TransferStateLine(tsHistory), ">SUCCESSED");
  EXPECT_STREQ(TransferStateLine(tsInexistent), ">UNKNOWN");
}

// Runs ReceiveFile against a scripted holder (the announcement is the
// caller's part, so the holder starts at ">SEND").
struct TEngineRun {
  TQXTransferState State = tsUnknown;
  std::string FirstLine;  // the receiver's first answer
  std::string Status;     // its final line
  TQXPathInfo Info;
};

TEngineRun RunReceive(TVEXLCore& core, const THolder& holder, const std::string& target, TQXOverExistOption over,
                      bool withProc) {
  TEngineRun run;
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    run.FirstLine = p.Read(c);
    if (run.FirstLine != ">SEND") return;
    c.WriteLine(">HASH::" + holder.Digest());
    c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
    c.WriteBlock(holder.Data, false);
    run.Status = p.Read(c);
  });
  Connection c;
  EXPECT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  run.Info.Path = target;
  run.Info.Size = holder.Data.size();
  run.Info.Age = holder.Age;
  run.Info.Attr = holder.Attr;
  run.Info.Subs = holder.Subs;
  TQXInitEncryptArrayProc proc;
  if (withProc) proc = [](PQXEncryptArray, std::int32_t) {};
  run.State = core.ReceiveFile(c, run.Info, proc, over);
  peer.Join();
  return run;
}

TEST(ReceiveFile, OverwriteOptionsDecideAboutAnExistingTarget) {
  struct Case {
    TQXOverExistOption over;
    int localDelta;  // local age minus announced, in 2-second steps
    std::uint16_t subs;
    bool replaced;
  };
  const Case cases[] = {
      {oeoNone, -1, 0, false},        {oeoNone, 1, 1, false},       {oeoNew, 0, 0, false},
      {oeoNew, -1, 0, true},          {oeoNew, 1, 0, false},        {oeoNew, 1, 1, true},
      {oeoNew, 1, 5, true},  // Subs is masked to its two low bits: 5 forces
      {oeoDisaffinity, 0, 0, false}, {oeoDisaffinity, 1, 0, true}, {oeoDisaffinity, -1, 0, true},
      {oeoAlways, 0, 0, true},        {oeoAlways, 1, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << int(tc.over) << " delta " << tc.localDelta << " subs " << tc.subs);
    TempDir dir;
    const std::string target = dir.Path("t.txt");
    test::WriteFile(target, "old");
    THolder holder;
    holder.Data = "new contents";
    holder.Subs = tc.subs;
    ASSERT_TRUE(SetPathAge(target, std::uint32_t(holder.Age + tc.localDelta)));
    TVEXLCore core;
    const TEngineRun run = RunReceive(core, holder, target, tc.over, true);
    if (tc.replaced) {
      EXPECT_EQ(run.State, tsSuccessed) << core.LastError();
      EXPECT_EQ(test::ReadFile(target), "new contents");
      EXPECT_EQ(GetPathAge(target), holder.Age);
    } else {
      EXPECT_EQ(run.State, tsCancel);
      EXPECT_EQ(run.FirstLine, ">CANCEL");
      EXPECT_EQ(test::ReadFile(target), "old");
    }
  }
}

TEST(ReceiveFile, RefusesTargetsThatAreNoFullPath) {
  TempDir dir;
  THolder holder;
  holder.Data = "x";
  TVEXLCore core;
  for (const std::string& target : {std::string("relative.txt"), std::string(""),
                                   dir.Path(std::string(270, 'n'))}) {
    SCOPED_TRACE(target.size());
    const TEngineRun run = RunReceive(core, holder, target, oeoAlways, true);
    EXPECT_EQ(run.State, tsCancel);
    EXPECT_EQ(run.FirstLine, ">CANCEL");
  }
  holder.Age = 0;
  const TEngineRun noAge = RunReceive(core, holder, dir.Path("a"), oeoAlways, true);
  EXPECT_EQ(noAge.State, tsCancel);
  EXPECT_FALSE(FileExists(dir.Path("a")));
}

#ifdef _WIN32
TEST(ReceiveFile, DrivesAAndBHaveNoSpace) {
  THolder holder;
  holder.Data = "x";
  TVEXLCore core;
  const TEngineRun run = RunReceive(core, holder, "A:\\f.txt", oeoAlways, true);
  EXPECT_EQ(run.State, tsSpaceFull);
  EXPECT_EQ(run.FirstLine, ">SPACEFULL");
}
#endif

TEST(ReceiveFile, HistoryCopiesWithoutKeySchedule) {
  TempDir dir;
  const std::string target = dir.Path("f.txt");
  test::WriteFile(target, "version 1");
  for (int n = 1; n <= 9; ++n) test::WriteFile(HistoryFileName(target, n), "older");
  THolder holder;
  holder.Data = "version 2";
  holder.Subs = 2;
  TVEXLCore core;
  ASSERT_TRUE(SetPathAge(target, holder.Age - 2));
  TEngineRun run = RunReceive(core, holder, target, oeoNew, false);
  EXPECT_EQ(run.State, tsHistory) << core.LastError();
  EXPECT_EQ(run.Status, ">SUCCESSED");
  EXPECT_EQ(test::ReadFile(target), "version 2");
  EXPECT_EQ(test::ReadFile(target + ".^0A"), "version 1");
  // With a key schedule the old file goes (Recycle Bin, or deleted).
  holder.Data = "version 3";
  holder.Age += 2;
  run = RunReceive(core, holder, target, oeoNew, true);
  EXPECT_EQ(run.State, tsSuccessed);
  EXPECT_EQ(test::ReadFile(target), "version 3");
  EXPECT_FALSE(FileExists(target + ".^0B"));
}

// A large file replaces an existing one through ".!oc"; one that is in the
// way stops the swap and keeps the old file.
TEST(ReceiveFile, LargeFileIsSwappedInThroughOldCopy) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    TempDir dir;
    const std::string target = dir.Path("big.bin");
    test::WriteFile(target, "old");
    if (blocked) test::WriteFile(target + ".!oc", "in the way");
    THolder holder;
    holder.Data = Pattern(17 * kMiB);
    TVEXLCore core;
    core.SetBoundarySize(16);
    const TEngineRun run = RunReceive(core, holder, target, oeoAlways, false);
    EXPECT_FALSE(FileExists(target + ".!rc"));
    if (blocked) {
      EXPECT_EQ(run.State, tsUnknown);
      EXPECT_EQ(run.Status, ">UNKNOWN");
      EXPECT_EQ(test::ReadFile(target), "old");
      EXPECT_EQ(test::ReadFile(target + ".!oc"), "in the way");
    } else {
      EXPECT_EQ(run.State, tsSuccessed) << core.LastError();
      EXPECT_TRUE(test::ReadFile(target) == holder.Data);
      EXPECT_FALSE(FileExists(target + ".!oc"));
    }
  }
}

// Without a key schedule a staged payload is stored as it came, its bits
// kept; with one, stage bits over bytes that are no such payload end as a
// failure with nothing placed (never stored undecoded as a success).
TEST(ReceiveFile, StageBitsAreKeptWithoutKeyScheduleAndUndoneWithOne) {
  TempDir dir;
  THolder holder;
  holder.Data = "compressed and enciphered bytes";
  holder.Attr = faArchive | kAttrCompressed | kAttrEnciphered;
  TVEXLCore core;
  const TEngineRun kept = RunReceive(core, holder, dir.Path("f"), oeoAlways, false);
  EXPECT_EQ(kept.State, tsSuccessed);
  EXPECT_EQ(kept.Info.Attr & (kAttrCompressed | kAttrEnciphered), kAttrCompressed | kAttrEnciphered);
  EXPECT_EQ(test::ReadFile(dir.Path("f")), holder.Data);
  const TEngineRun undone = RunReceive(core, holder, dir.Path("g"), oeoAlways, true);
  EXPECT_EQ(undone.State, tsFailed);
  EXPECT_EQ(undone.Status, ">FAILED");
  EXPECT_FALSE(core.LastError().empty());
  EXPECT_FALSE(FileExists(dir.Path("g")));
}

TEST(ReceiveStream, PositionAndBeginAreIgnored) {
  THolder holder;
  holder.Data = "stream data";
  std::string status;
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    EXPECT_EQ(p.Read(c), ">SEND");
    c.WriteLine(">POSITION::" + std::string(32, 'a'));
    c.WriteLine(">BEGIN::5");
    c.WriteLine(">ATTRIBUTE::abc");
    c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
    c.WriteBlock(holder.Data, false);
    status = p.Read(c);
  });
  Connection c;
  ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  TVEXLCore core;
  MemoryStream stream;
  TQXPathInfo info;
  info.Path = "\\a\\..\\b\\name.txt";
  info.Size = 1;
  info.Age = 1;
  EXPECT_EQ(core.ReceiveStream(c, &stream, info, {}), tsSuccessed);
  peer.Join();
  EXPECT_EQ(status, ">SUCCESSED");
  EXPECT_EQ(stream.Data(), holder.Data);
  EXPECT_EQ(info.Path, "name.txt");
  EXPECT_EQ(info.Attr, 32u);  // no number: 32
}

// A memory stream that keeps what a download told it about the bytes it
// writes next.
class TToldStream final : public Stream {
 public:
  std::int64_t Size() const override { return FData.Size(); }
  std::int64_t Position() const override { return FData.Position(); }
  Error Seek(std::int64_t position) override { return FData.Seek(position); }
  Expected<std::size_t> Read(void* data, std::size_t size) override { return FData.Read(data, size); }
  Error Write(const void* data, std::size_t size) override { return FData.Write(data, size); }
  Error SetSize(std::int64_t size) override { return FData.SetSize(size); }
  void SetStagedPayload(bool staged) override { Told.push_back(staged); }
  const std::string& Data() const { return FData.Data(); }
  std::vector<bool> Told;

 private:
  MemoryStream FData;
};

// A stream download tells the stream what it writes: a payload still to
// pass its stages (which may be longer than the data it holds), then what
// each stage writes, the last one the plain data. A payload kept as it came
// (no key schedule) is the stream's data.
TEST(ReceiveStream, TellsTheStreamWhetherItWritesAStagedPayloadOrPlainData) {
  const std::string plain = Pattern(30000, 4);
  const TQXInitEncryptArrayProc key = [](PQXEncryptArray a, std::int32_t id) { SetEncryptArray(a, "stages", id); };
  const std::string compressed = test::Encoded(plain, 3, nullptr), both = test::Encoded(plain, 3, key);
  const struct {
    const char* Name;
    std::uint32_t Attr;
    std::string Payload;
    bool Keys;
    std::vector<bool> Told;
    std::string Data;
  } cases[] = {
      {"plain", faArchive, plain, true, {false}, plain},
      {"compressed", faArchive | kAttrCompressed, compressed, true, {true, false}, plain},
      {"compressed and enciphered", faArchive | kAttrCompressed | kAttrEnciphered, both, true,
       {true, true, false}, plain},
      {"compressed, kept as it came", faArchive | kAttrCompressed, compressed, false, {false},
       compressed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    std::string status;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      if (p.Read(c) != ">SEND") return;
      c.WriteLine(">ATTRIBUTE::" + std::to_string(tc.Attr));
      c.WriteLine(">RECEIVE::" + std::to_string(tc.Payload.size()));
      c.WriteBlock(tc.Payload, false);
      // The stages' wait notices, then the status.
      do status = p.Read(c);
      while (status.starts_with(">WAIT::"));
    });
    Connection c;
    ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    TVEXLCore core;
    TToldStream stream;
    TQXPathInfo info;
    info.Path = "\\d\\f.bin";
    info.Size = tc.Payload.size();
    info.Age = THolder().Age;
    EXPECT_EQ(core.ReceiveStream(c, &stream, info, tc.Keys ? key : nullptr), tsSuccessed) << core.LastError();
    peer.Join();
    EXPECT_EQ(status, ">SUCCESSED");
    EXPECT_EQ(stream.Told, tc.Told);
    EXPECT_TRUE(stream.Data() == tc.Data);
  }
}

TEST(Engine, NotifyPeerWaitAndWorkEventOffset) {
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) {
    p.Read(c);
    p.Read(c);
  });
  Connection c;
  EXPECT_FALSE(NotifyPeerWait(nullptr, 0));
  EXPECT_FALSE(NotifyPeerWait(&c, 0));
  ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  EXPECT_TRUE(NotifyPeerWait(&c, 0));
  EXPECT_TRUE(NotifyPeerWait(&c, 1234));
  c.Disconnect();
  peer.Join();
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{">WAIT", ">WAIT::1234"}));

  std::vector<std::int64_t> seen;
  c.Work().OnWorkBegin = [&](WorkMode, std::int64_t n) { seen.push_back(n); };
  c.Work().OnWork = [&](WorkMode, std::int64_t n) { seen.push_back(n); };
  {
    TQXWorkEvent work(c, 1000);
    c.Work().OnWorkBegin(WorkMode::Read, 10);
    c.Work().OnWork(WorkMode::Read, 5);
  }
  c.Work().OnWork(WorkMode::Read, 5);  // restored
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1010, 1005, 5}));
}

// The speedometer with a clock of the test's own.
class SpeedometerTest : public testing::Test {
 protected:
  std::chrono::steady_clock::time_point FNow{std::chrono::hours(1)};
  TQXSpeedometer FMeter{[this] { return FNow; }};
  void Advance(int ms) { FNow += std::chrono::milliseconds(ms); }
  static std::string Dot(std::string s) {
    // The locale's separator, spelt "." for the comparison.
    for (char& c : s)
      if (c == ',') c = '.';
    return s;
  }
};

TEST_F(SpeedometerTest, SamplesAreAtLeast128MillisecondsApart) {
  FMeter.Reset(1000);
  Advance(100);
  EXPECT_FALSE(FMeter.Refresh(10));
  EXPECT_EQ(FMeter.WorkCount(), 0);
  Advance(28);
  EXPECT_TRUE(FMeter.Refresh(10));
  EXPECT_EQ(FMeter.WorkCount(), 10);
  EXPECT_EQ(FMeter.Text(), "");  // the first sample only sets the start
}

TEST(FormatSpeedValue, RoundsToItsDecimalsAndDropsTrailingZeros) {
  struct TCase {
    double Value;
    int Decimals;
    const char* Text;
  };
  for (const TCase& c : std::vector<TCase>{{0, 2, "0"},
                                           {1.5, 2, "1.5"},
                                           {1.005, 3, "1.005"},
                                           {12.3456, 2, "12.35"},
                                           {99.999, 2, "100"},
                                           {7, 0, "7"},
                                           {-1.5, 2, "-1.5"},
                                           {-0.25, 2, "-0.25"},
                                           {-3, 1, "-3"}}) {
    SCOPED_TRACE(c.Text);
    std::string text = FormatSpeedValue(c.Value, c.Decimals);
    for (char& ch : text)
      if (ch == ',') ch = '.';
    EXPECT_EQ(text, c.Text);
  }
}

TEST_F(SpeedometerTest, TextsForSpeeds) {
  struct Case {
    std::int64_t bytesPerSecond;
    std::string text;
  };
  const Case cases[] = {{2048000, "1.95 M/s"}, {1024, "1024 B/s"},      {1025, "1 K/s"},    {20480, "20 K/s"},
                        {150 * 1024, "150 K/s"}, {15 * 1024 + 512, "15.5 K/s"}, {512, "512 B/s"},
                        {300 * 1048576LL, "300 M/s"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    FMeter.Reset(0);
    Advance(200);
    ASSERT_TRUE(FMeter.Refresh(0));
    Advance(1000);
    ASSERT_TRUE(FMeter.Refresh(tc.bytesPerSecond));
    EXPECT_EQ(Dot(FMeter.Text()), tc.text);
  }
}

TEST_F(SpeedometerTest, OnlyTheLast32IntervalsOfThisTransferCount) {
  FMeter.Reset(0);
  Advance(200);
  FMeter.Refresh(0);
  std::int64_t count = 0;
  for (int i = 0; i < 10; ++i) {  // a slow start: 1024 bytes a second
    Advance(1000);
    FMeter.Refresh(count += 1024);
  }
  for (int i = 0; i < 32; ++i) {  // then 20 KiB a second
    Advance(1000);
    FMeter.Refresh(count += 20480);
  }
  EXPECT_EQ(FMeter.Text(), "20 K/s");
  // A new transfer never sees the old ring entries.
  FMeter.Reset(100);
  Advance(200);
  FMeter.Refresh(0);
  Advance(500);
  FMeter.Refresh(256);
  EXPECT_EQ(FMeter.Text(), "512 B/s");
}

TEST_F(SpeedometerTest, RateAndSeconds) {
  FMeter.Reset(0);
  EXPECT_EQ(FMeter.Rate(), 0);
  Advance(5000);
  EXPECT_EQ(FMeter.Seconds(), 0u);
  FMeter.Reset(200);
  Advance(3500);
  FMeter.Refresh(50);
  EXPECT_EQ(FMeter.Rate(), 25);
  EXPECT_EQ(FMeter.Seconds(), 3u);
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// A placement that fails after the old file was taken away: where there is
// no Recycle Bin to get it back from, the old file is put back.
TEST(ReceiveFile, FailedPlacementKeepsTheReplacedFile) {
  TempDir dir;
  const std::string target = dir.Path("keep.txt");
  test::WriteFile(target, "old");
  THolder holder;
  holder.Data = "new";
  holder.Age = (45u << 25) | (13u << 21) | (12u << 16) | 0x6010;  // month 13: no time can be set
  TVEXLCore core;
  const TEngineRun run = RunReceive(core, holder, target, oeoAlways, true);
  EXPECT_EQ(run.State, tsUnknown);
  EXPECT_EQ(run.Status, ">UNKNOWN");
  EXPECT_FALSE(FileExists(target + ".!oc"));
  if (HasRecycleBin())
    EXPECT_FALSE(FileExists(target));  // it is in the Recycle Bin
  else
    EXPECT_EQ(test::ReadFile(target), "old");
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

TEST(ReceiveFile, MoreThanTheFreeSpaceIsRefused) {
  TempDir dir;
  TScriptedPeer peer([](TScriptedPeer& p, Connection& c) { p.Read(c); });
  Connection c;
  ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  TQXPathInfo info;
  info.Path = dir.Path("not-yet") + kPathDelim + "huge.bin";
  info.Size = std::uint64_t(1) << 60;  // more than any disk here
  info.Age = THolder().Age;
  info.Attr = faArchive;
  TVEXLCore core;
  EXPECT_EQ(core.ReceiveFile(c, info, [](PQXEncryptArray, std::int32_t) {}, oeoAlways), tsSpaceFull);
  peer.Join();
  EXPECT_EQ(peer.Received(), std::vector<std::string>{">SPACEFULL"});
  EXPECT_FALSE(DirectoryExists(dir.Path("not-yet")));  // nothing changed on disk
  EXPECT_NE(core.LastError().find("free space"), std::string::npos) << core.LastError();
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// ">RECEIVE::" may not announce more than the announced file: the free
// space was measured for that. Such a transfer fails and leaves nothing,
// neither the target nor a partial file, however much of the block came.
TEST(ReceiveFile, ReceiveLargerThanAnnouncedFails) {
  struct Case {
    const char* name;
    std::int64_t receive;  // the size ">RECEIVE::" gives
    std::int64_t sent;     // bytes of the block the holder sends before it hangs up
  };
  const Case cases[] = {{"a few bytes more, all sent", 110, 110},
                        {"far more, broken after 5 MiB", 20 * kMiB, 5 * kMiB}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    const std::string data = Pattern(std::size_t(tc.sent));
    std::string status = "none";
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      if (p.Read(c) != ">SEND") return;
      c.WriteLine(">RECEIVE::" + std::to_string(tc.receive));
      const unsigned char count[4] = {static_cast<unsigned char>(tc.receive >> 24),
                                      static_cast<unsigned char>(tc.receive >> 16),
                                      static_cast<unsigned char>(tc.receive >> 8),
                                      static_cast<unsigned char>(tc.receive)};
      // The receiver answers without reading the block, so its answer is
      // read first; the block then goes into a connection being closed.
      status = p.Read(c);
      c.WriteRaw(count, 4);
      c.WriteRaw(data.data(), data.size());
    });
    Connection c;
    ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    TQXPathInfo info;
    info.Path = target;
    info.Size = 100;
    info.Age = THolder().Age;
    info.Attr = faArchive;
    TVEXLCore core;
    core.SetBoundarySize(16);
    EXPECT_EQ(core.ReceiveFile(c, info, [](PQXEncryptArray, std::int32_t) {}, oeoAlways), tsFailed);
    EXPECT_FALSE(c.Connected()) << "the block behind the line is never read as lines";
    peer.Join();
    EXPECT_EQ(status, ">FAILED");
    EXPECT_FALSE(FileExists(target));
    EXPECT_FALSE(FileExists(target + ".!rc"));
    EXPECT_NE(core.LastError().find(std::to_string(tc.receive)), std::string::npos) << core.LastError();
  }
}

// A staged payload may be longer than its file (an uploaded file enciphered
// on the way carries a header): the room is measured again for it, and it
// is taken when there is room, refused as tsSpaceFull when there is none.
TEST(ReceiveFile, AStagedPayloadLongerThanItsFileNeedsRoomForItsOwnSize) {
  const struct {
    const char* Name;
    std::int64_t Receive;
    TQXTransferState State;
  } cases[] = {{"a header more", 113, tsSuccessed}, {"more than any disk", std::int64_t(1) << 60, tsSpaceFull}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    const std::string data = Pattern(113);
    std::string status = "none";
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      if (p.Read(c) != ">SEND") return;
      c.WriteLine(">ATTRIBUTE::" + std::to_string(faArchive | kAttrEnciphered));
      c.WriteLine(">RECEIVE::" + std::to_string(tc.Receive));
      if (tc.State == tsSuccessed) c.WriteBlock(data, false);
      status = p.Read(c);
    });
    Connection c;
    ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    TQXPathInfo info;
    info.Path = target;
    info.Size = 100;
    info.Age = THolder().Age;
    info.Attr = faArchive;
    TVEXLCore core;
    // Without a key schedule the payload is stored as it travelled.
    EXPECT_EQ(core.ReceiveFile(c, info, nullptr, oeoAlways), tc.State) << core.LastError();
    peer.Join();
    if (tc.State == tsSuccessed) {
      EXPECT_EQ(status, ">SUCCESSED");
      EXPECT_TRUE(test::ReadFile(target) == data);
      EXPECT_EQ(info.Attr & kAttrEnciphered, kAttrEnciphered);
    } else {
      EXPECT_EQ(status, ">SPACEFULL");
      EXPECT_FALSE(FileExists(target));
      EXPECT_FALSE(FileExists(target + ".!rc"));
    }
  }
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// A memory stream that cannot grow beyond a limit, as memory runs out in a
// 32-bit process: writing past it throws.
class BoundedStream final : public Stream {
 public:
  explicit BoundedStream(std::size_t limit) : FLimit(limit) {}
  std::int64_t Size() const override { return FData.Size(); }
  std::int64_t Position() const override { return FData.Position(); }
  Error Seek(std::int64_t position) override { return FData.Seek(position); }
  Expected<std::size_t> Read(void* data, std::size_t size) override { return FData.Read(data, size); }
  Error Write(const void* data, std::size_t size) override {
    if (std::size_t(FData.Position()) + size > FLimit) throw std::bad_alloc();
    return FData.Write(data, size);
  }
  Error SetSize(std::int64_t size) override { return FData.SetSize(size); }

 private:
  MemoryStream FData;
  std::size_t FLimit;
};

// A throw inside the block read ends the transfer as an error: the stream
// is emptied, the connection closed (the rest of the block must never be
// read as reply lines) and the work events end.
TEST(ReceiveStream, ThrowInsideTheBlockReadClosesTheConnection) {
  const std::string data = Pattern(3 * kMiB);
  std::string after = "none";
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    if (p.Read(c) != ">SEND") return;
    c.WriteLine(">RECEIVE::" + std::to_string(data.size()));
    c.WriteBlock(data, false);
    after = p.Read(c);  // "" once the receiver has closed the connection
  });
  Connection c;
  ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  int begun = 0, ended = 0;
  c.Work().OnWorkBegin = [&](WorkMode, std::int64_t) { ++begun; };
  c.Work().OnWorkEnd = [&](WorkMode) { ++ended; };
  BoundedStream stream(kMiB);
  TQXPathInfo info;
  info.Path = "\\d\\big.bin";
  info.Size = data.size();
  info.Age = THolder().Age;
  TVEXLCore core;
  EXPECT_EQ(core.ReceiveStream(c, &stream, info, {}), tsError);
  EXPECT_FALSE(c.Connected());
  peer.Join();
  EXPECT_EQ(after, "") << "no status line in the middle of the block";
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(core.LastError().empty());
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// A holder that gives up in the middle of a large block and writes its
// ">READY" line into it: a receiver with a key schedule cuts those bytes
// off the partial file it keeps, one without keeps them (they are data to
// it).
TEST(ReceiveFile, ReadyLineIsCutOffAKeptPartialFile) {
  const std::string sent = Pattern(std::size_t(5 * kMiB));
  const std::string ready = ">READY\r\n";
  for (const bool keySchedule : {true, false}) {
    SCOPED_TRACE(keySchedule ? "key schedule" : "no key schedule");
    TempDir dir;
    const std::string target = dir.Path("big.bin");
    const std::int64_t size = 20 * kMiB;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      if (p.Read(c) != ">SEND") return;
      c.WriteLine(">RECEIVE::" + std::to_string(size));
      const unsigned char count[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
      c.WriteRaw(count, 4);
      c.WriteRaw(sent.data(), sent.size());
      c.WriteRaw(ready.data(), ready.size());
    });
    Connection c;
    ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
    TQXPathInfo info;
    info.Path = target;
    info.Size = std::uint64_t(size);
    info.Age = THolder().Age;
    info.Attr = faArchive;
    TVEXLCore core;
    core.SetBoundarySize(16);
    TQXInitEncryptArrayProc proc;
    if (keySchedule) proc = [](PQXEncryptArray, std::int32_t) {};
    EXPECT_EQ(core.ReceiveFile(c, info, proc, oeoAlways), tsFailed);
    peer.Join();
    const std::string partial = test::ReadFile(target + ".!rc");
    EXPECT_TRUE(partial == (keySchedule ? sent : sent + ready)) << partial.size() << " bytes kept";
    EXPECT_EQ(GetPathAge(target + ".!rc"), info.Age);
    EXPECT_FALSE(FileExists(target));
  }
}

}  // namespace
}  // namespace vexl
