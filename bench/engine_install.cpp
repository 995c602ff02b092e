// Time of a first install: the engine installs FILES files (SIZE_MIB in
// all) from vexl-server on loopback into an empty folder, against the
// tools a user knows moving the same tree into an empty folder (an rsync
// daemon with "rsync -a -W", nginx with one curl on one keep-alive
// connection, one URL a file) and a raw TCP copy of the same bytes as one
// archive (one connection, 1 MiB buffers, written to one file), measured
// in the same run, each the best of ROUNDS. Prints the times and the
// engine's ratio against each.
//
//   engine_install VEXL-SERVER [SIZE_MIB [FILES [ROUNDS]]]
//   environment: LINK_MIBS, a line speed in MiB/s: the install, the peers
//                and the raw copy then go through a link of that speed (a
//                user's network) instead of straight over loopback;
//                SESSIONS, the engine's sessions (4 when not given);
//                RSYNC, NGINX, CURL: the peers' programs (found on the
//                PATH when not given; a peer that is missing is skipped)
#include <arpa/inet.h>
#include <signal.h>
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

// A free loopback port for a peer that cannot report the one it took.
std::uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// True once something accepts connections on the loopback port (at most
// ten seconds).
bool Listening(std::uint16_t port) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The program's path: the environment's choice, else the first match on
// the PATH and in the system folders; empty when there is none.
std::string Program(const char* variable, const std::string& name) {
  if (const char* given = std::getenv(variable); given && *given) return given;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string candidate = path.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Runs a program to its end; seconds, or a negative value when it failed.
double Timed(const std::vector<std::string>& argv, const std::string& errPath) {
  const auto t0 = Clock::now();
  const pid_t pid = bench::Spawn(argv, -1, errPath);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A peer server in the background, stopped with the object.
struct Peer {
  pid_t Pid = -1;
  std::uint16_t Port = 0;
  std::unique_ptr<bench::LinkRelay> Link;
  bool Start(const std::vector<std::string>& argv, std::uint16_t port, const std::string& errPath,
             double linkRate) {
    Pid = bench::Spawn(argv, -1, errPath);
    if (Pid <= 0 || !Listening(port)) return false;
    Port = port;
    if (linkRate > 0) {
      Link = std::make_unique<bench::LinkRelay>(port, linkRate);
      Port = Link->Port();
    }
    return true;
  }
  void Stop() {
    Link.reset();
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
  }
  ~Peer() { Stop(); }
};

// True when the sampled files of the tree arrived under folder whole.
bool SameFiles(const std::string& root, const std::string& folder, std::size_t files) {
  for (std::size_t i = 0; i < files; i += 97) {
    const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
    if (bench::ReadAll(folder + name) != bench::ReadAll(root + "/Soft/" + name)) return false;
  }
  return true;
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
  // The work folder goes however the run ends (the peers and the server,
  // declared later, stop first).
  struct RemoveWork {
    fs::path Path;
    ~RemoveWork() {
      std::error_code ec;
      fs::remove_all(Path, ec);
    }
  } removeWork{work};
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

  // The peers on the same tree: an rsync daemon and nginx, each behind the
  // same kind of link as the server when there is one.
  const int sessions = std::getenv("SESSIONS") && *std::getenv("SESSIONS") ? std::atoi(std::getenv("SESSIONS"))
                                                                           : vexl::engine::kDefaultSessions;
  std::printf("  the engine with %d session(s)\n", sessions);
  const std::string rsync = Program("RSYNC", "rsync"), nginxBin = Program("NGINX", "nginx"),
                    curl = Program("CURL", "curl");
  Peer rsyncd, nginx;
  if (rsync.empty()) {
    std::printf("  no rsync: its peer is skipped\n");
  } else {
    const std::uint16_t port = FreePort();
    const std::string conf = (work / "rsyncd.conf").string();
    bench::WriteAll(conf, "use chroot = no\nuid = " + std::to_string(getuid()) + "\ngid = " + std::to_string(getgid()) +
                              "\npid file = " + (work / "rsyncd.pid").string() + "\n[soft]\npath = " + root +
                              "/Soft\nread only = yes\n");
    if (!rsyncd.Start({rsync, "--daemon", "--no-detach", "--config=" + conf, "--address=127.0.0.1",
                       "--port=" + std::to_string(port)},
                      port, (work / "rsyncd.log").string(), linkRate)) {
      std::fprintf(stderr, "engine_install: the rsync daemon (%s) did not start: %s\n", rsync.c_str(),
                   bench::ReadAll((work / "rsyncd.log").string()).c_str());
      return 1;
    }
  }
  if (nginxBin.empty() || curl.empty()) {
    std::printf("  no nginx or no curl: their peer is skipped\n");
  } else {
    const std::uint16_t port = FreePort();
    const std::string conf = (work / "nginx.conf").string(), w = work.string();
    fs::create_directories(work / "nginx");
    bench::WriteAll(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + w +
                              "/nginx/error.log;\npid " + w + "/nginx/nginx.pid;\nevents { worker_connections 64; }\n"
                              "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
                              "  client_body_temp_path " + w + "/nginx/body;\n  proxy_temp_path " + w + "/nginx/proxy;\n"
                              "  fastcgi_temp_path " + w + "/nginx/fastcgi;\n  uwsgi_temp_path " + w + "/nginx/uwsgi;\n"
                              "  scgi_temp_path " + w + "/nginx/scgi;\n  server {\n    listen 127.0.0.1:" +
                              std::to_string(port) + ";\n    root " + root + ";\n  }\n}\n");
    if (!nginx.Start({nginxBin, "-c", conf, "-p", w + "/nginx"}, port, (work / "nginx" / "stderr.log").string(),
                     linkRate)) {
      std::fprintf(stderr, "engine_install: nginx (%s) did not start: %s%s\n", nginxBin.c_str(),
                   bench::ReadAll((work / "nginx" / "stderr.log").string()).c_str(),
                   bench::ReadAll((work / "nginx" / "error.log").string()).c_str());
      return 1;
    }
  }

  double bestEngine = 1e30, bestRaw = 1e30, bestRsync = 1e30, bestCurl = 1e30;
  bool ok = true;
  for (int round = 1; round <= rounds && ok; ++round) {
    const std::string install = (work / ("App" + std::to_string(round))).string() + "/";
    fs::create_directories(install);
    request.InstallDir = install;
    std::vector<std::unique_ptr<vexl::TVEXLClient>> clients;
    vexl::engine::TInstallContext context;
    context.Sessions = sessions;
    context.NewSession = [&](int) {
      auto client = std::make_unique<vexl::TVEXLClient>();
      client->SetServer(address);
      client->SetUsername("<INSTALL>");
      client->SetTextEncoding("Unicode");
      client->SetReadTimeout(30000);
      vexl::TVEXLClient* own = client.get();
      clients.push_back(std::move(client));
      return vexl::engine::TDownloadSession{
          [own](const std::string& remote, vexl::Stream& into, std::uint32_t& a, std::uint32_t& attr) {
            return own->Download(remote, &into, a, attr, 0, false);
          },
          [own] { return own->LastError(); },
          [own] { return own->Connect(); }};
    };
    const auto t0 = Clock::now();
    const vexl::engine::TInstallResult result = vexl::engine::ExecuteSetup(request, context);
    const double engine = std::chrono::duration<double>(Clock::now() - t0).count();
    clients.clear();
    ok = !result.Failed && result.Received == files && SameFiles(root, install, files);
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
    // The peers, each into an empty folder of its own.
    std::error_code ec;
    fs::remove_all(install, ec);
    const std::string rsyncInto = (work / ("rsync" + std::to_string(round))).string() + "/";
    double rsynced = -1, curled = -1;
    if (rsyncd.Pid > 0) {
      rsynced = Timed({rsync, "-a", "-W", "rsync://127.0.0.1:" + std::to_string(rsyncd.Port) + "/soft/", rsyncInto},
                      (work / "rsync-client.log").string());
      if (rsynced < 0 || !SameFiles(root, rsyncInto, files)) {
        std::fprintf(stderr, "engine_install: rsync failed or wrote other bytes: %s\n",
                     bench::ReadAll((work / "rsync-client.log").string()).c_str());
        ok = false;
        break;
      }
      fs::remove_all(rsyncInto, ec);
    }
    if (nginx.Pid > 0) {
      const std::string curlInto = (work / ("curl" + std::to_string(round))).string() + "/";
      const std::string urls = (work / "urls.txt").string();
      std::string list;
      for (std::size_t i = 0; i < files; ++i) {
        const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
        list += "url = \"http://127.0.0.1:" + std::to_string(nginx.Port) + "/Soft/" + name + "\"\noutput = \"" +
                curlInto + name + "\"\n";
      }
      bench::WriteAll(urls, list);
      curled = Timed({curl, "-s", "-f", "--create-dirs", "-K", urls}, (work / "curl.log").string());
      if (curled < 0 || !SameFiles(root, curlInto, files)) {
        std::fprintf(stderr, "engine_install: curl failed or wrote other bytes: %s\n",
                     bench::ReadAll((work / "curl.log").string()).c_str());
        ok = false;
        break;
      }
      fs::remove_all(curlInto, ec);
    }
    std::printf("  round %d: engine first install %.2f s, rsync %.2f s, nginx+curl %.2f s, raw TCP copy %.2f s\n",
                round, engine, rsynced, curled, raw);
    bestEngine = std::min(bestEngine, engine);
    bestRaw = std::min(bestRaw, raw);
    if (rsynced >= 0) bestRsync = std::min(bestRsync, rsynced);
    if (curled >= 0) bestCurl = std::min(bestCurl, curled);
    fs::remove(work / ("copy" + std::to_string(round) + ".bin"), ec);
  }

  server.Stop();
  rsyncd.Stop();
  nginx.Stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ok) return 1;
  std::printf("  best: engine %.2f s (%.1f MiB/s), raw copy %.2f s (%.1f MiB/s)\n", bestEngine,
              double(sizeMiB) / bestEngine, bestRaw, double(sizeMiB) / bestRaw);
  std::printf("  ratio (engine / raw copy): %.2f (goal: at most 1.5)\n", bestEngine / bestRaw);
  if (bestRsync < 1e30)
    std::printf("  rsync daemon %.2f s: ratio (engine / rsync) %.2f (goal: at most 1.0)\n", bestRsync,
                bestEngine / bestRsync);
  if (bestCurl < 1e30)
    std::printf("  nginx and curl %.2f s: ratio (engine / curl) %.2f\n", bestCurl, bestEngine / bestCurl);
  return 0;
}
