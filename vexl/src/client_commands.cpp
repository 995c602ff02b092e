// The client's methods of the command catalogue: each builds one line from
// the catalogue's word and runs it through the catalogue's runner.
#include <string>
#include <vector>

#include "vexl/client.h"
#include "vexl/commands.h"
#include "vexl/text.h"

namespace vexl {

// Writes what ChangePassword and ChangeCryptogram keep without closing the
// session (the credential setters would close it).
struct CatalogueAccess {
  // Stores the new password straight into the field, so the open session stays as it is.
  static void KeepPassword(TVEXLClient& c, const std::string& v) { c.FPassword = v; }
  static void KeepCryptogram(TVEXLClient& c, const std::string& v) {
    c.FCryptogram = v;
    // The flag records that the server took this cryptogram; RunUpload refuses an enciphered
    // upload while it is false.
    c.FCryptogramed = true;
  }
  // A line break inside an argument would make the rest a command of its
  // own: such a command is not sent.
  static bool OneLine(TVEXLClient& c, const std::string& line, const std::vector<std::string>* body) {
    // The character set is built with an explicit length of 3 so that the zero byte belongs to it;
    // a plain literal would end at the '\0' and leave the zero byte out.
    auto bad = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
    bool broken = bad(line);
    // Each body line is checked as well, and a body line that reads exactly ">END" counts as
    // broken too; once broken is true it stays true for the rest of the loop.
    if (body)
      for (const std::string& b : *body) broken = broken || bad(b) || b == ">END";
    if (!broken) return true;
    // Both reply fields are emptied so that a caller reading them after the refusal sees nothing
    // left over from an earlier command.
    c.FLastRevert.clear();
    c.FLastInform.clear();
    // The message quotes the line only up to its first CR or LF: "WORD::a\nb" is quoted as
    // "WORD::a"; with no CR or LF, find_first_of gives npos and substr quotes the whole line.
    c.FLastError = "not sent: an argument holds a line break or a zero byte (" + line.substr(0, line.find_first_of("\r\n")) + ")";
    return false;
  }
};

namespace {

// A job sends no body, so only its command line is checked before RunJob passes the server's lines
// to the callback.
bool Job(TVEXLClient& c, const std::string& line, const TQXGetStrFunc& callback) {
  if (!CatalogueAccess::OneLine(c, line, nullptr)) return false;
  return c.RunJob(line, callback);
}

// Holds the client's lock for its own lifetime, so every return path of a method that makes one
// releases it; copying is deleted, so one lock is never released twice.
class Guard {
 public:
  explicit Guard(TVEXLClient& c) : FClient(c) { FClient.Lock(); }
  ~Guard() { FClient.Unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TVEXLClient& FClient;
};

// Joins the catalogue's word and the arguments with "::": args "a|b" give "WORD::a|b", and empty
// args give the word alone with no trailing "::".
std::string Line(CommandId id, const std::string& args = {}) {
  const std::string_view word = CommandOf(id).Word;
  return args.empty() ? std::string(word) : std::string(word) + "::" + args;
}

// The line is checked, then built again from the same inputs for sending, so both calls see
// identical text; the catalogue's Minimum station goes along to RunCommand.
bool Change(TVEXLClient& c, CommandId id, const std::string& args, const std::vector<std::string>* body = nullptr) {
  if (!CatalogueAccess::OneLine(c, Line(id, args), body)) return false;
  return c.RunCommand(Line(id, args), body, CommandOf(id).Minimum);
}

// A refused line yields 0 with FLastError set; otherwise RunList's result is passed back
// unchanged.
int RunListOf(TVEXLClient& c, CommandId id, const std::string& args, const TQXGetStrFunc& callback) {
  if (!CatalogueAccess::OneLine(c, Line(id, args), nullptr)) return 0;
  return c.RunList(Line(id, args), CommandOf(id).Minimum, callback);
}

// The vector is emptied first, so after a refused or failed run it holds no stale lines; the
// callback appends each line in arrival order and answers 0.
int Collect(std::vector<std::string>& out, const std::function<int(const TQXGetStrFunc&)>& run) {
  out.clear();
  return run([&out](const std::string& s) {
    out.push_back(s);
    return 0;
  });
}

// Connects when needed and tells whether the session reaches a station,
// so that a command that first needs a session value (the protocol, the
// identity) asks nothing below it.
bool Reaches(TVEXLClient& c, TQXStation station) {
  // Connect's own result is not used; Connected is asked again, so a failed attempt simply yields
  // false.
  if (!c.Connected()) c.Connect();
  return c.Connected() && c.Station() >= station;
}

}  // namespace

// --- file management ------------------------------------------------------------

bool TVEXLClient::Mkdir(const std::string& APath) { return Change(*this, CommandId::Mkdir, APath); }
bool TVEXLClient::Erase(const std::string& APath) { return Change(*this, CommandId::Erase, APath); }
bool TVEXLClient::Erase(const std::vector<std::string>& APaths) {
  // The paths go as the body under a line with no arguments, so each path passes the line-break
  // check on its own.
  return Change(*this, CommandId::EraseList, {}, &APaths);
}
bool TVEXLClient::CopyTo(const std::string& AFileName, const std::string& ADestPath, const TQXGetStrFunc&) {
  // Name and destination are joined with "|": "a.txt" and "backup" give "a.txt|backup".
  return Change(*this, CommandId::CopyTo, AFileName + "|" + ADestPath);
}
bool TVEXLClient::MoveTo(const std::string& AFileName, const std::string& ADestPath, const TQXGetStrFunc&) {
  return Change(*this, CommandId::MoveTo, AFileName + "|" + ADestPath);
}
bool TVEXLClient::Rename(const std::string& APath, const std::string& ANewName) {
  return Change(*this, CommandId::Rename, APath + "|" + ANewName);
}

// --- jobs -------------------------------------------------------------------------

bool TVEXLClient::Compress(const std::string& AFileName, const TQXGetStrFunc& FCallback,
                           std::uint8_t ACompressLevel) {
  // With no callback, nothing is locked or sent and the result is false.
  if (!FCallback) return false;
  Guard guard(*this);
  std::string args = AFileName;
  // Level 0 sends the bare file name; any other level needs the session first, because the order
  // of the fields depends on the server's protocol.
  if (ACompressLevel != 0) {
    if (!Reaches(*this, CommandOf(CommandId::Compress).Minimum)) return false;
    // The unsigned cast makes the level print as a number rather than as a character.
    const std::string level = std::to_string(unsigned(ACompressLevel));
    // Level 5 for file "x" gives "5|x" below protocol 20 and "x|5" from protocol 20 on.
    args = ServerProtocol() < 20 ? level + "|" + AFileName : AFileName + "|" + level;
  }
  return Job(*this, Line(CommandId::Compress, args), FCallback);
}
bool TVEXLClient::Decompress(const std::string& AFileName, const TQXGetStrFunc& FCallback) {
  return Job(*this, Line(CommandId::Decompress, AFileName), FCallback);
}
bool TVEXLClient::Encrypt(const std::string& AFileName, const TQXGetStrFunc& FCallback) {
  return Job(*this, Line(CommandId::Encrypt, AFileName), FCallback);
}
bool TVEXLClient::Decryption(const std::string& AFileName, const TQXGetStrFunc& FCallback) {
  return Job(*this, Line(CommandId::Decryption, AFileName), FCallback);
}
bool TVEXLClient::Clean(const std::string& APath, const std::string& AFile, std::int32_t AReserveDay, bool AChilds,
                        const TQXGetStrFunc& FCallback) {
  // "/logs", "*.log", AReserveDay 7 and AChilds true give "/logs|*.log|7|1"; with AChilds false
  // the last field is left off.
  return Job(*this, Line(CommandId::Clean, APath + "|" + AFile + "|" + std::to_string(AReserveDay) + (AChilds ? "|1" : "")),
             FCallback);
}

// --- account ----------------------------------------------------------------------

bool TVEXLClient::ChangePassword(const std::string& APassword) {
  // The lock is held from the station check until the new password is stored.
  Guard guard(*this);
  const CommandInfo& c = CommandOf(CommandId::ChangePassword);
  if (!Reaches(*this, c.Minimum)) return false;
  // SecretMayGo is asked about the old and new passwords together; if it refuses, nothing is sent
  // and the stored password stays.
  if (!SecretMayGo(FPassword + APassword, "password")) return false;
  const std::string line =
      Line(c.Id, Core().EncryptString(FPassword, FIdentify) + "|" + Core().EncryptString(APassword, FIdentify));
  if (!RunCommand(line, nullptr, c.Minimum)) return false;
  // The field changes only after the server has accepted the command; a failed RunCommand leaves
  // the old password in place.
  CatalogueAccess::KeepPassword(*this, APassword);
  return true;
}

bool TVEXLClient::ChangeCryptogram(const std::string& ACryptogram) {
  Guard guard(*this);
  const CommandInfo& c = CommandOf(CommandId::ChangeCryptogram);
  if (!Reaches(*this, c.Minimum)) return false;
  if (!SecretMayGo(FCryptogram + ACryptogram, "cryptogram")) return false;
  const std::string line = Line(
      c.Id, Core().EncryptString(FCryptogram, FIdentify) + "|" + Core().EncryptString(ACryptogram, FIdentify));
  if (!RunCommand(line, nullptr, c.Minimum)) return false;
  // Besides storing the cryptogram, this marks it as accepted, which RunUpload requires before an
  // enciphered upload.
  CatalogueAccess::KeepCryptogram(*this, ACryptogram);
  return true;
}

int TVEXLClient::InfoList(const std::string& AUsername, const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::InfoList, AUsername, FCallback);
}
int TVEXLClient::InfoList(const std::string& AUsername, std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return InfoList(AUsername, f); });
}
bool TVEXLClient::InfoUpdate(const std::string& AUsername, const std::vector<std::string>& AStrings) {
  // A new password travels enciphered with the session identity only, as
  // the login's does.
  for (const std::string& line : AStrings)
    if (line.size() >= 9 && SameText(std::string_view(line).substr(0, 9), "Password=")) {
      // The guard is scoped to this one matching line, so the lock is released again before Change
      // runs.
      Guard guard(*this);
      if (!Reaches(*this, CommandOf(CommandId::InfoUpdate).Minimum)) break;  // Change says why
      // Only the value after "Password=" is checked: "Password=abc" passes "abc"; a refusal ends
      // the call before anything is sent.
      if (!SecretMayGo(line.substr(9), "password")) return false;
    }
  return Change(*this, CommandId::InfoUpdate, AUsername, &AStrings);
}
int TVEXLClient::CategoryList(const std::string& AUserName, const TQXGetStrFunc& FCallback) {
  if (!FCallback) return 0;
  // The caller's callback is wrapped, so each listed line reaches it through GetPath; local is
  // still alive because RunListOf returns before local goes out of scope.
  const TVEXLPathLocal local(FCallback);
  return RunListOf(*this, CommandId::CategoryList, AUserName, [&local](const std::string& s) { return local.GetPath(s); });
}
int TVEXLClient::CategoryList(const std::string& AUserName, std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return CategoryList(AUserName, f); });
}
int TVEXLClient::UserList(const std::string& ACategory, const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::UserList, ACategory, FCallback);
}
int TVEXLClient::UserList(const std::string& ACategory, std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return UserList(ACategory, f); });
}
int TVEXLClient::ExtendFields(const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::ExtendFields, {}, FCallback);
}
int TVEXLClient::ExtendFields(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return ExtendFields(f); });
}
bool TVEXLClient::UserErase(const std::string& AUsername) { return Change(*this, CommandId::UserErase, AUsername); }

