// A real Prometheus for a test: on a fresh loopback port, its storage in a
// temporary folder, scraping the targets every second; its query API asked
// over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon.h"
#include "http_client.h"
#include "testutil.h"

namespace vexl::test {

class TPrometheus {
 public:
  // targets: job name and HOST:PORT of its /metrics.
  explicit TPrometheus(const std::vector<std::pair<std::string, std::string>>& targets) {
    std::string config =
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        "scrape_configs:\n";
    for (const auto& [job, address] : targets)
      config += "  - job_name: " + job + "\n    static_configs:\n      - targets: ['" + address + "']\n";
    WriteFile(FDir.Path("prometheus.yml"), config);
    FProcess = StartDaemon(
        [&](std::uint16_t port) {
          return std::vector<std::string>{"prometheus", "--config.file=" + FDir.Path("prometheus.yml"),
                                          "--storage.tsdb.path=" + FDir.Path("data"),
                                          "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                          "--log.level=warn"};
        },
        FDir.Path("prometheus.log"), FPort);
    if (FProcess && !WaitUntil([&] { return HttpGet(FPort, "/-/ready").Status == 200; }, std::chrono::seconds(60)))
      ADD_FAILURE() << "Prometheus did not become ready: " << Log();
  }
  bool Started() const { return FProcess != nullptr; }
  std::string Log() const { return ReadFile(FDir.Path("prometheus.log")); }

  // The first sample's value of an instant query; none when the answer
  // holds no sample.
  std::optional<double> Query(const std::string& promql) const {
    const THttpReply r = HttpGet(FPort, "/api/v1/query?query=" + UrlEncode(promql));
    FLastAnswer = r.Body;
    // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[T,"V"]}]}}
    const std::size_t value = r.Body.find("\"value\":[");
    if (r.Status != 200 || value == std::string::npos) return std::nullopt;
    const std::size_t quote = r.Body.find('"', r.Body.find(',', value));
    if (quote == std::string::npos) return std::nullopt;
    return std::stod(r.Body.substr(quote + 1));
  }
  // Waits until the query has a sample that meets want.
  template <typename Want>
  bool WaitFor(const std::string& promql, Want want, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return WaitUntil(
        [&] {
          const std::optional<double> v = Query(promql);
          return v && want(*v);
        },
        limit);
  }
  const std::string& LastAnswer() const { return FLastAnswer; }

 private:
  TempDir FDir;
  std::uint16_t FPort = 0;
  std::unique_ptr<TBackground> FProcess;
  mutable std::string FLastAnswer;
};

// Chromium without a screen, for the status page: what it made of a page
// (--dump-dom) or a picture of it (--screenshot). A run that takes longer
// than a minute is stopped; Out is what it printed.
struct TChromiumRun {
  bool Ended = false;
  int Status = -1;
  std::string Out;
};

inline TChromiumRun RunChromium(const std::vector<std::string>& args) {
  TempDir profile;
  std::vector<std::string> argv = {"chromium",          "--headless",       "--no-sandbox",
                                   "--disable-gpu",     "--no-first-run",   "--disable-extensions",
                                   "--user-data-dir=" + profile.Path("profile")};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = profile.Path("out.txt");
  TBackground chromium(argv, out);
  TChromiumRun run;
  run.Ended = WaitUntil([&] { return !chromium.Running(); }, std::chrono::seconds(60));
  run.Status = chromium.Stop(SIGKILL);
  run.Out = ReadFile(out);
  return run;
}

}  // namespace vexl::test
