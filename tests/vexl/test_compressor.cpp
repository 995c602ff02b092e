// The block compressor against its two container formats. The containers
// are walked and decoded here with liblzma's raw decoder and zlib's own
// uncompress, and containers built here with liblzma and zlib are fed to the
// library, so a fault shared by both directions of the library cannot hide.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "scripted_peer.h"
#include "testutil.h"
#include "vexl/cipher.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/stagebits.h"
#include "trip_stream.h"

namespace vexl {
namespace {

using test::Pattern;
using test::TempDir;
using test::TTripStream;

// Tests TVEXLCompressor's two containers: Lzma, split into 16 MiB blocks, and ZLib, holding one
// zlib stream. They are checked byte for byte and by behaviour. Walk reads a container's header
// and decodes every block with liblzma or zlib alone. BuildLzma, BuildZLib and BuildOldZlib write
// containers the same way for the library to read. Compress runs StreamCompress between memory
// streams. Further groups cover corrupt input; the file forms Compression and Decompression with
// their stage bits, file age and temporary file; worker slots and the zlib fallback; stopping
// through ProcessorRelease; and the begin, end and wait notices sent to a connection.
constexpr std::int64_t kMiB = 1048576;
// One Lzma block holds kBlock plain bytes, which matches b = 4 in the layout byte, since kMiB << 4
// is 16 MiB.
constexpr std::int64_t kBlock = 16 * kMiB;

// Text-like bytes that compress well and cheaply: words drawn from a small
// vocabulary with a running counter, so no two blocks are alike.
std::string Compressible(std::size_t size, unsigned seed = 7) {
  // Twelve entries, matching the % 12 below.
  static const char* kWords[] = {"vexl ",  "block ", "stream ", "cipher ", "holder ", "receive ",
                                 "send ",  "lzma ",  "zlib ",   "level ",  "size ",   "\r\n"};
  std::string s;
  s.reserve(size + 16);
  std::uint32_t x = seed;
  std::uint64_t n = 0;
  while (s.size() < size) {
    // A linear congruential step. Its top byte picks a word, and when bits 16 to 21 are all zero,
    // about one step in 64, the running counter is appended.
    x = x * 1664525u + 1013904223u;
    s += kWords[(x >> 24) % 12];
    if ((x >> 16 & 63) == 0) s += std::to_string(n++);
  }
  // The last word can overrun the target, so the string is cut back to exactly size.
  s.resize(size);
  return s;
}

// Bytes that every coder runs through fast: runs of one letter with a
// counter every 4 KiB, so that no two blocks are alike.
std::string Cheap(std::size_t size) {
  std::string s(size, 'a');
  // The decimal offset overwrites the start of each 4 KiB run. The at + 16 guard keeps that text
  // inside the string near its end.
  for (std::size_t at = 0; at + 16 <= size; at += 4096) {
    const std::string n = std::to_string(at);
    s.replace(at, n.size(), n);
  }
  return s;
}

// Whether the file system under a folder keeps the stage bits of a file at
// rest (NTFS and POSIX file systems with user extended attributes do; Wine's
// drops them, so there the file forms cannot tell a compressed file).
bool KeepsStageBits(const TempDir& dir) {
  // Writes a probe file, sets the compressed bit and reads it back. The tests that depend on the
  // bit staying on a file skip when it does not survive.
  const std::string probe = dir.Path("stage-bits-probe");
  test::WriteFile(probe, "x");
  const bool kept = WriteStageBits(probe, kAttrCompressed) && ReadStageBits(probe) == kAttrCompressed;
  EXPECT_TRUE(DeletePath(probe));
  return kept;
}

// ---- an independent reader and writer of both containers ------------------

std::uint64_t LittleEndian(const std::string& s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  // Reads n bytes from the highest index down, so the first byte ends up lowest. The bytes 2C 01
  // give 0x012C, which is 300.
  for (std::size_t i = n; i-- > 0;) v = v << 8 | std::uint8_t(s.at(at + i));
  return v;
}

// Decodes one raw LZMA1 block that must end exactly at its size without an
// end marker and use all its bytes.
std::string DecodeLzmaBlock(const std::string& data, std::uint32_t dict, std::size_t size) {
  // The raw LZMA1EXT filter has no header of its own. lc, lp and pb are set to the values
  // BuildLzma encodes with.
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 0);
  opt.dict_size = dict;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  opt.ext_flags = 0;
  // Fixing the uncompressed size makes the decoder stop after exactly size bytes, with no end
  // marker expected.
  lzma_set_ext_size(opt, size);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(size, '\0');
  std::size_t inPos = 0, outPos = 0;
  const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                            &inPos, data.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                            &outPos, out.size());
  // Together the three checks require the block to decode fully and to use every one of its input
  // bytes.
  EXPECT_EQ(r, LZMA_OK);
  EXPECT_EQ(outPos, size);
  EXPECT_EQ(inPos, data.size()) << "bytes after the block's end";
  return out;
}

