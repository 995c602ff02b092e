// Placement of received files without a connection: the overwrite
// decision, free space, partial files, history copies, the swap through
// ".!oc" and putting data in place.
#include <gtest/gtest.h>

#include "testutil.h"
#include "vexl/core.h"
#include "vexl/fileutil.h"
#include "vexl/placement.h"
#include "vexl/stagebits.h"

namespace vexl {
inline void PrintTo(TQXTransferState s, std::ostream* os) { *os << TransferStateName(s); }

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr std::uint32_t kAge = 0x5A8C6010;                                  // 2025-04-12 12:00:32
constexpr std::uint32_t kNoTime = (45u << 25) | (13u << 21) | (12u << 16);  // month 13
constexpr std::int64_t kBoundary = 16;                                      // bytes, small for the tests

TQXPathInfo Announced(const std::string& target, std::uint64_t size) {
  TQXPathInfo info;
  info.Path = target;
  info.Size = size;
  info.Age = kAge;
  info.Attr = faArchive;
  return info;
}

// Data as the engine would hold it after a complete block.
ReceivedData Holding(const Placement& place, const std::string& bytes) {
  Expected<ReceivedData> data = place.NewData(std::int64_t(bytes.size()));
  EXPECT_TRUE(data.ok()) << data.error().Message();
  if (!data) return {};
  EXPECT_TRUE(data->Bytes().Write(bytes.data(), bytes.size()).ok());
  return std::move(*data);
}

TEST(Placement, WantedFollowsTheOverwriteOption) {
  struct Case {
    TQXOverExistOption over;
    int localDelta;  // local age minus announced, in 2-second steps; no file when 99
    std::uint16_t subs;
    bool wanted;
  };
  const Case cases[] = {
      {oeoNone, 99, 0, true},        {oeoNone, -1, 0, false},       {oeoNone, 1, 1, false},
      {oeoNew, 0, 0, false},         {oeoNew, -1, 0, true},         {oeoNew, 1, 0, false},
      {oeoNew, 1, 1, true},          {oeoNew, 1, 3, true},          {oeoNew, 1, 2, false},
      {oeoDisaffinity, 0, 0, false}, {oeoDisaffinity, 1, 0, true},  {oeoDisaffinity, -1, 0, true},
      {oeoAlways, 0, 0, true},       {oeoAlways, 1, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "option " << int(tc.over) << " delta " << tc.localDelta << " subs " << tc.subs);
    TempDir dir;
    const std::string target = dir.Path("t.txt");
    if (tc.localDelta != 99) {
      WriteFile(target, "old");
      ASSERT_TRUE(SetPathAge(target, std::uint32_t(kAge + tc.localDelta)));
    }
    TQXPathInfo info = Announced(target, 3);
    info.Subs = tc.subs;
    const Error wanted = Placement(info, tc.over, false, kBoundary).Wanted();
    EXPECT_EQ(wanted.ok(), tc.wanted) << wanted.Message();
    if (!tc.wanted) {
      EXPECT_NE(wanted.Message().find(target), std::string::npos) << wanted.Message();
    }
  }
  // A file without a time is never wanted.
  TempDir dir;
  TQXPathInfo info = Announced(dir.Path("new"), 3);
  info.Age = 0;
  EXPECT_FALSE(Placement(info, oeoAlways, false, kBoundary).Wanted().ok());
}

TEST(Placement, FreeSpaceOfTheTargetsDrive) {
  TempDir dir;
  TQXPathInfo info = Announced(dir.Path("a") + kPathDelim + "b.bin", 1);
  EXPECT_TRUE(Placement(info, oeoAlways, true, kBoundary).CheckFreeSpace().ok());
  info.Size = std::uint64_t(1) << 60;
  const Error full = Placement(info, oeoAlways, true, kBoundary).CheckFreeSpace();
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.Message().find("free space"), std::string::npos) << full.Message();
  EXPECT_NE(full.Message().find(info.Path), std::string::npos) << full.Message();
}

