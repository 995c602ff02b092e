// The server's remote-path rules: what a client may name below the root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexl/response.h"
#include "server/paths.h"

namespace vexl {
namespace {

// Remote is what the client sends, and Relative is the expected path below the root, with '/'
// separators.
struct TPathCase {
  std::string Remote;
  std::string Relative;
};

TEST(RemotePath, AcceptsPlainPathsBelowTheRoot) {
  // Both '\\' and '/' separate parts, one trailing separator is dropped, and the empty path is the
  // root itself.
  const std::vector<TPathCase> cases = {
      {"", ""},
      {"a.txt", "a.txt"},
      {"dir\\a.txt", "dir/a.txt"},
      {"dir/a.txt", "dir/a.txt"},             // "/" is read as "\"
      {"dir\\sub/a.txt", "dir/sub/a.txt"},
      {"dir\\", "dir"},                       // one trailing separator
      {"..a", "..a"},                         // dots inside a name are fine
      {"a..", "a.."},
      {"a..b\\c", "a..b/c"},
      {".hidden", ".hidden"},
      {"d\xC3\xBC r\\\xE2\x82\xAC.txt", "d\xC3\xBC r/\xE2\x82\xAC.txt"},
      {"\xEF\xBC\x8E\xEF\xBC\x8E\\x", "\xEF\xBC\x8E\xEF\xBC\x8E/x"},  // fullwidth dots are letters here
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.Remote);
    const Expected<std::string> rel = NormalizeRemotePath(c.Remote);
    EXPECT_TRUE(rel) << rel.error().Message();
    // A refused path compares as "refused", so a mismatch shows the refusal plainly.
    EXPECT_EQ(rel.value_or("refused"), c.Relative);
  }
}

// ".." (and every other part of only dots and blanks) in every position,
// absolute paths, drive letters, streams, devices and reserved names.
std::vector<std::string> HostilePaths() {
  // Besides the way out, the list covers doubled separators, control bytes, wildcard and quote
  // characters, the .vexl-meta folder in any case, bad UTF-8 and overlong paths.
  std::vector<std::string> out = {
      "..", "..\\", "..\\x", "x\\..", "x\\..\\y", "x\\y\\..", "x\\y\\..\\..\\..\\etc\\passwd",
      "../x", "x/../y", "x/..", "..\\..\\..\\..\\etc\\passwd", "../../../../etc/passwd",
      ".", ".\\x", "x\\.\\y", "x\\.", "...", "x\\...\\y", ". .", ".. ", " ..", "x\\.. \\y",
      "\\etc\\passwd", "/etc/passwd", "\\\\server\\share\\x", "//server/share/x", "\\", "/",
      "C:\\Windows\\win.ini", "c:x", "C:", "x\\C:\\y", "file.txt:stream", "x:",
      "x\\\\y", "x//y", "x\\/y", "x\\\\",
      std::string("x\0y", 3), "x\ny", "x\ry", "x\ty", "x\x7Fy",
      "x|y", "x*y", "x?y", "x<y", "x>y", "x\"y",
      ".vexl-meta", ".vexl-meta\\abc", ".VEXL-META\\abc", ".vexl-meta/",
      "\xC0\xAE\xC0\xAE\\x",   // overlong UTF-8 for ".."
      "\xFF\xFE", "x\xED\xA0\x80y",  // not UTF-8, surrogate
      std::string(300, 'a'), std::string(5000, 'b'),
  };
  return out;
}

TEST(RemotePath, RefusesEveryWayOut) {
  for (const std::string& remote : HostilePaths()) {
    SCOPED_TRACE(remote.substr(0, 60));
    const Expected<std::string> rel = NormalizeRemotePath(remote);
    EXPECT_FALSE(rel) << "accepted as " << rel.value_or("");
    // Every refusal carries a reason.
    EXPECT_FALSE(rel.error().Message().empty());
  }
}

// A hostile path reaches the server as bytes of the session's encoding; the
// rules see the decoded text, so no encoding lets a way out through.
TEST(RemotePath, RefusedInEveryEncoding) {
  // Each path is encoded in each of these encodings and sent through the line reader.
  const TTextEncoding encodings[] = {TTextEncoding::UTF8, TTextEncoding::UTF16LE, TTextEncoding::UTF16BE,
                                     TTextEncoding::EightBit, TTextEncoding::ASCII, TTextEncoding::UTF7,
                                     TTextEncoding::Default};
  const std::vector<std::string> paths = {"..\\secret", "x\\..\\..\\secret", "../secret", "\\etc\\passwd",
                                          "C:\\secret", "x/../../secret", "..\\..\\x"};
  for (const TTextEncoding e : encodings) {
    for (const std::string& p : paths) {
      SCOPED_TRACE(TextEncodingName(e) + " " + p);
      // The buffer decodes the encoded bytes back into text before the rules see them.
      LineBuffer lines(e);
      lines.Append(EncodeLine(e, ">DOWNLOAD::" + p));
      std::string line;
      // Each encoded line must come back as exactly one whole line.
      ASSERT_EQ(lines.Next(line), LineBuffer::TResult::Line);
      TQXResponse r;
      // The parser splits the ">DOWNLOAD" protocol from the path, which lands in Params.
      r.Parse(line, 0);
      ASSERT_EQ(r.Protocol, ">DOWNLOAD");
      const Expected<std::string> rel = NormalizeRemotePath(r.Params);
      EXPECT_FALSE(rel) << "accepted as " << rel.value_or("");
    }
  }
}

TEST(RemoteMask, SplitsFolderAndMask) {
  struct TMaskCase {
    std::string Remote;
    bool Allowed;
    std::string Folder, Mask;
  };
  // A path with no wildcard is taken as a folder with mask "*"; wildcards and folder rules match
  // those of plain paths.
  const std::vector<TMaskCase> cases = {
      {"*.dll", true, "", "*.dll"},
      {"Plugins\\*.dll", true, "Plugins", "*.dll"},
      {"Plugins/a?.dll", true, "Plugins", "a?.dll"},
      {"Plugins", true, "Plugins", "*"},
      {"Plugins\\", true, "Plugins", "*"},
      {"", true, "", "*"},
      {"..\\*.dll", false, "", ""},
      {"x\\..\\..\\*", false, "", ""},
      {"\\*", false, "", ""},
      {"C:\\*", false, "", ""},
      {"x\\*:y", false, "", ""},
      {"*\\x", false, "", ""},        // wildcards only in the last part
      {".vexl-meta\\*", false, "", ""},
  };
  for (const TMaskCase& c : cases) {
    SCOPED_TRACE(c.Remote);
    const Expected<RemoteMask> split = SplitRemoteMask(c.Remote);
    ASSERT_EQ(split.ok(), c.Allowed) << split.error().Message();
    // Refused rows have no folder or mask to compare.
    if (!c.Allowed) continue;
    EXPECT_EQ(split->Folder, c.Folder);
    EXPECT_EQ(split->Mask, c.Mask);
  }
}

}  // namespace
}  // namespace vexl

