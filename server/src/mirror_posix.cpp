// The replica's mirror pass (server/mirror.h): rsync does the copying; the
// order, the catalogue renames, the grace time and the removals are ours.
#include "server/mirror.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fd_posix.h"
#include "server/atomicfile.h"
#include "server/paths.h"
#include "server/store.h"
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
// could not be started. When stopping turns true the program gets SIGTERM.
ToolRun RunTool(const std::vector<std::string>& argv, const std::function<bool()>& stopping) {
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  bool stopped = false;
  while (open > 0) {
    if (!stopped && stopping && stopping()) {
      kill(pid, SIGTERM);
      stopped = true;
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

// Runs rsync; 24 ("files vanished on the sending side") counts as done:
// the next pass sees what the primary has then.
// missingOk: a source folder that does not exist yet (status 23) is empty.
Expected<Itemized> Rsync(const MirrorSettings& s, const std::string& what, std::vector<std::string> args,
                         bool missingOk = false) {
  std::vector<std::string> argv = {s.Rsync, "-rtpX8", "--out-format=%i %n", "--stats",
                                   "--exclude=/" + std::string(kMetaFolderName) + "/", kWorkingFiles};
  argv.insert(argv.end(), s.RsyncOptions.begin(), s.RsyncOptions.end());
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolRun run = RunTool(argv, s.Stopping);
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

}  // namespace

std::string MirrorFolder(const std::string& root) {
  return root + "/" + std::string(kMetaFolderName) + "/" + std::string(kMirrorFolder);
}

Expected<MirrorReport> MirrorOnce(const MirrorSettings& s, const MirrorLog& log) {
  MirrorReport report;
  if (s.From.rfind("rsync://", 0) != 0)
    return Error::Fail("the primary " + s.From + " is no rsync://HOST:PORT/MODULE address");
  char resolved[PATH_MAX];
  if (!realpath(s.Root.c_str(), resolved)) return Error::System("cannot find the root " + s.Root);
  const std::string root = resolved;
  Fd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.fd < 0) return Error::System("cannot open the root " + root);

  const std::string mirrorRel = JoinRelative(kMetaFolderName, kMirrorFolder);
  const std::string stagingRel = JoinRelative(mirrorRel, "catalogues");
  const std::string tempRel = JoinRelative(mirrorRel, "temp");
  const std::string partialRel = JoinRelative(mirrorRel, "partial");
  for (const std::string& f : {stagingRel, tempRel, partialRel})
    if (Error e = MakeFolders(rootFd.fd, f, root); e.failed()) return e;
  const std::string mirror = root + "/" + mirrorRel;
  const std::string staging = root + "/" + stagingRel;
  // A pass cut short leaves its staged catalogues: this pass fetches anew.
  {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(staging, ec)) fs::remove_all(e.path(), ec);
    if (ec) return Error::Fail("cannot empty the staging folder " + staging + ": " + ec.message());
  }
  const std::string from = s.From.back() == '/' ? s.From : s.From + "/";

  // 1. The catalogues that differ by content; the unchanged ones come as
  // links to the served ones.
  Expected<Itemized> catalogues =
      Rsync(s, "fetching the catalogues",
            {"-c", "--prune-empty-dirs", "--link-dest=" + root, "--temp-dir=" + root + "/" + tempRel, "--include=*/",
             "--include=" + s.Catalogues, "--exclude=*", from, staging + "/"});
  if (!catalogues) return catalogues.error();
  report.BytesReceived += catalogues->BytesReceived;

  // 2. Every other file.
  Expected<Itemized> files =
      Rsync(s, "copying the files",
            {"--exclude=" + s.Catalogues, "--temp-dir=" + root + "/" + tempRel,
             "--partial-dir=" + root + "/" + partialRel, from, root + "/"});
  if (!files) return files.error();
  report.BytesReceived += files->BytesReceived;
  report.Copied = files->Received;

  // The primary's descriptions of its files (age, attributes with the stage
  // bits, subs) for what is served now and for the staged catalogues, before
  // any of those goes live.
  const std::string recordsRel = JoinRelative(mirrorRel, "records");
  if (Error e = MakeFolders(rootFd.fd, recordsRel, root); e.failed()) return e;
  std::string recordName;
  for (int i = 0; i < 64; ++i) recordName += "[0-9a-f]";
  Expected<Itemized> records = Rsync(
      s, "fetching the stored descriptions",
      {"--delete", "--include=/" + recordName, "--exclude=*", from + std::string(kMetaFolderName) + "/",
       root + "/" + recordsRel + "/"},
      true);
  if (!records) return records.error();
  report.BytesReceived += records->BytesReceived;

  // 3. The catalogues into place, each in one rename.
  std::vector<std::string> staged;
  {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec))
        staged.push_back(fs::relative(it->path(), staging, ec).generic_string());
    if (ec) return Error::Fail("cannot walk the staging folder " + staging + ": " + ec.message());
  }
  std::sort(staged.begin(), staged.end());
  Fd stagingFd(OpenBeneath(rootFd.fd, stagingRel, O_RDONLY | O_DIRECTORY));
  if (stagingFd.fd < 0) return Error::System("cannot open the staging folder " + staging);
  {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(root + "/" + recordsRel, ec)) {
      const Expected<std::string> text = ReadWholeFile(e.path().string());
      if (!text) continue;
      const std::string rel = RecordPath(*text);
      if (!PlainRelative(rel) || IsMetaPath(rel)) continue;
      std::vector<struct stat> files;
      struct stat st {};
      for (const int base : {rootFd.fd, stagingFd.fd}) {
        Fd parent(OpenBeneath(base, ParentOf(rel), O_RDONLY | O_DIRECTORY));
        if (parent.fd >= 0 && fstatat(parent.fd, LastPart(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
          files.push_back(st);
      }
      if (files.empty()) continue;
      if (Error e2 = AdoptRecord(rootFd.fd, *text, files); e2.failed())
        return Error::Fail("cannot store the description of " + rel + ": " + e2.Message());
    }
    if (ec) return Error::Fail("cannot list the stored descriptions: " + ec.message());
  }
  for (const std::string& rel : staged) {
    if (!PlainRelative(rel) || IsMetaPath(rel)) continue;
    Fd from(OpenBeneath(stagingFd.fd, ParentOf(rel), O_RDONLY | O_DIRECTORY));
    if (from.fd < 0) return Error::System("cannot open the staged folder of " + rel);
    struct stat st {}, live {};
    if (fstatat(from.fd, LastPart(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Error e = MakeFolders(rootFd.fd, ParentOf(rel), root); e.failed()) return e;
    Fd to(OpenBeneath(rootFd.fd, ParentOf(rel), O_RDONLY | O_DIRECTORY));
    if (to.fd < 0) return Error::System("cannot open the folder of " + rel);
    const bool same = fstatat(to.fd, LastPart(rel).c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0 &&
                      live.st_dev == st.st_dev && live.st_ino == st.st_ino;
    if (same) {
      (void)unlinkat(from.fd, LastPart(rel).c_str(), 0);  // unchanged: the link to it goes
      continue;
    }
    report.Staged.push_back(rel);
    if (renameat(from.fd, LastPart(rel).c_str(), to.fd, LastPart(rel).c_str()) != 0)
      return Error::System("cannot rename the staged catalogue " + rel + " into place");
    (void)fsync(to.fd);  // the rename outlives a crash
    report.Installed.push_back(rel);
  }

  // 4. What the primary no longer has, once it has been missing long enough.
  Expected<Itemized> gone = Rsync(s, "listing what the primary dropped", {"--dry-run", "--delete", from, root + "/"});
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
