// The run's log: every line of the message memo, with the local time, is
// appended to "Setup.log" in the install folder, so that an unattended
// update leaves a trace that an administrator can read. Lines that come
// before the folder is known wait until it is. A line that cannot be
// written is dropped: the log never stops a run.
//
//   2026-12-13 04:12:07  Update: Maker Studio V4.2.1
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vexl::setup {

inline constexpr char kSetupLogName[] = "Setup.log";

class SetupLog {
 public:
  // The folder that holds the log (ends with "\"); the lines that waited
  // for it are written now. Empty: lines wait for the next folder.
  void SetFolder(const std::string& folder);
  // The same with a file name of its own (the uninstaller's log).
  void SetFolder(const std::string& folder, const std::string& name);
  // Appends one line (any thread).
  void Add(const std::string& line);
  // The time stamp of a line: "YYYY-MM-DD HH:MM:SS".
  static std::string Stamp();

 private:
  void Write(const std::vector<std::string>& lines);
  std::mutex FLock;
  std::string FPath;
  std::vector<std::string> FWaiting;
};

}  // namespace vexl::setup
