// vexl: the command-line client of the VEXL file server.
//
//   vexl [--server HOST[:PORT]] [--user NAME] [--encoding NAME] [--timeout MS]
//        COMMAND ...
//
// The password comes from the environment variable VEXL_PASSWORD, never
// from the command line. See usage.cpp for the commands and exit statuses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "publish.h"
#include "secretfile.h"
#include "terminal.h"
#include "transfer.h"
#include "usage.h"
#include "vexl/daynumber.h"
#include "vexl/client.h"
#include "vexl/fileutil.h"
#include "vexl/orderedpool.h"
#include "vexl/pathinfo.h"
#include "vexl/signing.h"
#include "vexl/speedometer.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace {

using namespace vexl;
using cli::ExitStatus;
using cli::TProgress;

// Prints the reason and then the whole usage of vexl. Returns 2, the usage exit status.
int Usage(const std::string& why) {
  std::cerr << "vexl: " << why << "\n\n" << cli::MainUsage();
  return 2;
}

// tsSuccessed and tsHistory both count as done. Otherwise the detail is LastError, falling back to
// LastInform. The transfer state's name leads the message, and ExitStatus maps the state to the
// process status.
int Report(TQXTransferState s, const std::string& what, const TVEXLClient& client) {
  if (s == tsSuccessed || s == tsHistory) return 0;
  std::string detail = client.LastError();
  if (detail.empty() && !client.LastInform().empty()) detail = client.LastInform();
  std::cerr << "vexl: " << TransferStateName(s) << ": " << what << (detail.empty() ? "" : ": " + detail) << "\n"
            << cli::WithheldHint(client);
  return ExitStatus(s);
}

// A session usable for file commands, or the state that says why not.
TQXTransferState Open(TVEXLClient& client) {
  // A station below sttAnonymous after connecting means the login was not accepted, which becomes
  // tsUnallowed.
  if (!client.Connect()) return tsConnect;
  if (client.Station() < sttAnonymous) return tsUnallowed;
  return tsSuccessed;
}

// All server queries run first and the connection is checked once afterwards, since any of them
// may lose it. The exit status is 1 when standard output could not be written.
int Info(TVEXLClient& client) {
  if (!client.Connect()) return Report(tsConnect, "connecting to " + client.Server(), client);
  const std::string name = client.ServerName();
  const std::string version = client.ServerVersion();
  const std::uint16_t protocol = client.ServerProtocol();
  const std::int32_t date = client.ServerDate();
  const std::string path = client.ServerPath();
  const std::uint32_t process = client.ServerProcess();
  if (!client.Connected()) return Report(tsConnect, "querying " + client.Server(), client);
  std::cout << "name: " << name << "\nversion: " << version << "\nprotocol: " << protocol
            << "\ndate: " << DayNumberText(date) << "\npath: " << path << "\nprocess: " << process << "\n";
  std::cout.flush();
  return std::cout ? 0 : 1;
}

// Any command not named in the chain, in practice "summed", falls to the last branch. The result n
// is the number of lines listed, or negative when the answer broke off.
int Listing(TVEXLClient& client, const std::string& command, const std::string& path) {
  const TQXTransferState open = Open(client);
  if (open != tsSuccessed) return Report(open, command + " " + path, client);
  const TQXGetStrFunc print = [](const std::string& line) {
    std::cout << line << '\n';
    return 0;
  };
  int n = 0;
  if (command == "ls") n = client.List(path, print);
  else if (command == "dir") n = client.ListDir(path, print);
  else if (command == "files") n = client.ListFile(path, print);
  else if (command == "search") n = client.Search(path, print);
  else n = client.Summed(path, print);
  std::cout.flush();
  // A failed write to standard output, such as a closed pipe, is reported before any server
  // outcome.
  if (!std::cout) {
    std::cerr << "vexl: cannot write to standard output\n";
    return 1;
  }
  if (n < 0 || !client.Connected()) return Report(tsConnect, command + " " + path + ": the answer broke off", client);
  // An empty listing is mapped only for ">INEXISTENT" and ">UNALLOWED"; zero lines without either
  // is an empty folder and exits 0.
  if (n == 0) {
    if (client.LastRevert() == ">INEXISTENT") return Report(tsInexistent, command + " " + path, client);
    if (client.LastRevert() == ">UNALLOWED") return Report(tsUnallowed, command + " " + path, client);
  }
  return 0;
}

