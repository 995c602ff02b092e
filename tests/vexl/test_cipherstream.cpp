// Enciphered streams and files: the vector computed apart from this code,
// round trips, wrong keys and identities, stops and lost peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "testutil.h"
#include "vexl/cipherstream.h"
#include "vexl/fileutil.h"
#include "vexl/stagebits.h"
#include "trip_stream.h"

namespace vexl {
namespace {

using test::Pattern;
using test::TempDir;
using test::TTripStream;

// Tests CipherStream and the file forms Encryption and Decryption by their results alone: a fixed
// vector, round trips across the sizes where the size field grows, header checks, a stop through
// the compressor's ProcessorRelease, and a lost peer. KeyOf builds the key callback that every
// test hands to the library. That callback fills the array from a text and the identity the
// library asks for, and can record each identity, so a test can see which header identity reached
// it. Encipher and Decipher run CipherStream between memory streams with no compressor and no
// connection. The file tests compare a file's bytes, stage bits and age before and after each
// call.
TQXInitEncryptArrayProc KeyOf(const std::string& text, std::vector<std::int32_t>* asked = nullptr) {
  return [text, asked](PQXEncryptArray a, std::int32_t identity) {
    if (asked) asked->push_back(identity);
    SetEncryptArray(a, text, identity);
  };
}

// The decipher flag is false and the stop flag is false. A failure is reported as a test failure
// carrying the library's reason, and whatever was written so far is still returned.
std::string Encipher(const std::string& plain, const TQXInitEncryptArrayProc& key) {
  MemoryStream in(plain), out;
  std::string why;
  EXPECT_TRUE(CipherStream(nullptr, nullptr, &in, &out, key, false, false, &why)) << why;
  return out.Data();
}

// When ok is given, the caller judges the result itself. The wrong-key checks need this, because a
// wrong key still reports success. Without ok, any failure fails the test.
std::string Decipher(const std::string& cipher, const TQXInitEncryptArrayProc& key, bool* ok = nullptr) {
  MemoryStream in(cipher), out;
  std::string why;
  const bool r = CipherStream(nullptr, nullptr, &in, &out, key, true, false, &why);
  if (ok) {
    *ok = r;
  } else {
    EXPECT_TRUE(r) << why;
  }
  return out.Data();
}

TEST(CipherStream, TheVectorEnciphersToItsBytes) {
  const std::string plain = "Hello, enciphered world!\r\n";
  const std::string cipher = Encipher(plain, KeyOf("s3cretalice"));
  // The expected bytes come from outside the library, so a fault shared by enciphering and
  // deciphering cannot pass here.
  EXPECT_EQ(test::Hex(cipher),
            "45 4E 43 52 01 1A 09 7A C8 2C C2 61 2A 35 59 AE 98 95 AF 06 E7 81 51 03 83 FD B8 28 AD 11 45 41");
  EXPECT_EQ(Decipher(cipher, KeyOf("s3cretalice")), plain);
  // An empty plaintext yields the header alone: the four kind bytes and a count of size bytes,
  // which is zero because a size of 0 needs no bytes.
  EXPECT_EQ(test::Hex(Encipher("", KeyOf("s3cretalice"))), "45 4E 43 52 00");
  // Deciphering that bare header succeeds and writes nothing.
  EXPECT_EQ(Decipher("ENCR" + std::string(1, '\0'), KeyOf("s3cretalice")), "");
}

TEST(CipherStream, RoundTripsAndWrongKeys) {
  // These sizes sit at the edges of the size field: 0 needs no size byte, 1 and 255 need one, 256
  // and 300 need two, and 5 MiB needs three.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(255), std::size_t(256),
                                 std::size_t(300), std::size_t(5 * 1048576)}) {
    SCOPED_TRACE(size);
    const std::string plain = Pattern(size, unsigned(size) + 3);
    const std::string cipher = Encipher(plain, KeyOf("right key"));
    std::size_t n = 0;
    // Counts the bytes the size takes when written low byte first. For 300 the loop shifts it to 1
    // and then to 0, so n = 2.
    for (std::size_t s = size; s; s >>= 8) ++n;
    // The ciphertext is the plaintext length plus four kind bytes, one count byte and n size
    // bytes, with no padding. For 300 bytes that is 300 + 5 + 2 = 307.
    ASSERT_EQ(cipher.size(), 5 + n + size);
    EXPECT_EQ(std::uint8_t(cipher[4]), n);
    if (size >= 16) {
      // A 16-byte prefix equal to the plaintext would mean the body was copied through unchanged.
      EXPECT_NE(cipher.substr(5 + n, 16), plain.substr(0, 16)) << "not enciphered";
    }
    EXPECT_TRUE(Decipher(cipher, KeyOf("right key")) == plain);
    bool ok = false;
    const std::string wrong = Decipher(cipher, KeyOf("wrong key"), &ok);
    // A wrong key is not detected. Deciphering succeeds with a body of the same length, and only
    // its bytes differ.
    EXPECT_TRUE(ok);
    EXPECT_EQ(wrong.size(), plain.size());
    if (size >= 16) {
      EXPECT_NE(wrong, plain);
    }
  }
  // 300 bytes: two size bytes, 2C 01.
  EXPECT_EQ(test::Hex(Encipher(Pattern(300), KeyOf("k")).substr(0, 7)), "45 4E 43 52 02 2C 01");
}

