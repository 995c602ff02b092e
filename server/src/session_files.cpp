// The session's handlers: listings, changes of files and folders, and the
// payload jobs.
#include "session_handlers.h"

namespace vexl {

// The five listing commands differ only in the kind they pass to Listing.
bool Session::Handlers::File(Session& s, const std::string& args) { return Listing(s, ListingKind::File, args); }

bool Session::Handlers::Summed(Session& s, const std::string& args) { return Listing(s, ListingKind::Summed, args); }

bool Session::Handlers::List(Session& s, const std::string& args) { return Listing(s, ListingKind::List, args); }

bool Session::Handlers::Dir(Session& s, const std::string& args) { return Listing(s, ListingKind::Dir, args); }

bool Session::Handlers::Search(Session& s, const std::string& args) { return Listing(s, ListingKind::Search, args); }

// An entry a listing shows: a name that can travel, and none of the
// server's working files (an upload in progress shows only once it is
// complete, under its own name).
bool Session::Handlers::Shown(const TQXPathInfo& e) {
  // Folders are shown if their name can travel. Files must also not be working names.
  return ServableName(e.Path) && (e.Attr == faDirectory || !IsWorkingName(e.Path));
}

bool Session::Handlers::Listing(Session& s, ListingKind kind, const std::string& args) {
  // ">DIR" names a folder only; the others FOLDER\MASK.
  Expected<RemoteMask> where = RemoteMask{};
  if (kind == ListingKind::Dir) {
    // ">DIR" takes its whole argument as the folder and matches every entry.
    Expected<std::string> folder = NormalizeRemotePath(args);
    where = folder ? Expected<RemoteMask>(RemoteMask{std::move(*folder), "*"}) : folder.error();
  } else {
    where = SplitRemoteMask(args);
  }
  if (!where) return s.Answer(">UNALLOWED", where.error().Message());
  std::string folder = where->Folder;
  const std::string& mask = where->Mask;
  // The folder is always listed in full, and the mask is applied per entry below.
  Expected<std::vector<TQXPathInfo>> listed = s.FStore.List(folder, "*");
  std::vector<TQXPathInfo> entries;
  if (listed) {
    entries = std::move(*listed);
  } else {
    // A path that names one file lists that file.
    Expected<TQXPathInfo> one = mask == "*" ? s.FStore.Describe(folder) : listed.error();
    if (!one || one->Attr == faDirectory) return s.Answer(">INEXISTENT");
    // The folder becomes the parent, so Summed can reopen the file with JoinRelative(folder,
    // name).
    folder = ParentOf(folder);
    entries.push_back(std::move(*one));
  }

  bool ok = true;
  switch (kind) {
    case ListingKind::File:
    case ListingKind::Summed:
      for (const TQXPathInfo& e : entries) {
        if (e.Attr == faDirectory || !Shown(e) || !MatchesMask(e.Path, mask)) continue;
        if (kind == ListingKind::File) {
          // Once a send fails, ok stays false and no further lines are sent.
          ok = ok && s.Send(e.Join());
          continue;
        }
        // Summed opens each matching file to digest it, sending "DIGEST " plus the entry. Files
        // that cannot be opened or digested are skipped without a line.
        const OpenedFile file = s.FStore.OpenRead(JoinRelative(folder, e.Path));
        if (file.Result != OpenResult::Opened) continue;
        const Expected<std::string> digest = FileDigest(file.File);
        if (digest) ok = ok && s.Send(*digest + " " + file.Info.Join());
      }
      break;
    case ListingKind::List:
      // Two passes over the same entries: folders first, each with a trailing backslash, then
      // files.
      for (int pass = 0; pass < 2; ++pass)
        for (TQXPathInfo e : entries) {
          const bool isFolder = e.Attr == faDirectory;
          if (isFolder != (pass == 0) || !Shown(e) || !MatchesMask(e.Path, mask)) continue;
          if (isFolder) e.Path += '\\';
          ok = ok && s.Send(e.Join());
        }
      break;
    case ListingKind::Dir:
    case ListingKind::Search: {
      std::set<FileIdentity> seen;
      // Walk starts from the entries already listed and uses a fresh set of seen folders per
      // request.
      ok = Walk(s, folder, "", kind == ListingKind::Search, mask, entries, seen, 0);
      break;
    }
  }
  return ok && s.Send(">READY");
}

// Depth-first walk for ">DIR" (folders) and ">SEARCH" (matching files);
// every folder is entered once, so links cannot make it loop.
bool Session::Handlers::Walk(Session& s, const std::string& base, const std::string& sub, bool files,
                             const std::string& mask, const std::vector<TQXPathInfo>& entries,
                             std::set<FileIdentity>& seen, int depth) {
  // Below 64 levels the walk stops descending but still reports success.
  if (depth > 64) return true;
  for (const TQXPathInfo& e : entries) {
    if (!Shown(e)) continue;
    const std::string rel = JoinRelative(sub, e.Path);
    if (e.Attr != faDirectory) {
      if (files && MatchesMask(e.Path, mask)) {
        TQXPathInfo line = e;
        // Paths are sent relative to the folder the listing started from.
        line.Path = RemoteFromRelative(rel);
        if (!s.Send(line.Join())) return false;
      }
      continue;
    }
    // A folder whose identity cannot be read is skipped with its contents. So is one whose
    // identity was seen before, which makes two routes to one folder enter it once.
    const Expected<FileIdentity> identity = s.FStore.Identity(JoinRelative(base, rel));
    if (!identity || !seen.insert(*identity).second) continue;
    if (!files) {
      TQXPathInfo line = e;
      line.Path = RemoteFromRelative(rel) + "\\";
      if (!s.Send(line.Join())) return false;
    }
    const Expected<std::vector<TQXPathInfo>> inner = s.FStore.List(JoinRelative(base, rel), "*");
    // A folder that cannot be listed is skipped without error. Only a failed send stops the walk.
    if (inner && !Walk(s, base, rel, files, mask, *inner, seen, depth + 1)) return false;
  }
  return true;
}

// Changes of files. Each checks the path, then the session's right to
// write there, then asks the store; every outcome is an event.

// The path of a change, or the refusal already answered.
std::optional<std::string> Session::Handlers::ChangePath(Session& s, const std::string& what,
                                                         const std::string& remote, bool inside) {
  // Normalizes the path and checks the right to write there. On refusal it both logs the event and
  // answers, so callers only return whether the peer is still connected.
  const Expected<std::string> relative = NormalizeRemotePath(remote);
  if (!relative) {
    s.Event(0, what + " " + remote.substr(0, 256), "refused: " + relative.error().Message());
    s.Answer(">UNALLOWED", relative.error().Message());
    return std::nullopt;
  }
  if (Error e = s.MayWrite(*relative, inside); e.failed()) {
    s.Event(0, what + " \\" + RemoteFromRelative(*relative), "refused: " + e.Message());
    s.Answer(">UNALLOWED", e.Message());
    return std::nullopt;
  }
  return *relative;
}

// A file that another session is receiving cannot be changed until the
// upload ends: the refusal answered, or false.
bool Session::Handlers::RefusedWhileReceived(Session& s, const std::string& what, const std::string& relative) {
  // Returns false without answering when no other session is receiving the path.
  if (!s.FState.Receiving(relative)) return false;
  const std::string remote = "\\" + RemoteFromRelative(relative);
  s.Event(0, what + " " + remote, "refused: being received");
  s.Answer(">LOCKED", remote + " is being received in another session");
  return true;
}

// Logs "done" or the failure for every outcome. The optional info goes with ">SUCCESSED" only.
bool Session::Handlers::Done(Session& s, const std::string& what, const Error& e, const std::string& info) {
  s.Event(0, what, e.ok() ? "done" : "failed: " + e.Message());
  return e.ok() ? s.Answer(">SUCCESSED", info) : s.Answer(">FAILED", e.Message());
}

bool Session::Handlers::Mkdir(Session& s, const std::string& args) {
  const auto rel = ChangePath(s, "mkdir", args);
  // The refusal was already answered. The result says whether the session may go on.
  if (!rel) return s.FPeer.Connected();
  // An empty relative path is the root, which always exists.
  if (rel->empty()) return s.Answer(">FAILED", "the root exists");
  return Done(s, "mkdir \\" + RemoteFromRelative(*rel), s.FStore.MakeFolder(*rel));
}

bool Session::Handlers::Erase(Session& s, const std::string& args) {
  if (!args.empty()) {
    const auto rel = ChangePath(s, "erase", args);
    if (!rel) return s.FPeer.Connected();
    if (RefusedWhileReceived(s, "erase", *rel)) return s.FPeer.Connected();
    return Done(s, "erase \\" + RemoteFromRelative(*rel), s.FStore.Erase(*rel));
  }
  // The body form: one answer line a path, then one ">READY".
  std::vector<std::string> paths;
  // A body that breaks off ends the session with no answer.
  if (!s.ReadBody(paths)) {
    s.Event(0, "erase", "failed: the list of paths broke off");
    return false;
  }
  for (const std::string& p : paths) {
    const Expected<std::string> rel = NormalizeRemotePath(p);
    // Each path is checked on its own, and a refused or failed one does not stop the rest.
    Error e = rel ? s.MayWrite(*rel) : rel.error();
    const bool refused = e.failed();
    // Receiving is asked only when not refused, since a failed normalization leaves no path to
    // dereference.
    const bool locked = !refused && s.FState.Receiving(*rel);
    if (locked) e = Error::Fail("it is being received in another session");
    else if (e.ok()) e = s.FStore.Erase(*rel);
    s.Event(0, "erase " + p.substr(0, 256),
            e.ok() ? "done" : (refused || locked ? "refused: " : "failed: ") + e.Message());
    // Refused takes precedence over locked, and locked over failed.
    const std::string word = e.ok() ? ">SUCCESSED" : refused ? ">UNALLOWED" : locked ? ">LOCKED" : ">FAILED";
    // For example ">SUCCESSED::a\b.txt", or ">FAILED::a\b.txt: " followed by the store's message.
    if (!s.Send(word + "::" + (e.ok() ? p : p + ": " + e.Message()))) return false;
  }
  return s.Send(">READY");
}

bool Session::Handlers::CopyOrMove(Session& s, const std::string& args, bool move) {
  const std::string what = move ? "move" : "copy";
  std::string fromText, toText;
  if (!SplitBar(args, fromText, toText)) return s.Answer(">FAILED", what + " needs FILE|DESTINATION");
  // A move needs the right to write at the source. A copy only normalizes the source here.
  const auto from = move ? ChangePath(s, what, fromText) : std::optional<std::string>();
  if (move && !from) return s.FPeer.Connected();
  const Expected<std::string> source = NormalizeRemotePath(fromText);
  if (!source) return s.Answer(">UNALLOWED", source.error().Message());
  const Expected<std::string> dest = NormalizeRemotePath(toText);
  if (!dest) return s.Answer(">UNALLOWED", dest.error().Message());
  std::string target = *dest;
  // A destination folder keeps the source's last name. For example, "a\x.txt|b" with b a folder
  // targets b/x.txt.
  if (s.FStore.IsFolder(target)) target = JoinRelative(target, LastPart(*source));
  // The target is checked for the right to write like any change.
  const auto to = ChangePath(s, what, RemoteFromRelative(target));
  if (!to) return s.FPeer.Connected();
  // The source's upload lock matters only for a move. The target is checked in both cases.
  if ((move && RefusedWhileReceived(s, what, *source)) || RefusedWhileReceived(s, what, *to))
    return s.FPeer.Connected();
  const std::string line = what + " \\" + RemoteFromRelative(*source) + " to \\" + RemoteFromRelative(*to);
  return Done(s, line, move ? s.FStore.Move(*source, *to) : s.FStore.Copy(*source, *to));
}

bool Session::Handlers::Copy(Session& s, const std::string& args) { return CopyOrMove(s, args, false); }

bool Session::Handlers::Move(Session& s, const std::string& args) { return CopyOrMove(s, args, true); }

bool Session::Handlers::Rename(Session& s, const std::string& args) {
  std::string pathText, name;
  if (!SplitBar(args, pathText, name)) return s.Answer(">FAILED", "rename needs PATH|NEWNAME");
  const Expected<std::string> newName = NormalizeRemotePath(name);
  // The new name must normalize to one non-empty part with no separator.
  if (!newName || newName->empty() || newName->find('/') != std::string::npos)
    return s.Answer(">UNALLOWED", "the new name is one valid name without separators");
  const auto from = ChangePath(s, "rename", pathText);
  if (!from) return s.FPeer.Connected();
  // The target stays in the source's parent folder and needs the right to write there too.
  const auto to = ChangePath(s, "rename", RemoteFromRelative(JoinRelative(ParentOf(*from), *newName)));
  if (!to) return s.FPeer.Connected();
  if (RefusedWhileReceived(s, "rename", *from) || RefusedWhileReceived(s, "rename", *to)) return s.FPeer.Connected();
  return Done(s, "rename \\" + RemoteFromRelative(*from) + " to " + *newName, s.FStore.Move(*from, *to));
}

// ">CLEAN::FOLDER|MASK|DAYS[|1]": a job; one ">WAIT" a history copy
// erased.
bool Session::Handlers::Clean(Session& s, const std::string& args) {
  std::vector<std::string> f;
  // Splits on every bar and keeps empty fields. For example, "a||3" gives "a", "" and "3".
  for (std::size_t start = 0;;) {
    const std::size_t bar = args.find('|', start);
    f.push_back(args.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::uint32_t days = 0;
  // The optional fourth field must be "1" or "0".
  if (f.size() < 3 || f.size() > 4 || !ParseUInt32(f[2], days) || (f.size() == 4 && f[3] != "1" && f[3] != "0"))
    return s.Answer(">FAILED", "clean needs FOLDER|MASK|DAYS with an optional |1 for subfolders");
  // An empty mask means every name.
  const std::string mask = f[1].empty() ? "*" : f[1];
  if (!ValidMask(mask)) return s.Answer(">UNALLOWED", "the name mask holds a character a name may not hold");
  const auto folder = ChangePath(s, "clean", f[0], true);
  if (!folder) return s.FPeer.Connected();
  bool sent = true;
  // Subfolders are cleaned only for "1". Each erased copy sends one ">WAIT" line, and after a
  // failed send no more are sent.
  const Expected<std::size_t> n = s.FStore.Clean(*folder, mask, days, f.size() == 4 && f[3] == "1",
                                                 [&](const std::string& rel) {
                                                   sent = sent && s.Send(">WAIT::erased \\" + RemoteFromRelative(rel));
                                                 });
  // A broken send ends the session without a final answer.
  if (!sent) return false;
  const std::string what = "clean \\" + RemoteFromRelative(*folder) + " " + mask + " older than " +
                           std::to_string(days) + " days";
  if (!n) return Done(s, what, n.error());
  // On success the answer carries the count of erased copies.
  return Done(s, what, Error::Ok(), std::to_string(*n) + " history copies erased");
}

// The payload jobs: ">WAIT" lines while they work, then the outcome.
bool Session::Handlers::Job(Session& s, PayloadJob kind, const std::string& what, const std::string& args) {
  std::string file = args;
  // Used when no level is given, or when the given level is 0.
  std::uint8_t level = 5;
  if (kind == PayloadJob::Compress) {
    // FILE|LEVEL from protocol 20 on, LEVEL|FILE before; no level: ours.
    std::string a, b;
    std::uint32_t n = 0;
    if (SplitBar(args, a, b)) {
      // Either field may be the level. "data.bin|3" and "3|data.bin" both give level 3, and when
      // both fields are numbers the second is taken as the level.
      if (ParseUInt32(b, n)) file = a;
      else if (ParseUInt32(a, n)) file = b;
      else return s.Answer(">FAILED", "compress needs FILE|LEVEL");
      if (n > 7) return s.Answer(">FAILED", "the level is 0 to 7");
      if (n != 0) level = std::uint8_t(n);
    }
  }
  // Encrypting and decrypting need a cryptogram accepted in this session.
  if ((kind == PayloadJob::Encrypt || kind == PayloadJob::Decrypt) && !s.FCryptogramed)
    return s.Answer(">UNALLOWED", "the session's cryptogram was not accepted");
  const auto rel = ChangePath(s, what, file);
  if (!rel) return s.FPeer.Connected();
  if (RefusedWhileReceived(s, what, *rel)) return s.FPeer.Connected();
  PayloadJobRequest request;
  request.Kind = kind;
  request.Relative = *rel;
  request.Level = level;
  // The key text is the cryptogram followed by the lowered user name, so it differs between users
  // who share a cryptogram.
  request.Key = s.FCryptogram + LowerAscii(s.FUser);
  request.Keys = &s.FSettings.Keys;
  bool sent = true;
  const Error e = RunPayloadJob(s.FStore, request, [&](const std::string& text) {
    sent = sent && s.Send(">WAIT::" + text);
  });
  // A broken send ends the session without a final answer.
  if (!sent) return false;
  return Done(s, what + " \\" + RemoteFromRelative(*rel), e);
}

bool Session::Handlers::Compress(Session& s, const std::string& args) {
  return Job(s, PayloadJob::Compress, "compress", args);
}

bool Session::Handlers::Decompress(Session& s, const std::string& args) {
  return Job(s, PayloadJob::Decompress, "decompress", args);
}

bool Session::Handlers::Encrypt(Session& s, const std::string& args) {
  return Job(s, PayloadJob::Encrypt, "encrypt", args);
}

bool Session::Handlers::Decryption(Session& s, const std::string& args) {
  return Job(s, PayloadJob::Decrypt, "decrypt", args);
}

}  // namespace vexl