// d and b are the dictionary and block exponents taken from the layout byte. Size is the plain
// size given in the header, and Blocks counts the Lzma blocks decoded.
struct TWalked {
  std::string Kind;
  std::uint64_t Size = 0;
  unsigned d = 0, b = 0, Properties = 0, SizeBytes = 0;
  std::size_t Blocks = 0;
  std::string Data;
};

// Walks a container byte by byte and decodes it without the library.
TWalked Walk(const std::string& c) {
  TWalked w;
  w.Kind = c.substr(0, 4);
  if (w.Kind == "Lzma") {
    // The layout byte packs SizeBytes + 9 * d + 45 * b. For 3 size bytes, d = 2 and b = 4, that is
    // 3 + 18 + 180 = 201.
    const unsigned layout = std::uint8_t(c.at(4));
    w.SizeBytes = layout % 9;
    w.d = layout / 9 % 5;
    w.b = layout / 45 % 5;
    w.Size = LittleEndian(c, 5, w.SizeBytes);
    w.Properties = std::uint8_t(c.at(5 + w.SizeBytes));
    std::size_t at = 6 + w.SizeBytes;
    // Every block but the last holds kMiB << b plain bytes, and the dictionary is 524288 << d
    // bytes.
    const std::uint64_t block = kMiB << w.b;
    while (w.Data.size() < w.Size) {
      // Each block starts with a four-byte little-endian length. It is read as signed, so a length
      // with its top bit set shows as negative and fails the check.
      const auto len = std::int32_t(LittleEndian(c, at, 4));
      EXPECT_GT(len, 0);
      // The last block holds only what is left of Size.
      const std::size_t n = std::size_t(std::min<std::uint64_t>(block, w.Size - w.Data.size()));
      w.Data += DecodeLzmaBlock(c.substr(at + 4, std::size_t(len)), 524288u << w.d, n);
      at += 4 + std::size_t(len);
      ++w.Blocks;
    }
    // Any byte after the final block fails the walk.
    EXPECT_EQ(at, c.size()) << "bytes after the last block";
  } else if (w.Kind == "ZLib") {
    // A ZLib header is the count of size bytes, then the size, then a single zlib stream.
    w.SizeBytes = std::uint8_t(c.at(4));
    w.Size = LittleEndian(c, 5, w.SizeBytes);
    std::string out(std::size_t(w.Size) + 1, '\0');
    uLongf outLen = uLongf(out.size());
    const std::string body = c.substr(5 + w.SizeBytes);
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen,
                         reinterpret_cast<const Bytef*>(body.data()), uLong(body.size())),
              Z_OK);
    out.resize(outLen);
    w.Data = out;
  }
  return w;
}

std::string SizeField(std::uint64_t size) {
  std::string s;
  // Writes the size little-endian with no leading zero bytes: 0 gives an empty field, and 300
  // gives two bytes.
  for (; size; size >>= 8) s.push_back(char(size & 0xFF));
  return s;
}

// An "Lzma" container made with liblzma directly: fast mode, 512 KiB.
std::string BuildLzma(const std::string& data) {
  const std::string size = SizeField(data.size());
  std::string c = "Lzma";
  // The number of size bytes plus 45 * 4 gives b = 4 for 16 MiB blocks and d = 0 for the 512 KiB
  // dictionary set below.
  c.push_back(char(size.size() + 45 * 4));
  c += size;
  c.push_back(char(0x5D));
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 0);
  opt.dict_size = 524288;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  opt.ext_flags = 0;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const std::size_t n = std::min<std::size_t>(kBlock, data.size() - at);
    // The buffer has room for data that does not compress plus some slack. Raw buffer encoding
    // returns an error when its output does not fit.
    std::string out(n + n / 4 + 4096, '\0');
    std::size_t outPos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data() + at), n,
                                     reinterpret_cast<std::uint8_t*>(out.data()), &outPos, out.size()),
              LZMA_OK);
    out.resize(outPos);
    // Writes the block's length as four little-endian bytes ahead of the block.
    for (int i = 0; i < 4; ++i) c.push_back(char(outPos >> (8 * i)));
    c += out;
  }
  return c;
}

std::string ZlibBody(const std::string& data, int level) {
  // compressBound gives compress2 enough room for any input, so only the actual length is kept.
  uLongf len = compressBound(uLong(data.size()));
  std::string out(len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                      uLong(data.size()), level),
            Z_OK);
  out.resize(len);
  return out;
}

std::string BuildZLib(const std::string& data) {
  const std::string size = SizeField(data.size());
  // Level 1 gives the zlib header byte that the first container test expects for level 1.
  return "ZLib" + std::string(1, char(size.size())) + size + ZlibBody(data, 1);
}

// The older spelling: four fixed bytes, then an eight-byte little-endian size, then a zlib stream
// at level 9.
std::string BuildOldZlib(const std::string& data) {
  std::string c = "Zlib";
  c += std::string(4, '\x55');
  for (int i = 0; i < 8; ++i) c.push_back(char(std::uint64_t(data.size()) >> (8 * i)));
  return c + ZlibBody(data, 9);
}

