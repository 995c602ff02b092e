/*
 * Formats decimal numbers with the user's separator and measures throughput of a job. Reset starts
 * a job and sets its total; Refresh, called as work goes on, records at most one sample every 128
 * ms into a ring of 32 entries; Text averages those samples into B/s, K/s or M/s. Rate and Seconds
 * give progress against the total set by Reset. All members run under one recursive mutex, and the
 * clock can be supplied for tests.
 */
#include "vexl/speedometer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vexl {

// The user's decimal separator (speedometer_*.cpp).
std::string DecimalSeparator();

namespace {

// Four decimals, rounded to the nearest unit of the fourth.
double Fixed4(double v) { return std::round(v * 10000.0) / 10000.0; }

}  // namespace

std::string FormatSpeedValue(double value, int maxDecimals) {
  // Beyond 18 decimals the scale no longer fits a long long.
  maxDecimals = std::clamp(maxDecimals, 0, 18);
  const double scale = std::pow(10.0, maxDecimals);
  // Rounded to the nearest unit of the last decimal: 1.25 with one decimal gives 12.5, rounded
  // away from zero to 13, so "1.3".
  const long long units = std::llround(value * scale);
  // The magnitude is split, and the sign put before it: "-1.5", never "-1.-5".
  const unsigned long long magnitude = units < 0 ? 0ull - (unsigned long long)units : (unsigned long long)units;
  const unsigned long long whole = magnitude / (unsigned long long)scale;
  unsigned long long frac = magnitude % (unsigned long long)scale;
  int digits = maxDecimals;
  // Trailing zeros are dropped: 2.50 with two decimals is 250 units, frac 50, which becomes 5 with
  // one digit, so "2.5"; 3.00 becomes "3" with no separator.
  while (digits > 0 && frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  std::string out = (units < 0 ? "-" : "") + std::to_string(whole);
  if (digits > 0) {
    char buf[24];  // zero-padded to at most 18 digits
    // The zero padding keeps inner zeros: 1.05 is frac 5 with two digits, so "05" and "1.05".
    std::snprintf(buf, sizeof buf, "%0*llu", digits, frac);
    out += DecimalSeparator() + buf;
  }
  return out;
}

TQXSpeedometer::TQXSpeedometer(TClock clock) : FClock(std::move(clock)) {}

std::chrono::steady_clock::time_point TQXSpeedometer::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

void TQXSpeedometer::Reset(std::int64_t AWorkMax) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FBeginTime = FTimestamp = Now();
  FWorkMax = AWorkMax;
  FWorkCount = 0;
  FSerial = 0;
}

bool TQXSpeedometer::Refresh(std::int64_t AWorkCount) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  const auto now = Now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - FTimestamp).count();
  // Calls less than 128 ms after the last sample record nothing and return false, so each sample
  // spans at least 128 ms.
  if (ms < 128) return false;
  // The first Refresh after Reset only sets the starting point; later ones fill slot (FSerial - 1)
  // % 32, so the second call writes slot 0.
  if (FSerial != 0) {
    TSpeed& s = FSpeeds[(FSerial - 1) % 32];
    s.Milliseconds = std::uint32_t(ms);
    s.Bytes = std::uint32_t(std::uint64_t(AWorkCount - FWorkCount));
  }
  ++FSerial;
  FTimestamp = now;
  FWorkCount = AWorkCount;
  return true;
}

std::int64_t TQXSpeedometer::WorkMax() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FWorkMax;
}

std::int64_t TQXSpeedometer::WorkCount() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FWorkCount;
}

std::uint16_t TQXSpeedometer::Rate() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (FWorkMax <= 0) return 0;
  // Whole percent of the total: 50 of 200 gives 25; no total gives 0.
  return std::uint16_t(FWorkCount * 100 / FWorkMax);
}

std::uint32_t TQXSpeedometer::Seconds() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (FWorkMax <= 0) return 0;
  return std::uint32_t(std::chrono::duration_cast<std::chrono::seconds>(Now() - FBeginTime).count());
}

std::string TQXSpeedometer::Text() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // Number of filled slots: FSerial counts the starting call too, so one less, capped at the 32 in
  // the ring.
  const std::uint32_t k = FSerial == 0 ? 0 : std::min<std::uint32_t>(FSerial - 1, 32);
  if (k == 0) return {};
  std::uint64_t T = 0, B = 0;
  for (std::uint32_t i = 0; i < k; ++i) {
    // The k most recent entries; with fewer than 32 these are 0..k-1.
    const std::uint32_t index = (FSerial - 2 - i) % 32;
    T += FSpeeds[index].Milliseconds;
    B += FSpeeds[index].Bytes;
  }
  if (T == 0) return {};
  // Bytes per second over all samples: 3000 bytes in 2000 ms is 1500, which is above 1024 and so
  // shows as 1.4648 K, with two decimals "1.46 K/s".
  const double S = Fixed4(double(B) * 1000.0 / double(T));
  // Fewer decimals as the value grows: above 100 none, above 10 one, otherwise two.
  auto decimals = [](double v) { return v > 100 ? 0 : v > 10 ? 1 : 2; };
  if (S > 1048576.0) {
    const double V = Fixed4(S / 1048576.0);
    return FormatSpeedValue(V, decimals(V)) + " M/s";
  }
  if (S <= 1024.0) return FormatSpeedValue(S, 0) + " B/s";
  const double V = Fixed4(S / 1024.0);
  return FormatSpeedValue(V, decimals(V)) + " K/s";
}

}  // namespace vexl
