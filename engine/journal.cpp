/*
 * Records every path a run is about to write in an undo journal file in the install folder, and
 * lets the next run undo or finish an interrupted one. TQXSetupStruct places one deferred file: it
 * makes the folders, closes the programs holding the target, renames an existing target to its
 * backup name, writes the content, then sets age and attributes; Restore reverses this and Release
 * drops the backup once the run is committed. UndoJournal writes lines tagged R (replaced), N
 * (new), O (kept original) and S (staging), either rewriting the whole file through a ".new" copy
 * or appending after it has begun. With a trust store, every line carries a seal and the store
 * holds a run mark naming the run and its state. RecoverInterruptedRun reads the journal back and
 * rolls the run back while it was placing, or releases backups once it was committed.
 */
#include "journal.h"

#include <cstring>

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/pathinfo.h"
#include "vexl/sha256.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

// The first header marks an unsealed journal; the second marks a sealed one, whose next line is
// the run prefix followed by the run's hex id.
constexpr char kJournalHeader1[] = "VEXL undo journal 1";
constexpr char kJournalHeader2[] = "VEXL undo journal 2";
constexpr char kRunPrefix[] = "run ";
// The state line: a journal left in "placing" is rolled back by the recovery, while one left in
// "committed" only has its backups released.
constexpr char kPlacing[] = "placing";
constexpr char kCommitted[] = "committed";

