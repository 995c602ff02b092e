// The payload stages on one file, timed: the bench script runs this beside
// xz, gzip and a memory copy on the same input.
//
//   vexl_stage_bench compress LEVEL IN OUT     block or zlib container, file to file
//   vexl_stage_bench decompress IN OUT
//   vexl_stage_bench cipher IN                 enciphering in memory against a memory copy
//
// Prints "seconds=S bytes=N" (cipher: both rates and their ratio).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/fileutil.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Usage() {
  std::fprintf(stderr, "usage: vexl_stage_bench compress LEVEL IN OUT | decompress IN OUT | cipher IN\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexl;
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  TVEXLCompressor compressor;
  if (mode == "compress" || mode == "decompress") {
    const bool pack = mode == "compress";
    if (argc != (pack ? 5 : 4)) return Usage();
    FileStream in, out;
    Error opened = in.Open(argv[pack ? 3 : 2], FileMode::Read, false);
    if (opened) opened = out.Open(argv[pack ? 4 : 3], FileMode::Create, false);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.Message().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = pack ? compressor.StreamCompress(nullptr, &in, &out, std::uint8_t(std::atoi(argv[2])))
                         : compressor.StreamDecompress(nullptr, &in, &out);
    const double s = Seconds(start);
    if (!ok) {
      std::fprintf(stderr, "%s failed: %s\n", mode.c_str(), compressor.LastError().c_str());
      return 1;
    }
    std::printf("seconds=%.3f bytes=%lld\n", s, static_cast<long long>(out.Size()));
    return 0;
  }
  if (mode == "cipher") {
    Expected<std::string> read = ReadFileBytes(argv[2]);
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().Message().c_str());
      return 1;
    }
    const std::string data = std::move(*read);
    const TQXInitEncryptArrayProc key = [](PQXEncryptArray a, std::int32_t id) { SetEncryptArray(a, "bench", id); };
    double cipher = 1e9, copy = 1e9;
    std::string target(data.size(), '\0');
    for (int round = 0; round < 3; ++round) {
      MemoryStream in(data), out;
      auto start = std::chrono::steady_clock::now();
      if (!CipherStream(&compressor, nullptr, &in, &out, key, false, false)) return 1;
      cipher = std::min(cipher, Seconds(start));
      start = std::chrono::steady_clock::now();
      std::memcpy(target.data(), data.data(), data.size());
      copy = std::min(copy, Seconds(start));
      if (target[data.size() / 2] != data[data.size() / 2]) return 1;
    }
    const double mb = double(data.size()) / 1e6;
    std::printf("cipher_MBps=%.1f copy_MBps=%.1f ratio=%.3f\n", mb / cipher, mb / copy, copy / cipher);
    return 0;
  }
  return Usage();
}