// --- groups, members, shares --------------------------------------------------------

int TVEXLClient::GroupList(const TQXGetStrFunc& FCallback) { return RunListOf(*this, CommandId::GroupList, {}, FCallback); }
int TVEXLClient::GroupList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return GroupList(f); });
}
bool TVEXLClient::GroupJoin(const std::string& AGroupName) {
  // Join and quit use different commands and also append different flags: "staff" becomes
  // "staff=1" here and "staff=0" in GroupQuit.
  return Change(*this, CommandId::GroupJoin, AGroupName + "=1");
}
bool TVEXLClient::GroupQuit(const std::string& AGroupName) {
  return Change(*this, CommandId::GroupQuit, AGroupName + "=0");
}
bool TVEXLClient::GroupErase(const std::string& AGroupName) {
  return Change(*this, CommandId::GroupErase, AGroupName);
}
int TVEXLClient::LeaguerList(const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::LeaguerList, {}, FCallback);
}
int TVEXLClient::LeaguerList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return LeaguerList(f); });
}
bool TVEXLClient::LeaguerGrant(const std::string& AUsername, bool AGrant) {
  // The grant flag travels the same way: a user name "name" with AGrant false gives "name=0".
  return Change(*this, CommandId::LeaguerGrant, AUsername + (AGrant ? "=1" : "=0"));
}
bool TVEXLClient::LeaguerErase(const std::string& AUsername) {
  return Change(*this, CommandId::LeaguerErase, AUsername);
}
int TVEXLClient::ShareList(const TQXGetStrFunc& FCallback) { return RunListOf(*this, CommandId::ShareList, {}, FCallback); }
int TVEXLClient::ShareList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return ShareList(f); });
}
int TVEXLClient::GrantList(const std::string& AShareName, const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::GrantList, AShareName, FCallback);
}
int TVEXLClient::GrantList(const std::string& AShareName, std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return GrantList(AShareName, f); });
}
bool TVEXLClient::ShareGrant(const std::string& AShareName, const std::string& APath,
                             const std::vector<std::string>& AStrings) {
  // Share name and path are joined with "=", and AStrings goes as the body, which is checked line
  // by line.
  return Change(*this, CommandId::ShareGrant, AShareName + "=" + APath, &AStrings);
}
bool TVEXLClient::ShareErase(const std::string& AShareName) {
  return Change(*this, CommandId::ShareErase, AShareName);
}
bool TVEXLClient::WorkNotify(const std::string& AMessage) { return Change(*this, CommandId::WorkNotify, AMessage); }

