#include "plan.h"

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl::engine {

std::string Describe(const TPlanStep& step) {
  switch (step.Kind) {
    case StepKind::StopService: return "stop service " + step.Subject;
    case StepKind::BeginJournal: return "begin journal";
    case StepKind::Place: return "place " + step.Subject;
    case StepKind::MarkRunAsAdmin: return "mark run as administrator " + step.Subject;
    case StepKind::WriteUninstallEntry: return "write uninstall entry";
    case StepKind::WriteRegistryValues: return "write registry values";
    case StepKind::CreateShortcuts: return "create shortcuts";
    case StepKind::RegisterServices: return "register services";
    case StepKind::CommitJournal: return "commit journal";
    case StepKind::DeleteObsolete: return "delete " + step.Subject;
    case StepKind::StartService: return "start service " + step.Subject;
  }
  return "?";
}

std::vector<TPlanStep> PlanCompletion(const TCompletionInput& input) {
  std::vector<TPlanStep> plan;
  if (input.Cancelled || input.Failed || input.Received == 0) return plan;
  if (!input.Replacements.empty())
    for (auto it = input.Services.rbegin(); it != input.Services.rend(); ++it)
      plan.push_back({StepKind::StopService, *it, 0, true});
  plan.push_back({StepKind::BeginJournal, {}, 0, false});
  std::size_t record = 0;
  for (const std::string& target : input.Replacements) plan.push_back({StepKind::Place, target, record++, true});
  for (const std::string& target : input.Registration) plan.push_back({StepKind::Place, target, record++, true});
  if (!input.Uninstaller.empty()) plan.push_back({StepKind::MarkRunAsAdmin, input.Uninstaller, 0, true});
  plan.push_back({StepKind::WriteUninstallEntry, {}, 0, true, input.InstallSize});
  plan.push_back({StepKind::WriteRegistryValues, {}, 0, true});
  plan.push_back({StepKind::CreateShortcuts, {}, 0, true});
  plan.push_back({StepKind::RegisterServices, {}, 0, true});
  plan.push_back({StepKind::CommitJournal, {}, 0, false});
  for (const std::string& path : input.Obsolete) plan.push_back({StepKind::DeleteObsolete, path, 0, false});
  for (const std::string& name : input.Services) plan.push_back({StepKind::StartService, name, 0, false});
  return plan;
}

namespace {

Error Run(const TPlanStep& step, std::vector<std::unique_ptr<TQXSetupStruct>>& records, UndoJournal& journal,
          TSystemSteps& system) {
  switch (step.Kind) {
    case StepKind::StopService: return system.StopService(step.Subject);
    case StepKind::BeginJournal: {
      std::vector<std::string> targets;
      std::vector<bool> existing;
      for (const auto& r : records) {
        targets.push_back(r->FileName());
        existing.push_back(FileExists(r->FileName()));
      }
      return journal.Begin(targets, existing);
    }
    case StepKind::Place: {
      if (step.Record >= records.size())
        return Error::Fail("cannot place " + step.Subject + ": the plan names no such record");
      TQXSetupStruct& record = *records[step.Record];
      if (record.Place()) return Error::Ok();
      return Error::Fail(record.ErrorText().empty() ? "cannot place " + record.FileName() : record.ErrorText());
    }
    case StepKind::MarkRunAsAdmin: return system.MarkRunAsAdmin(step.Subject);
    case StepKind::WriteUninstallEntry: return system.WriteUninstallEntry(step.InstallSize);
    case StepKind::WriteRegistryValues: return system.WriteRegistryValues();
    case StepKind::CreateShortcuts: return system.CreateShortcuts();
    case StepKind::RegisterServices: return system.RegisterServices();
    case StepKind::CommitJournal: return journal.Commit();
    case StepKind::DeleteObsolete: {
      if (!FileExists(step.Subject)) return Error::Ok();
      system.CloseProgramOf(step.Subject);
      if (!ForceDelete(step.Subject)) return Error::System("cannot delete " + step.Subject);
      return Error::Ok();
    }
    case StepKind::StartService: return system.StartService(step.Subject);
  }
  return Error::Fail("unknown step");
}

Error Undo(const TPlanStep& step, std::vector<std::unique_ptr<TQXSetupStruct>>& records, TSystemSteps& system) {
  switch (step.Kind) {
    case StepKind::StopService: return system.StartService(step.Subject);
    case StepKind::Place: return step.Record < records.size() ? records[step.Record]->Restore() : Error::Ok();
    case StepKind::MarkRunAsAdmin: return system.UndoMarkRunAsAdmin(step.Subject);
    case StepKind::WriteUninstallEntry: return system.UndoUninstallEntry();
    case StepKind::WriteRegistryValues: return system.UndoRegistryValues();
    case StepKind::CreateShortcuts: return system.UndoShortcuts();
    case StepKind::RegisterServices: return system.UndoRegisterServices();
    default: return Error::Ok();
  }
}

}  // namespace

TApplyResult ApplyPlan(const std::vector<TPlanStep>& plan, std::vector<std::unique_ptr<TQXSetupStruct>>& records,
                       UndoJournal& journal, TSystemSteps& system, const StepReport& report) {
  TApplyResult result;
  bool committed = false;
  std::size_t failed = plan.size();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Error e = Run(plan[i], records, journal, system);
    if (report) report(plan[i], e, false);
    if (e.ok()) {
      if (plan[i].Kind == StepKind::CommitJournal) committed = true;
      continue;
    }
    if (committed) continue;  // past the point of no return: report and go on
    failed = i;
    result.Failure = Describe(plan[i]) + ": " + e.Message();
    break;
  }

  if (failed < plan.size()) {
    // The failed step may have done half of its work: it is undone too.
    for (std::size_t j = failed + 1; j-- > 0;) {
      if (!plan[j].Undoable) continue;
      const Error e = Undo(plan[j], records, system);
      if (report) report(plan[j], e, true);
      if (!e.ok()) result.UndoErrors.push_back(Describe(plan[j]) + ": " + e.Message());
    }
  } else {
    result.Completed = true;
    for (auto& r : records) r->Commit();
  }
  records.clear();  // releases: committed records drop their backups
  // Also after a journal that could not begin: a half-written one goes.
  if (result.UndoErrors.empty()) {
    if (Error e = journal.End(); !e.ok()) result.UndoErrors.push_back(e.Message());
  }
  return result;
}

}  // namespace vexl::engine
