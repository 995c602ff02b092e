/*
 * Parses a product description (a text of [section] headers, key = value lines and comments) into
 * a ProductDescription, and checks it against the installer's rules. Reader works in passes.
 * Syntax splits the lines into sections and entries, tying each entry to its KeyRule in the static
 * Rules table. Read then runs, for each section in file order, the required-key check and the
 * section's handler, which validates values and normalizes them into FOut. AcrossItems finally
 * refuses clashes between items of one kind. CheckDescribedFiles later matches the described
 * targets against the installed files, and StartingDescription writes a commented template.
 */
#include "description.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl::publish {
namespace {

// What a key of a section is and what it writes (docs/catalogue.md).
enum KeyFlags : unsigned {
  kLanguage = 1,  // takes [LANG]
  kRepeats = 2,   // may be given more than once in its section
  kRequired = 4,
  kMayBeEmpty = 8,
};
// One allowed key: its section, key and catalogue place (Names), its KeyFlags combined by bitwise
// OR, and, for required keys, the text quoted in the missing-key error.
struct KeyRule {
  DescriptionKey Names;
  unsigned Flags = 0;
  std::string_view Meaning;  // for "needs KEY (MEANING)"
  bool Is(KeyFlags f) const { return (Flags & f) != 0; }
};

// Entries point into this one static vector, so its rules are told apart by address. Its order is
// the order in which KnownKeys lists keys, Required reports the first missing key, and Captions
// writes its texts.
const std::vector<KeyRule>& Rules() {
  static const std::vector<KeyRule> rules = {
      {{"product", "name", "Description"}, kLanguage | kRequired, "the product's name in the product list"},
      {{"product", "element", "(the element's own name below Softwares)"}, 0, {}},
      {{"product", "version", "Version"}, 0, {}},
      {{"product", "publisher", "Publisher"}, 0, {}},
      {{"product", "uninstall-key", "Uninstall"}, 0, {}},
      {{"product", "install-folder", "InstallPath"}, 0, {}},
      {{"product", "start-menu-folder", "StartFolder"}, kLanguage, {}},
      {{"product", "icon", "Icon"}, 0, {}},
      {{"product", "architecture", "Architecture"}, 0, {}},
      {{"product", "allow-downgrade", "Reducel"}, 0, {}},
      {{"product", "sessions", "Sessions"}, 0, {}},
      {{"product", "scope", "(nothing yet: kept for per-user installs)"}, 0, {}},
      {{"product", "extra-file", "Files/Needs"}, kRepeats, {}},
      {{"product", "refresh-file", "Files/Exists"}, kRepeats, {}},
      {{"package", "name", "Packages/NAME, Files/Package"}, kRequired, "its element name below Packages"},
      {{"package", "folder", "(the folder of the product folder it is read from)"}, 0, {}},
      {{"package", "remote-folder", "Packages/NAME/Path"}, 0, {}},
      {{"package", "install-subfolder", "Packages/NAME/Path"}, 0, {}},
      {{"shortcut", "target", "Shortcuts/*/Link"}, kRequired, "the file below the install folder that it starts"},
      {{"shortcut", "caption", "Shortcuts/*/Caption"}, kLanguage | kRequired, "the name of its link file"},
      {{"shortcut", "desktop", "Shortcuts/*/Desktop"}, 0, {}},
      {{"shortcut", "admin", "Shortcuts/*/Admin"}, 0, {}},
      {{"registry", "root", "Registrys/*/Root"}, kRequired, "HKLM or HKCU"},
      {{"registry", "key", "Registrys/*/Path"}, kRequired, "the key below the root"},
      {{"registry", "name", "Registrys/*/Key"}, kRequired, "the value's name"},
      {{"registry", "type", "Registrys/*/Type"}, kRequired, "string or number"},
      {{"registry", "value", "Registrys/*/Value"}, kRequired | kMayBeEmpty, "the value's text or number"},
      {{"service", "name", "Services/*/Name"}, kRequired, "the service's name"},
      {{"service", "program", "Services/*/File"}, kRequired, "the program that registers the service on /INSTALL"},
      {{"captions", "language", "Captions/*[@lang]"}, 0, {}},
      {{"captions", "word-space", "Captions/*/WordSpace"}, 0, {}},
      {{"captions", "title", "Captions/*/Title"}, 0, {}},
      {{"captions", "select", "Captions/*/Select"}, 0, {}},
      {{"captions", "install-folder", "Captions/*/InstallPath"}, 0, {}},
      {{"captions", "start-menu-folder", "Captions/*/StartFolder"}, 0, {}},
      {{"captions", "progress", "Captions/*/Progress"}, 0, {}},
      {{"captions", "install", "Captions/*/Install"}, 0, {}},
      {{"captions", "update", "Captions/*/Update"}, 0, {}},
      {{"captions", "uninstall", "Captions/*/Uninstall"}, 0, {}},
      {{"captions", "cancel", "Captions/*/Cancel"}, 0, {}},
      {{"captions", "exit", "Captions/*/Exit"}, 0, {}},
      {{"captions", "succeeded", "Captions/*/Successed"}, 0, {}},
      {{"captions", "failed", "Captions/*/Failed"}, 0, {}},
      {{"captions", "skipped", "Captions/*/Overleap"}, 0, {}},
      {{"captions", "completed", "Captions/*/Completed"}, 0, {}},
      {{"captions", "setup", "Captions/*/Setup"}, 0, {}},
      {{"captions", "process-of", "Captions/*/ProcessOf"}, 0, {}},
      {{"captions", "detail", "Captions/*/Detail"}, 0, {}},
      {{"captions", "service", "Captions/*/Service"}, 0, {}},
      {{"captions", "start", "Captions/*/Start"}, 0, {}},
      {{"captions", "stop", "Captions/*/Stop"}, 0, {}},
      {{"captions", "download", "Captions/*/Download"}, 0, {}},
  };
  return rules;
}

// Section names as stored. A header is matched ignoring letter case, and the section keeps the
// name from here, so [Product] is stored as "product" and later tests compare it exactly.
constexpr std::string_view kSections[] = {"product", "package", "shortcut", "registry", "service", "captions"};

// A line of the file after its syntax: one key of one section.
struct Entry {
  // Points into Rules(); set for every entry that Syntax keeps.
  const KeyRule* Rule = nullptr;
  // Set exactly for keys with kLanguage (to 0 when no [LANG] is given); empty for all other keys.
  std::optional<std::uint16_t> Language;
  std::string Value;
  // Line number in the file, counted from 1.
  int Line = 0;
};
struct Section {
  std::string_view Name;
  int Line = 0;
  std::vector<Entry> Entries;
};

// Strips blanks and tabs only; Syntax removes a CR before this runs.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Comma-separated keys of one section in Rules order, as "name, program" for service.
std::string KnownKeys(std::string_view section) {
  std::string list;
  for (const KeyRule& k : Rules())
    if (k.Names.Section == section) list += (list.empty() ? "" : ", ") + std::string(k.Names.Key);
  return list;
}

// All section names in brackets: "[product], [package], ...".
std::string KnownSections() {
  std::string list;
  for (std::string_view s : kSections) list += (list.empty() ? "[" : ", [") + std::string(s) + "]";
  return list;
}

// The key with its language: name with Language 1031 gives "name[1031]". Language 0 or none gives
// plain "name", the form written without [LANG].
std::string KeyText(const Entry& e) {
  return std::string(e.Rule->Names.Key) + (e.Language.value_or(0) != 0 ? "[" + std::to_string(*e.Language) + "]" : "");
}

// Sign characters are refused on their own, and values above 65535 by the range test, so "70000"
// and "+5" both fail; "1031" gives 1031.
bool ParseLanguage(std::string_view text, std::uint16_t& language) {
  std::uint32_t n = 0;
  if (!ParseUInt32(text, n) || n > 0xFFFF || text.find_first_of("+-") != std::string_view::npos) return false;
  language = std::uint16_t(n);
  return true;
}

// "yes"/"no" and their usual spellings; none for anything else.
std::optional<bool> ParseBoolean(std::string_view text) {
  // Compared through SameText, so "YES" and "True" count as well.
  for (const char* yes : {"yes", "true", "1"})
    if (SameText(text, yes)) return true;
  for (const char* no : {"no", "false", "0"})
    if (SameText(text, no)) return false;
  return std::nullopt;
}

// Takes the part before the first dot, drops its trailing blanks and compares it with Windows'
// reserved device names. "con .txt" gives "CON" and is refused; "COM1" and "LPT9" are refused,
// while "COM0" and the five-character "COM10" are not.
bool IsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = UpperAscii(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Why a name cannot be one file's or folder's name in a Windows folder, or
// empty: the installer's rule for listed names (engine::CheckListingName),
// which refuses "%" as well (withPercent), and the characters Windows
// refuses in any name.
std::string FileNameProblem(std::string_view name, bool withPercent = true) {
  // The checks run in this order, and the first problem found is returned; an empty result means
  // the name passes. The parts of a relative path are passed with withPercent false, so "%" is
  // allowed there.
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a folder";
  if (name.back() == '.' || name.back() == ' ') return "it ends in a dot or blank, which Windows drops";
  for (const char c : name) {
    if (c == '\\' || c == '/') return "it holds a folder separator";
    if (c == ':') return "it holds a drive or stream mark";
    if (c == '*' || c == '?') return "it holds a wildcard";
    if (c == '|') return "it holds \"|\"";
    if (c == '%' && withPercent) return "it holds \"%\", which would expand an environment variable";
    if (c == '<' || c == '>' || c == '"') return std::string("it holds \"") + c + "\", which Windows refuses in a name";
    // Only bytes below 0x20 count; UTF-8 bytes of other scripts are 0x80 and up and pass.
    if (static_cast<unsigned char>(c) < 0x20) return "it holds a control character";
  }
  // Checked after every character, so a name with both faults reports the character.
  if (IsDeviceName(name)) return "it is a device name of Windows";
  return {};
}

// Why a path below a folder (parts separated by "\") is none, or empty;
// "%" stands as it is in these paths.
std::string RelativePathProblem(std::string_view path) {
  // A trailing "\" makes an empty last part and is refused, which is why RelativePath strips a
  // folder's final separators first. "bin\app.exe" passes; "\bin" and "C:x" are refused before
  // splitting; "a\..\b" fails at its "..", and "a\\b" at its empty part.
  if (path.empty()) return "it is empty";
  if (path.front() == '\\') return "it starts with \"\\\": give it below the folder";
  if (path.size() > 1 && path[1] == ':') return "it names a drive: give it below the folder";
  for (std::string_view part : SplitText(path, '\\')) {
    if (part.empty()) return "it holds an empty folder name (\"\\\\\")";
    if (part == "..") return "it climbs out of its folder through \"..\"";
    if (part == ".") return "it holds \".\" as a folder name";
    if (const std::string why = FileNameProblem(part, false); !why.empty())
      return "\"" + std::string(part) + "\": " + why;
  }
  return {};
}

// "1.2.0" and "7" pass; "", ".1", "1.", "1..2" and "1.a" fail. Only digits and single dots between
// them are allowed.
bool IsVersionText(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string_view::npos) return false;
  return v.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Tab is let through because Syntax trims tabs only at the ends of a line, so a tab may stand
// inside a value.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

// Reads one description. FText is a view, so the text must outlive the Reader, and Read moves FOut
// out, so each Reader is read only once.
class Reader {
 public:
  Reader(std::string_view text, const std::string& file) : FText(text) { FOut.File = file; }

  Expected<ProductDescription> Read() {
    // Every error of form is reported before any value is judged. The product check then names the
    // file alone, since a missing section has no line.
    if (Error e = Syntax(); !e.ok()) return e;
    const Section* product = nullptr;
    for (const Section& s : FSections)
      if (s.Name == "product") product = &s;
    if (!product) return Fail(0, "no [product] section: it names the product (name = ...)");
    // Sections run in file order, and each is first checked for its required keys, so the handlers
    // can rely on those entries existing. The first failing section in the file stops the read.
    for (const Section& s : FSections) {
      if (Error e = Required(s); !e.ok()) return e;
      Error e = s.Name == "product"    ? Product(s)
                : s.Name == "package"  ? Package(s)
                : s.Name == "shortcut" ? Shortcut(s)
                : s.Name == "registry" ? Registry(s)
                : s.Name == "service"  ? Service(s)
                                       : Captions(s);
      if (!e.ok()) return e;
    }
    // Clashes between items can only be found once every section has been handled.
    if (Error e = AcrossItems(); !e.ok()) return e;
    return std::move(FOut);
  }

 private:
  // A line of 0 or below gives the file name alone; otherwise Where adds ":LINE".
  Error Fail(int line, const std::string& why) const {
    return Error::Fail((line > 0 ? FOut.Where(line) : FOut.File) + ": " + why);
  }

  // Lines into sections and entries: every error of form is found here.
  Error Syntax() {
    std::string_view text = FText;
    // A UTF-8 byte-order mark is skipped; it does not change the line numbers.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int number = 0;
    // The loop runs while from <= size, so a last line without "\n" is read. A text ending in "\n"
    // yields one more empty line, which is skipped as blank.
    for (std::size_t from = 0; from <= text.size();) {
      std::size_t end = text.find('\n', from);
      if (end == std::string_view::npos) end = text.size();
      std::string_view raw = text.substr(from, end - from);
      from = end + 1;
      ++number;
      // CR LF line ends leave a CR, which is removed before the UTF-8 and trim steps.
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (!IsValidUtf8(raw)) return Fail(number, "the line is not UTF-8 text");
      const std::string line = Trim(raw);
      // Comments are whole lines only: a "#" after a value stays part of the value.
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '[') {
        if (line.back() != ']') return Fail(number, "a section header is [NAME], not " + line);
        const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
        const auto known = std::find_if(std::begin(kSections), std::end(kSections),
                                        [&](std::string_view s) { return SameText(s, name); });
        if (known == std::end(kSections))
          return Fail(number, "unknown section [" + name + "] (known: " + KnownSections() + ")");
        // Only [product] must be unique; other sections repeat, one item each.
        if (*known == "product")
          for (const Section& s : FSections)
            if (s.Name == "product")
              return Fail(number, "[product] is given twice (first at line " + std::to_string(s.Line) + ")");
        // Stores *known, the name from kSections, not the header's spelling.
        FSections.push_back({*known, number, {}});
        continue;
      }
      // The line is split at the first "=", so the value may hold more: "value = a=b" gives key
      // "value" and value "a=b".
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos)
        return Fail(number, "\"" + Printable(line) + "\" is no \"key = value\", [section] or comment");
      if (FSections.empty()) return Fail(number, "a key before any section: the file starts with [product]");
      // An entry belongs to the last header read.
      Section& section = FSections.back();
      std::string key = Trim(std::string_view(line).substr(0, eq));
      Entry entry;
      entry.Line = number;
      entry.Value = Trim(std::string_view(line).substr(eq + 1));
      // A key of the form name[1031] gives key "name" and Language 1031; "name[1031" lacks its
      // closing bracket and fails.
      if (const std::size_t open = key.find('['); open != std::string::npos) {
        std::uint16_t language = 0;
        if (key.back() != ']' ||
            !ParseLanguage(Trim(std::string_view(key).substr(open + 1, key.size() - open - 2)), language))
          return Fail(number, "\"" + key +
                                  "\": a language is a decimal Windows language identifier in [ ], as "
                                  "name[1031] for German (0 to 65535)");
        entry.Language = language;
        key = Trim(std::string_view(key).substr(0, open));
      }
      // Keys match ignoring letter case, and only within the entry's own section.
      for (const KeyRule& rule : Rules())
        if (rule.Names.Section == section.Name && SameText(rule.Names.Key, key)) entry.Rule = &rule;
      if (!entry.Rule)
        return Fail(number, "unknown key \"" + key + "\" in [" + std::string(section.Name) +
                                "] (known: " + KnownKeys(section.Name) + ")");
      // A [LANG] on a key that has one text for all languages, as version[1031], is refused.
      if (entry.Language && !entry.Rule->Is(kLanguage))
        return Fail(number, std::string(entry.Rule->Names.Key) + " is one text for every language: it takes no [" +
                                std::to_string(*entry.Language) + "]");
      // A language key without [LANG] gets language 0. So "name" given twice is a duplicate, while
      // "name" and "name[1031]" are not.
      if (entry.Rule->Is(kLanguage) && !entry.Language) entry.Language = 0;
      // Repeating keys such as extra-file skip this check; any other duplicate is reported with
      // the line of its first occurrence.
      if (!entry.Rule->Is(kRepeats))
        for (const Entry& before : section.Entries)
          if (before.Rule == entry.Rule && before.Language == entry.Language)
            return Fail(number, KeyText(entry) + " is given twice in this [" + std::string(section.Name) +
                                    "] (first at line " + std::to_string(before.Line) + ")");
      if (HasControl(entry.Value)) return Fail(number, KeyText(entry) + " holds a control character");
      // Only registry's value may be empty; it is the sole kMayBeEmpty key.
      if (entry.Value.empty() && !entry.Rule->Is(kMayBeEmpty)) return Fail(number, KeyText(entry) + " has no value");
      section.Entries.push_back(std::move(entry));
    }
    return Error::Ok();
  }

