// vexl-server: serves a folder tree to VEXL clients.
//
//   vexl-server --root DIR [--listen HOST:PORT] [--accounts FILE]
//               [--state DIR] [--devices DIR] [--log-level N]
//               [--anonymous] [--keys FILE] [--idle-timeout SECONDS]
//               [--line-timeout SECONDS] [--block-timeout SECONDS]
//               [--max-sessions N] [--read-only [--primary ADDRESS]]
//               [--tls-cert FILE --tls-key FILE [--tls-listen HOST:PORT]]
//               [--plain-for-installers-only] [--http HOST:PORT [--max-mirror-age SECONDS]]
//   vexl-server passwd --accounts FILE [--no-password] USER CLASS
//   vexl-server group --state DIR NAME [USER[*]...]
//   vexl-server share --state DIR --root DIR NAME FOLDER [WHO...]
//   vexl-server mirror --from rsync://HOST:PORT/MODULE --root DIR [--every SECONDS]
//               [--grace SECONDS] [--catalogues PATTERN] [--rsync PROGRAM]
//               [--rsync-option OPTION]...
//
// The first line on standard output is "listening on HOST:PORT" (with
// " (TLS)" behind it where that address runs inside TLS), then the same for
// a TLS address of its own, then "listening on HOST:PORT (HTTP)" for --http;
// the log goes to standard error. SIGINT and
// SIGTERM stop it cleanly; SIGHUP reads the certificate and key again.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/access.h"
#include "server/accounts.h"
#include "server/listener.h"
#include "server/mirror.h"
#include "server/mirrorstatus.h"
#include "server/monitor.h"
#include "server/paths.h"
#include "vexl/cipher.h"
#include "vexl/text.h"

