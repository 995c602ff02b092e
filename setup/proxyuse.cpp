// The installer reaches its server as the user's programs reach the web:
// through the proxy Windows is set to use (the user's Internet settings, a
// PAC file, or for a service or a scheduled task the machine's WinHTTP
// setting), answering the proxy's 407 with the user's own logon.
#include "mainsetups.h"
#include "vexl/proxy.h"

namespace vexl::setup {

void TMainSetup::UseWindowsProxy() {
  const std::string host = VEXLClient.HostName().empty() || VEXLClient.HostName() == "." ? VEXLClient.Host()
                                                                                          : VEXLClient.HostName();
  std::string source;
  const Expected<ProxySettings> proxy = WindowsProxyFor(host, VEXLClient.Port(), VEXLClient.Tls().Enabled, &source);
  if (!proxy) {
    // A setting that names nothing usable: said once, then direct.
    AddMessage("Proxy: " + proxy.error().Message() + "; connecting directly");
    VEXLClient.SetProxy({});
    return;
  }
  VEXLClient.SetProxy(*proxy);
  if (proxy->Enabled()) AddMessage("Proxy: " + source);
}

}  // namespace vexl::setup
