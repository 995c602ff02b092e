// A PAC file on loopback, served as a web server serves it: every request
// gets the script, and the number of requests tells how often it was
// fetched.
#pragma once

#include <string>

#include "scripted_peer.h"

namespace vexl::test {

class TPacServer {
 public:
  explicit TPacServer(std::string script)
      : FScript(std::move(script)),
        FPeer(
            [this](TScriptedPeer& p, Connection& c, int) {
              for (std::string line = p.Read(c); !line.empty(); line = p.Read(c)) {
              }
              const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                         "Content-Length: " + std::to_string(FScript.size()) +
                                         "\r\nConnection: close\r\n\r\n" + FScript;
              c.WriteRaw(answer.data(), answer.size());
            },
            1000) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPeer.Port()) + "/proxy.pac"; }
  int Fetches() const { return FPeer.Accepted(); }

 private:
  std::string FScript;
  TScriptedPeer FPeer;
};

}  // namespace vexl::test