namespace {

// The whole help text: --help prints it to standard output and exits 0, while Usage prints it to
// standard error behind the reason for a usage error.
constexpr const char* kUsage =
    "usage: vexl-server --root DIR [--listen HOST:PORT] [--accounts FILE] [--state DIR]\n"
    "                   [--devices DIR] [--log-level N] [--anonymous] [--keys FILE]\n"
    "                   [--idle-timeout SECONDS] [--line-timeout SECONDS]\n"
    "                   [--block-timeout SECONDS] [--max-sessions N]\n"
    "                   [--read-only [--primary ADDRESS]]\n"
    "                   [--tls-cert FILE --tls-key FILE [--tls-listen HOST:PORT]]\n"
    "                   [--max-tls-handshakes N] [--tls-handshake-timeout SECONDS]\n"
    "                   [--plain-for-installers-only]\n"
    "                   [--http HOST:PORT [--max-mirror-age SECONDS]]\n"
    "       vexl-server passwd --accounts FILE [--no-password] USER CLASS\n"
    "       vexl-server group --state DIR NAME [USER[*]...]\n"
    "       vexl-server share --state DIR --root DIR NAME FOLDER [WHO...]\n"
    "       vexl-server mirror --from rsync://HOST:PORT/MODULE --root DIR [--every SECONDS]\n"
    "                   [--grace SECONDS] [--catalogues PATTERN] [--rsync PROGRAM]\n"
    "                   [--rsync-option OPTION]...\n"
    "\n"
    "Serves the folder tree DIR over the VEXL protocol.\n"
    "  --root DIR            the folder to serve (required)\n"
    "  --listen HOST:PORT    address to listen on; default 127.0.0.1:695; port 0 picks a free port;\n"
    "                        an IPv6 host goes in brackets ([::1]:695)\n"
    "  --accounts FILE       the accounts file written by \"vexl-server passwd\"\n"
    "  --state DIR           the server's own files: groups, shares, settings, event log\n"
    "                        (default: none kept; changes of them are refused)\n"
    "  --devices DIR         additional roots may be added from folders below DIR\n"
    "  --log-level N         0 changes and refusals, 1 also sessions and logins (default),\n"
    "                        2 also every read\n"
    "  --anonymous           any user name with an empty password logs in as ANONYMOUS\n"
    "  --keys FILE           key material replacing the built-in cipher tables\n"
    "  --idle-timeout SECS   close a session silent this long (default 600)\n"
    "  --line-timeout SECS   close a session whose line, once begun, has not ended this long\n"
    "                        (default 30)\n"
    "  --block-timeout SECS  close a session whose client takes no data this long (default 30)\n"
    "  --max-sessions N      sessions at once (default 1024); a client beyond them is answered\n"
    "                        \">UNALLOWED::the server serves at most N sessions at once; ...\"\n"
    "  --read-only           a replica: uploads, file changes, jobs, accounts, groups, shares,\n"
    "                        devices and settings are refused (downloads, listings and logins\n"
    "                        work); --primary ADDRESS is named in the refusal\n"
    "  --tls-cert FILE       serve inside TLS (1.2 or 1.3) with this PEM certificate chain (the\n"
    "  --tls-key FILE        server's certificate first) and its PEM private key: on --tls-listen\n"
    "                        beside the plain --listen address, or without it on --listen alone;\n"
    "                        SIGHUP reads both again (sessions that have begun keep theirs);\n"
    "                        a key with a passphrase is refused (it is never asked for)\n"
    "  --tls-listen HOST:PORT  the address inside TLS (clients: vexls://HOST:PORT)\n"
    "  --max-tls-handshakes N  TLS handshakes under way at once (default 64); a client of the\n"
    "                        TLS address counts as a session only once its handshake is done;\n"
    "                        beyond this bound further TLS clients wait until one ends\n"
    "  --tls-handshake-timeout SECS  a TLS handshake not done this long is closed (default 10)\n"
    "  --plain-for-installers-only  on the plain address take only the logins that need no\n"
    "                        password (installers); every other name is refused before its\n"
    "                        password is sent, naming the TLS address\n"
    "  --http HOST:PORT      an HTTP address for /metrics (Prometheus), /healthz (a balancer's check)\n"
    "                        and / (a status page for makers); keep it on a private address\n"
    "  --max-mirror-age SECS a --read-only replica answers /healthz with 503 once its mirror's last\n"
    "                        pass that put every catalogue in place began longer ago than this\n"
    "\n"
    "passwd reads the password from standard input (the first line) and stores a salted\n"
    "PBKDF2-SHA256 hash of it for USER with CLASS ADMIN, USER or ANONYMOUS. With\n"
    "--no-password it reads nothing and USER logs in with an empty password (CLASS must\n"
    "be ANONYMOUS): the account an installer logs in with.\n"
    "group creates or replaces a group with its members (a trailing * makes a member a\n"
    "manager of the group); share creates or replaces a share: FOLDER below the root,\n"
    "writable by the users and @groups named. Both work on the files in the state folder\n"
    "while the server is stopped.\n"
    "mirror brings a replica's root DIR up to date with the primary's root, served by an\n"
    "rsync daemon module (read only) at rsync://HOST:PORT/MODULE: changed catalogues\n"
    "(PATTERN, default *.xml) and every other changed file are fetched into a staging\n"
    "folder, then each file is renamed into place with its stored description (age,\n"
    "attributes with the stage bits), the catalogues last; files the primary no longer\n"
    "has are removed once missing for --grace seconds (default 3600). Bytes, times and\n"
    "modes (less set-user-id bits and others' write access) are kept, extended attributes\n"
    "never travel; --rsync-option passes an option of the connection to every rsync run\n"
    "(--bwlimit=RATE, say). One pass at a time on a root; one pass, or one every --every\n"
    "seconds until SIGINT or SIGTERM (which stops a pass in progress and its rsync). Each\n"
    "pass prints \"staged\", \"copied\", \"installed\", \"held\" and \"removed\" lines and a\n"
    "\"pass:\" summary on standard output.\n"
    "\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM or a session's shutdown, or passwd, group,\n"
    "share or a single mirror pass done; 1 failure; 2 usage error.\n";

// Every caller returns this value directly, so any bad option or argument ends the program with
// exit status 2 after the reason and the full help text.
int Usage(const std::string& why) {
  std::cerr << "vexl-server: " << why << "\n\n" << kUsage;
  return 2;
}

// Serialises whole log lines written by LogLine from the main thread, the signal-waiting thread,
// the mirror loop and any thread the listener or mirror runs LogLine on, so lines never interleave
// on standard error.
std::mutex gLogMutex;

// Each line gets a local-time stamp such as "2024-01-02 03:04:05" (19 characters, well inside the
// 32-byte buffer); std::endl flushes every line, so the log is complete even when the process is
// replaced by execv or ends at once.
void LogLine(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  struct tm lt {};
  // localtime_r fills the caller's struct instead of a shared static one, which matters because
  // several threads log at once; the stamp is built before the lock, so the lock covers only the
  // write.
  localtime_r(&now, &lt);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &lt);
  std::lock_guard lock(gLogMutex);
  std::cerr << stamp << " " << line << std::endl;
}