  // Goes through Rules in order and reports the first required key missing from the section, at
  // the header's line. For a language key only the language-0 entry counts: a section with only
  // name[1031] fails, and the error then asks for the text without [LANG].
  Error Required(const Section& s) const {
    for (const KeyRule& rule : Rules()) {
      if (rule.Names.Section != s.Name || !rule.Is(kRequired)) continue;
      const bool given = std::any_of(s.Entries.begin(), s.Entries.end(), [&](const Entry& e) {
        return e.Rule == &rule && (!rule.Is(kLanguage) || *e.Language == 0);
      });
      if (given) continue;
      const bool otherLanguages =
          std::any_of(s.Entries.begin(), s.Entries.end(), [&](const Entry& e) { return e.Rule == &rule; });
      return Fail(s.Line, "[" + std::string(s.Name) + "] needs " + std::string(rule.Names.Key) + " (" +
                              std::string(rule.Meaning) + ")" +
                              (otherLanguages ? ": a text for every other language, without [LANG]" : ""));
    }
    return Error::Ok();
  }

  // Value and line as one DescribedText, the form in which the handlers store values.
  static DescribedText Text(const Entry& e) { return {e.Value, e.Line}; }

  // A path below a folder, with "\" between its parts; a folder's final
  // "\" goes.
  Error RelativePath(const Entry& e, DescribedText& out, const std::string& what, const std::string& below,
                     bool folder = false) const {
    // Slashes become "\". For a folder the trailing separators go while more than one character is
    // left, so "bin/tools/" becomes "bin\tools", while a lone "\" is left to be refused as a
    // rooted path.
    std::string path = e.Value;
    std::replace(path.begin(), path.end(), '/', '\\');
    while (folder && path.size() > 1 && path.back() == '\\') path.pop_back();
    if (const std::string why = RelativePathProblem(path); !why.empty())
      return Fail(e.Line, what + " \"" + e.Value + "\" is no path below " + below + ": " + why);
    out = {path, e.Line};
    return Error::Ok();
  }

