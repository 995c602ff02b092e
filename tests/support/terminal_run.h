// Runs a program on a pseudo-terminal, as a user at a terminal would: its
// standard output goes to /dev/null, its standard error (where progress
// lines are drawn) to the terminal, which the test reads to the end.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vexl::test {

struct TTerminalRun {
  int Status = -1;     // the exit status; -1 when it did not exit normally
  std::string Screen;  // every byte it wrote to the terminal
};

// env: "NAME=VALUE" additions; cwd: the folder it starts in (empty: this one);
// typed: what the user types once the screen shows after (at once when
// after is empty).
inline TTerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::string& cwd = {},
                                  const std::vector<std::string>& env = {}, const std::string& typed = {},
                                  const std::string& after = {}) {
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> names, values;
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    names.push_back(e.substr(0, eq));
    values.push_back(eq == std::string::npos ? std::string() : e.substr(eq + 1));
  }
  TTerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (std::size_t i = 0; i < names.size(); ++i) setenv(names[i].c_str(), values[i].c_str(), 1);
    execv(args[0], args.data());
    _exit(127);
  }
  bool sent = typed.empty();
  const auto type = [&] {
    if (sent || run.Screen.find(after) == std::string::npos) return;
    sent = true;
    for (std::size_t done = 0; done < typed.size();) {
      const ssize_t w = write(master, typed.data() + done, typed.size() - done);
      if (w <= 0) break;
      done += std::size_t(w);
    }
  };
  type();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    run.Screen.append(buf, std::size_t(n));
    type();
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  return run;
}

}  // namespace vexl::test
