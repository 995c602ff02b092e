// Received bytes in every encoding, cut into lines and parsed as replies.
#include <cstdlib>

#include "vexl/response.h"
#include "vexl/text.h"

// The first two bytes pick the encoding (data[0] % 7) and a chunk size from 1 to 64 (1 + data[1] %
// 64); for example, data[1] = 70 gives 7-byte chunks, so lines arrive split across several Append
// calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto enc = static_cast<vexl::TTextEncoding>(data[0] % 7);
  const std::size_t chunk = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  vexl::LineBuffer buffer(enc);
  std::string line;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    buffer.Append(bytes.substr(at, chunk));
    for (;;) {
      const auto r = buffer.Next(line);
      // A too-long line ends the input, and NeedMore means this chunk is used up, so the next
      // chunk is appended.
      if (r == vexl::LineBuffer::TResult::TooLong) return 0;
      if (r == vexl::LineBuffer::TResult::NeedMore) break;
      if (!vexl::IsValidUtf8(line)) std::abort();
      if (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) std::abort();
      vexl::TQXResponse reply;
      reply.Parse(line, -7);
      if (!reply.Protocol.empty() && reply.Protocol.front() != '>') std::abort();
      if (reply.Protocol.empty() && reply.Params != line) std::abort();
    }
  }
  // Whatever stays buffered after the last chunk must hold at most kMaxLineLength plus two bytes.
  if (buffer.Size() > vexl::kMaxLineLength + 2) std::abort();
  return 0;
}
