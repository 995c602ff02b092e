// The server's shared state: settings, accounts and access files, events,
// notices and the sessions online.
#include "server/state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "server/atomicfile.h"
#include "server/paths.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// Formats the current local time with the given strftime pattern into a 32-byte buffer; the
// patterns used here ("%Y-%m-%d", "%H:%M:%S" and both joined) fit well inside it.
std::string Stamp(const char* format) {
  const std::time_t now = std::time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char text[32];
  std::strftime(text, sizeof text, format, &lt);
  return text;
}

// Accepts only the exact shape YYYY-MM-DD: ten characters, dashes at positions 4 and 7, ASCII
// digits everywhere else. It does not check that the month or day exists, so "2024-99-99" passes.
// Because only digits and dashes get through, a day that passed can be used to build an event file
// name.
bool IsDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i = 0; i < day.size(); ++i)
    if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
  return true;
}

// Nothing that would break a line of the log or a data line.
std::string Clean(std::string_view text) {
  std::string out;
  // Only the first 512 bytes are kept, and they are cut before replacing. Bytes 0x80 and above
  // pass through unchanged, so multibyte UTF-8 text is kept.
  for (char c : text.substr(0, 512)) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? '?' : c;
  }
  return out;
}

}  // namespace

// Users binds to the caller's accounts when a pointer is given, else to the state's own FOwnUsers.
// The session limit is narrowed to 32 bits, and the idle timeout is truncated to whole seconds.
ServerState::ServerState(const ServerSettings& settings, const FileStore& store, ServerLog log, Accounts* accounts)
    : MaxSessions(std::uint32_t(settings.MaxSessions)),
      IdleSeconds(std::uint32_t(std::chrono::duration_cast<std::chrono::seconds>(settings.IdleTimeout).count())),
      LogLevel(settings.LogLevel),
      Users(accounts ? *accounts : FOwnUsers),
      FSettings(settings),
      FStore(store),
      FLog(std::move(log)) {}

// Gives an empty path when no state folder is set, so callers check FSettings.StateFolder before
// using the result.
std::string ServerState::StateFile(const std::string& name) const {
  return FSettings.StateFolder.empty() ? std::string() : FSettings.StateFolder + "/" + name;
}

