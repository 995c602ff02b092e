// The replica's mirror pass (server/mirror.h): rsync does the copying into
// the staging tree; the lock, the order, the descriptions, the renames into
// place, the grace time and the removals are ours.
#include "server/mirror.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fd_posix.h"
#include "server/atomicfile.h"
#include "server/paths.h"
#include "server/store.h"
#include "vexl/response.h"
#include "vexl/text.h"

extern char** environ;

namespace vexl {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMirrorFolder = "mirror";
constexpr std::string_view kMissingFile = "missing.txt";
// The server's temporary, partial and staging names (.!rc .!sc .!uc .!ec
// .!oc .!nc): an upload or a job in progress on the primary.
constexpr const char* kWorkingFiles = "--exclude=*.![rRsSuUeEoOnN][cC]";

using posix::Fd;

// Opens relative below the folder dirfd, never through a link nor out of it.
int OpenBeneath(int dirfd, const std::string& relative, int flags) {
  open_how how{};
  how.flags = std::uint64_t(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dirfd, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// Creates each missing folder of relative below dirfd.
Error MakeFolders(int dirfd, const std::string& relative, const std::string& shown) {
  if (relative.empty()) return Error::Ok();
  std::string done;
  for (const std::string_view part : SplitText(relative, '/')) {
    const std::string parent = done;
    done = JoinRelative(done, part);
    Fd p(OpenBeneath(dirfd, parent, O_RDONLY | O_DIRECTORY));
    if (p.fd < 0) return Error::System("cannot open the folder " + JoinRelative(shown, parent));
    if (mkdirat(p.fd, std::string(part).c_str(), 0755) != 0 && errno != EEXIST)
      return Error::System("cannot create the folder " + JoinRelative(shown, done));
  }
  return Error::Ok();
}

// A "/"-separated relative path with no empty, "." or ".." part.
bool PlainRelative(std::string_view relative) {
  if (relative.empty()) return false;
  for (const std::string_view part : SplitText(relative, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

bool IsMetaPath(std::string_view relative) {
  const std::string first(relative.substr(0, relative.find('/')));
  return SameText(first, kMetaFolderName);
}

struct ToolRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs a program to its end with its output captured; status 127 when it
// could not be started. The program runs in a process group of its own
// (rsync forks its receiver): when stopping turns true the group gets
// SIGTERM, and SIGKILL 10 s later. keep: a descriptor the program
// inherits (the pass's lock, so that an rsync left running by a killed
// pass still holds the root), or -1.
ToolRun RunTool(const std::vector<std::string>& argv, const std::function<bool()>& stopping, int keep) {
  ToolRun run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (keep >= 0) posix_spawn_file_actions_adddup2(&fa, keep, keep);  // the same number: close-on-exec cleared
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program gets the default signal mask and actions: a caller that
  // waits for SIGTERM with it blocked must still be able to stop its child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    run.Status = 127;
    run.Err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return run;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.Out, &run.Err};
  int open = 2;
  using Clock = std::chrono::steady_clock;
  Clock::time_point stoppedAt{};
  bool stopped = false, killed = false;
  while (open > 0) {
    if (!stopped && stopping && stopping()) {
      kill(-pid, SIGTERM);
      stopped = true;
      stoppedAt = Clock::now();
    }
    if (stopped && !killed && Clock::now() - stoppedAt > std::chrono::seconds(10)) {
      kill(-pid, SIGKILL);
      killed = true;
    }
    const int ready = poll(fds, 2, 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// rsync writes "\#ooo" for a byte it does not print.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 4 < text.size() && text[i + 1] == '#' && std::isdigit((unsigned char)text[i + 2]) &&
        std::isdigit((unsigned char)text[i + 3]) && std::isdigit((unsigned char)text[i + 4])) {
      out += char(((text[i + 2] - '0') << 6) | ((text[i + 3] - '0') << 3) | (text[i + 4] - '0'));
      i += 4;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What one rsync run itemized ("%i %n" lines) and counted.
struct Itemized {
  std::vector<std::string> Received;  // files whose data came (">f...")
  std::vector<std::string> Deleting;  // "*deleting" lines (folders end in "/")
  std::uint64_t BytesReceived = 0;
};

Itemized ParseItemized(const std::string& out) {
  Itemized items;
  for (const std::string_view raw : SplitText(out, '\n')) {
    const std::string_view line = TrimRight(raw);
    constexpr std::string_view kReceived = "Total bytes received: ";
    if (line.rfind(kReceived, 0) == 0) {
      std::uint64_t n = 0;
      for (char c : line.substr(kReceived.size()))
        if (c >= '0' && c <= '9') n = n * 10 + std::uint64_t(c - '0');
      items.BytesReceived = n;
      continue;
    }
    if (line.size() < 13 || line[11] != ' ') continue;
    const std::string name = Unescape(line.substr(12));
    if (line.rfind("*deleting", 0) == 0) items.Deleting.push_back(name);
    else if (line[0] == '>' && line[1] == 'f') items.Received.push_back(name);
  }
  return items;
}

std::string LastLine(const std::string& text) {
  std::string_view t = TrimRight(text);
  const std::size_t lf = t.rfind('\n');
  return std::string(lf == std::string_view::npos ? t : t.substr(lf + 1));
}

// How one pass runs rsync: the settings, the root, and the lock its rsync
// inherits.
struct RsyncRun {
  const MirrorSettings& Settings;
  int Lock = -1;
};

// Runs rsync; 24 ("files vanished on the sending side") counts as done:
// the next pass sees what the primary has then.
// missingOk: a source folder that does not exist yet (status 23) is empty.
//
// Every run: recursive, times (compared to the nanosecond: a file rewritten
// by other means within the same second differs), modes less set-user-id,
// set-group-id and others' write access, no links, devices, owners or
// extended attributes; never the meta folder nor the server's working
// files.
Expected<Itemized> Rsync(const RsyncRun& r, const std::string& what, std::vector<std::string> args,
                         bool missingOk = false) {
  const MirrorSettings& s = r.Settings;
  std::vector<std::string> argv = {s.Rsync,
                                   "-rtp8",
                                   "--chmod=ug-s,o-w",
                                   "--modify-window=-1",
                                   "--out-format=%i %n",
                                   "--stats",
                                   "--exclude=/" + std::string(kMetaFolderName) + "/",
                                   kWorkingFiles};
  argv.insert(argv.end(), s.RsyncOptions.begin(), s.RsyncOptions.end());
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolRun run = RunTool(argv, s.Stopping, r.Lock);
  if (s.Stopping && s.Stopping()) return Error::Fail("rsync " + what + " from " + s.From + " was stopped");
  if (missingOk && run.Status == 23 && run.Err.find("No such file or directory") != std::string::npos)
    return Itemized{};
  if (run.Status != 0 && run.Status != 24)
    return Error::Fail("rsync " + what + " from " + s.From + " failed with status " + std::to_string(run.Status) +
                       ": " + LastLine(run.Err.empty() ? run.Out : run.Err));
  return ParseItemized(run.Out);
}

// The missing list: "SECONDS PATH" a line, when the primary was first seen
// without PATH.
std::map<std::string, std::int64_t> LoadMissing(const std::string& file) {
  std::map<std::string, std::int64_t> missing;
  const Expected<std::string> text = ReadWholeFile(file);
  if (!text) return missing;
  (void)ForEachRecord(*text, [&](std::string_view line, std::size_t) {
    const std::size_t space = line.find(' ');
    std::uint64_t when = 0;
    if (space != std::string_view::npos && ParseUInt64(line.substr(0, space), when))
      missing[std::string(line.substr(space + 1))] = std::int64_t(when);
    return Error::Ok();
  });
  return missing;
}

bool IsCatalogue(const MirrorSettings& s, const std::string& relative) {
  return fnmatch(s.Catalogues.c_str(), LastPart(relative).c_str(), 0) == 0;
}

// Removes one file or (empty) folder below the root without following links.
Error RemoveBeneath(int rootFd, const std::string& relative, bool folder) {
  Fd parent(OpenBeneath(rootFd, ParentOf(relative), O_RDONLY | O_DIRECTORY));
  if (parent.fd < 0) return Error::System("cannot open the folder of " + relative);
  if (unlinkat(parent.fd, LastPart(relative).c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return Error::System("cannot remove " + relative);
  return Error::Ok();
}

// Creates each missing folder of relative below the root. Where the primary
// has a folder and the replica a link or a file, the folder takes its place:
// nothing is ever written through a link.
Error MakeLiveFolders(int rootFd, const std::string& relative, const MirrorLog& log) {
  if (relative.empty()) return Error::Ok();
  std::string done;
  for (const std::string_view part : SplitText(relative, '/')) {
    const std::string parent = done, name(part);
    done = JoinRelative(done, part);
    Fd p(OpenBeneath(rootFd, parent, O_RDONLY | O_DIRECTORY));
    if (p.fd < 0) return Error::System("cannot open the folder " + parent);
    struct stat st {};
    if (fstatat(p.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      if (unlinkat(p.fd, name.c_str(), 0) != 0 && errno != ENOENT)
        return Error::System("cannot remove " + done + ", where the primary has a folder");
      log("mirror: " + done + " was " + (S_ISLNK(st.st_mode) ? "a link" : "no folder") +
          " where the primary has a folder; a folder took its place");
    }
    if (mkdirat(p.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::System("cannot create the folder " + done);
  }
  return Error::Ok();
}

// The regular files below a folder (links and everything else left out),
// relative and "/"-separated, sorted.
Expected<std::vector<std::string>> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      files.push_back(fs::relative(it->path(), folder, ec).generic_string());
  if (ec) return Error::Fail("cannot walk " + folder + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// A list of paths for rsync's --files-from with --from0.
Error WriteList(const std::string& file, const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += p + '\0';
  return ReplaceFileAtomically(file, text);
}

// The text of a staged catalogue to look for names in: UTF-16 by its
// byte-order mark as UTF-8, any other as it is; letters A to Z in lower case.
std::string SearchableText(const std::string& bytes) {
  std::string text = bytes;
  if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE)
    text = DecodeText(TTextEncoding::UTF16LE, std::string_view(bytes).substr(2));
  else if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFE && (unsigned char)bytes[1] == 0xFF)
    text = DecodeText(TTextEncoding::UTF16BE, std::string_view(bytes).substr(2));
  return LowerAscii(text);
}

// The order staged catalogues go live in. A catalogue names its files by
// their names ("H\name") or, in a wildcard entry, by their folder
// ("H\*.xml"): a staged catalogue-named file whose name, or whose folder's
// name followed by "\", another staged catalogue holds is a file that
// catalogue may name, and goes live before it. Where two name each other,
// the one that is new on the replica (no catalogue serves it yet) goes
// first, then by path.
std::vector<std::string> CatalogueOrder(const std::vector<std::string>& staged, const std::string& stagingRoot,
                                        int rootFd) {
  const std::size_t n = staged.size();
  std::vector<std::string> texts(n);
  std::vector<bool> isNew(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Expected<std::string> bytes = ReadWholeFile(stagingRoot + "/" + staged[i]);
    if (bytes) texts[i] = SearchableText(*bytes);
    Fd parent(OpenBeneath(rootFd, ParentOf(staged[i]), O_RDONLY | O_DIRECTORY));
    struct stat st {};
    isNew[i] = parent.fd < 0 || fstatat(parent.fd, LastPart(staged[i]).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  }
  // before[j]: the staged files that must go live before j.
  std::vector<std::set<std::size_t>> before(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = LowerAscii(LastPart(staged[i]));
    const std::string folder = ParentOf(staged[i]).empty() ? std::string() : LowerAscii(LastPart(ParentOf(staged[i]))) + "\\";
    for (std::size_t j = 0; j < n; ++j)
      if (i != j && (texts[j].find(name) != std::string::npos ||
                     (!folder.empty() && texts[j].find(folder) != std::string::npos)))
        before[j].insert(i);
  }
  std::vector<std::string> order;
  std::vector<bool> done(n, false);
  while (order.size() < n) {
    // The first ready one by path; none ready (a loop): the first new one,
    // else the first by path.
    std::size_t pick = n, fallback = n;
    for (std::size_t j = 0; j < n && pick == n; ++j) {
      if (done[j]) continue;
      if (fallback == n || (isNew[j] && !isNew[fallback])) fallback = j;
      bool ready = true;
      for (const std::size_t i : before[j]) ready = ready && done[i];
      if (ready) pick = j;
    }
    if (pick == n) pick = fallback;
    done[pick] = true;
    order.push_back(staged[pick]);
  }
  return order;
}

// One pass at a time on a root: an exclusive lock on a file in the mirror's
// folder, which names the process that holds it.
class PassLock {
 public:
  Error Take(int mirrorFd, const std::string& root) {
    FFd = openat(mirrorFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (FFd < 0) return Error::System("cannot open the mirror's lock in " + root);
    if (flock(FFd, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      char holder[32] = {};
      const ssize_t n = pread(FFd, holder, sizeof holder - 1, 0);
      const std::string who = n > 0 ? std::string(TrimRight(std::string_view(holder, std::size_t(n)))) : std::string();
      if (why == EWOULDBLOCK)
        return Error::Fail("another mirror pass" + (who.empty() ? std::string() : " (process " + who + ")") +
                           " is working on " + root + "; this one did nothing");
      errno = why;
      return Error::System("cannot lock " + root + " for the pass");
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(FFd, 0) == 0) (void)!pwrite(FFd, pid.data(), pid.size(), 0);
    return Error::Ok();
  }
  int Fd() const { return FFd; }
  ~PassLock() {
    if (FFd >= 0) close(FFd);
  }

 private:
  int FFd = -1;
};

}  // namespace

Error CheckCataloguePattern(std::string_view pattern) {
  if (pattern.empty()) return Error::Fail("the catalogue pattern is empty");
  if (pattern.find('/') != std::string_view::npos)
    return Error::Fail("the catalogue pattern " + std::string(pattern) + " is a name pattern, no path");
  if (pattern.front() == '!' || pattern.front() == '+' || pattern.front() == '-')
    return Error::Fail("the catalogue pattern \"" + std::string(pattern) +
                       "\" starts with \"" + pattern.front() +
                       "\", which rsync would read as a filter rule rather than a name");
  return Error::Ok();
}

Error CheckRsyncOption(std::string_view option) {
  // Options of the connection only. Anything else could change what is
  // copied (--max-size, --existing, filters), where it is written
  // (--inplace, --partial, --temp-dir: half-copied files below the root) or
  // what is deleted (--delete, --remove-*), past the grace time.
  static constexpr std::string_view kFlags[] = {"-4", "-6", "--ipv4", "--ipv6", "-z", "--compress", "--no-motd"};
  static constexpr std::string_view kValued[] = {"--bwlimit=",      "--timeout=",     "--contimeout=",
                                                 "--address=",      "--sockopts=",    "--password-file=",
                                                 "--compress-level=", "--compress-choice=", "--zc=",
                                                 "--checksum-choice=", "--cc="};
  for (const std::string_view f : kFlags)
    if (option == f) return Error::Ok();
  for (const std::string_view v : kValued)
    if (option.size() > v.size() && option.substr(0, v.size()) == v) return Error::Ok();
  std::string known;
  for (const std::string_view v : kValued) known += std::string(known.empty() ? "" : ", ") + std::string(v) + "...";
  for (const std::string_view f : kFlags) known += ", " + std::string(f);
  return Error::Fail("--rsync-option " + std::string(option) +
                     " is not passed on: the mirror takes only options of the connection (" + known +
                     "), never one that changes what is copied, where it is written or what is deleted");
}

std::string MirrorFolder(const std::string& root) {
  return root + "/" + std::string(kMetaFolderName) + "/" + std::string(kMirrorFolder);
}

Expected<MirrorReport> MirrorOnce(const MirrorSettings& s, const MirrorLog& log) {
  MirrorReport report;
  if (s.From.rfind("rsync://", 0) != 0)
    return Error::Fail("the primary " + s.From + " is no rsync://HOST:PORT/MODULE address");
  if (Error e = CheckCataloguePattern(s.Catalogues); e.failed()) return e;
  for (const std::string& o : s.RsyncOptions)
    if (Error e = CheckRsyncOption(o); e.failed()) return e;
  char resolved[PATH_MAX];
  if (!realpath(s.Root.c_str(), resolved)) return Error::System("cannot find the root " + s.Root);
  const std::string root = resolved;
  Fd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.fd < 0) return Error::System("cannot open the root " + root);

  const std::string mirrorRel = JoinRelative(kMetaFolderName, kMirrorFolder);
  const std::string stagingRel = JoinRelative(mirrorRel, "staged");
  const std::string tempRel = JoinRelative(mirrorRel, "temp");
  const std::string partialRel = JoinRelative(mirrorRel, "partial");
  const std::string recordsRel = JoinRelative(mirrorRel, "records");
  for (const std::string& f : {stagingRel, tempRel, partialRel, recordsRel})
    if (Error e = MakeFolders(rootFd.fd, f, root); e.failed()) return e;
  const std::string mirror = root + "/" + mirrorRel;
  const std::string staging = root + "/" + stagingRel;
  const std::string temp = root + "/" + tempRel, partial = root + "/" + partialRel;
  Fd mirrorFd(OpenBeneath(rootFd.fd, mirrorRel, O_RDONLY | O_DIRECTORY));
  if (mirrorFd.fd < 0) return Error::System("cannot open the mirror's folder " + mirror);
  PassLock lock;
  if (Error e = lock.Take(mirrorFd.fd, root); e.failed()) return e;
  const RsyncRun run{s, lock.Fd()};
  {
    // The catalogue staging folder of earlier versions.
    std::error_code ec;
    fs::remove_all(mirror + "/catalogues", ec);
  }
  const std::string from = s.From.back() == '/' ? s.From : s.From + "/";
  // What a staged copy is compared with: the file served now. A staged file
  // that a broken pass left is brought up to date, or deleted with the
  // primary's.
  const std::vector<std::string> toStaging = {"--compare-dest=" + root, "--temp-dir=" + temp,
                                              "--partial-dir=" + partial};
  const auto with = [&](std::vector<std::string> args, bool remove = true) {
    args.insert(args.begin(), toStaging.begin(), toStaging.end());
    if (remove) args.insert(args.begin(), "--delete");
    return args;
  };

  // 1. The catalogues that differ by content.
  Expected<Itemized> catalogues =
      Rsync(run, "fetching the catalogues",
            with({"-c", "--include=*/", "--include=" + s.Catalogues, "--exclude=*", from, staging + "/"}));
  if (!catalogues) return catalogues.error();
  report.BytesReceived += catalogues->BytesReceived;

  // 2. Every other file that differs by size or time.
  Expected<Itemized> files =
      Rsync(run, "copying the files", with({"--exclude=" + s.Catalogues, from, staging + "/"}));
  if (!files) return files.error();
  report.BytesReceived += files->BytesReceived;

  // 3. The primary's descriptions of its files (age, attributes with the
  // stage bits, subs). One that changed since the last pass marks a file
  // that was written again: an upload gives a file its 2-second age as its
  // time, so a rewrite of the same size within those 2 seconds keeps size
  // and time, and only its content tells. Those files are compared by
  // content (their description changed; the rest of the tree is not read).
  std::string recordName;
  for (int i = 0; i < 64; ++i) recordName += "[0-9a-f]";
  Expected<Itemized> records = Rsync(
      run, "fetching the stored descriptions",
      {"--delete", "--include=/" + recordName, "--exclude=*", from + std::string(kMetaFolderName) + "/",
       root + "/" + recordsRel + "/"},
      true);
  if (!records) return records.error();
  report.BytesReceived += records->BytesReceived;
  std::map<std::string, std::string> described;  // path -> the primary's record
  {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(root + "/" + recordsRel, ec)) {
      const Expected<std::string> text = ReadWholeFile(e.path().string());
      if (!text) continue;
      const std::string rel = RecordPath(*text);
      if (PlainRelative(rel) && !IsMetaPath(rel)) described[rel] = *text;
    }
    if (ec) return Error::Fail("cannot list the stored descriptions: " + ec.message());
  }
  std::vector<std::string> rewritten;
  for (const std::string& name : records->Received) {
    const Expected<std::string> text = ReadWholeFile(root + "/" + recordsRel + "/" + name);
    if (!text) continue;
    const std::string rel = RecordPath(*text);
    if (PlainRelative(rel) && !IsMetaPath(rel) && !IsCatalogue(s, rel)) rewritten.push_back(rel);
  }
  if (!rewritten.empty()) {
    const std::string list = mirror + "/rewritten.list";
    if (Error e = WriteList(list, rewritten); e.failed()) return e;
    Expected<Itemized> again = Rsync(run, "comparing rewritten files by content",
                                     with({"-c", "--files-from=" + list, "--from0", from, staging + "/"}, false));
    if (!again) return again.error();
    report.BytesReceived += again->BytesReceived;
  }

  // 4. What the staging tree holds now is each changed file as the primary
  // had it. A staged file that the primary describes, but not as it is,
  // was changed again on the primary after it was copied (its description
  // came later): it waits for the next pass, unless the primary's file is
  // still this one (a description left over from before it was replaced by
  // other means), which then goes live as the primary serves it.
  Expected<std::vector<std::string>> staged = FilesBelow(staging);
  if (!staged) return staged.error();
  Fd stagingFd(OpenBeneath(rootFd.fd, stagingRel, O_RDONLY | O_DIRECTORY));
  if (stagingFd.fd < 0) return Error::System("cannot open the staging folder " + staging);
  const auto statBeneath = [](int base, const std::string& rel, struct stat& st) {
    Fd parent(OpenBeneath(base, ParentOf(rel), O_RDONLY | O_DIRECTORY));
    return parent.fd >= 0 && fstatat(parent.fd, LastPart(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
  };
  std::vector<std::string> ready, doubtful;
  for (const std::string& rel : *staged) {
    if (!PlainRelative(rel) || IsMetaPath(rel)) continue;
    struct stat st {};
    if (!statBeneath(stagingFd.fd, rel, st)) continue;
    const auto record = described.find(rel);
    if (record == described.end() || RecordDescribes(record->second, st)) ready.push_back(rel);
    else doubtful.push_back(rel);
  }
  if (!doubtful.empty()) {
    const std::string list = mirror + "/doubtful.list";
    if (Error e = WriteList(list, doubtful); e.failed()) return e;
    Expected<Itemized> changed = Rsync(run, "checking files changed during the pass",
                                       {"-c", "--dry-run", "--files-from=" + list, "--from0", from, staging + "/"});
    if (!changed) return changed.error();
    const std::set<std::string> moved(changed->Received.begin(), changed->Received.end());
    for (const std::string& rel : doubtful) {
      if (moved.count(rel)) {
        report.Held.push_back(rel);
        log("mirror: " + rel + " changed on the primary during the pass; it goes live with the next one");
      } else {
        ready.push_back(rel);
      }
    }
  }

  // Puts one staged file in place, its description bound to it first (a
  // rename keeps the inode), so that it is never served without it. False
  // when a folder stands where it goes (it waits until the grace time
  // removes that).
  std::set<std::string> live;
  const auto install = [&](const std::string& rel) -> Expected<bool> {
    if (Error e = MakeLiveFolders(rootFd.fd, ParentOf(rel), log); e.failed()) return e;
    Fd fromFd(OpenBeneath(stagingFd.fd, ParentOf(rel), O_RDONLY | O_DIRECTORY));
    Fd toFd(OpenBeneath(rootFd.fd, ParentOf(rel), O_RDONLY | O_DIRECTORY));
    if (fromFd.fd < 0 || toFd.fd < 0) return Error::System("cannot open the folders of " + rel);
    std::vector<struct stat> both;
    struct stat st {};
    if (fstatat(fromFd.fd, LastPart(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return Error::System("cannot find the staged " + rel);
    both.push_back(st);
    if (fstatat(toFd.fd, LastPart(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        log("mirror: " + rel + " is a folder on the replica; the file waits until the grace time removes it");
        return false;
      }
      if (S_ISREG(st.st_mode)) both.push_back(st);
    }
    if (const auto record = described.find(rel); record != described.end())
      if (Error e = AdoptRecord(rootFd.fd, record->second, both); e.failed())
        return Error::Fail("cannot store the description of " + rel + ": " + e.Message());
    if (renameat(fromFd.fd, LastPart(rel).c_str(), toFd.fd, LastPart(rel).c_str()) != 0)
      return Error::System("cannot rename the staged " + rel + " into place");
    live.insert(rel);
    return true;
  };

  // 5. Every other file, then the catalogues, each in one rename.
  std::vector<std::string> stagedCatalogues;
  for (const std::string& rel : ready) {
    if (IsCatalogue(s, rel)) {
      stagedCatalogues.push_back(rel);
      continue;
    }
    const Expected<bool> done = install(rel);
    if (!done) return done.error();
    if (*done) report.Copied.push_back(rel);
    else report.Held.push_back(rel);
  }
  report.Staged = CatalogueOrder(stagedCatalogues, staging, rootFd.fd);
  if (!report.Held.empty()) {
    if (!report.Staged.empty())
      log("mirror: " + std::to_string(report.Staged.size()) + " staged catalogues wait for the " +
          std::to_string(report.Held.size()) + " files held back");
  } else {
    std::set<std::string> synced;
    for (const std::string& rel : report.Staged) {
      const Expected<bool> done = install(rel);
      if (!done) return done.error();
      if (!*done) {
        report.Held.push_back(rel);
        break;  // the catalogues after it may name it
      }
      report.Installed.push_back(rel);
      if (synced.insert(ParentOf(rel)).second) {
        Fd to(OpenBeneath(rootFd.fd, ParentOf(rel), O_RDONLY | O_DIRECTORY));
        if (to.fd >= 0) (void)fsync(to.fd);  // the renames outlive a crash
      }
    }
  }

  // The descriptions of the files served as they were: bound anew where the
  // primary's changed (an upload of the same bytes, a rewrite of the same
  // size and time).
  for (const auto& [rel, text] : described) {
    if (live.count(rel)) continue;
    struct stat st {};
    if (!statBeneath(rootFd.fd, rel, st)) continue;
    if (Error e = AdoptRecord(rootFd.fd, text, {st}); e.failed())
      return Error::Fail("cannot store the description of " + rel + ": " + e.Message());
  }

  // 6. What the primary no longer has, once it has been missing long enough.
  Expected<Itemized> gone =
      Rsync(run, "listing what the primary dropped", {"--dry-run", "--delete", from, root + "/"});
  if (!gone) return gone.error();
  const std::string missingFile = mirror + "/" + std::string(kMissingFile);
  const std::map<std::string, std::int64_t> before = LoadMissing(missingFile);
  std::map<std::string, std::int64_t> after;
  const std::int64_t now = std::int64_t(std::time(nullptr));
  std::vector<std::string> catalogueDue, fileDue, folderDue;
  for (const std::string& name : gone->Deleting) {
    const bool folder = !name.empty() && name.back() == '/';
    const std::string rel = folder ? name.substr(0, name.size() - 1) : name;
    if (!PlainRelative(rel) || IsMetaPath(rel)) continue;
    const auto seen = before.find(name);
    const std::int64_t first = seen == before.end() ? now : seen->second;
    if (now - first < std::int64_t(s.Grace.count())) {
      after[name] = first;
      continue;
    }
    (folder ? folderDue : IsCatalogue(s, rel) ? catalogueDue : fileDue).push_back(rel);
  }
  // Deepest folders first.
  std::sort(folderDue.begin(), folderDue.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto* list : {&catalogueDue, &fileDue, &folderDue}) {
    const bool folders = list == &folderDue;
    for (const std::string& rel : *list) {
      if (Error e = RemoveBeneath(rootFd.fd, rel, folders); e.failed()) {
        log("mirror: " + e.Message() + "; kept for the next pass");
        after[folders ? rel + "/" : rel] = now - std::int64_t(s.Grace.count());
        continue;
      }
      if (!folders) ForgetRecord(rootFd.fd, rel);
      report.Removed.push_back(folders ? rel + "/" : rel);
    }
  }
  report.Waiting = 0;
  for (const auto& [name, first] : after)
    if (now - first < std::int64_t(s.Grace.count())) ++report.Waiting;
  std::string text;
  for (const auto& [name, first] : after) text += std::to_string(first) + " " + name + "\n";
  if (Error e = ReplaceFileAtomically(missingFile, text); e.failed()) return e;
  return report;
}

}  // namespace vexl
