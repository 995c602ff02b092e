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
//   </XML>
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

#include "catalogue.h"
#include "vexl/error.h"

namespace vexl::engine {

inline constexpr char kUninstallRecordName[] = "Uninstall.xml";
inline constexpr char kUninstallerName[] = "Uninstall.exe";

// The encoding that a catalogue text declares in its XML declaration;
// empty when it has no declaration or no encoding in it.
std::string DeclaredEncoding(std::string_view catalogueText);

// The record's lines as UTF-8 text.
std::string UninstallRecordText(const std::string& encoding, pugi::xml_node catalogueRoot, pugi::xml_node product);
// The record's bytes as they go to disk (see above for the encoding).
std::string UninstallRecordBytes(const std::string& encoding, pugi::xml_node catalogueRoot, pugi::xml_node product);

// A record read back.
struct TUninstallRecord {
  std::unique_ptr<pugi::xml_document> Document;
  pugi::xml_node Root;     // the document element
  pugi::xml_node Product;  // first child element of "Softwares"; none when it has none
};

// Parses a record's bytes; a record that is not well-formed XML is an
// error that names where it fails.
Expected<TUninstallRecord> ParseUninstallRecord(std::string_view bytes, const std::string& path);
// Reads and parses the record file.
Expected<TUninstallRecord> LoadUninstallRecord(const std::string& path);

// The version and the uninstall key of the installed product: "Version";
// "Uninstall/Key", or "Uninstall" when that is empty.
struct TInstalledProduct {
  std::string Version;
  std::string UninstallKey;
};
TInstalledProduct InstalledProductOf(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record);

// The uninstaller copy: the installer's own image with its 64-byte address
// slot at offset 256 cleared. An image too short to hold the slot is an
// error.
Expected<std::string> UninstallerImage(std::string exeImage);

// "EstimatedSize" of the uninstall entry: the install size in KiB, in the
// range of the 32-bit registry number.
std::uint32_t EstimatedSizeKiB(std::int64_t installSize);

}  // namespace vexl::engine
