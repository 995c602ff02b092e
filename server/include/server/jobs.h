// The payload jobs of the server: a file of the store compressed or
// decompressed with the library's block compressor, enciphered or
// deciphered with its cipher streams. The new form goes to a file beside it
// (NAME.!sc) and replaces the file only when complete; the last-write time
// stays and the stage bit (0x1000 compressed, 0x2000 enciphered) is kept
// with the file, so a download announces it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/store.h"
#include "vexl/cipher.h"
#include "vexl/error.h"

namespace vexl {

enum class PayloadJob { Compress, Decompress, Encrypt, Decrypt };

struct PayloadJobRequest {
  PayloadJob Kind = PayloadJob::Compress;
  std::string Relative;    // the file
  std::uint8_t Level = 5;  // Compress: 1 to 7
  std::string Key;         // Encrypt, Decrypt: cryptogram + lower-case user name
  const KeyMaterial* Keys = nullptr;
};

// Runs one job; progress gets short texts. The error says what failed.
Error RunPayloadJob(const FileStore& store, const PayloadJobRequest& request,
                    const std::function<void(const std::string&)>& progress);

}  // namespace vexl
