// The session's handlers: devices, settings, the sessions online, the
// report, the event log and the shutdown.
#include "session_handlers.h"

namespace vexl {

// Numbers the devices from 1 in the order Devices returns them, as "N|NAME\". These numbers are
// what Device takes to remove one.
bool Session::Handlers::DeviceLines(Session& s) {
  std::uint32_t n = 0;
  for (const FileStore::Device& d : s.FStore.Devices())
    if (!s.Send(std::to_string(++n) + "|" + d.Name + "\\")) return false;
  return s.Send(">READY");
}

bool Session::Handlers::Drives(Session& s, const std::string&) { return DeviceLines(s); }

bool Session::Handlers::Device(Session& s, const std::string& args) {
  if (args.empty()) return DeviceLines(s);
  std::uint32_t number = 0;
  std::lock_guard lock(s.FState.Lock);
  // A numeric argument removes the device with that number. Any other argument is added as a
  // device. The configuration is saved only after the change succeeds.
  Error e = ParseUInt32(args, number) ? s.FState.RemoveDevice(number) : s.FState.AddDevice(args);
  if (e.ok()) e = s.FState.SaveConfig();
  return Done(s, (number ? "remove device " : "add device ") + args.substr(0, 256), e);
}

bool Session::Handlers::Config(Session& s, const std::string& args) {
  if (args.empty()) {
    for (const std::string& l : s.FState.ConfigLines())
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }
  // Without arguments the settings are listed. Any argument other than UPDATE is refused before a
  // body is read.
  if (args != "UPDATE") return s.Answer(">FAILED", "a settings change is >CONFIG::UPDATE with NAME=VALUE lines");
  std::vector<std::string> body;
  if (!s.ReadBody(body)) return false;
  std::string shown;
  // A short summary for the event, each line cut to 64 characters and joined by commas.
  for (const std::string& l : body) shown += (shown.empty() ? "" : ", ") + l.substr(0, 64);
  std::lock_guard lock(s.FState.Lock);
  // The settings as they were, kept so they can be restored on failure.
  const std::vector<std::string> before = s.FState.ConfigLines();
  Error e = body.empty() ? Error::Fail("no settings given") : s.FState.UpdateConfig(body);
  if (e.ok() && !s.FSettings.StateFolder.empty()) e = s.FState.SaveConfig();
  // After a failed update or save, the earlier lines are applied again, so the running settings
  // match what they were before.
  if (e.failed() && !body.empty()) static_cast<void>(s.FState.UpdateConfig(before));  // they were valid
  return Done(s, "settings " + shown, e);
}

bool Session::Handlers::Online(Session& s, const std::string&) {
  for (const OnlineSession& o : s.FState.Online())
    if (!s.Send(std::to_string(o.Id) + "|" + o.User + "|" + o.Peer + "|" + TimeText(o.Since))) return false;
  return s.Send(">READY");
}

bool Session::Handlers::Disconnect(Session& s, const std::string& args) {
  std::uint32_t id = 0;
  if (!ParseUInt32(args, id)) return s.Answer(">FAILED", "a session id is a number (see >ONLINE)");
  // A session cannot disconnect itself this way.
  if (id == s.FOnlineId) return s.Answer(">FAILED", "that is this session");
  if (!s.FState.Kick(id)) return s.Answer(">INEXISTENT", "no session " + args);
  return Done(s, "disconnect session " + args, Error::Ok());
}

bool Session::Handlers::Report(Session& s, const std::string&) {
  for (const std::string& l : s.FState.Notices())
    if (!s.Send(l)) return false;
  return s.Send(">READY");
}

bool Session::Handlers::EventCmd(Session& s, const std::string& day) {
  if (day.empty()) {
    for (const std::string& l : s.FState.EventDays())
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }
  const Expected<std::vector<std::string>> lines = s.FState.EventLines(day);
  if (!lines) return s.Answer(">INEXISTENT", lines.error().Message());
  for (const std::string& l : *lines)
    if (!s.Send(l)) return false;
  return s.Send(">READY");
}

bool Session::Handlers::Shutdown(Session& s, const std::string& args) {
  if (!args.empty() && args != "RESTART") return s.Answer(">FAILED", "shut down with >SHUTDOWN or >SHUTDOWN::RESTART");
  const bool restart = args == "RESTART";
  // Without an OnShutdown callback the request fails.
  if (!s.FState.OnShutdown) return Done(s, "shutdown", Error::Fail("this server cannot be shut down from a session"));
  // The answer and the event go out before OnShutdown runs, so the peer sees ">SUCCESSED" first.
  // The handler then returns true whatever Done returned.
  Done(s, restart ? "shutdown with restart" : "shutdown", Error::Ok());
  s.FState.OnShutdown(restart);
  return true;
}

}  // namespace vexl
