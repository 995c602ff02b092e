// The listener: accepts clients on one TCP address and runs one session
// thread a client (server/session.h), at most MaxSessions at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/session.h"
#include "server/state.h"
#include "vexl/error.h"
#include "vexl/tls.h"

namespace vexl {

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Loads accounts, opens the root and binds HOST:PORT (port 0 picks a free
  // one). With credentials, the sessions of this address run inside TLS.
  Error Start(const ServerSettings& settings, const std::string& host, std::uint16_t port, ServerLog log = {},
              std::shared_ptr<TlsServerCredentials> credentials = {});
  // After Start: binds one more address, whose sessions run inside TLS with
  // these credentials.
  Error AddTls(const std::string& host, std::uint16_t port, std::shared_ptr<TlsServerCredentials> credentials);
  // New credentials for the sessions that begin from now on; those that
  // have begun keep theirs. Any thread.
  void SetTlsCredentials(std::shared_ptr<TlsServerCredentials> credentials);
  // "HOST:PORT" actually bound (IPv6 hosts in brackets): the first address,
  // and the one inside TLS (empty without one).
  std::string LocalAddress() const;
  std::uint16_t LocalPort() const;
  std::string TlsAddress() const;
  // Serves until Stop; returns then.
  void Run();
  // From any thread or a signal-handling thread: stops accepting, closes
  // every session and makes Run return.
  void Stop();
  // True after a session asked for a shutdown with restart (the caller
  // starts the server again once Run has returned).
  bool RestartRequested() const;
  // True from Start until Stop (or a session's shutdown): the server takes
  // new sessions. Any thread.
  bool Accepting() const;
  // The state its sessions share (its counters among it); null before
  // Start.
  ServerState* State() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace vexl
