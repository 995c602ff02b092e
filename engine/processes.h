// Process and service control: which processes hold a file, closing them
// (politely first, then by force), and the service manager's states.
//
//   CloseProgramOf(path)
//     parent := the process that started us
//     current := a process other than ours that holds path
//     while current, fewer than 8 passes in a row held the file and
//     fewer than 32 passes were made in all:
//       current is parent?  remember its program (to start it again)
//       WM_CLOSE to its first top-level window (a send that gives up on a
//       hung window), then give it time to end
//       still a holder?     terminate it (exit code 0), next pass
//
// Our own process is never closed or ended, whatever the path: a file that
// only we hold stays held, and the caller finds it so.
//
// Paths compare ignoring the letter case of A-Z. Everything here is
// Windows only (processes_win.cpp, services_win.cpp) but for the rule of
// the help viewer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexl::engine {

// The file whose process must be closed to free path: a ".chm" help file is
// held by the help viewer hh.exe of the Windows folder.
std::string HolderProgramOf(const std::string& path, const std::string& windowsDir);

// The processes that hold path, ours included when it does: those that the
// Restart Manager lists (it sees 64-bit processes from this 32-bit program,
// and files held open as well as loaded ones). Where it lists none (Wine's
// lists nothing), those that have path loaded as their executable or a
// library, and, for a process whose modules cannot be listed (a 64-bit one
// seen from here), the process whose image is path.
std::vector<std::uint32_t> FindHolders(const std::string& path);

// With a path: the first of FindHolders(path) other than id; 0 when none.
// With an empty path: the parent of process id; 0 when id is not running.
std::uint32_t FindProcessByModule(const std::string& path, std::uint32_t id);

// The full executable path of a process (from its modules, or from its
// image where they cannot be listed); its bare file name when neither can
// be read; empty when it is not running.
std::string ProcessExePath(std::uint32_t id);

// How long a window may take to answer WM_CLOSE, and how long a closed
// program may take to end before it is terminated.
inline constexpr unsigned kCloseSendTimeoutMs = 3000;
inline constexpr unsigned kCloseGraceMs = 3000;
// How many passes CloseProgramOf makes at most: at the same holder in a
// row, and in all (holders that come back under new process ids too).
inline constexpr int kClosePassesInARow = 8;
inline constexpr int kCloseTotalPasses = 32;

// What one enumeration of CloseWindowProc asks and finds.
struct TCloseWindowRequest {
  std::uint32_t ProcessId = 0;
  unsigned TimeoutMs = kCloseSendTimeoutMs;
  bool Sent = false;      // a window of the process got WM_CLOSE
  bool Answered = false;  // and handled it within the time limit
};
// The window-enumeration callback: window is a window handle, request a
// TCloseWindowRequest*. Sends WM_CLOSE to the first window of the process
// and stops the enumeration there (false); true: go on.
bool CloseWindowProc(std::uintptr_t window, std::intptr_t request);

// Closes every program other than ours that holds path (see above); the
// parent program's full path when it was one of them, else empty.
std::string CloseProgramOf(const std::string& path);

// Service states as the service manager gives them; 0: missing or not
// readable.
inline constexpr std::uint32_t kServiceStopped = 1, kServiceStartPending = 2, kServiceStopPending = 3,
                               kServiceRunning = 4, kServiceContinuePending = 5, kServicePausePending = 6,
                               kServicePaused = 7;
// Actions: start (or resume), stop; any other value queries.
inline constexpr std::uint32_t kServiceActionStart = 0x10, kServiceActionStop = 0x20, kServiceActionQuery = 0;

// Queries, starts or stops a service by name; never waits for it. The
// state it was in, or the pending state the action put it in.
std::uint32_t ServiceControl(const std::string& name, std::uint32_t action);

}  // namespace vexl::engine
