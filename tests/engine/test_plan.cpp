// The plan of the completion as data, and its run over real files with the
// system's steps recorded: every step before the commit failing in turn
// leaves the old product byte for byte, with the services started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "journal.h"
#include "plan.h"
#include "testutil.h"
#include "vexl/fileutil.h"

using namespace vexl;
using namespace vexl::engine;
using vexl::test::TempDir;

namespace {

std::vector<std::string> Described(const std::vector<TPlanStep>& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan) out.push_back(Describe(s));
  return out;
}

// The system's steps as a log; one of them can be made to fail.
class RecordingSystem final : public TSystemSteps {
 public:
  std::vector<std::string> Log;
  std::string FailOn;

  Error StopService(const std::string& n) override { return Note("stop service " + n); }
  Error StartService(const std::string& n) override { return Note("start service " + n); }
  Error MarkRunAsAdmin(const std::string& p) override { return Note("mark run as administrator " + p); }
  Error WriteUninstallEntry(std::int64_t size) override {
    EntrySize = size;
    return Note("write uninstall entry");
  }
  Error WriteRegistryValues() override { return Note("write registry values"); }
  Error CreateShortcuts() override { return Note("create shortcuts"); }
  Error RegisterServices() override { return Note("register services"); }
  std::int64_t EntrySize = -1;
  void CloseProgramOf(const std::string& p) override { Log.push_back("close program of " + p); }

 private:
  Error Note(const std::string& what) {
    Log.push_back(what);
    return what == FailOn ? Error::Fail("injected failure: " + what) : Error::Ok();
  }
};

constexpr std::uint32_t kAge = 0x5A8B6000;

}  // namespace

TEST(CompletionPlan, StepsAndTheirOrder) {
  TCompletionInput update;
  update.Received = 3;
  update.Replacements = {"D\\a.exe", "D\\b.dll"};
  update.Registration = {"D\\Uninstall.xml", "D\\Uninstall.exe"};
  update.Uninstaller = "D\\Uninstall.exe";
  update.Services = {"First", "Second"};
  update.Obsolete = {"D\\old.dll"};
  update.InstallSize = 10000;
  EXPECT_EQ(Described(PlanCompletion(update)),
            (std::vector<std::string>{
                "stop service Second", "stop service First",  // last to first, before anything is placed
                "begin journal", "place D\\a.exe", "place D\\b.dll", "place D\\Uninstall.xml",
                "place D\\Uninstall.exe", "commit journal",
                // The files and the record make a run that stands: registration follows the commit.
                "mark run as administrator D\\Uninstall.exe", "write uninstall entry", "write registry values",
                "create shortcuts", "register services", "delete D\\old.dll", "start service First",
                "start service Second"}));
  const auto plan = PlanCompletion(update);
  EXPECT_EQ(plan[3].Record, 0u);
  EXPECT_EQ(plan[6].Record, 3u);
  EXPECT_TRUE(plan[0].Undoable);
  EXPECT_TRUE(plan[3].Undoable);
  EXPECT_FALSE(plan[2].Undoable);  // begin journal
  EXPECT_FALSE(plan[7].Undoable);  // commit journal
  EXPECT_EQ(plan[9].InstallSize, 10000);
  for (std::size_t k = 8; k < plan.size(); ++k) EXPECT_FALSE(plan[k].Undoable) << Describe(plan[k]);

  // A first install replaces nothing: no service is stopped.
  TCompletionInput first = update;
  first.Replacements.clear();
  first.Obsolete.clear();
  first.Uninstaller.clear();
  EXPECT_EQ(Described(PlanCompletion(first)),
            (std::vector<std::string>{"begin journal", "place D\\Uninstall.xml", "place D\\Uninstall.exe",
                                      "commit journal", "write uninstall entry", "write registry values",
                                      "create shortcuts", "register services", "start service First",
                                      "start service Second"}));

  // Nothing arrived, but the product is not registered (no record, or a
  // killed run had not finished): the record and the registration only.
  TCompletionInput again = first;
  again.Received = 0;
  again.RegisterAgain = true;
  EXPECT_EQ(Described(PlanCompletion(again)), Described(PlanCompletion(first)));

  struct Case {
    const char* name;
    std::size_t received;
    bool failed, cancelled;
  } nothing[] = {{"nothing received", 0, false, false},
                 {"a download failed", 3, true, false},
                 {"cancelled", 3, false, true}};
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.name);
    TCompletionInput in = update;
    in.Received = c.received;
    in.Failed = c.failed;
    in.Cancelled = c.cancelled;
    EXPECT_TRUE(PlanCompletion(in).empty());
  }
}

