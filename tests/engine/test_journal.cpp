// Deferred placement with real files in a temporary folder: staged content
// in memory and in a hidden staging file, each step of a placement failing
// in turn, stale backups, and the recovery of a run killed while placing.
// After every failure the old file must be back byte for byte, with no
// ".undo", staging or journal file left.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "journal.h"
#include "localpath.h"
#include "staging.h"
#include "testutil.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"
#include "vexl/stage.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

constexpr std::int64_t kBound = 4096;
constexpr std::uint32_t kAge = 0x5A8B6000;  // 2025-04-11 12:00:00
constexpr std::uint32_t kArchive = 0x20;

std::unique_ptr<StagedContent> Content(const std::string& target, const std::string& bytes) {
  auto content = std::make_unique<StagedContent>(target, kBound);
  // In pieces, as a download writes.
  for (std::size_t at = 0; at < bytes.size(); at += 1000)
    EXPECT_TRUE(content->Write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at)));
  return content;
}

PlaceFault FailAt(PlaceStep at) {
  return [at](PlaceStep step, const std::string& target) {
    return step == at ? Error::Fail(std::string("injected failure at ") + PlaceStepName(step) + " of " + target)
                      : Error::Ok();
  };
}

}  // namespace

TEST(StagedContent, MemoryUpToTheBoundThenAHiddenFileBesideTheTarget) {
  TempDir tmp;
  const std::string target = tmp.Path("big.bin");
  {
    auto small = Content(target, test::Pattern(kBound, 1));
    EXPECT_FALSE(small->InFile());
    EXPECT_FALSE(FileExists(small->StagingPath()));
  }
  const std::string bytes = test::Pattern(3 * kBound + 17, 2);
  auto big = Content(target, bytes);
  ASSERT_TRUE(big->InFile());
  ASSERT_TRUE(FileExists(big->StagingPath()));
  EXPECT_EQ(big->StagingPath(), target + ".!is");
  EXPECT_EQ(big->Size(), std::int64_t(bytes.size()));
  std::string back(bytes.size(), '\0');
  ASSERT_TRUE(big->Seek(0));
  ASSERT_EQ(big->Read(back.data(), back.size()).value_or(0), back.size());
  EXPECT_EQ(back, bytes);
  ASSERT_TRUE(big->PlaceAt(target).ok());
  EXPECT_FALSE(FileExists(big->StagingPath()));
  EXPECT_EQ(test::ReadFile(target), bytes);
  // Never over an existing file.
  auto again = Content(target, "new");
  const Error e = again->PlaceAt(target);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.Message().find(target), std::string::npos) << e.Message();
  EXPECT_EQ(test::ReadFile(target), bytes);
}

// Many contents below the bound together: what passes the run's budget
// goes to staging files, and what a content gives back serves the next.
TEST(StagedContent, ContentsShareTheRunsMemoryBudget) {
  TempDir tmp;
  MemoryBudget budget(kBound);
  const auto content = [&](const std::string& name, std::size_t size, unsigned seed) {
    auto c = std::make_unique<StagedContent>(tmp.Path(name), kBound, &budget);
    const std::string bytes = test::Pattern(size, seed);
    for (std::size_t at = 0; at < bytes.size(); at += 1000)
      EXPECT_TRUE(c->Write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at)));
    return c;
  };
  auto a = content("a.bin", kBound / 2, 1), b = content("b.bin", kBound / 2, 2), c = content("c.bin", kBound / 2, 3);
  EXPECT_FALSE(a->InFile());
  EXPECT_FALSE(b->InFile());
  EXPECT_TRUE(c->InFile()) << "past the budget";
  EXPECT_EQ(budget.Used(), kBound);
  ASSERT_TRUE(a->PlaceAt(tmp.Path("a.bin")).ok());
  EXPECT_EQ(test::ReadFile(tmp.Path("a.bin")), test::Pattern(kBound / 2, 1));
  EXPECT_EQ(budget.Used(), kBound / 2) << "a placed content gives its memory back";
  auto d = content("d.bin", kBound / 2, 4);
  EXPECT_FALSE(d->InFile());
  ASSERT_TRUE(c->PlaceAt(tmp.Path("c.bin")).ok());
  EXPECT_EQ(test::ReadFile(tmp.Path("c.bin")), test::Pattern(kBound / 2, 3));
  b.reset();
  d->Clear();
  EXPECT_EQ(budget.Used(), 0);
}

