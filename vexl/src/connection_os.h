// What differs per platform in the connection (connection_posix.cpp,
// connection_win.cpp): waiting for a socket with a time limit.
#pragma once

#include <asio.hpp>

namespace vexl::os {

enum class Readiness { Ready, TimedOut, Failed };

// Waits until the socket can be read (or written) or timeoutMs pass
// (< 0: no limit). Failed sets error.
Readiness WaitSocket(asio::ip::tcp::socket::native_handle_type socket, bool forWrite, int timeoutMs,
                     asio::error_code& error);

}  // namespace vexl::os
