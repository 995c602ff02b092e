// The session's handlers: the queries any client may send before it logs
// in, the line encoding, and the login with its password.
#include "session_handlers.h"

namespace vexl {

bool Session::Handlers::Socket(Session& s, const std::string&) { return s.Answer(">SUCCESSED", "VEXLServer"); }

bool Session::Handlers::Protocol(Session& s, const std::string&) {
  return s.Answer(">SUCCESSED", std::to_string(s.FSettings.Protocol));
}

bool Session::Handlers::UIClient(Session& s, const std::string&) { return s.Answer(">SUCCESSED"); }

bool Session::Handlers::Server(Session& s, const std::string&) {
  return s.Answer(">SUCCESSED", s.FSettings.ServerName);
}

bool Session::Handlers::Version(Session& s, const std::string&) { return s.Answer(">SUCCESSED", s.FSettings.Version); }

bool Session::Handlers::Date(Session& s, const std::string&) {
  return s.Answer(">SUCCESSED", std::to_string(TodayDayNumber()));
}

bool Session::Handlers::Path(Session& s, const std::string&) { return s.Answer(">SUCCESSED", "\\"); }

bool Session::Handlers::Process(Session& s, const std::string&) {
  return s.Answer(">SUCCESSED", std::to_string(s.FSettings.ProcessId));
}

// Words of the client's own side of an exchange that may arrive late:
// never commands, never answered.
bool Session::Handlers::Quiet(Session&, const std::string&) { return true; }

bool Session::Handlers::Encoding(Session& s, const std::string& name) {
  if (!KnownEncodingName(name)) return s.Answer(">FAILED", "unknown encoding " + name.substr(0, 64));
  const TTextEncoding e = TextEncodingFromName(name);
  if (!s.Answer(">SUCCESSED")) return false;
  s.FPeer.SetEncoding(e);
  s.Log("encoding " + TextEncodingName(e));
  return true;
}

// On an address that takes only the installers' logins outside TLS: true
// when this name logs in without a password (its account has none, or it
// is no account and the anonymous door is open). Any other name would send
// a password next.
bool Session::InstallerLogin(const std::string& name) const {
  std::lock_guard lock(FState.Lock);
  if (const Account* a = FState.Users.Find(name)) return a->NoPassword;
  return FSettings.Anonymous;
}

bool Session::Handlers::Login(Session& s, const std::string& name) {
  s.FStation = Station::None;
  s.FUser.clear();
  s.FLoginPending = false;
  if (s.FSettings.PlainForInstallersOnly && !s.FPeer.Secure() && !s.InstallerLogin(name)) {
    s.Log("login of \"" + name.substr(0, 64) + "\" refused outside TLS");
    s.FState.Metrics.CountLogin(LoginResult::RefusedOutsideTls);
    return s.Answer(">FAILED", "this address takes only installers' logins; log in inside TLS" +
                                   (s.FSettings.SecureAddress.empty() ? std::string()
                                                                      : " at vexls://" + s.FSettings.SecureAddress));
  }
  s.FLoginName = name;
  s.FIdentity = RandomIdentity();
  s.FLoginPending = true;
  return s.Send(">IDENT::" + std::to_string(s.FIdentity));
}

bool Session::Handlers::Password(Session& s, const std::string& cipher) {
  if (!s.FLoginPending && s.FStation >= Station::User && cipher.find('|') != std::string::npos)
    return ChangePassword(s, cipher);
  if (!s.FLoginPending) return s.Answer(">FAILED", "send the user name first");
  s.FLoginPending = false;
  std::optional<AccountClass> cls;
  bool door = false;  // in through the anonymous door, not through an account
  // The client sends EncryptString's output: at least 64 hexadecimal
  // digits. Anything else is no password.
  if (cipher.size() >= 64 && cipher.size() % 2 == 0 && IsHexText(cipher) &&
      Accounts::CheckName(s.FLoginName).ok()) {
    const std::string password = DecryptString(cipher, s.FIdentity, s.FSettings.Keys);
    // An empty password opens an account kept without one (the installer's
    // user), else the anonymous door when the server has it open.
    // The slow hash runs on a copy, so logins do not wait for each other.
    Accounts users;
    {
      std::lock_guard lock(s.FState.Lock);
      users = s.FState.Users;
    }
    cls = users.Verify(s.FLoginName, password);
    if (!cls && password.empty() && s.FSettings.Anonymous) {
      cls = AccountClass::Anonymous;
      door = true;
    }
  }
  // The name was checked at its ">LOGIN"; an account given a password
  // since then is refused all the same.
  const bool outsideTls =
      cls && s.FSettings.PlainForInstallersOnly && !s.FPeer.Secure() && *cls != AccountClass::Anonymous;
  if (outsideTls) cls.reset();
  if (!cls) {
    s.FState.Metrics.CountLogin(outsideTls ? LoginResult::RefusedOutsideTls : LoginResult::Failed);
    s.FStation = Station::None;
    s.Log("login refused for \"" + s.FLoginName.substr(0, 64) + "\"");
    std::this_thread::sleep_for(s.FSettings.FailedLoginDelay);
    return s.Answer(">FAILED", "wrong user name or password");
  }
  s.FStation = StationOf(*cls);
  // The anonymous door proves no name: the session is nobody's, and the
  // name that was typed (another account's, perhaps) never reaches the
  // shares, the grants, the session list or the log. No account has an
  // empty name, so nothing is ever granted to it.
  s.FUser = door ? std::string() : s.FLoginName;
  s.FCryptogram.clear();
  s.FCryptogramed = false;
  s.FGroup.clear();
  if (s.FOnlineId) s.FState.SetUser(s.FOnlineId, s.FUser);
  s.Log("logged in as " + AccountClassWord(*cls));
  s.FState.Metrics.CountLogin(LoginResult::Succeeded);
  return s.Answer(">SUCCESSED", AccountClassWord(*cls));
}

}  // namespace vexl
