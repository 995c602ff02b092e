#include "install.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "filelist.h"
#include "localpath.h"
#include "placed.h"
#include "record.h"
#include "vexl/fileutil.h"
#include "vexl/orderedpool.h"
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

bool Transient(TQXTransferState s) { return s == tsFailed || s == tsError || s == tsConnect; }

Error PassedSignedSize(const std::string& remote, std::int64_t signedSize) {
  return Error::Fail(remote + ": the server sent more than the signed size of " + std::to_string(signedSize) +
                     " bytes; the download was stopped there");
}

// What became of one entry of the file list in the download phase.
struct TFetched {
  TQXTransferState State = tsFailed;
  std::unique_ptr<StagedContent> Content;  // tsSuccessed: what arrived
  std::uint32_t Age = 0, Attr = 32;
  bool NotSigned = false;                  // the local file was not the signed one
  Error Refusal = Error::Ok();             // the verifier or the signed size refused the content
  std::string Why;                         // the session's last error after a failure
  std::exception_ptr Thrown;
};

// Fetches one entry through a session: the local file's age, the download
// with its tries, the verifier. stop ends the tries early (the run was
// cancelled or has failed).
TFetched FetchOne(const TInstallRequest& request, const TInstallContext& context, const TDownloadSession& session,
                  MemoryBudget& memory, UndoJournal& journal, std::size_t index, const std::function<bool()>& stop) {
  TFetched f;
  try {
    const std::string& entry = request.FileList[index];
    const std::string local = ExpandPath(EntryLocalPath(entry), request.InstallDir);
    const std::string remote = EntryRemotePath(entry);
    std::uint32_t age = GetPathAge(local);
    // A keyed run keeps a local file for what it is, not for its date.
    if (age != 0 && context.IsSigned && FileExists(local) && !context.IsSigned(remote, local)) {
      f.NotSigned = true;
      age = 0;
    }
    // With a maker's key the content takes no byte beyond the signed size.
    std::int64_t limit = -1;
    if (context.SignedSize) {
      Expected<std::int64_t> signedSize = context.SignedSize(remote);
      if (!signedSize) {
        f.Refusal = signedSize.error();
        return f;
      }
      limit = *signedSize;
    }
    for (int tries = 0;; ++tries) {
      f.Content = std::make_unique<StagedContent>(local, context.BoundarySize, &memory, request.InstallDir);
      // A staging file is listed before it is made: a run killed during the
      // downloads leaves none that the next run does not find.
      f.Content->SetBeforeStaging([&journal](const std::string& staging) { return journal.AddStaging(staging); });
      f.Content->SetLimit(limit);
      f.Age = age;
      f.Attr = 32;
      f.State = session.Download ? session.Download(remote, *f.Content, f.Age, f.Attr) : tsFailed;
      // More than the signed size is the server's doing, not the network's:
      // no further try.
      if (f.Content->PassedLimit()) f.Refusal = PassedSignedSize(remote, limit);
      if (f.State != tsSuccessed || !f.Refusal.ok()) f.Content.reset();
      if (!f.Refusal.ok() || !Transient(f.State) || tries >= kRetries || stop()) break;
    }
    if (f.State == tsSuccessed && f.Refusal.ok() && context.Verify) {
      f.Refusal = context.Verify(remote, *f.Content);
      if (f.Refusal.ok()) f.Refusal = f.Content->Seek(0);
      if (!f.Refusal.ok()) f.Content.reset();
    }
    if (f.State != tsSuccessed && f.State != tsCancel && session.LastError) f.Why = session.LastError();
  } catch (...) {
    f.Content.reset();
    f.Thrown = std::current_exception();
  }
  return f;
}

// Where to keep the file at local: its place in the originals folder, or
// beside it with a number where that name is taken.
std::string FreeOriginalPath(const std::string& local, const std::string& installDir) {
  const std::string path = OriginalPathFor(local, installDir);
  std::string free = path;
  for (int n = 2; KindBelow(installDir, free) != PathKind::Missing; ++n) free = path + "." + std::to_string(n);
  return free;
}

