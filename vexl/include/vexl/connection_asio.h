// For servers: hands a socket accepted with asio to a Connection.
//
//   asio::ip::tcp::acceptor acceptor(context, endpoint);
//   vexl::AcceptedSocket accepted{acceptor.accept()};
//   vexl::Connection connection(std::move(accepted));
//
// The connection never runs the socket's io_context; it only has to outlive
// the connection.
#pragma once

#include <asio.hpp>

#include "vexl/connection.h"

namespace vexl {

struct AcceptedSocket {
  asio::ip::tcp::socket Socket;
};

}  // namespace vexl