TEST(StagedContent, AnUnplacedStagingFileGoesWithItsContent) {
  TempDir tmp;
  {
    auto big = Content(tmp.Path("x.bin"), test::Pattern(2 * kBound));
    ASSERT_TRUE(FileExists(big->StagingPath()));
  }
  EXPECT_TRUE(test::FolderSnapshot(tmp.Path()).empty());
}

// The content's SHA-256, which the record of what was placed keeps: taken
// as the bytes come in order, read back when they came out of order; in
// memory and in the staging file alike.
TEST(StagedContent, ItsDigestIsThatOfItsBytes) {
  TempDir tmp;
  const std::string whole = test::Pattern(3 * kBound, 5);
  for (const bool inOrder : {true, false}) {
    for (const std::size_t size : {std::size_t(0), std::size_t(100), whole.size()}) {
      SCOPED_TRACE(std::string(inOrder ? "in order, " : "out of order, ") + std::to_string(size));
      const std::string bytes = whole.substr(0, size);
      StagedContent content(tmp.Path("x.bin"), kBound);
      if (inOrder) {
        ASSERT_TRUE(content.Write(bytes.data(), bytes.size()).ok());
      } else {
        // The second half first, then the first.
        const std::size_t half = size / 2;
        ASSERT_TRUE(content.SetSize(std::int64_t(size)).ok());
        ASSERT_TRUE(content.Seek(std::int64_t(half)).ok());
        ASSERT_TRUE(content.Write(bytes.data() + half, size - half).ok());
        ASSERT_TRUE(content.Seek(0).ok());
        ASSERT_TRUE(content.Write(bytes.data(), half).ok());
      }
      const Expected<std::string> digest = content.Digest();
      ASSERT_TRUE(digest) << digest.error().Message();
      EXPECT_EQ(*digest, SHA256Hex(bytes));
      EXPECT_EQ(content.InFile(), size > std::size_t(kBound));
    }
  }
}

// A bounded content takes its file's bytes up to the bound and no byte
// more, in memory and in the staging file alike; a staged payload may come
// up to what its stages may add, and the plain data after it is held to
// the bound again. A refused write or size keeps nothing of itself, and
// the error names the target and the bound.
TEST(StagedContent, ABoundedContentRefusesWhatPassesItsBound) {
  TempDir tmp;
  const std::string target = tmp.Path("x.bin");
  const std::int64_t payload = StagedPayloadBound(3 * kBound);
  const struct {
    const char* name;
    std::int64_t limit;
    bool staged;
    std::int64_t size;  // bytes written, up to 1000 at a time
    bool taken;
  } cases[] = {
      {"up to the bound, in memory", 100, false, 100, true},
      {"a byte beyond it", 100, false, 101, false},
      {"up to the bound, in the staging file", 3 * kBound, false, 3 * kBound, true},
      {"a byte beyond it, in the staging file", 3 * kBound, false, 3 * kBound + 1, false},
      {"a staged payload longer than its plain data", 3 * kBound, true, payload, true},
      {"a byte beyond a staged payload's bound", 3 * kBound, true, payload + 1, false},
      {"no bound", -1, false, 5 * kBound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::string bytes = test::Pattern(std::size_t(c.size), 6);
      StagedContent content(target, kBound);
      content.SetLimit(c.limit);
      content.SetStagedPayload(c.staged);
      Error written = Error::Ok();
      std::int64_t at = 0;
      for (; at < c.size; at += 1000) {
        written = content.Write(bytes.data() + at, std::size_t(std::min<std::int64_t>(1000, c.size - at)));
        if (!written.ok()) break;
      }
      EXPECT_EQ(written.ok(), c.taken) << written.Message();
      EXPECT_EQ(content.PassedLimit(), !c.taken);
      EXPECT_EQ(content.Size(), c.taken ? c.size : at);  // nothing of the refused write
      if (!c.taken) {
        const std::string bound = std::to_string(c.staged ? payload : c.limit);
        EXPECT_NE(written.Message().find(target), std::string::npos) << written.Message();
        EXPECT_NE(written.Message().find(" " + bound + " bytes"), std::string::npos) << written.Message();
        EXPECT_FALSE(content.SetSize(std::stoll(bound) + 1).ok());
        EXPECT_EQ(content.Size(), at);
      }
    }
    EXPECT_TRUE(test::FolderSnapshot(tmp.Path()).empty());
  }

  // A download's order: the payload, then the plain data of its last stage.
  StagedContent content(target, kBound);
  content.SetLimit(100);
  content.SetStagedPayload(true);
  const std::string bytes = test::Pattern(400, 7);
  ASSERT_TRUE(content.Write(bytes.data(), 400).ok());
  ASSERT_TRUE(content.SetSize(0).ok());
  ASSERT_TRUE(content.Seek(0).ok());
  content.SetStagedPayload(false);
  ASSERT_TRUE(content.Write(bytes.data(), 100).ok());
  EXPECT_FALSE(content.PassedLimit());
  EXPECT_FALSE(content.Write(bytes.data(), 1).ok());
  EXPECT_TRUE(content.PassedLimit());
  EXPECT_EQ(content.Size(), 100);
}

