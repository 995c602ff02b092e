/*
 * Converts file metadata between three forms: a reduced attribute set, a packed DOS date-time
 * called an age, and the text record "path|size,age,attr[,subs]". TQXPathInfo is filled from that
 * text (Parse), from a directory search result (Assign) or from the file system itself (Init).
 * Join writes the form that Parse reads, leaving out a zero Subs. The attribute and age
 * conversions are also used by the platform file utilities.
 */
#include "vexl/pathinfo.h"

#include <vector>

#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl {

// A directory keeps only the directory bit. For a file, faNormal replaces a missing archive bit,
// and temporary excludes the offline and not-indexed bits.
std::uint32_t MapFileAttributes(std::uint32_t attr) {
  if (attr & faDirectory) return faDirectory;
  std::uint32_t out = (attr & faArchive) ? faArchive : faNormal;
  out |= attr & (faReadOnly | faHidden | faSysFile);
  if (attr & faTemporary)
    out |= faTemporary;
  else
    out |= attr & (faOffline | faNotIndexed);
  out |= attr & faReparse;
  return out;
}

namespace {

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool ValidLocalTime(const LocalTime& t) {
  return t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= DaysInMonth(t.Year, t.Month) &&
         t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 &&
         t.Second <= 59;
}

}  // namespace

// Packs year-1980 into bits 25-31, month into 21-24, day into 16-20, hour into 11-15, minute into
// 5-10 and seconds/2 into 0-4; e.g. 2000-01-01 00:00:00 gives 20<<25 | 1<<21 | 1<<16. Years
// outside 1980 to 2107 clamp to the limit values.
std::uint32_t LocalTimeToDosAge(const LocalTime& t) {
  if (t.Year < 1980) return kDosAgeMin;
  if (t.Year > 2107) return kDosAgeMax;
  return std::uint32_t(t.Year - 1980) << 25 | std::uint32_t(t.Month) << 21 | std::uint32_t(t.Day) << 16 |
         std::uint32_t(t.Hour) << 11 | std::uint32_t(t.Minute) << 5 | std::uint32_t(t.Second / 2);
}

LocalTime DosAgeToLocalTime(std::uint32_t age) {
  // Values at or beyond the limits, and fields that form no real date or time, give an empty
  // LocalTime.
  if (age <= kDosAgeMin || age >= kDosAgeMax) return {};
  LocalTime t;
  t.Year = int(age >> 25) + 1980;
  t.Month = int(age >> 21 & 0x0F);
  t.Day = int(age >> 16 & 0x1F);
  t.Hour = int(age >> 11 & 0x1F);
  t.Minute = int(age >> 5 & 0x3F);
  t.Second = int(age & 0x1F) * 2;
  return ValidLocalTime(t) ? t : LocalTime{};
}

// Path is everything before the last '|'; without one, the whole text counts as fields and Path is
// emptied. Missing or unparsable fields become zero; e.g. "a|5" gives Size 5 and Age, Attr and
// Subs 0.
TQXPathInfo TQXPathInfo::Parse(std::string_view S) {
  const std::size_t bar = S.rfind('|');
  std::string_view fields = S;
  if (bar == std::string_view::npos) {
    Path.clear();
  } else {
    Path.assign(S.substr(0, bar));
    fields = S.substr(bar + 1);
  }
  std::vector<std::string_view> f = SplitText(fields, ',');
  f.resize(4);
  if (!ParseUInt64(f[0], Size)) Size = 0;
  if (!ParseUInt32(f[1], Age)) Age = 0;
  if (!ParseUInt32(f[2], Attr)) Attr = 0;
  std::int32_t subs = 0;
  // Read as signed, then cut to 16 bits.
  Subs = ParseInt32(f[3], subs) ? std::uint16_t(subs) : 0;
  return *this;
}

std::string TQXPathInfo::Join() const {
  std::string s = Path;
  s += '|';
  s += std::to_string(Size);
  s += ',';
  s += std::to_string(Age);
  s += ',';
  s += std::to_string(Attr);
  if (Subs != 0) {
    s += ',';
    s += std::to_string(Subs);
  }
  return s;
}

TQXPathInfo TQXPathInfo::Assign(const SearchRec& SR) {
  Path = SR.Name;
  Size = SR.Size;
  Age = SR.Age;
  Attr = MapFileAttributes(SR.Attr);
  Subs = 0;
  return *this;
}

TQXPathInfo TQXPathInfo::Init(const std::string& APath) {
  Path = APath;
  // Only one trailing delimiter is dropped before the existence checks.
  if (!Path.empty() && Path.back() == kPathDelim) Path.pop_back();
  Size = 0;
  Age = 0;
  Attr = 0;
  Subs = 0;
  if (Path.empty()) return *this;
  SearchRec sr;
  if (DirectoryExists(Path)) {
    Attr = faDirectory;
    Age = GetPathAge(Path);
  } else if (FileExists(Path) && FindFile(Path, sr)) {
    // Keeps APath's folder but takes the name as the search reports it.
    Path = ExtractFilePath(APath) + sr.Name;
    Size = sr.Size;
    Age = sr.Age;
    Attr = MapFileAttributes(sr.Attr);
  }
  return *this;
}

}  // namespace vexl
