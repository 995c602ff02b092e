// Enciphered streams and files: the enciphered payload stage (attribute bit
// 0x2000) and the in-place enciphering of a local file.
//
// The enciphered stream:
//
//   "ENCR"  n  SIZE[n]  DATA[SIZE]
//
//   n is the number of size bytes (0..8), the size is little-endian and the
//   enciphered data is exactly as long as the plain data. A reader also
//   takes the older identity "Encr". The key array comes from the caller's
//   key-schedule callback for the identity the stream names.
//
// Enciphering runs every byte x through a position counter p (starting at
// (size + size / 256) mod 256, one up per byte) and the previous cipher byte
// q: y = W[K[p]](x + p + q), nibble by nibble through row K[p] of the key
// array K. Deciphering undoes it with the rows inverted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vexl/compressor.h"
#include "vexl/connection.h"
#include "vexl/core.h"
#include "vexl/stream.h"

namespace vexl {

// What the header of an enciphered stream says, read without deciphering.
struct CipherHeader {
  std::int32_t Identity = 0;  // kIdentityEncr or kIdentityLegacy
  std::uint64_t Size = 0;     // the plain data's size, and the enciphered data's
  std::int64_t Length = 0;    // the header's own bytes: the data starts here
};

// Reads the header that starts at offset 0 of AStream and leaves the stream
// just after it. Fails, saying why, for a stream that is no enciphered
// stream: too short, of an unknown identity, or naming a negative size.
// AOnIdentity, when given, hears the identity as soon as it is read, before
// the rest of the header is looked at.
Expected<CipherHeader> ReadCipherHeader(Stream& AStream,
                                        const std::function<void(std::int32_t)>& AOnIdentity = nullptr);

// Deciphers the first ACount bytes (fewer when the data is shorter) of the
// enciphered stream in AStream, for a look at what it holds: the header of
// a container, say. The key array comes from the callback.
Expected<std::string> DecipherPrefix(Stream& AStream, const TQXInitEncryptArrayProc& PInitEArrayProc,
                                     std::size_t ACount);

// Enciphers all of inStream into the format above, or deciphers that format
// into plain data; both streams are rewound first (the output emptied).
// ACompressor, when given, can stop the run through ProcessorRelease between
// pieces of 8 KiB. AConnection, when given, gets work events and ">WAIT"
// notices at most once a second. When a notice finds the peer gone, the run
// fails if AbortIfPeerLost and the stream is below 32 MiB, or if outStream
// is a MemoryStream; otherwise it goes on without notices. True exactly when
// the whole output was written. AWhy, when given, tells why it failed.
bool CipherStream(const TVEXLCompressor* ACompressor, Connection* AConnection, Stream* inStream,
                  Stream* outStream, const TQXInitEncryptArrayProc& PInitEArrayProc, bool Decipher,
                  bool AbortIfPeerLost, std::string* AWhy = nullptr);

// Replaces a local file by its enciphered (Decipher false, only a file
// without 0x2000) or deciphered form (only a file with 0x2000) through a
// hidden temporary file AFileName + ".!ec", keeping its last-write time and
// setting or clearing 0x2000. The file is untouched unless the new one is
// complete, and the temporary file never stays behind.
bool CipherFile(const TVEXLCompressor* ACompressor, Connection* AConnection, const std::string& AFileName,
                bool Decipher, const TQXInitEncryptArrayProc& PInitEArrayProc, std::string* AWhy = nullptr);
// CipherFile in either direction; false at once without a callback.
bool Encryption(const TVEXLCompressor* ACompressor, Connection* AConnection, const std::string& AFileName,
                const TQXInitEncryptArrayProc& PInitEArrayProc, std::string* AWhy = nullptr);
bool Decryption(const TVEXLCompressor* ACompressor, Connection* AConnection, const std::string& AFileName,
                const TQXInitEncryptArrayProc& PInitEArrayProc, std::string* AWhy = nullptr);

}  // namespace vexl
