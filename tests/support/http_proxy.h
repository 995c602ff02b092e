// A real HTTP proxy on loopback for the tests: tinyproxy, started with a
// configuration of the test's own (the CONNECT ports it allows, Basic
// credentials it asks for) on a fresh port; its log says which tunnels it
// opened. Tinyproxy rather than squid: one small configuration file, up in
// milliseconds, and CONNECT, port rules and Basic authentication are all
// these tests need.
#pragma once

#include <string>
#include <vector>

#include "daemon.h"

namespace vexl::test {

class TTinyproxy {
 public:
  struct Options {
    std::vector<std::uint16_t> ConnectPorts;  // empty: every port
    std::string User, Password;               // empty: no credentials asked
  };

  explicit TTinyproxy(const Options& options) {
    FProcess = StartDaemon(
        [&](std::uint16_t port) {
          std::string conf = "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
                             "LogLevel Connect\nLogFile \"" + FDir.Path("tinyproxy.log") + "\"\n";
          for (const std::uint16_t p : options.ConnectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
          if (!options.User.empty()) conf += "BasicAuth " + options.User + " " + options.Password + "\n";
          WriteFile(FDir.Path("tinyproxy.conf"), conf);
          return std::vector<std::string>{"tinyproxy", "-d", "-c", FDir.Path("tinyproxy.conf")};
        },
        FDir.Path("out.log"), FPort);
  }
  bool Started() const { return FProcess != nullptr; }
  std::uint16_t Port() const { return FPort; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  // The requests it logged ("CONNECT 127.0.0.1:695 HTTP/1.1" and so on).
  std::string Log() const { return ReadFile(FDir.Path("tinyproxy.log")); }
  void Stop() { FProcess.reset(); }

 private:
  TempDir FDir;
  std::uint16_t FPort = 0;
  std::unique_ptr<TBackground> FProcess;
};

}  // namespace vexl::test