TEST(DeferredRecord, PlacesDatesAndReleasesItsBackup) {
  TempDir tmp;
  const std::string target = tmp.Path("sub/deeper/a.dll");
  for (const std::size_t size : {std::size_t(0), std::size_t(100), std::size_t(3 * kBound)}) {
    SCOPED_TRACE(size);
    std::filesystem::create_directories(test::FsPath(tmp.Path("sub/deeper")));
    test::WriteFile(target, "old content");
    const std::string bytes = test::Pattern(size, 3);
    std::vector<std::string> closed;
    {
      TQXSetupStruct record(Content(target, bytes), target, kArchive, kAge,
                            [&](const std::string& p) { closed.push_back(p); },
                            [](const std::string&) { return std::string("program.exe"); });
      ASSERT_TRUE(record.Place()) << record.ErrorText();
      EXPECT_TRUE(record.Written());
      EXPECT_TRUE(record.Place());  // once only
      EXPECT_EQ(test::ReadFile(target), bytes);  // an empty download replaces too
      EXPECT_EQ(test::ReadFile(target + ".undo"), "old content");
      EXPECT_EQ(GetPathAge(target), kAge);
      record.Commit();
    }
    EXPECT_EQ(closed, std::vector<std::string>{"program.exe"});
    EXPECT_EQ(test::FolderSnapshot(tmp.Path()), (std::map<std::string, std::string>{{LocalPath("sub\\deeper\\a.dll"), bytes}}));
  }
}

TEST(DeferredRecord, EachFailingStepKeepsTheOldFile) {
  const PlaceStep steps[] = {PlaceStep::CreateFolder, PlaceStep::ClosePrograms, PlaceStep::SetAside,
                             PlaceStep::Write,        PlaceStep::SetAge,        PlaceStep::SetAttributes};
  for (const PlaceStep step : steps) {
    for (const bool staged : {false, true}) {
      for (const bool existed : {true, false}) {
        for (const bool restore : {true, false}) {
          SCOPED_TRACE(std::string(PlaceStepName(step)) + (staged ? ", staged" : ", in memory") +
                       (existed ? ", replacing" : ", new file") + (restore ? ", restored" : ", released"));
          TempDir tmp;
          const std::string target = tmp.Path("app.exe");
          if (existed) test::WriteFile(target, test::Pattern(5000, 9));
          test::WriteFile(tmp.Path("other.txt"), "untouched");
          const auto before = test::FolderSnapshot(tmp.Path());
          {
            TQXSetupStruct record(Content(target, test::Pattern(staged ? 2 * kBound : 10, 4)), target, kArchive, kAge,
                                  {}, {}, FailAt(step));
            EXPECT_FALSE(record.Place());
            EXPECT_FALSE(record.Written());
            EXPECT_NE(record.ErrorText().find("injected failure at"), std::string::npos) << record.ErrorText();
            if (restore) {
              const Error e = record.Restore();
              EXPECT_TRUE(e.ok()) << e.Message();
              EXPECT_EQ(test::FolderSnapshot(tmp.Path()), before);
            }
          }
          EXPECT_EQ(test::FolderSnapshot(tmp.Path()), before);  // no .undo, no staging file, old bytes
        }
      }
    }
  }
}

TEST(DeferredRecord, AFolderInTheWayOfTheBackupIsARealFailure) {
  TempDir tmp;
  const std::string target = tmp.Path("c.dat");
  test::WriteFile(target, "old c");
  std::filesystem::create_directories(test::FsPath(target + ".undo"));
  TQXSetupStruct record(Content(target, "new c"), target, kArchive, kAge);
  EXPECT_FALSE(record.Place());
  EXPECT_NE(record.ErrorText().find("aside"), std::string::npos) << record.ErrorText();
  EXPECT_EQ(test::ReadFile(target), "old c");
}

