// Waiting for a socket on POSIX: poll.
#include <poll.h>

#include <cerrno>

#include "connection_os.h"

namespace vexl::os {

Readiness WaitSocket(asio::ip::tcp::socket::native_handle_type socket, bool forWrite, int timeoutMs,
                     asio::error_code& error) {
  pollfd p{socket, short(forWrite ? POLLOUT : POLLIN), 0};
  int n;
  do n = ::poll(&p, 1, timeoutMs);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = asio::error_code(errno, asio::system_category());
    return Readiness::Failed;
  }
  return n == 0 ? Readiness::TimedOut : Readiness::Ready;
}

}  // namespace vexl::os