// HOST:PORT, [V6]:PORT, or a bare host.
bool ParseListen(const std::string& text, std::string& host, std::uint16_t& port) {
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      // After the closing bracket only ":PORT" may follow, so "[::1]x" is refused.
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      host = text;
    } else {
      host = text.substr(0, colon);
      portText = text.substr(colon + 1);
    }
  }
  // An empty host is refused, as in ":695" or "[]:695"; since the host is then non-empty, text is
  // never empty in the test below.
  if (host.empty()) return false;
  // No port text means the caller's preset port stays, unless the text ends in a colon: "host:"
  // and "[::1]:" are refused rather than read as the default port.
  if (portText.empty()) return text.back() != ':';
  std::uint32_t p = 0;
  // ParseUInt32 rejects non-numbers and the bound rejects values such as 70000; port 0 passes and,
  // per the help text, lets the system pick a free port.
  if (!vexl::ParseUInt32(portText, p) || p > 65535) return false;
  port = std::uint16_t(p);
  return true;
}

// Reads one line as the password, with echo off while standard input is a terminal; true when a
// line came in, false on immediate end of input.
bool ReadPassword(std::string& password) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << "Password: " << std::flush;
    // The current settings are saved first so exactly these come back afterwards; TCSAFLUSH also
    // discards input typed before the prompt appeared.
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = bool(std::getline(std::cin, password));
  // The terminal is restored whether or not getline succeeded, and the newline the user typed,
  // which was not echoed, is written to keep the next output on a fresh line.
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  return ok || !password.empty();
}

// argv[1] is "passwd", so parsing starts at index 2; options and the two words may come in any
// order, and every check runs before the accounts file is touched, so a usage error leaves it
// unchanged.
int Passwd(int argc, char** argv) {
  std::string accountsFile;
  bool noPassword = false;
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--accounts") {
      if (++i >= argc) return Usage("--accounts needs a file");
      accountsFile = argv[i];
    } else if (arg == "--no-password") {
      noPassword = true;
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  if (accountsFile.empty()) return Usage("passwd needs --accounts FILE");
  if (words.size() != 2) return Usage("passwd needs USER and CLASS");
  // The class word is checked before the name, and both before any file access or password prompt.
  const std::optional<vexl::AccountClass> cls = vexl::AccountClassFromWord(words[1]);
  if (!cls) return Usage("CLASS is ADMIN, USER or ANONYMOUS, not " + words[1]);
  if (const vexl::Error e = vexl::Accounts::CheckName(words[0]); e.failed()) return Usage(e.Message());

  // A passwordless account must be ANONYMOUS; with that checked, SetNoPassword below needs no
  // class argument.
  if (noPassword && *cls != vexl::AccountClass::Anonymous)
    return Usage("an account without a password is of CLASS ANONYMOUS: it only reads");

  vexl::Accounts accounts;
  struct stat st {};
  // A missing accounts file is simply a new one that Save creates; an existing file that fails to
  // load ends with status 1 instead of being overwritten and losing its other accounts.
  if (stat(accountsFile.c_str(), &st) == 0) {
    if (const vexl::Error e = accounts.Load(accountsFile); e.failed()) {
      std::cerr << "vexl-server: " << e.Message() << "\n";
      return 1;
    }
  }
  std::string password;
  // With --no-password standard input is never read; otherwise both a read failure and an empty
  // line are refused, so no account gets an empty password by accident.
  if (!noPassword && (!ReadPassword(password) || password.empty())) {
    std::cerr << "vexl-server: no password on standard input\n";
    return 1;
  }
  // Save runs only when storing in memory succeeded, so either failure reaches the same message
  // and exit status 1.
  vexl::Error stored = noPassword ? accounts.SetNoPassword(words[0]) : accounts.SetPassword(words[0], *cls, password);
  if (stored.ok()) stored = accounts.Save(accountsFile);
  if (stored.failed()) {
    std::cerr << "vexl-server: " << stored.Message() << "\n";
    return 1;
  }
  // The confirmation goes to standard error, leaving standard output empty.
  std::cerr << "vexl-server: account " << words[0] << " (" << vexl::AccountClassWord(*cls) << ") stored in "
            << accountsFile << "\n";
  return 0;
}

