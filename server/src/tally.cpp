// The status page's count of installs, updates and bytes from the event
// log.
#include "server/tally.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include "server/atomicfile.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// Name of the counts file inside the state folder; Load reads it and Step rewrites it whole from
// Format.
constexpr std::string_view kCountsFile = "status-counts.txt";

// Hashes a remote path into the 64-bit keys that runs and known versions store instead of names;
// Learn hashes catalogue file names and Line hashes fetched paths, and the two are compared only
// by value.
std::uint64_t Hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Accepts only the YYYY-MM-DD shape: ten characters, dashes at positions 4 and 7, digits
// elsewhere. Month and day ranges are not checked. Fixed-width days compare correctly as text,
// which Step and View rely on.
bool IsDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i = 0; i < day.size(); ++i)
    if (i != 4 && i != 7 && (day[i] < '0' || day[i] > '9')) return false;
  return true;
}

// Formats T as a local-time YYYY-MM-DD, the form used for log file names and map keys.
std::string DayOf(std::time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &lt);
  return text;
}

// The local time of DAY and HH:MM:SS; 0 when either is no time.
std::time_t TimeOf(std::string_view day, std::string_view hms) {
  if (!IsDay(day) || hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return 0;
  // Digits only; any other character gives -1, which the negative checks below catch for the time
  // fields.
  const auto num = [](std::string_view s) {
    int n = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  struct tm lt {};
  lt.tm_year = num(day.substr(0, 4)) - 1900;
  lt.tm_mon = num(day.substr(5, 2)) - 1;
  lt.tm_mday = num(day.substr(8, 2));
  lt.tm_hour = num(hms.substr(0, 2));
  lt.tm_min = num(hms.substr(3, 2));
  lt.tm_sec = num(hms.substr(6, 2));
  // -1 lets mktime decide whether daylight saving applies on that day.
  lt.tm_isdst = -1;
  if (lt.tm_hour < 0 || lt.tm_min < 0 || lt.tm_sec < 0) return 0;
  return mktime(&lt);
}

// The fields of the counts file are separated by "|"; a field escapes
// "%", "|", ";", CR and LF as %XX.
std::string Escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '%' || c == '|' || c == ';' || c == '\r' || c == '\n') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Each "%" must be followed by two hex digits; a truncated or non-hex escape fails rather than
// passing through. Example: "a%7Cb" gives "a|b".
bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Reads 1 to 16 hex digits, the width Format writes for file hashes; longer text could overflow
// and is refused.
bool ParseHex64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (const char c : s) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    out = out * 16 + std::uint64_t(d);
  }
  return true;
}

// Splits on every "|" without unescaping. An empty line yields one empty field, so callers can
// always read the first field. Example: "a||b" gives "a", "", "b".
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t bar = line.find('|');
    out.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    line.remove_prefix(bar + 1);
  }
}

}  // namespace

bool ParseEventLine(std::string_view line, EventLine& out) {
  // TIME|FROM|WHO|WHAT|OUTCOME: FROM (ADDRESS:PORT) holds no "|"; WHO is
  // taken up to the next one; OUTCOME is after the last one, WHAT between.
  if (line.size() < 9 || line[8] != '|') return false;
  // TIME is the fixed eight characters HH:MM:SS before the first bar.
  out.Time = std::string(line.substr(0, 8));
  line.remove_prefix(9);
  const std::size_t a = line.find('|');
  if (a == std::string_view::npos) return false;
  out.From = std::string(line.substr(0, a));
  line.remove_prefix(a + 1);
  const std::size_t b = line.find('|');
  // Bars inside WHAT are kept, since WHO ends at the first bar after FROM and OUTCOME starts at
  // the last. With only one bar left there is no WHAT and the line is refused. Example: "a|b|c"
  // gives WHO "a", WHAT "b", OUTCOME "c".
  const std::size_t last = line.rfind('|');
  if (b == std::string_view::npos || last == b) return false;
  out.Who = std::string(line.substr(0, b));
  out.What = std::string(line.substr(b + 1, last - b - 1));
  out.Outcome = std::string(line.substr(last + 1));
  return true;
}

