// Starts the real vexl-server binary for a test: on 127.0.0.1 port 0, reads
// its "listening on HOST:PORT" line, keeps its log (standard error) in a
// file, and stops it with a signal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace vexl::test {

inline std::string ServerBinary() { return std::string(VEXL_BUILD_DIR) + "/tools/vexl-server/vexl-server"; }
inline std::string ClientBinary() { return std::string(VEXL_BUILD_DIR) + "/tools/vexl/vexl"; }

// Runs a program to its end: its exit status, standard output and error.
struct TRunResult {
  int Status = -1;
  std::string Out, Err;
};

inline TRunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                             const std::vector<std::string>& env = {}) {
  TRunResult result;
  signal(SIGPIPE, SIG_IGN);  // the program may exit before it read its input
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VEXL_PASSWORD=", 0) != 0) envText.push_back(*e);
  for (const auto& e : env) envText.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    close(in[1]);
  });
  std::thread errReader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) result.Err.append(buf, std::size_t(n));
  });
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.Out.append(buf, std::size_t(n));
  errReader.join();
  writer.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class TServerProcess {
 public:
  // Extra arguments after "--root ROOT --listen 127.0.0.1:0". On a
  // terminal: the server's standard input is a pseudo-terminal, its
  // controlling terminal, as for an administrator who started it by hand
  // (Terminal() gives what it wrote there).
  TServerProcess(const std::string& root, std::vector<std::string> extra = {}, bool onTerminal = false) {
    std::vector<std::string> argv = {ServerBinary(), "--root", root, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (onTerminal) OpenTerminal();
    Start(argv);
  }

  ~TServerProcess() {
    if (FPid > 0) Stop(SIGKILL);
    if (FTerminal >= 0) close(FTerminal);
  }

  // What the server has written to its terminal so far (a prompt, say).
  std::string Terminal() {
    if (FTerminal < 0) return {};
    for (;;) {
      pollfd p{FTerminal, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      char buf[1024];
      const ssize_t n = read(FTerminal, buf, sizeof buf);
      if (n <= 0) break;
      FScreen.append(buf, std::size_t(n));
    }
    return FScreen;
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  bool Started() const { return FPort != 0; }
  std::uint16_t Port() const { return FPort; }
  // HOST:PORT for a client's Server property ("::1:PORT" for IPv6).
  std::string Address() const { return FHost + ":" + std::to_string(FPort); }
  const std::string& FirstLine() const { return FFirstLine; }
  // The port of the address inside TLS that --tls-listen asked for.
  std::uint16_t TlsPort() const { return FTlsPort; }
  // The port of the HTTP address that --http asked for.
  std::uint16_t HttpPort() const { return FHttpPort; }
  pid_t Pid() const { return FPid; }

  // Sends the signal and waits for the end: the exit status (128 + signal
  // when the signal killed it).
  int Stop(int sig = SIGTERM) {
    if (FPid <= 0) return FExit;
    kill(FPid, sig);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    if (FOut >= 0) close(FOut);
    FOut = -1;
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return FExit;
  }

  // What the server has logged so far.
  std::string Log() const { return ReadFile(FLogPath); }

 private:
  void OpenTerminal() {
    FTerminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(FTerminal, 0) << "no pseudo-terminal";
    ASSERT_EQ(grantpt(FTerminal), 0);
    ASSERT_EQ(unlockpt(FTerminal), 0);
    FTerminalName = ptsname(FTerminal);
  }

  void Start(const std::vector<std::string>& argv) {
    FLogPath = FLogDir.Path("server.log");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, FLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!FTerminalName.empty()) {
      // A session of its own, whose first terminal opened becomes its
      // controlling one.
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
      posix_spawn_file_actions_addopen(&fa, 0, FTerminalName.c_str(), O_RDWR, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&FPid, argv[0].c_str(), &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FOut = out[0];
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    // The first line (and the TLS address's, when it has one of its own,
    // and the HTTP address's), within 20 seconds.
    const bool tlsLine = std::find(argv.begin(), argv.end(), "--tls-listen") != argv.end();
    const bool httpLine = std::find(argv.begin(), argv.end(), "--http") != argv.end();
    const auto lines = [&](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
    std::string text;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines(text) < 1 + (tlsLine ? 1 : 0) + (httpLine ? 1 : 0) && std::chrono::steady_clock::now() < giveUp) {
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c[256];
      const ssize_t n = read(FOut, c, sizeof c);
      if (n <= 0) break;
      text.append(c, std::size_t(n));
    }
    FFirstLine = text.substr(0, text.find('\n'));
    const std::string prefix = "listening on ";
    const std::size_t colon = FFirstLine.rfind(':');
    ASSERT_TRUE(FFirstLine.rfind(prefix, 0) == 0 && colon != std::string::npos)
        << "first line: " << FFirstLine << "\nlog: " << Log();
    FHost = FFirstLine.substr(prefix.size(), colon - prefix.size());
    if (FHost.size() > 2 && FHost.front() == '[') FHost = FHost.substr(1, FHost.size() - 2);
    FPort = std::uint16_t(std::stoi(FFirstLine.substr(colon + 1)));
    ASSERT_NE(FPort, 0);
    if (tlsLine) {
      const std::size_t end = FFirstLine.size() + 1;
      const std::string second = text.substr(end, text.find('\n', end) - end);
      const std::size_t at = second.rfind(':');
      ASSERT_TRUE(second.rfind(prefix, 0) == 0 && at != std::string::npos && second.find("(TLS)") != std::string::npos)
          << "second line: " << second << "\nlog: " << Log();
      FTlsPort = std::uint16_t(std::stoi(second.substr(at + 1)));
    }
    if (httpLine) {
      const std::size_t at = text.find(" (HTTP)\n");
      const std::size_t begin = text.rfind('\n', at);
      ASSERT_NE(at, std::string::npos) << "no HTTP address line: " << text << "\nlog: " << Log();
      const std::string line = text.substr(begin + 1, at - begin - 1);
      FHttpPort = std::uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
    }
  }

  TempDir FLogDir;
  std::string FLogPath;
  pid_t FPid = -1;
  int FOut = -1;
  int FExit = -1;
  std::uint16_t FPort = 0;
  std::uint16_t FTlsPort = 0;
  std::uint16_t FHttpPort = 0;
  std::string FHost;
  std::string FFirstLine;
  int FTerminal = -1;
  std::string FTerminalName, FScreen;
};

// Writes an accounts file with the real tool: one account a call.
inline void AddAccount(const std::string& file, const std::string& user, const std::string& cls,
                       const std::string& password) {
  const TRunResult r = RunProgram({ServerBinary(), "passwd", "--accounts", file, user, cls}, password + "\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
}

}  // namespace vexl::test
