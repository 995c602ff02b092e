/*
 * Runs the publish command: Publish parses the arguments, then either writes a starting
 * description through Init or merges the folder's description into the options, scans the product
 * and logs in. It then lists each content folder on the server and asks PlanPublish for the
 * uploads and the new catalogue bytes. It uploads the missing files, and last replaces the
 * catalogue, but only if the server still holds what was downloaded at the start. Every transfer
 * goes through WhileLocked, which asks again while the server answers locked. A signed publish
 * starts from a kept local copy or a served catalogue that verifies, and rewrites that kept copy
 * once it succeeds.
 */
#include "publish.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "publishplan.h"
#include "transfer.h"
#include "vexl/fileutil.h"
#include "vexl/signing.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl::cli {
namespace {

// Exit statuses besides the transfer states' (docs/vexl.md).
constexpr int kLocal = 1;
// Returned for bad arguments and for a description that does not parse, apply or match the scanned
// files, all before anything is sent.
constexpr int kUsage = 2;
// Returned when the server refuses a listing or a folder, or when login fails while the client
// withheld a secret.
constexpr int kUnallowed = 11;
// Returned when login fails with no withheld secret, or when a summed listing breaks off.
constexpr int kConnect = 12;
// Returned when the catalogue changed during the run, or a folder could not be made for a reason
// other than >UNALLOWED.
constexpr int kNotDone = 13;

// Standard output is flushed first so that progress lines already printed come before the error.
// Returning the status lets callers write return Fail(...).
int Fail(const std::string& why, int status = kLocal) {
  std::cout.flush();
  std::cerr << "vexl: publish: " << why << "\n";
  return status;
}

// A usage error: the reason, and where the usage is.
int Usage(const std::string& why) {
  // Fail's own status is dropped; a usage error always ends with kUsage.
  Fail(why);
  std::cerr << "vexl publish --help prints the usage\n";
  return kUsage;
}

// Why a transfer did not succeed, in words.
std::string Why(TQXTransferState s, const TVEXLClient& client) {
  // At most one detail is appended, and the client's last error wins over its last inform text.
  std::string why = TransferStateName(s);
  if (!client.LastError().empty()) why += ": " + client.LastError();
  else if (!client.LastInform().empty()) why += ": " + client.LastInform();
  return why;
}

// A transfer asked for again while the server answers ">LOCKED" (another
// session uploads the same file, or another program holds it locked),
// until lockWait has passed.
TQXTransferState WhileLocked(const std::function<TQXTransferState()>& transfer, std::chrono::seconds lockWait) {
  // The deadline is checked only after an attempt, so even a lockWait of 0 makes one transfer.
  const auto giveUp = std::chrono::steady_clock::now() + lockWait;
  // Pauses double from 100 ms up to a cap of 2000 ms: 100, 200, 400, 800, 1600, 2000, 2000… The
  // attempt after the last pause may start up to 2 s past the deadline.
  for (auto pause = std::chrono::milliseconds(100);; pause = std::min(pause * 2, std::chrono::milliseconds(2000))) {
    const TQXTransferState s = transfer();
    // Any state other than tsLocked returns at once; tsLocked is returned only once the deadline
    // has passed.
    if (s != tsLocked || std::chrono::steady_clock::now() >= giveUp) return s;
    std::this_thread::sleep_for(pause);
  }
}

// vexl publish --init DIR: the description to start from, never over one.
int Init(const std::string& dir, const std::string& product, const std::string& version) {
  if (!DirectoryExists(dir)) return Fail("--init: the product folder " + dir + " is not a folder");
  const std::string path = dir + kPathDelim + publish::kDescriptionFile;
  // A folder with the description's name blocks the write as well as a file.
  if (FileExists(path) || DirectoryExists(path))
    return Fail("--init: " + path + " exists; it is never overwritten");
  std::string name = product;
  if (name.empty()) {
    std::string folder = dir;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == kPathDelim)) folder.pop_back();
    name = ExtractFileName(folder);
    // A name that cannot be used, as for "." or "..", falls back to "Product".
    if (name.empty() || name == "." || name == "..") name = "Product";
  }
  // Without --version the starting description says "1.0".
  if (Error e = WriteFileBytes(path, publish::StartingDescription(name, version.empty() ? "1.0" : version)); !e.ok())
    return Fail("--init: " + e.Message());
  std::cout << "wrote " << path << ": the product's description; fill it in and run vexl publish " << dir
            << " --catalogue REMOTE-XML\n";
  std::cout.flush();
  // A failed write to standard output turns success into kLocal.
  return std::cout ? 0 : kLocal;
}