// Only "\r\n" pairs are replaced, so "a\r\nb" becomes "a b"; a lone "\n" or "\r" stays.
std::string OneLine(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Returns "?" for a value outside the enumeration.
const char* PlaceStepName(PlaceStep step) {
  switch (step) {
    case PlaceStep::CreateFolder: return "create folder";
    case PlaceStep::ClosePrograms: return "close programs";
    case PlaceStep::SetAside: return "set aside";
    case PlaceStep::Write: return "write";
    case PlaceStep::SetAge: return "set age";
    case PlaceStep::SetAttributes: return "set attributes";
  }
  return "?";
}

// ---- The deferred record ---------------------------------------------------------

TQXSetupStruct::TQXSetupStruct(std::unique_ptr<StagedContent> content, std::string fileName, std::uint32_t attr,
                               std::uint32_t age, std::function<void(const std::string&)> onClosed,
                               ProgramCloser closer, PlaceFault fault, std::string base)
    : FData(std::move(content)), FFileName(std::move(fileName)), FAttr(attr), FAge(age),
      FOnClosed(std::move(onClosed)), FCloser(std::move(closer)), FFault(std::move(fault)), FBase(std::move(base)) {
  // Without content, an empty one bounded by kBoundarySize and drawing on no budget stands in, so
  // FData is never null.
  if (!FData) FData = std::make_unique<StagedContent>(FFileName, kBoundarySize, nullptr, FBase);
}

// Destroying an uncommitted record that touched its target puts the old file back.
TQXSetupStruct::~TQXSetupStruct() { (void)Release(); }

// Runs once. It returns true only when a committed record's backup could not be deleted even after
// closing its holders; an uncommitted record is restored instead and returns false.
bool TQXSetupStruct::Release() {
  if (FReleased) return false;
  FReleased = true;
  if (!FCommitted) {
    if (FTouched) (void)Restore();
    return false;
  }
  // A kept original stays: it is the product's to give back.
  if (!FBackedUp || !FOriginal.empty()) return false;
  // One more try after the closer has had a chance to close whatever holds the backup.
  if (DeleteFileBelow(FBase, BackupName()).failed() && FCloser) {
    FCloser(BackupName());
    (void)DeleteFileBelow(FBase, BackupName());
  }
  return PathPresent(BackupName());
}

// Always returns false, so that Place can end with "return Fail(e)".
bool TQXSetupStruct::Fail(const Error& e) {
  FErrorText = OneLine(e.Message());
  FData->Clear();  // a record is placed once: its staging file goes now
  return false;
}

// A second call does nothing and reports the first call's outcome. Before each step the fault hook
// may inject an error, which lets tests fail the placement at any chosen step.
bool TQXSetupStruct::Place() {
  if (FPlaced) return FWritten;
  FPlaced = true;
  const auto step = [this](PlaceStep s) { return FFault ? FFault(s, FFileName) : Error::Ok(); };

  if (Error e = step(PlaceStep::CreateFolder); !e.ok()) return Fail(e);
  if (Error e = CreateFoldersBelow(FBase, ExtractFilePath(FFileName)); !e.ok()) return Fail(e);

  if (Error e = step(PlaceStep::ClosePrograms); !e.ok()) return Fail(e);
  if (FCloser) {
    const std::string program = FCloser(FFileName);
    if (FOnClosed) FOnClosed(program);
  }

  // The backups of an interrupted run were put back or released by the
  // recovery before this run began: a file of the backup's name now is
  // nobody's backup of this run (another record's, a file of the user's)
  // and is never deleted or renamed here.
  const std::string backup = BackupName();
  if (Error e = step(PlaceStep::SetAside); !e.ok()) return Fail(e);
  // Only a missing target or a plain file can be placed over; anything else is refused before
  // anything is touched.
  const PathKind target = KindBelow(FBase, FFileName);
  if (target != PathKind::Missing && target != PathKind::File)
    return Fail(Error::Fail("cannot place " + FFileName + ": it is " + PathKindName(target)));
  if (target == PathKind::File) {
    // An existing file under the backup name would be overwritten or later deleted as if it were
    // this run's backup, so the placement is refused.
    if (const PathKind kind = KindBelow(FBase, backup); kind != PathKind::Missing)
      return Fail(Error::Fail("cannot set " + FFileName + " aside as " + backup + ": " +
                              (kind == PathKind::File ? std::string("a file of that name is there, which this run did not make")
                                                      : std::string(PathKindName(kind)) + " of that name is there")));
    // A kept original may lie in another folder than its target, so that folder is made first.
    if (!FOriginal.empty())
      if (Error e = CreateFoldersBelow(FBase, ExtractFilePath(backup)); e.failed()) return Fail(e);
    if (Error e = RenameFileBelow(FBase, FFileName, backup); e.failed())
      return Fail(e.Context("cannot set " + FFileName + " aside"));
    // Set only after the rename succeeded, so Restore renames back only a backup that really
    // exists.
    FBackedUp = true;
  }
  // Set before the write, because a failed write may already have changed the target; Restore then
  // deletes it and brings the backup back.
  FTouched = true;

  if (Error e = step(PlaceStep::Write); !e.ok()) return Fail(e);
  if (Error e = FData->PlaceAt(FFileName); !e.ok()) return Fail(e);
  if (Error e = step(PlaceStep::SetAge); !e.ok()) return Fail(e);
  // An age of 0 keeps the time the write gave the file.
  if (FAge != 0 && !SetPathAge(FFileName, FAge)) return Fail(Error::System("cannot set the time of " + FFileName));
  if (Error e = step(PlaceStep::SetAttributes); !e.ok()) return Fail(e);
  if (!SetPathAttributes(FFileName, FAttr)) return Fail(Error::System("cannot set the attributes of " + FFileName));
  FWritten = true;
  return true;
}

// Deletes the new target and renames the backup back. If either step fails, the flags stay set and
// the error names the target.
Error TQXSetupStruct::Restore() {
  if (!FTouched) return Error::Ok();
  if (Error e = DeleteFileBelow(FBase, FFileName); e.failed())
    return e.Context("cannot put the old file of " + FFileName + " back");
  if (FBackedUp) {
    if (Error e = RenameFileBelow(FBase, BackupName(), FFileName); e.failed())
      return e.Context("cannot put the old file of " + FFileName + " back");
    FBackedUp = false;
  }
  FTouched = false;
  FWritten = false;
  return Error::Ok();
}

// ---- The journal -----------------------------------------------------------------

UndoJournal::UndoJournal(std::string path, std::string installDir, TTrustStore* store)
    : FPath(std::move(path)), FInstallDir(std::move(installDir)), FStore(store) {
  // With no install folder given, the journal's own folder is used.
  if (FInstallDir.empty()) FInstallDir = ExtractFilePath(FPath);
}

bool UndoJournal::Begun() const {
  std::lock_guard lock(FLock);
  return FBegun;
}

// For example, "R C:\app\a.dll", or "O target|original" for a kept original.
std::string UndoJournal::Text(const Line& line) const {
  std::string text = std::string(1, line.Kind) + " " + line.Path;
  if (line.Kind == 'O') text += "|" + line.Original;
  return text;
}

// A sealed line is "text<TAB>seal", where the seal covers the key, the folder key, the run id and
// the text. Unsealed journals write the text alone.
std::string UndoJournal::Sealed(const std::string& text) const {
  return FKey.empty() ? text : text + "\t" + JournalSeal(FKey, FFolderKey, FRun, text);
}

// The whole journal is written to "<path>.new"; the old journal is then deleted and the copy
// renamed over it. Only the ".new" copy exists in between, and the recovery falls back on it.
Error UndoJournal::Write(bool committed) {
  std::string text;
  if (FKey.empty()) {
    text = std::string(kJournalHeader1) + "\n";
  } else {
    text = std::string(kJournalHeader2) + "\n" + kRunPrefix + FRun + "\n";
  }
  text += Sealed(committed ? kCommitted : kPlacing) + "\n";
  for (const Line& line : FLines) text += Sealed(Text(line)) + "\n";
  const std::string next = FPath + ".new";
  // A leftover copy from an earlier attempt is removed first, so the new copy holds only this
  // text.
  if (Error e = DeleteFileBelow(FInstallDir, next); e.failed()) return e.Context("writing the undo journal");
  FileStream file;
  Error e = CreateNewFileBelow(FInstallDir, next, file);
  if (e.ok()) e = file.Write(text.data(), text.size());
  file.Close();
  if (e.failed()) {
    (void)DeleteFileBelow(FInstallDir, next);
    return e.Context("writing the undo journal");
  }
  (void)SetPathAttributes(next, faHidden | faArchive);
  // Between these two only the rewrite exists, and the recovery reads it.
  if (Error d = DeleteFileBelow(FInstallDir, FPath); d.failed()) return d.Context("replacing the undo journal");
  if (Error r = RenameFileBelow(FInstallDir, next, FPath); r.failed()) return r.Context("writing the undo journal");
  // Only administrators may change it, whatever the folder allows (a
  // courtesy where the system keeps no access lists: its seals decide).
  if (FStore) (void)ProtectFile(FPath);
  return Error::Ok();
}

// Acts only once and only with a store. If no key or run id can be had, the journal is written
// unsealed rather than failing the run. 16 random bytes give a 32-digit hex run id.
Error UndoJournal::Seal(const char* state) {
  if (!FStore || !FKey.empty()) return Error::Ok();
  // An administrator's run seals its journal; where no key can be had, it
  // is written as earlier installers wrote it.
  Expected<std::string> key = FStore->Key(true);
  Expected<std::string> run = RandomBytes(16);
  if (!key || !run) return Error::Ok();
  FKey = *key;
  FRun = ToHex(run->data(), run->size());
  FFolderKey = FolderKey(FInstallDir);
  // The mark first: a journal is never there without it.
  if (Error e = FStore->SetRunMark(FFolderKey, FRun + " " + state); e.failed()) {
    // Without a mark, a sealed journal would be judged a foreign run, so the key is dropped and
    // nothing gets sealed.
    FKey.clear();
    return e.Context("beginning the undo journal");
  }
  return Error::Ok();
}

// The first full write of a journal records the "placing" state together with whatever lines
// FLines holds by then.
Error UndoJournal::Begin() {
  if (FBegun) return Error::Ok();
  if (Error e = CreateFolders(FInstallDir); e.failed()) return e.Context("beginning the undo journal");
  if (Error e = Seal(kPlacing); e.failed()) return e;
  if (Error e = Write(false); e.failed()) return e;
  FBegun = true;
  return Error::Ok();
}

// Line breaks, tabs and "|" are refused, because the recovery splits lines on newlines, splits off
// the seal at the last tab, and splits an O line at "|".
Error UndoJournal::Append(const std::vector<Line>& lines) {
  for (const Line& line : lines)
    if ((line.Path + line.Original).find_first_of("\r\n\t|") != std::string::npos)
      return Error::Fail("cannot journal the target \"" + line.Path + "\": its name holds a line break, tab or \"|\"");
  std::lock_guard lock(FLock);
  if (!FBegun) {
    // The first lines reach the file through Begin's full write; if Begin fails, they are taken
    // back out of FLines.
    FLines.insert(FLines.end(), lines.begin(), lines.end());
    if (Error e = Begin(); e.failed()) {
      FLines.resize(FLines.size() - lines.size());
      return e;
    }
    return Error::Ok();
  }
  // Appended: a run of many new files writes each line once. A line cut
  // short by a kill names no target (the recovery reads whole lines only).
  std::string text;
  for (const Line& line : lines) text += Sealed(Text(line)) + "\n";
  FileStream file;
  Error e = file.Open(FPath, FileMode::ReadWrite, false);
  if (e.ok()) e = file.Seek(file.Size());
  if (e.ok()) e = file.Write(text.data(), text.size());
  // FLines grows only once the bytes are written, so a later full rewrite matches what is on disk.
  if (e.ok()) FLines.insert(FLines.end(), lines.begin(), lines.end());
  return e.Context("writing the undo journal");
}

// A missing existing flag counts as true: Add({a, b}, {false}) gives "N a" and "R b".
Error UndoJournal::Add(const std::vector<std::string>& targets, const std::vector<bool>& existing) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < targets.size(); ++i)
    lines.push_back({(i < existing.size() ? existing[i] : true) ? 'R' : 'N', targets[i], {}});
  return Append(lines);
}

