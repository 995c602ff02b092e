// A replica's copy of a primary server's root, kept with rsync from an
// rsync daemon module that serves the primary's root read-only.
//
// One pass, in this order, so that an installer on the replica never sees
// a catalogue before the files it names, nor a half-copied file:
//   1. the catalogues (files matching a pattern, "*.xml" by default) that
//      differ by content are fetched into a staging folder;
//   2. every other file that differs by size or time is copied (rsync's
//      temporary and partial files stay in the mirror's folder, so a broken
//      copy resumes there and nothing half-copied is ever served);
//   3. each staged catalogue is renamed into place, one rename each;
//   4. what the primary no longer has is removed once it has been missing
//      for the grace time (catalogues first, then files, then folders).
// Files keep their bytes, last-write times, modes and extended attributes
// (the stage bits), never decoded. The mirror's own folder is
// ROOT/.vexl-meta/mirror, below the folder the server never serves; the
// server's own files (the meta folder, uploads in progress) never travel.
// Every rename and removal of the mirror's own is made beneath the root
// without following links.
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
  std::vector<std::string> RsyncOptions;  // added to every transfer (e.g. --bwlimit=RATE)
  // Asked while rsync runs: true stops it (SIGTERM; its partial file
  // stays for the next pass) and fails the pass.
  std::function<bool()> Stopping;
};

// What one pass did; paths are relative to the root, "/"-separated.
struct MirrorReport {
  std::vector<std::string> Staged;     // catalogues fetched into the staging folder
  std::vector<std::string> Copied;     // other files copied
  std::vector<std::string> Installed;  // catalogues renamed into place
  std::vector<std::string> Removed;    // files and folders removed after the grace time
  std::size_t Waiting = 0;             // missing on the primary, still within the grace time
  std::uint64_t BytesReceived = 0;     // as rsync counted them, both transfers
};

// Logs one line a call.
using MirrorLog = std::function<void(const std::string&)>;

// One pass. A failed transfer leaves what was copied (a later pass resumes
// it) and installs no catalogue.
Expected<MirrorReport> MirrorOnce(const MirrorSettings& settings, const MirrorLog& log);

// The mirror's folder below a root.
std::string MirrorFolder(const std::string& root);

}  // namespace vexl
