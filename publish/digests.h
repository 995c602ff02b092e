// The digest entries of a product: for every remote file the product
// installs, its size and SHA-256 digest, in an element of the product that
// an installer without a key skips as an unknown child:
//
//   <Digests>
//     <File Path="Soft\App\bin\app.exe" Size="40000" SHA256="64 hex digits"/>
//   </Digests>
//
// Paths are remote paths with "\" and match ignoring the letter case of
// A to Z. An installer that holds a key checks each download against its
// entry before it places anything.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"
#include "vexl/stream.h"

namespace vexl::publish {

inline constexpr char kDigestsElement[] = "Digests";

struct FileDigest {
  std::string Path;     // remote path
  std::uint64_t Size = 0;
  std::string SHA256;   // 64 lowercase hexadecimal digits
};

// The entry of a file's bytes.
FileDigest DigestOf(std::string path, std::string_view bytes);

class DigestTable {
 public:
  // The product's entries; an error names the first malformed one (a
  // missing or doubled path, a size that is no number, a digest that is not
  // 64 hexadecimal digits).
  static Expected<DigestTable> Read(pugi::xml_node product);
  const FileDigest* Find(std::string_view remotePath) const;
  const std::vector<FileDigest>& Entries() const { return FEntries; }

  // The signed size of a file: the most bytes its download may bring. An
  // error, the one Check gives, when the file has no entry.
  Expected<std::int64_t> SignedSize(const std::string& remotePath) const;
  // Ok when the stream's bytes are the entry's; otherwise an error that
  // names the file and what differed (no entry, the size, the digest).
  Error Check(const std::string& remotePath, Stream& content) const;
  // The same for a local file; a file that cannot be read is an error too.
  Error CheckFile(const std::string& remotePath, const std::string& localPath) const;

 private:
  std::vector<FileDigest> FEntries;
  std::map<std::string, std::size_t> FIndex;  // each entry's path in upper case (A to Z): its place in FEntries
};

// Replaces the product's digest element with these entries (in order).
void WriteDigests(pugi::xml_node product, const std::vector<FileDigest>& entries);

}  // namespace vexl::publish
