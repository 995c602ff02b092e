// The installer reaches its server as the user's programs reach the web:
// through the proxy Windows is set to use (the user's Internet settings, a
// PAC file, or for a service or a scheduled task the machine's WinHTTP
// setting), answering the proxy's 407 with the user's own logon.
#include "mainsetups.h"
#include "record.h"
#include "vexl/fileutil.h"
#include "vexl/proxy.h"

namespace vexl::setup {

void TMainSetup::UseWindowsProxy() {
  const std::string host = VEXLClient.HostName().empty() || VEXLClient.HostName() == "." ? VEXLClient.Host()
                                                                                          : VEXLClient.HostName();
  std::string source;
  const Expected<ProxySettings> proxy = WindowsProxyFor(host, VEXLClient.Port(), VEXLClient.Tls().Enabled, &source);
  // A setting that names nothing usable is said, and the server reached
  // directly.
  VEXLClient.SetProxy(proxy ? *proxy : ProxySettings{});
  if (proxy && !proxy->Enabled()) return;
  AddMessage("Proxy: " + (proxy ? source : proxy.error().Message() + "; connecting directly"));
  // An update beside the installed product leaves the line in its log
  // (a first install's log starts with its run).
  if (FSetupMode != smNormal && FileExists(FExeDir + engine::kUninstallRecordName)) {
    FLog.SetFolder(FExeDir);
    FLog.SetFolder({});
  }
}

}  // namespace vexl::setup