// Reads WHAT of the form "download PATH: STATE, N bytes". Example: "download cat/x.bin:
// tsSuccessed, 4096 bytes" gives Path "cat/x.bin", State "tsSuccessed", Bytes 4096.
bool ParseDownloadEvent(std::string_view what, DownloadEvent& out) {
  constexpr std::string_view kWord = "download ";
  if (what.substr(0, kWord.size()) != kWord) return false;
  what.remove_prefix(kWord.size());
  // A remote path holds no ":" (paths.h), so the first ": " ends it.
  const std::size_t colon = what.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  out.Path = std::string(what.substr(0, colon));
  what.remove_prefix(colon + 2);
  const std::size_t comma = what.find(", ");
  // The state must start with "ts"; anything after " bytes" is ignored.
  if (comma == std::string_view::npos || what.substr(0, 2) != "ts") return false;
  out.State = std::string(what.substr(0, comma));
  what.remove_prefix(comma + 2);
  const std::size_t blank = what.find(" bytes");
  return blank != std::string_view::npos && ParseUInt64(what.substr(0, blank), out.Bytes);
}

// Matches a fetched file to this version, first by hash in Files, which Learn sorts as
// binary_search needs. Failing that, the name is tried against the version's masks through a
// CatalogueProduct carrying only those masks.
bool InstallTally::KnownVersion::Names(std::uint64_t hash, const std::string& remote) const {
  if (std::binary_search(Files.begin(), Files.end(), hash)) return true;
  CatalogueProduct probe;
  probe.Masks = Masks;
  return !Masks.empty() && probe.Names(remote);
}

InstallTally::InstallTally(std::string stateFolder) : FState(std::move(stateFolder)) {}

std::string InstallTally::CountsFile() const { return FState + "/" + std::string(kCountsFile); }

