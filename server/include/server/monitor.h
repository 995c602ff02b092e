// The server's HTTP address (vexl-server --http HOST:PORT): what it serves
// and what it reads of the running server.
//
//   GET /metrics   the counters (metrics.h), a replica's last mirror pass
//                  (mirrorstatus.h) and the process's own, in Prometheus's
//                  text format
//   GET /healthz   200 while the server accepts sessions (at its session
//                  limit too: it is full, not down) and, with a mirror age
//                  set, the replica holds the primary's catalogues of no
//                  longer than that ago; else 503; one line that says why
//   GET /          the status page (statuspage.h)
//   anything else  404; other methods 405
// HEAD is answered as GET without the body. The install count (tally.h)
// steps every two seconds on the listener's thread and before each page,
// so that it knows each catalogue version served for longer than that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/catalogues.h"
#include "server/http.h"
#include "server/state.h"
#include "server/tally.h"
#include "vexl/error.h"

namespace vexl {

struct MonitorSettings {
  std::string Host;
  std::uint16_t Port = 0;
  // A replica whose last pass that put every catalogue in place began
  // longer ago than this is unhealthy; 0 does not look.
  std::chrono::seconds MaxMirrorAge{0};
  HttpLimits Limits;
  std::chrono::milliseconds TallyEvery{2000};
};

class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // state must outlive the monitor; accepting tells whether the server
  // takes sessions now. Counting needs the state folder; without one the
  // page says so.
  Error Start(ServerState& state, std::function<bool()> accepting, const MonitorSettings& settings);
  std::string LocalAddress() const;
  void Stop();

  // What /healthz answers, and why.
  struct Health {
    bool Ok = true;
    std::string Why;
  };
  Health Check() const;
  // One request, as the listener's thread answers it (and counts it).
  HttpResponse Answer(const HttpRequest& request);

 private:
  std::string Metrics() const;
  std::string Page();
  HttpResponse Serve(const HttpRequest& request);
  void StepTally();

  ServerState* FState = nullptr;
  std::function<bool()> FAccepting;
  MonitorSettings FSettings;
  std::unique_ptr<CatalogueShelf> FShelf;
  std::unique_ptr<InstallTally> FTally;
  std::string FTallyProblem;
  // Requests answered, by page and status (on the listener's thread only).
  std::map<std::pair<std::string, int>, std::uint64_t> FAnswered;
  HttpListener FHttp;
};

}  // namespace vexl
