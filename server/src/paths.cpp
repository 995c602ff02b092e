// The server's remote-path rules. The text reaches this point decoded from
// the line encoding, so one check covers every encoding.
#include "server/paths.h"

#include <string>

#include "vexl/placement.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// Limits in bytes: 4096 for the whole path and 255 for each part between separators.
constexpr std::size_t kMaxRemotePath = 4096;
constexpr std::size_t kMaxRemotePart = 255;

// True for ".", "..", "..." and mixtures such as " . ". It is also true for an empty part, which
// the caller rejects before calling this.
bool OnlyDotsAndBlanks(std::string_view part) {
  for (char c : part)
    if (c != '.' && c != ' ') return false;
  return true;
}

}  // namespace

// Turns a remote path with either separator into a relative path joined by '/'. For example,
// "docs/a\b.txt" becomes "docs\a\b.txt" and then "docs/a/b.txt". The empty path is the root. One
// trailing separator is dropped, but "docs\\" fails on its empty last part.
Expected<std::string> NormalizeRemotePath(std::string_view remote) {
  if (remote.size() > kMaxRemotePath)
    return Error::Fail("path longer than " + std::to_string(kMaxRemotePath) + " bytes");
  // The size is checked first, so the UTF-8 check never scans more than 4096 bytes.
  if (!IsValidUtf8(remote)) return Error::Fail("path is not valid text");
  std::string path(remote);
  for (char& c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Error::Fail("control character in path");
    switch (c) {
      case ':':
        return Error::Fail("drive letters and \":\" are not allowed");
      case '<': case '>': case '"': case '|': case '*': case '?':
        return Error::Fail(std::string("character \"") + c + "\" is not allowed in a path");
      case '/':
        c = '\\';  // the alternate separator is only ever a separator
        break;
      default:
        break;
    }
  }
  // A leading separator is refused, which also refuses "\\host" forms.
  if (!path.empty() && path.front() == '\\') return Error::Fail("absolute paths are not allowed");
  if (!path.empty() && path.back() == '\\') path.pop_back();
  std::string relative;
  if (path.empty()) return relative;  // the root

  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t sep = path.find('\\', start);
    const std::string_view part =
        std::string_view(path).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part.empty()) return Error::Fail("empty path part");
    if (OnlyDotsAndBlanks(part)) return Error::Fail("\".\" and \"..\" are not allowed in a path");
    if (part.size() > kMaxRemotePart)
      return Error::Fail("path part longer than " + std::to_string(kMaxRemotePart) + " bytes");
    // Only the first part is compared with the meta folder name, so the same name deeper in the
    // tree is allowed.
    if (first && SameText(part, kMetaFolderName)) return Error::Fail("reserved name");
    first = false;
    relative = JoinRelative(relative, part);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return relative;
}

// When the last part contains '*' or '?', it becomes the mask and the folder is what comes before
// it. Otherwise the whole text is the folder and the mask is "*". "docs\*.txt" gives folder "docs"
// and mask "*.txt"; "*.txt" alone gives the root. The folder keeps its trailing separator, which
// NormalizeRemotePath drops.
Expected<RemoteMask> SplitRemoteMask(std::string_view remote) {
  std::string text(remote);
  for (char& c : text)
    if (c == '/') c = '\\';
  const std::size_t sep = text.rfind('\\');
  const std::string last = sep == std::string::npos ? text : text.substr(sep + 1);
  std::string folderText = text;
  RemoteMask out;
  out.Mask = "*";
  if (last.find_first_of("*?") != std::string::npos) {
    out.Mask = last;
    folderText = sep == std::string::npos ? std::string() : text.substr(0, sep + 1);
    for (char c : out.Mask) {
      const auto u = static_cast<unsigned char>(c);
      // The mask may contain '*' and '?', unlike a path, but the other forbidden characters stay
      // forbidden. It cannot contain '\' or '/', because it follows the last separator after both
      // were unified.
      if (u < 0x20 || u == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|')
        return Error::Fail("character not allowed in a name mask");
    }
    if (!IsValidUtf8(out.Mask) || out.Mask.size() > kMaxRemotePart) return Error::Fail("name mask is not valid");
  }
  Expected<std::string> folder = NormalizeRemotePath(folderText);
  if (!folder) return folder.error();
  out.Folder = std::move(*folder);
  return out;
}

std::string JoinRelative(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !name.empty()) out += '/';
  out += name;
  return out;
}

std::string LastPart(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

std::string ParentOf(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
}

std::string RemoteFromRelative(std::string_view relative) {
  std::string out(relative);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Refuses names beginning with '>', the command prefix, and any name that differs from its own
// normalized form.
bool ServableName(std::string_view name) {
  if (name.empty() || name.front() == '>') return false;
  const Expected<std::string> relative = NormalizeRemotePath(name);
  return relative && *relative == name;
}

// The short form appends ".!nc", and kRoom is 247. A longer name becomes its first 160 bytes, "~",
// 32 hex digits of its SHA-256 and ".!nc", which is 197 bytes, so names sharing a prefix still
// differ.
std::string StagingName(std::string_view name) {
  constexpr std::size_t kRoom = kMaxRemotePart - 8;  // ".!nc" and the partial file's ".!rc"
  if (name.size() <= kRoom) return std::string(name) + ".!nc";
  return std::string(name.substr(0, 160)) + "~" + SHA256Hex(name).substr(0, 32) + ".!nc";
}

// The suffix is compared without regard to ASCII case and needs at least one byte before it.
bool IsStagingName(std::string_view name) {
  return name.size() > 4 && LowerAscii(std::string(name.substr(name.size() - 4))) == ".!nc";
}

bool IsWorkingName(std::string_view name) {
  return IsStagingName(name) || IsTempFile(std::string(name));
}

}  // namespace vexl
