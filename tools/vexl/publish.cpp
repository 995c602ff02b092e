#include "publish.h"

#include <iostream>

#include "publishplan.h"
#include "vexl/fileutil.h"
#include "vexl/signing.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl::cli {
namespace {

int Fail(const std::string& why, int status = 1) {
  std::cerr << "vexl: publish: " << why << "\n";
  return status;
}

}  // namespace

int Publish(TVEXLClient& client, const std::vector<std::string>& args) {
  publish::PublishOptions options;
  std::string keyFile, out;
  bool planOnly = false;
  std::uint32_t level = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--plan") {
      planOnly = true;
      continue;
    }
    if (!a.starts_with("--")) {
      if (!options.Dir.empty()) return Fail("more than one product folder: " + a, 2);
      options.Dir = a;
      continue;
    }
    if (i + 1 >= args.size()) return Fail(a + " needs a value", 2);
    const std::string& v = args[++i];
    if (a == "--catalogue") options.Catalogue = v;
    else if (a == "--product") options.Product = v;
    else if (a == "--version") options.Version = v;
    else if (a == "--sign") keyFile = v;
    else if (a == "--out") out = v;
    else if (a == "--level") {
      if (!ParseUInt32(v, level) || level > 7) return Fail("--level needs 0 to 7", 2);
    } else if (a == "--package") {
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return Fail("--package needs NAME=REMOTE-FOLDER", 2);
      options.Packages.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else {
      return Fail("unknown option " + a, 2);
    }
  }
  if (options.Dir.empty() || options.Catalogue.empty() || options.Product.empty() || options.Version.empty())
    return Fail("needs DIR, --catalogue, --product and --version", 2);
  if (!planOnly)
    return Fail("this client cannot upload yet; --plan shows what a publish would send and --out writes its catalogue",
                2);
  (void)level;  // the files' compression level, used once they travel

  if (!keyFile.empty()) {
    Expected<std::string> text = ReadFileBytes(keyFile);
    if (!text) return Fail(text.error().Message());
    Expected<signing::KeyPair> key = signing::ParsePrivateKey(*text);
    if (!key) return Fail(keyFile + ": " + key.error().Message());
    options.Key = *key;
  }
  Expected<publish::ScannedProduct> scanned = publish::ScanProduct(options);
  if (!scanned) return Fail(scanned.error().Message());

  if (!client.Connect() || client.Station() < sttAnonymous)
    return Fail("cannot log in to " + client.Server() + ": " + client.LastError(), 12);
  MemoryStream current;
  const TQXTransferState got = client.Download(options.Catalogue, &current, 0);
  if (got != tsSuccessed && got != tsInexistent)
    return Fail("cannot read the catalogue " + options.Catalogue + ": " + TransferStateName(got) + " " +
                    client.LastError(),
                3);
  std::map<std::string, std::map<std::string, publish::RemoteCopy>> listings;
  for (const std::string& folder : publish::ContentFolders(*scanned)) {
    std::vector<std::string> lines;
    const int n = client.Summed(folder + "*", lines);
    if (n < 0) return Fail("the summed listing of " + folder + " broke off", 12);
    if (n == 0 && client.LastRevert() != ">INEXISTENT" && client.LastRevert() != ">READY")
      return Fail("the server refused the summed listing of " + folder + ": " + client.LastRevert(), 11);
    Expected<std::map<std::string, publish::RemoteCopy>> parsed = publish::ParseSummed(lines);
    if (!parsed) return Fail(folder + ": " + parsed.error().Message());
    listings[folder] = std::move(*parsed);
  }
  Expected<publish::PublishPlan> plan =
      publish::PlanPublish(options, *scanned, got == tsSuccessed ? current.Data() : std::string(), listings);
  if (!plan) return Fail(plan.error().Message());

  for (const publish::PublishUpload& u : plan->Uploads) std::cout << "upload " << u.Local << " " << u.Remote << "\n";
  std::cout << "upload catalogue " << plan->StagingCatalogue << "\n"
            << "rename " << plan->StagingCatalogue << " " << plan->CatalogueName << "\n";
  if (!out.empty()) {
    FileStream file;
    if (Error e = file.Open(out, FileMode::Create, false); !e.ok()) return Fail(e.Message());
    if (Error e = file.Write(plan->CatalogueBytes.data(), plan->CatalogueBytes.size()); !e.ok())
      return Fail(e.Message());
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace vexl::cli