// A file of the backup's name that this run did not make (a backup of an
// earlier record for the same target, a file of the user's) is neither
// deleted nor taken for the old file: the placement fails and both stay.
TEST(DeferredRecord, ABackupThisRunDidNotMakeIsNeverTouched) {
  for (const bool targetThere : {true, false}) {
    SCOPED_TRACE(targetThere ? "beside its target" : "without its target");
    TempDir tmp;
    const std::string target = tmp.Path("a.txt");
    if (targetThere) test::WriteFile(target, "current");
    test::WriteFile(target + ".undo", "not this run's");
    const auto before = test::FolderSnapshot(tmp.Path());
    {
      TQXSetupStruct record(Content(target, "new"), target, kArchive, kAge);
      if (targetThere) {
        EXPECT_FALSE(record.Place());
        EXPECT_NE(record.ErrorText().find("which this run did not make"), std::string::npos) << record.ErrorText();
      } else {
        // Nothing to set aside: the new file goes in, the other file stays.
        ASSERT_TRUE(record.Place()) << record.ErrorText();
        EXPECT_EQ(test::ReadFile(target + ".undo"), "not this run's");
      }
    }  // released uncommitted: restored
    EXPECT_EQ(test::FolderSnapshot(tmp.Path()), before);
  }
}

// Two records for one target: the second never deletes the first one's
// backup, so the original survives a rollback.
TEST(DeferredRecord, TwoRecordsForOneTargetKeepTheOriginal) {
  TempDir tmp;
  const std::string target = tmp.Path("a.dll");
  test::WriteFile(target, "original");
  {
    TQXSetupStruct first(Content(target, "first"), target, kArchive, kAge);
    TQXSetupStruct second(Content(target, "second"), target, kArchive, kAge);
    ASSERT_TRUE(first.Place()) << first.ErrorText();
    EXPECT_FALSE(second.Place());
    EXPECT_TRUE(second.Restore().ok());
    EXPECT_TRUE(first.Restore().ok());
  }
  EXPECT_EQ(test::FolderSnapshot(tmp.Path()), (std::map<std::string, std::string>{{"a.dll", "original"}}));
}