// Takes FLock. A missing counts file leaves the state as it is. Records are parsed into locals,
// and the members are replaced only after the whole file parsed, so one bad line fails the load
// and keeps the previous state.
Error InstallTally::Load() {
  std::lock_guard lock(FLock);
  struct stat st {};
  if (stat(CountsFile().c_str(), &st) != 0) return Error::Ok();
  const Expected<std::string> text = ReadWholeFile(CountsFile());
  if (!text) return text.error();
  std::map<std::string, std::uint64_t> read, bytes;
  std::map<std::pair<std::string, TallyVersion>, TallyRuns> runs;
  std::map<std::string, Run> open;
  std::string lastEvent;
  Error walked = ForEachRecord(*text, [&](std::string_view line, std::size_t number) {
    const std::vector<std::string_view> f = Fields(line);
    const auto bad = [&] { return Error::Fail(CountsFile() + ": line " + std::to_string(number) + " is wrong"); };
    std::uint64_t a = 0, b = 0;
    // Records as Format writes them: read|DAY|OFFSET, bytes|DAY|N,
    // runs|DAY|CATALOGUE|PRODUCT|VERSION|INSTALLS|UPDATES,
    // open|CLIENT|DAY|START|LAST|CATALOGUE|FETCHED|DECLINED|HASHES and last|TEXT. A repeated key
    // keeps its last line.
    if (f[0] == "read" && f.size() == 3 && IsDay(f[1]) && ParseUInt64(f[2], a)) {
      read[std::string(f[1])] = a;
    } else if (f[0] == "bytes" && f.size() == 3 && IsDay(f[1]) && ParseUInt64(f[2], a)) {
      bytes[std::string(f[1])] = a;
    } else if (f[0] == "runs" && f.size() == 7 && IsDay(f[1]) && ParseUInt64(f[5], a) && ParseUInt64(f[6], b)) {
      TallyVersion v;
      if (!Unescape(f[2], v.Catalogue) || !Unescape(f[3], v.Product) || !Unescape(f[4], v.Version)) return bad();
      runs[{std::string(f[1]), v}] = {a, b};
    } else if (f[0] == "open" && f.size() == 9 && IsDay(f[2]) && ParseUInt64(f[3], a) && ParseUInt64(f[4], b)) {
      std::string client;
      Run r;
      if (!Unescape(f[1], client) || !Unescape(f[5], r.Catalogue) || !ParseUInt64(f[6], r.Fetched) ||
          (f[7] != "0" && f[7] != "1"))
        return bad();
      r.Day = std::string(f[2]);
      r.Start = std::time_t(a);
      r.Last = std::time_t(b);
      r.Declined = f[7] == "1";
      // HASHES is a comma list of hex values; an empty field gives a run with no files.
      for (std::string_view rest = f[8]; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        std::uint64_t h = 0;
        if (!ParseHex64(rest.substr(0, comma), h)) return bad();
        r.Files.insert(h);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
      open[client] = std::move(r);
    } else if (f[0] == "last" && f.size() == 2) {
      lastEvent = std::string(f[1]);
    } else {
      return bad();
    }
    return Error::Ok();
  });
  if (walked.failed()) return walked;
  FRead = std::move(read);
  FBytes = std::move(bytes);
  FRuns = std::move(runs);
  FOpen = std::move(open);
  FLastEvent = std::move(lastEvent);
  return Error::Ok();
}

// Writes every record in map order, escaping only the free-text fields; days, numbers and hashes
// hold no separator. The "last" value is written as it stands.
std::string InstallTally::Format() const {
  std::string out = "# vexl-server: what the status page counted from the event log (see server/tally.h)\n";
  for (const auto& [day, n] : FRead) out += "read|" + day + "|" + std::to_string(n) + "\n";
  for (const auto& [day, n] : FBytes) out += "bytes|" + day + "|" + std::to_string(n) + "\n";
  for (const auto& [key, n] : FRuns)
    out += "runs|" + key.first + "|" + Escape(key.second.Catalogue) + "|" + Escape(key.second.Product) + "|" +
           Escape(key.second.Version) + "|" + std::to_string(n.Installs) + "|" + std::to_string(n.Updates) + "\n";
  for (const auto& [client, r] : FOpen) {
    out += "open|" + Escape(client) + "|" + r.Day + "|" + std::to_string(r.Start) + "|" + std::to_string(r.Last) + "|" +
           Escape(r.Catalogue) + "|" + std::to_string(r.Fetched) + "|" + (r.Declined ? "1" : "0") + "|";
    bool first = true;
    for (const std::uint64_t h : r.Files) {
      char hex[20];
      // Each hash becomes 16 zero-padded hex digits, comma-separated, the form ParseHex64 accepts
      // on load.
      std::snprintf(hex, sizeof hex, "%s%016llx", first ? "" : ",", static_cast<unsigned long long>(h));
      out += hex;
      first = false;
    }
    out += "\n";
  }
  if (!FLastEvent.empty()) out += "last|" + FLastEvent + "\n";
  return out;
}

// Records each catalogue's products as known versions keyed by catalogue path, element and
// version. A key seen before keeps its FirstSeen and gets a fresh name, files, masks and LastSeen.
// Entries are never removed here, so versions dropped from a catalogue remain for judging older
// runs.
void InstallTally::Learn(const std::vector<Catalogue>& catalogues, std::time_t now) {
  for (const Catalogue& c : catalogues) {
    for (const CatalogueProduct& p : c.Products) {
      const TallyVersion key{c.Path, p.Element, p.Version};
      std::vector<std::uint64_t> files;
      for (const std::string& f : p.Files) files.push_back(Hash(f));
      // Sorted so Names and Judge can use binary_search.
      std::sort(files.begin(), files.end());
      auto it = std::find_if(FKnown.begin(), FKnown.end(), [&](const KnownVersion& k) { return k.Key == key; });
      if (it == FKnown.end()) {
        FKnown.push_back(KnownVersion{key, p.Name, {}, {}, now, now});
        it = std::prev(FKnown.end());
      }
      it->Name = p.Name;
      it->Files = std::move(files);
      it->Masks = p.Masks;
      it->LastSeen = now;
    }
  }
}

// Picks the known version a run installed. A run with no fetched file, only declines or nothing,
// counts for nothing.
bool InstallTally::Judge(const Run& run, TallyVersion& version) const {
  if (run.Fetched == 0) return false;
  const KnownVersion* best = nullptr;
  // Rank: files of the run it names; live when the run began; seen last.
  std::tuple<std::size_t, bool, std::time_t> bestRank{};
  // Only versions of the catalogue the run fetched are candidates. Rank tuples compare in order:
  // most matched files first, then live at the run's start, then later FirstSeen. Example:
  // versions matching 3 and 2 files pick the first, even when only the second was live.
  for (const KnownVersion& k : FKnown) {
    if (RemoteKey(k.Key.Catalogue) != run.Catalogue) continue;
    std::size_t named = 0;
    for (const std::uint64_t h : run.Files)
      if (std::binary_search(k.Files.begin(), k.Files.end(), h)) ++named;
    // Files fetched through a wildcard entry are known by their names, not
    // their hashes: such a version stays a candidate.
    if (named == 0 && k.Masks.empty()) continue;
    // Live allows 10 seconds of slack on either side of the version's seen span.
    const bool live = k.FirstSeen <= run.Start + 10 && run.Start <= k.LastSeen + 10;
    const std::tuple<std::size_t, bool, std::time_t> rank{named, live, k.FirstSeen};
    if (!best || rank > bestRank) {
      best = &k;
      bestRank = rank;
    }
  }
  if (!best) return false;
  version = best->Key;
  return true;
}

// Ends a client's run and, when Judge finds its version, counts it under the run's start day. A
// run that declined any file counts as an update, otherwise as an install. Unknown clients are
// ignored.
void InstallTally::Close(const std::string& client) {
  const auto it = FOpen.find(client);
  if (it == FOpen.end()) return;
  TallyVersion version;
  if (Judge(it->second, version)) {
    TallyRuns& n = FRuns[{it->second.Day, version}];
    ++(it->second.Declined ? n.Updates : n.Installs);
  }
  FOpen.erase(it);
}

// Feeds one log line of DAY into the runs. A catalogue fetch starts a run for the client. Later
// fetched or declined files within kRunGap of the run's last file join it when a known version of
// that catalogue names them.
void InstallTally::Line(const std::string& day, std::string_view line, const std::vector<Catalogue>& catalogues) {
  EventLine e;
  if (!ParseEventLine(line, e)) return;
  // Set for every well-formed event, download or not, so the view shows how far the log was read.
  FLastEvent = day + " " + e.Time;
  DownloadEvent d;
  if (!ParseDownloadEvent(e.What, d)) return;
  // Bytes count for every download event, whatever its state.
  FBytes[day] += d.Bytes;
  // Fetched, or declined before any byte because the client's copy is
  // current; anything else (a failure, a refusal) is no file of a run.
  const bool fetched = d.State == "tsSuccessed";
  const bool declined = d.State == "tsCancel" && d.Bytes == 0;
  if (!fetched && !declined) return;
  const std::time_t t = TimeOf(day, e.Time);
  // The client: its address without the port (an installer's sessions
  // each have their own), and who it logged in as.
  const std::size_t colon = e.From.rfind(':');
  const std::string client = (colon == std::string::npos ? e.From : e.From.substr(0, colon)) + "|" + e.Who;
  const std::string remote = RemoteKey(d.Path);
  for (const Catalogue& c : catalogues) {
    if (RemoteKey(c.Path) != remote) continue;
    // A declined catalogue fetch neither starts nor ends a run. A fetched one first closes any
    // earlier run of the client, so that run is counted before it is replaced.
    if (!fetched) return;
    Close(client);
    FOpen[client] = Run{day, t, t, remote, {}, 0, false};
    return;
  }
  const auto it = FOpen.find(client);
  if (it == FOpen.end()) return;
  // A file after the gap closes the run and is itself dropped, not carried into a new run.
  if (t > it->second.Last + kRunGap) {
    Close(client);
    return;
  }
  const std::uint64_t h = Hash(remote);
  const bool named = std::any_of(FKnown.begin(), FKnown.end(), [&](const KnownVersion& k) {
    return RemoteKey(k.Key.Catalogue) == it->second.Catalogue && k.Names(h, remote);
  });
  // Files that no known version of the run's catalogue names stay out of the run and do not move
  // its Last time.
  if (!named) return;
  it->second.Files.insert(h);
  it->second.Last = t;
  if (fetched) ++it->second.Fetched;
  else it->second.Declined = true;
}

// Takes FLock and refreshes known versions. Then reads new whole lines from each kept day's log,
// oldest first, at most maxBytes in total; later calls continue from the offsets in FRead. Finally
// closes idle runs, drops old days and rewrites the counts file only if something changed.
Error InstallTally::Step(const std::vector<Catalogue>& catalogues, std::time_t now, std::size_t maxBytes) {
  std::lock_guard lock(FLock);
  Learn(catalogues, now);
  const std::string folder = FState + "/events";
  // Days from the oldest kept on, oldest first.
  const std::string oldest = DayOf(now - std::time_t(kDaysKept - 1) * 86400);
  std::vector<std::string> days;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() == 14 && name.substr(10) == ".log" && IsDay(name.substr(0, 10)) && name.substr(0, 10) >= oldest)
        days.push_back(name.substr(0, 10));
    }
    closedir(dir);
  }
  std::sort(days.begin(), days.end());
  bool changed = false;
  std::size_t budget = maxBytes;
  std::string buffer;
  FProblem.clear();
  for (const std::string& day : days) {
    const std::string path = folder + "/" + day + ".log";
    // An open failure is kept in FProblem and the other days are still read. FProblem is cleared
    // each step, so it shows only this step's latest failure.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      FProblem = "cannot read " + path + ": " + SystemErrorText(LastSystemError());
      continue;
    }
    struct stat st {};
    fstat(fd, &st);
    // A day not read before gets a zero offset here.
    std::uint64_t& at = FRead[day];
    // A file shorter than what was read of it is a new file.
    if (std::uint64_t(st.st_size) < at) at = 0;
    while (budget > 0 && at < std::uint64_t(st.st_size)) {
      // Each read takes at most the unread rest, the remaining budget and 1 MiB.
      const std::size_t want = std::size_t(std::min<std::uint64_t>({std::uint64_t(st.st_size) - at, budget, 1u << 20}));
      buffer.resize(want);
      const ssize_t n = pread(fd, buffer.data(), want, off_t(at));
      if (n <= 0) break;
      buffer.resize(std::size_t(n));
      // Whole lines only: a line being written is read next time.
      const std::size_t end = buffer.rfind('\n');
      if (end == std::string::npos) {
        // A line longer than what one read takes: the log never writes
        // such a line, so it is passed over.
        if (buffer.size() == want && want == (1u << 20)) at += want;
        break;
      }
      std::string_view text(buffer.data(), end + 1);
      while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        Line(day, text.substr(0, lf), catalogues);
        text.remove_prefix(lf + 1);
      }
      at += end + 1;
      // The budget counts whole lines consumed; min keeps it from wrapping below zero.
      budget -= std::min(budget, end + 1);
      changed = true;
    }
    close(fd);
  }
  // Runs idle for the gap have ended.
  std::vector<std::string> ended;
  // Collected first because Close erases from FOpen.
  for (const auto& [client, run] : FOpen)
    if (now > run.Last + kRunGap) ended.push_back(client);
  for (const std::string& client : ended) Close(client);
  changed = changed || !ended.empty();
  // What is older than the days kept goes.
  const auto old = [&](const std::string& day) { return day < oldest; };
  // Offsets, byte counts and run counts of days before the oldest kept are dropped; open runs end
  // only through the idle check.
  for (auto it = FRead.begin(); it != FRead.end();) it = old(it->first) ? FRead.erase(it) : std::next(it);
  for (auto it = FBytes.begin(); it != FBytes.end();) it = old(it->first) ? FBytes.erase(it) : std::next(it);
  for (auto it = FRuns.begin(); it != FRuns.end();) it = old(it->first.first) ? FRuns.erase(it) : std::next(it);
  if (!changed) return Error::Ok();
  // Replaced atomically, so a reader never sees a half-written file; a write failure also becomes
  // the shown problem.
  if (Error e = ReplaceFileAtomically(CountsFile(), Format()); e.failed()) {
    FProblem = e.Message();
    return e;
  }
  return Error::Ok();
}