  // Checks and normalizes each product key into FOut. Syntax has already refused duplicates, so no
  // entry overwrites another.
  Error Product(const Section& s) {
    ProductDescription& d = FOut;
    for (const Entry& e : s.Entries) {
      const std::string_view key = e.Rule->Names.Key;
      if (key == "name") {
        // Language is set for every language key, so the dereference holds; the names are kept per
        // language.
        d.Name[*e.Language] = Text(e);
      } else if (key == "element") {
        if (!IsElementName(e.Value))
          return Fail(e.Line, "the element name \"" + e.Value +
                                  "\" is no element name: ASCII letters, digits, "
                                  "\"_\", \"-\" and \".\", not starting with a digit, \"-\", \".\" or \"xml\"");
        d.Element = e.Value;
        d.ElementLine = e.Line;
      } else if (key == "version") {
        if (!IsVersionText(e.Value))
          return Fail(e.Line, "the version \"" + e.Value +
                                  "\" is not numbers separated by \".\" (as 1.2.0): the "
                                  "installer compares versions part by part as numbers");
        d.Version = Text(e);
      } else if (key == "publisher") {
        d.Publisher = Text(e);
      } else if (key == "uninstall-key") {
        if (e.Value.find_first_of("\\/") != std::string::npos || e.Value == "." || e.Value == "..")
          return Fail(e.Line, "the uninstall key \"" + e.Value +
                                  "\" is no single key name below Windows' "
                                  "Uninstall key (no \"\\\" or \"/\", not \".\" or \"..\")");
        d.UninstallKey = Text(e);
      } else if (key == "install-folder") {
        if (Error err = InstallFolder(e); !err.ok()) return err;
      } else if (key == "start-menu-folder") {
        DescribedText folder;
        if (Error err = RelativePath(e, folder, "the Start-menu folder", "the Start menu's Programs folder", true);
            !err.ok())
          return err;
        d.StartMenuFolder[*e.Language] = folder;
      } else if (key == "icon") {
        if (Error err = Icon(e); !err.ok()) return err;
      } else if (key == "architecture") {
        // Normalized to "x86" or "x64": "Win64" and any letter case of x64 both map to "x64".
        if (SameText(e.Value, "x86"))
          d.Architecture = {"x86", e.Line};
        else if (SameText(e.Value, "x64") || SameText(e.Value, "Win64"))
          d.Architecture = {"x64", e.Line};
        else
          return Fail(e.Line, "the architecture \"" + e.Value +
                                  "\" is neither x86 nor x64: the installer knows "
                                  "64-bit products by x64 and shows any other word only in the product list");
      } else if (key == "allow-downgrade") {
        const std::optional<bool> yes = ParseBoolean(e.Value);
        if (!yes) return Fail(e.Line, "allow-downgrade is yes or no, not \"" + e.Value + "\"");
        // Stored as "yes" or "no" whatever spelling was given, so "TRUE" becomes "yes".
        d.AllowDowngrade = {*yes ? "yes" : "no", e.Line};
      } else if (key == "sessions") {
        std::uint32_t n = 0;
        // Digits only, then 1 to 16. The number is written back in decimal, so "04" is stored as
        // "4".
        if (e.Value.find_first_not_of("0123456789") != std::string::npos || !ParseUInt32(e.Value, n) || n < 1 || n > 16)
          return Fail(e.Line,
                      "sessions is a whole number from 1 to 16 (the downloads the installer runs at once), "
                      "not \"" +
                          e.Value + "\"");
        d.Sessions = {std::to_string(n), e.Line};
      } else if (key == "scope") {
        if (SameText(e.Value, "user"))
          return Fail(e.Line, "scope user: the installer installs for the whole machine only so far (scope = machine)");
        if (!SameText(e.Value, "machine"))
          return Fail(e.Line, "the scope \"" + e.Value +
                                  "\" is unknown: the installer knows machine (for every user "
                                  "of the computer)");
        d.Scope = {"machine", e.Line};
      } else if (key == "extra-file" || key == "refresh-file") {
        // Only the remote part is checked here; the text is kept as given, local folder included.
        if (Error err = FileEntry(e); !err.ok()) return err;
        (key == "extra-file" ? d.ExtraFiles : d.RefreshFiles).push_back(Text(e));
      }
    }
    // Any language variant needs the language-0 folder. When that folder is missing, the loop
    // fails at the first entry and reports that entry's line; it does nothing when no folder is
    // given.
    for (const auto& [language, folder] : d.StartMenuFolder)
      if (!d.StartMenuFolder.count(0))
        return Fail(folder.Line, "start-menu-folder[" + std::to_string(language) +
                                     "] needs start-menu-folder for every other language, without [LANG]");
    // Without element =, the name's language-0 text gives the element name. Required ran before
    // this handler, so that entry exists and at() finds it. ElementDerived marks the element name
    // as made rather than given.
    if (d.Element.empty()) {
      const DescribedText& name = d.Name.at(0);
      d.Element = ElementNameOf(name.Text);
      d.ElementLine = name.Line;
      d.ElementDerived = true;
      if (d.Element.empty())
        return Fail(name.Line, "the name \"" + name.Text +
                                   "\" makes no element name (it holds no ASCII letter or "
                                   "digit): give the catalogue's element name with element = (as element = MyProduct)");
    }
    return Error::Ok();
  }