// Runs under Lock in a fixed order: accounts file, state folder (created 0700, an existing one
// accepted), access.txt, then config.txt. Each state file is read only if stat finds it, so a
// fresh folder loads with the built-in settings. The first error is returned at once, and the
// steps before it stay applied.
Error ServerState::Load() {
  std::lock_guard lock(Lock);
  if (!FSettings.AccountsFile.empty())
    if (Error e = Users.Load(FSettings.AccountsFile); e.failed()) return e;
  if (FSettings.StateFolder.empty()) return Error::Ok();
  if (mkdir(FSettings.StateFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::System("cannot create the state folder " + FSettings.StateFolder);
  struct stat st {};
  if (stat(StateFile("access.txt").c_str(), &st) == 0)
    if (Error e = Rights.Load(StateFile("access.txt")); e.failed()) return e;
  if (stat(StateFile("config.txt").c_str(), &st) == 0) {
    const Expected<std::string> text = ReadWholeFile(StateFile("config.txt"));
    if (!text) return text.error();
    std::vector<std::string> lines, devices;
    // Device= lines are split from the rest so that UpdateConfig sees only NAME=VALUE settings.
    // The devices are mounted after the settings have been applied.
    Error walked = ForEachRecord(*text, [&](std::string_view line, std::size_t) {
      if (line.substr(0, 7) == "Device=") devices.emplace_back(line.substr(7));
      else lines.emplace_back(line);
      return Error::Ok();
    });
    if (walked.failed()) return walked;
    if (Error e = UpdateConfig(lines); e.failed()) return e.Context(StateFile("config.txt"));
    // Devices are added in the order saved. The first failure stops the load, and the devices
    // mounted before it stay in the store.
    for (const std::string& d : devices)
      if (Error e = AddDevice(d); e.failed()) return e.Context(StateFile("config.txt"));
  }
  return Error::Ok();
}

Error ServerState::SaveAccounts() {
  // Fails with a message rather than writing when no accounts file is configured, for example when
  // the accounts were handed in by the caller.
  if (FSettings.AccountsFile.empty()) return Error::Fail("the server runs without an accounts file");
  return Users.Save(FSettings.AccountsFile);
}

Error ServerState::SaveAccess() {
  if (FSettings.StateFolder.empty()) return Error::Fail("the server runs without a state folder (--state)");
  return Rights.Save(StateFile("access.txt"));
}

// Writes a header line, the current settings, then one Device=name=relative line per mapping. This
// is the same form Load splits and AddDevice accepts, so a save followed by a load restores both.
// The file is written in one piece through ReplaceFileAtomically.
Error ServerState::SaveConfig() {
  if (FSettings.StateFolder.empty()) return Error::Fail("the server runs without a state folder (--state)");
  std::string text = "# vexl-server settings\n";
  for (const std::string& l : ConfigLines()) text += l + "\n";
  for (const std::string& d : FDeviceMappings) text += "Device=" + d + "\n";
  return ReplaceFileAtomically(StateFile("config.txt"), text).Context("saving the settings");
}

// Reads the three atomics into the NAME=VALUE form that UpdateConfig parses.
std::vector<std::string> ServerState::ConfigLines() const {
  return {"MaxSessions=" + std::to_string(MaxSessions.load()), "IdleTimeout=" + std::to_string(IdleSeconds.load()),
          "LogLevel=" + std::to_string(LogLevel.load())};
}

// All or nothing: every line is parsed into locals that start from the current values, and the
// atomics are stored only after every line has been accepted. Names match through SameText, and a
// later duplicate overrides an earlier one. Example: ["MaxSessions=10", "LogLevel=3"] fails at
// LogLevel, and MaxSessions keeps its old value.
Error ServerState::UpdateConfig(const std::vector<std::string>& lines) {
  std::uint32_t sessions = MaxSessions, idle = IdleSeconds, level = std::uint32_t(LogLevel.load());
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    std::uint32_t n = 0;
    const bool number = ParseUInt32(value, n);
    // The text quoted in an error is limited to 64 characters and cleaned, so a long or binary
    // line cannot flood the message.
    const std::string shown = Clean(line.substr(0, 64));
    if (eq == std::string::npos) return Error::Fail("\"" + shown + "\" is no NAME=VALUE line");
    if (SameText(name, "MaxSessions")) {
      if (!number || n < 1 || n > 4096) return Error::Fail("MaxSessions is 1 to 4096, not \"" + Clean(value) + "\"");
      sessions = n;
    } else if (SameText(name, "IdleTimeout")) {
      if (!number || n < 1 || n > 86400)
        return Error::Fail("IdleTimeout is 1 to 86400 seconds, not \"" + Clean(value) + "\"");
      idle = n;
    } else if (SameText(name, "LogLevel")) {
      // The level accepted here is the threshold that Event compares its level argument against.
      if (!number || n > 2) return Error::Fail("LogLevel is 0, 1 or 2, not \"" + Clean(value) + "\"");
      level = n;
    } else {
      return Error::Fail("unknown setting \"" + Clean(name) + "\" (MaxSessions, IdleTimeout, LogLevel)");
    }
  }
  MaxSessions = sessions;
  IdleSeconds = idle;
  LogLevel = int(level);
  return Error::Ok();
}

// A mapping is "name=sub", or just "sub", which then also serves as the name. sub goes through
// NormalizeRemotePath, and an empty result is refused, so the device folder itself never becomes a
// device. The name and the normalized relative path, not the resolved one, are recorded for
// SaveConfig.
Error ServerState::AddDevice(const std::string& mapping) {
  if (FSettings.DeviceFolder.empty()) return Error::Fail("the server has no device folder (--devices)");
  const std::size_t eq = mapping.find('=');
  const std::string name = mapping.substr(0, eq);
  const std::string sub = eq == std::string::npos ? name : mapping.substr(eq + 1);
  const Expected<std::string> relative = NormalizeRemotePath(sub);
  if (!relative) return Error::Fail("device folder " + Clean(sub) + ": " + relative.error().Message());
  if (relative->empty()) return Error::Fail("a device is a folder below the device folder");
  const std::string local = FSettings.DeviceFolder + "/" + *relative;
  // The device folder's own tree only: no link may lead elsewhere.
  char real[PATH_MAX], base[PATH_MAX];
  // realpath resolves every link and fails when the folder does not exist. Resolving both sides
  // makes the comparison below work on real locations.
  if (!realpath(local.c_str(), real) || !realpath(FSettings.DeviceFolder.c_str(), base))
    return Error::System("cannot open the device folder " + *relative);
  const std::string r = real, b = base;
  // The real path must be strictly longer than the base and continue with '/' after it. Example:
  // with base /srv/dev, /srv/dev itself fails the size test, and /srv/devices2 matches the prefix
  // but has 'i' where the '/' must be.
  if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || r[b.size()] != '/')
    return Error::Fail("the device folder " + *relative + " leads out of the device folder");
  if (Error e = FStore.AddDevice(name, r); e.failed()) return e;
  FDeviceMappings.push_back(name + "=" + *relative);
  return Error::Ok();
}

