// The description of one remote or local file, its wire text, and the DOS
// date-time and attribute encodings it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexl {

struct SearchRec;

// File attribute bits (the Windows values).
enum : std::uint32_t {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faSysFile = 0x04,
  faDirectory = 0x10,
  faArchive = 0x20,
  faNormal = 0x80,
  faTemporary = 0x100,
  faCompressed = 0x800,
  faOffline = 0x1000,
  faNotIndexed = 0x2000,
  faReparse = 0x400,
};

// Payload stages carried in Attr on the wire.
inline constexpr std::uint32_t kAttrCompressed = 0x1000;
inline constexpr std::uint32_t kAttrEnciphered = 0x2000;

// The one attribute normalisation, used both to describe a local file and to
// set attributes on one.
std::uint32_t MapFileAttributes(std::uint32_t AAttr);

// A local calendar date-time; all zero is "date-time zero".
struct LocalTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  bool IsZero() const { return Year == 0; }
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

inline constexpr std::uint32_t kDosAgeMin = 0x0020FFFF;  // any date before 1980
inline constexpr std::uint32_t kDosAgeMax = 0xFF9FBF7E;  // any date after 2107

std::uint32_t LocalTimeToDosAge(const LocalTime& ATime);
// Date-time zero for the two limits, everything beyond them and a value that
// is no valid date.
LocalTime DosAgeToLocalTime(std::uint32_t AAge);

struct TQXPathInfo {
  std::string Path;
  std::uint64_t Size = 0;
  std::uint32_t Age = 0;
  std::uint32_t Attr = 0;
  std::uint16_t Subs = 0;

  // Fills every field from a path-information text.
  TQXPathInfo Parse(std::string_view S);
  // Fills every field from a directory-search result (name without folder).
  TQXPathInfo Assign(const SearchRec& SR);
  // Describes a local file or folder; a path that does not exist gives only
  // the path.
  TQXPathInfo Init(const std::string& APath);
  // The path-information text: Path "|" Size "," Age "," Attr ["," Subs].
  std::string Join() const;

  friend bool operator==(const TQXPathInfo&, const TQXPathInfo&) = default;
};

}  // namespace vexl