// "group" and "share": the access file in the state folder, offline.
int AccessCommand(int argc, char** argv) {
  // command is "group" or "share", as chosen in main; --state and --root may each be given more
  // than once, the last one counting.
  const std::string command = argv[1];
  std::string state, root;
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--state" || arg == "--root") {
      // The conditional picks which string receives the folder, so both options share one branch.
      if (++i >= argc) return Usage(arg + " needs a folder");
      (arg == "--state" ? state : root) = argv[i];
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  // Only share also needs --root, checked later; group works on the state folder alone.
  if (state.empty()) return Usage(command + " needs --state DIR");
  const std::string file = state + "/access.txt";
  vexl::Access access;
  struct stat st {};
  // An existing access file is loaded so the other groups and shares survive the save; a load
  // failure stops with status 1 rather than replacing the file.
  if (stat(file.c_str(), &st) == 0) {
    if (const vexl::Error e = access.Load(file); e.failed()) {
      std::cerr << "vexl-server: " << e.Message() << "\n";
      return 1;
    }
  } else if (mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) {
    std::cerr << "vexl-server: cannot create the state folder " << state << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (command == "group") {
    if (words.empty()) return Usage("group needs NAME");
    if (const vexl::Error e = vexl::Access::CheckName(words[0], "group"); e.failed()) return Usage(e.Message());
    vexl::Group g{words[0], {}};
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string user = words[i];
      // A trailing '*' marks a manager: "alice*" becomes user "alice" with manager true; a bare
      // "*" leaves an empty name, which CheckName then judges.
      const bool manager = !user.empty() && user.back() == '*';
      if (manager) user.pop_back();
      if (const vexl::Error e = vexl::Accounts::CheckName(user); e.failed()) return Usage(e.Message());
      g.Members.push_back({user, manager});
    }
    // A group of the same name is replaced whole, so members not named this time are dropped;
    // otherwise it is appended.
    if (vexl::Group* old = access.FindGroup(g.Name)) *old = std::move(g);
    else access.Groups.push_back(std::move(g));
  } else {
    if (words.size() < 2) return Usage("share needs NAME and FOLDER");
    // The root is needed only to check that the share's folder exists below it.
    if (root.empty()) return Usage("share needs --root DIR to check the folder");
    if (const vexl::Error e = vexl::Access::CheckName(words[0], "share"); e.failed()) return Usage(e.Message());
    // The folder is normalised before it is joined to the root, and the joined path must name a
    // directory, not a file.
    const vexl::Expected<std::string> folder = vexl::NormalizeRemotePath(words[1]);
    if (!folder) return Usage("FOLDER " + words[1] + ": " + folder.error().Message());
    struct stat fs {};
    if (stat((root + "/" + *folder).c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode)) {
      std::cerr << "vexl-server: no folder " << *folder << " below " << root << "\n";
      return 1;
    }
    vexl::Share share{words[0], *folder, {}};
    for (std::size_t i = 2; i < words.size(); ++i) {
      // A grant beginning with '@' must name a group already in the access file; plain user names
      // are stored without checking the accounts file.
      if (words[i].front() == '@' && !access.FindGroup(words[i].substr(1))) {
        std::cerr << "vexl-server: no group " << words[i].substr(1) << "\n";
        return 1;
      }
      share.Grants.push_back(words[i]);
    }
    // Like groups, a share of the same name is replaced with its new folder and grants.
    if (vexl::Share* old = access.FindShare(share.Name)) *old = std::move(share);
    else access.Shares.push_back(std::move(share));
  }
  // The whole access file is written back; words[0] is the group or share name in both branches
  // here.
  if (const vexl::Error e = access.Save(file); e.failed()) {
    std::cerr << "vexl-server: " << e.Message() << "\n";
    return 1;
  }
  std::cerr << "vexl-server: " << command << " " << words[0] << " stored in " << file << "\n";
  return 0;
}

// The value after the option at i (i moves onto it); false when none follows.
bool NextValue(int argc, char** argv, int& i, std::string& out) {
  if (i + 1 >= argc) return false;
  out = argv[++i];
  return true;
}