TEST(CompletionPlan, EachStepBeforeTheCommitFailingLeavesTheOldProduct) {
  // Five files replaced, a new record; each step that can fail fails in turn.
  TCompletionInput input;
  input.Received = 5;
  input.Services = {"Svc"};
  for (const char* name : {"1.dat", "2.dat", "3.dat", "4.dat", "5.dat"}) input.Replacements.push_back(name);
  input.Registration = {"Uninstall.xml"};
  const std::vector<TPlanStep> shape = PlanCompletion(input);

  std::vector<std::string> failing;
  for (const auto& s : shape) {
    if (s.Kind == StepKind::CommitJournal) break;
    if (s.Kind != StepKind::BeginJournal) failing.push_back(Describe(s));
  }
  // A registration step after the commit fails: only a warning.
  failing.push_back("create shortcuts");
  failing.push_back("none");
  for (const std::string& failStep : failing) {
    SCOPED_TRACE(failStep);
    TempDir tmp;
    const std::string dir = tmp.Path() + kPathDelim;
    for (int i = 1; i <= 5; ++i) test::WriteFile(dir + std::to_string(i) + ".dat", test::Pattern(100 + i, i));
    test::WriteFile(dir + "old.dll", "obsolete");
    const auto before = test::FolderSnapshot(tmp.Path());

    TCompletionInput real = input;
    std::vector<std::unique_ptr<TQXSetupStruct>> records;
    for (auto& target : real.Replacements) target = dir + target;
    for (auto& target : real.Registration) target = dir + target;
    real.Obsolete = {dir + "old.dll"};
    // A placement fails for real: a folder stands where its backup goes, or
    // where the new file goes.
    for (const auto& t : real.Replacements)
      if ("place " + t.substr(dir.size()) == failStep) std::filesystem::create_directories(test::FsPath(t + ".undo"));
    if (failStep == "place Uninstall.xml") std::filesystem::create_directories(test::FsPath(real.Registration[0]));
    for (const auto& t : real.Replacements) {
      auto content = std::make_unique<StagedContent>(t, 64);
      const std::string bytes = "new " + t;
      ASSERT_TRUE(content->Write(bytes.data(), bytes.size()));
      records.push_back(std::make_unique<TQXSetupStruct>(std::move(content), t, 0x20, kAge));
    }
    records.push_back(std::make_unique<TQXSetupStruct>(nullptr, real.Registration[0], 0x20, kAge));

    RecordingSystem system;
    system.FailOn = failStep;
    UndoJournal journal(dir + kJournalName);
    std::vector<std::string> undone;
    const auto plan = PlanCompletion(real);
    const TApplyResult result = ApplyPlan(plan, records, journal, system,
                                          [&](const TPlanStep& s, const Error& e, bool undo) {
                                            if (undo) undone.push_back(Describe(s));
                                          });
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(result.UndoErrors.empty());
    EXPECT_FALSE(FileExists(dir + kJournalName));
    auto after = test::FolderSnapshot(tmp.Path());
    if (failStep == "none" || failStep == "create shortcuts") {
      EXPECT_TRUE(result.Completed) << result.Failure;
      EXPECT_EQ(after.size(), 6u);  // five new files and the record; old.dll deleted
      EXPECT_EQ(after.at("3.dat"), "new " + dir + "3.dat");
      EXPECT_EQ(after.count("old.dll"), 0u);
      EXPECT_EQ(system.Log.back(), "start service Svc");
      for (const auto& line : system.Log) EXPECT_NE(line.rfind("undo ", 0), 0u) << line;
      continue;
    }
    EXPECT_FALSE(result.Completed);
    const std::string realStep = failStep.rfind("place ", 0) == 0 ? "place " + dir + failStep.substr(6) : failStep;
    EXPECT_EQ(result.Failure.rfind(realStep + ": ", 0), 0u) << result.Failure;
    EXPECT_EQ(after, before);  // byte for byte, no ".undo", no new record, old.dll kept
    // Undone from the failed step back to the first, the service started again last.
    ASSERT_FALSE(undone.empty());
    EXPECT_EQ(undone.back(), "stop service Svc");
    EXPECT_EQ(system.Log.back(), "start service Svc");
    EXPECT_EQ(std::count(system.Log.begin(), system.Log.end(), "start service Svc"), 1);
    for (const auto& line : system.Log) EXPECT_EQ(line.find("close program of"), std::string::npos) << line;
    // No registration step runs before the files are in place.
    for (const auto& line : system.Log)
      EXPECT_TRUE(line.rfind("write ", 0) != 0 && line != "create shortcuts" && line != "register services") << line;
  }
}

TEST(CompletionPlan, StepsAfterTheCommitAreReportedAndTheRunGoesOn) {
  TempDir tmp;
  const std::string dir = tmp.Path() + kPathDelim;
  test::WriteFile(dir + "a.dat", "old");
  test::WriteFile(dir + "gone.dll", "obsolete");
  TCompletionInput input;
  input.Received = 1;
  input.Replacements = {dir + "a.dat"};
  input.Services = {"Svc", "Other"};
  input.Obsolete = {dir + "gone.dll", dir + "never-there.dll"};
  std::vector<std::unique_ptr<TQXSetupStruct>> records;
  auto content = std::make_unique<StagedContent>(dir + "a.dat");
  ASSERT_TRUE(content->Write("new", 3));
  records.push_back(std::make_unique<TQXSetupStruct>(std::move(content), dir + "a.dat", 0x20, kAge));
  RecordingSystem system;
  system.FailOn = "start service Svc";
  UndoJournal journal(dir + kJournalName);
  std::vector<std::string> failed;
  const TApplyResult result =
      ApplyPlan(PlanCompletion(input), records, journal, system, [&](const TPlanStep& s, const Error& e, bool) {
        if (!e.ok()) failed.push_back(Describe(s));
      });
  EXPECT_TRUE(result.Completed) << result.Failure;
  EXPECT_EQ(failed, std::vector<std::string>{"start service Svc"});
  EXPECT_EQ(system.Log.back(), "start service Other");
  EXPECT_EQ(test::FolderSnapshot(tmp.Path()), (std::map<std::string, std::string>{{"a.dat", "new"}}));
  // A file that goes at the first try closes no program.
  EXPECT_EQ(std::find(system.Log.begin(), system.Log.end(), "close program of " + dir + "gone.dll"), system.Log.end());
}
