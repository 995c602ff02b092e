// For servers: hands a socket accepted with asio to a TVEXLConnection.
//
//   asio::ip::tcp::acceptor acceptor(context, endpoint);
//   vexl::TQXAcceptedSocket accepted{acceptor.accept()};
//   vexl::TVEXLConnection connection(std::move(accepted));
//
// The connection never runs the socket's io_context; it only has to outlive
// the connection.
#pragma once

#include <asio.hpp>

#include "vexl/connection.h"

namespace vexl {

struct TQXAcceptedSocket {
  asio::ip::tcp::socket Socket;
};

}  // namespace vexl