TEST(CipherStream, IdentitiesAndMalformedHeaders) {
  // The older identity is read with its own key schedule.
  std::string legacy = Encipher("legacy data here", KeyOf("k"));
  {
    // Rebuild the body with the legacy key array: encipher, then swap the
    // identity and decipher with the same callback.
    TQXEncryptArray current{}, old{};
    // Both arrays come from the same text. Only the identity passed to SetEncryptArray differs, so
    // the two key schedules differ by identity alone.
    SetEncryptArray(&current, "k", kIdentityEncr);
    SetEncryptArray(&old, "k", kIdentityLegacy);
    // This callback ignores the identity it is asked for and always returns the legacy array.
    // Encipher therefore writes a body keyed the legacy way under the current header.
    const TQXInitEncryptArrayProc asOld = [&](PQXEncryptArray a, std::int32_t) { *a = old; };
    std::string body = Encipher("legacy data here", asOld);
    // Replacing the four kind bytes with the legacy spelling makes the library ask the callback
    // for kIdentityLegacy, as the recorded identities then show.
    body.replace(0, 4, "Encr");
    std::vector<std::int32_t> asked;
    EXPECT_EQ(Decipher(body, KeyOf("k", &asked)), "legacy data here");
    EXPECT_EQ(asked, std::vector<std::int32_t>{kIdentityLegacy});
  }
  const struct {
    const char* what;
    std::string stream;
  } rows[] = {
      {"another identity", "ABCD" + legacy.substr(4)},
      {"upper-case legacy", "ENCr" + legacy.substr(4)},
      {"three bytes", "ENC"},
      {"no size byte", "ENCR"},
      {"nine size bytes", "ENCR\x09" + std::string(9, '\x01')},
      {"size field cut", "ENCR\x02\x10"},
      {"data shorter than its size", legacy.substr(0, legacy.size() - 1)},
      {"negative size", "ENCR\x08" + std::string(8, '\xFF')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::int32_t> asked;
    MemoryStream in(row.stream), out;
    std::string why;
    // Each malformed row must fail and must leave a reason.
    EXPECT_FALSE(CipherStream(nullptr, nullptr, &in, &out, KeyOf("k", &asked), true, false, &why));
    EXPECT_FALSE(why.empty());
    // Once four kind bytes are present, the callback is called exactly once, even when the rest of
    // the header is bad or the kind is unknown. The identity it receives equals those four stream
    // bytes as they lie in memory.
    if (row.stream.size() >= 4) {
      ASSERT_EQ(asked.size(), 1u) << "the callback hears the identity";
      EXPECT_EQ(std::memcmp(&asked[0], row.stream.data(), 4), 0);
    }
  }
  MemoryStream in("abc"), out;
  // A null key callback is refused. This call passes no reason string.
  EXPECT_FALSE(CipherStream(nullptr, nullptr, &in, &out, nullptr, false, false));
}

TEST(CipherStream, ProcessorReleaseStopsWithinOnePiece) {
  const std::string plain = Pattern(5 * 1048576);
  const std::string cipher = Encipher(plain, KeyOf("k"));
  for (const bool decipher : {false, true}) {
    SCOPED_TRACE(decipher);
    TVEXLCompressor z;
    // The trip stream runs this callback when reading reaches the 1 MiB offset, so the stop
    // request lands in the middle of the 5 MiB run.
    TTripStream in(decipher ? cipher : plain, 1048576, [&] { z.SetProcessorRelease(true); });
    MemoryStream out;
    std::string why;
    EXPECT_FALSE(CipherStream(&z, nullptr, &in, &out, KeyOf("k"), decipher, false, &why));
    EXPECT_NE(why.find("ProcessorRelease"), std::string::npos) << why;
    // The output bound allows little more than the data read up to the trip point. Later pieces
    // must not be written.
    EXPECT_LE(out.Size(), 1048576 + 8192 + 8);
  }
}

TEST(CipherStream, ALostPeerStopsMemoryOutputAndSmallStreams) {
  Connection gone;  // not connected: every notice fails
  const std::string plain = Pattern(100000);
  std::string why;
  {
    MemoryStream in(plain), out;
    // With a memory output, the notice that fails on the unconnected peer ends the run, and the
    // reason names the peer.
    EXPECT_FALSE(CipherStream(nullptr, &gone, &in, &out, KeyOf("k"), false, false, &why));
    EXPECT_NE(why.find("peer"), std::string::npos) << why;
  }
  TempDir dir;
  {
    // A file output goes on without notices unless asked to stop.
    MemoryStream in(plain);
    FileStream out;
    ASSERT_TRUE(out.Open(dir.Path("out"), FileMode::Create, true));
    EXPECT_TRUE(CipherStream(nullptr, &gone, &in, &out, KeyOf("k"), false, false, &why)) << why;
    // The same call with the final flag set fails. That flag is what lets a lost peer stop a file
    // output.
    EXPECT_FALSE(CipherStream(nullptr, &gone, &in, &out, KeyOf("k"), false, true, &why));
  }
  {
    // Without a connection there is no peer to lose.
    MemoryStream in(plain), out;
    // With the stop flag set but no connection, the run still finishes.
    EXPECT_TRUE(CipherStream(nullptr, nullptr, &in, &out, KeyOf("k"), false, true, &why)) << why;
  }
}

// Whether the file system keeps the stage bits at rest (Wine's does not).
bool KeepsStageBits(const TempDir& dir) {
  // Writes a probe file, sets the enciphered bit and reads it back. The tests that depend on the
  // bit staying on a file skip when it does not survive.
  const std::string probe = dir.Path("stage-bits-probe");
  test::WriteFile(probe, "x");
  const bool kept = WriteStageBits(probe, kAttrEnciphered) && ReadStageBits(probe) == kAttrEnciphered;
  // The probe is deleted so it does not stay among the folder's files.
  EXPECT_TRUE(DeletePath(probe));
  return kept;
}

TEST(CipherFile, EncryptionReplacesTheFileKeepingItsAge) {
  TempDir dir;
  const std::string path = dir.Path("secret.doc");
  const std::string plain = Pattern(300000, 9);
  test::WriteFile(path, plain);
  ASSERT_TRUE(SetPathAge(path, 0x5A2B3C4D));
  std::string why;
  // Without a key callback, Encryption fails and the file keeps its plaintext.
  EXPECT_FALSE(Encryption(nullptr, nullptr, path, nullptr, &why));
  EXPECT_TRUE(test::ReadFile(path) == plain);
  ASSERT_TRUE(Encryption(nullptr, nullptr, path, KeyOf("k"), &why)) << why;
  const std::string cipher = test::ReadFile(path);
  // The file grows by exactly 8 bytes: four kind bytes, the count byte and three size bytes, since
  // 300000 needs three bytes.
  EXPECT_EQ(cipher.size(), plain.size() + 8);
  // The file holds exactly what CipherStream writes for the same data and key.
  EXPECT_TRUE(cipher == Encipher(plain, KeyOf("k")));
  EXPECT_EQ(GetPathAge(path), 0x5A2B3C4Du);
  // After success, no file with the target's name plus this suffix is left beside it.
  EXPECT_FALSE(FileExists(path + ".!ec"));
  EXPECT_FALSE(Encryption(nullptr, nullptr, dir.Path("missing"), KeyOf("k"), &why));
}

TEST(CipherFile, TheStageBitAtRestSteersBothDirections) {
  TempDir dir;
  if (!KeepsStageBits(dir)) GTEST_SKIP() << "this file system drops the stage bits";
  const std::string path = dir.Path("secret.doc");
  const std::string plain = Pattern(300000, 9);
  test::WriteFile(path, plain);
  ASSERT_TRUE(SetPathAge(path, 0x5A2B3C4D));
  std::string why;
  // Decryption refuses a file whose enciphered bit is not set, even though a key is given.
  EXPECT_FALSE(Decryption(nullptr, nullptr, path, KeyOf("k"), &why)) << "not enciphered yet";
  ASSERT_TRUE(Encryption(nullptr, nullptr, path, KeyOf("k"), &why)) << why;
  EXPECT_EQ(ReadStageBits(path), kAttrEnciphered);
  const std::string cipher = test::ReadFile(path);
  // A second Encryption is refused because of the bit, and the bytes stay as they were, so this
  // file is not enciphered twice.
  EXPECT_FALSE(Encryption(nullptr, nullptr, path, KeyOf("k"), &why)) << "already enciphered";
  EXPECT_TRUE(test::ReadFile(path) == cipher);
  ASSERT_TRUE(Decryption(nullptr, nullptr, path, KeyOf("k"), &why)) << why;
  EXPECT_TRUE(test::ReadFile(path) == plain);
  // Decryption clears the bit, and the file reads as plain again.
  EXPECT_EQ(ReadStageBits(path), 0u);
  EXPECT_EQ(GetPathAge(path), 0x5A2B3C4Du);
  EXPECT_FALSE(FileExists(path + ".!ec"));
}

TEST(CipherFile, AStoppedRunLeavesTheFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Path("data.bin");
  const std::string plain = Pattern(3 * 1048576, 4);
  test::WriteFile(path, plain);
  TVEXLCompressor z;
  // The flag is set before the run starts, so the run stops.
  z.SetProcessorRelease(true);
  std::string why;
  EXPECT_FALSE(Encryption(&z, nullptr, path, KeyOf("k"), &why));
  EXPECT_TRUE(test::ReadFile(path) == plain);
  // The stopped run leaves the original bytes in place and no suffixed file beside them.
  EXPECT_FALSE(FileExists(path + ".!ec"));
  // Clearing the flag lets the same compressor object run again.
  z.SetProcessorRelease(false);
  EXPECT_TRUE(Encryption(&z, nullptr, path, KeyOf("k"), &why)) << why;
}

TEST(CipherStream, AWrongKeyOverACompressedPayloadEndsInAFailedDecompression) {
  const std::string plain = Pattern(200000, 5) + std::string(200000, 'x');
  TVEXLCompressor z;
  MemoryStream raw(plain), packed, cipher;
  // Level 3 writes an Lzma container, as the compressor tests check.
  ASSERT_TRUE(z.StreamCompress(nullptr, &raw, &packed, 3));
  ASSERT_TRUE(CipherStream(&z, nullptr, &packed, &cipher, KeyOf("right"), false, false));
  // Wrong bytes of the right length, then a container that is none.
  MemoryStream wrong, out;
  // Deciphering with the wrong key succeeds and keeps the length. Only the decompressor can then
  // tell that the data is wrong.
  ASSERT_TRUE(CipherStream(&z, nullptr, &cipher, &wrong, KeyOf("wrong"), true, false));
  EXPECT_EQ(wrong.Size(), packed.Size());
  EXPECT_FALSE(z.StreamDecompress(nullptr, &wrong, &out));
  // No worker slot stays held after the failed decompression.
  EXPECT_EQ(z.ProcessorCount(), 0);
  // The right key undoes both stages.
  MemoryStream right, back;
  ASSERT_TRUE(CipherStream(&z, nullptr, &cipher, &right, KeyOf("right"), true, false));
  ASSERT_TRUE(z.StreamDecompress(nullptr, &right, &back));
  EXPECT_TRUE(back.Data() == plain);
}

}  // namespace
}  // namespace vexl
