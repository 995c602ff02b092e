#include "vexl/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexl {

bool MemoryStream::Seek(std::int64_t position) {
  if (position < 0 || position > Size()) return false;
  FPosition = position;
  return true;
}

std::size_t MemoryStream::Read(void* data, std::size_t size) {
  const std::size_t n = std::min<std::size_t>(size, FData.size() - std::size_t(FPosition));
  std::memcpy(data, FData.data() + FPosition, n);
  FPosition += std::int64_t(n);
  return n;
}

bool MemoryStream::Write(const void* data, std::size_t size) {
  const std::size_t end = std::size_t(FPosition) + size;
  if (end > FData.size()) FData.resize(end);
  std::memcpy(FData.data() + FPosition, data, size);
  FPosition = std::int64_t(end);
  return true;
}

bool MemoryStream::SetSize(std::int64_t size) {
  if (size < 0) return false;
  FData.resize(std::size_t(size));
  FPosition = std::min(FPosition, size);
  return true;
}

bool CopyStream(Stream& source, Stream& dest, std::int64_t size) {
  std::vector<char> piece(std::size_t(std::min<std::int64_t>(size, 1 << 20)));
  while (size > 0) {
    const std::size_t want = std::size_t(std::min<std::int64_t>(size, std::int64_t(piece.size())));
    const std::size_t n = source.Read(piece.data(), want);
    if (n == 0 || !dest.Write(piece.data(), n)) return false;
    size -= std::int64_t(n);
  }
  return true;
}

}  // namespace vexl