bool EndsTheRun(const TFetched& f) {
  return f.Thrown || (f.State != tsSuccessed && f.State != tsCancel) || !f.Refusal.ok();
}

}  // namespace

Expected<int> SessionCount(const std::string& text) {
  if (text.empty()) return kDefaultSessions;
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || n > kMaxSessions) {
      n = -1;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kMaxSessions)
    return Error::Fail("the product's Sessions value \"" + text + "\" is no whole number from 1 to " +
                       std::to_string(kMaxSessions));
  return n;
}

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
  // A download refused for what it brought: the file's line, then why.
  const auto refuse = [&](const std::string& remote, const Error& why) {
    line(captions["Download"] + ": " + remote + " [" + captions["Failed"] + "]");
    fail(why.Message());
  };
  // Declared before the records, which hold contents that draw on it.
  MemoryBudget memory(context.BoundarySize);
  std::vector<std::unique_ptr<TQXSetupStruct>> deferred;
  UndoJournal journal(request.InstallDir + kJournalName, request.InstallDir, context.Store);
  std::vector<std::string> added;        // new files written in the download phase
  std::vector<TPlacedFile> placed;       // what this run places, as the record keeps it
  std::size_t current = 0;               // files found current on the server's word
  std::unordered_set<std::string> owned;  // what the previous installation placed, in upper case
  for (const TPlacedFile& f : request.Owned) owned.insert(UpperAscii(f.Path));

  // Phase 1: download.
  if (context.Progress) context.Progress(0);
  const int sessions = context.NewSession ? std::clamp(context.Sessions, 1, kMaxSessions) : 1;
  {
    // One session fetches on the run's own thread, entry by entry; more
    // fetch ahead on threads of their own.
    // A few entries ahead of the one the run waits for, at most, so that
    // what waits in memory stays small.
    std::vector<TDownloadSession> pooled;
    std::unique_ptr<OrderedPool<TFetched>> pool;
    TDownloadSession own;
    if (sessions > 1 && request.FileList.size() > 1) {
      for (int k = 0; k < sessions; ++k) pooled.push_back(context.NewSession(k));
      pool = std::make_unique<OrderedPool<TFetched>>(
          request.FileList.size(), sessions,
          [&](int k, std::size_t index, const std::function<bool()>& ended) {
            return FetchOne(request, context, pooled[std::size_t(k)], memory, journal, index, ended);
          },
          EndsTheRun, std::size_t(sessions) * 2, [&](int k) {
            const TDownloadSession& session = pooled[std::size_t(k)];
            return k == 0 || !session.Open || session.Open();
          });
    } else if (context.NewSession) {
      own = context.NewSession(0);
    } else {
      own = {context.Download, context.DownloadError, {}};
    }
    for (std::size_t i = 0; i < request.FileList.size() && proceed();) {
      const std::string& entry = request.FileList[i];
      const std::string local = ExpandPath(EntryLocalPath(entry), request.InstallDir);
      const std::string remote = EntryRemotePath(entry);
      if (context.Status) context.Status(captions["Download"] + ": " + remote);

      TFetched f;
      if (!pool) f = FetchOne(request, context, own, memory, journal, i, [&] { return !proceed(); });
      else if (!pool->Take(i, f, proceed)) break;
      if (f.Thrown) std::rethrow_exception(f.Thrown);
      ++i;
      if (f.NotSigned)
        line(RemoveAll(local, request.InstallDir) + " is not the file the maker signed (its size or SHA-256 " +
             "differs): fetched again");
      switch (f.State) {
        case tsSuccessed: {
          if (!f.Refusal.ok()) {
            refuse(remote, f.Refusal);
            break;
          }
          std::unique_ptr<StagedContent> content = std::move(f.Content);
          ++result.Received;
          result.InstallSize += content->Size();
          const bool existed = FileExists(local);
          Expected<std::string> digest = content->Digest();
          if (!digest) {
            fail(digest.error().Message());
            break;
          }
          TPlacedFile entry{RecordPathOf(local, request.InstallDir), content->Size(), *digest, existed};
          // The user's own file, there before the product: kept to be put back.
          std::string original;
          if (existed && !owned.count(UpperAscii(entry.Path)) && !IsRootedPath(LocalPath(entry.Path))) {
            Expected<TPlacedFile> old = DescribeFile(local);
            if (old) {
              original = FreeOriginalPath(local, request.InstallDir);
              entry.Original = RecordPathOf(original, request.InstallDir);
              entry.OriginalSize = old->Size;
              entry.OriginalSHA256 = old->SHA256;
            }
          }
          placed.push_back(std::move(entry));
          if (existed || context.Verify) {
            // Replaces a file, or a checked run: waits for the completion,
            // however small.
            deferred.push_back(std::make_unique<TQXSetupStruct>(std::move(content), local, f.Attr, f.Age, addRestart,
                                                                context.Closer, context.Fault, request.InstallDir));
            if (!original.empty()) deferred.back()->KeepOriginalAs(original);
            break;
          }
          // Listed in the journal before it is written: a run killed now is
          // undone by the next.
          Error e = CreateFoldersBelow(request.InstallDir, ExtractFilePath(local));
          if (e.ok()) e = journal.Add({local}, {false});
          if (e.ok()) {
            added.push_back(local);
            e = content->PlaceAt(local);
          }
          if (!e.ok()) {
            fail(e.Message());
            break;
          }
          (void)SetPathAgeAndAttributes(local, f.Age, f.Attr);
          line(context.InstallCaption + ": " + RemoveAll(local, request.InstallDir) + " [" + captions["Successed"] +
               "]");
          break;
        }
        case tsCancel:
          ++current;
          result.InstallSize += std::int64_t(TQXPathInfo().Init(local).Size);
          break;
        default:  // a failure for good, after its tries when it was transient
          if (!f.Refusal.ok()) {
            refuse(remote, f.Refusal);
            break;
          }
          // Tries that a cancel cut short are no failure.
          if (!Transient(f.State) || proceed()) result.Failed = true;
          break;
      }
      if (!proceed()) break;
      if (result.Failed) {
        if (result.Failure.empty()) {
          result.Failure = "cannot download " + remote + ": " + TransferStateName(f.State) +
                           (f.Why.empty() ? "" : ", " + f.Why);
          line(captions["Download"] + ": " + remote + " [" + captions["Failed"] + "]");
          line(result.Failure);
        }
        break;
      }
      if (context.Progress) context.Progress(i);
    }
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
  input.RecordTrusted = request.RecordTrust.Trusted;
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
      if (const auto previous = before.find(UpperAscii(p.Path)); previous != before.end()) {
        // Placed again: whether the user's file was there, and where it is
        // kept, is what the first install found.
        p.Existed = previous->second->Existed;
        p.Original = previous->second->Original;
        p.OriginalSize = previous->second->OriginalSize;
        p.OriginalSHA256 = previous->second->OriginalSHA256;
      }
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
      deferred.push_back(std::make_unique<TQXSetupStruct>(std::move(content), path, 32, 0, addRestart, context.Closer,
                                                          context.Fault, request.InstallDir));
      input.Registration.push_back(path);
    };
    if (context.UninstallRecord) {
      std::string record = context.UninstallRecord(list);
      // Sealed, so that a later run believes only what an administrator's
      // run wrote (trust.h).
      if (context.Store)
        if (Expected<std::string> key = context.Store->Key(true); key)
          record = SealRecord(*key, FolderKey(request.InstallDir), record);
      registration(request.InstallDir + kUninstallRecordName, record);
    }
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
  } else if (context.Store && context.UninstallRecord) {
    (void)ProtectFile(request.InstallDir + kUninstallRecordName);
  }
  for (const std::string& e : applied.UndoErrors) line(e);
  for (const std::string& w : applied.Warnings) line(w);
  if (!plan.empty()) line(kRule);
  line(context.InstallCaption + captions.WordSpace + captions[result.Failed ? "Failed" : "Completed"] + "!");
  return result;
}

}  // namespace vexl::engine
