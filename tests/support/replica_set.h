// Read replicas as they run: a primary vexl-server, an rsync daemon that
// serves its root, replica vexl-servers (--read-only) kept by
// "vexl-server mirror", and HAProxy in front of the replicas with the
// configuration of scripts/haproxy-replicas.cfg. Every part is the real
// program on loopback; ports come from the kernel (port 0), and a daemon
// that cannot take the port it was given is started again on another.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "server_process.h"
#include "testutil.h"

extern char** environ;

namespace vexl::test {

// The rsync daemon that serves a primary's root as the module "primary",
// read-only, following no links, as the user the server runs as (the
// server's meta folder is its owner's only).
class TRsyncDaemon {
 public:
  explicit TRsyncDaemon(const std::string& root) {
    WriteFile(FDir.Path("rsyncd.conf"),
              "use chroot = no\n"
              "uid = " + std::to_string(getuid()) + "\n"
              "gid = " + std::to_string(getgid()) + "\n"
              "[primary]\n"
              "path = " + root + "\n"
              "read only = yes\n"
              "munge symlinks = yes\n");
    FProcess = StartDaemon(
        [&](std::uint16_t port) {
          return std::vector<std::string>{"rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                                          "--port=" + std::to_string(port), "--config=" + FDir.Path("rsyncd.conf"),
                                          "--log-file=" + FDir.Path("rsyncd.log")};
        },
        FDir.Path("out.log"), FPort);
  }
  std::string Url() const { return "rsync://127.0.0.1:" + std::to_string(FPort) + "/primary"; }
  bool Started() const { return FProcess != nullptr; }

 private:
  TempDir FDir;
  std::uint16_t FPort = 0;
  std::unique_ptr<TBackground> FProcess;
};

// HAProxy with scripts/haproxy-replicas.cfg in front of servers: name,
// port, the port of its HTTP address that the health check asks, and the
// connection limit when it is not the configuration's (a replica with
// another --max-sessions).
struct TBackend {
  std::string Name;
  std::uint16_t Port = 0, CheckPort = 0;
  unsigned Maxconn = 0;
};

// The lines of the configuration that keep one client on one replica.
inline constexpr char kKeepClients[] = "    stick-table type ip size 1m expire 30m\n    stick on src\n";

class THaproxy {
 public:
  // keep: one client stays on one replica (the configuration as shipped).
  explicit THaproxy(const std::vector<TBackend>& servers, bool keep = true) {
    std::string lines;
    for (const TBackend& b : servers)
      lines += "    server " + b.Name + " 127.0.0.1:" + std::to_string(b.Port) + " check" +
               (b.CheckPort ? " port " + std::to_string(b.CheckPort) : std::string()) +
               (b.Maxconn ? " maxconn " + std::to_string(b.Maxconn) : std::string()) + "\n";
    const std::string stats = FDir.Path("admin.sock");
    FStats = stats;
    FProcess = StartDaemon(
        [&](std::uint16_t port) {
          std::string text = ReadFile(std::string(VEXL_SOURCE_DIR) + "/scripts/haproxy-replicas.cfg");
          const auto put = [&](const std::string& name, const std::string& value) {
            for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
          };
          put("@LISTEN@", "127.0.0.1:" + std::to_string(port));
          put("@STATS@", stats);
          put("@KEEP@\n", keep ? kKeepClients : "");
          put("@SERVERS@", lines);
          WriteFile(FDir.Path("haproxy.cfg"), text);
          return std::vector<std::string>{"haproxy", "-db", "-f", FDir.Path("haproxy.cfg")};
        },
        FDir.Path("haproxy.log"), FPort);
  }
  bool Started() const { return FProcess != nullptr; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

  // One command on the admin socket, and its answer.
  std::string Admin(const std::string& command) const {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", FStats.c_str());
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string line = command + "\n";
      if (write(s, line.data(), line.size()) == ssize_t(line.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
      }
    }
    close(s);
    return answer;
  }
  // One field of "show stat" (named as in its header: "qcur", "scur",
  // "status", ...) for a server of the backend; "none" when there is no
  // such line or field.
  std::string Stat(const std::string& server, const std::string& field) const {
    const std::string csv = Admin("show stat");
    const auto fields = [](const std::string& line) {
      std::vector<std::string> out;
      for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
      }
    };
    const std::vector<std::string> names = fields(csv.substr(csv.rfind("# ", 0) == 0 ? 2 : 0, csv.find('\n') - 2));
    const std::size_t at = csv.find("\nreplicas," + server + ",");
    const auto index = std::find(names.begin(), names.end(), field);
    if (at == std::string::npos || index == names.end()) return "none";
    const std::vector<std::string> values = fields(csv.substr(at + 1, csv.find('\n', at + 1) - at - 1));
    const std::size_t i = std::size_t(index - names.begin());
    return i < values.size() ? values[i] : "none";
  }
  // "UP", "DOWN", "MAINT", ... of a server of the backend, as the health
  // checks see it.
  std::string Status(const std::string& server) const {
    const std::string status = Stat(server, "status");
    return status.substr(0, status.find(' '));  // "UP 1/2" while it rises
  }

 private:
  TempDir FDir;
  std::string FStats;
  std::uint16_t FPort = 0;
  std::unique_ptr<TBackground> FProcess;
};

// What a root serves, at rest: relative path -> bytes, last-write time in
// nanoseconds and stage bits; the meta folder is left out.
struct TServedFile {
  std::string Bytes;
  std::int64_t Time = 0;
  std::string Stages;
  bool operator==(const TServedFile&) const = default;
};

inline std::map<std::string, TServedFile> ServedTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, TServedFile> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel.rfind(".vexl-meta", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    struct stat st {};
    stat(it->path().c_str(), &st);
    char stages[32] = {};
    const ssize_t n = getxattr(it->path().c_str(), "user.vexl.stages", stages, sizeof stages - 1);
    tree[rel] = {ReadFile(it->path().string()), std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 n > 0 ? std::string(stages, std::size_t(n)) : std::string()};
  }
  return tree;
}

}  // namespace vexl::test
