/*
 * Turns a product's uninstall record into an ordered list of removal actions, then carries them
 * out. PlanUninstall reads the product's Services, Shortcuts and Registrys elements through the
 * catalogue lookup, along with the files and placed list in the input. It appends actions in the
 * order they must run: services, shortcuts, Start-menu folders, the installer's own files, product
 * files, their folders, registry items, run-as-administrator marks and the uninstall entry.
 * Whatever it will not touch goes to Refused. RunUninstall walks the list once, printing notes and
 * refusals first, and passes system work to TRemovalSystem and file work to the file helpers. It
 * reads changes of action kind as the ends of progress steps.
 */
#include "uninstall.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "filelist.h"
#include "localpath.h"
#include "normalpath.h"
#include "placed.h"
#include "record.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl::engine {

namespace {

// Children elements of a list element, in order.
std::vector<pugi::xml_node> Items(pugi::xml_node product, const char* list) {
  // Text, comment and other non-element children are skipped, so callers only see real items; a
  // missing list element yields an empty vector.
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node item : product.child(list).children())
    if (item.type() == pugi::node_element) out.push_back(item);
  return out;
}

// Reads a decimal text but returns only its sign: "-12" gives -1, "0042" gives 1, and "0", "",
// "+", "-" or anything with a non-digit such as "1x" give 0. Callers only test the result against
// 0, as a flag.
int ReadInt(const std::string& text) {
  if (text.empty()) return 0;
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') i = 1;
  if (i == text.size()) return 0;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    // Clamping at 2^32 keeps a long digit string from overflowing v; only whether v is zero
    // matters afterwards.
    v = std::min<long long>(v * 10 + (text[i] - '0'), 1LL << 32);
  }
  return v == 0 ? 0 : (negative ? -1 : 1);
}

// Any other root, including an empty one, is treated as HKEY_LOCAL_MACHINE by the callers.
bool IsCurrentUser(const std::string& root) { return SameText(root, "HKCU") || SameText(root, "HKEY_CURRENT_USER"); }

// True when path lies below folder (which ends with its delimiter).
bool IsBelow(const std::string& path, const std::string& folder) {
  // The path must be strictly longer than the folder, so the folder itself does not count as lying
  // below it. The prefix compare uses SameText, as Windows paths are matched ignoring letter case.
  return !folder.empty() && path.size() > folder.size() && SameText(path.substr(0, folder.size()), folder);
}

// A key path without the delimiters at its ends.
std::string TrimKey(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  // For example "\Software\Vendor\" becomes "Software\Vendor", so record entries and catalogue
  // paths compare alike whatever delimiters surround them.
  return path;
}

// Folds only A to Z. Used to sort install-relative folders so that a parent such as "A\" sorts
// before its child "A\B\".
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) < lower(y);
  });
}

}  // namespace