  // Three forms pass: "%ProgramPath%\Maker\App", a drive path "D:\Apps\App", and a relative
  // "Maker\App". Only the part after %ProgramPath% or the drive letter is checked, with its outer
  // separators stripped. The stored folder is the whole value with "/" turned into "\", so
  // "D:/Apps/App" is stored as "D:\Apps\App" and only its rest "Apps\App" is checked.
  Error InstallFolder(const Entry& e) {
    static constexpr std::string_view kProgramPath = "%ProgramPath%";
    std::string folder = e.Value;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    std::string rest = folder;
    // A drive path needs a letter, ":" and "\". So "D:Apps" is neither form; it is checked whole
    // as a relative path, where its ":" makes it fail.
    if (StartsWithText(rest, kProgramPath))
      rest.erase(0, kProgramPath.size());
    else if (rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\' && std::isalpha(static_cast<unsigned char>(rest[0])))
      rest.erase(0, 2);
    else if (!rest.empty() && rest.front() == '\\')
      return Fail(e.Line, "the install folder \"" + e.Value +
                              "\" is neither below Program Files (Maker\\App), "
                              "%ProgramPath%\\... nor a full path with its drive (D:\\Apps\\App)");
    while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    if (rest.find('%') != std::string::npos)
      return Fail(e.Line, "the install folder \"" + e.Value +
                              "\" holds \"%\": the installer replaces only "
                              "%ProgramPath% (the Program Files folder) at its start");
    // An empty rest, as in "%ProgramPath%" or "D:\" alone, is accepted.
    if (!rest.empty())
      if (const std::string why = RelativePathProblem(rest); !why.empty())
        return Fail(e.Line, "the install folder \"" + e.Value + "\" cannot be a folder: " + why);
    FOut.InstallFolder = {folder, e.Line};
    return Error::Ok();
  }

  Error Icon(const Entry& e) {
    // "bin\app.exe" or "bin\app.exe,1": the icon's index in the file.
    std::string path = e.Value, index;
    // Split at the last comma: "bin\app.exe, 01" gives path "bin\app.exe" and index ",1", the
    // number written back in decimal; "app.exe,x" fails.
    if (const std::size_t comma = path.rfind(','); comma != std::string::npos) {
      std::int32_t n = 0;
      if (!ParseInt32(Trim(std::string_view(path).substr(comma + 1)), n))
        return Fail(e.Line, "the icon \"" + e.Value + "\" is FILE or FILE,INDEX (a whole number after the comma)");
      index = "," + std::to_string(n);
      path = Trim(std::string_view(path).substr(0, comma));
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    if (const std::string why = RelativePathProblem(path); !why.empty())
      return Fail(e.Line, "the icon \"" + e.Value + "\" is no file below the install folder: " + why);
    FOut.Icon = {path + index, e.Line};
    return Error::Ok();
  }

  // "REMOTE-PATH[|LOCAL-FOLDER]", an entry of the installer's file list.
  Error FileEntry(const Entry& e) const {
    const std::string what = std::string(e.Rule->Names.Key) + " \"" + e.Value + "\"";
    // "Shared\Runtime\runtime.dll|bin" passes. "a;b" fails here, "x|y|z" fails at its second bar,
    // and "Shared\" or "C:" fail because the remote part ends in a separator. The local folder
    // after the bar is not checked.
    if (e.Value.find(';') != std::string::npos)
      return Fail(e.Line, what + " holds \";\", which separates the entries of the list: give one a line");
    const std::size_t bar = e.Value.find('|');
    if (bar != std::string::npos && e.Value.find('|', bar + 1) != std::string::npos)
      return Fail(e.Line, what + " holds \"|\" twice: an entry is REMOTE-PATH or REMOTE-PATH|LOCAL-FOLDER");
    const std::string remote = e.Value.substr(0, bar);
    // The last "\" or ":" marks where the file name or mask starts; with neither, cut is npos,
    // which never equals size - 1.
    const std::size_t cut = remote.find_last_of("\\:");
    if (remote.empty() || cut == remote.size() - 1)
      return Fail(e.Line, what + " names no remote file (REMOTE-PATH ends in a file name or a mask)");
    return Error::Ok();
  }

  // Fills one DescribedPackage per [package]. Required guarantees the name, and the folder
  // defaults to the name below.
  Error Package(const Section& s) {
    DescribedPackage p;
    p.Line = s.Line;
    for (const Entry& e : s.Entries) {
      const std::string_view key = e.Rule->Names.Key;
      if (key == "name") {
        if (!IsElementName(e.Value))
          return Fail(e.Line, "the package name \"" + e.Value +
                                  "\" is no element name: ASCII letters, digits, "
                                  "\"_\", \"-\" and \".\", not starting with a digit, \"-\", \".\" or \"xml\"");
        p.Name = Text(e);
      } else if (key == "folder") {
        if (Error err = RelativePath(e, p.Folder, "the package folder", "the product folder", true); !err.ok())
          return err;
      } else if (key == "remote-folder") {
        std::string folder = e.Value;
        std::replace(folder.begin(), folder.end(), '/', '\\');
        // A remote folder always gets a final "\": "Products/Main" becomes "Products\Main\". The
        // value is never empty, so back() holds.
        if (folder.back() != '\\') folder += '\\';
        if (folder.find_first_of(";|") != std::string::npos)
          return Fail(e.Line, "the remote folder \"" + e.Value +
                                  "\" holds \";\" or \"|\", which separate the "
                                  "catalogue's lists");
        p.RemoteFolder = {folder, e.Line};
      } else if (key == "install-subfolder") {
        if (Error err = RelativePath(e, p.InstallSubfolder, "the install subfolder", "the install folder", true);
            !err.ok())
          return err;
        // RelativePath does not refuse ";", which the catalogue's lists would split on.
        if (p.InstallSubfolder.Text.find(';') != std::string::npos)
          return Fail(e.Line, "the install subfolder \"" + e.Value +
                                  "\" holds \";\", which separates the "
                                  "catalogue's lists");
      }
    }
    if (!p.Folder.Given()) p.Folder = {p.Name.Text, 0};
    FOut.Packages.push_back(std::move(p));
    return Error::Ok();
  }

  Error Shortcut(const Section& s) {
    DescribedShortcut c;
    c.Line = s.Line;
    // Target and flags may come in any order, so the admin rule is checked after the loop, using
    // the line kept here.
    int adminLine = 0;
    for (const Entry& e : s.Entries) {
      const std::string_view key = e.Rule->Names.Key;
      if (key == "target") {
        if (Error err = RelativePath(e, c.Target, "the shortcut's target", "the install folder"); !err.ok()) return err;
        if (c.Target.Text.find('%') != std::string::npos)
          return Fail(e.Line, "the shortcut's target \"" + e.Value +
                                  "\" holds \"%\": the installer takes the "
                                  "target as it stands, below the install folder");
      } else if (key == "caption") {
        // The caption names the link file in the Start-menu folder and on
        // the desktop.
        if (const std::string why = FileNameProblem(e.Value + ".lnk"); !why.empty())
          return Fail(e.Line, "the shortcut caption \"" + e.Value + "\" cannot name a link file: " + why);
        // The caption was checked above with ".lnk" appended, so "CON" fails as "CON.lnk", and "%"
        // is refused because withPercent is on.
        c.Caption[*e.Language] = Text(e);
      } else {
        // Every other shortcut key is desktop or admin, both yes or no.
        const std::optional<bool> yes = ParseBoolean(e.Value);
        if (!yes) return Fail(e.Line, std::string(key) + " is yes or no, not \"" + e.Value + "\"");
        (key == "desktop" ? c.Desktop : c.Admin) = *yes;
        if (key == "admin") adminLine = e.Line;
      }
    }
    // With admin left at its default of false this passes. An admin shortcut needs a target ending
    // in ".exe".
    if (c.Admin && !EndsWithText(c.Target.Text, ".exe"))
      return Fail(adminLine,
                  "admin = yes marks a program to run as administrator, and the installer marks only "
                  ".exe files: the target " +
                      c.Target.Text + " is none");
    FOut.Shortcuts.push_back(std::move(c));
    return Error::Ok();
  }

  Error Registry(const Section& s) {
    DescribedRegistryValue r;
    r.Line = s.Line;
    // The value is kept as a pointer because type may follow it in the section. Required ran
    // first, so the value entry exists once the loop ends.
    const Entry* value = nullptr;
    for (const Entry& e : s.Entries) {
      const std::string_view key = e.Rule->Names.Key;
      if (key == "root") {
        if (SameText(e.Value, "HKLM") || SameText(e.Value, "HKEY_LOCAL_MACHINE"))
          r.Root = {"HKLM", e.Line};
        else if (SameText(e.Value, "HKCU") || SameText(e.Value, "HKEY_CURRENT_USER"))
          r.Root = {"HKCU", e.Line};
        else
          return Fail(e.Line, "the registry root \"" + e.Value +
                                  "\" is neither HKLM nor HKCU: the installer "
                                  "writes values below these two only");
      } else if (key == "key") {
        // Outer separators are stripped: "\Software\Maker\" becomes "Software\Maker". An empty
        // name inside the key is refused next.
        std::string path = e.Value;
        while (!path.empty() && path.front() == '\\') path.erase(0, 1);
        while (!path.empty() && path.back() == '\\') path.pop_back();
        if (path.empty()) return Fail(e.Line, "the registry key \"" + e.Value + "\" names no key below the root");
        if (path.find("\\\\") != std::string::npos)
          return Fail(e.Line, "the registry key \"" + e.Value + "\" holds an empty key name (\"\\\\\")");
        r.Key = {path, e.Line};
      } else if (key == "name") {
        r.Name = Text(e);
      } else if (key == "type") {
        // Normalized to the registry type names: "string" becomes "REG_SZ", and "number" becomes
        // "REG_DWORD".
        if (SameText(e.Value, "string") || SameText(e.Value, "REG_SZ"))
          r.Type = {"REG_SZ", e.Line};
        else if (SameText(e.Value, "number") || SameText(e.Value, "REG_DWORD"))
          r.Type = {"REG_DWORD", e.Line};
        else
          return Fail(e.Line, "the registry type \"" + e.Value +
                                  "\" is neither string (REG_SZ) nor number "
                                  "(REG_DWORD): the installer writes these two only");
      } else if (key == "value") {
        value = &e;
      }
    }
    // Worked values: "4294967295" is stored as "-1", and "3000000000" as "-1294967296". "-1" and
    // "1e3" fail the digit test.
    if (r.Type.Text == "REG_DWORD") {
      std::uint32_t n = 0;
      if (value->Value.find_first_not_of("0123456789") != std::string::npos || !ParseUInt32(value->Value, n))
        return Fail(value->Line, "a number value is a whole number from 0 to 4294967295, not \"" + value->Value + "\"");
      // The installer parses a signed 32-bit number and writes its bits.
      r.Value = {std::to_string(std::int32_t(n)), value->Line};
    } else {
      // A string value is kept as written, and it may be empty.
      r.Value = Text(*value);
    }
    FOut.Registry.push_back(std::move(r));
    return Error::Ok();
  }

  // name and program are both required, so every service has both once the loop ends.
  Error Service(const Section& s) {
    DescribedService v;
    v.Line = s.Line;
    for (const Entry& e : s.Entries) {
      if (e.Rule->Names.Key == "name") {
        // The 256 limit counts bytes of the UTF-8 text.
        if (e.Value.find_first_of("\\/") != std::string::npos || e.Value.size() > 256)
          return Fail(e.Line, "the service name \"" + e.Value +
                                  "\" is no single service name (no \"\\\" or \"/\", "
                                  "at most 256 characters)");
        v.Name = Text(e);
      } else {
        std::string program = e.Value;
        std::replace(program.begin(), program.end(), '/', '\\');
        // Rooted, or starting with an environment variable: taken as it is.
        const bool rooted = program.front() == '%' || (program.size() > 2 && program[1] == ':' && program[2] == '\\');
        if (!rooted)
          if (Error err = RelativePath(e, v.Program, "the service program", "the install folder"); !err.ok())
            return err;
        // Stored in either case as the value with "/" turned into "\"; for a relative program,
        // RelativePath serves only as a check here.
        v.Program = {program, e.Line};
      }
    }
    FOut.Services.push_back(std::move(v));
    return Error::Ok();
  }

  Error Captions(const Section& s) {
    DescribedCaptions c;
    c.Line = s.Line;
    // language and word-space set fields of their own; every other key is a text, gathered below.
    for (const Entry& e : s.Entries) {
      const std::string_view key = e.Rule->Names.Key;
      if (key == "language") {
        if (!ParseLanguage(e.Value, c.Language))
          return Fail(e.Line, "the language \"" + e.Value +
                                  "\" is no decimal Windows language identifier (0 to "
                                  "65535; 0 for every language without captions of its own)");
      } else if (key == "word-space") {
        const std::optional<bool> yes = ParseBoolean(e.Value);
        if (!yes) return Fail(e.Line, "word-space is yes or no, not \"" + e.Value + "\"");
        c.WordSpace = *yes;
      }
    }
    // The texts in the order of the keys.
    for (const KeyRule& rule : Rules()) {
      if (rule.Names.Section != "captions" || rule.Names.Key == "language" || rule.Names.Key == "word-space") continue;
      for (const Entry& e : s.Entries)
        if (e.Rule == &rule)  // the catalogue's key after "Captions/*/"
          c.Texts.push_back({std::string(rule.Names.Catalogue.substr(rule.Names.Catalogue.rfind('/') + 1)), e.Value});
    }
    // Compared with the sections already read, so of two sections for one language, the later one
    // is refused.
    for (const DescribedCaptions& before : FOut.Captions)
      if (before.Language == c.Language)
        return Fail(s.Line, "the captions of language " + std::to_string(c.Language) +
                                " are given twice (first at "
                                "line " +
                                std::to_string(before.Line) + ")");
    FOut.Captions.push_back(std::move(c));
    return Error::Ok();
  }

  // What two items of one kind may not share.
  Error AcrossItems() const {
    const ProductDescription& d = FOut;
    // Each pair is checked once, with k before i, and the error stands at the later item and gives
    // the earlier one's line. Package names compare exactly; the other kinds ignore letter case.
    for (std::size_t i = 0; i < d.Packages.size(); ++i)
      for (std::size_t k = 0; k < i; ++k)
        if (d.Packages[k].Name.Text == d.Packages[i].Name.Text)
          return Fail(d.Packages[i].Name.Line, "the package " + d.Packages[i].Name.Text +
                                                   " is named twice (first at "
                                                   "line " +
                                                   std::to_string(d.Packages[k].Name.Line) + ")");
    // Captions clash only within one language: "App" and "app" both in language 0 collide, while
    // "App" in 0 and in 1031 do not.
    for (std::size_t i = 0; i < d.Shortcuts.size(); ++i)
      for (std::size_t k = 0; k < i; ++k)
        for (const auto& [language, caption] : d.Shortcuts[i].Caption)
          if (const auto other = d.Shortcuts[k].Caption.find(language);
              other != d.Shortcuts[k].Caption.end() && SameText(other->second.Text, caption.Text))
            return Fail(caption.Line, "the shortcut caption \"" + caption.Text + "\" is also the shortcut's at line " +
                                          std::to_string(other->second.Line) +
                                          ": one link file would replace the other");
    // Two values clash when the root matches exactly and both key and name match ignoring case.
    for (std::size_t i = 0; i < d.Registry.size(); ++i)
      for (std::size_t k = 0; k < i; ++k) {
        const DescribedRegistryValue &a = d.Registry[k], &b = d.Registry[i];
        if (a.Root.Text == b.Root.Text && SameText(a.Key.Text, b.Key.Text) && SameText(a.Name.Text, b.Name.Text))
          return Fail(b.Line, "the registry value " + b.Root.Text + "\\" + b.Key.Text + " " + b.Name.Text +
                                  " is also the one at line " + std::to_string(a.Line));
      }
    for (std::size_t i = 0; i < d.Services.size(); ++i)
      for (std::size_t k = 0; k < i; ++k)
        if (SameText(d.Services[k].Name.Text, d.Services[i].Name.Text))
          return Fail(d.Services[i].Name.Line, "the service " + d.Services[i].Name.Text +
                                                   " is named twice (first at "
                                                   "line " +
                                                   std::to_string(d.Services[k].Name.Line) + ")");
    return Error::Ok();
  }

  // A view of the text given to ParseDescription, which stays alive for the Reader's whole life.
  std::string_view FText;
  std::vector<Section> FSections;
  ProductDescription FOut;
};

// The upper-case path and whether it holds a mask in its last part.
struct PlacedName {
  std::string Folder, Name;  // upper case; Folder ends with "\" or is empty
};
// "bin\*.dll" gives Folder "BIN\" and Name "*.DLL"; "app.exe" gives Folder "" and Name "APP.EXE".
PlacedName SplitPlaced(const std::string& path) {
  const std::size_t cut = path.rfind('\\');
  const std::string upper = UpperAscii(path);
  return cut == std::string::npos ? PlacedName{{}, upper} : PlacedName{upper.substr(0, cut + 1), upper.substr(cut + 1)};
}

}  // namespace

// File and line joined by ":", as "FILE:12".
std::string ProductDescription::Where(int line) const { return File + ":" + std::to_string(line); }

// The Reader is a temporary, so the text need only live for this call.
Expected<ProductDescription> ParseDescription(std::string_view text, const std::string& file) {
  return Reader(text, file).Read();
}

// Copied once from Rules, in its order.
const std::vector<DescriptionKey>& DescriptionKeys() {
  static const std::vector<DescriptionKey> keys = [] {
    std::vector<DescriptionKey> out;
    for (const KeyRule& k : Rules()) out.push_back(k.Names);
    return out;
  }();
  return keys;
}

// "My.Product-2" passes. "2Go", "-a" and ".a" do not, nor does a name starting with "xml" or one
// holding a blank.
bool IsElementName(std::string_view name) {
  if (name.empty()) return false;
  const char first = name[0];
  if ((first >= '0' && first <= '9') || first == '-' || first == '.') return false;
  if (StartsWithText(name, "xml")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// A valid name comes back unchanged. Otherwise characters other than letters, digits, "_", "-" and
// "." are dropped, and a "_" is put first when the rest still fails. "My Product!" gives
// "MyProduct", "2 Go" gives "_2Go", and "***" gives "" because it has no letter or digit.
std::string ElementNameOf(std::string_view name) {
  if (IsElementName(name)) return std::string(name);
  std::string out;
  bool letterOrDigit = false;
  for (const char c : name) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '_' || c == '-' || c == '.') out += c;
    letterOrDigit = letterOrDigit || alnum;
  }
  if (!letterOrDigit) return {};
  if (!IsElementName(out)) out = "_" + out;
  return out;
}

// "bin" and "app.exe" give "bin\app.exe"; an empty subfolder gives the relative path alone.
std::string InstalledPath(const std::string& installSubfolder, const std::string& relative) {
  return installSubfolder.empty() ? relative : installSubfolder + "\\" + relative;
}

// Comparisons ignore ASCII letter case, as every path is upper-cased before the set and mask
// lookups. installed lists the paths below the install folder that the packages place. Shortcut
// targets, the icon file and relative service programs must be among them, or among the files
// placed by extra-file and refresh-file entries.
Error CheckDescribedFiles(const ProductDescription& d, const std::vector<std::string>& installed) {
  std::set<std::string> placed;
  for (const std::string& path : installed) placed.insert(UpperAscii(path));
  // The entries of extra-file and refresh-file place a file too, in the
  // install folder when their local folder names no root of its own.
  std::vector<PlacedName> masks;
  for (const std::vector<DescribedText>* list : {&d.ExtraFiles, &d.RefreshFiles})
    for (const DescribedText& entry : *list) {
      const std::size_t bar = entry.Text.find('|');
      const std::string remote = entry.Text.substr(0, bar);
      std::string local = bar == std::string::npos ? std::string() : entry.Text.substr(bar + 1);
      // Entries whose local folder holds "%", a drive or a leading "\" land outside the install
      // folder and are skipped.
      if (local.find('%') != std::string::npos || (local.size() > 1 && local[1] == ':') ||
          (!local.empty() && local.front() == '\\'))
        continue;
      if (!local.empty() && local.back() != '\\') local += '\\';
      // The remote file name follows the last "\" or ":". With neither, find_last_of gives npos,
      // and npos + 1 wraps to 0, taking the whole remote path. "Shared\Runtime\runtime.dll|bin"
      // places "bin\runtime.dll"; without a local folder, "x\a.dll" places "a.dll".
      const std::string path = local + remote.substr(remote.find_last_of("\\:") + 1);
      // A name with "*" or "?" is a mask: "Shared\Fonts\*.ttf|fonts" covers each "FONTS\" file
      // that MatchesMask accepts for "*.TTF".
      if (path.find_first_of("*?") != std::string::npos)
        masks.push_back(SplitPlaced(path));
      else
        placed.insert(UpperAscii(path));
    }
  // The exact path is tried first, then a mask in the same folder. Because the folders must be
  // equal, a mask never reaches into subfolders.
  const auto places = [&](const std::string& path) {
    if (placed.count(UpperAscii(path))) return true;
    const PlacedName wanted = SplitPlaced(path);
    return std::any_of(masks.begin(), masks.end(), [&](const PlacedName& m) {
      return m.Folder == wanted.Folder && MatchesMask(wanted.Name, m.Name);
    });
  };
  const auto refuse = [&](const DescribedText& what, const std::string& role) {
    return Error::Fail(d.Where(what.Line) + ": " + role + " " + what.Text +
                       " is no file that the product places in "
                       "the install folder (its packages place " +
                       std::to_string(installed.size()) +
                       " files there; "
                       "the path is below the install folder, as bin\\app.exe)");
  };
  for (const DescribedShortcut& s : d.Shortcuts)
    if (!places(s.Target.Text)) return refuse(s.Target, "the shortcut's target");
  if (d.Icon.Given()) {
    const std::size_t comma = d.Icon.Text.rfind(',');
    DescribedText file = d.Icon;
    // The icon's ",N" index is cut off before the file is looked up.
    if (comma != std::string::npos) file.Text.resize(comma);
    if (!places(file.Text)) return refuse(file, "the icon");
  }
  for (const DescribedService& s : d.Services) {
    const std::string& p = s.Program.Text;
    // Programs starting with "%" or naming a drive lie outside the install folder and are not
    // looked up.
    if (p.front() == '%' || (p.size() > 1 && p[1] == ':')) continue;
    if (!places(p)) return refuse(s.Program, "the service program");
  }
  return Error::Ok();
}

std::string StartingDescription(const std::string& name, const std::string& version) {
  // A name that is no folder name leaves the folders to the maker; one
  // that makes no element name gets an element name to change.
  const bool folderName = FileNameProblem(name).empty();
  const std::string folder = folderName ? name : "Maker\\Product";
  const std::string element = ElementNameOf(name).empty() ? std::string("MyProduct") : ElementNameOf(name);
  // The element line is commented out when the name yields an element name. It is written live as
  // "element = MyProduct" when the name yields none, since such a description fails to parse
  // without element =.
  const std::string elementLine = (ElementNameOf(name).empty() ? "" : "# ") + std::string("element = ") + element;
  std::string t;
  // Appends one line and its "\n"; called with nothing, it appends an empty line.
  const auto line = [&](const std::string& text = {}) { t += text + "\n"; };
  line("# The description of a product for \"vexl publish\": what the installer shows and does");
  line("# for it. vexl publish DIR reads it from DIR (this file itself is never uploaded) and");
  line("# writes the product into the catalogue; docs/catalogue.md says what each item does.");
  line("#");
  line("# A line is \"key = value\", a [section] or a comment (\"#\" or \";\" first). The value is");
  line("# the rest of the line as it stands: \"\\\" is a plain character, nothing is quoted. A key");
  line("# with [LANG] gives the text for one Windows language, a decimal language identifier");
  line("# (1033 English (United States), 1031 German, 1036 French, 1040 Italian, 3082 Spanish,");
  line("# 1041 Japanese, 2052 Chinese (Simplified)); the key without it is the text for every");
  line("# other language.");
  line();
  line("[product]");
  line("# The name in the product list and in Windows' list of installed programs (required).");
  line("name = " + name);
  line("# name[1031] = " + name);
  line("# The product's element name in the catalogue; made from the name's ASCII letters and");
  line("# digits when not given. vexl publish --product takes either.");
  line(elementLine);
  line("# Numbers separated by \".\"; --version gives it instead when it is left out here.");
  line("version = " + version);
  line("# Shown in Windows' list of installed programs.");
  line("# publisher = Maker Ltd");
  line("# The key of the uninstall entry (default: the element name). The installed product's");
  line("# updates find it by this key: keep it from version to version.");
  line("# uninstall-key = " + element);
  line("# The install folder the window offers: below Program Files (%ProgramPath%), or a full");
  line("# path with its drive.");
  line((folderName ? "" : "# ") + std::string("install-folder = %ProgramPath%\\") + folder);
  line("# The folder of the shortcuts below the Start menu's Programs (shown with a shortcut).");
  line((folderName ? "" : "# ") + std::string("start-menu-folder = ") + folder);
  line("# start-menu-folder[1031] = " + folder);
  line("# The icon of the uninstall entry: a file below the install folder, \",N\" for its Nth icon.");
  line("# icon = app.exe");
  line("# x64: a 64-bit product (offered on 64-bit Windows only); x86 (the default when left out).");
  line("# architecture = x64");
  line("# yes: an older version may replace the installed one (the installer refuses that");
  line("# otherwise).");
  line("# allow-downgrade = no");
  line("# Downloads at once, 1 to 16 (the installer takes 4 when left out).");
  line("# sessions = 4");
  line("# For every user of the computer: the only scope so far.");
  line("# scope = machine");
  line("# Files from elsewhere on the server, one a line (REMOTE-PATH or REMOTE-PATH|LOCAL-FOLDER;");
  line("# a mask in the file name fetches every match), and files refreshed only where the");
  line("# installed product already has them.");
  line("# extra-file = Shared\\Runtime\\runtime.dll|bin");
  line("# refresh-file = Shared\\Fonts\\*.ttf|fonts");
  line();
  line("# The product's files: without a [package], every file of DIR (this file aside) is one");
  line("# package, installed as it lies in DIR. With packages, each is a folder of DIR.");
  line("# [package]");
  line("# name = Main");
  line("# folder = main");
  line("# remote-folder = Products\\Main\\");
  line("# install-subfolder = bin");
  line();
  line("# A shortcut in the Start-menu folder (and on the desktop); one section each.");
  line("# [shortcut]");
  line("# target = app.exe");
  line("# caption = " + name);
  line("# caption[1031] = " + name);
  line("# desktop = yes");
  line("# admin = no");
  line();
  line("# A registry value written at install and removed at uninstall; one section each.");
  line("# A string may hold %Path% (the install folder), %Version%, %Description% (the name)");
  line("# and %Host% (the server).");
  line("# [registry]");
  line("# root = HKLM");
  line("# key = Software\\Maker\\Product");
  line("# name = InstallFolder");
  line("# type = string");
  line("# value = %Path%");
  line();
  line("# A service: its program registers it when started with /INSTALL /SILENT.");
  line("# [service]");
  line("# name = MakerService");
  line("# program = service.exe");
  line();
  line("# The window's texts in one language, one section each (language 0: every language");
  line("# without its own). These are the catalogue's: they change the window for all its");
  line("# products; without a [captions] the catalogue's stay as they are.");
  line("# [captions]");
  line("# language = 0");
  line("# word-space = yes");
  line("# title = Maker Setup");
  line("# select = Select product and version:");
  line("# install-folder = Install folder:");
  line("# start-menu-folder = Start menu folder:");
  line("# progress = Overall progress:");
  line("# install = Install");
  line("# update = Update");
  line("# uninstall = Uninstall");
  line("# cancel = Cancel");
  line("# exit = Exit");
  line("# setup = Setup");
  line("# process-of = Process of");
  line("# detail = Detail");
  line("# download = Download");
  line("# succeeded = Done");
  line("# failed = Failed");
  line("# completed = Completed");
  line("# skipped = Skipped");
  line("# service = Service");
  line("# start = Start");
  line("# stop = Stop");
  return t;
}

}  // namespace vexl::publish
