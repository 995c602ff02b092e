#include "journal.h"

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/stream.h"

namespace vexl::engine {
namespace {

constexpr char kJournalHeader[] = "VEXL undo journal 1";
constexpr char kPlacing[] = "placing";
constexpr char kCommitted[] = "committed";

std::string OneLine(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
  return text;
}

}  // namespace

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

TQXSetupStruct::TQXSetupStruct(std::unique_ptr<StagedContent> content, std::string fileName, std::uint32_t attr,
                               std::uint32_t age, std::function<void(const std::string&)> onClosed,
                               ProgramCloser closer, PlaceFault fault)
    : FData(std::move(content)), FFileName(std::move(fileName)), FAttr(attr), FAge(age),
      FOnClosed(std::move(onClosed)), FCloser(std::move(closer)), FFault(std::move(fault)) {
  if (!FData) FData = std::make_unique<StagedContent>(FFileName);
}

TQXSetupStruct::~TQXSetupStruct() {
  if (FCommitted) {
    if (FBackedUp) ForceDelete(BackupName());
  } else if (FTouched) {
    (void)Restore();
  }
}

bool TQXSetupStruct::Fail(const Error& e) {
  FErrorText = OneLine(e.Message());
  FData->Clear();  // a record is placed once: its staging file goes now
  return false;
}

bool TQXSetupStruct::Place() {
  if (FPlaced) return FWritten;
  FPlaced = true;
  const auto step = [this](PlaceStep s) { return FFault ? FFault(s, FFileName) : Error::Ok(); };

  if (Error e = step(PlaceStep::CreateFolder); !e.ok()) return Fail(e);
  if (Error e = CreateFolders(ExtractFilePath(FFileName)); !e.ok()) return Fail(e);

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
  if (FileExists(FFileName)) {
    if (DirectoryExists(backup))
      return Fail(Error::Fail("cannot set " + FFileName + " aside as " + backup + ": a folder of that name is there"));
    if (FileExists(backup))
      return Fail(Error::Fail("cannot set " + FFileName + " aside as " + backup +
                              ": a file of that name is there, which this run did not make"));
    if (!RenamePath(FFileName, backup, false))
      return Fail(Error::System("cannot set " + FFileName + " aside as " + backup));
    FBackedUp = true;
  }
  FTouched = true;

  if (Error e = step(PlaceStep::Write); !e.ok()) return Fail(e);
  if (Error e = FData->PlaceAt(FFileName); !e.ok()) return Fail(e);
  if (Error e = step(PlaceStep::SetAge); !e.ok()) return Fail(e);
  if (FAge != 0 && !SetPathAge(FFileName, FAge)) return Fail(Error::System("cannot set the time of " + FFileName));
  if (Error e = step(PlaceStep::SetAttributes); !e.ok()) return Fail(e);
  if (!SetPathAttributes(FFileName, FAttr)) return Fail(Error::System("cannot set the attributes of " + FFileName));
  FWritten = true;
  return true;
}

Error TQXSetupStruct::Restore() {
  if (!FTouched) return Error::Ok();
  if (!ForceDelete(FFileName)) return Error::System("cannot delete " + FFileName + " to put its old file back");
  if (FBackedUp) {
    if (!RenamePath(BackupName(), FFileName, false))
      return Error::System("cannot rename " + BackupName() + " back to " + FFileName);
    FBackedUp = false;
  }
  FTouched = false;
  FWritten = false;
  return Error::Ok();
}

Error UndoJournal::Write(bool committed) {
  std::string text = std::string(kJournalHeader) + "\n" + (committed ? kCommitted : kPlacing) + "\n";
  for (std::size_t i = 0; i < FTargets.size(); ++i) text += (FExisting[i] ? "R " : "N ") + FTargets[i] + "\n";
  const std::string next = FPath + ".new";
  if (Error e = WriteFileBytes(next, text); !e.ok()) {
    (void)DeletePath(next);
    return e.Context("writing the undo journal");
  }
  (void)SetPathAttributes(next, faHidden | faArchive);
  // Between these two only the rewrite exists, and the recovery reads it.
  if (!ForceDelete(FPath)) return Error::Fail("cannot replace the undo journal " + FPath);
  if (Error e = RenamePath(next, FPath, false); e.failed()) return e.Context("writing the undo journal");
  return Error::Ok();
}

Error UndoJournal::Add(const std::vector<std::string>& targets, const std::vector<bool>& existing) {
  for (const std::string& t : targets)
    if (t.find_first_of("\r\n") != std::string::npos)
      return Error::Fail("cannot journal the target \"" + t + "\": its name holds a line break");
  std::string lines;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool existed = i < existing.size() ? existing[i] : true;
    FTargets.push_back(targets[i]);
    FExisting.push_back(existed);
    lines += (existed ? "R " : "N ") + targets[i] + "\n";
  }
  if (!FBegun) {
    if (Error e = Write(false); e.failed()) return e;
    FBegun = true;
    return Error::Ok();
  }
  // Appended: a run of many new files writes each line once. A line cut
  // short by a kill names no target (the recovery reads whole lines only).
  FileStream file;
  Error e = file.Open(FPath, FileMode::ReadWrite, false);
  if (e.ok()) e = file.Seek(file.Size());
  if (e.ok()) e = file.Write(lines.data(), lines.size());
  return e.Context("writing the undo journal");
}

Error UndoJournal::Commit() { return Write(true); }

Error UndoJournal::End() {
  if (!ForceDelete(FPath + ".new") || !ForceDelete(FPath))
    return Error::System("cannot delete the undo journal " + FPath);
  FBegun = false;
  FTargets.clear();
  FExisting.clear();
  return Error::Ok();
}

Expected<TRecovery> RecoverInterruptedRun(const std::string& path) {
  TRecovery recovery;
  const std::string source = FileExists(path) ? path : path + ".new";
  if (!FileExists(source)) return recovery;
  recovery.Found = true;
  Expected<std::string> text = ReadFileBytes(source);
  if (!text) return text.error().Context("recovering an interrupted run");
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text->find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text->substr(from, at - from));
  if (lines.size() < 2 || lines[0] != kJournalHeader || (lines[1] != kPlacing && lines[1] != kCommitted))
    return Error::Fail("cannot recover an interrupted run: " + source + " is not an undo journal");
  recovery.Committed = lines[1] == kCommitted;

  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < 3 || (line[0] != 'R' && line[0] != 'N') || line[1] != ' ')
      return Error::Fail("cannot recover an interrupted run: " + source + " has a malformed line \"" + line + "\"");
    const std::string target = line.substr(2), backup = target + kUndoSuffix;
    ForceDelete(target + kStagingSuffix);
    if (recovery.Committed) {
      if (FileExists(backup)) {
        if (!ForceDelete(backup)) return Error::System("cannot delete the backup " + backup);
        recovery.Lines.push_back("released " + backup);
      }
    } else if (FileExists(backup)) {
      if (!ForceDelete(target)) return Error::System("cannot delete " + target + " to put its old file back");
      if (!RenamePath(backup, target, false)) return Error::System("cannot rename " + backup + " back to " + target);
      recovery.Lines.push_back("restored " + target);
    } else if (line[0] == 'N' && FileExists(target)) {
      if (!ForceDelete(target)) return Error::System("cannot delete " + target + ", which the run had added");
      recovery.Lines.push_back("removed " + target);
    }
  }
  if (!ForceDelete(path + ".new") || !ForceDelete(path))
    return Error::System("cannot delete the undo journal " + path);
  return recovery;
}

}  // namespace vexl::engine
