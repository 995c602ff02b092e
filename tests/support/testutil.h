// Small helpers shared by the tests: a temporary folder that cleans up after
// itself and whole-file reads and writes with UTF-8 names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vexl::test {

// A served catalogue with another product and a caption, which every
// publish of a product keeps.
inline constexpr char kServedCatalogue[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Setup><Caption>Our Products</Caption>"
    "<Softwares><Other><Version>3.1</Version></Other></Softwares></Setup>\r\n";

inline std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Path(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    FPath = std::filesystem::temp_directory_path() /
            ("vexl-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(FPath);
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only files would stop the removal on Windows.
    for (auto& e : std::filesystem::recursive_directory_iterator(FPath, ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(FPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, or a name inside it, as a UTF-8 local path.
  std::string Path() const { return Utf8Path(FPath); }
  std::string Path(const std::string& name) const { return Utf8Path(FPath / FsPath(name)); }

 private:
  std::filesystem::path FPath;
};

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many times what occurs in text (overlapping ones counted).
inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The files below a folder (not its folders), by path relative to it with
// "/" between parts, with their contents: one comparison shows every file
// that was added, lost or changed. leaveOut names relative paths that are
// not compared.
inline std::map<std::string, std::string> FolderSnapshot(const std::string& folder,
                                                         const std::vector<std::string>& leaveOut = {}) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(FsPath(folder))) {
    if (!e.is_regular_file()) continue;
    const std::string name = Utf8Path(std::filesystem::relative(e.path(), FsPath(folder)));
    bool left = false;
    for (const std::string& l : leaveOut) left = left || l == name;
    if (!left) files[name] = ReadFile(Utf8Path(e.path()));
  }
  return files;
}

// Deterministic bytes that look random: test payloads whose corruption or
// shift a comparison catches.
inline std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

inline std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace vexl::test
