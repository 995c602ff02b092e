/*
 * Builds and runs the ordered steps that complete an install. PlanCompletion turns a
 * TCompletionInput into steps: service stops, the journal's begin, one Place per replacement and
 * per registration, the commit, the system steps, obsolete deletions and service starts. ApplyPlan
 * runs them in order through Run. A failure before CommitJournal stops the run and undoes the
 * steps back to and including the failed one; after the commit, failures are only reported.
 * Afterwards the records are released: leftover backups are listed in the journal, or the journal
 * is ended, or files the run added are discarded.
 */
#include "plan.h"

#include "localpath.h"
#include "placed.h"
#include "vexl/text.h"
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
  // Reached only for a value outside the enum.
  return "?";
}

namespace {

// The members after undoable start as zero, empty or false.
TPlanStep Step(StepKind kind, std::string subject = {}, std::size_t record = 0, bool undoable = false) {
  TPlanStep step{kind, std::move(subject), record, undoable, 0, {}, {}, false};
  return step;
}

}  // namespace

std::vector<TPlanStep> PlanCompletion(const TCompletionInput& input) {
  std::vector<TPlanStep> plan;
  // Nothing is planned for a cancelled or failed run, nor when nothing was received, unless
  // RegisterAgain asks for registration anyway.
  if (input.Cancelled || input.Failed || (input.Received == 0 && !input.RegisterAgain)) return plan;
  // Services are stopped only when files are replaced, in reverse order; the starts at the end go
  // in forward order. Each stop is undoable: Undo restarts it.
  if (!input.Replacements.empty())
    for (auto it = input.Services.rbegin(); it != input.Services.rend(); ++it)
      plan.push_back(Step(StepKind::StopService, *it, 0, true));
  plan.push_back(Step(StepKind::BeginJournal));
  std::size_t record = 0;
  // One counter runs across both lists. With two replacements and one registration, the records
  // are 0, 1 and 2, which must match the order of the records vector given to ApplyPlan.
  for (const std::string& target : input.Replacements) plan.push_back(Step(StepKind::Place, target, record++, true));
  for (const std::string& target : input.Registration) plan.push_back(Step(StepKind::Place, target, record++, true));
  // The commit follows every Place, so a failure of any later step no longer undoes the placed
  // files.
  plan.push_back(Step(StepKind::CommitJournal));
  if (!input.Uninstaller.empty()) plan.push_back(Step(StepKind::MarkRunAsAdmin, input.Uninstaller));
  plan.push_back(Step(StepKind::WriteUninstallEntry));
  plan.back().InstallSize = input.InstallSize;
  plan.push_back(Step(StepKind::WriteRegistryValues));
  plan.push_back(Step(StepKind::CreateShortcuts));
  plan.push_back(Step(StepKind::RegisterServices));
  for (std::size_t i = 0; i < input.Obsolete.size(); ++i) {
    TPlanStep step = Step(StepKind::DeleteObsolete, input.Obsolete[i]);
    // ObsoleteEntries pairs with Obsolete by index; a path without an entry keeps a default
    // Placed.
    if (i < input.ObsoleteEntries.size()) step.Placed = input.ObsoleteEntries[i];
    step.Base = input.InstallDir;
    // A record that is not trusted must name the content of each file it deletes.
    step.NeedContent = !input.RecordTrusted;
    plan.push_back(std::move(step));
  }
  for (const std::string& name : input.Services) plan.push_back(Step(StepKind::StartService, name));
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
      // Records without an Original go to Add, together with whether their target exists now.
      // Records whose user file was set aside are journalled separately with AddKept.
      for (const auto& r : records) {
        if (!r->Original().empty()) continue;
        targets.push_back(r->FileName());
        existing.push_back(FileExists(r->FileName()));
      }
      if (Error e = journal.Add(targets, existing); e.failed()) return e;
      // The user's own files, set aside as the product's originals.
      for (const auto& r : records)
        if (!r->Original().empty())
          if (Error e = journal.AddKept(r->FileName(), r->Original()); e.failed()) return e;
      return Error::Ok();
    }
    case StepKind::Place: {
      // An index past the records fails the step instead of reading beyond the vector.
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
      // The uninstaller's checks: only a regular file, reached through no
      // link, whose content is still the one placed.
      const std::string base =
          step.Base.size() < step.Subject.size() && SameText(step.Subject.substr(0, step.Base.size()), step.Base)
              ? step.Base
              : std::string();
      const auto close = [&](const std::string& path) { system.CloseProgramOf(path); };
      // The user's own file that the product kept comes back in its place.
      const TRemovalOutcome out = !step.Placed.Original.empty()
                                      ? RestoreOriginal(step.Subject, base, step.Placed, step.Base, close)
                                      : RemoveOwnedFile(step.Subject, base, step.Placed, close, step.NeedContent);
      switch (out.Outcome) {
        // Deleted and Missing both succeed. A Deleted outcome's Why, such as a note that an
        // original was not put back, is not passed on.
        case RemovalOutcome::Deleted:
        case RemovalOutcome::Missing: return Error::Ok();
        case RemovalOutcome::Changed: return Error::Fail(step.Subject + " changed since it was installed, left alone");
        case RemovalOutcome::Refused: return Error::Fail(step.Subject + " left alone: " + out.Why);
        case RemovalOutcome::Held: return Error::Fail("cannot delete " + step.Subject + ": " + out.Why);
      }
      return Error::Ok();
    }
    case StepKind::StartService: return system.StartService(step.Subject);
  }
  return Error::Fail("unknown step");
}

