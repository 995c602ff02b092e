// The plan of the completion of an install: what is stopped, placed,
// registered, deleted and started, in what order, each step before the
// commit with the step that undoes it. The plan is data: built from what
// the download phase brought and checked as a list without touching the
// machine; ApplyPlan then runs it over the deferred records, the undo
// journal and the system's steps.
//
//   stop services (last to first)        undo: start it again
//   begin journal
//   place each deferred record           undo: restore it
//   place Uninstall.xml, Uninstall.exe   undo: restore it
//   commit journal                       ── the point of no return ──
//   mark the uninstaller to run as administrator
//   uninstall entry
//   registry values
//   shortcuts
//   new services
//   delete obsolete files
//   start services (first to last)
//
// A step before the commit that fails undoes itself and every step before
// it, from the last to the first, and the files the run wrote before the
// plan go too; the old product is then as it was. The files in place and
// the uninstall record written make a run that stands: a registration step
// after the commit that fails (a shortcut that cannot be made, a value that
// cannot be written, a service slow to register) is reported as a warning
// and the plan goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "journal.h"
#include "record.h"
#include "vexl/error.h"

namespace vexl::engine {

enum class StepKind {
  StopService,
  BeginJournal,
  Place,
  CommitJournal,
  MarkRunAsAdmin,
  WriteUninstallEntry,
  WriteRegistryValues,
  CreateShortcuts,
  RegisterServices,
  DeleteObsolete,
  StartService,
};

struct TPlanStep {
  StepKind Kind;
  std::string Subject;           // service, target or obsolete file
  std::size_t Record = 0;        // Place: index of the deferred record
  bool Undoable = false;         // has an undo step (every step before the commit but the journal's)
  std::int64_t InstallSize = 0;  // WriteUninstallEntry: the product's size in bytes
  TPlacedFile Placed;            // DeleteObsolete: the file as it was placed
  std::string Base;              // DeleteObsolete: the folder below which no link may lie
  bool NeedContent = false;      // DeleteObsolete: the record is not protected: no file without its content

  friend bool operator==(const TPlanStep&, const TPlanStep&) = default;
};
// "place C:\App\a.dll", "stop service Svc", ... for logs and tests.
std::string Describe(const TPlanStep& step);

// What the download phase brought and what the product asks for.
struct TCompletionInput {
  std::size_t Received = 0;               // files received
  bool Failed = false;                    // a download failed for good
  bool Cancelled = false;
  std::vector<std::string> Replacements;  // targets of the deferred records of product files, in list order
  std::vector<std::string> Registration;  // targets of the records of Uninstall.xml and Uninstall.exe
  std::string Uninstaller;                // the uninstaller to mark to run as administrator, or empty
  std::vector<std::string> Services;      // service names, in the product's order
  std::vector<std::string> Obsolete;      // local paths of obsolete files
  std::vector<TPlacedFile> ObsoleteEntries;  // each as it was placed (when known), in the same order
  std::string InstallDir;                 // below it no link may lie on the way to an obsolete file
  std::int64_t InstallSize = 0;           // bytes of the product, for its uninstall entry
  bool RegisterAgain = false;             // register even when nothing arrived (the product is not registered)
  bool RecordTrusted = true;              // the previous record may be believed (trust.h)
};

// The steps; none when the run was cancelled or a download failed, nor
// when nothing arrived and the product need not be registered again.
std::vector<TPlanStep> PlanCompletion(const TCompletionInput& input);

// What the system adds to a run: services, processes, registration. The
// Windows side implements it; the native build has none of these. The
// registration steps come after the commit: a step that fails is reported
// and the run goes on, so they have no undo; the undo of a stopped service
// is starting it again.
class TSystemSteps {
 public:
  virtual ~TSystemSteps() = default;
  virtual Error StopService(const std::string& name) = 0;
  virtual Error StartService(const std::string& name) = 0;
  virtual Error MarkRunAsAdmin(const std::string& path) = 0;
  virtual Error WriteUninstallEntry(std::int64_t installSize) = 0;
  virtual Error WriteRegistryValues() = 0;
  virtual Error CreateShortcuts() = 0;
  virtual Error RegisterServices() = 0;
  // Closes the programs that hold a file (before it is deleted).
  virtual void CloseProgramOf(const std::string& path) = 0;
};

// A system without services, registry or shortcuts.
class TNoSystemSteps final : public TSystemSteps {
 public:
  Error StopService(const std::string&) override { return Error::Ok(); }
  Error StartService(const std::string&) override { return Error::Ok(); }
  Error MarkRunAsAdmin(const std::string&) override { return Error::Ok(); }
  Error WriteUninstallEntry(std::int64_t) override { return Error::Ok(); }
  Error WriteRegistryValues() override { return Error::Ok(); }
  Error CreateShortcuts() override { return Error::Ok(); }
  Error RegisterServices() override { return Error::Ok(); }
  void CloseProgramOf(const std::string&) override {}
};

struct TApplyResult {
  bool Completed = false;            // every step before the commit succeeded
  std::string Failure;               // the step that failed and why
  std::vector<std::string> UndoErrors;  // undo steps that failed (the journal then stays)
  std::vector<std::string> Warnings;    // backups left for the next run to delete
};

// Reports each step as it ends: done (ok), failed (the error), or undone
// (undo true).
using StepReport = std::function<void(const TPlanStep& step, const Error& result, bool undo)>;

// Runs the plan. records are the deferred records the Place steps name;
// they are committed and released on success, restored and released on a
// failure, when also the files in added (what the run wrote before the
// plan, each listed in the journal) are deleted; the journal ends once
// nothing is left to undo.
TApplyResult ApplyPlan(const std::vector<TPlanStep>& plan, std::vector<std::unique_ptr<TQXSetupStruct>>& records,
                       UndoJournal& journal, TSystemSteps& system, const StepReport& report = {},
                       const std::vector<std::string>& added = {});

// Deletes the files a run wrote before its plan (each listed in the
// journal) and ends the journal: a run that failed or was cancelled
// leaves no file of its own. What cannot be deleted keeps the journal, so
// that the next run's recovery tries again; its errors are returned.
std::vector<std::string> DiscardAdded(const std::vector<std::string>& added, UndoJournal& journal);

}  // namespace vexl::engine
