// TLS on Windows: not built yet.
#include "tls_layer.h"

namespace vexl {

Expected<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::Load(const std::string&, const std::string&) {
  return Error::Fail("a TLS server is not built for Windows");
}

TlsServerCredentials::~TlsServerCredentials() = default;

namespace tls {

std::unique_ptr<Layer> NewClient(Socket, const TlsClientSettings&, const std::string&, std::string& why) {
  why = "TLS is not built for Windows yet";
  return nullptr;
}

std::unique_ptr<Layer> NewServer(Socket, const std::shared_ptr<TlsServerCredentials>&, std::string& why) {
  why = "a TLS server is not built for Windows";
  return nullptr;
}

}  // namespace tls
}  // namespace vexl
