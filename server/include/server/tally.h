// Installs and updates by product, version and day, and bytes served by
// day, counted from the server's event log (STATE/events/DAY.log) for its
// status page.
//
// The count reads the log on from where it stopped (a position in each
// day's file) and keeps what it counted, with those positions and the runs
// still open, in STATE/status-counts.txt, replaced atomically after every
// step that read something: a restart goes on from there, and a line is
// never counted twice or skipped (a line not yet ended is read next time).
//
// A run is what one installer does, as the log shows it (downloads are
// logged from --log-level 1, the default):
//   - it begins with a successful download of a catalogue the server
//     serves (catalogues.h), by one client: the client's address without
//     its port, and the user it logged in as (installers log in as
//     <INSTALL>, or as nobody through the anonymous door);
//   - the same client's downloads that follow, of files one of that
//     catalogue's products names (its packages' files, Files/Needs,
//     Files/Exists and wildcard entries), are its files: the installer asks
//     for every file of the product, with several sessions at once (each
//     its own port), takes those newer than its own copy and declines the
//     others when the server announces them (the log says "tsCancel, 0
//     bytes");
//   - it ends with the client's next catalogue download, or an hour after
//     its last file;
//   - it counts, once it fetched a file, on the day of its catalogue
//     download, for the product version that names the most of its files
//     (of the versions the count has seen served; the one live when the
//     run began, when several do): as an update when it declined a file
//     (the installed copy was current), else as an install. A catalogue
//     fetched without a product file after it (the window opened and
//     closed, or an update that found nothing new) is no run.
// What this cannot tell apart: two installers behind one address at the
// same time count as one run; an update that replaces every file of a
// product counts as an install; a version served for less than a step
// (two seconds, monitor.h) and replaced is not known by its files.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/catalogues.h"
#include "vexl/error.h"

namespace vexl {

struct TallyVersion {
  std::string Catalogue;  // the catalogue's remote path
  std::string Product;    // element name
  std::string Version;
  friend auto operator<=>(const TallyVersion&, const TallyVersion&) = default;
};

struct TallyRuns {
  std::uint64_t Installs = 0, Updates = 0;
};

// What the page shows.
struct TallyView {
  std::map<std::string, std::uint64_t> BytesByDay;  // DAY -> bytes sent in downloads
  std::map<std::pair<std::string, TallyVersion>, TallyRuns> Runs;  // (DAY, version); open runs as they stand
  std::map<TallyVersion, std::string> Names;  // the products' names (Description)
  std::uint64_t Unread = 0;                   // bytes of the log not read yet
  std::string LastEvent;                      // "DAY HH:MM:SS" of the last event read
  std::string Problem;                        // why counting fails now, if it does
};

class InstallTally {
 public:
  static constexpr std::time_t kRunGap = 3600;
  static constexpr int kDaysKept = 31;

  explicit InstallTally(std::string stateFolder);

  // Reads what was counted before (none yet is fine); an error names the
  // file and line, and counting starts afresh.
  Error Load();
  // Reads what the log gained since the last step, up to maxBytes of it,
  // with the catalogues served now; ends the runs idle for kRunGap; saves
  // what was counted when anything changed. now: the time (the days kept
  // and the runs' ends are reckoned from it).
  Error Step(const std::vector<Catalogue>& catalogues, std::time_t now, std::size_t maxBytes = 8u << 20);
  // The last kDaysKept days up to now's.
  TallyView View(std::time_t now) const;

  std::string CountsFile() const;

 private:
  struct KnownVersion {
    TallyVersion Key;
    std::string Name;
    std::vector<std::uint64_t> Files;  // sorted hashes of RemoteKey
    std::vector<std::string> Masks;
    std::time_t FirstSeen = 0, LastSeen = 0;
    bool Names(std::uint64_t hash, const std::string& remote) const;
  };
  struct Run {
    std::string Day;
    std::time_t Start = 0, Last = 0;
    std::string Catalogue;            // its RemoteKey
    std::set<std::uint64_t> Files;    // hashes of the product files fetched or declined
    std::uint64_t Fetched = 0;        // files fetched
    bool Declined = false;            // a file declined as current: an update
  };

  void Learn(const std::vector<Catalogue>& catalogues, std::time_t now);
  void Line(const std::string& day, std::string_view line, const std::vector<Catalogue>& catalogues);
  // The version a run counts for; false when it counts for none.
  bool Judge(const Run& run, TallyVersion& version) const;
  void Close(const std::string& client);
  std::string Format() const;
  std::uint64_t UnreadBytes() const;

  std::string FState;
  mutable std::mutex FLock;
  std::map<std::string, std::uint64_t> FRead;   // DAY -> bytes of its file read
  std::map<std::string, std::uint64_t> FBytes;  // DAY -> bytes sent
  std::map<std::pair<std::string, TallyVersion>, TallyRuns> FRuns;
  std::map<std::string, Run> FOpen;             // by client
  std::vector<KnownVersion> FKnown;
  std::string FLastEvent;
  std::string FProblem;
};

// A line of the event log split into its fields; false for a line that is
// no event. What holds the rest of the line after WHO (WHAT and OUTCOME,
// which may hold "|").
struct EventLine {
  std::string Time, From, Who, What, Outcome;
};
bool ParseEventLine(std::string_view line, EventLine& out);

// A download event's WHAT: "download PATH: STATE, N bytes[ from OFFSET][ (why)]".
struct DownloadEvent {
  std::string Path;
  std::string State;  // "tsSuccessed", ...
  std::uint64_t Bytes = 0;
};
bool ParseDownloadEvent(std::string_view what, DownloadEvent& out);

}  // namespace vexl
