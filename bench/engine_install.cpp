// Time of a first install: the engine installs FILES files (SIZE_MIB in
// all) from vexl-server on loopback into an empty folder, against a raw TCP
// copy of the same bytes as one archive (one connection, 1 MiB buffers,
// written to one file), measured in the same run, each the best of ROUNDS.
// Prints both times and the ratio (engine / raw copy).
//
//   engine_install VEXL-SERVER [SIZE_MIB [FILES [ROUNDS]]]
//   environment: LINK_MIBS, a line speed in MiB/s: both the install and
//                the raw copy then go through a link of that speed (a
//                user's network) instead of straight over loopback
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "install.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = 1048576;
using Clock = std::chrono::steady_clock;

// The raw copy: a sender reads the archive and writes it to a loopback
// connection; the receiver writes what arrives to a file. Seconds, or a
// negative value when the copy differs in size.
double RawCopy(const std::string& archive, const std::string& target, std::size_t size, double linkRate) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::unique_ptr<bench::LinkRelay> link;
  sockaddr_in to = a;
  if (linkRate > 0) {
    link = std::make_unique<bench::LinkRelay>(ntohs(a.sin_port), linkRate);
    to.sin_port = htons(link->Port());
  }
  const auto t0 = Clock::now();
  std::thread sender([&] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const int in = open(archive.c_str(), O_RDONLY);
      std::vector<char> buffer(kMiB);
      ssize_t n;
      while ((n = read(in, buffer.data(), buffer.size())) > 0)
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(s, buffer.data() + done, std::size_t(n - done));
          if (w <= 0) break;
          done += w;
        }
      close(in);
    }
    close(s);
  });
  const int c = accept(listener, nullptr, nullptr);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buffer(kMiB);
  std::size_t got = 0;
  ssize_t n;
  while ((n = read(c, buffer.data(), buffer.size())) > 0) {
    if (write(out, buffer.data(), std::size_t(n)) != n) break;
    got += std::size_t(n);
  }
  close(out);
  close(c);
  close(listener);
  sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return got == size ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_install VEXL-SERVER [SIZE_MIB [FILES [ROUNDS]]]\n");
    return 2;
  }
  const std::string serverBin = argv[1];
  const std::size_t sizeMiB = argc > 2 ? std::stoul(argv[2]) : 200, files = argc > 3 ? std::stoul(argv[3]) : 1000;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const std::size_t fileSize = sizeMiB * kMiB / files;
  const fs::path work = fs::temp_directory_path() / ("vexl-bench-install-" + std::to_string(getpid()));
  const std::string root = (work / "root").string(), archive = (work / "archive.bin").string();
  fs::create_directories(work / "root" / "Soft");
  const std::uint32_t age = vexl::LocalTimeToDosAge({2025, 1, 1, 0, 0, 0});

  std::printf("engine_install: %zu files of %zu KiB (%zu MiB) on the server\n", files, fileSize / 1024, sizeMiB);
  vexl::engine::TInstallRequest request;
  std::string all;
  all.reserve(files * fileSize);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories(work / "root" / "Soft" / ("d" + std::to_string(i % 10)));
    const std::string bytes = bench::PatternBytes(fileSize, unsigned(i + 1));
    bench::WriteAll(root + "/Soft/" + name, bytes);
    if (const vexl::Error dated = vexl::SetPathAge(root + "/Soft/" + name, age); dated.failed()) {
      std::fprintf(stderr, "engine_install: %s\n", dated.Message().c_str());
      return 1;
    }
    all += bytes;
    request.FileList.push_back("Soft\\d" + std::to_string(i % 10) + "\\f" + std::to_string(i) + ".bin|d" +
                               std::to_string(i % 10));
  }
  bench::WriteAll(archive, all);
  all.clear();
  all.shrink_to_fit();

  bench::ServerProcess server;
  if (!server.Start({serverBin, "--root", root, "--listen", "127.0.0.1:0", "--anonymous"})) {
    std::fprintf(stderr, "engine_install: vexl-server did not start\n");
    return 1;
  }
  const char* linkText = std::getenv("LINK_MIBS");
  const double linkRate = linkText && *linkText ? std::atof(linkText) * double(kMiB) : 0;
  std::unique_ptr<bench::LinkRelay> link;
  if (linkRate > 0) {
    link = std::make_unique<bench::LinkRelay>(server.Port, linkRate);
    std::printf("  through a link of %.1f MiB/s each way\n", linkRate / double(kMiB));
  }
  const std::string address = link ? "127.0.0.1:" + std::to_string(link->Port()) : server.Address;

  double bestEngine = 1e30, bestRaw = 1e30;
  bool ok = true;
  for (int round = 1; round <= rounds && ok; ++round) {
    const std::string install = (work / ("App" + std::to_string(round))).string() + "/";
    fs::create_directories(install);
    request.InstallDir = install;
    vexl::TVEXLClient client;
    client.SetServer(address);
    client.SetUsername("<INSTALL>");
    client.SetTextEncoding("Unicode");
    client.SetReadTimeout(30000);
    vexl::engine::TInstallContext context;
    context.Download = [&](const std::string& remote, vexl::Stream& into, std::uint32_t& a, std::uint32_t& attr) {
      return client.Download(remote, &into, a, attr, 0, false);
    };
    const auto t0 = Clock::now();
    const vexl::engine::TInstallResult result = vexl::engine::ExecuteSetup(request, context);
    const double engine = std::chrono::duration<double>(Clock::now() - t0).count();
    client.Disconnect();
    ok = !result.Failed && result.Received == files;
    for (std::size_t i = 0; ok && i < files; i += 97) {
      const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
      ok = bench::ReadAll(install + name) == bench::ReadAll(root + "/Soft/" + name);
    }
    if (!ok) {
      std::fprintf(stderr, "engine_install: the install failed or wrote other bytes: %s\n", result.Failure.c_str());
      break;
    }
    const double raw = RawCopy(archive, (work / ("copy" + std::to_string(round) + ".bin")).string(), files * fileSize, linkRate);
    if (raw < 0) {
      std::fprintf(stderr, "engine_install: the raw copy lost bytes\n");
      ok = false;
      break;
    }
    std::printf("  round %d: engine first install %.2f s, raw TCP copy %.2f s\n", round, engine, raw);
    bestEngine = std::min(bestEngine, engine);
    bestRaw = std::min(bestRaw, raw);
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::remove(work / ("copy" + std::to_string(round) + ".bin"), ec);
  }

  server.Stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ok) return 1;
  std::printf("  best: engine %.2f s (%.1f MiB/s), raw copy %.2f s (%.1f MiB/s)\n", bestEngine,
              double(sizeMiB) / bestEngine, bestRaw, double(sizeMiB) / bestRaw);
  std::printf("  ratio (engine / raw copy): %.2f (goal: at most 1.5)\n", bestEngine / bestRaw);
  return 0;
}