std::string RemoteName(const std::string& remote) {
  const std::size_t p = remote.find_last_of("\\/");
  return p == std::string::npos ? remote : remote.substr(p + 1);
}

bool IsMask(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// One file of a get of many files, as its session ended it.
struct TGotFile {
  // tsUnknown until the download returns; Why is filled only for states that are not success.
  TQXTransferState State = tsUnknown;
  std::string Why;
};

// get of every file that matches a mask, into a folder: the listing, then
// the pool of sessions (the first is the one that listed), the outcomes
// reported in the listing's order. On a terminal one line shows the whole:
// files done, bytes, speed.
int GetMany(TVEXLClient& client, const std::string& mask, const std::string& localArg, TQXOverExistOption option,
            int sessions) {
  namespace fs = std::filesystem;
  // Passing the bytes as a u8string makes the filesystem read them as UTF-8 whatever the local
  // code page is.
  const auto u8path = [](const std::string& t) { return fs::path(std::u8string(t.begin(), t.end())); };
  std::error_code ec;
  // An empty LOCAL means the current folder. The folder may not exist yet and is created after the
  // listing.
  fs::path folder = fs::absolute(u8path(localArg.empty() ? "." : localArg), ec);
  if (ec) return Usage("cannot make a full path of " + localArg + ": " + ec.message());
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
    return Usage("LOCAL must be a folder for a REMOTE with a mask: " + folder.string() + " is a file");
  const TQXTransferState open = Open(client);
  if (open != tsSuccessed) return Report(open, "get " + mask, client);
  std::vector<std::string> lines;
  if (client.ListFile(mask, lines) < 0 || !client.Connected())
    return Report(tsConnect, "get " + mask + ": the listing broke off", client);
  const std::size_t cut = mask.find_last_of("\\/");
  const std::string remoteFolder = cut == std::string::npos ? std::string() : mask.substr(0, cut + 1);
  struct TWanted {
    std::string Remote, Local;
    std::int64_t Size;
  };
  std::vector<TWanted> wanted;
  std::int64_t total = 0;
  int status = 0;
  for (const std::string& line : lines) {
    TQXPathInfo info;
    info.Parse(line);
    // A served name is one name of the folder: nothing that would reach
    // beyond the folder LOCAL.
    if (info.Path.empty() || info.Path.find_first_of("\\/:") != std::string::npos || info.Path == "." ||
        info.Path == "..") {
      std::cerr << "vexl: the server listed \"" << info.Path << "\" for " << mask
                << ", which is no file name of the folder: left alone\n";
      // A refused name sets status to tsUnallowed's exit value but does not stop the others. When
      // no name passes, that status is returned instead of "no file matches".
      status = ExitStatus(tsUnallowed);
      continue;
    }
    const std::u8string local = (folder / u8path(info.Path)).u8string();
    wanted.push_back({remoteFolder + info.Path, std::string(local.begin(), local.end()), std::int64_t(info.Size)});
    total += std::int64_t(info.Size);
  }
  if (wanted.empty()) {
    if (status != 0) return status;
    return Report(tsInexistent, "get " + mask + ": no file on the server matches", client);
  }
  const std::u8string folderText = folder.u8string();
  // Created only once there is something to fetch, so a mask that matches nothing leaves no new
  // folder behind.
  if (Error e = CreateFolders(std::string(folderText.begin(), folderText.end())); e.failed()) {
    std::cerr << "vexl: cannot create the folder " << folder.string() << ": " << e.Message() << "\n";
    return 1;
  }

  // The sessions: the client that listed, then clients of its settings,
  // each logged in.
  sessions = std::clamp(sessions, 1, int(std::min<std::size_t>(wanted.size(), 16)));
  std::vector<std::unique_ptr<TVEXLClient>> others;
  std::vector<TVEXLClient*> pool = {&client};
  // Each extra client copies the first one's settings and logs in before any download. The first
  // one that fails ends the loop, and the pool keeps those already opened. others owns the extra
  // clients until GetMany returns.
  for (int k = 1; k < sessions; ++k) {
    auto c = std::make_unique<TVEXLClient>();
    c->TakeSettingsOf(client);
    // Logged in before the work begins; a session the server does not
    // take (its limit of sessions, say) leaves the work to the others.
    if (Open(*c) != tsSuccessed) break;
    pool.push_back(c.get());
    others.push_back(std::move(c));
  }
  // From here, sessions is the number of clients actually opened, which the pool below relies on.
  sessions = int(pool.size());
  // Bytes of the files in work, per session, for the progress line.
  const bool terminal = IsTerminal(stderr);
  // One atomic per session, because the work callbacks run on the pool's workers while show reads
  // the counts on this thread.
  std::vector<std::atomic<std::int64_t>> inWork(pool.size());
  if (terminal)
    for (std::size_t k = 0; k < pool.size(); ++k) {
      // Hooked only on a terminal. Elsewhere the counts stay at zero and show returns at once.
      pool[k]->Work().OnWorkBegin = [&inWork, k](WorkMode, std::int64_t) { inWork[k] = 0; };
      pool[k]->Work().OnWork = [&inWork, k](WorkMode, std::int64_t count) { inWork[k] = count; };
    }
  TQXSpeedometer meter;
  meter.Reset(total);
  std::size_t done = 0;
  std::int64_t doneBytes = 0;
  // The shown count is the bytes of files already taken plus the bytes in work, capped at the
  // total. Except for the last call, the line is redrawn only when meter.Refresh says so. With a
  // total of 0 the percentage shows 100.
  const auto show = [&](bool last) {
    if (!terminal) return;
    std::int64_t now = doneBytes;
    if (!last)
      for (const auto& n : inWork) now += n.load();
    now = std::min(now, total);
    if (!meter.Refresh(now) && !last) return;
    const std::string speed = meter.Text();
    std::fprintf(stderr, "\r%zu of %zu files  %3u%%  %lld of %lld bytes%s%s  %us   ", done, wanted.size(),
                 unsigned(total > 0 ? now * 100 / total : 100), static_cast<long long>(now),
                 static_cast<long long>(total), speed.empty() ? "" : "  ", speed.c_str(), unsigned(meter.Seconds()));
    if (last) std::fputs("\n", stderr);
    std::fflush(stderr);
  };

  {
    // Runs one download per wanted file on the given number of workers. Worker k always uses
    // pool[k], so no two downloads share a client.
    OrderedPool<TGotFile> run(
        wanted.size(), sessions,
        [&](int k, std::size_t index, const std::function<bool()>&) {
          TVEXLClient& c = *pool[std::size_t(k)];
          TGotFile got;
          got.State = c.Download(wanted[index].Remote, wanted[index].Local, option);
          // Why is read from the same client that ran the download, right after it, before that
          // worker takes another file.
          if (got.State != tsSuccessed && got.State != tsHistory) {
            got.Why = c.LastError();
            if (got.Why.empty()) got.Why = c.LastInform();
          }
          return got;
        },
        nullptr, std::size_t(sessions) * 2);
    // Results are taken in index order, so outcomes are printed in the listing's order whatever
    // order they finish in. While waiting, the progress line is redrawn.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      TGotFile got;
      run.Take(i, got, [&] {
        show(false);
        return true;
      });
      ++done;
      doneBytes += wanted[i].Size;
      // A file the overwrite option keeps is no failure.
      if (got.State == tsSuccessed || got.State == tsHistory || got.State == tsCancel) {
        if (got.State == tsHistory)
          std::cerr << (terminal ? "\n" : "") << "vexl: tsHistory: the old " << wanted[i].Local
                    << " was kept as a history copy\n";
        continue;
      }
      // On a terminal a newline first leaves the progress line, so the message stands on its own
      // line.
      std::cerr << (terminal ? "\n" : "") << "vexl: " << TransferStateName(got.State) << ": get " << wanted[i].Remote
                << " to " << wanted[i].Local << (got.Why.empty() ? "" : ": " + got.Why) << "\n";
      // The first failed file sets the exit status; later failures are printed but keep it.
      if (status == 0) status = ExitStatus(got.State);
    }
  }
  // The final line adds only finished files' bytes and always ends with a newline.
  show(true);
  return status;
}

