// Daemons a test starts and stops: a program in the background with its
// output in a file, started on a fresh port until one takes it, and the
// waits on conditions around it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

extern char** environ;

namespace vexl::test {

// Polls what until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& what, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!what()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A port the kernel handed out a moment ago (the daemons given it retry on
// another when it was taken meanwhile).
inline std::uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

inline bool Accepts(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A program running in the background; standard output and error go to a
// file.
class TBackground {
 public:
  TBackground(const std::vector<std::string>& argv, const std::string& logPath) : FLogPath(logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&FPid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~TBackground() { Stop(SIGKILL); }
  TBackground(const TBackground&) = delete;
  TBackground& operator=(const TBackground&) = delete;

  pid_t Pid() const { return FPid; }
  bool Running() {
    if (FPid <= 0) return false;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) != FPid) return true;
    FPid = -1;
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // Waits for the end after sending sig (none when sig is 0).
  int Stop(int sig = SIGTERM) {
    if (FPid <= 0) return FExit;
    if (sig) kill(FPid, sig);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return FExit;
  }
  std::string Log() const { return ReadFile(FLogPath); }

 private:
  std::string FLogPath;
  pid_t FPid = -1;
  int FExit = -1;
};

// Starts a daemon on a fresh port until one takes it: make(port) gives its
// command line.
inline std::unique_ptr<TBackground> StartDaemon(const std::function<std::vector<std::string>(std::uint16_t)>& make,
                                                const std::string& logPath, std::uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    auto p = std::make_unique<TBackground>(make(port), logPath);
    if (WaitUntil([&] { return !p->Running() || Accepts(port); }, std::chrono::seconds(20)) && p->Running())
      return p;
  }
  ADD_FAILURE() << "cannot start " << make(0)[0] << ": " << ReadFile(logPath);
  port = 0;
  return nullptr;
}

}  // namespace vexl::test