// When ok is given the result is reported through it; otherwise a failure fails the test with the
// library's LastError.
std::string Compress(TVEXLCompressor& z, const std::string& data, std::uint8_t level, bool* ok = nullptr) {
  MemoryStream in(data), out;
  const bool r = z.StreamCompress(nullptr, &in, &out, level);
  if (ok) {
    *ok = r;
  } else {
    EXPECT_TRUE(r) << z.LastError();
  }
  return out.Data();
}

// ---- the containers are the format's bytes -----------------------------------

TEST(Containers, EveryLevelWritesItsContainerReadableWithoutTheLibrary) {
  TVEXLCompressor z;
  // About 2.5 MiB, so the size takes three bytes and fits in one 16 MiB block.
  const std::string mixed = Compressible(2 * kMiB + 12345) + Pattern(kMiB / 2 + 7);
  for (int level = 1; level <= 9; ++level) {
    for (const std::string* data : {&mixed}) {
      SCOPED_TRACE("level " + std::to_string(level));
      const std::string c = Compress(z, *data, std::uint8_t(level));
      const TWalked w = Walk(c);
      EXPECT_EQ(w.Kind, level >= 3 && level <= 7 ? "Lzma" : "ZLib");
      EXPECT_EQ(w.Size, data->size());
      EXPECT_TRUE(w.Data == *data);
      if (w.Kind == "Lzma") {
        EXPECT_EQ(w.Properties, 0x5Du);
        EXPECT_EQ(w.b, 4u);
        EXPECT_EQ(w.SizeBytes, 3u);
        // 512 KiB doubled per level above 3 while below the input size.
        EXPECT_EQ(w.d, unsigned(std::min(level - 3, 2)));
        EXPECT_EQ(w.Blocks, 1u);
      } else {
        // zlib's header byte tells its level: 1 is fastest, else the default.
        EXPECT_EQ(std::uint8_t(c.at(5 + w.SizeBytes + 1)), level == 1 ? 0x01 : 0x9C);
      }
      MemoryStream in(c), back;
      EXPECT_TRUE(z.StreamDecompress(nullptr, &in, &back)) << z.LastError();
      EXPECT_TRUE(back.Data() == *data);
    }
  }
}

TEST(Containers, BlockSizesAreWrittenAndReadAtTheirBoundaries) {
  TVEXLCompressor z;
  // Cheap data keeps the 100 MiB row fast; the smaller rows take prefixes of it.
  const std::string big = Cheap(std::size_t(100 * kMiB));
  const struct {
    std::int64_t size;
    std::size_t blocks;
  } rows[] = {{0, 0}, {1, 1}, {kBlock, 1}, {kBlock + 1, 2}, {100 * kMiB, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE("size " + std::to_string(row.size));
    const std::string data = big.substr(0, std::size_t(row.size));
    // The library's container, read here.
    const std::string c = Compress(z, data, 3);
    const TWalked w = Walk(c);
    EXPECT_EQ(w.Kind, "Lzma");
    EXPECT_EQ(w.Blocks, row.blocks);
    EXPECT_TRUE(w.Data == data);
    // Containers built here, read by the library.
    std::vector<std::string> containers = {BuildLzma(data), BuildZLib(data)};
    if (row.size <= kBlock + 1) containers.push_back(BuildOldZlib(data));
    for (const std::string& built : containers) {
      SCOPED_TRACE(built.substr(0, 4));
      MemoryStream in(built), out;
      EXPECT_TRUE(z.StreamDecompress(nullptr, &in, &out)) << z.LastError();
      EXPECT_TRUE(out.Data() == data);
    }
  }
}

TEST(Containers, EmptyInputGivesTheExactBytes) {
  TVEXLCompressor z;
  // Empty input at level 5 is the header alone: the kind, a layout byte and the properties byte,
  // with no size bytes and no blocks.
  EXPECT_EQ(test::Hex(Compress(z, "", 5)), "4C 7A 6D 61 B4 5D");
  EXPECT_EQ(Compress(z, "", 1), "ZLib" + std::string(1, '\0') + ZlibBody("", 1));
  for (std::uint8_t level : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(int(level));
    // The output starts with stale bytes and is cut to zero first, so a final size of 0 shows the
    // decode wrote nothing.
    MemoryStream in(Compress(z, "", level)), out("stale");
    ASSERT_TRUE(out.Seek(0));
    ASSERT_TRUE(out.SetSize(0));
    EXPECT_TRUE(z.StreamDecompress(nullptr, &in, &out)) << z.LastError();
    EXPECT_EQ(out.Size(), 0);
  }
}

// A payload the library stages stays within StagedPayloadBound of its plain
// size, at every level and enciphered as well, although for data that does
// not compress it is longer than the data; the bound never wraps.
TEST(Containers, StagedPayloadsStayWithinTheirBound) {
  TVEXLCompressor z;
  // A fixed key, because the bound must also hold for the staged form, compressed and then
  // enciphered.
  const TQXInitEncryptArrayProc key = [](PQXEncryptArray a, std::int32_t id) { SetEncryptArray(a, "bound", id); };
  for (const std::size_t size : {std::size_t(1), std::size_t(1000), std::size_t(20000), std::size_t(300000)}) {
    const std::string data = Pattern(size, 11);
    for (const std::uint8_t level : {1, 2, 3, 5, 7}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", level " + std::to_string(level));
      const std::string c = Compress(z, data, level);
      // From 1000 bytes up, the pattern data grows when compressed at the Lzma levels, and the
      // bound must still cover that.
      if (level >= 3 && size >= 1000) {
        EXPECT_GT(c.size(), size) << "longer than the data it holds";
      }
      MemoryStream in(c), enciphered;
      ASSERT_TRUE(CipherStream(&z, nullptr, &in, &enciphered, key, false, false));
      EXPECT_LE(enciphered.Size(), StagedPayloadBound(std::int64_t(size)));
    }
  }
  // The bound exceeds an input of more than three blocks, and at INT64_MAX it stops there instead
  // of wrapping.
  EXPECT_GT(StagedPayloadBound(3 * kBlock + 1), 3 * kBlock + 1);
  EXPECT_EQ(StagedPayloadBound(INT64_MAX), INT64_MAX);
}