Error UndoJournal::AddKept(const std::string& target, const std::string& original) {
  return Append({{'O', target, original}});
}

Error UndoJournal::AddStaging(const std::string& staging) { return Append({{'S', staging, {}}}); }

// Commit leaves the state line committed and the lines unchanged; once the mark is updated too, a
// recovery only releases backups.
Error UndoJournal::Commit() {
  std::lock_guard lock(FLock);
  // The file first: a kill between the two leaves a committed journal of
  // the marked run, which the recovery finishes.
  if (Error e = Write(true); e.failed()) return e;
  if (!FKey.empty())
    if (Error e = FStore->SetRunMark(FFolderKey, FRun + " " + kCommitted); e.failed())
      return e.Context("committing the undo journal");
  return Error::Ok();
}

// Replaces all lines with R lines for the backups that are still left and writes them as
// committed, so the next recovery only tries again to release those backups. It seals with a fresh
// run when this journal has no key yet.
Error UndoJournal::KeepBackups(const std::vector<std::string>& targets) {
  std::lock_guard lock(FLock);
  std::vector<Line> kept;
  for (const std::string& t : targets) kept.push_back({'R', t, {}});
  FLines = std::move(kept);
  if (Error e = Seal(kCommitted); e.failed()) return e;
  if (Error e = Write(true); e.failed()) return e;
  FBegun = true;
  if (!FKey.empty())
    if (Error e = FStore->SetRunMark(FFolderKey, FRun + " " + kCommitted); e.failed()) return e;
  return Error::Ok();
}

