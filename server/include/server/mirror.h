// A replica's copy of a primary server's root, kept with rsync from an
// rsync daemon module that serves the primary's root read-only.
//
// Nothing rsync writes is served until the pass puts it in place: every
// changed file arrives in a staging tree in the mirror's own folder
// (rsync's temporary and partial files beside it, so a broken copy resumes
// there), and one pass, in this order, makes it live:
//   1. the catalogues (files matching a pattern, "*.xml" by default) that
//      differ by content are fetched into the staging tree;
//   2. every other file that differs by size or time (to the nanosecond)
//      is fetched there;
//   3. the primary's stored descriptions of its files (age, attributes
//      with the stage bits that say a file is stored compressed or
//      enciphered, subs) are fetched; a file whose description changed
//      since the last pass is compared by content, so that a rewrite of the
//      same size within one 2-second age is not missed;
//   4. each staged file other than a catalogue is renamed into place with
//      its description already bound to it, so it is never served
//      undecoded; one that the primary changed again meanwhile waits;
//   5. each staged catalogue is renamed into place, one rename each, after
//      every other file and after the staged catalogue-named files it names
//      (a product's own XML files), and only when nothing waits;
//   6. what the primary no longer has is removed once it has been missing
//      for the grace time (catalogues first, then files, then folders).
// Files keep their bytes, last-write times and modes, less set-user-id and
// set-group-id bits and write access for others; extended attributes never
// travel. The mirror's own folder is ROOT/.vexl-meta/mirror, below the
// folder the server never serves; the server's own files (the meta folder,
// uploads in progress) never travel. Every rename and removal of the
// mirror's own is made beneath the root without following links. One pass
// at a time works on a root: a lock in the mirror's folder, which the rsync
// a pass runs holds too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vexl/error.h"

namespace vexl {

struct MirrorSettings {
  std::string From;                     // rsync://HOST:PORT/MODULE (the primary's root)
  std::string Root;                     // the replica's root
  std::string Catalogues = "*.xml";     // the names of catalogues (an rsync pattern)
  std::chrono::seconds Grace{3600};     // how long a file the primary dropped stays
  std::string Rsync = "rsync";          // the program
  std::vector<std::string> RsyncOptions;  // added to every transfer: options of the connection
                                          // only (CheckRsyncOption), e.g. --bwlimit=RATE
  // Asked while rsync runs: true stops it (SIGTERM to its process group;
  // its partial file stays for the next pass) and fails the pass.
  std::function<bool()> Stopping;
};

// A catalogue pattern the mirror can pass to rsync as a name pattern: not
// empty, no "/", and nothing rsync would read as a filter rule instead (a
// leading "!", "+" or "-").
Error CheckCataloguePattern(std::string_view pattern);
// An option the mirror passes on to rsync: one of the connection (its
// speed, time limits, address, compression, the daemon's password file),
// never one that changes what is copied, where it is written or what is
// deleted.
Error CheckRsyncOption(std::string_view option);

// What one pass did; paths are relative to the root, "/"-separated.
struct MirrorReport {
  std::vector<std::string> Staged;     // catalogues fetched into the staging folder
  std::vector<std::string> Copied;     // other files copied
  std::vector<std::string> Installed;  // catalogues renamed into place
  std::vector<std::string> Held;       // staged, not put in place: changed again on the primary, or a
                                       // folder stands in the way (the catalogues wait with them)
  std::vector<std::string> Removed;    // files and folders removed after the grace time
  std::size_t Waiting = 0;             // missing on the primary, still within the grace time
  std::uint64_t BytesReceived = 0;     // as rsync counted them, both transfers
};

// Logs one line a call.
using MirrorLog = std::function<void(const std::string&)>;

// One pass. A failed transfer leaves what was copied in the staging tree
// (a later pass resumes it) and puts nothing in place. Fails at once when
// another pass works on the root.
Expected<MirrorReport> MirrorOnce(const MirrorSettings& settings, const MirrorLog& log);

// The mirror's folder below a root.
std::string MirrorFolder(const std::string& root);

}  // namespace vexl
