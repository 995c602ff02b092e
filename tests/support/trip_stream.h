// A stream that runs a function once a given number of bytes has been read
// from it: a test stops or breaks a long piece of work at a known point
// without waiting for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "vexl/stream.h"

namespace vexl::test {

class TTripStream final : public Stream {
 public:
  TTripStream(std::string data, std::int64_t at, std::function<void()> trip)
      : FData(std::move(data)), FAt(at), FTrip(std::move(trip)) {}
  std::int64_t Size() const override { return FData.Size(); }
  std::int64_t Position() const override { return FData.Position(); }
  Error Seek(std::int64_t p) override { return FData.Seek(p); }
  Expected<std::size_t> Read(void* d, std::size_t n) override {
    Expected<std::size_t> r = FData.Read(d, n);
    if (FTrip && FData.Position() >= FAt) std::exchange(FTrip, nullptr)();
    return r;
  }
  Error Write(const void* d, std::size_t n) override { return FData.Write(d, n); }
  Error SetSize(std::int64_t s) override { return FData.SetSize(s); }

 private:
  MemoryStream FData;
  std::int64_t FAt;
  std::function<void()> FTrip;
};

}  // namespace vexl::test