// Removes both files and the run mark and resets the state, so the same object can begin a new
// journal.
Error UndoJournal::End() {
  std::lock_guard lock(FLock);
  if (Error e = DeleteFileBelow(FInstallDir, FPath + ".new"); e.failed()) return e.Context("ending the undo journal");
  if (Error e = DeleteFileBelow(FInstallDir, FPath); e.failed()) return e.Context("ending the undo journal");
  if (!FKey.empty()) FStore->ClearRunMark(FFolderKey);
  FBegun = false;
  FLines.clear();
  FKey.clear();
  FRun.clear();
  return Error::Ok();
}

// ---- The recovery ------------------------------------------------------------------

namespace {

struct TJournalLine {
  char Kind;
  std::string Path, Original;
  // Raw is the line exactly as read, seal included.
  bool Sealed;  // its seal holds (always, for a journal believed whole)
  std::string Raw;
};

struct TReadJournal {
  bool Committed = false;
  // Starts out trusted; the first reason for doubt is kept in Why.
  bool Trusted = true;
  std::string Why;
  std::string Run;
  std::vector<TJournalLine> Lines;
};

// Text after the last newline is dropped, so a line cut short by a kill is never read.
Expected<TReadJournal> ReadJournal(const std::string& source, const std::string& text, const TRecoveryOptions& o,
                                   const std::string& installDir) {
  const auto damaged = [&](const std::string& why) {
    return Error::Fail("cannot recover an interrupted run: " + source + " " + why);
  };
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  TReadJournal read;
  std::size_t first = 1;
  std::string key, folderKey;
  bool sealed = false;
  if (!lines.empty() && lines[0] == kJournalHeader2) {
    sealed = true;
    // A sealed journal must carry its run line before the state line.
    if (lines.size() < 2 || lines[1].rfind(kRunPrefix, 0) != 0) return damaged("is not an undo journal");
    read.Run = lines[1].substr(std::strlen(kRunPrefix));
    first = 2;
  } else if (lines.empty() || lines[0] != kJournalHeader1) {
    return damaged("is not an undo journal");
  }
  // At least the state line must follow the header lines.
  if (lines.size() <= first) return damaged("is not an undo journal");
  // Splits "text<TAB>seal"; the seal checked against the key when there is one.
  const auto unseal = [&](const std::string& line, std::string& body) {
    if (!sealed) {
      body = line;
      return true;
    }
    const std::size_t tab = line.rfind('\t');
    body = tab == std::string::npos ? line : line.substr(0, tab);
    // A line with no tab, or a read with no key, never counts as sealed.
    return tab != std::string::npos && !key.empty() && line.substr(tab + 1) == JournalSeal(key, folderKey, read.Run, body);
  };

  // A sealed journal is checked against the stored key and folder key. An unsealed one is believed
  // only where nobody but administrators can write it.
  if (o.Store) {
    if (sealed) {
      Expected<std::string> k = o.Store->Key(false);
      if (k) key = *k;
      folderKey = FolderKey(installDir);
    } else if (!o.Store->OnlyAdministratorsCanWrite(source)) {
      read.Trusted = false;
      read.Why = "it is not sealed, and others than administrators could have written it";
    }
  }
  std::string state;
  const bool stateSealed = unseal(lines[first], state);
  // Anything other than the two known states means the file is not a journal.
  if (state != kPlacing && state != kCommitted) return damaged("is not an undo journal");
  read.Committed = state == kCommitted;
  if (sealed && o.Store && read.Trusted) {
    const std::string mark = o.Store->RunMark(folderKey);
    if (!stateSealed) {
      read.Trusted = false;
      read.Why = "its seal does not match";
    } else if (mark != read.Run + " " + state && !(read.Committed && mark == read.Run + " " + kPlacing)) {
      read.Trusted = false;
      read.Why = "its run is not the one marked at work in the folder";
    }
  }
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    std::string body;
    const bool good = unseal(lines[i], body);
    // A line needs its kind letter, a space and at least one character of path.
    if (body.size() < 3 || std::string("RNOS").find(body[0]) == std::string::npos || body[1] != ' ')
      return damaged("has a malformed line \"" + body + "\"");
    // A line counts as sealed when its seal holds, when there is no store, or when the journal is
    // an unsealed one.
    TJournalLine line{body[0], body.substr(2), {}, good || !o.Store || !sealed, lines[i]};
    if (line.Kind == 'O') {
      const std::size_t bar = line.Path.find('|');
      if (bar == std::string::npos) return damaged("has a malformed line \"" + body + "\"");
      line.Original = line.Path.substr(bar + 1);
      line.Path.resize(bar);
    }
    if (!line.Sealed && read.Trusted) {
      read.Trusted = false;
      read.Why = "a line's seal does not match";
    }
    read.Lines.push_back(std::move(line));
  }
  return read;
}