// Sums how far each tracked day's log has grown past its read offset. Days without an FRead entry,
// or whose file cannot be stat'd, add nothing. Called from View, which holds FLock.
std::uint64_t InstallTally::UnreadBytes() const {
  std::uint64_t unread = 0;
  const std::string folder = FState + "/events";
  for (const auto& [day, at] : FRead) {
    struct stat st {};
    if (stat((folder + "/" + day + ".log").c_str(), &st) == 0 && std::uint64_t(st.st_size) > at)
      unread += std::uint64_t(st.st_size) - at;
  }
  return unread;
}

// Builds the status snapshot under FLock from the kept days only. Open runs are judged and added
// to the copy as if closed now, leaving FRuns unchanged. A later Close then counts the run in
// FRuns without any one view counting it twice.
TallyView InstallTally::View(std::time_t now) const {
  std::lock_guard lock(FLock);
  TallyView v;
  const std::string oldest = DayOf(now - std::time_t(kDaysKept - 1) * 86400);
  for (const auto& [day, n] : FBytes)
    if (day >= oldest) v.BytesByDay[day] = n;
  for (const auto& [key, n] : FRuns)
    if (key.first >= oldest) v.Runs[key] = n;
  // Runs still open count as they stand.
  for (const auto& [client, run] : FOpen) {
    TallyVersion version;
    if (run.Day >= oldest && Judge(run, version)) {
      TallyRuns& n = v.Runs[{run.Day, version}];
      ++(run.Declined ? n.Updates : n.Installs);
    }
  }
  for (const KnownVersion& k : FKnown) v.Names[k.Key] = k.Name;
  v.Unread = UnreadBytes();
  v.LastEvent = FLastEvent;
  v.Problem = FProblem;
  return v;
}

}  // namespace vexl