namespace vexl {
namespace {

// Random paths built from the pieces that make ways out: whatever the rules
// accept is a plain relative path of ordinary parts.
TEST(RemotePath, AcceptedPathsAreAlwaysPlainRelativePaths) {
  // Each piece can make part of a way out alone or together with others: dots, separators, a
  // colon, NUL, overlong and fullwidth dots, and wildcard characters.
  const std::vector<std::string> pieces = {"..", ".", "\\", "/", ":", "a", "b", " ", "C", "...", "x.txt",
                                           std::string(1, '\0'), "\xC0\xAE", "\xEF\xBC\x8E", "|", "*"};
  // The fixed seed makes every run try the same 200000 paths.
  std::uint32_t x = 12345;
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string remote;
    // A linear congruential step whose upper bits, after the shift by 16, give 1 to 8 pieces per
    // path.
    const int n = 1 + int((x = x * 1103515245u + 12345u) >> 16) % 8;
    for (int i = 0; i < n; ++i) remote += pieces[((x = x * 1103515245u + 12345u) >> 16) % pieces.size()];
    const Expected<std::string> normalized = NormalizeRemotePath(remote);
    if (!normalized) continue;
    const std::string& rel = *normalized;
    ++accepted;
    SCOPED_TRACE(remote);
    // No accepted path may begin or end with a separator, hold a colon, backslash or NUL, or have
    // an empty part.
    ASSERT_TRUE(rel.empty() || (rel.front() != '/' && rel.back() != '/'));
    ASSERT_EQ(rel.find(':'), std::string::npos);
    ASSERT_EQ(rel.find('\\'), std::string::npos);
    ASSERT_EQ(rel.find('\0'), std::string::npos);
    ASSERT_EQ(rel.find("//"), std::string::npos);
    std::size_t start = 0;
    // Walks the '/'-separated parts of a non-empty path; the empty path is the root and has no
    // parts to check.
    while (start <= rel.size() && !rel.empty()) {
      const std::size_t slash = rel.find('/', start);
      const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // A part made only of dots and blanks, such as ".." or ". .", must never be accepted.
      ASSERT_NE(part.find_first_not_of(". "), std::string::npos) << "part of only dots and blanks: " << rel;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  // Requires at least 1000 accepted paths, so the checks above are not passed trivially.
  EXPECT_GT(accepted, 1000) << "the generator also makes acceptable paths";
}

}  // namespace
}  // namespace vexl