// "mirror": one pass, or one every --every seconds until SIGINT or SIGTERM.
int Mirror(int argc, char** argv) {
  // every stays 0 unless --every is given, and 0 means a single pass.
  vexl::MirrorSettings settings;
  std::uint32_t every = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // The lambda captures i by reference, so a consumed value moves the loop index as well.
    const auto value = [&](std::string& out) { return NextValue(argc, argv, i, out); };
    std::string v;
    if (arg == "--from") {
      if (!value(settings.From)) return Usage("--from needs rsync://HOST:PORT/MODULE");
    } else if (arg == "--root") {
      if (!value(settings.Root)) return Usage("--root needs a folder");
    } else if (arg == "--catalogues") {
      if (!value(settings.Catalogues)) return Usage("--catalogues needs a pattern");
      // A bad catalogue pattern is a usage error found before any rsync is started.
      if (const vexl::Error e = vexl::CheckCataloguePattern(settings.Catalogues); e.failed())
        return Usage("--catalogues: " + e.Message());
    } else if (arg == "--rsync") {
      if (!value(settings.Rsync)) return Usage("--rsync needs a program");
    } else if (arg == "--rsync-option") {
      if (!value(v)) return Usage("--rsync-option needs an option of rsync");
      // Each --rsync-option is checked alone and appended in command-line order, so repeats
      // accumulate.
      if (const vexl::Error e = vexl::CheckRsyncOption(v); e.failed()) return Usage(e.Message());
      settings.RsyncOptions.push_back(v);
    } else if (arg == "--every" || arg == "--grace") {
      std::uint32_t secs = 0;
      // Both take at most 30 days, 2592000 seconds; --every must be at least 1 because 0 stands
      // for a single pass, while --grace may be 0.
      if (!value(v) || !vexl::ParseUInt32(v, secs) || secs > 30 * 86400 || (arg == "--every" && secs == 0))
        return Usage(arg + (arg == "--every" ? " needs 1" : " needs 0") + " to 2592000 seconds");
      if (arg == "--every") every = secs;
      else settings.Grace = std::chrono::seconds(secs);
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (settings.From.empty()) return Usage("mirror needs --from rsync://HOST:PORT/MODULE");
  if (settings.From.rfind("rsync://", 0) != 0) return Usage("--from is rsync://HOST:PORT/MODULE, not " + settings.From);
  if (settings.Root.empty()) return Usage("mirror needs --root DIR");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The signal waits, blocked, for the wait between passes; a pass in
  // progress (a single one too) sees it pending and stops its rsync, whose
  // partial file stays for the next pass.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // sigpending sees SIGINT or SIGTERM only because they are blocked; checking leaves the signal
  // pending, so after a stopped pass the wait below returns at once with it and the loop ends with
  // status 0.
  settings.Stopping = [&] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
  };
  for (;;) {
    // The start time is taken before the pass, so the recorded pass covers its whole duration,
    // whether it failed or not.
    const std::int64_t started = vexl::UnixMillisecondsNow();
    const vexl::Expected<vexl::MirrorReport> pass = vexl::MirrorOnce(settings, LogLine);
    // The replica's server reads it for /metrics and /healthz.
    if (const vexl::Error e = vexl::RecordMirrorPass(settings.Root, started, vexl::UnixMillisecondsNow(), pass);
        e.failed())
      LogLine("mirror: the pass is not recorded: " + e.Message());
    // A failed single pass exits with status 1; a repeating mirror logs the failure and tries
    // again after the usual wait.
    if (!pass) {
      LogLine("mirror from " + settings.From + " into " + settings.Root + " failed: " + pass.error().Message());
      if (every == 0) return 1;
    } else {
      // Per-file lines come first, then the one "pass:" summary, whose std::endl flushes standard
      // output so a reader of a pipe sees each pass when it ends.
      for (const std::string& f : pass->Staged) std::cout << "staged " << f << "\n";
      for (const std::string& f : pass->Copied) std::cout << "copied " << f << "\n";
      for (const std::string& f : pass->Installed) std::cout << "installed " << f << "\n";
      for (const std::string& f : pass->Held) std::cout << "held " << f << "\n";
      for (const std::string& f : pass->Removed) std::cout << "removed " << f << "\n";
      std::cout << "pass: " << pass->Copied.size() << " files copied, " << pass->Installed.size()
                << " catalogues installed, " << pass->Removed.size() << " removed, " << pass->Waiting
                << " waiting for the grace time, " << pass->BytesReceived << " bytes received";
      if (!pass->Held.empty()) std::cout << ", " << pass->Held.size() << " held for the next pass";
      std::cout << std::endl;
      // A repeating mirror logs only passes that changed something, so quiet passes stay out of
      // the log; a single pass always logs its counts.
      if (pass->Copied.size() + pass->Installed.size() + pass->Removed.size() > 0 || every == 0)
        LogLine("mirror: " + std::to_string(pass->Copied.size()) + " files copied, " +
                std::to_string(pass->Installed.size()) + " catalogues installed, " +
                std::to_string(pass->Removed.size()) + " removed");
      if (every == 0) return 0;
    }
    // every is at least 1 here, because a single pass has returned above.
    const timespec wait{time_t(every), 0};
    // sigtimedwait consumes a pending or arriving stop signal, or returns -1 when the interval
    // runs out, in which case the loop starts the next pass.
    const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      LogLine(std::string("mirror stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      return 0;
    }
  }
}

// Every session holds a socket and, while it transfers, a file: the soft
// limit of open files goes up to the hard one, and the log says when even
// that is too low for the session limit.
void RaiseFileLimit(std::size_t sessions) {
  // If the limits cannot be read nothing is raised or logged.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Only the soft limit can be raised without privilege, up to the hard one; setrlimit failing is
  // ignored, and the limit is read again so the check below sees what is really in force.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
    (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Two descriptors per session plus 32 spare: the default 1024 sessions plus 64 TLS handshakes
  // passed from main give 1088 * 2 + 32 = 2208.
  const rlim_t needed = rlim_t(sessions) * 2 + 32;
  // An unlimited soft limit is never too low; a low one is only logged, and the server still
  // starts.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
    LogLine("the limit of " + std::to_string(limit.rlim_cur) + " open files is below the " + std::to_string(needed) +
            " that " + std::to_string(sessions) + " sessions may need; sessions beyond it fail to open files");
}

}  // namespace

// Subcommands are chosen by argv[1] before any option parsing, so server options are read from
// index 1 and a subcommand word anywhere else is an unknown argument.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "passwd") return Passwd(argc, argv);
  if (argc >= 2 && (std::string(argv[1]) == "group" || std::string(argv[1]) == "share"))
    return AccessCommand(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "mirror") return Mirror(argc, argv);

  vexl::ServerSettings settings;
  // The default address matches the help text; keysFile, the TLS values and httpListen stay empty
  // unless given.
  std::string listen = "127.0.0.1:695", keysFile, tlsCert, tlsKey, tlsListen, httpListen;
  // 0 means --max-mirror-age was not given, since the option itself refuses 0.
  std::uint32_t maxMirrorAge = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string& out) { return NextValue(argc, argv, i, out); };
    std::string v;
    // Help is not an error: it goes to standard output with status 0 and stops parsing at once.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--root") {
      if (!value(settings.Root)) return Usage("--root needs a folder");
    } else if (arg == "--listen") {
      if (!value(listen)) return Usage("--listen needs HOST:PORT");
    } else if (arg == "--accounts") {
      if (!value(settings.AccountsFile)) return Usage("--accounts needs a file");
    } else if (arg == "--state") {
      if (!value(settings.StateFolder)) return Usage("--state needs a folder");
    } else if (arg == "--devices") {
      if (!value(settings.DeviceFolder)) return Usage("--devices needs a folder");
    } else if (arg == "--log-level") {
      std::uint32_t level = 0;
      // The level must be 0, 1 or 2, the three levels the help text describes.
      if (!value(v) || !vexl::ParseUInt32(v, level) || level > 2) return Usage("--log-level is 0, 1 or 2");
      settings.LogLevel = int(level);
    } else if (arg == "--anonymous") {
      settings.Anonymous = true;
    } else if (arg == "--keys") {
      if (!value(keysFile)) return Usage("--keys needs a file");
    } else if (arg == "--idle-timeout") {
      std::uint32_t secs = 0;
      // Each timeout takes 1 second to 86400, one day; 0 is refused.
      if (!value(v) || !vexl::ParseUInt32(v, secs) || secs == 0 || secs > 86400)
        return Usage("--idle-timeout needs 1 to 86400 seconds");
      settings.IdleTimeout = std::chrono::seconds(secs);
    } else if (arg == "--line-timeout" || arg == "--block-timeout") {
      std::uint32_t secs = 0;
      if (!value(v) || !vexl::ParseUInt32(v, secs) || secs == 0 || secs > 86400)
        return Usage(arg + " needs 1 to 86400 seconds");
      (arg == "--line-timeout" ? settings.LineTimeout : settings.BlockTimeout) = std::chrono::seconds(secs);
    } else if (arg == "--max-sessions") {
      std::uint32_t n = 0;
      // At most 4096 sessions, which also bounds the descriptor count RaiseFileLimit checks.
      if (!value(v) || !vexl::ParseUInt32(v, n) || n == 0 || n > 4096)
        return Usage("--max-sessions needs 1 to 4096");
      settings.MaxSessions = n;
    } else if (arg == "--read-only") {
      // --read-only and --primary may come in either order; whether they fit together is checked
      // after the loop.
      settings.ReadOnly = true;
    } else if (arg == "--primary") {
      if (!value(settings.Primary)) return Usage("--primary needs an address");
    } else if (arg == "--tls-cert") {
      if (!value(tlsCert)) return Usage("--tls-cert needs a PEM certificate file");
    } else if (arg == "--tls-key") {
      if (!value(tlsKey)) return Usage("--tls-key needs a PEM private key file");
    } else if (arg == "--tls-listen") {
      if (!value(tlsListen)) return Usage("--tls-listen needs HOST:PORT");
    } else if (arg == "--max-tls-handshakes") {
      std::uint32_t n = 0;
      if (!value(v) || !vexl::ParseUInt32(v, n) || n == 0 || n > 4096)
        return Usage("--max-tls-handshakes needs 1 to 4096");
      settings.MaxHandshakes = n;
    } else if (arg == "--tls-handshake-timeout") {
      std::uint32_t secs = 0;
      if (!value(v) || !vexl::ParseUInt32(v, secs) || secs == 0 || secs > 600)
        return Usage("--tls-handshake-timeout needs 1 to 600 seconds");
      settings.HandshakeTimeout = std::chrono::seconds(secs);
    } else if (arg == "--plain-for-installers-only") {
      settings.PlainForInstallersOnly = true;
    } else if (arg == "--http") {
      if (!value(httpListen)) return Usage("--http needs HOST:PORT");
    } else if (arg == "--max-mirror-age") {
      // The value is parsed straight into maxMirrorAge; 1 second to 30 days is accepted.
      if (!value(v) || !vexl::ParseUInt32(v, maxMirrorAge) || maxMirrorAge == 0 || maxMirrorAge > 30 * 86400)
        return Usage("--max-mirror-age needs 1 to 2592000 seconds");
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  // Cross-option checks follow the loop so the order of options on the command line never matters.
  if (settings.Root.empty()) return Usage("--root DIR is required");
  if (!settings.Primary.empty() && !settings.ReadOnly) return Usage("--primary names the primary of a --read-only server");
  std::string host;
  // 695 stays the port when --listen names a bare host.
  std::uint16_t port = 695;
  if (!ParseListen(listen, host, port)) return Usage("bad --listen address " + listen);
  if (tlsCert.empty() != tlsKey.empty()) return Usage("--tls-cert and --tls-key go together");
  if (!tlsListen.empty() && tlsCert.empty()) return Usage("--tls-listen needs --tls-cert and --tls-key");
  // With a certificate but no --tls-listen the single address runs inside TLS, so there is no
  // plain address to restrict.
  if (settings.PlainForInstallersOnly && tlsListen.empty())
    return Usage("--plain-for-installers-only needs a TLS address beside the plain one (--tls-listen)");
  std::string tlsHost;
  // 6950 is used only when --tls-listen names a bare host.
  std::uint16_t tlsPort = 6950;
  if (!tlsListen.empty() && !ParseListen(tlsListen, tlsHost, tlsPort)) return Usage("bad --tls-listen address " + tlsListen);
  vexl::MonitorSettings http;
  http.MaxMirrorAge = std::chrono::seconds(maxMirrorAge);
  // The HTTP address names its port: a bare host would take the protocol's.
  if (!httpListen.empty() && (!ParseListen(httpListen, http.Host, http.Port) || httpListen.back() == ']' ||
                              httpListen.find(':', httpListen.rfind(']') + 1) == std::string::npos))
    return Usage("bad --http address " + httpListen + " (HOST:PORT)");
  // A mirror age limit is refused unless this is a --read-only server with an HTTP address to
  // answer /healthz on.
  if (maxMirrorAge && (httpListen.empty() || !settings.ReadOnly))
    return Usage("--max-mirror-age is for the /healthz of a --read-only server with --http");
  // Credentials are loaded before anything is bound, so a bad certificate or key ends with status
  // 1 at startup; the shared pointer is later handed to the listener and swapped on SIGHUP.
  std::shared_ptr<vexl::TlsServerCredentials> credentials;
  if (!tlsCert.empty()) {
    auto loaded = vexl::TlsServerCredentials::Load(tlsCert, tlsKey);
    if (!loaded) {
      std::cerr << "vexl-server: " << loaded.error().Message() << "\n";
      return 1;
    }
    credentials = *loaded;
  }
  if (!keysFile.empty()) {
    std::string why;
    // On failure LoadKeyMaterial leaves its reason in why, which is printed with the file name.
    if (!vexl::LoadKeyMaterial(keysFile, settings.Keys, why)) {
      std::cerr << "vexl-server: key material " << keysFile << ": " << why << "\n";
      return 1;
    }
  }

  // SIGINT and SIGTERM go to one waiting thread; every other thread has
  // them blocked. A vanished client must not kill the server.
  signal(SIGPIPE, SIG_IGN);
  // SIGHUP is waited for here too, unlike in the mirror; the set is blocked before the listener,
  // monitor and waiter threads exist, because new threads inherit the mask and so only sigwait
  // receives these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // TLS handshakes hold descriptors before they count as sessions, so their bound is added only
  // when TLS is configured.
  RaiseFileLimit(settings.MaxSessions + (tlsCert.empty() ? 0 : settings.MaxHandshakes));

  vexl::Listener server;
  // A certificate without --tls-listen makes the --listen address itself the TLS one; otherwise
  // Start serves plain and AddTls adds the second, TLS address.
  const bool tlsOnly = credentials && tlsListen.empty();
  vexl::Error started = server.Start(settings, host, port, LogLine, tlsOnly ? credentials : nullptr);
  // AddTls runs only after a successful Start, so one check reports whichever failed first.
  if (started.ok() && !tlsListen.empty()) started = server.AddTls(tlsHost, tlsPort, credentials);
  if (started.failed()) {
    std::cerr << "vexl-server: " << started.Message() << "\n";
    return 1;
  }
  // The addresses are read back after binding, so port 0 shows the port actually chosen; the same
  // values are reused on restart.
  const std::string bound = server.LocalAddress(), tlsBound = server.TlsAddress();
  // std::endl flushes each address line, so a parent reading standard output learns the address at
  // once.
  std::cout << "listening on " << bound << (tlsOnly ? " (TLS)" : "") << std::endl;
  if (!tlsOnly && !tlsBound.empty()) std::cout << "listening on " << tlsBound << " (TLS)" << std::endl;
  vexl::Monitor monitor;
  if (!httpListen.empty()) {
    // The monitor gets the shared server state and a callback for whether the listener accepts; it
    // is declared after server, so on every return it is destroyed before the server its callback
    // refers to.
    if (const vexl::Error e = monitor.Start(*server.State(), [&server] { return server.Accepting(); }, http);
        e.failed()) {
      std::cerr << "vexl-server: " << e.Message() << "\n";
      return 1;
    }
    std::cout << "listening on " << monitor.LocalAddress() << " (HTTP)" << std::endl;
    LogLine("HTTP on " + monitor.LocalAddress() + ": /metrics, /healthz and the status page");
  }
  LogLine("serving " + settings.Root + (settings.Anonymous ? " (anonymous logins allowed)" : "") +
          (settings.ReadOnly ? " read-only" : ""));
  if (credentials)
    LogLine("TLS on " + tlsBound + " with " + credentials->Summary() + ", key " + credentials->Pin() +
            (settings.PlainForInstallersOnly ? "; outside TLS only installers' logins" : ""));

  // Tells the waiter that its wake-up is main's own shutdown kick, not an operator's signal.
  std::atomic<bool> ended{false};
  // SIGHUP reloads the certificate and key and keeps waiting; SIGINT or SIGTERM leaves the loop,
  // logs and stops the server, which lets Run return in the main thread.
  std::thread waiter([&] {
    int sig = 0;
    for (;;) {
      sigwait(&stopSignals, &sig);
      // When Run ended on its own, main has set ended and sends SIGTERM only to wake this thread,
      // which then returns without logging a stop.
      if (ended) return;  // woken after a session's shutdown
      if (sig != SIGHUP) break;
      // Without TLS a SIGHUP is only logged; the server keeps running.
      if (!credentials) {
        LogLine("SIGHUP: no TLS certificate to read again");
        continue;
      }
      auto loaded = vexl::TlsServerCredentials::Load(tlsCert, tlsKey);
      // A reload that fails leaves the credentials in use unchanged, so a broken new certificate
      // never interrupts service.
      if (!loaded) {
        LogLine("SIGHUP: keeping the TLS certificate in use: " + loaded.error().Message());
        continue;
      }
      // Per the help text, sessions that have already begun keep the credentials they started
      // with.
      server.SetTlsCredentials(*loaded);
      LogLine("SIGHUP: TLS certificate read again: " + (*loaded)->Summary() + ", key " + (*loaded)->Pin());
    }
    LogLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.Stop();
  });
  // Blocks until Stop is called from the waiter or a session asks for shutdown or restart.
  server.Run();
  // Set before the waiter is woken, so it takes the wake-up as shutdown.
  ended = true;
  // The HTTP service ends before either a restart or a normal exit.
  monitor.Stop();
  if (server.RestartRequested()) {
    // The same program with the same options, on the address it had.
    LogLine("restarting");
    // argv is copied into strings so the address values can be replaced.
    std::vector<std::string> args(argv, argv + argc);
    bool replaced = false;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "--listen") {
        args[i + 1] = bound;
        replaced = true;
      } else if (args[i] == "--tls-listen") {
        args[i + 1] = tlsBound;
      } else if (args[i] == "--http") {
        args[i + 1] = monitor.LocalAddress();
      }
    }
    // Without --listen the server bound the default address, which is appended so the restart uses
    // the same one.
    if (!replaced) {
      args.push_back("--listen");
      args.push_back(bound);
    }
    // The pointers point into args, which must stay alive until execv; the list ends with the null
    // pointer execv requires.
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The blocked signal mask survives execv, so the stop signals are unblocked to hand the new
    // image the usual mask.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    // /proc/self/exe is the running program's own binary on Linux; execv returns only on failure,
    // which is logged with status 1.
    execv("/proc/self/exe", raw.data());
    LogLine(std::string("cannot restart: ") + std::strerror(errno));
    return 1;
  }
  // The signal is aimed at the waiter thread, which is in sigwait on it, so it wakes, sees ended
  // and returns.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The thread is joined before main returns, so it never outlives the server and credentials it
  // captures by reference.
  waiter.join();
  LogLine("stopped");
  return 0;
}
