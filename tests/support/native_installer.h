// What Setup.exe does on the wire, run natively: the catalogue fetched with
// the client library, the request built from it by the engine
// (BuildInstallRequest, with the server's listings for wildcard entries),
// and the engine's run (ExecuteSetup) with a pool of sessions that each
// fetch a file only when the server's copy is newer than the one in the
// folder, declining the others. A second run into the same folder is an
// update: it fetches what changed.
#pragma once

#include <pugixml.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue.h"
#include "filelist.h"
#include "install.h"
#include "request.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/stream.h"

namespace vexl::test {

struct TInstallerRun {
  bool Ok = false;
  std::size_t Received = 0;  // files fetched
  std::string Why;
};

inline TInstallerRun RunNativeInstaller(const std::string& address, const std::string& catalogue,
                                        const std::string& product, const std::string& folder, int sessions = 2) {
  TInstallerRun run;
  TVEXLClient client;
  client.SetServer(address);
  client.SetUsername("<INSTALL>");
  client.SetReadTimeout(30000);
  MemoryStream bytes;
  if (client.Download(catalogue, &bytes, 0) != tsSuccessed) {
    run.Why = "the catalogue: " + client.LastError();
    return run;
  }
  const std::string text = setup::DecodeCatalogueText(bytes.Data());
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) {
    run.Why = "the catalogue is no XML";
    return run;
  }
  const setup::TCatalogueLookup lookup(1033, false);
  const pugi::xml_node root = doc.document_element();
  const engine::RemoteLister lister = [&](const std::string& mask) -> Expected<std::vector<std::string>> {
    std::vector<std::string> lines;
    if (client.ListFile(mask, lines) >= 0) return lines;
    return Error::Fail("listing " + mask + ": " + client.LastError());
  };
  const std::string dir = folder + (folder.back() == kPathDelim ? "" : std::string(1, kPathDelim));
  Expected<engine::TInstallRequest> request =
      engine::BuildInstallRequest(lookup, root, root.child("Softwares").child(product.c_str()), dir, lister);
  if (!request) {
    run.Why = request.error().Message();
    return run;
  }
  std::vector<std::unique_ptr<TVEXLClient>> pool;
  std::mutex poolLock;
  engine::TInstallContext context;
  context.Sessions = sessions;
  const auto downloader = [](TVEXLClient& c) {
    return [&c](const std::string& remote, Stream& into, std::uint32_t& age, std::uint32_t& attr) {
      return c.Download(remote, &into, age, attr, 0, false);
    };
  };
  context.Download = downloader(client);
  context.NewSession = [&](int k) -> engine::TDownloadSession {
    TVEXLClient* c = &client;
    if (k > 0) {
      auto own = std::make_unique<TVEXLClient>();
      own->TakeSettingsOf(client);
      c = own.get();
      std::lock_guard lock(poolLock);
      pool.push_back(std::move(own));
    }
    return {downloader(*c), [c] { return c->LastError(); },
            [c] { return c->Connect() && c->Station() >= sttAnonymous; }};
  };
  const engine::TInstallResult result = engine::ExecuteSetup(*request, context);
  client.Disconnect();
  run.Ok = !result.Failed && !result.Cancelled;
  run.Received = result.Received;
  run.Why = result.Failure;
  return run;
}

}  // namespace vexl::test
