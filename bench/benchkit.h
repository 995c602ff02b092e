// What the benchmarks share: reproducible file contents, whole-file reads
// and writes, child processes, and a vexl-server started on a free loopback
// port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// size bytes set by seed: the same seed gives the same bytes in every run.
inline std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) c = char((x = x * 1664525u + 1013904223u) >> 24);
  return bytes;
}

inline bool WriteAll(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string ReadAll(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// Runs a program with its standard output to outFd (or inherited when
// negative) and its standard error to errPath; -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::string& errPath = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A vexl-server child. Start takes its whole command line (give
// "--listen 127.0.0.1:0") and reads the address from the server's first
// line; the destructor stops it.
struct ServerProcess {
  pid_t Pid = -1;
  std::string Address;  // "127.0.0.1:PORT"
  std::uint16_t Port = 0;

  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "/dev/null") {
    int out[2];
    if (pipe(out) != 0) return false;
    Pid = Spawn(argv, out[1], logPath);
    close(out[1]);
    std::string first;
    char c;
    while (Pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') first += c;
    close(out[0]);
    const std::size_t colon = first.rfind(':');
    if (Pid <= 0 || first.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
    Address = first.substr(13);
    Port = std::uint16_t(std::atoi(first.c_str() + colon + 1));
    return Port != 0;
  }

  void Stop() {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
  }

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }
};

}  // namespace bench