// The kept copy replaced in one step: a broken write leaves the old one.
Error WriteKeptCopy(const std::string& path, std::string_view bytes) {
  if (Error e = CreateFolders(ExtractFilePath(path)); !e.ok()) return e;
  // The partial file sits beside the target, so the rename stays within one folder.
  const std::string part = path + ".part";
  if (Error e = WriteFileBytes(part, bytes); !e.ok()) return e;
  return RenamePath(part, path, true);
}

}  // namespace

// Returns 0 on success, one of the k constants for local, usage and server refusals, or ExitStatus
// of the failed transfer state.
int Publish(TVEXLClient& client, const std::vector<std::string>& args) {
  publish::PublishOptions options;
  std::string keyFile, out, init;
  bool planOnly = false, stage = false, fromServed = false;
  // The --init check compares lockWait with 60, so an explicit --lock-wait 60 alongside --init is
  // not rejected.
  std::uint32_t level = 0, lockWait = 60;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--plan") {
      planOnly = true;
      continue;
    }
    if (a == "--stage") {
      stage = true;
      continue;
    }
    if (a == "--from-served") {
      fromServed = true;
      continue;
    }
    // Any argument not starting with "--" is the product folder; a second one is a usage error.
    if (!a.starts_with("--")) {
      if (!options.Dir.empty()) return Usage("more than one product folder: " + options.Dir + " and " + a);
      options.Dir = a;
      continue;
    }
    // Each other option takes the next argument as its value, even if that value starts with "--".
    if (i + 1 >= args.size()) return Usage(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--init") {
      // A folder named before --init is caught here; one named after it is caught by the check
      // below.
      if (!options.Dir.empty() || !init.empty()) return Usage("--init takes one product folder");
      init = v;
    } else if (a == "--catalogue") options.Catalogue = v;
    else if (a == "--product") options.Product = v;
    else if (a == "--version") options.Version = v;
    else if (a == "--sign") keyFile = v;
    else if (a == "--out") out = v;
    else if (a == "--level") {
      // The level is passed to every file upload; the catalogue upload uses 0.
      if (!ParseUInt32(v, level) || level > 7) return Usage("--level needs 0 to 7");
    } else if (a == "--lock-wait") {
      if (!ParseUInt32(v, lockWait) || lockWait > 3600) return Usage("--lock-wait needs 0 to 3600 seconds");
    } else if (a == "--package") {
      const std::size_t eq = v.find('=');
      // The value is split at its first '=': "tools=Pub\Tools" gives name "tools" and folder
      // "Pub\Tools". An empty name or folder is rejected.
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return Usage("--package needs NAME=REMOTE-FOLDER");
      options.Packages.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (!init.empty()) {
    if (!options.Dir.empty() || !options.Catalogue.empty() || !options.Packages.empty() || !keyFile.empty() ||
        !out.empty() || planOnly || stage || fromServed || level != 0 || lockWait != 60)
      return Usage("--init DIR writes the description to start from and takes only --product and --version");
    return Init(init, options.Product, options.Version);
  }
  if (options.Dir.empty() || options.Catalogue.empty()) return Usage("needs DIR and --catalogue");
  // The product's description, when DIR holds one: the product is written
  // from it; the options may leave out what it says.
  const std::string describedIn = options.Dir + kPathDelim + publish::kDescriptionFile;
  // With a description present, its errors end with kUsage before any upload. Without one, product
  // and version must come from the options.
  if (FileExists(describedIn)) {
    Expected<std::string> text = ReadFileBytes(describedIn);
    if (!text) return Fail("cannot read the description: " + text.error().Message());
    Expected<publish::ProductDescription> description = publish::ParseDescription(*text, describedIn);
    if (!description) return Fail(description.error().Message() + "; nothing was uploaded", kUsage);
    if (Error e = publish::ApplyDescription(options, std::move(*description)); !e.ok())
      return Fail(e.Message() + "; nothing was uploaded", kUsage);
  } else if (options.Product.empty() || options.Version.empty()) {
    return Usage("needs --product and --version, or a description " + describedIn +
                 " (vexl publish --init " + options.Dir + " writes one to start from)");
  }
  // This check and the next run only after the description has been applied.
  if (planOnly && stage) return Usage("--plan sends nothing; --stage sends the files: one of them");
  if (fromServed && keyFile.empty()) return Usage("--from-served is for a signed publish (--sign)");

  if (!keyFile.empty()) {
    Expected<std::string> text = ReadFileBytes(keyFile);
    if (!text) return Fail(text.error().Message());
    Expected<signing::KeyPair> key = signing::ParsePrivateKey(*text);
    if (!key) return Fail(keyFile + ": " + key.error().Message());
    options.Key = *key;
  }
  Expected<publish::ScannedProduct> scanned = publish::ScanProduct(options);
  if (!scanned) return Fail(scanned.error().Message());
  if (options.Description)
    if (Error e = publish::CheckDescribedFiles(*options.Description, scanned->Installed); !e.ok())
      return Fail(e.Message() + "; nothing was uploaded", kUsage);

  // A connection whose station is below anonymous counts as a failed login.
  if (!client.Connect() || client.Station() < sttAnonymous) {
    const int status = client.WithheldSecret().empty() ? kConnect : kUnallowed;
    Fail("cannot log in to " + client.Server() + ": " + client.LastError(), status);
    std::cerr << WithheldHint(client);
    return status;
  }
  const std::chrono::seconds wait(lockWait);
  const auto stillLocked = [&](TQXTransferState s) {
    return s == tsLocked ? " (still locked after " + std::to_string(lockWait) + " s)" : std::string();
  };
  MemoryStream current;
  // tsInexistent is accepted: the catalogue is then new, and served stays empty.
  const TQXTransferState got = WhileLocked([&] { return client.Download(options.Catalogue, &current, 0); }, wait);
  if (got != tsSuccessed && got != tsInexistent)
    return Fail("cannot read the catalogue " + options.Catalogue + ": " + Why(got, client) + stillLocked(got),
                ExitStatus(got));
  // The recheck before the catalogue upload relies on this same empty-string stand for "not
  // served".
  const std::string served = got == tsSuccessed ? current.Data() : std::string();
  // A signed publish edits what the maker signed: the kept copy of the
  // last catalogue published from here, or a served one that verifies.
  std::string start = served, keptPath;
  std::optional<std::string> keptCopy;
  if (options.Key) {
    // The kept copy's path depends on the key file, the server, its port and the catalogue.
    keptPath = publish::KeptCopyPath(keyFile, client.Server(), client.Port(), options.Catalogue);
    if (FileExists(keptPath)) {
      Expected<std::string> bytes = ReadFileBytes(keptPath);
      if (!bytes) return Fail(bytes.error().Message() + "; nothing was uploaded");
      keptCopy = std::move(*bytes);
    }
    Expected<std::string> chosen =
        publish::SignedStart(options.Catalogue, served, keptCopy, keptPath, options.Key->Public, fromServed);
    if (!chosen) return Fail(chosen.error().Message() + "; nothing was uploaded");
    // Reported when nothing is served but SignedStart chose non-empty bytes, which come from the
    // kept copy.
    if (served.empty() && !chosen->empty())
      std::cout << "the catalogue " << options.Catalogue << " is not served: publishing from the kept copy "
                << keptPath << "\n";
    start = std::move(*chosen);
  }

  // 1: what the server holds of each content folder.
  std::map<std::string, std::map<std::string, publish::RemoteCopy>> listings;
  std::set<std::string> missingFolders;
  for (const std::string& folder : publish::ContentFolders(*scanned)) {
    std::vector<std::string> lines;
    // The count is negative when the listing breaks off. A count of zero is read through
    // LastRevert: >INEXISTENT marks a folder to make before its first upload, while >READY or no
    // revert is an empty folder, and any other revert is a refusal.
    const int n = client.Summed(folder + "*", lines);
    if (n < 0) return Fail("the summed listing of " + folder + " broke off: " + client.LastError(), kConnect);
    if (n == 0 && client.LastRevert() == ">INEXISTENT") missingFolders.insert(folder);
    else if (n == 0 && client.LastRevert() != ">READY" && !client.LastRevert().empty())
      return Fail("the server refused the summed listing of " + folder + ": " + client.LastRevert(), kUnallowed);
    // Lines of a missing folder are parsed too, giving an empty listing for it.
    Expected<std::map<std::string, publish::RemoteCopy>> parsed = publish::ParseSummed(lines);
    if (!parsed) return Fail(folder + ": " + parsed.error().Message());
    listings[folder] = std::move(*parsed);
  }
  Expected<publish::PublishPlan> plan = publish::PlanPublish(options, *scanned, start, listings);
  if (!plan) return Fail(plan.error().Message() + "; nothing was uploaded");
  // Served nothing, the kept copy restores the catalogue.
  if (start != served) plan->CatalogueChanged = true;

  // The --out copy is written before anything is sent, in --plan mode as well. The Write runs only
  // when Open succeeded.
  if (!out.empty()) {
    FileStream file;
    Error e = file.Open(out, FileMode::Create, false);
    if (e) e = file.Write(plan->CatalogueBytes.data(), plan->CatalogueBytes.size());
    if (!e) return Fail("cannot write the catalogue to " + out + ": " + e.Message());
  }
  // --plan stops after listing; nothing is uploaded and the catalogue stays as served.
  if (planOnly) {
    for (const publish::PublishUpload& u : plan->Uploads) std::cout << "upload " << u.Local << " " << u.Remote << "\n";
    if (plan->CatalogueChanged) std::cout << "upload catalogue " << plan->Catalogue << "\n";
    std::cout.flush();
    return std::cout ? 0 : kLocal;
  }

  // 2: the files the server lacks, under names no installer reads yet.
  TProgress progress(client);
  std::size_t number = 0;
  for (const publish::PublishUpload& u : plan->Uploads) {
    ++number;
    // The remote folder runs through the last backslash: "Apps\App\1.0\app.exe" gives
    // "Apps\App\1.0\".
    const std::size_t cut = u.Remote.rfind('\\');
    const std::string folder = cut == std::string::npos ? std::string() : u.Remote.substr(0, cut + 1);
    // Erasing makes each missing folder once, before its first upload. Mkdir gets the folder
    // without its trailing backslash.
    if (missingFolders.erase(folder) > 0 && !client.Mkdir(folder.substr(0, folder.size() - 1)))
      return Fail("cannot make the folder " + folder + ": " +
                      (client.LastRevert().empty() ? client.LastError() : client.LastRevert() + " " + client.LastInform()),
                  client.LastRevert() == ">UNALLOWED" ? kUnallowed : kNotDone);
    progress.SetLabel(std::to_string(number) + " of " + std::to_string(plan->Uploads.size()) + " " + u.Remote);
    const TQXTransferState s = WhileLocked(
        [&] { return client.Upload(u.Local, u.Remote, std::uint8_t(level), false, false); }, wait);
    // tsHistory counts as success along with tsSuccessed.
    if (s != tsSuccessed && s != tsHistory)
      return Fail("cannot upload " + u.Local + " to " + u.Remote + ": " + Why(s, client) + stillLocked(s) +
                      "; the served catalogue is unchanged, and running the publish again sends what is missing",
                  ExitStatus(s));
    std::cout << "uploaded " << u.Remote << "\n" << std::flush;
  }
  // Files the plan did not upload were already on the server: 10 scanned and 3 uploaded leaves 7.
  const std::size_t kept = scanned->Files.size() - plan->Uploads.size();
  // --stage ends after the files, so the served catalogue never names a version whose files are
  // missing.
  if (stage) {
    std::cout << "staged " << options.Product << " " << options.Version << ": " << plan->Uploads.size()
              << " files uploaded, " << kept << " already on the server; the catalogue " << plan->Catalogue
              << " is unchanged (publish without --stage to make the version visible)\n";
    std::cout.flush();
    return std::cout ? 0 : kLocal;
  }

  // 3: the catalogue, replaced in one step on the server. It must still be
  // the one this publish edited: another publish in between would be lost.
  if (plan->CatalogueChanged) {
    progress.SetLabel("catalogue " + plan->Catalogue);
    MemoryStream again;
    const TQXTransferState now = WhileLocked([&] { return client.Download(options.Catalogue, &again, 0); }, wait);
    if (now != tsSuccessed && now != tsInexistent)
      return Fail("cannot read the catalogue " + options.Catalogue + " again: " + Why(now, client) + stillLocked(now),
                  ExitStatus(now));
    // The comparison is against served, not start, so a catalogue still not served matches an
    // empty served.
    if ((now == tsSuccessed ? again.Data() : std::string()) != served)
      return Fail("the catalogue " + options.Catalogue +
                      " changed while this publish ran (another publish?); run it again to publish over the new one",
                  kNotDone);
    // The new catalogue is only sent after every file upload succeeded.
    MemoryStream bytes(plan->CatalogueBytes);
    const TQXTransferState s =
        WhileLocked([&] { return client.Upload(&bytes, plan->Catalogue, 0, 0, false, false); }, wait);
    if (s != tsSuccessed && s != tsHistory)
      return Fail("cannot replace the catalogue " + plan->Catalogue + ": " + Why(s, client) + stillLocked(s) +
                      "; the old catalogue is still served, and running the publish again sends what is missing",
                  ExitStatus(s));
    std::cout << "replaced the catalogue " << plan->Catalogue << "\n";
  }
  // What is served now is what the next signed publish starts from.
  const std::string& nowServed = plan->CatalogueChanged ? plan->CatalogueBytes : served;
  // The kept copy is rewritten whenever it is absent or differs from what is served now, even when
  // the catalogue itself was not replaced.
  if (options.Key && keptCopy != nowServed)
    if (Error e = WriteKeptCopy(keptPath, nowServed); !e.ok())
      return Fail("published " + options.Product + " " + options.Version + ", but cannot keep a copy of the signed "
                  "catalogue: " + e.Message() + "; the next signed publish from here needs --from-served");
  // kept counts files the plan found on the server, not files checked again after the uploads.
  std::cout << "published " << options.Product << " " << options.Version << ": " << plan->Uploads.size()
            << " files uploaded, " << kept << " already on the server"
            << (plan->CatalogueChanged ? "" : "; the catalogue was up to date") << "\n";
  std::cout.flush();
  return std::cout ? 0 : kLocal;
}

}  // namespace vexl::cli