TEST(Containers, DictionaryFollowsLevelAndInputSize) {
  TVEXLCompressor z;
  const std::string data = Compressible(std::size_t(3 * kMiB));
  const std::string c = Compress(z, data, 7);
  // 3 MiB at level 7: 2 MiB (d = 2); n = 3 size bytes; b = 4.
  EXPECT_EQ(std::uint8_t(c[4]), 3 + 9 * 2 + 45 * 4);
  EXPECT_TRUE(Walk(c).Data == data);
}

TEST(Containers, LevelZeroAndMissingStreamsFailWithoutEvents) {
  TVEXLCompressor z;
  Connection c;
  int events = 0;
  // Counting begin and end events shows that the refused calls never start their work.
  c.Work().OnWorkBegin = [&](WorkMode, std::int64_t) { ++events; };
  c.Work().OnWorkEnd = [&](WorkMode) { ++events; };
  MemoryStream in("data"), out;
  // Level 0 is refused, and so are a null input or a null output.
  EXPECT_FALSE(z.StreamCompress(&c, &in, &out, 0));
  EXPECT_FALSE(z.StreamCompress(&c, nullptr, &out, 3));
  EXPECT_FALSE(z.StreamCompress(&c, &in, nullptr, 3));
  EXPECT_FALSE(z.StreamDecompress(&c, nullptr, &out));
  // Nothing is written when a call is refused.
  EXPECT_EQ(out.Size(), 0);
  EXPECT_EQ(events, 0);
}

TEST(Containers, OutputStartsAtTheStreamsPosition) {
  TVEXLCompressor z;
  MemoryStream in(Compressible(1000)), out("prefix");
  // Seeking past the prefix makes the container start there, and the prefix stays.
  ASSERT_TRUE(out.Seek(6));
  ASSERT_TRUE(z.StreamCompress(nullptr, &in, &out, 5));
  EXPECT_EQ(out.Data().substr(0, 10), "prefixLzma");
  EXPECT_TRUE(Walk(out.Data().substr(6)).Data == in.Data());
}

// ---- corrupt containers --------------------------------------------------------