// number is 1-based into the order of FStore.Devices() at the time of the call. The store device
// is removed by name, then every saved mapping whose name part equals it under SameText is
// dropped.
Error ServerState::RemoveDevice(std::uint32_t number) {
  const std::vector<FileStore::Device> devices = FStore.Devices();
  if (number < 1 || number > devices.size())
    return Error::Fail("no device number " + std::to_string(number) + " (1 to " + std::to_string(devices.size()) + ")");
  const std::string name = devices[number - 1].Name;
  if (Error e = FStore.RemoveDevice(name); e.failed()) return e;
  std::erase_if(FDeviceMappings, [&](const std::string& s) { return SameText(s.substr(0, s.find('=')), name); });
  return Error::Ok();
}

// Skipped when level is above LogLevel. The file or memory copy joins four cleaned fields with
// '|'. FLog gets the raw text as "from (who): what: outcome", leaving out the parts that are
// empty. Only the storage step holds FEventLock.
void ServerState::Event(int level, const std::string& from, const std::string& who, const std::string& what,
                        const std::string& outcome) {
  if (level > LogLevel.load()) return;
  const std::string body = Clean(from) + "|" + Clean(who) + "|" + Clean(what) + "|" + Clean(outcome);
  if (FLog) FLog(from + (who.empty() ? "" : " (" + who + ")") + ": " + what + (outcome.empty() ? "" : ": " + outcome));
  const std::string day = Stamp("%Y-%m-%d"), line = Stamp("%H:%M:%S") + "|" + body;
  std::lock_guard lock(FEventLock);
  // Without a state folder, events are kept in memory with their day in front. Beyond 100000
  // entries the oldest one is erased.
  if (FSettings.StateFolder.empty()) {
    FMemoryEvents.push_back(day + "|" + line);
    if (FMemoryEvents.size() > 100000) FMemoryEvents.erase(FMemoryEvents.begin());
    return;
  }
  // With a state folder, each local day has its own events/YYYY-MM-DD.log opened for append. mkdir
  // runs on every call and its failure is ignored, since an existing folder is the usual case. A
  // failed write only raises Metrics.EventLogWriteErrors.
  const std::string folder = StateFile("events");
  mkdir(folder.c_str(), 0700);
  std::ofstream out(folder + "/" + day + ".log", std::ios::app | std::ios::binary);
  out << line << '\n';
  out.flush();
  if (!out) Metrics.EventLogWriteErrors.fetch_add(1, std::memory_order_relaxed);
}

