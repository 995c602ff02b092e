// The server's counters in Prometheus's text format.
#include "server/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace vexl {

// Maps each transfer state to the lowercase value of the "result" label. tsUnknown and any value
// outside the cases fall through to "unknown".
std::string_view TransferResultLabel(TQXTransferState state) {
  switch (state) {
    case tsSuccessed: return "succeeded";
    case tsHistory: return "history";
    case tsFailed: return "failed";
    case tsCancel: return "cancelled";
    case tsError: return "error";
    case tsTimeout: return "timeout";
    case tsInexistent: return "inexistent";
    case tsSpaceFull: return "space_full";
    case tsLocked: return "locked";
    case tsUnallowed: return "unallowed";
    case tsConnect: return "connect";
    case tsUnknown: break;
  }
  return "unknown";
}

// Escapes a label value for the text format: a backslash becomes two, a double quote gets a
// backslash, and a newline becomes "\n". Every other byte is copied as it is.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The same escaping as for label values, except that double quotes are left alone, since HELP text
// is not quoted.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// NaN and the infinities use the format's own spellings, "NaN", "+Inf" and "-Inf". Finite values
// are written as numbers.
std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[40];
  // Whole numbers below 9e15 in magnitude print with no exponent or fraction, so 3.0 gives "3".
  // Anything else gets 17 significant digits, enough to read back the same double: 2.5 gives "2.5"
  // and 1e16 gives "1e+16".
  if (value == std::floor(value) && std::fabs(value) < 9.0e15) std::snprintf(text, sizeof text, "%.0f", value);
  else std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Appends one HELP line, one TYPE line and then one line per sample, for example
// `vexl_open_sessions{address="tls"} 3`. Labels keep their vector order and are joined by commas.
// A sample with no labels prints the bare name, and an empty sample list still writes both header
// lines.
void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help,
                         const std::vector<Sample>& samples) {
  FText.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
  FText.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  for (const Sample& s : samples) {
    FText.append(name);
    if (!s.Labels.empty()) {
      FText += '{';
      for (std::size_t i = 0; i < s.Labels.size(); ++i) {
        if (i) FText += ',';
        FText.append(s.Labels[i].first).append("=\"").append(EscapeLabelValue(s.Labels[i].second)).append("\"");
      }
      FText += '}';
    }
    FText.append(" ").append(FormatSampleValue(s.Value)).append("\n");
  }
}

namespace {

// Label i belongs to index i of the per-door and per-result counter arrays, so the order here must
// match that indexing.
constexpr std::string_view kDoorLabels[kSessionDoors] = {"plain", "tls"};
constexpr std::string_view kLoginLabels[kLoginResults] = {"succeeded", "failed", "refused_outside_tls"};
constexpr std::string_view kDirectionLabels[2] = {"download", "upload"};

// Each counter is read on its own with relaxed ordering. One scrape is therefore not a consistent
// snapshot across counters.
double Load(const std::atomic<std::uint64_t>& n) { return double(n.load(std::memory_order_relaxed)); }

}  // namespace

void WriteServerMetrics(MetricsText& out, const ServerMetrics& m, std::uint32_t maxSessions) {
  std::vector<MetricsText::Sample> samples;
  // A negative session count, for example -1 while an increment and a decrement race, is reported
  // as 0.
  for (std::size_t d = 0; d < kSessionDoors; ++d)
    samples.push_back({{{"address", std::string(kDoorLabels[d])}},
                       double(std::max<std::int64_t>(0, m.Sessions[d].load(std::memory_order_relaxed)))});
  out.Family("vexl_open_sessions", "gauge",
             "Sessions running now, by the address they came to (plain, or tls once the handshake is done).", samples);
  out.Single("vexl_max_sessions", "gauge", "Sessions the server takes at once (--max-sessions or MaxSessions).",
             double(maxSessions));
  samples.clear();
  for (std::size_t d = 0; d < kSessionDoors; ++d)
    samples.push_back({{{"address", std::string(kDoorLabels[d])}}, Load(m.Refused[d])});
  out.Family("vexl_sessions_refused_total", "counter",
             "Clients turned away because the server ran as many sessions as it takes.", samples);
  samples.clear();
  for (std::size_t r = 0; r < kLoginResults; ++r)
    samples.push_back({{{"result", std::string(kLoginLabels[r])}}, Load(m.Logins[r])});
  out.Family("vexl_logins_total", "counter", "Logins by result.", samples);
  samples.clear();
  // The results a direction has are always there (at 0 before the first);
  // any other only once it happened.
  constexpr TQXTransferState kUsual[2][10] = {
      {tsSuccessed, tsFailed, tsCancel, tsError, tsTimeout, tsSpaceFull, tsInexistent, tsLocked, tsUnallowed, tsSuccessed},
      {tsSuccessed, tsHistory, tsFailed, tsCancel, tsError, tsTimeout, tsSpaceFull, tsLocked, tsUnallowed, tsSuccessed}};
  // Walks every state index for both directions. A pair is emitted if the state is in that
  // direction's usual list or its count is nonzero. Because tsHistory appears only in the upload
  // list, download's "history" line shows up only once that count is above 0. Likewise, upload's
  // "inexistent" line appears only once it has happened.
  for (std::size_t d = 0; d < 2; ++d)
    for (std::size_t s = 0; s < kTransferStates; ++s)
      if (std::find(std::begin(kUsual[d]), std::end(kUsual[d]), TQXTransferState(s)) != std::end(kUsual[d]) ||
          m.Transfers[d][s].load(std::memory_order_relaxed) != 0)
        samples.push_back({{{"direction", std::string(kDirectionLabels[d])},
                          {"result", std::string(TransferResultLabel(TQXTransferState(s)))}},
                         Load(m.Transfers[d][s])});
  out.Family("vexl_transfers_total", "counter",
             "Downloads and uploads by result (a download refused before any data, or of no file, too).", samples);
  out.Single("vexl_sent_bytes_total", "counter", "Payload bytes sent in downloads.", Load(m.SentBytes));
  out.Single("vexl_received_bytes_total", "counter", "Payload bytes received in uploads that arrived whole.",
             Load(m.ReceivedBytes));
  out.Single("vexl_tls_handshake_failures_total", "counter", "TLS handshakes that failed or did not end in time.",
             Load(m.TlsHandshakeFailures));
  out.Single("vexl_event_log_write_errors_total", "counter", "Events that could not be written to the event log.",
             Load(m.EventLogWriteErrors));
}

}  // namespace vexl
