// What differs per platform in the connection (connection_posix.cpp,
// connection_win.cpp): waiting for a socket with a time limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio.hpp>

namespace vexl::os {

enum class Readiness { Ready, TimedOut, Failed };

// Waits until the socket can be read (or written) or timeoutMs pass
// (< 0: no limit). Failed sets error.
Readiness WaitSocket(asio::ip::tcp::socket::native_handle_type socket, bool forWrite, int timeoutMs,
                     asio::error_code& error);

// Sends up to size bytes of an open file from offset straight to the
// socket, without copying them through the process; sent tells how many
// went (0 at the file's end). would_block while the socket is full;
// operation_not_supported where the system cannot (the caller copies).
asio::error_code SendFilePart(asio::ip::tcp::socket::native_handle_type socket, std::intptr_t file,
                              std::uint64_t offset, std::size_t size, std::size_t& sent);

}  // namespace vexl::os
