/*
 * Reruns the sender's payload stages in a test: Encoded compresses the data, then enciphers the
 * result, each stage optional. Keep writes those bytes beside a local file, with that file's age,
 * its attributes and the stage bits.
 */
#include "kept_copy.h"

#include <gtest/gtest.h>

#include "testutil.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/stagebits.h"

namespace vexl::test {

std::string Encoded(const std::string& data, std::uint8_t level, const TQXInitEncryptArrayProc& keys) {
  MemoryStream payload(data);
  if (level > 0) {
    TVEXLCompressor compressor;
    MemoryStream out;
    EXPECT_TRUE(compressor.StreamCompress(nullptr, &payload, &out, level)) << compressor.LastError();
    // Each stage's output becomes the next stage's input, so the cipher stage works on compressed
    // bytes.
    payload = MemoryStream(out.Data());
  }
  if (keys) {
    MemoryStream out;
    std::string why;
    EXPECT_TRUE(CipherStream(nullptr, nullptr, &payload, &out, keys, /*Decipher=*/false, false, &why)) << why;
    payload = MemoryStream(out.Data());
  }
  return payload.Data();
}

void Keep(const std::string& local, const std::string& bytes, std::uint32_t bits) {
  const std::string kept = local + ".!sc";
  WriteFile(kept, bytes);
  TQXPathInfo info;
  info.Init(local);
  // Only the low byte of the local attributes is kept; the stage bits are ORed in.
  EXPECT_TRUE(SetPathAgeAndAttributes(kept, info.Age, (info.Attr & 0xFF) | bits));
  EXPECT_TRUE(WriteStageBits(kept, bits) && ReadStageBits(kept) == bits);
}

}  // namespace vexl::test