int Get(TVEXLClient& client, const std::vector<std::string>& args) {
  std::string remote, local, over = "always";
  std::vector<std::string> words;
  std::uint32_t sessions = 4;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Takes "--sessions N" or "--sessions=N", where substr(11) skips the 11 characters of
    // "--sessions=". Every other word beginning with "--" is refused, so REMOTE and LOCAL cannot
    // begin with it.
    if (args[i] == "--sessions" || args[i].rfind("--sessions=", 0) == 0) {
      std::string value;
      if (args[i] == "--sessions") {
        if (i + 1 >= args.size()) return Usage("--sessions needs 1 to 16");
        value = args[++i];
      } else {
        value = args[i].substr(11);
      }
      if (!ParseUInt32(value, sessions) || sessions < 1 || sessions > 16)
        return Usage("--sessions is 1 to 16, not " + value);
    } else if (args[i] == "--overwrite") {
      if (i + 1 >= args.size()) return Usage("--overwrite needs none, new, differ or always");
      over = args[++i];
    } else if (args[i].rfind("--overwrite=", 0) == 0) {
      over = args[i].substr(12);
    } else if (args[i].rfind("--", 0) == 0) {
      return Usage("unknown option " + args[i]);
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty() || words.size() > 2) return Usage("get needs REMOTE and at most one LOCAL");
  TQXOverExistOption option;
  // "differ" selects oeoDisaffinity. The word is checked only after all arguments have been read,
  // so the last --overwrite given is the one used.
  if (over == "none") option = oeoNone;
  else if (over == "new") option = oeoNew;
  else if (over == "differ") option = oeoDisaffinity;
  else if (over == "always") option = oeoAlways;
  else return Usage("--overwrite is none, new, differ or always, not " + over);
  remote = words[0];
  const std::string name = RemoteName(remote);
  if (IsMask(name)) return GetMany(client, remote, words.size() > 1 ? words[1] : std::string(), option, int(sessions));
  if (IsMask(remote)) return Usage("a mask may stand only in the file name of REMOTE: " + remote);
  if (name.empty() || name == "." || name == "..") return Usage("REMOTE names no file: " + remote);

  namespace fs = std::filesystem;
  std::error_code ec;
  const auto u8path = [](const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); };
  // Without LOCAL the file is saved under its remote name in the current folder. A LOCAL that is
  // an existing folder gets that name appended.
  fs::path target = u8path(words.size() > 1 ? words[1] : name);
  if (fs::is_directory(target, ec)) target /= u8path(name);
  target = fs::absolute(target, ec);
  if (ec) return Usage("cannot make a full path of " + target.string() + ": " + ec.message());
  const std::u8string u8 = target.u8string();
  local.assign(u8.begin(), u8.end());

  const TQXTransferState open = Open(client);
  if (open != tsSuccessed) return Report(open, "get " + remote, client);
  TProgress progress(client);
  const TQXTransferState s = client.Download(remote, local, option);
  // tsHistory means the old local file was kept as a history copy; it counts as done.
  if (s == tsSuccessed || s == tsHistory) {
    if (s == tsHistory) std::cerr << "vexl: tsHistory: the old " << local << " was kept as a history copy\n";
    return 0;
  }
  return Report(s, "get " + remote + " to " + local, client);
}

