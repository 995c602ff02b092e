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
#include <string>

#include "vexl/compressor.h"
#include "vexl/connection.h"
#include "vexl/core.h"
#include "vexl/stream.h"

namespace vexl {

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