// Only StopService (restarted) and Place (its record restored) have an undo. A Place whose index
// is past the records counts as undone.
Error Undo(const TPlanStep& step, std::vector<std::unique_ptr<TQXSetupStruct>>& records, TSystemSteps& system) {
  switch (step.Kind) {
    case StepKind::StopService: return system.StartService(step.Subject);
    case StepKind::Place: return step.Record < records.size() ? records[step.Record]->Restore() : Error::Ok();
    default: return Error::Ok();
  }
}

}  // namespace

std::vector<std::string> DiscardAdded(const std::vector<std::string>& added, UndoJournal& journal) {
  std::vector<std::string> errors;
  // Added files are deleted newest first, each below the journal's install folder. The journal is
  // ended only when every deletion succeeded and it had begun.
  for (auto it = added.rbegin(); it != added.rend(); ++it)
    if (Error e = DeleteFileBelow(journal.InstallDir(), *it); e.failed())
      errors.push_back("cannot delete " + *it + ", which the run had added: " + e.Message());
  if (errors.empty() && journal.Begun())
    if (Error e = journal.End(); !e.ok()) errors.push_back(e.Message());
  return errors;
}

TApplyResult ApplyPlan(const std::vector<TPlanStep>& plan, std::vector<std::unique_ptr<TQXSetupStruct>>& records,
                       UndoJournal& journal, TSystemSteps& system, const StepReport& report,
                       const std::vector<std::string>& added) {
  TApplyResult result;
  bool committed = false;
  // A value of plan.size() means that no step failed.
  std::size_t failed = plan.size();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Error e = Run(plan[i], records, journal, system);
    if (report) report(plan[i], e, false);
    if (e.ok()) {
      if (plan[i].Kind == StepKind::CommitJournal) committed = true;
      continue;
    }
    // After the commit, a failure leaves failed unchanged, so the run still counts as completed.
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
    // Records are committed only when no step failed before the commit.
    for (auto& r : records) r->Commit();
  }
  // Releases: committed records drop their backups; one that cannot go yet
  // stays listed in the journal, for the next run to delete.
  std::vector<std::string> backupsLeft;
  for (auto& r : records)
    if (r->Release()) backupsLeft.push_back(r->FileName());
  records.clear();
  // After a failure whose undo went cleanly, the added files go and the journal ends; no leftover
  // backup is recorded.
  if (!result.Completed && result.UndoErrors.empty()) {
    result.UndoErrors = DiscardAdded(added, journal);
    return result;
  }
  // Also after a journal that could not begin: a half-written one goes.
  if (result.UndoErrors.empty()) {
    if (!backupsLeft.empty()) {
      for (const std::string& t : backupsLeft)
        result.Warnings.push_back("cannot delete the backup of " + t + " yet: the next run deletes it");
      if (Error e = journal.KeepBackups(backupsLeft); !e.ok()) result.UndoErrors.push_back(e.Message());
    } else if (Error e = journal.End(); !e.ok()) {
      result.UndoErrors.push_back(e.Message());
    }
  }
  return result;
}

}  // namespace vexl::engine