// put LOCAL [REMOTE] [--level 0-7] [--encrypt] [--history]
int Put(TVEXLClient& client, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  // Level 0 unless --level is given. Like --sessions, it is taken in both "--level N" and
  // "--level=N" forms.
  std::uint32_t level = 0;
  bool encrypt = false, history = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--level" || a.rfind("--level=", 0) == 0) {
      std::string value;
      if (a == "--level") {
        if (i + 1 >= args.size()) return Usage("--level needs 0 to 7");
        value = args[++i];
      } else {
        value = a.substr(8);
      }
      if (!ParseUInt32(value, level) || level > 7) return Usage("--level is 0 to 7, not " + value);
    } else if (a == "--encrypt") {
      encrypt = true;
    } else if (a == "--history") {
      history = true;
    } else if (a == "--cryptogram" || a.rfind("--cryptogram=", 0) == 0) {
      return Usage("the cryptogram comes from VEXL_CRYPTOGRAM, never from the command line");
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty() || words.size() > 2) return Usage("put needs LOCAL and at most one REMOTE");
  // Checked before any connection: --encrypt needs a non-empty VEXL_CRYPTOGRAM.
  if (const char* cryptogram = std::getenv("VEXL_CRYPTOGRAM"); encrypt && (!cryptogram || !*cryptogram))
    return Usage("--encrypt needs the cryptogram in VEXL_CRYPTOGRAM: without one the file would be enciphered "
                 "with the default key, which every copy of this tool holds");
  const std::string& local = words[0];
  namespace fs = std::filesystem;
  // The name of LOCAL without its folders. Example: "dir/a.txt" gives "a.txt". A LOCAL that ends
  // in a separator gives "" and is refused below.
  const std::u8string u8name = fs::path(std::u8string(local.begin(), local.end())).filename().u8string();
  const std::string name(u8name.begin(), u8name.end());
  std::string remote = words.size() > 1 ? words[1] : name;
  // A REMOTE that ends in a separator is a folder: the file keeps its name.
  if (!remote.empty() && (remote.back() == '\\' || remote.back() == '/')) remote += name;
  if (name.empty() || remote.empty()) return Usage("LOCAL names no file: " + local);

  const TQXTransferState open = Open(client);
  if (open != tsSuccessed) return Report(open, "put " + local, client);
  TProgress progress(client);
  const TQXTransferState s = client.Upload(local, remote, std::uint8_t(level), encrypt, history);
  return Report(s, "put " + local + " to " + remote, client);
}

