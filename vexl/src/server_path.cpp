// The server's remote-path rules: what a client may name below the served
// root. The text reaches this point decoded from the line encoding, so one
// check covers every encoding.
#include <string>
#include <vector>

#include "vexl/server.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// The whole path may have at most 4096 bytes, and each part between separators at most 255.
constexpr std::size_t kMaxRemotePath = 4096;
constexpr std::size_t kMaxRemotePart = 255;

// Refuses ".." and ".", and also parts such as "...", " " or ". .".
bool OnlyDotsAndBlanks(std::string_view part) {
  for (char c : part)
    if (c != '.' && c != ' ') return false;
  return true;
}

}  // namespace

// Accepts both '\' and '/' and returns the parts joined with '/'; an empty result names the root.
// Example: "docs/sub\a.txt\" gives "docs/sub/a.txt". When a part fails, relative may keep the
// parts built before it.
bool NormalizeRemotePath(std::string_view remote, std::string& relative, std::string& why) {
  relative.clear();
  if (remote.size() > kMaxRemotePath) {
    why = "path longer than " + std::to_string(kMaxRemotePath) + " bytes";
    return false;
  }
  if (!IsValidUtf8(remote)) {
    why = "path is not valid text";
    return false;
  }
  std::string path(remote);
  for (char& c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      why = "control character in path";
      return false;
    }
    switch (c) {
      case ':':
        why = "drive letters and \":\" are not allowed";
        return false;
      case '<': case '>': case '"': case '|': case '*': case '?':
        why = std::string("character \"") + c + "\" is not allowed in a path";
        return false;
      case '/':
        c = '\\';  // the alternate separator is only ever a separator
        break;
      default:
        break;
    }
  }
  if (!path.empty() && path.front() == '\\') {
    why = "absolute paths are not allowed";
    return false;
  }
  // Only one trailing separator is dropped, so "a\\" becomes "a\" and then fails as an empty part.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return true;  // the root

  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t sep = path.find('\\', start);
    const std::string_view part =
        std::string_view(path).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part.empty()) {
      why = "empty path part";
      return false;
    }
    if (OnlyDotsAndBlanks(part)) {
      why = "\".\" and \"..\" are not allowed in a path";
      return false;
    }
    if (part.size() > kMaxRemotePart) {
      why = "path part longer than " + std::to_string(kMaxRemotePart) + " bytes";
      return false;
    }
    // Only the first part is compared with kMetaFolderName, so the same name deeper in the path is
    // accepted.
    if (first && SameText(part, kMetaFolderName)) {
      why = "reserved name";
      return false;
    }
    first = false;
    if (!relative.empty()) relative += '/';
    relative += part;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return true;
}

// A mask is split off only when the last part holds '*' or '?'. Otherwise the whole text is the
// folder and the mask is "*". Example: "docs\*.txt" gives folder "docs" and mask "*.txt"; "*.txt"
// alone gives the root.
bool SplitRemoteMask(std::string_view remote, std::string& folder, std::string& mask, std::string& why) {
  std::string text(remote);
  for (char& c : text)
    if (c == '/') c = '\\';
  const std::size_t sep = text.rfind('\\');
  const std::string last = sep == std::string::npos ? text : text.substr(sep + 1);
  std::string folderText = text;
  mask = "*";
  // The mask keeps '*' and '?' but refuses the other characters that NormalizeRemotePath forbids.
  // It holds no separator, since it comes after the last one.
  if (last.find_first_of("*?") != std::string::npos) {
    mask = last;
    folderText = sep == std::string::npos ? std::string() : text.substr(0, sep + 1);
    for (char c : mask) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|') {
        why = "character not allowed in a name mask";
        return false;
      }
    }
    if (!IsValidUtf8(mask) || mask.size() > kMaxRemotePart) {
      why = "name mask is not valid";
      return false;
    }
  }
  return NormalizeRemotePath(folderText, folder, why);
}

}  // namespace vexl
