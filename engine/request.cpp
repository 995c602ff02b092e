#include "request.h"

#include <set>

#include "filelist.h"
#include "journal.h"
#include "localpath.h"
#include "placed.h"
#include "uninstall.h"
#include "record.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

// The entries that stay after the walk, in their order: none it dropped,
// and one per target (of two entries for the same local file, a wildcard
// and a plain entry or the same file in two packages, the later one).
// Targets are keyed in upper case (A to Z): n log n for any number of
// entries, whatever names a listing brings.
std::vector<std::string> OnePerTarget(std::vector<std::string> files, const std::vector<bool>& dropped,
                                      const std::string& installDir) {
  std::vector<bool> kept(files.size(), false);
  std::set<std::string> targets;
  for (std::size_t k = files.size(); k > 0; --k)
    if (k > dropped.size() || !dropped[k - 1])
      kept[k - 1] = targets.insert(UpperAscii(ExpandPath(EntryLocalPath(files[k - 1]), installDir))).second;
  std::vector<std::string> result;
  result.reserve(targets.size());
  for (std::size_t k = 0; k < files.size(); ++k)
    if (kept[k]) result.push_back(std::move(files[k]));
  return result;
}

}  // namespace

std::string OtherProductInFolder(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record,
                                 pugi::xml_node product, const std::string& installDir) {
  if (!record.Product || !product) return {};
  const TInstalledProduct installed = InstalledProductOf(lookup, record);
  std::string key = lookup.GetNodeValue(product, "Uninstall/Key", false);
  if (key.empty()) key = lookup.GetNodeValue(product, "Uninstall", false);
  // Where both name an uninstall entry, that decides; otherwise (a key added
  // or dropped by a later version, or none at all) the element's name does.
  const bool other = !installed.UninstallKey.empty() && !key.empty()
                         ? !SameText(installed.UninstallKey, key)
                         : std::string(record.Product.name()) != product.name();
  if (!other) return {};
  std::string name = lookup.GetNodeValue(record.Product, "Description", true);
  if (name.empty()) name = installed.UninstallKey.empty() ? record.Product.name() : installed.UninstallKey;
  return installDir + " holds " + name + (installed.Version.empty() ? std::string() : " " + installed.Version) +
         ", another product: choose a folder of its own";
}

std::string ResolveInstallDir(const std::string& editText, const std::string& programDir) {
  static constexpr std::string_view kProgramPath = "%ProgramPath%";
  std::string dir;
  const std::string upper = UpperAscii(editText), key = UpperAscii(kProgramPath);
  std::size_t from = 0;
  for (std::size_t at; (at = upper.find(key, from)) != std::string::npos; from = at + key.size())
    dir += editText.substr(from, at - from) + programDir;
  dir += editText.substr(from);
  if (!IsRootedPath(dir)) dir = programDir + dir;
  dir = LocalPath(dir);
  if (dir.empty() || dir.back() != kPathDelim) dir += kPathDelim;
  const std::string doubled(2, kPathDelim);
  std::string once;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    once += dir[i];
    if (dir.compare(i, 2, doubled) == 0) ++i;
  }
  return once;
}

