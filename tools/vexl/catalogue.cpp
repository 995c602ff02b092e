// The catalogue's subcommands of vexl.
#include "catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "terminal.h"
#include "transfer.h"
#include "vexl/commands.h"
#include "vexl/text.h"

namespace vexl::cli {

namespace {

// Exit statuses of the catalogue's subcommands (docs/vexl.md).
enum Status : int {
  // Each value is returned as the process's exit status. Numbers 4 to 7 and 9 are not used here;
  // CatalogueHelp gives them their transfer meanings for transfer subcommands.
  kDone = 0,
  kUsage = 2,
  kUnknownWord = 3,   // the server does not know the command
  kInexistent = 8,
  kLocked = 10,
  kUnallowed = 11,    // login too low, or the server refused
  kConnect = 12,
  kNotDone = 13,      // the server answered without ">SUCCESSED"
};

// Prints the reason, a blank line and then the whole help of this one subcommand, and returns 2 so
// that main can pass it straight on as the exit status.
int Usage(const std::string& name, const std::string& why) {
  std::cerr << "vexl: " << name << ": " << why << "\n\n" << CatalogueHelp(name);
  return kUsage;
}

// Why a command was not carried out, as an exit status and a message.
int Failed(TVEXLClient& client, const CommandInfo& c, const std::string& what) {
  // Local reasons (no connection, a withheld secret, a login below the command's minimum) are
  // checked only while the server sent no revert word. A word that did arrive wins and is mapped
  // below. The order picks the first that fits: a lost connection is reported before a low login.
  std::string why;
  int status = kNotDone;
  const std::string& word = client.LastRevert();
  // Connection trouble counts only when no revert word came back. A word proves the server
  // answered, even if the connection closed afterwards.
  if (!client.Connected() && word.empty()) {
    status = kConnect;
    why = "no connection" + (client.LastError().empty() ? std::string() : ": " + client.LastError());
  } else if (!client.WithheldSecret().empty() && word.empty()) {
    // A password or cryptogram kept out of a connection outside TLS: the
    // login's, or a new one.
    status = kUnallowed;
    // The joined text is never empty because of the "\n".
    why = client.LastError() + "\n" + WithheldHint(client);
    // Drops the final character of the joined text, since the error line printed at the end adds
    // its own newline.
    why.pop_back();
  } else if (client.Station() < c.Minimum && word.empty()) {
    // Example: a command whose Minimum is above the session's station, with no word from the
    // server, gives status 11 and "needs" followed by StationText of that minimum.
    status = kUnallowed;
    why = "needs " + std::string(StationText(c.Minimum)) + " (set --user and VEXL_PASSWORD)";
  } else if (word == ">UNALLOWED") {
    // Any other revert word, or none at all, keeps kNotDone (13). The text is then built from the
    // word itself.
    status = kUnallowed;
  } else if (word == ">INEXISTENT") {
    status = kInexistent;
  } else if (word == ">LOCKED") {
    status = kLocked;
  } else if (word == ">UNKNOWN") {
    status = kUnknownWord;
  }
  // Only branches that gave no text of their own reach this line. Example: word ">LOCKED" with
  // inform "in use" gives ">LOCKED: in use". No word and no inform gives "not done".
  if (why.empty()) why = (word.empty() ? std::string("not done") : word) +
                         (client.LastInform().empty() ? "" : ": " + client.LastInform());
  std::cerr << "vexl: " << what << ": " << why << "\n";
  return status;
}

int Changed(TVEXLClient& client, const CommandInfo& c, const std::string& what, bool ok) {
  // On success the server's inform text, if any, goes to standard output. Nothing is printed
  // otherwise.
  if (!ok) return Failed(client, c, what);
  if (!client.LastInform().empty()) std::cout << client.LastInform() << "\n";
  return kDone;
}

int Listed(TVEXLClient& client, const CommandInfo& c, const std::string& what, int n) {
  // Flushed first so that every listed line is out before any error below reaches standard error.
  std::cout.flush();
  // A negative count means the listing stopped partway, which is reported as a connection failure
  // (12) and not as a server refusal.
  if (n < 0) {
    std::cerr << "vexl: " << what << ": the answer broke off\n";
    return kConnect;
  }
  // An empty listing is success unless something explains it: a revert word, a login below the
  // minimum, or a lost connection. An empty folder therefore exits 0.
  if (n == 0 && (!client.LastRevert().empty() || client.Station() < c.Minimum || !client.Connected()))
    return Failed(client, c, what);
  return kDone;
}

// Shared by every listing subcommand: each line the server sends is written to standard output as
// it comes.
const TQXGetStrFunc kPrint = [](const std::string& line) {
  std::cout << line << '\n';
  return 0;
};

// A job's progress texts: one line redrawn on a terminal.
struct JobProgress {
  // Set from RunCatalogueCommand's terminal flag. When false, progress texts are taken and
  // dropped, so redirected output stays free of carriage returns.
  bool Tty = false;
  bool Drawn = false;
  // The callback captures this. The JobProgress must therefore outlive the client call it is
  // passed to, which the locals in RunCatalogueCommand do.
  TQXGetStrFunc Callback() {
    return [this](const std::string& text) {
      if (Tty) {
        // The carriage return redraws the same line. Padding and cutting to exactly 78 columns
        // lets a short text cover a longer one drawn before it.
        std::fprintf(stderr, "\r%-78.78s", text.c_str());
        std::fflush(stderr);
        Drawn = true;
      }
      return 0;
    };
  }
  // Ends the redrawn line once anything was drawn, so later output on standard error starts on a
  // line of its own.
  ~JobProgress() {
    if (Drawn) std::fputs("\n", stderr);
  }
};

// A secret from an environment variable, else the first line of standard
// input (asked for without echo on a terminal).
std::string Secret(const char* variable, const std::string& prompt) {
  // An environment variable that is set but empty returns "", which the callers treat as no
  // secret, the same as an empty line typed on standard input.
  if (const char* v = std::getenv(variable)) return v;
  return ReadSecretLine(prompt.c_str());
}

// Removes only the first occurrence. A repeated flag stays among the words and is later counted as
// an argument.
bool TakeFlag(std::vector<std::string>& words, const std::string& flag) {
  for (auto it = words.begin(); it != words.end(); ++it)
    if (*it == flag) {
      words.erase(it);
      return true;
    }
  return false;
}

// A flag that is the last word sets bad and leaves the words untouched. Otherwise both the flag
// and its value are erased. Only the first occurrence is taken, and a missing flag keeps value's
// default.
bool TakeValue(std::vector<std::string>& words, const std::string& flag, std::string& value, bool& bad) {
  for (auto it = words.begin(); it != words.end(); ++it)
    if (*it == flag) {
      if (std::next(it) == words.end()) {
        bad = true;
        return false;
      }
      value = *std::next(it);
      words.erase(it, it + 2);
      return true;
    }
  return false;
}

// Example: {"a","b","c"} from 1 gives "b c". A from past the end gives "".
std::string Join(const std::vector<std::string>& words, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

}  // namespace

bool IsCatalogueCommand(const std::string& name) { return FindCliCommand(name) != nullptr; }

// Several catalogue entries may share one Cli name. The first gives the usage line, help and
// minimum station; the server words of all of them are collected, sorted and without duplicates,
// into the "Server command:" line.
std::string CatalogueHelp(const std::string& name) {
  std::string out;
  std::set<std::string_view> words;
  for (const CommandInfo& c : CommandCatalogue()) {
    if (c.Cli != name) continue;
    if (out.empty()) {
      out = "usage: vexl [options] " + std::string(c.Cli) + (c.Synopsis.empty() ? "" : " " + std::string(c.Synopsis)) +
            "\n\n" + std::string(c.Help) + ".\n";
      out += "Needs " + std::string(StationText(c.Minimum)) + ".\n";
    }
    words.insert(c.Word);
  }
  // No entry carries this name.
  if (out.empty()) return "vexl: no subcommand " + name + "\n";
  out += "Server command:";
  for (std::string_view w : words) out += " " + std::string(w);
  if (FindCliCommand(name)->Runner == CommandRunner::Transfer)
    out += "\nExit status (the transfer state's name goes to standard error): 0 done, 2 usage,\n"
           "3 no usable answer, 4 the data arrived damaged or incomplete, 5 refused, 6 an unexpected error,\n"
           "7 the server went silent, 8 no such local file, 9 no room on the server, 10 locked (in transfer\n"
           "in another session), 11 refused (login too low, no right to write there, or --encrypt\n"
           "without an accepted VEXL_CRYPTOGRAM), 12 no connection or it broke.\n";
  else
    out += "\nExit status: 0 done, 2 usage, 3 unknown to the server, 8 no such file or entry, 10 locked,\n"
           "11 refused (login too low or no right), 12 no connection, 13 not done (the reason follows).\n";
  return out;
}

// Shows one line per distinct Cli name, the first entry winning. Heads shorter than 23 characters
// are padded to 24 columns. Example: "  mkdir REMOTE" (14 characters) gets ten spaces before its
// help. A longer head gets its help on the next line, indented 24.
std::string CatalogueSummary() {
  std::string out;
  std::set<std::string_view> seen;
  for (const CommandInfo& c : CommandCatalogue()) {
    if (!seen.insert(c.Cli).second) continue;
    std::string head = "  " + std::string(c.Cli) + (c.Synopsis.empty() ? "" : " " + std::string(c.Synopsis));
    if (head.size() < 23) head.resize(24, ' ');
    else head += "\n" + std::string(24, ' ');
    out += head + std::string(c.Help) + "\n";
  }
  return out;
}

// Works on a copy of the arguments because TakeFlag and TakeValue erase from it. Dereferences
// FindCliCommand(name) without a check, so callers first test IsCatalogueCommand, as main does.
int RunCatalogueCommand(TVEXLClient& client, const std::string& name, const std::vector<std::string>& argsIn,
                        bool terminal) {
  std::vector<std::string> a = argsIn;
  const CommandInfo& first = *FindCliCommand(name);
  // Inclusive bounds on the number of remaining words, checked after any options have been taken
  // out.
  auto need = [&](std::size_t lo, std::size_t hi) { return a.size() >= lo && a.size() <= hi; };
  // Built from the arguments as given, before options are removed, so messages show the whole
  // command line of the subcommand.
  const std::string what = name + (a.empty() ? "" : " " + Join(a));
  auto change = [&](CommandId id, bool ok) { return Changed(client, CommandOf(id), what, ok); };
  auto list = [&](CommandId id, int n) { return Listed(client, CommandOf(id), what, n); };

  if (name == "mkdir") {
    if (!need(1, 1)) return Usage(name, "needs REMOTE");
    return change(CommandId::Mkdir, client.Mkdir(a[0]));
  }
  if (name == "rm") {
    if (a.empty()) return Usage(name, "needs at least one REMOTE");
    // One name uses the single erase. Several use the list form, which counts as done only when
    // the server also sent no revert word, and is reported against the EraseList entry.
    if (a.size() == 1) return change(CommandId::Erase, client.Erase(a[0]));
    const bool ok = client.Erase(a);
    return Changed(client, CommandOf(CommandId::EraseList), what, ok && client.LastRevert().empty());
  }
  if (name == "cp" || name == "mv" || name == "rename") {
    if (!need(2, 2)) return Usage(name, "needs two arguments");
    if (name == "cp") return change(CommandId::CopyTo, client.CopyTo(a[0], a[1]));
    if (name == "mv") return change(CommandId::MoveTo, client.MoveTo(a[0], a[1]));
    return change(CommandId::Rename, client.Rename(a[0], a[1]));
  }
  if (name == "compress" || name == "decompress" || name == "encrypt" || name == "decrypt") {
    // Declared before the job call so that it outlives it; its destructor closes the progress
    // line.
    JobProgress progress{terminal};
    if (name == "compress") {
      if (!need(1, 2)) return Usage(name, "needs REMOTE and at most a LEVEL");
      // Default level 5 when none is given; an explicit one must parse and be at most 7.
      std::uint32_t level = 5;
      if (a.size() == 2 && (!ParseUInt32(a[1], level) || level > 7)) return Usage(name, "LEVEL is 0 to 7");
      return change(CommandId::Compress, client.Compress(a[0], progress.Callback(), std::uint8_t(level)));
    }
    if (!need(1, 1)) return Usage(name, "needs REMOTE");
    if (name == "decompress") return change(CommandId::Decompress, client.Decompress(a[0], progress.Callback()));
    if (name == "encrypt") return change(CommandId::Encrypt, client.Encrypt(a[0], progress.Callback()));
    return change(CommandId::Decryption, client.Decryption(a[0], progress.Callback()));
  }
  if (name == "clean") {
    // The options are taken out before the positional words are counted, so they may stand
    // anywhere. Defaults: 30 days and mask "*".
    std::string daysText = "30";
    bool bad = false;
    TakeValue(a, "--days", daysText, bad);
    const bool recursive = TakeFlag(a, "--recursive");
    std::uint32_t days = 0;
    // bad covers --days given as the last word; TakeValue's own return value is not needed.
    if (bad || !ParseUInt32(daysText, days) || days > 36500) return Usage(name, "--days needs 0 to 36500");
    if (!need(1, 2)) return Usage(name, "needs FOLDER and at most a MASK");
    JobProgress progress{terminal};
    return change(CommandId::Clean, client.Clean(a[0], a.size() > 1 ? a[1] : "*", std::int32_t(days), recursive,
                                                 progress.Callback()));
  }
  if (name == "passwd") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    const std::string pw = Secret("VEXL_NEW_PASSWORD", "new password: ");
    if (pw.empty()) return Usage(name, "no new password (VEXL_NEW_PASSWORD or standard input)");
    return change(CommandId::ChangePassword, client.ChangePassword(pw));
  }
  if (name == "cryptogram") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    const std::string c = Secret("VEXL_NEW_CRYPTOGRAM", "new cryptogram: ");
    if (c.empty()) return Usage(name, "no new cryptogram (VEXL_NEW_CRYPTOGRAM or standard input)");
    return change(CommandId::ChangeCryptogram, client.ChangeCryptogram(c));
  }
  if (name == "user") {
    if (!need(1, 1)) return Usage(name, "needs NAME");
    return list(CommandId::InfoList, client.InfoList(a[0], kPrint));
  }
  if (name == "user-set") {
    const bool password = TakeFlag(a, "--password");
    if (a.empty()) return Usage(name, "needs NAME");
    // The words after NAME are passed as they are, each checked only for containing '='.
    std::vector<std::string> lines(a.begin() + 1, a.end());
    for (const std::string& l : lines)
      if (l.find('=') == std::string::npos) return Usage(name, "\"" + l + "\" is no FIELD=VALUE");
    // The new password is sent as one more "Password=" line, enciphered with the client's core and
    // Identify(). The client is locked from the connect to the update and unlocked before the
    // status is returned. The message names only the user, not the field lines.
    if (password) {
      const std::string pw = Secret("VEXL_NEW_PASSWORD", "password for " + a[0] + ": ");
      if (pw.empty()) return Usage(name, "no password (VEXL_NEW_PASSWORD or standard input)");
      // Enciphered for this session, as the login's password is.
      client.Lock();
      if (!client.Connected()) client.Connect();
      lines.push_back("Password=" + client.Core().EncryptString(pw, client.Identify()));
      const bool ok = client.InfoUpdate(a[0], lines);
      client.Unlock();
      return Changed(client, first, name + " " + a[0], ok);
    }
    // With --password alone, lines may be empty; without it, at least one FIELD=VALUE is required.
    if (lines.empty()) return Usage(name, "needs FIELD=VALUE or --password");
    return change(CommandId::InfoUpdate, client.InfoUpdate(a[0], lines));
  }
  if (name == "categories") {
    if (!need(0, 1)) return Usage(name, "takes at most a NAME");
    // Without NAME, the categories of the logged-in user are listed.
    return list(CommandId::CategoryList, client.CategoryList(a.empty() ? client.Username() : a[0], kPrint));
  }
  if (name == "users") {
    if (!need(0, 1)) return Usage(name, "takes at most a CLASS");
    // With no CLASS, an empty string is passed.
    return list(CommandId::UserList, client.UserList(a.empty() ? "" : a[0], kPrint));
  }
  if (name == "fields") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::ExtendFields, client.ExtendFields(kPrint));
  }
  if (name == "userdel") {
    if (!need(1, 1)) return Usage(name, "needs NAME");
    return change(CommandId::UserErase, client.UserErase(a[0]));
  }
  if (name == "groups") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::GroupList, client.GroupList(kPrint));
  }
  if (name == "group" || name == "group-quit" || name == "group-rm") {
    if (!need(1, 1)) return Usage(name, "needs NAME");
    if (name == "group") return change(CommandId::GroupJoin, client.GroupJoin(a[0]));
    if (name == "group-quit") return change(CommandId::GroupQuit, client.GroupQuit(a[0]));
    return change(CommandId::GroupErase, client.GroupErase(a[0]));
  }
  if (name == "members" || name == "member" || name == "member-rm") {
    const bool manager = TakeFlag(a, "--manager");
    // members takes only a group. member and member-rm take a group and a user. --manager is taken
    // out first and used only by member.
    if (name == "members" ? !need(1, 1) : !need(2, 2)) return Usage(name, "needs " + std::string(first.Synopsis));
    // The member commands work on the group the session opened.
    client.Lock();
    int status = kDone;
    if (!client.GroupJoin(a[0])) status = Failed(client, CommandOf(CommandId::GroupJoin), "opening group " + a[0]);
    else if (name == "members") status = list(CommandId::LeaguerList, client.LeaguerList(kPrint));
    else if (name == "member") status = change(CommandId::LeaguerGrant, client.LeaguerGrant(a[1], manager));
    else status = change(CommandId::LeaguerErase, client.LeaguerErase(a[1]));
    client.Unlock();
    return status;
  }
  if (name == "shares") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::ShareList, client.ShareList(kPrint));
  }
  if (name == "share") {
    if (!need(1, 1)) return Usage(name, "needs NAME");
    return list(CommandId::GrantList, client.GrantList(a[0], kPrint));
  }
  if (name == "grant") {
    // Words after NAME and FOLDER are passed as the list of who may write, which may be empty.
    if (a.size() < 2) return Usage(name, "needs NAME, FOLDER and who may write");
    return change(CommandId::ShareGrant,
                  client.ShareGrant(a[0], a[1], std::vector<std::string>(a.begin() + 2, a.end())));
  }
  if (name == "share-rm") {
    if (!need(1, 1)) return Usage(name, "needs NAME");
    return change(CommandId::ShareErase, client.ShareErase(a[0]));
  }
  if (name == "notify") {
    if (a.empty()) return Usage(name, "needs MESSAGE");
    // All words are joined with single spaces into one message, so quoting is not needed.
    return change(CommandId::WorkNotify, client.WorkNotify(Join(a)));
  }
  if (name == "devices") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::DeviceList, client.DeviceList(kPrint));
  }
  if (name == "device-add") {
    if (!need(1, 1)) return Usage(name, "needs NAME[=FOLDER]");
    return change(CommandId::DeviceAdd, client.DeviceAdd(a[0]));
  }
  if (name == "device-rm") {
    std::uint32_t n = 0;
    // The number must parse and be at most 65535, so the narrowing cast to 16 bits keeps its
    // value.
    if (!need(1, 1) || !ParseUInt32(a[0], n) || n > 65535) return Usage(name, "needs a NUMBER from the list");
    return change(CommandId::DeviceRemove, client.DeviceRemove(std::uint16_t(n)));
  }
  if (name == "config") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::ConfigList, client.ConfigList(kPrint));
  }
  if (name == "config-set") {
    if (a.empty()) return Usage(name, "needs NAME=VALUE");
    return change(CommandId::ConfigUpdate, client.ConfigUpdate(a));
  }
  if (name == "online") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::OnlineList, client.OnlineList(kPrint));
  }
  if (name == "kick") {
    std::uint32_t id = 0;
    // Capped at 0x7FFFFFFF so the cast to a signed 32-bit ID stays non-negative.
    if (!need(1, 1) || !ParseUInt32(a[0], id) || id > 0x7FFFFFFF) return Usage(name, "needs a session ID");
    return change(CommandId::OnlineKill, client.OnlineKill(std::int32_t(id)));
  }
  if (name == "notices") {
    if (!need(0, 0)) return Usage(name, "takes no arguments");
    return list(CommandId::NotifyList, client.NotifyList(0, {}, kPrint));
  }
  if (name == "log") {
    if (!need(0, 1)) return Usage(name, "takes at most a DAY");
    // Without DAY the event list is shown; with DAY, its detail.
    if (a.empty()) return list(CommandId::EventList, client.EventList(kPrint));
    return list(CommandId::EventDetail, client.EventDetail(a[0], kPrint));
  }
  if (name == "shutdown") {
    const bool restart = TakeFlag(a, "--restart");
    if (!need(0, 0)) return Usage(name, "takes only --restart");
    return change(CommandId::ServerShutdown, client.ServerShutdown(restart));
  }
  // A catalogue name that has no branch above ends with usage status 2.
  return Usage(name, "not handled");
}

}  // namespace vexl::cli