// Splits at both "\" and "/". A part must equal ".." exactly, so "a..b" and "..." do not count,
// while "a/../b" and a lone ".." do. The loop runs while start <= size so that a final part after
// a trailing delimiter is still examined.
bool ClimbsOut(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Joining can double the delimiter where programsDir ends with it and the folder text begins with
// it. Each doubled pair is collapsed one character at a time until none is left.
std::string StartMenuFolder(const std::string& programsDir, const std::string& startFolder) {
  std::string folder = programsDir + LocalPath(startFolder);
  const std::string twice(2, kPathDelim);
  for (std::size_t at; (at = folder.find(twice)) != std::string::npos;) folder.erase(at, 1);
  // The size check keeps a result that is only a single delimiter intact.
  if (folder.size() > 1 && folder.back() == kPathDelim) folder.pop_back();
  return folder;
}

std::string Describe(const TRemoval& r) {
  switch (r.Kind) {
    case RemovalKind::RemoveService: return "remove service " + r.Subject;
    case RemovalKind::DeleteShortcut: return "delete shortcut " + r.Subject;
    case RemovalKind::RemoveStartFolder: return "remove start folder " + r.Subject;
    case RemovalKind::DeleteRecord: return "delete record " + r.Subject;
    case RemovalKind::DeleteFile: return "delete file " + r.Subject;
    case RemovalKind::RemoveFolder: return "remove folder " + r.Subject;
    case RemovalKind::DeleteRegistryValue:
      return std::string("delete value ") + (r.CurrentUser ? "HKCU\\" : "HKLM\\") + r.Subject + " " + r.Detail;
    case RemovalKind::DeleteRegistryKey:
      return std::string("delete key ") + (r.CurrentUser ? "HKCU\\" : "HKLM\\") + r.Subject;
    case RemovalKind::RemoveRunAsAdmin: return "remove run as administrator " + r.Subject;
    case RemovalKind::DeleteUninstallEntry: return "delete uninstall entry " + r.Subject;
  }
  // Reached only for a Kind outside the listed enumerators.
  return {};
}

TUninstallPlan PlanUninstall(const setup::TCatalogueLookup& lookup, pugi::xml_node product,
                             const TUninstallInput& in) {
  // The order in which actions are appended is the order RunUninstall executes them.
  // RunUninstall's progress ticks also depend on actions of one kind being contiguous.
  TUninstallPlan plan;
  auto add = [&](RemovalKind kind, std::string subject, std::string detail = {}, std::string base = {},
                 bool currentUser = false) -> TRemoval& {
    TRemoval r;
    r.Kind = kind;
    r.Subject = std::move(subject);
    r.Detail = std::move(detail);
    r.Base = std::move(base);
    r.CurrentUser = currentUser;
    plan.Actions.push_back(std::move(r));
    return plan.Actions.back();
  };
  auto refuse = [&](const std::string& what, const std::string& why) { plan.Refused.push_back(what + ": " + why); };
  // When this is false, every action that could reach outside InstallDir is either refused or
  // carries InstallDir as its Base and Untrusted set, so the system side can confine it.
  const bool trusted = in.Trust.Trusted;
  if (!trusted) plan.Notes.push_back(in.Trust.Why + ": nothing it names outside " + in.InstallDir + " is removed");
  const std::string notProtected = "the record is not protected";

  // Services, last to first.
  const std::vector<pugi::xml_node> services = Items(product, "Services");
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    // Services are walked last to first so that services installed later, which may depend on
    // earlier ones, are removed first.
    const std::string name = lookup.GetNodeValue(*it, "Name", false);
    if (name.empty()) continue;
    // A name containing a delimiter could address another key, so it is refused outright.
    if (name.find_first_of("\\/") != std::string::npos) {
      refuse("Service " + name, "not a single service name");
      continue;
    }
    const std::string file = lookup.GetNodeValue(*it, "File", false);
    // The program path goes into Detail, and Base is set only for an unprotected record. The
    // system side then removes only a service whose program lies below Base.
    TRemoval& r = add(RemovalKind::RemoveService, name, file.empty() ? std::string() : ExpandPath(file, in.InstallDir),
                      trusted ? std::string() : in.InstallDir);
    r.Untrusted = !trusted;
  }

  // Shortcuts, first to last, then the emptied Start-menu folders upwards.
  const bool startFolderOk = !ClimbsOut(in.StartFolder);
  if (!startFolderOk) refuse("Start-menu folder " + in.StartFolder, "climbs out of the Programs folder");
  const std::string startMenu = StartMenuFolder(in.ProgramsDir, in.StartFolder);
  for (pugi::xml_node item : Items(product, "Shortcuts")) {
    const std::string caption = lookup.GetNodeValue(item, "Caption", true);
    const std::string name = caption + ".lnk";
    // The caption becomes a file name, so one with delimiters or other non-plain content is
    // refused rather than letting it reach another folder.
    if (Error e = CheckListingName(name); !e.ok()) {
      refuse("Shortcut " + caption, "not a plain file name");
      continue;
    }
    // Detail holds InstallDir, the folder the shortcut's target must lie in. Base holds the folder
    // the shortcut file itself must be a plain file below.
    if (startFolderOk) add(RemovalKind::DeleteShortcut, startMenu + kPathDelim + name, in.InstallDir, startMenu);
    // The Desktop flag is read through ReadInt, so any non-zero number, of either sign, asks for a
    // desktop shortcut.
    if (ReadInt(lookup.GetNodeValue(item, "Desktop", false)) != 0)
      add(RemovalKind::DeleteShortcut, in.DesktopDir + name, in.InstallDir, in.DesktopDir);
  }
  if (startFolderOk) {
    // A folder directly inside Programs goes only when it is the folder, or
    // when the product's shortcuts made it (a vendor's folder the product
    // brought, as its record says).
    const auto made = [&](const std::string& folder) {
      // An unprotected record never vouches for a folder. The relative part is rewritten with "\"
      // so that it compares against the record's StartFolders entries, which are trimmed of end
      // delimiters.
      if (!trusted || folder.size() <= in.ProgramsDir.size()) return false;
      std::string relative = folder.substr(in.ProgramsDir.size());
      for (char& c : relative)
        if (c == kPathDelim) c = '\\';
      return std::any_of(in.Placed.StartFolders.begin(), in.Placed.StartFolders.end(),
                         [&](const std::string& f) { return SameText(TrimKey(f), relative); });
    };
    // Trace with ProgramsDir "P\" (size 2) and startMenu "P\V\A". "P\V\A" is added and cut is 3,
    // giving "P\V". Its last delimiter is at 1, and 1+1 <= 2 marks it as a direct child of
    // Programs, so it is added only if made() finds it in the record. When startMenu is "P\V", it
    // is added and the loop stops at cut 1.
    std::string folder = startMenu;
    while (folder.size() > in.ProgramsDir.size()) {
      add(RemovalKind::RemoveStartFolder, folder);
      const std::size_t cut = folder.rfind(kPathDelim);
      if (cut == std::string::npos || cut + 1 <= in.ProgramsDir.size()) break;
      folder.resize(cut);
      if ((folder.rfind(kPathDelim) == std::string::npos || folder.rfind(kPathDelim) + 1 <= in.ProgramsDir.size()) &&
          !made(folder))
        break;
    }
  }

  // The record, the files, their folders.
  for (const std::string& own : in.OwnFiles)
    if (CheckListingName(own).ok()) add(RemovalKind::DeleteRecord, in.InstallDir + own, {}, in.InstallDir);
  // Each folder is collected once, in first-met order, and sorted later. folderKeys deduplicates
  // by upper-cased text, so "App\" and "app\" count as one folder.
  std::vector<std::string> folders;
  std::set<std::string> folderKeys;  // the folders in upper case (A to Z)
  const auto addFolders = [&](const std::string& relative) {
    // The file's folder and each folder above it inside the install folder:
    // a folder that held only folders is empty once they are gone. A folder
    // met before had its folders above it taken then.
    for (std::string folder = EntryFolder(relative); !folder.empty();
         folder = EntryFolder(folder.substr(0, folder.size() - 1))) {
      // A failed insert means this folder was already collected, and its ancestors with it, so the
      // walk upward can stop.
      if (!folderKeys.insert(UpperAscii(folder)).second) break;
      folders.push_back(folder);
    }
  };
  for (const TPlacedFile& file : in.InstalledFiles) {
    const std::string& relative = file.Path;
    // A shared file the product only replaced stays; one whose original
    // the product kept gets it back.
    if (file.Existed && file.Original.empty()) continue;
    // The kept original's path is checked too, since restoring it would write there.
    if (ClimbsOut(relative) || ClimbsOut(file.Original)) {
      refuse(relative, "climbs out of its folder through \"..\"");
      continue;
    }
    // A rooted path lies outside the install folder. It is removed only for a protected record,
    // gets an empty Base, and contributes no folders to remove.
    const bool rooted = IsRootedPath(LocalPath(relative));
    if (rooted && !trusted) {
      refuse(relative, notProtected + " and it lies outside the install folder");
      continue;
    }
    // Subject is the local path to act on; Detail keeps the record's own text for the result lines
    // RunUninstall prints.
    TRemoval& r = add(RemovalKind::DeleteFile, LocalPathOf(relative, in.InstallDir), relative,
                      rooted ? std::string() : in.InstallDir);
    r.Placed = file;
    r.Untrusted = !trusted;
    if (rooted) continue;
    addFolders(relative);
    // The original's folders are collected as well, so the originals folder can go once emptied.
    if (!file.Original.empty()) addFolders(file.Original);
  }
  // An ascending sort puts each folder before the folders inside it. Walking it backwards removes
  // "A\B\" before "A\", so a parent is tried only after its children.
  std::sort(folders.begin(), folders.end(), LessIgnoringCase);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    add(RemovalKind::RemoveFolder, in.InstallDir + LocalPath(*it), {}, in.InstallDir);

  // Registry elements, last to first. With the record's list, only what
  // the product created: a key, and above it the keys it created too.
  // The record's keys and values, each as root, path and name in upper case.
  using TNameSet = std::set<std::tuple<std::string, std::string, std::string>>;
  // Names are upper-cased and key paths trimmed, so a lookup matches regardless of letter case or
  // surrounding delimiters. The root must read HKCU or HKLM, in any case, to match the literal
  // used by created().
  const auto nameSet = [](const std::vector<TRegistryName>& names) {
    TNameSet set;
    for (const TRegistryName& n : names) set.emplace(UpperAscii(n.Root), UpperAscii(TrimKey(n.Path)), UpperAscii(n.Name));
    return set;
  };
  const TNameSet createdKeys = nameSet(in.Placed.Keys), createdValues = nameSet(in.Placed.Values);
  const auto created = [&](const TNameSet& names, bool currentUser, const std::string& path, const std::string& name) {
    return names.count({currentUser ? "HKCU" : "HKLM", UpperAscii(path), UpperAscii(name)}) > 0;
  };
  const std::vector<pugi::xml_node> registrys = Items(product, "Registrys");
  for (auto it = registrys.rbegin(); it != registrys.rend(); ++it) {
    const bool currentUser = IsCurrentUser(lookup.GetNodeValue(*it, "Root", false));
    const std::string path = TrimKey(lookup.GetNodeValue(*it, "Path", false));
    const std::string key = lookup.GetNodeValue(*it, "Key", false);
    // An element without a path names nothing removable and is skipped silently, without a refusal
    // line.
    if (path.empty()) continue;
    // An unprotected record gets no registry action at all; each element becomes a refusal line
    // instead.
    if (!trusted) {
      refuse(std::string("Registry ") + (currentUser ? "HKCU\\" : "HKLM\\") + path + (key.empty() ? "" : " " + key),
             notProtected);
      continue;
    }
    if (!key.empty()) {
      // An older record, one without the placed list, removes every value it names. A newer one
      // removes only values its list says were created.
      if (!in.Placed.Present || created(createdValues, currentUser, path, key))
        add(RemovalKind::DeleteRegistryValue, path, key, {}, currentUser);
      continue;
    }
    if (!in.Placed.Present) {
      // An empty Detail tells the system side to use the older walk, which goes up only over
      // parents left empty.
      add(RemovalKind::DeleteRegistryKey, path, {}, {}, currentUser);
      continue;
    }
    // A key the product did not create, such as a shared vendor key, is left alone.
    if (!created(createdKeys, currentUser, path, {})) continue;
    // Climbs while the parent is also a created key. With path "A\B\C" and created keys "A\B\C"
    // and "A\B" but not "A", top ends as "A\B" and goes into Detail as the walk's limit.
    std::string top = path;
    for (std::size_t cut; (cut = top.rfind('\\')) != std::string::npos && created(createdKeys, currentUser, top.substr(0, cut), {});)
      top.resize(cut);
    add(RemovalKind::DeleteRegistryKey, path, top, {}, currentUser);
  }

  // The run-as-administrator flags the install set: with the record's
  // list those it names; an older record's uninstaller and "Admin" targets.
  std::vector<std::string> layers = in.Placed.Layers;
  // An older record has no list of marks, so the marks are inferred: the uninstaller and the Link
  // of each shortcut flagged Admin.
  if (!in.Placed.Present) {
    layers.push_back(in.InstallDir + kUninstallerName);
    for (pugi::xml_node item : Items(product, "Shortcuts"))
      if (ReadInt(lookup.GetNodeValue(item, "Admin", false)) != 0)
        layers.push_back(in.InstallDir + LocalPath(lookup.GetNodeValue(item, "Link", false)));
  }
  for (const std::string& program : layers) {
    // An unprotected record may clear marks only on programs strictly below InstallDir with no
    // ".." part.
    if (!trusted && (!IsBelow(program, in.InstallDir) || ClimbsOut(program))) {
      refuse("Run-as-administrator mark of " + program, notProtected + " and it lies outside the install folder");
      continue;
    }
    add(RemovalKind::RemoveRunAsAdmin, program);
  }

  // The Windows uninstall entry.
  if (!in.UninstallKey.empty()) {
    // The entry is a single key name, so a delimiter or a "." or ".." name would address another
    // key and is refused.
    if (in.UninstallKey.find_first_of("\\/") != std::string::npos || in.UninstallKey == "." || in.UninstallKey == "..")
      refuse("Uninstall entry " + in.UninstallKey, "not a single key name");
    else
      add(RemovalKind::DeleteUninstallEntry, in.UninstallKey, {}, trusted ? std::string() : in.InstallDir).Untrusted =
          !trusted;
  }
  return plan;
}

