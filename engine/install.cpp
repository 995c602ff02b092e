#include "install.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "filelist.h"
#include "localpath.h"
#include "placed.h"
#include "record.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

constexpr int kRetries = 5;
const std::string kRule(32, '=');

std::string RemoveAll(std::string text, const std::string& part) {
  if (part.empty()) return text;
  for (std::size_t at; (at = text.find(part)) != std::string::npos;) text.erase(at, part.size());
  return text;
}

// True when the file at path holds exactly these bytes.
bool HoldsBytes(const std::string& path, const std::string& bytes) {
  FileStream file;
  if (!file.Open(path, FileMode::Read, false) || file.Size() != std::int64_t(bytes.size())) return false;
  std::string have(bytes.size(), '\0');
  const Expected<std::size_t> n = file.Read(have.data(), have.size());
  return n && *n == have.size() && have == bytes;
}

std::unique_ptr<StagedContent> BytesFor(const std::string& target, const std::string& bytes, std::int64_t bound) {
  auto content = std::make_unique<StagedContent>(target, bound);
  if (!content->Write(bytes.data(), bytes.size())) return nullptr;
  return content;
}

}  // namespace

TInstallResult ExecuteSetup(const TInstallRequest& request, TInstallContext& context) {
  TInstallResult result;
  result.InstallSize = request.InstallSize;
  TNoSystemSteps none;
  TSystemSteps& system = context.System ? *context.System : none;
  const setup::TCaptionTable& captions = context.Captions;
  const auto line = [&](const std::string& text) {
    if (context.Line) context.Line(text);
  };
  const auto log = [&](const std::string& text) {
    if (context.Log) context.Log(text);
  };
  const auto proceed = [&] { return !context.Continue || context.Continue(); };
  const auto addRestart = [&](const std::string& program) {
    if (program.empty()) return;
    for (const std::string& p : result.RestartList)
      if (SameText(p, program)) return;
    result.RestartList.push_back(program);
  };
  const auto fail = [&](const std::string& why) {
    result.Failed = true;
    result.Failure = why;
    line(why);
  };
  // Declared before the records, which hold contents that draw on it.
  MemoryBudget memory(context.BoundarySize);
  std::vector<std::unique_ptr<TQXSetupStruct>> deferred;
  UndoJournal journal(request.InstallDir + kJournalName);
  std::vector<std::string> added;        // new files written in the download phase
  std::vector<TPlacedFile> placed;       // what this run places, as the record keeps it
  std::size_t current = 0;               // files found current on the server's word

  // Phase 1: download.
  if (context.Progress) context.Progress(0);
  int retries = 0;
  std::size_t i = 0;
  while (i < request.FileList.size() && proceed()) {
    const std::string& entry = request.FileList[i];
    const std::string local = ExpandPath(EntryLocalPath(entry), request.InstallDir);
    const std::string remote = EntryRemotePath(entry);
    if (context.Status) context.Status(captions["Download"] + ": " + remote);

    std::uint32_t age = GetPathAge(local), attr = 32;
    // A keyed run keeps a local file for what it is, not for its date.
    if (age != 0 && context.IsSigned && FileExists(local) && !context.IsSigned(remote, local)) {
      if (retries == 0)
        line(RemoveAll(local, request.InstallDir) + " is not the file the maker signed (its size or SHA-256 " +
             "differs): fetched again");
      age = 0;
    }
    auto content = std::make_unique<StagedContent>(local, context.BoundarySize, &memory);
    const TQXTransferState state = context.Download ? context.Download(remote, *content, age, attr) : tsFailed;
    switch (state) {
      case tsFailed:
      case tsError:
      case tsConnect:
        if (retries < kRetries) {
          ++retries;
        } else {
          retries = 0;
          result.Failed = true;
          ++i;
        }
        break;
      case tsSuccessed: {
        retries = 0;
        ++i;
        if (context.Verify) {
          Error e = context.Verify(remote, *content);
          if (e.ok()) e = content->Seek(0);
          if (!e.ok()) {
            line(captions["Download"] + ": " + remote + " [" + captions["Failed"] + "]");
            fail(e.Message());
            break;
          }
        }
        ++result.Received;
        result.InstallSize += content->Size();
        const bool existed = FileExists(local);
        Expected<std::string> digest = content->Digest();
        if (!digest) {
          fail(digest.error().Message());
          break;
        }
        placed.push_back({RecordPathOf(local, request.InstallDir), content->Size(), *digest, existed});
        if (existed || context.Verify) {
          // Replaces a file, or a checked run: waits for the completion,
          // however small.
          deferred.push_back(std::make_unique<TQXSetupStruct>(std::move(content), local, attr, age, addRestart,
                                                              context.Closer, context.Fault));
          break;
        }
        // Listed in the journal before it is written: a run killed now is
        // undone by the next.
        Error e = CreateFolders(ExtractFilePath(local));
        if (e.ok()) e = journal.Add({local}, {false});
        if (e.ok()) {
          added.push_back(local);
          e = content->PlaceAt(local);
        }
        if (!e.ok()) {
          fail(e.Message());
          break;
        }
        (void)SetPathAgeAndAttributes(local, age, attr);
        line(context.InstallCaption + ": " + RemoveAll(local, request.InstallDir) + " [" + captions["Successed"] + "]");
        break;
      }
      case tsCancel:
        retries = 0;
        ++i;
        ++current;
        result.InstallSize += std::int64_t(TQXPathInfo().Init(local).Size);
        break;
      default:
        retries = 0;
        ++i;
        result.Failed = true;
        break;
    }
    if (!proceed()) break;
    if (result.Failed) {
      if (result.Failure.empty()) {
        const std::string why = context.DownloadError ? context.DownloadError() : std::string();
        result.Failure = "cannot download " + remote + ": " + TransferStateName(state) + (why.empty() ? "" : ", " + why);
        line(captions["Download"] + ": " + remote + " [" + captions["Failed"] + "]");
        line(result.Failure);
      }
      break;
    }
    if (context.Progress) context.Progress(i);
  }
  // A run that fails or is cancelled before its plan: nothing of it stays,
  // the new files it wrote go and the deferred records go with deferred.
  const auto endBeforePlan = [&] {
    deferred.clear();
    for (const std::string& e : DiscardAdded(added, journal)) line(e);
    result.Cancelled = !proceed();
    if (result.Cancelled) return;  // no result line
    if (result.Received > 0) line(kRule);
    line(context.InstallCaption + captions.WordSpace + captions["Failed"] + "!");
  };
  if (!proceed() || result.Failed) {
    endBeforePlan();
    return result;
  }

  // Phase 2: completion. A product whose files are all current is
  // registered again when its folder holds no record, or when a killed run
  // had not finished its registration.
  TCompletionInput input;
  input.Received = result.Received;
  input.Services = context.Services;
  input.InstallSize = result.InstallSize;
  input.InstallDir = request.InstallDir;
  input.RegisterAgain = request.RegistrationPending || (!request.Registered && current > 0);
  for (const auto& r : deferred) input.Replacements.push_back(r->FileName());
  if (result.Received > 0 || input.RegisterAgain) {
    // What the installation owns from now on: what the previous one placed
    // and still has (obsolete files leave the list), with what this run
    // placed; a file keeps whether it was there before the product.
    TPlacedList list = context.SystemOwned;
    list.Present = true;
    std::unordered_set<std::string> replaced;  // paths in upper case: placed anew, or obsolete
    for (const TPlacedFile& p : placed) replaced.insert(UpperAscii(p.Path));
    for (const std::string& o : request.ObsoleteList) replaced.insert(UpperAscii(o));
    std::unordered_map<std::string, const TPlacedFile*> before;
    for (const TPlacedFile& owned : request.Owned) before.emplace(UpperAscii(owned.Path), &owned);
    for (const TPlacedFile& owned : request.Owned) {
      if (replaced.count(UpperAscii(owned.Path))) continue;
      const std::string path = LocalPathOf(owned.Path, request.InstallDir);
      if (!FileExists(path)) continue;
      TPlacedFile kept = owned;
      if (kept.Size < 0 || kept.SHA256.empty()) {
        // An earlier installer's record knew no content: as it is now.
        Expected<TPlacedFile> now = DescribeFile(path);
        if (!now) continue;
        kept.Size = now->Size;
        kept.SHA256 = now->SHA256;
      }
      list.Files.push_back(std::move(kept));
    }
    for (TPlacedFile p : placed) {
      if (const auto previous = before.find(UpperAscii(p.Path)); previous != before.end())
        p.Existed = previous->second->Existed;
      list.Files.push_back(std::move(p));
    }

    // The uninstall record and the uninstaller are placed like the product's
    // files, so that a failure puts the previous ones back too.
    const auto registration = [&](const std::string& path, const std::string& bytes) {
      auto content = BytesFor(path, bytes, context.BoundarySize);
      if (!content) {
        fail("cannot hold the content of " + path);
        return;
      }
      deferred.push_back(
          std::make_unique<TQXSetupStruct>(std::move(content), path, 32, 0, addRestart, context.Closer, context.Fault));
      input.Registration.push_back(path);
    };
    if (context.UninstallRecord) registration(request.InstallDir + kUninstallRecordName, context.UninstallRecord(list));
    const std::string uninstaller = request.InstallDir + kUninstallerName;
    if (!context.UninstallerImage.empty()) {
      // The same uninstaller again stays untouched.
      if (!HoldsBytes(uninstaller, context.UninstallerImage)) registration(uninstaller, context.UninstallerImage);
      input.Uninstaller = uninstaller;
    }
    if (result.Failed) {
      endBeforePlan();
      return result;
    }
    for (const std::string& relative : request.ObsoleteList) {
      input.Obsolete.push_back(LocalPathOf(relative, request.InstallDir));
      const auto owned = before.find(UpperAscii(relative));
      input.ObsoleteEntries.push_back(owned != before.end() ? *owned->second : TPlacedFile{relative, -1, {}, false});
    }
  }
  const std::vector<TPlanStep> plan = PlanCompletion(input);
  const TApplyResult applied = ApplyPlan(
      plan, deferred, journal, system,
      [&](const TPlanStep& step, const Error& e, bool undo) {
        if (undo) return;
        if (step.Kind == StepKind::Place) {
          const std::string text = context.InstallCaption + ": " + ExtractFileName(step.Subject) + " [" +
                                   captions[e.ok() ? "Successed" : "Failed"] + "]";
          // The installer's own files are the log's business.
          if (step.Record < input.Replacements.size() || !e.ok()) line(text);
          else log(text);
          if (!e.ok()) line(e.Message());
        } else if (step.Kind == StepKind::DeleteObsolete) {
          line(context.UninstallCaption + ": " + (e.ok() ? step.Subject : e.Message()));
        } else if (!e.ok()) {
          line("Warning: " + Describe(step) + ": " + e.Message());
        }
      },
      added);
  if (!applied.Completed) {
    result.Failed = true;
    result.Failure = applied.Failure;
  }
  for (const std::string& e : applied.UndoErrors) line(e);
  if (!plan.empty()) line(kRule);
  line(context.InstallCaption + captions.WordSpace + captions[result.Failed ? "Failed" : "Completed"] + "!");
  return result;
}

}  // namespace vexl::engine