int Cat(TVEXLClient& client, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("cat needs REMOTE");
  const TQXTransferState open = Open(client);
  if (open != tsSuccessed) return Report(open, "cat " + args[0], client);
  // The whole file is held in memory before anything is written, so a failed download writes
  // nothing to standard output.
  MemoryStream data;
  const TQXTransferState s = client.Download(args[0], &data);
  // Only tsSuccessed leads to output here.
  if (s != tsSuccessed) return Report(s, "cat " + args[0], client);
  // Binary mode so the bytes reach standard output unchanged.
  SetBinary(stdout);
  const std::string& bytes = data.Data();
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    std::cerr << "vexl: cannot write to standard output\n";
    return 1;
  }
  return 0;
}

int Keygen(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) return Usage("keygen needs one output file");
  // The public key goes to the same path with ".pub" added. Both paths are checked before a key is
  // generated, so an existing file or folder is never replaced.
  const std::string priv = args[0], pub = args[0] + ".pub";
  for (const std::string& path : {priv, pub})
    if (FileExists(path) || DirectoryExists(path)) {
      std::cerr << "vexl: keygen: " << path << " exists; it is never overwritten\n";
      return 1;
    }
  Expected<signing::KeyPair> key = signing::GenerateKeyPair();
  if (!key) {
    std::cerr << "vexl: keygen: " << key.error().Message() << "\n";
    return 1;
  }
  if (Error e = WriteSecretFile(priv, signing::PrivateKeyText(*key)); !e.ok()) {
    std::cerr << "vexl: keygen: " << e.Message() << "\n";
    return 1;
  }
  if (Error e = WriteSecretFile(pub, signing::PublicKeyText(key->Public)); !e.ok()) {
    std::cerr << "vexl: keygen: " << e.Message() << "\n";
    return 1;
  }
  std::cout << "private key: " << priv << "\npublic key:  " << pub << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = "127.0.0.1", user = "anonymous", encoding = "UTF8";
  TlsClientSettings tls;
  std::string proxyUrl;
  bool proxyGiven = false, passwordOutsideTls = false;
  int timeout = 3000;
  int i = 1;
  // Global options stand before the command. The first word not beginning with "--" is the
  // command, and everything after it belongs to that command.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << cli::MainUsage();
      return 0;
    }
    if (arg.rfind("--", 0) != 0) break;
    if (arg == "--password-outside-tls") {
      passwordOutsideTls = true;
      continue;
    }
    // --insecure also turns on TLS. These two flags and --password-outside-tls take no value;
    // every other option takes the next word.
    if (arg == "--tls" || arg == "--insecure") {
      tls.Enabled = true;
      if (arg == "--insecure") tls.Insecure = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--server") {
      server = value;
    } else if (arg == "--proxy") {
      proxyUrl = value;
      proxyGiven = true;
    } else if (arg == "--ca") {
      tls.Enabled = true;
      tls.CaFile = value;
    } else if (arg == "--pin") {
      // The pin is checked at parse time and also turns on TLS.
      if (!ParsePin(value)) return Usage("--pin is sha256: and 44 base64 or 64 hexadecimal digits, not " + value);
      tls.Enabled = true;
      tls.Pin = value;
    } else if (arg == "--user") {
      user = value;
    } else if (arg == "--encoding") {
      encoding = value;
    } else if (arg == "--timeout") {
      std::uint32_t ms = 0;
      if (!ParseUInt32(value, ms) || ms == 0 || ms > 3600000) return Usage("--timeout needs 1 to 3600000 ms");
      timeout = int(ms);
    } else if (arg == "--password") {
      return Usage("the password comes from VEXL_PASSWORD, never from the command line");
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (i >= argc) return Usage("no command");
  if (const std::size_t at = server.find("://"); at != std::string::npos) {
    const std::string scheme = server.substr(0, at);
    server = server.substr(at + 3);
    if (!server.empty() && server.back() == '/') server.pop_back();
    if (SameText(scheme, "vexls")) tls.Enabled = true;
    else if (!SameText(scheme, "vexl"))
      return Usage("--server is vexl://, vexls:// or HOST[:PORT], not " + scheme + "://");
  }
  if (tls.Enabled) server = WithTlsPort(server);
  // Counts the ways given to check the server, each condition adding 1; more than one is refused.
  if (!tls.CaFile.empty() + !tls.Pin.empty() + tls.Insecure > 1)
    return Usage("--ca, --pin and --insecure are three ways to check the server: give one");
  // "--proxy" with an empty value selects empty proxy settings. Without --proxy, settings come
  // from the environment, which is told whether TLS is on.
  Expected<ProxySettings> proxy = proxyGiven ? (proxyUrl.empty() ? Expected<ProxySettings>(ProxySettings{})
                                                                 : ParseProxyUrl(proxyUrl))
                                            : ProxyFromEnvironment(tls.Enabled, [](const char* n) { return std::getenv(n); });
  if (!proxy) return Usage(proxy.error().Message());
  // The proxy's user and password come from the environment only, and override whatever the
  // settings held.
  if (const char* u = std::getenv("VEXL_PROXY_USER"); u && *u) proxy->User = u;
  if (const char* p = std::getenv("VEXL_PROXY_PASSWORD"); p && *p) proxy->Password = p;
  if (tls.Insecure)
    std::cerr << "vexl: --insecure: the server's certificate is not checked; whoever sits between here and "
              << server << " can read and change this session\n";
  const std::string command = argv[i++];
  const std::vector<std::string> args(argv + i, argv + argc);
  // Every subcommand's usage, before anything else it would do.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    const std::string usage = cli::SubcommandUsage(command);
    if (usage.empty()) return Usage("unknown command " + command);
    std::cout << usage;
    std::cout.flush();
    return std::cout ? 0 : 1;
  }
  // keygen needs no server and returns before any client is made.
  if (command == "keygen") return Keygen(args);

  TVEXLClient client;
  client.SetConnectTimeout(timeout);
  client.SetReadTimeout(timeout);
  client.SetServer(server);
  client.SetUsername(user);
  // Unset variables become empty strings, so an anonymous login needs no password.
  const char* password = std::getenv("VEXL_PASSWORD");
  client.SetPassword(password ? password : "");
  const char* cryptogram = std::getenv("VEXL_CRYPTOGRAM");
  client.SetCryptogram(cryptogram ? cryptogram : "");
  client.SetTextEncoding(encoding);
  client.SetTls(tls);
  client.SetProxy(*proxy);
  client.SetPasswordOutsideTls(passwordOutsideTls);

  if (command == "info") {
    if (!args.empty()) return Usage("info takes no arguments");
    return Info(client);
  }
  if (command == "ls" || command == "dir" || command == "files" || command == "search" || command == "summed") {
    if (args.size() > 1) return Usage(command + " takes at most one path");
    if ((command == "files" || command == "search") && args.empty()) return Usage(command + " needs a mask");
    return Listing(client, command, args.empty() ? std::string() : args[0]);
  }
  if (command == "get") return Get(client, args);
  if (command == "cat") return Cat(client, args);
  if (command == "publish") return cli::Publish(client, args);
  if (command == "put") return Put(client, args);
  // The terminal flag tells catalogue jobs whether to draw progress on standard error.
  if (cli::IsCatalogueCommand(command)) return cli::RunCatalogueCommand(client, command, args, IsTerminal(stderr));
  return Usage("unknown command " + command);
}
