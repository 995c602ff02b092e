// What all sessions of one server share: its settings (the changeable ones
// as atomics), the accounts and the access control with the files they
// persist in, the event log by day, the notices users leave, the sessions
// now online, and the way to shut the server down.
//
// The server's own files live in the state folder (none: nothing beyond
// the accounts is kept):
//   access.txt        groups, members, shares, fields (server/access.h)
//   config.txt        NAME=VALUE lines: MaxSessions, IdleTimeout, LogLevel,
//                     Device (NAME=FOLDER below the device folder)
//   notices.txt       one notice a line: DATE TIME|USER|MESSAGE
//   events/DAY.log    the event log of one day (DAY is YYYY-MM-DD), one
//                     event a line: TIME|FROM|WHO|WHAT|OUTCOME
// Each is replaced atomically (server/atomicfile.h) or appended to.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "server/access.h"
#include "server/accounts.h"
#include "server/metrics.h"
#include "server/session.h"
#include "server/store.h"

namespace vexl {

struct OnlineSession {
  std::uint32_t Id = 0;
  std::string User;  // empty before a login
  std::string Peer;
  std::time_t Since = 0;
  std::function<void()> Kick;  // closes its connection
};

class ServerState {
 public:
  // Settings and store (and the accounts, when given) must outlive it.
  ServerState(const ServerSettings& settings, const FileStore& store, ServerLog log = {},
              Accounts* accounts = nullptr);
  // Loads the accounts, the access file and the settings file; an error
  // names the file and line.
  Error Load();

  const ServerSettings& Settings() const { return FSettings; }
  const FileStore& Store() const { return FStore; }

  // What the sessions and the listener count (the /metrics page).
  ServerMetrics Metrics;

  // Changeable settings.
  std::atomic<std::uint32_t> MaxSessions;
  std::atomic<std::uint32_t> IdleSeconds;
  std::atomic<int> LogLevel{1};
  // "NAME=VALUE": applied when every line is valid, else nothing changes
  // and the error says which line is wrong and why.
  Error UpdateConfig(const std::vector<std::string>& lines);
  std::vector<std::string> ConfigLines() const;

  // Guards Users and Rights; Save* with it held.
  std::mutex Lock;
  Accounts& Users;
  Access Rights;
  Error SaveAccounts();
  Error SaveAccess();
  Error SaveConfig();

  // Devices: "NAME" or "NAME=FOLDER" (FOLDER below the device folder).
  Error AddDevice(const std::string& mapping);
  Error RemoveDevice(std::uint32_t number);

  // One event: to the log sink and to the day's file. Level 0 changes and
  // refusals, 1 sessions and logins, 2 every read.
  void Event(int level, const std::string& from, const std::string& who, const std::string& what,
             const std::string& outcome);
  // "YYYY-MM-DD|BYTES" a day, oldest first; the lines of one day.
  std::vector<std::string> EventDays() const;
  Expected<std::vector<std::string>> EventLines(const std::string& day) const;

  void Notify(const std::string& user, const std::string& message);
  std::vector<std::string> Notices() const;

  std::uint32_t Register(const std::string& peer, std::function<void()> kick);
  void SetUser(std::uint32_t id, const std::string& user);
  void Unregister(std::uint32_t id);
  std::vector<OnlineSession> Online() const;
  bool Kick(std::uint32_t id);

  // Files being received, by relative path: one session at a time. Sending
  // needs no mark: an upload arrives under a staging name and replaces the
  // file in one rename, so a download sends the version it opened, whole
  // (an installer reading a catalogue during a publish gets the old one).
  // TakeForReceiving is false when another session receives the file.
  bool TakeForReceiving(const std::string& relative);
  void GiveReceived(const std::string& relative);
  // True while a session receives the file.
  bool Receiving(const std::string& relative) const;

  // The digests that ">HASH::" announced for files sent, by file version,
  // so that a file served again is not read twice: empty when unknown.
  std::string CachedDigest(const FileVersion& version) const;
  void CacheDigest(const FileVersion& version, const std::string& digest);

  // Set by the listener: stops accepting, lets running commands end, and
  // starts the server again when restart is true.
  std::function<void(bool restart)> OnShutdown;

 private:
  std::string StateFile(const std::string& name) const;

  Accounts FOwnUsers;
  const ServerSettings& FSettings;
  const FileStore& FStore;
  ServerLog FLog;
  std::vector<std::string> FDeviceMappings;
  mutable std::mutex FEventLock;
  std::vector<std::string> FMemoryEvents;   // without a state folder: DAY|line
  std::vector<std::string> FMemoryNotices;
  mutable std::mutex FTransferLock;
  std::set<std::string> FReceiving;
  mutable std::mutex FOnlineLock;
  std::vector<OnlineSession> FOnline;
  std::uint32_t FNextId = 1;
  mutable std::mutex FDigestLock;
  std::map<FileVersion, std::string> FDigests;
};

}  // namespace vexl
