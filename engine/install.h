// One install or update run over a prepared request, in three phases:
//
//   1 download   each entry, only when the server's copy is newer than the
//                local file (up to 6 tries on a transient failure), by a
//                pool of sessions that each take the next entry while the
//                run takes their results in the list's order; a new
//                file is written at once, a replacement waits as a deferred
//                record (in memory up to the bound, else staged beside its
//                target). With a verifier every download is checked as it
//                arrives and every file waits, new ones too: one refusal
//                ends the run with nothing placed
//   2 complete   only when something arrived (or the product in the folder
//                is not registered), nothing failed and the run was not
//                cancelled: the completion plan (services stopped, records
//                placed under the undo journal, uninstall record with the
//                list of what was placed, uninstaller, commit, registration,
//                obsolete files deleted, services started), undone as a
//                whole when a step before the commit fails
//   3 clean up   always: the records released (their backups and staging
//                files go), the restart list handed back; a run that failed
//                or was cancelled deletes the new files it wrote
//
// A file that was there before the product first places its own under its
// name is the user's: it is kept in the product's originals folder (its
// place in the journal and the record), for the uninstall to put back.
//
// Every file the run writes is listed in the undo journal before it is
// written, so that a run killed anywhere is undone by the next one.
//
// What is Windows' own (services, processes, registry, shortcuts, the
// window) comes in through TSystemSteps, the closer and the callbacks; the
// native build runs the same phases without them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "journal.h"
#include "plan.h"
#include "record.h"
#include "request.h"
#include "trust.h"
#include "vexl/core.h"
#include "vexl/stream.h"

namespace vexl::engine {

// Fetches one remote file into the stream when the server's copy is newer
// than the local age given in age; on tsSuccessed age and attr are the
// server's. tsCancel: nothing to fetch. The window's client plugs in here.
using Downloader = std::function<TQXTransferState(const std::string& remote, Stream& into, std::uint32_t& age,
                                                  std::uint32_t& attr)>;

// One session of the download pool: its own connection, logged in on its
// first download and again after a failure broke it. LastError tells why
// its last download failed. Open, when given, logs a further session in
// before it takes a file: one that cannot (the server's session limit,
// say) takes none and leaves its share to the others; the first session
// always takes files.
struct TDownloadSession {
  Downloader Download;
  std::function<std::string()> LastError;
  std::function<bool()> Open;
};

// How many sessions download at once when the product does not say.
inline constexpr int kDefaultSessions = 4;
inline constexpr int kMaxSessions = 16;

// The number of sessions a product's "Sessions" value asks for: empty is
// kDefaultSessions; an error names the value when it is no whole number
// from 1 to kMaxSessions.
Expected<int> SessionCount(const std::string& text);

struct TInstallContext {
  // The one session of a run without a pool.
  Downloader Download;
  // The pool: Sessions sessions made by NewSession(0 .. Sessions-1), each
  // used by one thread of its own. Without NewSession, or with one
  // session, the run downloads on its own thread through Download.
  std::function<TDownloadSession(int index)> NewSession;
  int Sessions = 1;
  // Checks a download's bytes before anything is placed (an installer with
  // a maker's key); an error refuses the file and fails the run. Called on
  // the session's thread, like IsSigned.
  std::function<Error(const std::string& remote, Stream& content)> Verify;
  // With a maker's key: the signed size of a remote file. Its download
  // takes no byte beyond it (StagedContent::SetLimit): one that brings
  // more ends there and fails the run, naming the file and the size, with
  // no further try. An error (no entry) refuses the file before it is
  // fetched. Called on the session's thread.
  std::function<Expected<std::int64_t>(const std::string& remote)> SignedSize;
  // With a maker's key: whether an installed file is the signed one; one
  // that is not is fetched again whatever the dates say.
  SignedLocalCheck IsSigned;
  // false: cancelled (checked between files, on the run's thread only).
  // The files that sessions are fetching then are finished, none begins.
  std::function<bool()> Continue;
  TSystemSteps* System = nullptr;            // none: a system without services and registry
  ProgramCloser Closer;                      // closes the programs that hold a target
  // The texts of the result lines.
  setup::TCaptionTable Captions;
  std::string InstallCaption = "Install";
  std::string UninstallCaption = "Uninstall";
  // What the window shows: one memo line, the overall position, the status;
  // what only the run's log gets.
  std::function<void(const std::string&)> Line;
  std::function<void(std::size_t)> Progress;
  std::function<void(const std::string&)> Status;
  std::function<void(const std::string&)> Log;
  // Why the last download failed (the client's last error), for the line
  // that names the failure.
  std::function<std::string()> DownloadError;
  // The uninstall record's bytes with the list of what the installation
  // placed, built when the product is complete (none: no record); the
  // uninstaller's image (empty: no copy).
  std::function<std::string(const TPlacedList&)> UninstallRecord;
  std::string UninstallerImage;
  // What the product's registration creates and the record keeps: the
  // registry keys and values it makes, the programs it marks to run as
  // administrator.
  TPlacedList SystemOwned;
  std::vector<std::string> Services;         // the product's service names, in order
  std::int64_t BoundarySize = kBoundarySize;
  PlaceFault Fault;                          // tests: fails a placement step
  // Where the sealing key and the marks of runs are kept (trust.h): the
  // record and the journal are sealed with it. None: written unsealed.
  TTrustStore* Store = nullptr;
};

struct TInstallResult {
  bool Cancelled = false;
  bool Failed = false;
  std::size_t Received = 0;
  std::int64_t InstallSize = 0;              // the request's size plus what arrived and what was current
  std::vector<std::string> RestartList;      // programs to start again
  std::string Failure;                       // why it failed, when it did
};

// Runs the three phases. Lines go to context.Line as the window shows them.
TInstallResult ExecuteSetup(const TInstallRequest& request, TInstallContext& context);

}  // namespace vexl::engine
