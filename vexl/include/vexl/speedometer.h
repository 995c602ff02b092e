// The transfer speedometer: turns the byte counts of a running transfer
// into a percentage done, the seconds since the start and a speed text over
// the last 32 measured intervals ("1.95 M/s", "20 K/s", "512 B/s").
// Every operation is safe to call from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vexl {

class TQXSpeedometer {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock is steady_clock unless one is given (tests give their own).
  explicit TQXSpeedometer(TClock AClock = {});

  // Starts a transfer of AWorkMax bytes.
  void Reset(std::int64_t AWorkMax);
  // Takes the byte count so far; false (and nothing changed) when less
  // than 128 ms have passed since the last accepted sample.
  bool Refresh(std::int64_t AWorkCount);

  std::int64_t WorkMax() const;
  std::int64_t WorkCount() const;
  std::uint16_t Rate() const;     // percentage done, 0 without WorkMax
  std::uint32_t Seconds() const;  // whole seconds since Reset, 0 without WorkMax
  std::string Text() const;       // speed text, empty until two samples

 private:
  struct TSpeed {
    std::uint32_t Milliseconds = 0;
    std::uint32_t Bytes = 0;
  };
  std::chrono::steady_clock::time_point Now() const;

  mutable std::recursive_mutex FLock;
  TClock FClock;
  std::chrono::steady_clock::time_point FBeginTime{};
  std::chrono::steady_clock::time_point FTimestamp{};
  std::int64_t FWorkMax = 0;
  std::int64_t FWorkCount = 0;
  std::uint32_t FSerial = 0;
  std::array<TSpeed, 32> FSpeeds{};
};

// Formats a value with a number pattern: "#" (no decimals), "#0.#" (up to
// one) or "#0.##" (up to two), rounded, trailing zero decimals left out,
// with the locale's decimal separator.
std::string FormatSpeedValue(double AValue, int AMaxDecimals);

}  // namespace vexl