TEST(UndoJournal, RecoversARunKilledAtEachStep) {
  // The run is "killed" by abandoning its records: no restore, no release.
  struct Case {
    const char* name;
    PlaceStep killedAt;       // the second record stops before this step
    bool commit;              // the run had committed before it was killed
    const char* expectLine;
  } cases[] = {
      {"before set aside", PlaceStep::SetAside, false, "restored"},
      {"after set aside", PlaceStep::Write, false, "restored"},
      {"after writing", PlaceStep::SetAge, false, "restored"},
      {"after committing", PlaceStep::SetAttributes, true, "released"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records of the killed run: kept from their own cleanup until the
    // folder is gone, then freed (a real kill frees their memory too).
    std::vector<std::unique_ptr<TQXSetupStruct>> killed;
    TempDir tmp;
    const std::string a = tmp.Path("a.dll"), b = tmp.Path("b.dll"), n = tmp.Path("new.txt");
    test::WriteFile(a, "old a");
    test::WriteFile(b, "old b");
    const auto before = test::FolderSnapshot(tmp.Path());
    const std::string journalPath = tmp.Path(kJournalName);
    {
      UndoJournal journal(journalPath);
      ASSERT_TRUE(journal.Add({a, b}, {true, true}).ok());
      ASSERT_TRUE(journal.Add({n}, {false}).ok());  // appended to the begun journal
      auto ra = std::make_unique<TQXSetupStruct>(Content(a, "new a"), a, kArchive, kAge);
      auto rn = std::make_unique<TQXSetupStruct>(Content(n, "new n"), n, kArchive, kAge);
      auto rb = std::make_unique<TQXSetupStruct>(Content(b, test::Pattern(2 * kBound)), b, kArchive, kAge,
                                                 std::function<void(const std::string&)>{}, ProgramCloser{},
                                                 FailAt(c.killedAt));
      ASSERT_TRUE(ra->Place());
      ASSERT_TRUE(rn->Place());
      EXPECT_FALSE(rb->Place());
      if (c.commit) {
        ASSERT_TRUE(journal.Commit().ok());
      }
      // Killed: nothing of the run's own cleanup happens before the recovery.
      killed.push_back(std::move(ra));
      killed.push_back(std::move(rb));
      killed.push_back(std::move(rn));
    }
    const auto recovered = RecoverInterruptedRun(journalPath);
    ASSERT_TRUE(recovered) << recovered.error().Message();
    EXPECT_TRUE(recovered->Found);
    EXPECT_EQ(recovered->Committed, c.commit);
    ASSERT_FALSE(recovered->Lines.empty());
    EXPECT_EQ(recovered->Lines[0].rfind(c.expectLine, 0), 0u) << recovered->Lines[0];
    const auto after = test::FolderSnapshot(tmp.Path());
    if (c.commit) {
      // Finished: the new files stay (b as far as it got), no backup is left.
      EXPECT_EQ(after.at("a.dll"), "new a");
      EXPECT_EQ(after.at("new.txt"), "new n");
      for (const auto& [name, bytes] : after) EXPECT_EQ(name.find(".undo"), std::string::npos) << name;
    } else {
      EXPECT_EQ(after, before);  // every old file back, the added file gone
    }
    EXPECT_FALSE(FileExists(journalPath));
    EXPECT_FALSE(RecoverInterruptedRun(journalPath)->Found);
  }
}

TEST(UndoJournal, AKillBetweenTheTwoFilesOfTheCommitFindsTheRewrite) {
  TempDir tmp;
  const std::string a = tmp.Path("a.dll"), journalPath = tmp.Path(kJournalName);
  test::WriteFile(a, "new a");
  test::WriteFile(a + ".undo", "old a");
  test::WriteFile(journalPath + ".new", "VEXL undo journal 1\ncommitted\nR " + a + "\n");
  const auto recovered = RecoverInterruptedRun(journalPath);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_TRUE(recovered->Committed);
  EXPECT_EQ(test::FolderSnapshot(tmp.Path()), (std::map<std::string, std::string>{{"a.dll", "new a"}}));
}

TEST(UndoJournal, AForeignOrDamagedJournalIsAnErrorAndStays) {
  for (const char* text : {"", "something else\nplacing\n", "VEXL undo journal 1\nhalf\n",
                           "VEXL undo journal 1\nplacing\nX what\n"}) {
    SCOPED_TRACE(text);
    TempDir tmp;
    const std::string journalPath = tmp.Path(kJournalName);
    test::WriteFile(journalPath, text);
    const auto recovered = RecoverInterruptedRun(journalPath);
    ASSERT_FALSE(recovered);
    EXPECT_NE(recovered.error().Message().find(journalPath), std::string::npos) << recovered.error().Message();
    EXPECT_TRUE(FileExists(journalPath));
  }
}

TEST(DeferredRecord, ReadOnlyFilesOnBothSides) {
  constexpr std::uint32_t kReadOnly = 0x01 | 0x20;
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing at set attributes" : "placed");
    TempDir tmp;
    const std::string target = tmp.Path("locked.cfg");
    test::WriteFile(target, "old, read-only");
    ASSERT_TRUE(SetPathAttributes(target, kReadOnly));
    {
      TQXSetupStruct record(Content(target, "new, read-only too"), target, kReadOnly, kAge, {}, {},
                            fail ? FailAt(PlaceStep::SetAttributes) : PlaceFault{});
      EXPECT_EQ(record.Place(), !fail) << record.ErrorText();
      if (!fail) record.Commit();
    }
    EXPECT_EQ(test::FolderSnapshot(tmp.Path()),
              (std::map<std::string, std::string>{{"locked.cfg", fail ? "old, read-only" : "new, read-only too"}}));
    ASSERT_TRUE(SetPathAttributes(target, kArchive).ok());
  }
}

// A journal that names one target twice (two records for one file, as a
// run before one-entry-per-target could write): the recovery puts the
// original back once and the second line finds nothing more to do.
TEST(UndoJournal, ATargetListedTwiceIsRestoredToItsOriginal) {
  TempDir tmp;
  const std::string a = tmp.Path("a.dll"), journalPath = tmp.Path(kJournalName);
  test::WriteFile(a, "first new");
  test::WriteFile(a + ".undo", "original");
  test::WriteFile(journalPath, "VEXL undo journal 1\nplacing\nR " + a + "\nR " + a + "\n");
  const auto recovered = RecoverInterruptedRun(journalPath);
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->Lines, std::vector<std::string>{"restored " + a});
  EXPECT_EQ(test::FolderSnapshot(tmp.Path()), (std::map<std::string, std::string>{{"a.dll", "original"}}));
}