// The header and the frame are read without decoding: a container whose
// blocks fill it exactly passes, one cut short or with bytes after its
// last block does not, and each failure says where.
TEST(Containers, HeaderAndFrameAreCheckedWithoutDecoding) {
  const std::string data = Cheap(std::size_t(kBlock + 3 * kMiB));
  const std::string lzma = BuildLzma(data), zl = BuildZLib(data);
  // The header is the kind, the layout byte, the size bytes and the properties byte: 4 + 1 + n +
  // 1.
  const std::size_t header = 6 + SizeField(data.size()).size();
  // The data is 19 MiB, so the Lzma container has two blocks. The whole containers pass. Cutting
  // inside the last block, cutting right after block 0, adding one extra byte, or keeping only
  // three bytes of a zlib stream each fail with the message part given.
  const struct {
    const char* what;
    std::string container;
    std::string why;  // empty: the frame is whole
  } rows[] = {
      {"two blocks", lzma, ""},
      {"zlib", zl, ""},
      {"old zlib", BuildOldZlib("old"), ""},
      {"cut inside the last block", lzma.substr(0, lzma.size() - 1), "block 1 of the Lzma container is truncated"},
      {"cut before a block length", lzma.substr(0, header + 4 + std::size_t(LittleEndian(lzma, header, 4))),
       "block 1 of the Lzma container: the stream ends at byte"},
      {"a byte after the last block", lzma + "x", "blocks end at byte " + std::to_string(lzma.size())},
      {"zlib without its stream", zl.substr(0, 5 + SizeField(data.size()).size() + 3), "too few for a zlib stream"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MemoryStream in(row.container);
    const Expected<ContainerHeader> h = ReadContainerHeader(in);
    ASSERT_TRUE(h) << h.error().Message();
    // The old zlib row carries its own three bytes of data.
    EXPECT_EQ(h->Size, row.what == std::string("old zlib") ? 3u : data.size());
    // The frame check runs after the header and reads only the block lengths.
    const Error frame = CheckContainerFrame(in, *h);
    if (row.why.empty()) {
      EXPECT_TRUE(frame.ok()) << frame.Message();
    } else {
      EXPECT_NE(frame.Message().find(row.why), std::string::npos) << frame.Message();
    }
  }
  // A three-byte kind, the kind in upper case, and a header one byte short each fail at the
  // header.
  for (const std::string& none : {std::string("Lzm"), std::string("LZMA") + lzma.substr(4), lzma.substr(0, header - 1)}) {
    MemoryStream in(none);
    EXPECT_FALSE(ReadContainerHeader(in)) << none.substr(0, 4);
  }
}

TEST(Containers, CorruptContainersFail) {
  TVEXLCompressor z;
  const std::string data = Compressible(std::size_t(kBlock + 3 * kMiB));
  const std::string good = BuildLzma(data);
  const std::size_t header = 6 + SizeField(data.size()).size();
  // len0 is block 0's length field. The rows below rewrite it, flip a byte in the middle of its
  // block, or cut around it.
  const auto len0 = std::size_t(LittleEndian(good, header, 4));
  auto withLength = [&](std::uint32_t v) {
    std::string c = good;
    for (int i = 0; i < 4; ++i) c[header + i] = char(v >> (8 * i));
    return c;
  };
  std::string flipped = good;
  flipped[header + 4 + len0 / 2] ^= 0x5A;
  std::string badProps = good;
  // header - 1 is the properties byte.
  badProps[header - 1] = char(0xFF);
  std::string bigger = good;
  bigger[5] = char(std::uint8_t(bigger[5]) + 1);  // the size says 1 byte more
  const std::string zl = BuildZLib(data.substr(0, 100000));
  std::string zlFlip = zl;
  zlFlip[zl.size() / 2] ^= 0x33;
  std::string zlSmaller = zl;
  // The size is now one byte less than the zlib stream decodes to.
  zlSmaller[5] = char(std::uint8_t(zlSmaller[5]) - 1);
  const struct {
    const char* what;
    std::string container;
  } rows[] = {
      {"truncated inside block 0", good.substr(0, header + 4 + len0 / 2)},
      {"truncated inside block 1", good.substr(0, good.size() - 10)},
      {"truncated before a block length", good.substr(0, header + 4 + len0 + 2)},
      {"truncated header", good.substr(0, 6)},
      {"block length larger than the data", withLength(std::uint32_t(len0 + 1000))},
      {"block length smaller than the data", withLength(std::uint32_t(len0 / 2))},
      {"block length zero", withLength(0)},
      {"block length negative", withLength(0xFFFFFFF0u)},
      {"block length 2 GiB", withLength(0x7FFFFFFFu)},
      {"damaged block", flipped},
      {"invalid properties byte", badProps},
      {"size larger than the blocks", bigger},
      {"another kind", "LZMA" + good.substr(4)},
      {"another kind, lower case", "zlib" + zl.substr(4)},
      {"empty", ""},
      {"three bytes", "Lzm"},
      {"zlib body damaged", zlFlip},
      {"zlib size smaller than the stream", zlSmaller},
      {"zlib body truncated", zl.substr(0, zl.size() - 20)},
      {"zlib negative size", "ZLib\x08" + std::string(8, '\xFF') + ZlibBody("x", 1)},
      {"old zlib truncated header", std::string("Zlib\0\0\0\0\1\0", 10)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MemoryStream in(row.container), out;
    EXPECT_FALSE(z.StreamDecompress(nullptr, &in, &out));
    EXPECT_FALSE(z.LastError().empty());
    // No worker slot stays held after any of these failures.
    EXPECT_EQ(z.ProcessorCount(), 0);
  }
}

TEST(Containers, CorruptFileIsLeftAsItWasWithNoTemporaryFile) {
  TempDir dir;
  if (!KeepsStageBits(dir)) GTEST_SKIP() << "this file system drops the stage bits";
  TVEXLCompressor z;
  const std::string path = dir.Path("payload.bin");
  const std::string plain = Compressible(std::size_t(kBlock + kMiB));
  test::WriteFile(path, plain);
  ASSERT_TRUE(SetPathAge(path, 0x5A2B3C4D));
  // Compression returns the packed size, so a value above zero means it ran.
  ASSERT_GT(Compression(z, nullptr, path, 3), 0);
  std::string c = test::ReadFile(path);
  // Cutting 100 bytes leaves the last block truncated.
  c.resize(c.size() - 100);
  test::WriteFile(path, c);
  ASSERT_TRUE(SetPathAge(path, 0x5A2B3C4D));
  std::string why;
  // Decompression returns 0 on failure and fills why.
  EXPECT_EQ(Decompression(z, nullptr, path, &why), 0);
  EXPECT_FALSE(why.empty());
  // The cut bytes, the age and the missing temporary file together show the failure changed
  // nothing.
  EXPECT_TRUE(test::ReadFile(path) == c);
  EXPECT_EQ(GetPathAge(path), 0x5A2B3C4Du);
  EXPECT_FALSE(FileExists(path + ".!uc"));
}

// ---- file forms ---------------------------------------------------------------

TEST(FileForms, CompressionReplacesTheFileKeepingItsAge) {
  TempDir dir;
  TVEXLCompressor z;
  for (std::uint8_t level : {1, 3, 7}) {
    SCOPED_TRACE(int(level));
    const std::string path = dir.Path("file" + std::to_string(level) + ".dat");
    // kMiB + level bytes give each level a file of a different size.
    const std::string plain = Compressible(std::size_t(kMiB + level));
    test::WriteFile(path, plain);
    ASSERT_TRUE(SetPathAge(path, 0x5A2B3C4D));
    const std::int64_t packed = Compression(z, nullptr, path, level);
    EXPECT_GT(packed, 0);
    const std::string c = test::ReadFile(path);
    // The returned number is the new file's size.
    EXPECT_EQ(std::int64_t(c.size()), packed);
    EXPECT_TRUE(Walk(c).Data == plain);
    EXPECT_EQ(GetPathAge(path), 0x5A2B3C4Du);
    EXPECT_FALSE(FileExists(path + ".!uc"));
  }
  // A missing file and level 0 both give 0, and the existing file keeps its bytes.
  EXPECT_EQ(Compression(z, nullptr, dir.Path("missing"), 3), 0);
  test::WriteFile(dir.Path("zero"), "abc");
  EXPECT_EQ(Compression(z, nullptr, dir.Path("zero"), 0), 0);
  EXPECT_EQ(test::ReadFile(dir.Path("zero")), "abc");
}

TEST(FileForms, TheStageBitAtRestSteersBothForms) {
  TempDir dir;
  if (!KeepsStageBits(dir)) GTEST_SKIP() << "this file system drops the stage bits";
  TVEXLCompressor z;
  for (std::uint8_t level : {1, 3, 7}) {
    SCOPED_TRACE(int(level));
    const std::string path = dir.Path("file" + std::to_string(level) + ".dat");
    const std::string plain = Compressible(std::size_t(kMiB + level));
    test::WriteFile(path, plain);
    ASSERT_TRUE(SetPathAge(path, 0x5A2B3C4D));
    const std::int64_t packed = Compression(z, nullptr, path, level);
    EXPECT_GT(packed, 0);
    EXPECT_EQ(ReadStageBits(path), kAttrCompressed);
    // Already compressed: nothing to do.
    EXPECT_EQ(Compression(z, nullptr, path, level), 0);
    EXPECT_EQ(std::int64_t(test::ReadFile(path).size()), packed);
    EXPECT_EQ(Decompression(z, nullptr, path), std::int64_t(plain.size()));
    EXPECT_TRUE(test::ReadFile(path) == plain);
    EXPECT_EQ(GetPathAge(path), 0x5A2B3C4Du);
    EXPECT_EQ(ReadStageBits(path), 0u);
    // Plain again: nothing to decompress.
    EXPECT_EQ(Decompression(z, nullptr, path), 0);
    EXPECT_FALSE(FileExists(path + ".!uc"));
  }
  // An enciphered file is left to the cipher.
  const std::string both = dir.Path("both");
  test::WriteFile(both, "data");
  ASSERT_TRUE(WriteStageBits(both, kAttrCompressed | kAttrEnciphered));
  // With the enciphered bit also set, neither form touches the file.
  EXPECT_EQ(Decompression(z, nullptr, both), 0);
  EXPECT_EQ(Compression(z, nullptr, both, 3), 0);
  EXPECT_EQ(test::ReadFile(both), "data");
}

TEST(FileForms, AnEmptyFileTravelsThroughBothForms) {
  TempDir dir;
  if (!KeepsStageBits(dir)) GTEST_SKIP() << "this file system drops the stage bits";
  TVEXLCompressor z;
  const std::string path = dir.Path("empty");
  test::WriteFile(path, "");
  // An empty file becomes the six-byte empty container, which is also the size Compression
  // returns.
  EXPECT_EQ(Compression(z, nullptr, path, 5), 6);
  EXPECT_EQ(test::Hex(test::ReadFile(path)), "4C 7A 6D 61 B4 5D");
  // Decompressing gives the plain size, 0, and an empty file again.
  EXPECT_EQ(Decompression(z, nullptr, path), 0);
  EXPECT_EQ(test::ReadFile(path), "");
  EXPECT_GT(Compression(z, nullptr, path, 5), 0) << "the compressed bit was cleared";
}

// ---- scheduling ----------------------------------------------------------------

TEST(Scheduling, ProcessorAllowTable) {
  // Expected worker counts for chosen processor counts. Zero processors still allow one worker.
  const std::pair<unsigned, unsigned> rows[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {5, 4}, {6, 4}, {8, 6}, {16, 14}};
  for (const auto& [cpus, allow] : rows) EXPECT_EQ(TVEXLCompressor::AllowFor(cpus), allow) << cpus;
  TVEXLCompressor z;
  EXPECT_EQ(z.ProcessorMax(), z.ProcessorAllow());
  // SetProcessorMax clamps its argument to at least 1 and at most ProcessorAllow.
  z.SetProcessorMax(0);
  EXPECT_EQ(z.ProcessorMax(), 1);
  z.SetProcessorMax(60000);
  EXPECT_EQ(z.ProcessorMax(), z.ProcessorAllow());
  EXPECT_GT(TVEXLCompressor::FreeMemory(), 0u);
}

TEST(Scheduling, EverySlotComesBackWithOneEventPerWorker) {
  TVEXLCompressor z;
  std::atomic<int> completed{0};
  z.OnProcessorCompleted = [&](const void*) { ++completed; };
  // 2 * kBlock + 5 bytes make three Lzma blocks, the last holding 5 bytes, so three workers
  // complete.
  const std::string data = Cheap(std::size_t(2 * kBlock + 5));
  const std::string c = Compress(z, data, 3);
  EXPECT_EQ(completed.load(), 3);
  EXPECT_EQ(z.ProcessorCount(), 0);
  completed = 0;
  MemoryStream in(c), out;
  EXPECT_TRUE(z.StreamDecompress(nullptr, &in, &out));
  EXPECT_EQ(completed.load(), 3);
  completed = 0;
  // Level 1 writes one ZLib stream with a single worker.
  Compress(z, data, 1);
  EXPECT_EQ(completed.load(), 1);
  EXPECT_EQ(z.ProcessorCount(), 0);
}

TEST(Scheduling, WithoutFreeMemoryOnlyOneBlockRunsAtATime) {
  TVEXLCompressor z;
  // A probe that always reports no free memory.
  z.FreeMemoryProbe = [] { return std::uint64_t(0); };
  std::atomic<int> most{0};
  z.OnProcessorCompleted = [&](const void*) {
    // The slot has been given back: no other worker may hold one.
    most = std::max(most.load(), int(z.ProcessorCount()));
  };
  const std::string data = Cheap(std::size_t(3 * kBlock));
  EXPECT_TRUE(Walk(Compress(z, data, 3)).Data == data);
  // The count seen at each completion stayed 0, so no other slot was held at that moment.
  EXPECT_EQ(most.load(), 0);
}

// A stream whose reads fail once at a given offset.
class TFlakyStream final : public Stream {
 public:
  TFlakyStream(std::string data, std::int64_t failAt) : FData(std::move(data)), FFailAt(failAt) {}
  std::int64_t Size() const override { return FData.Size(); }
  std::int64_t Position() const override { return FData.Position(); }
  Error Seek(std::int64_t p) override { return FData.Seek(p); }
  Expected<std::size_t> Read(void* d, std::size_t n) override {
    const std::int64_t p = FData.Position();
    // Fails the one read whose range covers FFailAt, then clears FFailAt so that every later read
    // passes.
    if (FFailAt >= 0 && p <= FFailAt && p + std::int64_t(n) > FFailAt) {
      FFailAt = -1;
      return Error::Fail("read error");
    }
    return FData.Read(d, n);
  }
  Error Write(const void* d, std::size_t n) override { return FData.Write(d, n); }
  Error SetSize(std::int64_t s) override { return FData.SetSize(s); }

 private:
  MemoryStream FData;
  std::int64_t FFailAt;
};

TEST(Scheduling, AFailedBlockRunFallsBackToZlib) {
  TVEXLCompressor z;
  const std::string data = Compressible(std::size_t(kBlock + kMiB));
  // The read fails 100 bytes into block 1.
  TFlakyStream in(data, kBlock + 100);
  MemoryStream out;
  // The failed Lzma run falls back to ZLib, whose run succeeds because the stream fails only once.
  // The call as a whole reports success.
  EXPECT_TRUE(z.StreamCompress(nullptr, &in, &out, 5)) << z.LastError();
  const TWalked w = Walk(out.Data());
  EXPECT_EQ(w.Kind, "ZLib");
  EXPECT_TRUE(w.Data == data);
  EXPECT_EQ(z.ProcessorCount(), 0);
}

// ---- ProcessorRelease ----------------------------------------------------------

TEST(Release, StopsCompressionWithinOneBlockAndWithoutFallback) {
  TVEXLCompressor z;
  std::atomic<int> workers{0};
  z.OnProcessorCompleted = [&](const void*) { ++workers; };
  // Six blocks of text: level 7 writes them as Lzma, and level 1 as a single ZLib stream.
  const std::string data = Compressible(std::size_t(6 * kBlock));
  for (std::uint8_t level : {std::uint8_t(7), std::uint8_t(1)}) {
    SCOPED_TRACE(int(level));
    workers = 0;
    z.SetProcessorRelease(false);
    // Released while block 1 is being read: blocks 2 to 5 never start.
    TTripStream in(data, kBlock + kMiB, [&] { z.SetProcessorRelease(true); });
    MemoryStream out;
    EXPECT_FALSE(z.StreamCompress(nullptr, &in, &out, level));
    // At most two workers ended, so no block after block 1 ran.
    EXPECT_LE(workers.load(), 2);
    EXPECT_EQ(z.ProcessorCount(), 0);
    // A stop must not set off the fallback: level 7 must not switch to ZLib, and level 1 must not
    // switch to Lzma.
    EXPECT_NE(out.Data().substr(0, 4), level == 7 ? "ZLib" : "Lzma") << "no fallback";
    // Most of the data is never written.
    EXPECT_LT(out.Size(), std::int64_t(data.size()) / 4);
  }
  // Still set: every later run fails at once.
  MemoryStream in(data.substr(0, 1000)), out;
  EXPECT_FALSE(z.StreamCompress(nullptr, &in, &out, 3));
  z.SetProcessorRelease(false);
  EXPECT_TRUE(z.StreamCompress(nullptr, &in, &out, 3));
}

TEST(Release, StopsDecompressionWithinOneBlock) {
  TVEXLCompressor z;
  std::atomic<int> workers{0};
  z.OnProcessorCompleted = [&](const void*) { ++workers; };
  const std::string data = Cheap(std::size_t(4 * kBlock));
  const std::string lzma = BuildLzma(data);
  for (const std::string* c : {&lzma}) {
    // The trip falls a quarter of the way through the container.
    TTripStream in(*c, std::int64_t(c->size() / 4), [&] { z.SetProcessorRelease(true); });
    MemoryStream out;
    EXPECT_FALSE(z.StreamDecompress(nullptr, &in, &out));
    EXPECT_LE(workers.load(), 2);
    // At most one block of plain output is written.
    EXPECT_LE(out.Size(), kBlock);
    EXPECT_EQ(z.ProcessorCount(), 0);
  }
  z.SetProcessorRelease(false);
  const std::string zl = BuildZLib(data);
  TTripStream in(zl, std::int64_t(zl.size() / 4), [&] { z.SetProcessorRelease(true); });
  MemoryStream out;
  EXPECT_FALSE(z.StreamDecompress(nullptr, &in, &out));
  EXPECT_LT(out.Size(), std::int64_t(data.size()) / 2);
}

TEST(Release, StopsTheFileFormsWithoutATemporaryFile) {
  TempDir dir;
  TVEXLCompressor z;
  Connection c;  // never connected: events only
  // The first progress event sets the stop flag in the middle of the run.
  c.Work().OnWork = [&](WorkMode, std::int64_t) { z.SetProcessorRelease(true); };
  const std::string path = dir.Path("big.bin");
  const std::string plain = Compressible(std::size_t(4 * kBlock));
  test::WriteFile(path, plain);
  EXPECT_EQ(Compression(z, &c, path, 7), 0);
  // The flag stays set after the run; the library does not clear it.
  EXPECT_TRUE(z.ProcessorRelease());
  EXPECT_TRUE(test::ReadFile(path) == plain);
  EXPECT_FALSE(FileExists(path + ".!uc"));
  EXPECT_EQ(z.ProcessorCount(), 0);
}

// ---- events and wait notices -----------------------------------------------------

TEST(Events, StartAndEndEventsAndWaitNoticesReachThePeer) {
  const std::string data = Cheap(std::size_t(kBlock + 5));
  std::vector<std::string> lines;
  std::mutex lock;
  // The peer collects every line the client writes until the connection closes.
  test::TScriptedPeer peer([&](Connection& c) {
    std::string line;
    while (c.ReadLine(line) == IOStatus::Ok) {
      std::lock_guard<std::mutex> g(lock);
      lines.push_back(line);
    }
  });
  Connection c;
  ASSERT_EQ(c.Connect("127.0.0.1", peer.Port(), 3000), IOStatus::Ok);
  std::vector<std::string> events;
  c.Work().OnWorkBegin = [&](WorkMode m, std::int64_t n) {
    events.push_back(std::string(m == WorkMode::Write ? "W" : "R") + "begin " + std::to_string(n));
  };
  c.Work().OnWorkEnd = [&](WorkMode m) { events.push_back(std::string(m == WorkMode::Write ? "W" : "R") + "end"); };
  TVEXLCompressor z;
  MemoryStream in(data), packed, out;
  ASSERT_TRUE(z.StreamCompress(&c, &in, &packed, 3));
  ASSERT_TRUE(z.StreamDecompress(&c, &packed, &out));
  c.Disconnect();
  peer.Join();
  const std::string n = std::to_string(data.size());
  // Compression is reported as Write and decompression as Read, each with the plain size.
  EXPECT_EQ(events, (std::vector<std::string>{"Wbegin " + n, "Wend", "Rbegin " + n, "Rend"}));
  ASSERT_GE(lines.size(), 4u);
  // The first notice carries the size negated, and the last carries the size itself.
  EXPECT_EQ(lines.front(), ">WAIT::-" + n);
  EXPECT_EQ(lines.back(), ">WAIT::" + n);
  // The plain size also appears as a notice before the last line, at the end of compression.
  EXPECT_NE(std::find(lines.begin(), lines.end(), ">WAIT::" + n), lines.end() - 1) << "compression's last notice";
}

}  // namespace
}  // namespace vexl
