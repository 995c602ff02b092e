// A product's description: the file vexl-product.ini in the product folder,
// which says everything the installer shows and does for the product, so
// that a maker never writes catalogue XML. vexl publish reads it, writes
// the product element (and, when it has captions, the catalogue's
// captions) from it, and never uploads it. docs/catalogue.md is the
// reference of both; the syntax in short:
//
//   # a comment (also ";"), on a line of its own
//   [product]                         one section; others repeat, each
//   name = Notepad Plus Demo          header starting one more item
//   name[1031] = Notepad Plus Demo    a text for one Windows language (a
//   install-folder = %ProgramPath%\Maker\Notepad Plus      decimal LANGID)
//   [shortcut]
//   target = notepad.exe
//   caption = Notepad Plus
//
// "key = value", blanks around either not counting; the value is the rest
// of the line as written ("\" is a plain character, nothing is quoted).
// Sections and keys are matched ignoring the letter case of A to Z. Every
// error names the file and the line: an unknown section or key, a key
// given twice, a required key missing, a value the installer could not
// use (its own rules are mirrored here, and the tests hold the two
// together).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl/error.h"

namespace vexl::publish {

inline constexpr char kDescriptionFile[] = "vexl-product.ini";

// A value of the description and the line it stands on; Line 0: not given.
struct DescribedText {
  std::string Text;
  int Line = 0;
  bool Given() const { return Line > 0; }
};

// A text per Windows language identifier; 0 stands for every language
// without a text of its own.
using DescribedLanguages = std::map<std::uint16_t, DescribedText>;

struct DescribedPackage {
  int Line = 0;                    // of its section header
  DescribedText Name;              // element name below Packages
  DescribedText Folder;            // below the product folder; default: Name
  DescribedText RemoteFolder;      // ends with "\"; default: beside the catalogue
  DescribedText InstallSubfolder;  // below the install folder; default: none
};

struct DescribedShortcut {
  int Line = 0;
  DescribedText Target;  // below the install folder
  DescribedLanguages Caption;
  bool Desktop = false;
  bool Admin = false;
};

// Written as the installer reads it: Root "HKLM" or "HKCU", Type "REG_SZ"
// or "REG_DWORD", a number's Value as the signed 32-bit text the installer
// parses (4294967295 is "-1").
struct DescribedRegistryValue {
  int Line = 0;
  DescribedText Root, Key, Name, Type, Value;
};

struct DescribedService {
  int Line = 0;
  DescribedText Name;
  DescribedText Program;  // below the install folder, or rooted, or %VARIABLE%...
};

// One language's block of the window's captions: catalogue key and text,
// in the order of the window's caption keys.
struct DescribedCaptions {
  int Line = 0;
  std::uint16_t Language = 0;
  bool WordSpace = true;
  std::vector<std::pair<std::string, std::string>> Texts;
};

struct ProductDescription {
  std::string File;  // as messages name it

  DescribedLanguages Name;
  std::string Element;  // the element name below Softwares
  int ElementLine = 0;  // where it was given, or the name's line
  bool ElementDerived = false;
  DescribedText Version, Publisher, UninstallKey, InstallFolder, Icon, Architecture, Sessions, Scope;
  DescribedLanguages StartMenuFolder;
  DescribedText AllowDowngrade;             // "yes" or "no" once read
  std::vector<DescribedText> ExtraFiles;    // Files/Needs
  std::vector<DescribedText> RefreshFiles;  // Files/Exists
  std::vector<DescribedPackage> Packages;
  std::vector<DescribedShortcut> Shortcuts;
  std::vector<DescribedRegistryValue> Registry;
  std::vector<DescribedService> Services;
  std::vector<DescribedCaptions> Captions;

  // "FILE:LINE" for a message.
  std::string Where(int line) const;
  // The uninstall key the product is written with.
  std::string UninstallKeyOrDefault() const { return UninstallKey.Given() ? UninstallKey.Text : Element; }
  // The install folder it is written with.
  std::string InstallFolderOrDefault() const { return InstallFolder.Given() ? InstallFolder.Text : Element; }
};

// Reads a description; file names it in the messages.
Expected<ProductDescription> ParseDescription(std::string_view text, const std::string& file);

// One key of the description, for the reference and its test.
struct DescriptionKey {
  std::string_view Section;
  std::string_view Key;
  std::string_view Catalogue;  // what it writes, as a path below the product
                               // element (or the root, for the captions)
};
const std::vector<DescriptionKey>& DescriptionKeys();

// True for a name that can stand as an element of the catalogue: ASCII
// letters, digits, "_", "-", "."; not starting with a digit, "-", "." or
// "xml" (in any letter case).
bool IsElementName(std::string_view name);
// The element name made from a product's name: the name itself when it is
// one; otherwise its ASCII letters, digits, "_", "-" and "." in order, with
// "_" in front where the first could not start one ("7 Zip" is "_7Zip").
// Empty when the name holds no ASCII letter or digit.
std::string ElementNameOf(std::string_view name);

// The file a maker starts from: every item with a line on what it does,
// the product's name and version filled in (the name also sets the
// install and Start-menu folders), the rest as comments to take up.
std::string StartingDescription(const std::string& name, const std::string& version);

// The path of a file below the install folder as a package places it:
// the package's install subfolder, then its path in the package.
std::string InstalledPath(const std::string& installSubfolder, const std::string& relative);

// Checks what the description names among the product's files: each
// shortcut's target, the icon, each service program below the install
// folder must be a file the product places there (installed: the paths
// below the install folder that its packages place, ignoring the letter
// case of A to Z). The error names the file and the line.
Error CheckDescribedFiles(const ProductDescription& description, const std::vector<std::string>& installed);

}  // namespace vexl::publish
