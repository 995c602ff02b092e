// The TLS layer below a connection (connection.cpp): OpenSSL on POSIX
// (tls_posix.cpp), SChannel on Windows (tls_win.cpp, client only).
//
// A layer works on the connection's non-blocking socket. Each call does
// what it can without waiting; where it would have to wait it returns
// would_block and says which way the socket must become ready (Want), and
// the connection waits for that and calls again with the same arguments.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <asio.hpp>

#include "vexl/tls.h"

namespace vexl::tls {

enum class Want { Read, Write };

class Layer {
 public:
  virtual ~Layer() = default;
  // One step of the handshake, the server's check included. Ok once the
  // session stands; would_block with want while it goes on; any other
  // error with why naming what failed (for a check: which check, and why).
  virtual asio::error_code Handshake(Want& want, std::string& why) = 0;
  // Up to size bytes of plaintext; bytes already deciphered come first,
  // without touching the socket. eof when the peer has ended the stream
  // (also without a closing alert: the protocol's own blocks are counted).
  virtual asio::error_code Read(void* data, std::size_t size, std::size_t& n, Want& want) = 0;
  // Up to size bytes of plaintext taken; n > 0 on Ok.
  virtual asio::error_code Write(const void* data, std::size_t size, std::size_t& n, Want& want) = 0;
  // Sends the closing alert where the socket takes it at once; never waits.
  virtual void Close() = 0;
  // "TLSv1.3 TLS_AES_256_GCM_SHA384", for logs.
  virtual std::string Description() const = 0;
  // Why the last failed Read or Write failed (a TLS error that is no socket
  // error); empty otherwise.
  virtual std::string LastWhy() const { return {}; }
};

using Socket = asio::ip::tcp::socket::native_handle_type;

// A client's side of TLS on a connected socket; host: the name connected
// to (checked unless settings name another). Null with why when it cannot
// be set up (a CA file that does not read, a pin that is no pin).
std::unique_ptr<Layer> NewClient(Socket socket, const TlsClientSettings& settings, const std::string& host,
                                 std::string& why);
// A server's side with these credentials; null with why where no server
// side is built (Windows).
std::unique_ptr<Layer> NewServer(Socket socket, const std::shared_ptr<TlsServerCredentials>& credentials,
                                 std::string& why);

}  // namespace vexl::tls