// Returns "day|bytes" entries, oldest first. In memory, same-day entries are adjacent, so each one
// adds to the last entry or opens a new one. It adds its size minus the 10-character day: for
// "2024-05-01|12:00:00|x", that is the "|" plus the line, equal to the line and its newline on
// disk.
std::vector<std::string> ServerState::EventDays() const {
  std::vector<std::string> out;
  std::lock_guard lock(FEventLock);
  if (FSettings.StateFolder.empty()) {
    for (const std::string& e : FMemoryEvents) {
      const std::string day = e.substr(0, 10);
      if (out.empty() || out.back().rfind(day, 0) != 0) out.push_back(day + "|0");
      const std::size_t bar = out.back().find('|');
      out.back() = day + "|" + std::to_string(std::stoull(out.back().substr(bar + 1)) + e.size() - 10);
    }
    return out;
  }
  DIR* dir = opendir(StateFile("events").c_str());
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Only names of the exact form YYYY-MM-DD.log count. If stat fails, the zeroed st reports 0
    // bytes. The names have a fixed width, so sorting them as strings puts them in date order.
    if (name.size() != 14 || name.substr(10) != ".log" || !IsDay(name.substr(0, 10))) continue;
    struct stat st {};
    stat((StateFile("events") + "/" + name).c_str(), &st);
    out.push_back(name.substr(0, 10) + "|" + std::to_string(st.st_size));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// The day is checked before any path is built from it. Memory entries are matched by their leading
// day, and substr(11) drops "YYYY-MM-DD|". An existing but empty file gives the same "no events"
// error as a missing one.
Expected<std::vector<std::string>> ServerState::EventLines(const std::string& day) const {
  if (!IsDay(day)) return Error::Fail("a day is YYYY-MM-DD, not \"" + Clean(day.substr(0, 32)) + "\"");
  std::vector<std::string> out;
  std::lock_guard lock(FEventLock);
  if (FSettings.StateFolder.empty()) {
    for (const std::string& e : FMemoryEvents)
      if (e.rfind(day, 0) == 0) out.push_back(e.substr(11));
  } else {
    std::ifstream in(StateFile("events") + "/" + day + ".log", std::ios::binary);
    if (!in) return Error::Fail("no events on " + day);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
  }
  if (out.empty()) return Error::Fail("no events on " + day);
  return out;
}

void ServerState::Notify(const std::string& user, const std::string& message) {
  // Notices are stored as "YYYY-MM-DD HH:MM:SS|user|message". They share FEventLock with the event
  // storage. In memory they are not capped; on disk they are appended to notices.txt.
  const std::string line = Stamp("%Y-%m-%d %H:%M:%S") + "|" + Clean(user) + "|" + Clean(message);
  std::lock_guard lock(FEventLock);
  if (FSettings.StateFolder.empty()) {
    FMemoryNotices.push_back(line);
    return;
  }
  std::ofstream out(StateFile("notices.txt"), std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::vector<std::string> ServerState::Notices() const {
  std::lock_guard lock(FEventLock);
  // Returns a copy. On disk, a missing notices.txt gives an empty list, because getline on a
  // stream that failed to open reads nothing.
  if (FSettings.StateFolder.empty()) return FMemoryNotices;
  std::vector<std::string> out;
  std::ifstream in(StateFile("notices.txt"), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Ids come from FNextId under the lock. The user stays empty until SetUser, and kick is kept for
// Kick.
std::uint32_t ServerState::Register(const std::string& peer, std::function<void()> kick) {
  std::lock_guard lock(FOnlineLock);
  const std::uint32_t id = FNextId++;
  FOnline.push_back({id, {}, peer, std::time(nullptr), std::move(kick)});
  return id;
}

void ServerState::SetUser(std::uint32_t id, const std::string& user) {
  std::lock_guard lock(FOnlineLock);
  // An unknown id changes nothing.
  for (OnlineSession& s : FOnline)
    if (s.Id == id) s.User = user;
}

void ServerState::Unregister(std::uint32_t id) {
  std::lock_guard lock(FOnlineLock);
  std::erase_if(FOnline, [&](const OnlineSession& s) { return s.Id == id; });
}

std::vector<OnlineSession> ServerState::Online() const {
  std::lock_guard lock(FOnlineLock);
  return FOnline;
}

// Claims a relative path for one receiver. It returns false when the path is already claimed, and
// the claim lasts until GiveReceived. Paths match as exact strings.
bool ServerState::TakeForReceiving(const std::string& relative) {
  std::lock_guard lock(FTransferLock);
  return FReceiving.insert(relative).second;
}

bool ServerState::Receiving(const std::string& relative) const {
  std::lock_guard lock(FTransferLock);
  return FReceiving.count(relative) != 0;
}

void ServerState::GiveReceived(const std::string& relative) {
  std::lock_guard lock(FTransferLock);
  FReceiving.erase(relative);
}

// The callback is copied under FOnlineLock and called after the lock is released. This lets the
// callback call Unregister or SetUser, which take the same lock, without deadlocking. It returns
// false for an unknown id.
bool ServerState::Kick(std::uint32_t id) {
  std::function<void()> kick;
  {
    std::lock_guard lock(FOnlineLock);
    for (const OnlineSession& s : FOnline)
      if (s.Id == id) kick = s.Kick;
  }
  if (!kick) return false;
  kick();
  return true;
}

std::string ServerState::CachedDigest(const FileVersion& version) const {
  std::lock_guard<std::mutex> lock(FDigestLock);
  const auto it = FDigests.find(version);
  // An empty string means no digest is cached for this version.
  return it == FDigests.end() ? std::string() : it->second;
}

void ServerState::CacheDigest(const FileVersion& version, const std::string& digest) {
  // Bounded: a full cache starts again rather than grow with the store.
  constexpr std::size_t kMaxDigests = 65536;
  std::lock_guard<std::mutex> lock(FDigestLock);
  // Once 65536 entries are reached, the whole map is dropped before the insert, leaving one entry.
  if (FDigests.size() >= kMaxDigests) FDigests.clear();
  FDigests[version] = digest;
}

}  // namespace vexl
