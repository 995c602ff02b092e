// docs/catalogue.md stays complete: every element, attribute and caption
// key that the installer's code reads from a catalogue, and every key of a
// product's description, is named there (in backquotes). The names are
// found in the sources the way the code reads them: GetNodeValue and
// ReadNodeList paths, child() and children() names, list items, caption
// keys and the caption table, attributes and the signature's tag.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "description.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// Each name and the first source that reads it.
using Found = std::map<std::string, std::string>;

void Add(Found& found, const std::string& path, const std::string& source) {
  // A path "A/B/C" names three elements; "Packages/" + name names one.
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from) found.emplace(path.substr(from, slash - from), source);
    from = slash + 1;
  }
}

// The string literals in the groups of every match of pattern.
void Scan(Found& found, const std::string& text, const std::string& source, const std::regex& pattern) {
  static const std::regex literal("\"([A-Za-z][A-Za-z0-9/]*/?)\"");
  for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m)
    for (std::size_t group = 1; group < m->size(); ++group) {
      const std::string part = (*m)[group].str();
      for (std::sregex_iterator l(part.begin(), part.end(), literal); l != end; ++l) Add(found, (*l)[1].str(), source);
    }
}

// The source without its comments, which name elements in passing.
std::string Code(const std::string& path) {
  static const std::regex comment(R"((^|\s)//[^\n]*)");
  return std::regex_replace(vexl::test::ReadFile(path), comment, "$1");
}

Found NamesTheInstallerReads() {
  const std::string top = VEXL_SOURCE_DIR;
  // What the code asks of a catalogue node: the whole call up to its end
  // (text() is registration's short form of GetNodeValue).
  const std::regex lookups(R"((?:GetNodeValue|ReadNodeList|GetCaption|Items|\btext)\(([^;]*?)\)\s*[;)\],{:?]|)"
                           R"(\.child(?:ren)?\(("[^"]*")\))");
  // A path begun in a variable ("Packages/" + name).
  const std::regex pathHeads(R"(=\s*("[A-Z][A-Za-z]*/")\s*\+)");
  // The caption table's keys, and the parts of the catalogue an uninstall
  // record keeps.
  const std::regex lists(R"((?:kCaptionKeys\[\d+\]\s*=\s*\{|for \(const char\* \w+ : \{)([^}]*)\})");
  const std::regex attributes(R"([^_]attribute\(("[A-Za-z0-9]+")\))");
  const std::regex constants(R"(k\w+Element\[\]\s*=\s*("\w+"))");
  const std::regex tags(R"("<([A-Z]\w+))");
  Found found;
  for (const char* folder : {"setup", "engine"})
    for (const auto& entry : fs::directory_iterator(top + "/" + folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
      const std::string text = Code(entry.path().string());
      const std::string source = std::string(folder) + "/" + name;
      for (const std::regex* r : {&lookups, &pathHeads, &lists}) Scan(found, text, source, *r);
      if (std::string(folder) == "setup") Scan(found, text, source, attributes);
    }
  for (const char* file : {"publish/digests.cpp", "publish/digests.h"}) {
    const std::string text = Code(top + "/" + file);
    for (const std::regex* r : {&lookups, &attributes, &constants}) Scan(found, text, file, *r);
  }
  const std::string signature = Code(top + "/publish/signedform.cpp");
  for (std::sregex_iterator m(signature.begin(), signature.end(), tags), end; m != end; ++m)
    found.emplace((*m)[1].str(), "publish/signedform.cpp");
  return found;
}

// What the reference names in backquotes; a path (`Files/Needs`) names
// each of its parts too.
std::set<std::string> NamedInTheReference(const std::string& text) {
  std::set<std::string> named;
  static const std::regex quoted("`([^`\n]+)`");
  for (std::sregex_iterator m(text.begin(), text.end(), quoted), end; m != end; ++m) {
    const std::string name = (*m)[1].str();
    named.insert(name);
    Found parts;
    Add(parts, name, {});
    for (const auto& [part, unused] : parts) named.insert(part);
  }
  return named;
}

}  // namespace

TEST(CatalogueReference, NamesEveryElementTheInstallerReads) {
  const Found found = NamesTheInstallerReads();
  // The scan itself still finds what it must: a scan that finds nothing
  // would pass any reference.
  for (const char* known :
       {"Softwares", "Packages",  "Captions",  "Description", "Version",   "Uninstall", "Key",    "Reducel",
        "Sessions",  "Registrys", "Shortcuts", "Services",    "Needs",     "Exists",    "Path",   "Files",
        "Digests",   "File",      "SHA256",    "Signature",   "WordSpace", "Title",     "Update", "ProcessOf",
        "Overleap",  "lang",      "Placed",    "Icon",        "Publisher", "Admin"}) {
    EXPECT_TRUE(found.count(known)) << known << " is no longer found in the sources: mend the scan";
  }
  const std::string reference = vexl::test::ReadFile(std::string(VEXL_SOURCE_DIR) + "/docs/catalogue.md");
  ASSERT_FALSE(reference.empty());
  const std::set<std::string> named = NamedInTheReference(reference);
  for (const auto& [name, source] : found) {
    EXPECT_TRUE(named.count(name)) << "`" << name << "`, read in " << source << ", is missing from docs/catalogue.md";
  }
  for (const vexl::publish::DescriptionKey& k : vexl::publish::DescriptionKeys()) {
    EXPECT_TRUE(named.count(std::string(k.Key)))
        << "the description key `" << k.Key << "` of [" << k.Section << "] is missing from docs/catalogue.md";
    EXPECT_TRUE(named.count("[" + std::string(k.Section) + "]")) << "[" << k.Section << "]";
  }
}