// True when path lies below folder (which ends with its delimiter).
bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && SameText(path.substr(0, folder.size()), folder) &&
         path.find(std::string(kPathDelim == '\\' ? "\\..\\" : "/../")) == std::string::npos;
}

}  // namespace

// With no journal it only clears a stale mark. Otherwise it reads the journal and undoes or
// finishes each line. Backups that cannot yet be released are written to a fresh committed
// journal; when none are left, the journal and the mark are removed.
Expected<TRecovery> RecoverInterruptedRun(const std::string& path, const TRecoveryOptions& options) {
  TRecovery recovery;
  const std::string installDir = options.InstallDir.empty() ? ExtractFilePath(path) : options.InstallDir;
  // The ".new" copy is read only when the journal itself is missing, which happens only between
  // the delete and the rename in Write.
  const std::string source = FileExists(path) ? path : path + ".new";
  if (!FileExists(source)) {
    // A mark whose journal never came, or went before the mark: stale.
    if (options.Store && !options.Store->RunMark(FolderKey(installDir)).empty())
      options.Store->ClearRunMark(FolderKey(installDir));
    return recovery;
  }
  recovery.Found = true;
  Expected<std::string> text = ReadFileBytes(source);
  if (!text) return text.error().Context("recovering an interrupted run");
  Expected<TReadJournal> read = ReadJournal(source, *text, options, installDir);
  if (!read) {
    // A journal that cannot be read and that others than administrators
    // could have written is nobody's to believe: it is set aside, so that
    // it holds no run up, and the run goes on. One that only an
    // administrator's run could have written stays, with the error.
    if (!options.Store || options.Store->OnlyAdministratorsCanWrite(source)) return read.error();
    const std::string aside = path + kUnreadSuffix;
    if (Error e = DeleteFileBelow(installDir, aside); e.failed()) return read.error();
    if (Error e = RenameFileBelow(installDir, source, aside); e.failed()) return read.error();
    (void)DeleteFileBelow(installDir, path + ".new");
    options.Store->ClearRunMark(FolderKey(installDir));
    recovery.Trusted = false;
    recovery.Lines.push_back(read.error().Message() + "; it is not protected, so it was set aside as " + aside);
    return recovery;
  }
  recovery.Committed = read->Committed;
  recovery.Trusted = read->Trusted;
  if (!read->Trusted)
    recovery.Lines.push_back("the undo journal " + source + " is not protected (" + read->Why +
                             "): only what lies in " + installDir + " is recovered");

  // Each action once more after the programs holding its file are closed.
  const auto retry = [&](const std::string& held, const std::function<Error()>& act) {
    Error e = act();
    if (e.failed() && options.Closer) {
      options.Closer(held);
      e = act();
    }
    return e;
  };
  const auto removeFile = [&](const std::string& p) { return retry(p, [&] { return DeleteFileBelow(installDir, p); }); };
  std::vector<std::string> backupsLeft;
  for (const TJournalLine& line : read->Lines) {
    const std::string& target = line.Path;
    // An untrusted journal may point anywhere, so only paths inside the install folder are acted
    // on.
    if (!read->Trusted && (!Inside(target, installDir) || (line.Kind == 'O' && !Inside(line.Original, installDir)))) {
      recovery.Lines.push_back("left alone: " + target + " (outside the install folder)");
      continue;
    }
    if (line.Kind == 'S') {
      // An S line removes its path only when the name ends in the staging suffix, so no other file
      // can be deleted through it.
      if (!EndsWith(target, kStagingSuffix)) continue;
      if (PathPresent(target) && removeFile(target).ok()) recovery.Lines.push_back("removed " + target);
      continue;
    }
    (void)removeFile(target + kStagingSuffix);
    // For an O line the backup is the kept original itself, wherever it was put.
    const std::string backup = line.Kind == 'O' ? line.Original : target + kUndoSuffix;
    if (read->Committed) {
      // Past the commit a kept original stays the product's; a backup goes.
      if (line.Kind != 'R' || !PathPresent(backup)) continue;
      if (Error e = removeFile(backup); e.failed()) {
        backupsLeft.push_back(target);
        recovery.Lines.push_back("cannot release " + backup + " yet: " + e.Message());
        continue;
      }
      recovery.Lines.push_back("released " + backup);
    } else if (KindBelow(installDir, backup) == PathKind::File) {
      if (Error e = removeFile(target); e.failed()) return e.Context("cannot put the old file of " + target + " back");
      if (Error e = retry(backup, [&] { return RenameFileBelow(installDir, backup, target); }); e.failed())
        return e.Context("cannot put the old file of " + target + " back");
      recovery.Lines.push_back("restored " + target);
    } else if (line.Kind == 'N' && KindBelow(installDir, target) == PathKind::File) {
      if (Error e = removeFile(target); e.failed()) return e.Context("cannot delete " + target + ", which the run had added");
      recovery.Lines.push_back("removed " + target);
    }
  }
  // Backups that are still held are written to a fresh journal, which is sealed only when this one
  // was trusted, and the mark is kept for the next run.
  if (!backupsLeft.empty()) {
    // Kept for the next run: the journal names these backups alone.
    UndoJournal rest(path, installDir, read->Trusted ? options.Store : nullptr);
    if (Error e = rest.KeepBackups(backupsLeft); e.failed()) return e;
    return recovery;
  }
  if (Error e = DeleteFileBelow(installDir, path + ".new"); e.failed()) return e.Context("ending the undo journal");
  if (Error e = DeleteFileBelow(installDir, path); e.failed()) return e.Context("ending the undo journal");
  if (options.Store) options.Store->ClearRunMark(FolderKey(installDir));
  return recovery;
}

}  // namespace vexl::engine