Expected<TInstallRequest> BuildInstallRequest(const setup::TCatalogueLookup& lookup, pugi::xml_node catalogueRoot,
                                              pugi::xml_node product, const std::string& installDir,
                                              const RemoteLister& list, const std::string& runningInstaller,
                                              const SignedLocalCheck& isSigned, const TRequestTrust& trust) {
  TInstallRequest request;
  request.InstallDir = installDir;

  // A run that was killed while placing is finished or rolled back first:
  // what follows reads the local files.
  Expected<TRecovery> recovered =
      RecoverInterruptedRun(installDir + kJournalName, {installDir, trust.Store, trust.Closer});
  if (!recovered) return recovered.error();
  request.Recovered = std::move(recovered->Lines);
  request.RegistrationPending = recovered->Found && recovered->Committed;

  // What the previous installation in this folder placed and is still there.
  const std::string recordPath = installDir + kUninstallRecordName;
  if (FileExists(recordPath)) {
    request.Registered = true;
    Expected<TUninstallRecord> previous = LoadUninstallRecord(recordPath, trust.Store);
    if (!previous) return previous.error();
    // One product per folder: another's record is never taken for this
    // product's previous installation.
    if (product) request.Refusal = OtherProductInFolder(lookup, *previous, product, installDir);
    if (!request.Refusal.empty()) return request;
    request.RecordTrust = previous->Trust;
    if (!previous->Trust.Trusted)
      request.Refused.push_back(previous->Trust.Why + ": nothing it names outside " + installDir + " is touched");
    std::vector<std::string> outside;
    request.Owned = OwnedFiles(lookup, *previous, installDir, runningInstaller, &outside);
    for (const std::string& path : outside)
      request.Refused.push_back(path + " left alone: it lies outside the install folder, and the record is not protected");
    for (const TPlacedFile& f : request.Owned)
      if ((!f.Existed || !f.Original.empty()) && !ClimbsOut(f.Path) && FileExists(LocalPathOf(f.Path, installDir)))
        request.ObsoleteList.push_back(f.Path);
  }
  if (!catalogueRoot || !product) return request;
  // A file the new product places is no longer obsolete: its record path
  // (upper case) is kept here, and the list pruned once after the walk.
  std::set<std::string> placedAgain;
  const auto keep = [&](const std::string& local) { placedAgain.insert(UpperAscii(RecordPathOf(local, installDir))); };
  // The installer's own files are no product's to place.
  const auto ownFile = [&](const std::string& local) {
    const std::string path = RecordPathOf(local, installDir);
    return (!IsRootedPath(LocalPath(path)) && IsInstallerFile(path)) ||
           (!runningInstaller.empty() && SameText(local, runningInstaller));
  };

  std::vector<std::string>& files = request.FileList;
  files = LoadPackageFiles(lookup, catalogueRoot, product);
  const std::size_t firstExists = files.size();
  for (std::string& entry : ReadNodeList(lookup, product, "Files/Exists")) files.push_back(std::move(entry));

  // From the last entry to the first; what the walk appends is not visited.
  // An entry it drops is marked (erasing it would move all that follows).
  std::vector<bool> dropped(files.size(), false);
  const auto drop = [&](std::size_t k) { dropped[k] = true; };
  for (std::size_t k = files.size(); k > 0; --k) {
    const std::string entry = files[k - 1];
    const bool existsEntry = k - 1 >= firstExists;
    if (HasWildcard(entry)) {
      drop(k - 1);
      const std::size_t bar = entry.find('|');
      const std::string mask = entry.substr(0, bar);
      const std::string local = bar == std::string::npos ? std::string() : entry.substr(bar + 1);
      const std::string remoteFolder = EntryFolder(mask);
      const std::string nameMask = mask.substr(remoteFolder.size());
      const std::string prefix = local.empty() ? "" : local + (local.back() == '\\' ? "" : "\\");
      const std::string suffix = local.empty() ? "" : "|" + local;
      Expected<std::vector<std::string>> lines =
          list ? list(mask) : Expected<std::vector<std::string>>(Error::Fail("no server to ask"));
      if (!lines)
        return Error::Fail("cannot list the files of " + (remoteFolder.empty() ? mask : remoteFolder) + " (" + mask +
                           "): " + lines.error().Message());
      for (const std::string& line : *lines) {
        TQXPathInfo remote;
        remote.Parse(line);
        if (Error refused = CheckListingName(remote.Path); !refused.ok()) {
          request.Refused.push_back(refused.Context("listing " + mask).Message());
          continue;
        }
        // The server answers for the mask, but only a name the mask matches
        // belongs to the entry: any other would be placed under its local
        // folder with the bytes of some other file.
        if (!MatchesMask(remote.Path, nameMask)) {
          request.Refused.push_back("listing " + mask + ": the listing names \"" + remote.Path +
                                    "\", which does not match \"" + nameMask + "\", left alone");
          continue;
        }
        TQXPathInfo current;
        current.Init(ExpandPath(prefix + remote.Path, installDir));
        if (ownFile(current.Path)) {
          request.Refused.push_back("listing " + mask + ": " + remote.Path + " is the installer's own file, left alone");
          continue;
        }
        const bool installed = FileExists(current.Path);
        if (!existsEntry || installed) {
          if (installed && current.Age == remote.Age &&
              (!isSigned || isSigned(remoteFolder + remote.Path, current.Path)))
            request.InstallSize += std::int64_t(current.Size);
          else
            files.push_back(remoteFolder + remote.Path + suffix);
        }
        keep(current.Path);
      }
    } else {
      const std::string relative = EntryLocalPath(entry);
      const std::string name = EntryRemotePath(entry).substr(EntryFolder(EntryRemotePath(entry)).size());
      const std::string local = ExpandPath(relative, installDir);
      Error refused = name.empty() ? Error::Ok() : CheckListingName(name);
      if (refused.ok() && ownFile(local)) refused = Error::Fail(name + " is the installer's own file");
      if (!refused.ok()) {
        request.Refused.push_back("entry " + entry + ": " + refused.Message() + ", left alone");
        drop(k - 1);
        continue;
      }
      if (existsEntry && !FileExists(local)) drop(k - 1);
      keep(local);
    }
  }

  // Obsolete is what the walk did not find again; one entry per target.
  std::erase_if(request.ObsoleteList, [&](const std::string& path) { return placedAgain.count(UpperAscii(path)) > 0; });
  files = OnePerTarget(std::move(files), dropped, installDir);
  return request;
}

}  // namespace vexl::engine
