// BLAKE3 fed piece by piece: the digest of a whole payload that a holder of
// ours announces with ">BLAKE3::" beside the transfer sub-protocol's own
// tail digest, and that a receiver checks as the bytes arrive. Several
// times faster than SHA-256 (vector code picked at run time where the
// processor has it), so that checking every byte costs a download little.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vexl {

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  // Adds size bytes at data.
  void Update(const void* data, std::size_t size);
  // The digest of everything added (256 bits) as 64 lowercase hexadecimal
  // digits; the digest starts again afterwards.
  std::string FinishHex();

  // One whole block of bytes.
  static std::string Hex(std::string_view data);

 private:
  struct State;
  std::unique_ptr<State> FState;
};

// True for 64 hexadecimal digits in lower case: the text form FinishHex
// gives and the only one a receiver compares with.
bool IsBlake3Hex(std::string_view text);

}  // namespace vexl
