/*
 * Turns a product's catalogue entries into a flat list of file entries, and entries into paths on
 * disk. LoadPackageFiles reads each list value through ReadNodeList and joins every package's
 * remote and local folders with its file items. EntryLocalPath and ExpandPath then make a disk
 * path from an entry, and CollectInstalledFiles keeps the entries whose files exist, expanding
 * wildcards by a folder listing. CheckListingName vets each name a remote listing returns before
 * it becomes part of an entry.
 */
#include "filelist.h"

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

// The text with each run of ";" and line breaks (CR LF, CR, LF) made one
// ";", in one pass.
std::string OneSeparatorPerRun(const std::string& text) {
  // Example: "a\r\n;b" gives "a;b", and "\nA" gives ";A". Only the last character written is
  // compared, so a whole run of separators collapses into one ";".
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ';' && c != '\r' && c != '\n')
      out += c;
    else if (out.empty() || out.back() != ';')
      out += ';';
  }
  return out;
}

// Always gives at least one part, even for an empty text: "x" split at "|" gives {"x"}, and "a;"
// gives {"a", ""}.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = s.find(separator, from)) != std::string::npos; from = at + 1)
    parts.push_back(s.substr(from, at - from));
  parts.push_back(s.substr(from));
  return parts;
}

// Exactly two parts at "|": missing ones empty, further ones dropped.
std::pair<std::string, std::string> SplitPair(const std::string& s) {
  // resize pads with empty strings or cuts extra parts, so parts[1] is always valid.
  std::vector<std::string> parts = Split(s, '|');
  parts.resize(2);
  return {parts[0], parts[1]};
}

}  // namespace

std::vector<std::string> ReadNodeList(const setup::TCatalogueLookup& lookup, pugi::xml_node node,
                                      std::string_view path) {
  const std::string text = OneSeparatorPerRun(lookup.GetNodeValue(node, path, false));
  // Tested here because Split would turn an empty text into one empty item.
  if (text.empty()) return {};
  return Split(text, ';');
}

std::vector<std::string> LoadPackageFiles(const setup::TCatalogueLookup& lookup, pugi::xml_node root,
                                          pugi::xml_node product) {
  std::vector<std::string> list;
  if (!root || !product) return list;
  for (const std::string& package : ReadNodeList(lookup, product, "Files/Package")) {
    const std::string base = "Packages/" + package;
    const auto [remoteFolder, localFolder] = SplitPair(lookup.GetNodeValue(root, base + "/Path", false));
    for (const std::string& item : ReadNodeList(lookup, root, base + "/Files")) {
      const auto [remoteName, localSub] = SplitPair(item);
      // The folders are joined with no separator. For example, Path "Soft\App\|bin\" and item
      // "app.exe|sub" give "Soft\App\app.exe|bin\sub". When both local parts are empty, no "|" is
      // added.
      const std::string local = localFolder + localSub;
      list.push_back(remoteFolder + remoteName + (local.empty() ? "" : "|" + local));
    }
  }
  for (std::string& need : ReadNodeList(lookup, product, "Files/Needs")) list.push_back(std::move(need));
  return list;
}

std::string EntryRemotePath(const std::string& entry) { return entry.substr(0, entry.find('|')); }

std::string EntryFolder(const std::string& path) {
  // ":" counts too, so "C:x.dll" has the folder "C:". A path without either mark has an empty
  // folder.
  const std::size_t at = path.find_last_of("\\:");
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string EntryLocalPath(const std::string& entry) {
  if (entry.empty()) return {};
  const std::vector<std::string> parts = Split(entry, '|');
  // Keeps only the remote file name, so "Soft\App\bin\app.exe|bin" becomes "app.exe" and then
  // "bin\app.exe". Parts after the second "|" are ignored.
  std::string result = parts[0].substr(EntryFolder(parts[0]).size());
  if (parts.size() > 1 && !parts[1].empty())
    result = parts[1] + (parts[1].back() == '\\' ? "" : "\\") + result;
  return result;
}

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

std::string ExpandPath(const std::string& path, const std::string& base, const EnvironmentLookup& environment) {
  std::string s = path;
  std::size_t a = s.find('%');
  while (a != std::string::npos) {
    std::size_t c = s.find('%', a + 1);
    if (c == std::string::npos) break;
    // The name is the text between the two percent signs. Each name is looked up once per
    // occurrence.
    const std::optional<std::string> value = environment(s.substr(a + 1, c - a - 1));
    if (value && !value->empty() && value->find(';') == std::string::npos) {
      s.replace(a, c - a + 1, *value);
      // The search resumes after the inserted value, so percent signs inside the value are never
      // expanded. For example, "%WINDIR%\x.dll" with "C:\Windows" gives c = 9 and a search from
      // 10.
      c = a + value->size() - 1;
    }
    // If the name is unset, c stays on its closing "%", which is not reused as an opener. In
    // "%A%B%" with A unset, the next "%" found is at 4.
    a = s.find('%', c + 1);
  }
  // Only a path that is still relative after expansion gets base in front.
  if (!IsRootedPath(s)) s = base + s;
  return LocalPath(s);
}

std::string ExpandPath(const std::string& path, const std::string& base) {
  return ExpandPath(path, base, EnvironmentValue);
}

std::vector<std::string> CollectInstalledFiles(const std::vector<std::string>& fileList, const std::string& base) {
  std::vector<std::string> installed;
  for (const std::string& entry : fileList) {
    const std::string relative = EntryLocalPath(entry);
    const std::string local = ExpandPath(relative, base);
    // The wildcard test uses the unexpanded relative path. Each match is recorded in that same
    // form, as its entry folder followed by the found name.
    if (HasWildcard(relative)) {
      for (const SearchRec& sr : ListFolder(ExtractFilePath(local), ExtractFileName(local)))
        if (!(sr.Attr & faDirectory)) installed.push_back(EntryFolder(relative) + sr.Name);
    } else if (FileExists(local)) {
      installed.push_back(relative);
    }
  }
  return installed;
}

bool IsDeviceName(std::string_view name) {
  // The part before the first dot, without the blanks Windows drops there.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = UpperAscii(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$")
    return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // COM10 has a two-byte number and COM alone has an empty one, so neither is a device name.
  // UpperAscii leaves the multibyte superscripts unchanged.
  const std::string_view number = std::string_view(upper).substr(3);
  // A digit 1 to 9, or a superscript one, two or three (U+00B9, U+00B2,
  // U+00B3 in UTF-8), which Windows takes for the digit.
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

Error CheckListingName(const std::string& name) {
  // The lambda captures name by reference; each refusal quotes it in full.
  const auto refuse = [&](const char* why) {
    return Error::Fail("the listing names \"" + name + "\", which is not a plain file name: " + why);
  };
  if (name.empty()) return refuse("it is empty");
  if (name == "." || name == "..") return refuse("it names a folder");
  if (name.back() == '.' || name.back() == ' ') return refuse("it ends in a dot or blank, which Windows drops");
  for (const char c : name) {
    if (c == '\\' || c == '/') return refuse("it holds a folder separator");
    if (c == ':') return refuse("it holds a drive or stream mark");
    if (c == '*' || c == '?') return refuse("it holds a wildcard");
    if (c == '|') return refuse("it holds the entry separator");
    if (c == '%') return refuse("it holds \"%\", which would expand an environment variable");
    if (static_cast<unsigned char>(c) < 0x20) return refuse("it holds a control character");
  }
  if (IsDeviceName(name)) return refuse("it is a device name of Windows");
  return Error::Ok();
}

}  // namespace vexl::engine
