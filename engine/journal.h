// Deferred placement and its undo journal. A download whose target exists
// is not written at once: it waits as a deferred record until every
// download has arrived. Then each record sets the old file aside as
// target + ".undo" and puts the new content in place; if any record (or a
// later step before the commit) fails, every record puts its old file back.
//
//   record:   Held ──Place──> Placed ──Commit──> (release deletes .undo)
//               │               │
//               │               └──Restore──> Restored (old file back, no .undo)
//               └──Place fails after touching the target──> Failed ──Restore──> Restored
//
// Whatever step fails, the old content is kept: a record that is released
// without having been committed restores itself, and a record never
// deletes a backup whose target it could not put back.
//
// A run that is killed while placing leaves its journal file behind: the
// list of its targets and whether the run had passed its commit. The next
// run reads it first (RecoverInterruptedRun): before the commit every target
// gets its old file back, after it the leftover backups are deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "staging.h"
#include "vexl/error.h"

namespace vexl::engine {

inline constexpr char kUndoSuffix[] = ".undo";
inline constexpr char kJournalName[] = "Setup.journal";

// The steps of a placement, in order.
enum class PlaceStep { CreateFolder, ClosePrograms, SetAside, Write, SetAge, SetAttributes };
const char* PlaceStepName(PlaceStep step);

// Closes the programs that hold a file; returns the program to start again
// after the run (empty when none). The Windows side plugs in here.
using ProgramCloser = std::function<std::string(const std::string& path)>;
// Consulted before each step; a failure makes that step fail as the system
// would (tests fail each step in turn with it).
using PlaceFault = std::function<Error(PlaceStep step, const std::string& target)>;

class TQXSetupStruct {
 public:
  // content: what to write (moved in); fileName: the full local target;
  // attr, age: attributes and DOS date-time for the written file (age 0:
  // the time of writing stays); onClosed
  // receives what the closer returned (also an empty text).
  TQXSetupStruct(std::unique_ptr<StagedContent> content, std::string fileName, std::uint32_t attr,
                 std::uint32_t age, std::function<void(const std::string&)> onClosed = {},
                 ProgramCloser closer = {}, PlaceFault fault = {});
  // Release: a committed record deletes its backup; a record that touched
  // its target and was not committed restores it first.
  ~TQXSetupStruct();
  TQXSetupStruct(const TQXSetupStruct&) = delete;
  TQXSetupStruct& operator=(const TQXSetupStruct&) = delete;

  // Puts the content in place (once); true when it was written and dated.
  bool Place();
  // Undoes whatever Place did to the target: the written or partial file
  // is deleted and the backup renamed back. Fails (keeping the backup) only
  // when the target cannot be deleted or the backup not renamed.
  Error Restore();
  // The replacement is final: release deletes the backup.
  void Commit() { FCommitted = true; }

  bool Written() const { return FWritten; }
  // Why Place failed, on one line; empty otherwise.
  const std::string& ErrorText() const { return FErrorText; }
  const std::string& FileName() const { return FFileName; }
  std::string BackupName() const { return FFileName + kUndoSuffix; }

 private:
  bool Fail(const Error& e);

  std::unique_ptr<StagedContent> FData;
  std::string FFileName;
  std::uint32_t FAttr, FAge;
  std::function<void(const std::string&)> FOnClosed;
  ProgramCloser FCloser;
  PlaceFault FFault;
  bool FPlaced = false;     // Place has run
  bool FTouched = false;    // the target may differ from the old file
  bool FBackedUp = false;   // the old file is the backup
  bool FWritten = false;
  bool FCommitted = false;
  std::string FErrorText;
};

// The journal file of one run: every file the run adds or replaces is
// listed before it is touched, so that a run killed at any point is undone
// by the next (or, past its commit, finished).
//
//   VEXL undo journal 1
//   placing                 or "committed" once the run has passed its commit
//   N C:\App\new.dll        a file the run adds (no file of that name before)
//   R C:\App\app.exe        a file the run replaces (its old file as ".undo")
class UndoJournal {
 public:
  explicit UndoJournal(std::string path) : FPath(std::move(path)) {}
  const std::string& Path() const { return FPath; }
  // True once the journal file has been written.
  bool Begun() const { return FBegun; }
  // Lists targets before the first of them is touched (the journal is begun
  // with the first call); existing says which had an old file then.
  Error Add(const std::vector<std::string>& targets, const std::vector<bool>& existing);
  // The point of no return.
  Error Commit();
  // Nothing is left to undo: the journal goes.
  Error End();

 private:
  Error Write(bool committed);
  std::vector<std::string> FTargets;
  std::vector<bool> FExisting;
  std::string FPath;
  bool FBegun = false;
};

// What the recovery of an interrupted run did, one line per file.
struct TRecovery {
  bool Found = false;       // a journal was there
  bool Committed = false;   // it had passed its commit: finished, not rolled back
  std::vector<std::string> Lines;
};
// Reads the journal at path (or its unfinished rewrite) and finishes or
// rolls back that run; an error when a target cannot be put back (the
// journal then stays for the next attempt). A run that had passed its
// commit may have been killed before its registration was done: Committed
// tells the next run to register the product again.
Expected<TRecovery> RecoverInterruptedRun(const std::string& path);

}  // namespace vexl::engine