TEST(Placement, PartialFileOfTheSameVersionIsResumedOthersGo) {
  struct Case {
    const char* name;
    std::uint32_t partialAge;
    std::uint64_t announced;
    bool resumed;
  };
  const Case cases[] = {{"same version, shorter", kAge, 100, true},
                        {"other version", kAge - 2, 100, false},
                        {"as long as announced", kAge, 10, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    WriteFile(target + ".!rc", "0123456789");
    ASSERT_TRUE(SetPathAge(target + ".!rc", tc.partialAge));
    const TQXPathInfo info = Announced(target, tc.announced);
    const Placement place(info, oeoAlways, false, kBoundary);
    TQXPathInfo offer;
    ReceivedData data = place.TakePartial(offer);
    EXPECT_EQ(bool(data), tc.resumed);
    if (tc.resumed) {
      EXPECT_TRUE(data.IsTemp());
      EXPECT_EQ(data.Size(), 10);
      EXPECT_EQ(offer.Join(), "|10," + std::to_string(kAge) + "," + std::to_string(offer.Attr));
      data.CloseKeep();
      EXPECT_EQ(ReadFile(target + ".!rc"), "0123456789");
    } else {
      EXPECT_FALSE(FileExists(target + ".!rc"));
    }
  }
}

TEST(Placement, DataAboveTheBoundaryGoesToATemporaryFile) {
  TempDir dir;
  const std::string target = dir.Path("f.bin");
  const TQXPathInfo info = Announced(target, 100);
  const Placement place(info, oeoAlways, false, kBoundary);
  Expected<ReceivedData> small = place.NewData(kBoundary);
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE(small->IsTemp());
  Expected<ReceivedData> large = place.NewData(kBoundary + 1);
  ASSERT_TRUE(large.ok()) << large.error().Message();
  EXPECT_TRUE(large->IsTemp());
  EXPECT_EQ(large->TempPath(), target + ".!rc");
  EXPECT_TRUE(FileExists(target + ".!rc"));
  large->CloseDelete();
  EXPECT_FALSE(FileExists(target + ".!rc"));
}

TEST(Placement, KeptPartialFileCarriesTheAnnouncedTimeOrGoes) {
  for (const std::uint32_t age : {kAge, kNoTime}) {
    SCOPED_TRACE(age);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    TQXPathInfo info = Announced(target, 100);
    info.Age = age;
    info.Attr = faArchive | kAttrCompressed;
    const Placement place(info, oeoAlways, false, kBoundary);
    ReceivedData data = Holding(place, std::string(kBoundary + 4, 'p'));
    const Error kept = place.KeepPartial(data);
    EXPECT_FALSE(bool(data));
    if (age == kAge) {
      EXPECT_TRUE(kept.ok()) << kept.Message();
      EXPECT_EQ(GetPathAge(target + ".!rc"), kAge);
    } else {
      EXPECT_FALSE(kept.ok());
      EXPECT_FALSE(FileExists(target + ".!rc"));
    }
  }
}

// A kept partial file remembers whether its data is compressed or
// enciphered, also where the file system has no such attributes: the resume
// offer of the next attempt carries the bits, so that a holder never
// continues encoded data with plain data (or the reverse).
TEST(Placement, KeptPartialFileOffersItsStageBits) {
  for (const std::uint32_t bits : {0u, kAttrCompressed, kAttrEnciphered, kAttrCompressed | kAttrEnciphered}) {
    SCOPED_TRACE(bits);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    TQXPathInfo info = Announced(target, 100);
    info.Attr = faArchive | bits;
    const Placement place(info, oeoAlways, false, kBoundary);
    ReceivedData data = Holding(place, std::string(kBoundary + 4, 'p'));
    const Error kept = place.KeepPartial(data);
    ASSERT_TRUE(kept.ok()) << kept.Message();
    // A file system that keeps no stage bits (Wine's) offers none.
    const std::string probe = dir.Path("probe");
    WriteFile(probe, "x");
    const bool keeps = WriteStageBits(probe, kAttrEnciphered) && ReadStageBits(probe) == kAttrEnciphered;
    ASSERT_TRUE(DeletePath(probe));
    TQXPathInfo offer;
    ReceivedData resumed = place.TakePartial(offer);
    ASSERT_TRUE(bool(resumed));
    EXPECT_EQ(offer.Attr, faArchive | (keeps ? bits : 0u));
    EXPECT_EQ(offer.Size, std::uint64_t(kBoundary + 4));
    resumed.CloseKeep();
  }
}

// Complete data reaches its target by every road; the result and what is
// left on disk are checked for each.
TEST(Placement, PutsCompleteDataInPlace) {
  struct Case {
    const char* name;
    const char* existing;  // the target's content before, nullptr for none
    std::string data;
    TQXOverExistOption over;
    std::uint16_t subs;
    bool keySchedule;
    TQXTransferState state;
    const char* history;  // content of the first history copy, nullptr for none
  };
  const std::string large(kBoundary + 5, 'L');
  const Case cases[] = {
      {"new from memory", nullptr, "new", oeoAlways, 0, false, tsSuccessed, nullptr},
      {"new from a temporary file", nullptr, large, oeoAlways, 0, false, tsSuccessed, nullptr},
      {"over an existing target", "old", "new", oeoAlways, 0, false, tsSuccessed, nullptr},
      {"swapped in", "old", large, oeoAlways, 0, false, tsSuccessed, nullptr},
      {"history copy", "old", "new", oeoNew, 2, false, tsHistory, "old"},
      {"history copy of large data", "old", large, oeoNew, 2, false, tsHistory, "old"},
      {"key schedule: no history", "old", "new", oeoNew, 2, true, tsSuccessed, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    if (tc.existing) {
      WriteFile(target, tc.existing);
      ASSERT_TRUE(SetPathAge(target, kAge - 2));
    }
    TQXPathInfo info = Announced(target, tc.data.size());
    info.Subs = tc.subs;
    const Placement place(info, tc.over, tc.keySchedule, kBoundary);
    ReceivedData data = Holding(place, tc.data);
    const Expected<TQXTransferState> placed = place.Place(data);
    ASSERT_TRUE(placed.ok()) << placed.error().Message();
    EXPECT_EQ(*placed, tc.state);
    EXPECT_FALSE(bool(data));
    EXPECT_TRUE(ReadFile(target) == tc.data);
    EXPECT_EQ(GetPathAge(target), kAge);
    EXPECT_FALSE(FileExists(target + ".!rc"));
    EXPECT_FALSE(FileExists(target + ".!oc"));
    if (tc.history)
      EXPECT_EQ(ReadFile(HistoryFileName(target, 1)), tc.history);
    else
      EXPECT_FALSE(FileExists(HistoryFileName(target, 1)));
  }
}

// The next free history number is taken; when all are taken the last one
// is replaced.
TEST(Placement, HistoryCopiesTakeTheNextFreeNumber) {
  TempDir dir;
  const std::string target = dir.Path("f.txt");
  WriteFile(target, "version 1");
  for (int n = 1; n <= 9; ++n) WriteFile(HistoryFileName(target, n), "older");
  TQXPathInfo info = Announced(target, 9);
  info.Subs = 2;
  const Placement place(info, oeoNew, false, kBoundary);
  ReceivedData data = Holding(place, "version 2");
  const Expected<TQXTransferState> placed = place.Place(data);
  ASSERT_TRUE(placed.ok()) << placed.error().Message();
  EXPECT_EQ(*placed, tsHistory);
  EXPECT_EQ(ReadFile(target + ".^0A"), "version 1");
}

// A swap whose ".!oc" name is taken keeps the old target and that file.
TEST(Placement, SwapStopsWhenTheOldCopysNameIsTaken) {
  TempDir dir;
  const std::string target = dir.Path("big.bin");
  WriteFile(target, "old");
  WriteFile(target + ".!oc", "in the way");
  const std::string large(kBoundary + 5, 'L');
  const TQXPathInfo info = Announced(target, large.size());
  const Placement place(info, oeoAlways, false, kBoundary);
  ReceivedData data = Holding(place, large);
  const Expected<TQXTransferState> placed = place.Place(data);
  ASSERT_FALSE(placed.ok());
  EXPECT_NE(placed.error().Message().find(target), std::string::npos) << placed.error().Message();
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(target + ".!oc"), "in the way");
  EXPECT_FALSE(FileExists(target + ".!rc"));
}

// A placement that fails after the old file was taken away: where there is
// no Recycle Bin to get it back from, the old file is put back.
TEST(Placement, FailedPlacementBringsTheReplacedFileBack) {
  for (const std::string& data : {std::string("new"), std::string(kBoundary + 5, 'L')}) {
    SCOPED_TRACE(data.size());
    TempDir dir;
    const std::string target = dir.Path("keep.txt");
    WriteFile(target, "old");
    TQXPathInfo info = Announced(target, data.size());
    info.Age = kNoTime;  // no time can be set
    const Placement place(info, oeoAlways, true, kBoundary);
    ReceivedData held = Holding(place, data);
    const Expected<TQXTransferState> placed = place.Place(held);
    EXPECT_FALSE(placed.ok());
    EXPECT_FALSE(FileExists(target + ".!oc"));
    EXPECT_FALSE(FileExists(target + ".!rc"));
    if (HasRecycleBin())
      EXPECT_FALSE(FileExists(target));  // it is in the Recycle Bin
    else
      EXPECT_EQ(ReadFile(target), "old");
  }
}

// Data written over an existing target replaces all of it: a shorter new
// file keeps nothing of the old file's tail.
TEST(Placement, OverwriteInPlaceCutsTheOldTail) {
  TempDir dir;
  const std::string target = dir.Path("f.txt");
  WriteFile(target, "the old file, which is much longer than the new one");
  const TQXPathInfo info = Announced(target, 3);
  const Placement place(info, oeoAlways, false, kBoundary);
  ReceivedData data = Holding(place, "new");
  const Expected<TQXTransferState> placed = place.Place(data);
  ASSERT_TRUE(placed.ok()) << placed.error().Message();
  EXPECT_EQ(*placed, tsSuccessed);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(GetPathAge(target), kAge);
}

// A stale ".!oc" from an earlier run does not stop the old target from
// being set aside: a placement that fails afterwards still brings it back,
// one that succeeds leaves neither.
TEST(Placement, StaleOldCopyDoesNotDefeatTheAsideCopy) {
  for (const bool fails : {true, false}) {
    for (const bool folder : {false, true}) {  // a folder of that name cannot be deleted as a file
      SCOPED_TRACE(std::string(fails ? "placement fails" : "placement succeeds") + (folder ? ", a folder" : ""));
      TempDir dir;
      const std::string target = dir.Path("keep.txt");
      WriteFile(target, "old");
      if (folder)
        ASSERT_TRUE(CreateFolders(target + ".!oc"));
      else
        WriteFile(target + ".!oc", "stale");
      TQXPathInfo info = Announced(target, 3);
      if (fails) info.Age = kNoTime;
      const Placement place(info, oeoAlways, true, kBoundary);
      ReceivedData held = Holding(place, "new");
      const Expected<TQXTransferState> placed = place.Place(held);
      EXPECT_EQ(placed.ok(), !fails);
      // With a Recycle Bin no aside copy is made and the stale file is left
      // alone.
      if (!HasRecycleBin()) {
        EXPECT_FALSE(FileExists(target + ".!oc"));
      }
      EXPECT_FALSE(FileExists(target + ".1.!oc"));
      if (!fails)
        EXPECT_EQ(ReadFile(target), "new");
      else if (HasRecycleBin())
        EXPECT_FALSE(FileExists(target));  // it is in the Recycle Bin
      else
        EXPECT_EQ(ReadFile(target), "old");
    }
  }
}

}  // namespace
}  // namespace vexl