TUninstallResult RunUninstall(const TUninstallPlan& plan, TRemovalSystem& system, const std::string& prefix,
                              const std::function<void(const std::string& line)>& line,
                              const std::function<void()>& step) {
  TUninstallResult result;
  auto say = [&](const std::string& text) {
    if (line) line(text);
  };
  auto tick = [&] {
    if (step) step();
  };
  // Notes and refusals are printed before any action, so the user sees what will be left alone
  // even if a later action hangs.
  for (const std::string& note : plan.Notes) say(prefix + ": " + note);
  for (const std::string& refused : plan.Refused) say(prefix + ": " + refused + ", left alone");

  bool startChainEnded = false;
  // Starting from RemoveService means a plan with no services still ticks once at its first
  // action, keeping the number of steps fixed.
  RemovalKind previous = RemovalKind::RemoveService;
  for (const TRemoval& r : plan.Actions) {
    // A tick marks the end of the services group, the end of the folders group, and the end of the
    // files group when no folders follow. Files and their folders therefore form one step.
    if (previous == RemovalKind::RemoveService && r.Kind != RemovalKind::RemoveService) tick();
    if (previous == RemovalKind::RemoveFolder && r.Kind != RemovalKind::RemoveFolder) tick();
    if (previous == RemovalKind::DeleteFile && r.Kind != RemovalKind::DeleteFile && r.Kind != RemovalKind::RemoveFolder)
      tick();
    previous = r.Kind;
    switch (r.Kind) {
      case RemovalKind::RemoveService: system.RemoveService(r); break;
      case RemovalKind::DeleteShortcut: {
        // A missing shortcut, or a path that is not a plain file below its Base (a link, a
        // junction or a folder), is skipped without a line.
        if (!FileExists(r.Subject) || !CheckPlainFile(r.Base, r.Subject).ok()) break;
        // Only a shortcut to the product: one of the same name that points
        // elsewhere (through ".." as well) is somebody else's.
        const Expected<std::string> target = system.ShortcutTarget(r.Subject);
        // The shortcut is deleted only when its target reads and lies below the install folder.
        // Otherwise a line gives the target or the read error.
        if (target && LiesBelow(*target, r.Detail))
          ForceDelete(r.Subject);
        else
          say(prefix + ": " + r.Subject + " left alone: " +
              (target ? "it points to " + *target + ", not into " + r.Detail : target.error().Message()));
        break;
      }
      // The result is discarded: a missing or unremovable record file adds nothing to the result.
      case RemovalKind::DeleteRecord: (void)DeleteFileBelow(r.Base, r.Subject); break;
      case RemovalKind::RemoveStartFolder:
        // Upwards while each folder goes; the first that stays ends it.
        if (!startChainEnded && !RemoveEmptyFolder(r.Subject)) startChainEnded = true;
        break;
      case RemovalKind::DeleteFile: {
        // Passed to the file helpers so that programs holding the file can be closed before a
        // retry.
        const auto close = [&](const std::string& path) { system.CloseProgramOf(path); };
        const bool original = !r.Placed.Original.empty();
        // A file with a kept original goes through RestoreOriginal, which uses Base both as the
        // file's base and as the base of the original. Any other file goes through
        // RemoveOwnedFile, which gets Untrusted so a file without its recorded content can be
        // kept.
        const TRemovalOutcome out = original
                                        ? RestoreOriginal(r.Subject, r.Base, r.Placed, r.Base, close)
                                        : RemoveOwnedFile(r.Subject, r.Base, r.Placed, close, r.Untrusted);
        // Computed only for the message telling where the earlier file remains when the placed
        // copy was changed.
        const std::string kept = original ? LocalPathOf(r.Placed.Original, r.Base) : std::string();
        switch (out.Outcome) {
          case RemovalOutcome::Deleted:
            result.Removed.push_back(r.Detail);
            say(prefix + ": " + r.Detail +
                (!original ? std::string()
                           : out.Why.empty() ? std::string(" (the file that was there before is back)")
                                             : " (" + out.Why + ")"));
            break;
          // A file that is already gone adds neither a result entry nor a line.
          case RemovalOutcome::Missing: break;
          case RemovalOutcome::Changed:
            result.Kept.push_back(r.Detail + ": " + out.Why);
            say(prefix + ": " + r.Detail + " changed since it was installed, left alone" +
                (original ? "; the file that was there before is kept as " + kept : std::string()));
            break;
          case RemovalOutcome::Refused:
            result.Kept.push_back(r.Detail + ": " + out.Why);
            say(prefix + ": " + r.Detail + " left alone: " + out.Why);
            break;
          // A file still held open after closing its programs is recorded as kept but gets no
          // line.
          case RemovalOutcome::Held: result.Kept.push_back(r.Detail + ": still held"); break;
        }
        break;
      }
      case RemovalKind::RemoveFolder: RemoveEmptyFolderBelow(r.Base, r.Subject); break;
      case RemovalKind::DeleteRegistryValue: system.DeleteRegistryValue(r); break;
      case RemovalKind::DeleteRegistryKey: system.DeleteRegistryKey(r); break;
      case RemovalKind::RemoveRunAsAdmin: system.RemoveRunAsAdmin(r.Subject); break;
      case RemovalKind::DeleteUninstallEntry: system.DeleteUninstallEntry(r); break;
    }
  }
  return result;
}

}  // namespace vexl::engine
