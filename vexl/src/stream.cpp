/*
 * Keeps a byte string in memory with its own read/write position, and copies a given number of
 * bytes from one stream to another in pieces of at most 1 MiB. Seek accepts any position from 0 to
 * Size(), so Read and Write never start past the end, and SetSize pulls the position back when the
 * data shrinks.
 */
#include "vexl/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexl {

namespace {
Error OutOfRange(std::int64_t position, std::int64_t size) {
  return Error::Fail("cannot move to byte " + std::to_string(position) + " of a stream of " + std::to_string(size) +
                     " bytes");
}
}  // namespace

Error MemoryStream::Seek(std::int64_t position) {
  if (position < 0 || position > Size()) return OutOfRange(position, Size());
  FPosition = position;
  return Error::Ok();
}

Expected<std::size_t> MemoryStream::Read(void* data, std::size_t size) {
  // At the end of the data n is 0, so Read then returns 0 bytes and does not fail.
  const std::size_t n = std::min<std::size_t>(size, FData.size() - std::size_t(FPosition));
  std::memcpy(data, FData.data() + FPosition, n);
  FPosition += std::int64_t(n);
  return n;
}

Error MemoryStream::Write(const void* data, std::size_t size) {
  const std::size_t end = std::size_t(FPosition) + size;
  if (std::size_t(FPosition) == FData.size()) {
    // At the end, the common case: the bytes go in once, with no filling first.
    FData.append(static_cast<const char*>(data), size);
    FPosition = std::int64_t(end);
    return Error::Ok();
  }
  // The position is never past the end, so growing to end leaves no unfilled gap; the new bytes
  // overwrite and extend the tail.
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, data, size);
  FPosition = std::int64_t(end);
  return Error::Ok();
}

Error MemoryStream::SetSize(std::int64_t size) {
  if (size < 0) return Error::Fail("a stream cannot have the size " + std::to_string(size));
  FData.resize(std::size_t(size));
  FPosition = std::min(FPosition, size);
  return Error::Ok();
}

void MemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

Error CopyStream(Stream& source, Stream& dest, std::int64_t size) {
  // Capped at 1 MiB so a large copy does not allocate its whole size; for a size of 0 the buffer
  // is empty and the loop never runs.
  std::vector<char> piece(std::size_t(std::min<std::int64_t>(size, 1 << 20)));
  const std::int64_t total = size;
  while (size > 0) {
    const std::size_t want = std::size_t(std::min<std::int64_t>(size, std::int64_t(piece.size())));
    const Expected<std::size_t> n = source.Read(piece.data(), want);
    if (!n) return n.error();
    // A read of 0 bytes means the source has run out; without this check the loop would spin
    // forever.
    if (*n == 0)
      return Error::Fail("the data ended after " + std::to_string(total - size) + " of " + std::to_string(total) +
                         " bytes");
    if (Error e = dest.Write(piece.data(), *n); !e) return e;
    size -= std::int64_t(*n);
  }
  return Error::Ok();
}

}  // namespace vexl
