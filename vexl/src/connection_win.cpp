// Waiting for a socket on Windows: select (an error on the socket counts as
// ready, so that the next operation reports it).
#include "connection_os.h"

namespace vexl::os {

Readiness WaitSocket(asio::ip::tcp::socket::native_handle_type socket, bool forWrite, int timeoutMs,
                     asio::error_code& error) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  FD_ZERO(&failed);
  FD_SET(socket, &failed);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  timeval* limit = timeoutMs < 0 ? nullptr : &tv;
  const int n = forWrite ? ::select(0, nullptr, &set, &failed, limit) : ::select(0, &set, nullptr, &failed, limit);
  if (n == SOCKET_ERROR) {
    error = asio::error_code(WSAGetLastError(), asio::system_category());
    return Readiness::Failed;
  }
  return n == 0 ? Readiness::TimedOut : Readiness::Ready;
}

asio::error_code SendFilePart(asio::ip::tcp::socket::native_handle_type, std::intptr_t, std::uint64_t, std::size_t,
                              std::size_t& sent) {
  // TransmitFile wants a blocking, overlapped socket: the bytes are copied.
  sent = 0;
  return asio::error::operation_not_supported;
}

}  // namespace vexl::os
