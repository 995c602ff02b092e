// What the server counts as it works, for its /metrics page (Prometheus's
// text format): sessions now and refused, logins, transfers and their
// bytes, failed TLS handshakes and the event log's failed writes. Every
// number is an atomic the sessions and the listener add to without a lock;
// the page reads them as they stand.
//
// The names follow Prometheus's conventions: an application prefix
// ("vexl_"), base units in the name ("_bytes", "_seconds"), "_total" for a
// counter, labels for what tells series of one quantity apart (the
// address a session came to, a transfer's direction and result).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/core.h"

namespace vexl {

// The address a session came to.
enum class SessionDoor : std::uint8_t { Plain, Tls };
inline constexpr std::size_t kSessionDoors = 2;

enum class LoginResult : std::uint8_t {
  Succeeded,
  Failed,             // wrong name or password (or no cipher text)
  RefusedOutsideTls,  // a name that needs a password, on a plain address that takes only installers
};
inline constexpr std::size_t kLoginResults = 3;

enum class TransferDirection : std::uint8_t { Download, Upload };
inline constexpr std::size_t kTransferStates = std::size_t(tsConnect) + 1;

struct ServerMetrics {
  // Gauges: sessions running now (a TLS client once its handshake is done).
  std::array<std::atomic<std::int64_t>, kSessionDoors> Sessions{};
  // Counters.
  std::array<std::atomic<std::uint64_t>, kSessionDoors> Refused{};  // at the session limit
  std::atomic<std::uint64_t> TlsHandshakeFailures{0};
  std::array<std::atomic<std::uint64_t>, kLoginResults> Logins{};
  // By direction, then by the transfer's state (a refused download, one
  // that names no file, counts with its state too).
  std::array<std::array<std::atomic<std::uint64_t>, kTransferStates>, 2> Transfers{};
  std::atomic<std::uint64_t> SentBytes{0};      // payload of downloads, as sent
  std::atomic<std::uint64_t> ReceivedBytes{0};  // payload of uploads that arrived whole
  std::atomic<std::uint64_t> EventLogWriteErrors{0};

  void SessionBegins(SessionDoor door) { Sessions[std::size_t(door)].fetch_add(1, std::memory_order_relaxed); }
  void SessionEnds(SessionDoor door) { Sessions[std::size_t(door)].fetch_sub(1, std::memory_order_relaxed); }
  void CountRefusal(SessionDoor door) { Refused[std::size_t(door)].fetch_add(1, std::memory_order_relaxed); }
  void CountLogin(LoginResult r) { Logins[std::size_t(r)].fetch_add(1, std::memory_order_relaxed); }
  void CountTransfer(TransferDirection d, TQXTransferState s) {
    const std::size_t state = std::size_t(s) < kTransferStates ? std::size_t(s) : 0;
    Transfers[std::size_t(d)][state].fetch_add(1, std::memory_order_relaxed);
  }
};

// The label value of a transfer state: "succeeded", "history", "failed",
// "cancelled", "error", "timeout", "inexistent", "space_full", "locked",
// "unallowed", "connect", "unknown".
std::string_view TransferResultLabel(TQXTransferState state);

// Writes one metric family in the text format: "# HELP", "# TYPE" and its
// samples. Labels are NAME="VALUE" pairs already joined; values are
// escaped here.
class MetricsText {
 public:
  struct Sample {
    std::vector<std::pair<std::string_view, std::string>> Labels;
    double Value = 0;
  };
  // type: "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help, const std::vector<Sample>& samples);
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help, {Sample{{}, value}});
  }
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
};

// A label value or help text in the text format: backslash, double quote
// (label values only) and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value: whole numbers without a fraction, others with up to 17
// significant digits; NaN and the infinities as the format spells them.
std::string FormatSampleValue(double value);

// The server's own counters as metric families (vexl_...).
void WriteServerMetrics(MetricsText& out, const ServerMetrics& m, std::uint32_t maxSessions);

// The process's own, under the names Prometheus's client libraries give
// them: process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_cpu_seconds_total,
// process_start_time_seconds (from /proc/self).
void WriteProcessMetrics(MetricsText& out);

}  // namespace vexl
