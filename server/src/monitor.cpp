// The server's HTTP address: /metrics, /healthz and the status page.
#include "server/monitor.h"

#include <ctime>

#include "server/metrics.h"
#include "server/mirrorstatus.h"
#include "server/statuspage.h"

namespace vexl {

namespace {

// How often the served tree is walked again for catalogues.
constexpr std::chrono::seconds kCatalogueWalk{30};

// Converts the record's millisecond times into second-based gauges: EndedMs=90500 is shown as
// 90.5.
void WriteMirrorMetrics(MetricsText& out, const MirrorPassRecord& r, std::int64_t nowMs) {
  out.Single("vexl_mirror_last_pass_timestamp_seconds", "gauge", "When the replica's last mirror pass ended.",
             double(r.EndedMs) / 1000);
  out.Single("vexl_mirror_last_pass_success", "gauge", "1 when the replica's last mirror pass succeeded, else 0.",
             r.Succeeded ? 1 : 0);
  out.Single("vexl_mirror_last_pass_duration_seconds", "gauge", "How long the replica's last mirror pass took.",
             double(std::max<std::int64_t>(0, r.EndedMs - r.StartedMs)) / 1000);
  out.Single("vexl_mirror_last_pass_copied_files", "gauge",
             "Files (catalogues and others) the replica's last mirror pass fetched.", double(r.FilesCopied));
  out.Single("vexl_mirror_last_pass_received_bytes", "gauge", "Bytes the replica's last mirror pass received.",
             double(r.BytesReceived));
  // Left out while LastSuccessMs is 0, meaning no success has been recorded.
  if (r.LastSuccessMs > 0)
    out.Single("vexl_mirror_last_success_timestamp_seconds", "gauge",
               "When the replica's last mirror pass that succeeded ended.", double(r.LastSuccessMs) / 1000);
  // Lag is measured from the start of the last pass that succeeded with nothing held. With
  // now=100000 and CurrentSinceMs=40000, it reads 60 seconds.
  if (r.CurrentSinceMs > 0)
    out.Single("vexl_mirror_lag_seconds", "gauge",
               "Seconds since the primary's newest catalogues were seen and put in place here (the start of the "
               "last pass that succeeded with nothing held).",
               double(std::max<std::int64_t>(0, nowMs - r.CurrentSinceMs)) / 1000);
  // The ok count is derived as Passes minus FailedPasses; the record stores no separate ok total.
  out.Family("vexl_mirror_passes_total", "counter", "Mirror passes recorded for this replica, by result.",
             {{{{"result", "ok"}}, double(r.Passes - r.FailedPasses)}, {{{"result", "failed"}}, double(r.FailedPasses)}});
}

}  // namespace

Monitor::Monitor() = default;

// Stops the HTTP listener so that no handler runs against a destroyed monitor.
Monitor::~Monitor() { Stop(); }

// FState, the callback and the settings are stored before the listener starts, because Answer and
// StepTally read them from the listener's callbacks. The install tally exists only when a state
// folder is set. The listener calls StepTally every TallyEvery.
Error Monitor::Start(ServerState& state, std::function<bool()> accepting, const MonitorSettings& settings) {
  FState = &state;
  FAccepting = std::move(accepting);
  FSettings = settings;
  FShelf = std::make_unique<CatalogueShelf>(state.Store());
  const std::string& folder = state.Settings().StateFolder;
  if (!folder.empty()) {
    FTally = std::make_unique<InstallTally>(folder);
    // Counts that cannot be read are started afresh; the page says why.
    if (Error e = FTally->Load(); e.failed()) FTallyProblem = e.Message() + "; counting started afresh";
  }
  return FHttp.Start(
      settings.Host, settings.Port, [this](const HttpRequest& r) { return Answer(r); }, settings.Limits,
      [this] { StepTally(); }, settings.TallyEvery);
}

std::string Monitor::LocalAddress() const { return FHttp.LocalAddress(); }

void Monitor::Stop() { FHttp.Stop(); }

// Does nothing without a state folder. It passes kCatalogueWalk to the shelf as the re-walk
// interval and ignores Step's result.
void Monitor::StepTally() {
  if (!FTally) return;
  (void)FTally->Step(FShelf->Current(kCatalogueWalk), std::time(nullptr));
}

// Reports unhealthy while the server is stopping. When a maximum mirror age is set, it also
// reports unhealthy if the mirror record is missing, if no pass has ever made the catalogues
// current, or if the lag exceeds the limit. With a limit of 300 and CurrentSinceMs 600 s ago,
// behind=600 fails the check. Integer division truncates, so 300.9 s counts as 300 and passes.
Monitor::Health Monitor::Check() const {
  const ServerState& s = *FState;
  // An empty accepting callback is taken as accepting.
  if (FAccepting && !FAccepting()) return {false, "the server is stopping: it takes no new session"};
  // Sessions[0] and Sessions[1] are the plain and TLS counts, as Page labels them; the health line
  // shows their sum.
  const std::int64_t sessions =
      s.Metrics.Sessions[0].load(std::memory_order_relaxed) + s.Metrics.Sessions[1].load(std::memory_order_relaxed);
  std::string line = "accepting sessions, " + std::to_string(sessions) + " running of at most " +
                     std::to_string(s.MaxSessions.load());
  if (FSettings.MaxMirrorAge.count() > 0) {
    const Expected<MirrorPassRecord> r = ReadMirrorPassRecord(s.Settings().Root);
    const std::string limit = " (--max-mirror-age " + std::to_string(FSettings.MaxMirrorAge.count()) + ")";
    if (!r) return {false, "no mirror pass recorded: " + r.error().Message()};
    // Zero or less means no pass has yet succeeded with nothing held.
    if (r->CurrentSinceMs <= 0) return {false, "no mirror pass has put the primary's catalogues in place yet"};
    const std::int64_t behind = (UnixMillisecondsNow() - r->CurrentSinceMs) / 1000;
    if (behind > FSettings.MaxMirrorAge.count())
      return {false, "the replica is " + std::to_string(behind) + " s behind its primary: its last pass that put "
                     "every catalogue in place began then" + limit +
                     (r->Succeeded ? std::string() : "; the last pass failed: " + r->Error)};
    line += "; " + std::to_string(behind) + " s behind the primary" + limit;
  }
  return {true, line};
}

// Reads the mirror record on every scrape whether or not the server is read-only; when there is no
// record, the mirror metrics are simply absent. The vexl_up gauge runs Check, which reads the
// record again.
std::string Monitor::Metrics() const {
  const ServerState& s = *FState;
  MetricsText out;
  WriteServerMetrics(out, s.Metrics, s.MaxSessions.load());
  const Expected<MirrorPassRecord> r = ReadMirrorPassRecord(s.Settings().Root);
  if (r) WriteMirrorMetrics(out, *r, UnixMillisecondsNow());
  out.Single("vexl_up", "gauge", "1 while the server answers /healthz with 200, else 0.", Check().Ok ? 1 : 0);
  std::vector<MetricsText::Sample> answered;
  // The pages and the answers every scrape and check sees are there from
  // the start.
  std::map<std::pair<std::string, int>, std::uint64_t> shown = {{{"healthz", 200}, 0}, {{"metrics", 200}, 0}};
  // Real counts overwrite the zero seeds. The request being answered now is not yet included,
  // because Answer counts it only after Serve returns.
  for (const auto& [key, n] : FAnswered) shown[key] = n;
  for (const auto& [key, n] : shown)
    answered.push_back({{{"page", key.first}, {"code", std::to_string(key.second)}}, double(n)});
  out.Family("vexl_http_requests_total", "counter",
             "Requests to the HTTP address answered, by page (status, metrics, healthz, other) and status code.",
             answered);
  out.Single("vexl_http_refused_requests_total", "counter",
             "Requests to the HTTP address refused before a page saw them: malformed, too large or too slow.",
             double(FHttp.Refused()));
  out.Single("vexl_http_evicted_connections_total", "counter",
             "Connections to the HTTP address closed while they waited for their request, to make room for new ones.",
             double(FHttp.Evicted()));
  WriteProcessMetrics(out);
  return out.Text();
}

// This is not const because it steps the tally with the catalogues fetched for this page, so the
// counts shown are current as of d.Now.
std::string Monitor::Page() {
  const ServerState& s = *FState;
  StatusPageData d;
  d.Now = std::time(nullptr);
  d.ReadOnly = s.Settings().ReadOnly;
  d.PlainSessions = s.Metrics.Sessions[0].load(std::memory_order_relaxed);
  d.TlsSessions = s.Metrics.Sessions[1].load(std::memory_order_relaxed);
  d.MaxSessions = s.MaxSessions.load();
  const Health h = Check();
  d.Healthy = h.Ok;
  d.Health = h.Why;
  d.Catalogues = FShelf->Current(kCatalogueWalk);
  d.CataloguesTruncated = FShelf->Truncated();
  if (FTally) {
    (void)FTally->Step(d.Catalogues, d.Now);
    d.Counts = FTally->View(d.Now);
    // The load problem from Start is shown only when the tally reports no problem of its own. The
    // log-level note is then appended after "; ".
    if (d.Counts->Problem.empty()) d.Counts->Problem = FTallyProblem;
    if (s.LogLevel.load() < 1) d.Counts->Problem += (d.Counts->Problem.empty() ? "" : "; ") +
                                                    std::string("the log level is 0: downloads are not logged");
  } else {
    d.NoCounts = "The server keeps no event log (it runs without --state), so there is nothing to count.";
  }
  // The mirror section appears only on read-only servers.
  if (d.ReadOnly) {
    Expected<MirrorPassRecord> r = ReadMirrorPassRecord(s.Settings().Root);
    if (r) d.Mirror = *r;
    else d.NoMirror = "no mirror pass recorded";
  }
  return RenderStatusPage(d);
}

// Counts every response by page and status code. Any path other than the three exact pages is
// grouped as "other".
HttpResponse Monitor::Answer(const HttpRequest& request) {
  HttpResponse r = Serve(request);
  const std::string page = request.Path == "/metrics" ? "metrics"
                           : request.Path == "/healthz" ? "healthz"
                           : request.Path == "/"        ? "status"
                                                        : "other";
  ++FAnswered[{page, r.Status}];
  return r;
}

HttpResponse Monitor::Serve(const HttpRequest& request) {
  if (request.Path == "/metrics")
    return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", Metrics(), {}};
  if (request.Path == "/healthz") {
    const Health h = Check();
    // A 503 status lets a load balancer take the server out of rotation; the body gives the
    // reason.
    return HttpResponse{h.Ok ? 200 : 503, "text/plain; charset=utf-8", (h.Ok ? "ok: " : "unavailable: ") + h.Why + "\n",
                        {}};
  }
  if (request.Path == "/") {
    HttpResponse r{200, "text/html; charset=utf-8", Page(), {}};
    // The policy lets nothing load except inline styles and data: images, and forbids framing the
    // page.
    r.Headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'");
    r.Headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
  }
  // The echoed path is cut to 256 bytes.
  return HttpResponse{404, "text/plain; charset=utf-8", "no page " + request.Path.substr(0, 256) +
                                                            " here: /, /metrics and /healthz\n",
                      {}};
}

}  // namespace vexl