// --- administration -------------------------------------------------------------------

int TVEXLClient::DeviceList(const TQXGetStrFunc& FCallback) {
  if (!FCallback) return 0;
  Guard guard(*this);
  // The station check uses DeviceList's minimum even when the DriveList command is sent instead.
  if (!Reaches(*this, CommandOf(CommandId::DeviceList).Minimum)) return 0;
  // Protocol 20 or above lists with DeviceList; any lower protocol uses DriveList.
  return RunListOf(*this, ServerProtocol() >= 20 ? CommandId::DeviceList : CommandId::DriveList, {}, FCallback);
}
int TVEXLClient::DeviceList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return DeviceList(f); });
}
bool TVEXLClient::DeviceAdd(const std::string& ARemotePath) { return Change(*this, CommandId::DeviceAdd, ARemotePath); }
bool TVEXLClient::DeviceRemove(std::uint16_t ANumber) {
  // The number goes as decimal text: 3 gives "3".
  return Change(*this, CommandId::DeviceRemove, std::to_string(ANumber));
}
int TVEXLClient::ConfigList(const TQXGetStrFunc& FCallback) { return RunListOf(*this, CommandId::ConfigList, {}, FCallback); }
int TVEXLClient::ConfigList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return ConfigList(f); });
}
bool TVEXLClient::ConfigUpdate(const std::vector<std::string>& AStrings) {
  // An empty list is refused before anything is checked or sent, and FLastError is left as it was.
  if (AStrings.empty()) return false;
  return Change(*this, CommandId::ConfigUpdate, "UPDATE", &AStrings);
}
int TVEXLClient::OnlineList(const TQXGetStrFunc& FCallback) { return RunListOf(*this, CommandId::OnlineList, {}, FCallback); }
int TVEXLClient::OnlineList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return OnlineList(f); });
}
// A negative id is sent with its minus sign, as std::to_string prints it.
bool TVEXLClient::OnlineKill(std::int32_t AId) { return Change(*this, CommandId::OnlineKill, std::to_string(AId)); }
int TVEXLClient::NotifyList(std::uint16_t, const std::string&, const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::NotifyList, {}, FCallback);
}
int TVEXLClient::NotifyList(std::uint16_t ADayLimit, const std::string& AUsername,
                            std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return NotifyList(ADayLimit, AUsername, f); });
}
int TVEXLClient::EventList(const TQXGetStrFunc& FCallback) { return RunListOf(*this, CommandId::EventList, {}, FCallback); }
int TVEXLClient::EventList(std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return EventList(f); });
}
int TVEXLClient::EventDetail(const std::string& ALogFile, const TQXGetStrFunc& FCallback) {
  return RunListOf(*this, CommandId::EventDetail, ALogFile, FCallback);
}
int TVEXLClient::EventDetail(const std::string& ALogFile, std::vector<std::string>& AStrings) {
  return Collect(AStrings, [&](const TQXGetStrFunc& f) { return EventDetail(ALogFile, f); });
}
bool TVEXLClient::ServerShutdown(bool ARestart) {
  // A restart sends "RESTART" as the argument; a plain shutdown passes empty args, so the line is
  // the word alone.
  return Change(*this, CommandId::ServerShutdown, ARestart ? "RESTART" : "");
}

}  // namespace vexl
