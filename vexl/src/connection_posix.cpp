// Waiting for a socket on POSIX: poll; a file's bytes go to a socket
// through sendfile.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/types.h>

#include <cerrno>

#include "connection_os.h"

namespace vexl::os {

Readiness WaitSocket(asio::ip::tcp::socket::native_handle_type socket, bool forWrite, int timeoutMs,
                     asio::error_code& error) {
  pollfd p{socket, short(forWrite ? POLLOUT : POLLIN), 0};
  int n;
  // A signal interrupting poll restarts the wait with the full timeoutMs again, so the total wait
  // can run longer than the limit; a negative timeoutMs is handed to poll as no limit.
  do n = ::poll(&p, 1, timeoutMs);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = asio::error_code(errno, asio::system_category());
    return Readiness::Failed;
  }
  return n == 0 ? Readiness::TimedOut : Readiness::Ready;
}

asio::error_code SendFilePart(asio::ip::tcp::socket::native_handle_type socket, std::intptr_t file,
                              std::uint64_t offset, std::size_t size, std::size_t& sent) {
  sent = 0;
  off_t at = off_t(offset);
  // Passing &at makes sendfile read from that offset without moving the file's own position, so
  // the caller tracks where the next part starts.
  const ssize_t n = ::sendfile(socket, int(file), &at, size);
  if (n >= 0) {
    sent = std::size_t(n);
    return {};
  }
  // These errors mean sendfile cannot serve this socket or file, so the caller falls back to
  // copying the bytes.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return asio::error::operation_not_supported;
  return asio::error_code(errno, asio::system_category());
}

}  // namespace vexl::os
