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
#include <mutex>
#include <string>
#include <vector>

#include "staging.h"
#include "trust.h"
#include "vexl/error.h"

namespace vexl::engine {

inline constexpr char kUndoSuffix[] = ".undo";
inline constexpr char kJournalName[] = "Setup.journal";
// A journal that could not be read, set aside (see RecoverInterruptedRun).
inline constexpr char kUnreadSuffix[] = ".unread";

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
                 ProgramCloser closer = {}, PlaceFault fault = {}, std::string base = {});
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
  // The old file is the user's own: it is set aside as original (kept past
  // the commit, for the uninstall to put back) instead of as ".undo".
  void KeepOriginalAs(std::string original) { FOriginal = std::move(original); }
  const std::string& Original() const { return FOriginal; }
  // Releases the record now (as its destruction would): a committed record
  // deletes its backup, one that touched its target and was not committed
  // restores it. True when a backup of a committed record is still there.
  bool Release();

  bool Written() const { return FWritten; }
  // Why Place failed, on one line; empty otherwise.
  const std::string& ErrorText() const { return FErrorText; }
  const std::string& FileName() const { return FFileName; }
  // Where the old file is set aside: target + ".undo", or the original.
  std::string BackupName() const { return FOriginal.empty() ? FFileName + kUndoSuffix : FOriginal; }

 private:
  bool Fail(const Error& e);

  std::unique_ptr<StagedContent> FData;
  std::string FFileName;
  std::uint32_t FAttr, FAge;
  std::function<void(const std::string&)> FOnClosed;
  ProgramCloser FCloser;
  PlaceFault FFault;
  std::string FBase;
  std::string FOriginal;
  bool FReleased = false;
  bool FPlaced = false;     // Place has run
  bool FTouched = false;    // the target may differ from the old file
  bool FBackedUp = false;   // the old file is the backup
  bool FWritten = false;
  bool FCommitted = false;
  std::string FErrorText;
};

// The journal file of one run: every file the run adds or replaces, and
// every staging file it makes, is listed before it is touched, so that a
// run killed at any point is undone by the next (or, past its commit,
// finished).
//
//   VEXL undo journal 2
//   run 5f0c...e1                 the run's id (random)
//   placing<TAB>SEAL              or "committed" once the run has passed its commit
//   N C:\App\new.dll<TAB>SEAL     a file the run adds (no file of that name before)
//   R C:\App\app.exe<TAB>SEAL     a file the run replaces (its old file as ".undo")
//   O C:\App\doc.txt|C:\App\Setup.originals\doc.txt<TAB>SEAL
//                                 a file the run replaces whose old file is the
//                                 user's own, kept as the product's original
//   S C:\App\lib.bin.!is<TAB>SEAL a staging file of a download
//
// Each line is sealed with the machine's key (trust.h), bound to the
// install folder and the run; the run at work is marked in the trust store.
// Without a store (the native build) or a key, the journal is written
// without seals in the form of earlier installers ("VEXL undo journal 1",
// no run line, no seals), which is read as before.
class UndoJournal {
 public:
  // installDir: the folder the journal lies in, below which every path is
  // reached without following links; store: where the key and the run's
  // mark are kept (none: unsealed).
  explicit UndoJournal(std::string path, std::string installDir = {}, TTrustStore* store = nullptr);
  const std::string& Path() const { return FPath; }
  const std::string& InstallDir() const { return FInstallDir; }
  // True once the journal file has been written.
  bool Begun() const;
  // Lists targets before the first of them is touched (the journal is begun
  // with the first call); existing says which had an old file then.
  Error Add(const std::vector<std::string>& targets, const std::vector<bool>& existing);
  // Lists a target whose old file goes to original (the user's own file,
  // kept for the product's uninstall) instead of its ".undo".
  Error AddKept(const std::string& target, const std::string& original);
  // Lists a staging file before it is made; safe from any thread.
  Error AddStaging(const std::string& staging);
  // The point of no return.
  Error Commit();
  // Nothing is left to undo: the journal goes.
  Error End();
  // Past the commit, only these backups are left (they could not be
  // deleted): the journal keeps them alone, for the next run to delete.
  Error KeepBackups(const std::vector<std::string>& targets);

 private:
  struct Line {
    char Kind;
    std::string Path, Original;
  };
  Error Seal(const char* state);
  Error Begin();
  Error Append(const std::vector<Line>& lines);
  Error Write(bool committed);
  std::string Text(const Line& line) const;
  std::string Sealed(const std::string& text) const;

  mutable std::mutex FLock;
  std::vector<Line> FLines;
  std::string FPath, FInstallDir, FFolderKey;
  TTrustStore* FStore;
  std::string FKey, FRun;  // empty: unsealed
  bool FBegun = false;
};

// What the recovery of an interrupted run did, one line per file.
struct TRecovery {
  bool Found = false;       // a journal was there
  bool Committed = false;   // it had passed its commit: finished, not rolled back
  bool Trusted = true;      // its seals and mark held: it acted outside the folder too
  std::vector<std::string> Lines;
};

struct TRecoveryOptions {
  // The install folder the journal lies in (empty: the journal's folder).
  std::string InstallDir;
  // The key and the marks; none: the native build, where every journal is
  // believed.
  TTrustStore* Store = nullptr;
  // Closes the programs that hold a file that cannot be deleted or
  // renamed, before one more try.
  ProgramCloser Closer;
};

// Reads the journal at path (or its unfinished rewrite) and finishes or
// rolls back that run; an error when a target cannot be put back (the
// journal then stays for the next attempt). A backup that cannot be deleted
// past the commit stays listed in the journal, for the next run. A run that
// had passed its commit may have been killed before its registration was
// done: Committed tells the next run to register the product again. A
// journal that is not sealed by an administrator's run (or whose run is not
// the one marked at work) acts only on what lies in the install folder,
// and its first line says so; one that cannot even be read is set aside as
// path + ".unread" (unless only administrators could have written it: then
// it stays, and the error says why).
Expected<TRecovery> RecoverInterruptedRun(const std::string& path, const TRecoveryOptions& options = {});

}  // namespace vexl::engine
