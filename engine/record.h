// The uninstall record "Uninstall.xml" that an install leaves in its
// folder: the parts of the catalogue the product needs later (version,
// captions, packages) and the product element itself, as it stood when it
// was installed. Its lines, each ended by CR LF:
//
//   <?xml version="1.0" encoding="ENCODING"?>     the catalogue's encoding
//   <XML>
//   <Version>...</Version>                        when the catalogue has it
//   <Captions>...</Captions>                      when the catalogue has it
//   <Packages>...</Packages>                      when the catalogue has it
//   <Softwares>
//   <PRODUCT>...</PRODUCT>                        the installed product
//   </Softwares>
//   <Placed>...</Placed>                          what the installation placed
//   </XML>
//
// "Placed" lists each file that the product's installs placed, and what
// they created in the registry:
//
//   <File Path="bin\app.exe" Size="40000" SHA256="64 hex digits"/>
//   <File Path="C:\Windows\x.dll" Size="10" SHA256="..." Existed="1"/>
//   <File Path="doc\guide.txt" Size="9" SHA256="..." Existed="1"
//         Original="Setup.originals\doc\guide.txt" OriginalSize="5" OriginalSHA256="..."/>
//   <Key Root="HKCU" Path="Software\Maker\Product"/>
//   <Value Root="HKLM" Path="Software\Maker" Name="Home"/>
//   <Layer Path="C:\Program Files\App\Uninstall.exe"/>
//
// A path is relative to the install folder when the file lies in it. A
// file that was there before the product first placed it ("Existed") is
// never deleted; where the product kept that file ("Original"), the
// uninstall puts it back while the product's copy is still the placed one.
// Any other file is deleted only while its content is still the placed one. A record without "Placed" (written by an earlier installer)
// owns the files its entries name below the install folder.
//
// The bytes are in the system's ANSI code page without a byte-order mark.
// Two cases write otherwise, so that every reader can read the record back:
// a text that the ANSI code page cannot hold whole is written as UTF-8 with
// its byte-order mark and declared "UTF-8", and a catalogue that declares
// no encoding gives a declaration without one (an empty encoding name is
// not well-formed XML).
//
// Readers decode by the byte-order mark, else as ANSI text, and take the
// root's child "Softwares" and its first child element.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "trust.h"
#include "vexl/error.h"

namespace vexl::engine {

inline constexpr char kUninstallRecordName[] = "Uninstall.xml";
inline constexpr char kUninstallerName[] = "Uninstall.exe";

// The encoding that a catalogue text declares in its XML declaration;
// empty when it has no declaration or no encoding in it.
std::string DeclaredEncoding(std::string_view catalogueText);

// A file that an install placed.
struct TPlacedFile {
  TPlacedFile() = default;
  TPlacedFile(std::string path, std::int64_t size, std::string sha256, bool existed)
      : Path(std::move(path)), Size(size), SHA256(std::move(sha256)), Existed(existed) {}

  std::string Path;          // "\" between folders; relative to the install folder when inside it
  std::int64_t Size = -1;    // as placed; -1: unknown (then the content is not compared)
  std::string SHA256;        // as placed, 64 lowercase hexadecimal digits; empty: unknown
  bool Existed = false;      // a file of that name was there before the product placed it
  // The file that was there before, kept by the product to be put back by
  // its uninstall: where (a record path, in the product's originals
  // folder), its size and its SHA-256. Empty for a file of the product's own
  // and for one an earlier installer replaced without keeping it.
  std::string Original;
  std::int64_t OriginalSize = -1;
  std::string OriginalSHA256;

  friend bool operator==(const TPlacedFile&, const TPlacedFile&) = default;
};

// A registry key or value, as the record names it.
struct TRegistryName {
  std::string Root;  // "HKLM" or "HKCU"
  std::string Path;
  std::string Name;  // a value's name; empty for a key

  friend bool operator==(const TRegistryName&, const TRegistryName&) = default;
};

// What an installation placed and created.
struct TPlacedList {
  bool Present = false;                 // the record has its list
  std::vector<TPlacedFile> Files;
  std::vector<TRegistryName> Keys;      // keys the product created
  std::vector<TRegistryName> Values;    // values the product created
  std::vector<std::string> Layers;      // programs whose run-as-administrator flag it set

  friend bool operator==(const TPlacedList&, const TPlacedList&) = default;
};

// The record's lines as UTF-8 text; placed, when given, is written as its
// "Placed" element.
std::string UninstallRecordText(const std::string& encoding, pugi::xml_node catalogueRoot, pugi::xml_node product,
                                const TPlacedList* placed = nullptr);
// The record's bytes as they go to disk (see above for the encoding).
std::string UninstallRecordBytes(const std::string& encoding, pugi::xml_node catalogueRoot, pugi::xml_node product,
                                 const TPlacedList* placed = nullptr);

// A record read back.
struct TUninstallRecord {
  std::unique_ptr<pugi::xml_document> Document;
  pugi::xml_node Root;     // the document element
  pugi::xml_node Product;  // first child element of "Softwares"; none when it has none
  TPlacedList Placed;      // not Present for a record written before the list
  TTrust Trust;            // whether what it names outside the install folder may be believed
};

// The "Placed" element of a record's root; not Present when there is none.
// An entry without a path, or with a size or digest that is not one, is
// left out.
TPlacedList ReadPlacedList(pugi::xml_node root);

// Parses a record's bytes; a record that is not well-formed XML is an
// error that names where it fails.
Expected<TUninstallRecord> ParseUninstallRecord(std::string_view bytes, const std::string& path);
// Reads and parses the record file; with a trust store, judges whether an
// administrator's run wrote it (trust.h).
Expected<TUninstallRecord> LoadUninstallRecord(const std::string& path, TTrustStore* store = nullptr);

// The version and the uninstall key of the installed product: "Version";
// "Uninstall/Key", or "Uninstall" when that is empty.
struct TInstalledProduct {
  std::string Version;
  std::string UninstallKey;
};
TInstalledProduct InstalledProductOf(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record);

// "EstimatedSize" of the uninstall entry: the install size in KiB, in the
// range of the 32-bit registry number.
std::uint32_t EstimatedSizeKiB(std::int64_t installSize);

}  // namespace vexl::engine
