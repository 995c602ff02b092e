// The session's handlers: downloads (the holder side) and uploads (the
// receiving side, under a staging name, published by one rename).
#include "session_handlers.h"

namespace vexl {

bool Session::Handlers::Download(Session& s, const std::string& args) {
  std::string remote = args;
  const std::size_t bar = args.find('|');
  if (bar != std::string::npos) {
    std::int64_t timePoint = 0;  // accepted, not used
    if (ParseInt64(args.substr(bar + 1), timePoint)) remote = args.substr(0, bar);
  }
  const Expected<std::string> relative = NormalizeRemotePath(remote);
  if (!relative) {
    s.FState.Metrics.CountTransfer(TransferDirection::Download, tsUnallowed);
    s.Log("download refused: " + relative.error().Message());
    return s.Answer(">UNALLOWED", relative.error().Message());
  }
  OpenedFile file = s.FStore.OpenRead(*relative);
  ServerMetrics& metrics = s.FState.Metrics;
  switch (file.Result) {
    case OpenResult::Inexistent:
      metrics.CountTransfer(TransferDirection::Download, tsInexistent);
      return s.Answer(">INEXISTENT");
    case OpenResult::Locked:
      metrics.CountTransfer(TransferDirection::Download, tsLocked);
      s.Log("download of " + *relative + ": " + file.Why.Message());
      return s.Answer(">LOCKED", file.Why.Message());
    case OpenResult::Unallowed:
      metrics.CountTransfer(TransferDirection::Download, tsUnallowed);
      s.Log("download refused: " + file.Why.Message());
      return s.Answer(">UNALLOWED", file.Why.Message());
    case OpenResult::Opened:
      break;
  }
  file.Info.Path = RemoteFromRelative(*relative);
  StoreFileStream payload(file.File);
  HolderOptions options;
  options.HashMinimum = 0;
  options.Digest = TailDigest(s, file.File);
  options.FinalWaitMs = 60000;
  options.ReplyWaitMs = 30000;
  // Kept from an earlier download of the unchanged file, else read once.
  options.WholeDigestOf = [&](const std::function<void()>& working) {
    return s.FStore.WholeDigest(file.File, working);
  };
  HolderReport report;
  const TQXTransferState state = s.FPeer.Hold(payload, file.Info, options, report);
  metrics.CountTransfer(TransferDirection::Download, state);
  metrics.SentBytes.fetch_add(report.Sent, std::memory_order_relaxed);
  s.Log("download " + file.Info.Path + ": " + TransferStateName(state) + ", " + std::to_string(report.Sent) +
        " bytes" + (report.Resumed ? " from " + std::to_string(report.Offset) : "") +
        (report.Error.empty() ? "" : " (" + report.Error + ")"));
  if (!s.FPeer.Connected()) return false;
  return s.Send(">READY");
}

// ">UPLOAD::NAME|SIZE,AGE,ATTR[,SUBS]": the client holds a file; the
// receive engine writes it into the root as it travelled (stage bits
// kept) under its staging name, and complete data replaces the file in
// one rename, the replaced file becoming a history copy when SUBS asks.
bool Session::Handlers::Upload(Session& s, const std::string& args) {
  TQXPathInfo info;
  info.Parse(args);
  const std::string shown = info.Path.substr(0, 256);
  const auto refuse = [&](const std::string& word, const std::string& why) {
    s.FState.Metrics.CountTransfer(TransferDirection::Upload, word == ">LOCKED" ? tsLocked : tsUnallowed);
    s.Event(0, "upload " + shown, "refused: " + why);
    return s.Answer(word, why);
  };
  const Expected<std::string> relative = NormalizeRemotePath(info.Path);
  if (!relative) return refuse(">UNALLOWED", relative.error().Message());
  const std::string& rel = *relative;
  const std::string remote = "\\" + RemoteFromRelative(rel);
  if (rel.empty()) return refuse(">UNALLOWED", "no file named");
  if (IsTempFile(rel) || IsHistoryFile(rel) || IsStagingName(LastPart(rel)))
    return refuse(">UNALLOWED",
                  "names ending in .!rc, .!sc, .!uc, .!ec, .!oc, .!nc or .^NN are the server's own");
  if (Error e = s.MayWrite(rel); e.failed()) return refuse(">UNALLOWED", e.Message());
  if (!s.FState.TakeForReceiving(rel)) return refuse(">LOCKED", remote + " is in transfer in another session");
  struct Given {
    ServerState& State;
    const std::string& Relative;
    ~Given() { State.GiveReceived(Relative); }
  } given{s.FState, rel};
  // A file another program holds locked cannot be replaced.
  if (const OpenedFile held = s.FStore.OpenRead(rel); held.Result == OpenResult::Locked)
    return refuse(">LOCKED", remote + ": " + held.Why.Message());
  // The data arrives under the staging name; only complete data is
  // renamed over the file (store.h), before the uploader hears the
  // outcome.
  const Expected<std::string> local = s.FStore.PrepareStagedWrite(rel);
  if (!local) {
    s.FState.Metrics.CountTransfer(TransferDirection::Upload, tsFailed);
    s.Event(0, "upload " + remote, "failed: " + local.error().Message());
    return s.Answer(">FAILED", local.error().Message());
  }

  // With SUBS 2 and more the replaced file stays as a history copy: the
  // first free number, as the engine takes it.
  const std::uint16_t subs = info.Subs & 3;
  std::string history;
  const Expected<TQXPathInfo> old = s.FStore.Describe(rel);
  if (subs >= 2 && old && old->Attr != faDirectory) {
    for (int n = 1; n <= 1295; ++n) {
      history = HistoryFileName(rel, n);
      if (!s.FStore.Describe(history)) break;
    }
  }
  const auto placed = [&](const TQXPathInfo& got) -> Expected<TQXTransferState> {
    const Expected<bool> kept = s.FStore.ReplaceFromStaging(rel, got.Age, got.Attr, subs, history);
    if (!kept) return kept.error();
    return *kept ? tsHistory : tsSuccessed;
  };

  info.Path = *local;
  info.Subs = std::uint16_t(subs | 1);
  std::uint64_t offset = 0;
  std::string why;
  const TQXTransferState state = s.FPeer.Receive(info, oeoNew, offset, why, placed);
  s.FState.Metrics.CountTransfer(TransferDirection::Upload, state);
  if ((state == tsSuccessed || state == tsHistory) && info.Size > offset)
    s.FState.Metrics.ReceivedBytes.fetch_add(info.Size - offset, std::memory_order_relaxed);
  std::string outcome = TransferStateName(state);
  if (state == tsHistory) outcome += ", the old file kept as " + LastPart(history);
  if (state != tsSuccessed && state != tsHistory && !why.empty()) outcome += ": " + why;
  const std::string stages = (info.Attr & kAttrCompressed ? " compressed" : std::string()) +
                             (info.Attr & kAttrEnciphered ? " enciphered" : "");
  s.Event(0, "upload " + remote + " (" + std::to_string(info.Size) + " bytes" + stages + ")",
          outcome + (offset > 0 ? ", resumed from " + std::to_string(offset) : ""));
  if (!s.FPeer.Connected()) return false;
  return s.Send(">READY");
}

// The digest ">HASH::" announces for an open file: from the cache when
// this version of the file was sent before. Empty when the file cannot be
// read whole: the holder then reads it itself and says what failed.
std::string Session::Handlers::TailDigest(Session& s, const StoreFile& file) {
  const Expected<FileVersionAge> v = VersionOf(file);
  if (!v) return {};
  if (std::string known = s.FState.CachedDigest(v->Version); !known.empty()) return known;
  const std::uint64_t size = v->Version.Size;
  const std::uint64_t n = std::min<std::uint64_t>(size, std::uint64_t(kTailHashSize));
  // Piece by piece: a thousand sessions starting downloads hold 64 KiB
  // each, not the whole tail.
  MD5Stream md5;
  std::string piece(std::size_t(std::min<std::uint64_t>(n, 65536)), '\0');
  for (std::uint64_t at = size - n; at < size;) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(size - at, piece.size()));
    const Expected<std::uint64_t> got = file.ReadAt(at, piece.data(), want);
    if (!got || *got != want) return {};
    md5.Update(piece.data(), want);
    at += want;
  }
  std::string digest = DigestHex(md5.Final());
  // A file that changed in the last moments may change again within the
  // resolution of its change time, unseen: its digest is not kept.
  if (v->ChangedAgoNs >= std::chrono::nanoseconds(s.FSettings.DigestSettle).count())
    s.FState.CacheDigest(v->Version, digest);
  return digest;
}

}  // namespace vexl
