#include "install.h"

#include <memory>

#include "filelist.h"
#include "localpath.h"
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
  const auto proceed = [&] { return !context.Continue || context.Continue(); };
  const auto addRestart = [&](const std::string& program) {
    if (program.empty()) return;
    for (const std::string& p : result.RestartList)
      if (SameText(p, program)) return;
    result.RestartList.push_back(program);
  };
  // Declared before the records, which hold contents that draw on it.
  MemoryBudget memory(context.BoundarySize);
  std::vector<std::unique_ptr<TQXSetupStruct>> deferred;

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
            result.Failed = true;
            result.Failure = e.Message();
            line(captions["Download"] + ": " + remote + " [" + captions["Failed"] + "]");
            line(e.Message());
            break;
          }
        }
        ++result.Received;
        result.InstallSize += content->Size();
        if (FileExists(local) || context.Verify) {
          // Replaces a file, or a checked run: waits for the completion,
          // however small.
          deferred.push_back(std::make_unique<TQXSetupStruct>(std::move(content), local, attr, age, addRestart,
                                                              context.Closer, context.Fault));
          break;
        }
        Error e = CreateFolders(ExtractFilePath(local));
        if (e.ok()) e = content->PlaceAt(local);
        if (!e.ok()) {
          result.Failed = true;
          result.Failure = e.Message();
          line(e.Message());
          break;
        }
        (void)SetPathAgeAndAttributes(local, age, attr);
        line(context.InstallCaption + ": " + RemoveAll(local, request.InstallDir) + " [" + captions["Successed"] + "]");
        break;
      }
      case tsCancel:
        retries = 0;
        ++i;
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
        result.Failure = "cannot download " + remote + ": " + TransferStateName(state);
        line(captions["Download"] + ": " + remote + " [" + captions["Failed"] + "]");
      }
      break;
    }
    if (context.Progress) context.Progress(i);
  }
  if (!proceed()) {
    result.Cancelled = true;
    return result;  // phase 3: the records go with deferred
  }

  // Phase 2: completion.
  TCompletionInput input;
  input.Received = result.Received;
  input.Failed = result.Failed;
  input.Services = context.Services;
  input.InstallSize = result.InstallSize;
  for (const auto& r : deferred) input.Replacements.push_back(r->FileName());
  if (result.Received > 0 && !result.Failed) {
    // The uninstall record and the uninstaller are placed like the product's
    // files, so that a failure puts the previous ones back too.
    const auto registration = [&](const std::string& path, const std::string& bytes) {
      auto content = BytesFor(path, bytes, context.BoundarySize);
      if (!content) {
        result.Failed = true;
        result.Failure = "cannot hold the content of " + path;
        line(result.Failure);
        return;
      }
      deferred.push_back(
          std::make_unique<TQXSetupStruct>(std::move(content), path, 32, 0, addRestart, context.Closer, context.Fault));
      input.Registration.push_back(path);
    };
    if (context.UninstallRecord) registration(request.InstallDir + kUninstallRecordName, context.UninstallRecord());
    const std::string uninstaller = request.InstallDir + kUninstallerName;
    if (!context.UninstallerImage.empty()) {
      // The same uninstaller again stays untouched.
      if (!HoldsBytes(uninstaller, context.UninstallerImage)) registration(uninstaller, context.UninstallerImage);
      input.Uninstaller = uninstaller;
    }
    input.Failed = result.Failed;
    for (const std::string& relative : request.ObsoleteList) input.Obsolete.push_back(request.InstallDir + LocalPath(relative));
  }
  const std::vector<TPlanStep> plan = PlanCompletion(input);
  UndoJournal journal(request.InstallDir + kJournalName);
  const TApplyResult applied =
      ApplyPlan(plan, deferred, journal, system, [&](const TPlanStep& step, const Error& e, bool undo) {
        if (undo) return;
        if (step.Kind == StepKind::Place) {
          line(context.InstallCaption + ": " + ExtractFileName(step.Subject) + " [" +
               captions[e.ok() ? "Successed" : "Failed"] + "]");
          if (!e.ok()) line(e.Message());
        } else if (step.Kind == StepKind::DeleteObsolete && e.ok()) {
          line(context.UninstallCaption + ": " + step.Subject);
        } else if (!e.ok()) {
          line(Describe(step) + ": " + e.Message());
        }
      });
  if (!applied.Completed) {
    result.Failed = true;
    result.Failure = applied.Failure;
  }
  for (const std::string& e : applied.UndoErrors) line(e);
  if (result.Received > 0) line(kRule);
  line(context.InstallCaption + captions.WordSpace + captions[result.Failed ? "Failed" : "Completed"] + "!");
  return result;
}

}  // namespace vexl::engine
