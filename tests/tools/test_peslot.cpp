// The address slot: moving the PE header, writing, reading and clearing the
// slot, refusing files that have no room for it, and the vexl-stamp tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "peslot.h"
#include "petag.h"
#include "testutil.h"

#ifdef _WIN32
#include <windows.h>
#include <imagehlp.h>
#else
#include <sys/wait.h>
#endif

using namespace vexl::peslot;
using vexl::test::TempDir;

namespace {

using TImage = std::vector<std::uint8_t>;

void Put16(TImage& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(TImage& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t Get32(const TImage& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

constexpr std::size_t kOptSize = 224;
constexpr std::size_t kBlock = 4 + 20 + kOptSize + 2 * 40;

// A PE32 image as the cross linker makes it with a 4 KiB file alignment: DOS
// stub up to 128, PE header at 128, two sections of 512 bytes after the
// 4 KiB headers area. Every byte that is not a header field carries a
// pattern, so moved or lost bytes show.
TImage MakeImage(std::uint32_t lfanew = 128, std::uint32_t sizeOfHeaders = 0x1000) {
  TImage b(0x1000 + 2 * 512, 0);
  b[0] = 'M';
  b[1] = 'Z';
  for (std::size_t i = 64; i < lfanew; ++i) b[i] = std::uint8_t(0xA0 + i % 16);  // stub
  Put32(b, 60, lfanew);
  std::memcpy(&b[lfanew], "PE\0\0", 4);
  Put16(b, lfanew + 4, 0x14c);
  Put16(b, lfanew + 6, 2);
  Put16(b, lfanew + 20, kOptSize);
  const std::size_t opt = lfanew + 24;
  Put16(b, opt, 0x10b);
  for (std::size_t i = 2; i < kOptSize; ++i) b[opt + i] = std::uint8_t(i * 7);
  Put32(b, opt + 60, sizeOfHeaders);
  Put32(b, opt + 64, 0);  // checksum
  // Sixteen data directories, all empty: no certificate table.
  Put32(b, opt + 92, 16);
  std::memset(&b[opt + 96], 0, kOptSize - 96);
  const std::size_t sec = opt + kOptSize;
  for (int s = 0; s < 2; ++s) {
    std::memcpy(&b[sec + s * 40], s == 0 ? ".text\0\0\0" : ".rsrc\0\0\0", 8);
    Put32(b, sec + s * 40 + 16, 512);
    Put32(b, sec + s * 40 + 20, 0x1000 + s * 512);
  }
  for (std::size_t i = 0x1000; i < b.size(); ++i) b[i] = std::uint8_t(i * 13);
  return b;
}

TEST(SlotText, StripsUpToTheBlankOnBothEnds) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {std::string(64, '\0'), ""},
      {"vexl://h/x.xml" + std::string(50, '\0'), "vexl://h/x.xml"},
      {"  \t\r\nvexl://h/x.xml \x01\x1f" + std::string(40, '\0'), "vexl://h/x.xml"},
      {"a b", "a b"},  // blanks inside stay
      {std::string(64, ' '), ""},
      {"\xc3\xa4/x", "\xc3\xa4/x"},  // UTF-8 bytes are above the blank
  };
  for (const auto& c : cases) EXPECT_EQ(SlotText(c.bytes), c.text) << vexl::test::Hex(c.bytes);
}

TEST(SlotAddress, AcceptsWhatTheReaderGivesBackAndRefusesTheRest) {
  struct Case {
    std::string address;
    bool ok;
    std::string why;
  } cases[] = {
      {"vexl://127.0.0.1:695/System/Setup/QXS.280.Setup.xml", true, ""},
      {std::string("vexl://h/") + std::string(55, 'x'), true, ""},  // exactly 64
      {std::string("vexl://h/") + std::string(56, 'x'), false, "65 bytes"},
      {"", true, ""},
      {"vexl://h\xc3\xb6st/\xc3\xa4.xml", true, ""},
      {" vexl://h/x", false, "blank"},
      {"vexl://h/x ", false, "blank"},
      {"vexl://h/\tx", false, "control character"},
      {std::string("vexl://h/\0x", 11), false, "control character"},
      {"vexl://h/\xc3", false, "UTF-8"},
      {"vexl://h/\xff", false, "UTF-8"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(CheckAddress(c.address, error), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
  }
}

TEST(Relocate, MovesTheHeaderBlockTo512AndKeepsEverythingElse) {
  const TImage original = MakeImage();
  TImage image = original;
  std::string error;
  ASSERT_TRUE(RelocateHeader(image, error)) << error;
  ASSERT_EQ(image.size(), original.size());
  EXPECT_EQ(Get32(image, 60), 512u);
  // The block is byte for byte the same at its new place.
  EXPECT_TRUE(std::equal(original.begin() + 128, original.begin() + 128 + kBlock, image.begin() + 512));
  // The stub stays, its old header place and the slot are zero.
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 60, image.begin()));
  EXPECT_TRUE(std::equal(original.begin() + 64, original.begin() + 128, image.begin() + 64));
  for (std::size_t i = 128; i < 512; ++i) ASSERT_EQ(image[i], 0) << "offset " << i;
  // Section data untouched.
  EXPECT_TRUE(std::equal(original.begin() + 0x1000, original.end(), image.begin() + 0x1000));

  // A second run changes nothing.
  const TImage once = image;
  ASSERT_TRUE(RelocateHeader(image, error)) << error;
  EXPECT_EQ(image, once);
}

TEST(Slot, WriteReadAndClearTouchOnlyTheSixtyFourBytes) {
  TImage image = MakeImage();
  std::string error, address;
  ASSERT_TRUE(RelocateHeader(image, error)) << error;
  const TImage relocated = image;

  ASSERT_TRUE(WriteSlot(image, "vexl://host:700/dir/list.xml", error)) << error;
  ASSERT_TRUE(ReadSlot(image, address, error)) << error;
  EXPECT_EQ(address, "vexl://host:700/dir/list.xml");
  for (std::size_t i = 0; i < image.size(); ++i)
    if (i < 256 || i >= 320) {
      ASSERT_EQ(image[i], relocated[i]) << "offset " << i;
    }

  // A shorter address leaves no tail of the longer one.
  ASSERT_TRUE(WriteSlot(image, "vexl://h/a", error)) << error;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&image[256]), 64), "vexl://h/a" + std::string(54, '\0'));
  ASSERT_TRUE(ReadSlot(image, address, error));
  EXPECT_EQ(address, "vexl://h/a");

  ASSERT_TRUE(WriteSlot(image, "", error)) << error;
  EXPECT_EQ(image, relocated);
  ASSERT_TRUE(ReadSlot(image, address, error));
  EXPECT_EQ(address, "");

  // A refused address leaves the slot as it was.
  ASSERT_TRUE(WriteSlot(image, "vexl://h/a", error));
  const TImage stamped = image;
  EXPECT_FALSE(WriteSlot(image, std::string(65, 'x'), error));
  EXPECT_EQ(image, stamped);
}

TEST(BadImage, IsRefusedWithAReasonAndLeftUnchanged) {
  struct Case {
    const char* name;
    TImage image;
    const char* why;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", TImage(), "no MZ"});
  {
    TImage b = MakeImage();
    b[0] = 'Z';
    cases.push_back({"no MZ", b, "no MZ"});
  }
  {
    TImage b = MakeImage();
    Put32(b, 60, 0x7fffffff);
    cases.push_back({"offset past the end", b, "no PE header"});
  }
  // Offsets whose sum with the header's size wraps around in a 32-bit
  // build: they must be refused before any byte there is read.
  for (const std::uint32_t lfanew : {0xffffffe8u, 0xfffffff0u, 0xfffffffcu, 0xffffffffu}) {
    TImage b = MakeImage();
    Put32(b, 60, lfanew);
    cases.push_back({"offset near 4 GiB", b, "no PE header"});
  }
  {
    TImage b = MakeImage();
    b[129] = 'X';
    cases.push_back({"no PE signature", b, "no PE header"});
  }
  cases.push_back({"stub reaches into the slot", MakeImage(288), "DOS stub"});
  cases.push_back({"headers area of 512 bytes", MakeImage(128, 0x200), "no room"});
  {
    TImage b = MakeImage();
    Put32(b, 128 + 24 + kOptSize + 20, 0x300);  // first section data at 768
    cases.push_back({"section data inside the headers", b, "no room"});
  }
  {
    TImage b = MakeImage();
    b.resize(300);
    cases.push_back({"cut short", b, "cut short"});
  }
  {
    TImage b = MakeImage();
    Put16(b, 128 + 24, 0x999);
    cases.push_back({"unknown optional header", b, "magic"});
  }
  for (auto& c : cases) {
    const TImage before = c.image;
    std::string error;
    EXPECT_FALSE(RelocateHeader(c.image, error)) << c.name;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(c.image, before) << c.name;
  }

  // Without the move there is no slot to write or read.
  TImage plain = MakeImage();
  std::string error, address;
  EXPECT_FALSE(WriteSlot(plain, "vexl://h/x", error));
  EXPECT_NE(error.find("no address slot"), std::string::npos) << error;
  EXPECT_FALSE(ReadSlot(plain, address, error));
  EXPECT_EQ(plain, MakeImage());
}

TEST(SlotFile, ChangesOnlyTheSlotOfTheFileOnDisk) {
  TempDir dir;
  const std::string path = dir.Path("Setup.exe");
  const TImage original = MakeImage();
  vexl::test::WriteFile(path, std::string(original.begin(), original.end()));
  std::string error, address;

  EXPECT_FALSE(ReadFileSlot(path, address, error));
  ASSERT_TRUE(RelocateFile(path, error)) << error;
  ASSERT_TRUE(StampFile(path, "vexl://h/S.xml", error)) << error;
  ASSERT_TRUE(ReadFileSlot(path, address, error)) << error;
  EXPECT_EQ(address, "vexl://h/S.xml");

  TImage expected = original;
  ASSERT_TRUE(RelocateHeader(expected, error));
  ASSERT_TRUE(WriteSlot(expected, "vexl://h/S.xml", error));
  const std::string disk = vexl::test::ReadFile(path);
  EXPECT_EQ(disk, std::string(expected.begin(), expected.end()));

  EXPECT_FALSE(ReadFileSlot(dir.Path("missing.exe"), address, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_FALSE(StampFile(dir.Path("missing.exe"), "vexl://h/x", error));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("missing.exe")));
}

// The tool as a user runs it.
struct TRun {
  int Code = -1;
  std::string Output;
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

TRun RunTool(const std::string& args) {
  TRun r;
#ifdef _WIN32
  // cmd.exe drops the outer quotes of a line that starts with one.
  const std::string line = "\"" + Quote(VEXL_STAMP_TOOL) + " " + args + " 2>&1\"";
  FILE* p = _popen(line.c_str(), "r");
#else
  const std::string line = Quote(VEXL_STAMP_TOOL) + " " + args + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
#endif
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.Output += buf;
#ifdef _WIN32
  r.Code = _pclose(p);
#else
  const int st = pclose(p);
  r.Code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
  while (!r.Output.empty() && (r.Output.back() == '\n' || r.Output.back() == '\r')) r.Output.pop_back();
  return r;
}

TEST(StampTool, SetGetClearAndClearErrors) {
  TempDir dir;
  const std::string exe = dir.Path("Setup.exe");
  const TImage original = MakeImage();
  vexl::test::WriteFile(exe, std::string(original.begin(), original.end()));

  TRun r = RunTool("get " + Quote(exe));
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("no address slot"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Setup.exe"), std::string::npos) << r.Output;

  r = RunTool("layout " + Quote(exe) + " vexl://default.test/System/Setup/QXS.280.Setup.xml");
  EXPECT_EQ(r.Code, 0) << r.Output;
  r = RunTool("get " + Quote(exe));
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, "vexl://default.test/System/Setup/QXS.280.Setup.xml");

  r = RunTool("set " + Quote(exe) + " vexl://127.0.0.1:4100/Setup/list.xml");
  EXPECT_EQ(r.Code, 0) << r.Output;
  EXPECT_EQ(RunTool("get " + Quote(exe)).Output, "vexl://127.0.0.1:4100/Setup/list.xml");

  r = RunTool("set " + Quote(exe) + " vexl://h/" + std::string(60, 'x'));
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("the slot holds 64"), std::string::npos) << r.Output;
  EXPECT_EQ(RunTool("get " + Quote(exe)).Output, "vexl://127.0.0.1:4100/Setup/list.xml");

  r = RunTool("clear " + Quote(exe));
  EXPECT_EQ(r.Code, 0) << r.Output;
  r = RunTool("get " + Quote(exe));
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, "");

  vexl::test::WriteFile(dir.Path("notes.txt"), "not a program at all");
  r = RunTool("set " + Quote(dir.Path("notes.txt")) + " vexl://h/x");
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("not an executable"), std::string::npos) << r.Output;
  EXPECT_EQ(vexl::test::ReadFile(dir.Path("notes.txt")), "not a program at all");

  r = RunTool("get " + Quote(dir.Path("missing.exe")));
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("cannot open"), std::string::npos) << r.Output;

  r = RunTool("frobnicate " + Quote(exe));
  EXPECT_EQ(r.Code, 2);
  EXPECT_NE(r.Output.find("usage"), std::string::npos) << r.Output;
}

// The key slot: written and read through the tool from a key file, beside
// the address slot and independent of it; a damaged slot is an error, never
// "no key".
TEST(StampTool, KeySlotBesideTheAddressSlot) {
  TempDir dir;
  const std::string exe = dir.Path("Setup.exe");
  TImage image = MakeImage();
  vexl::test::WriteFile(exe, std::string(image.begin(), image.end()));
  const std::string keyHex(
      "6c25f61d5ab9355362777e2e358d92b7ec7d853782397e2f92500b51d1fae4f6"
      "7624bdbdc048040b054c2bcefa104eb2074604e45e201a834a27a6391b6a77c3");
  vexl::test::WriteFile(dir.Path("maker.pub"), "vexl-ecdsa-p256-public " + keyHex + "\n");

  TRun r = RunTool("set-key " + Quote(dir.Path("maker.pub")) + " " + Quote(exe));
  EXPECT_EQ(r.Code, 1);  // no slot before the layout step
  EXPECT_NE(r.Output.find("no address slot"), std::string::npos) << r.Output;
  ASSERT_EQ(RunTool("layout " + Quote(exe) + " vexl://h/a.xml").Code, 0);
  EXPECT_EQ(RunTool("get-key " + Quote(exe)).Output, "none");

  const std::string laidOut = vexl::test::ReadFile(exe);
  r = RunTool("set-key " + Quote(dir.Path("maker.pub")) + " " + Quote(exe));
  ASSERT_EQ(r.Code, 0) << r.Output;
  EXPECT_EQ(RunTool("get-key " + Quote(exe)).Output, "vexl-ecdsa-p256-public " + keyHex);
  EXPECT_EQ(RunTool("get " + Quote(exe)).Output, "vexl://h/a.xml");
  // Only the 72 bytes at 384 changed: the tag and the key.
  const std::string keyed = vexl::test::ReadFile(exe);
  ASSERT_EQ(keyed.size(), laidOut.size());
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (i < kKeySlotOffset || i >= kKeySlotOffset + kKeySlotSize) {
      ASSERT_EQ(keyed[i], laidOut[i]) << i;
    }
  EXPECT_EQ(keyed.substr(kKeySlotOffset, 8), "VEXLKEY1");
  // The address can change without touching the key.
  ASSERT_EQ(RunTool("set " + Quote(exe) + " vexl://h/b.xml").Code, 0);
  EXPECT_EQ(RunTool("get-key " + Quote(exe)).Output, "vexl-ecdsa-p256-public " + keyHex);

  // Key files that are no public key leave the slot as it was.
  vexl::test::WriteFile(dir.Path("bad.pub"), "vexl-ecdsa-p256-public " + keyHex.substr(4) + "\n");
  r = RunTool("set-key " + Quote(dir.Path("bad.pub")) + " " + Quote(exe));
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("bad.pub"), std::string::npos) << r.Output;
  EXPECT_EQ(RunTool("get-key " + Quote(exe)).Output, "vexl-ecdsa-p256-public " + keyHex);

  ASSERT_EQ(RunTool("clear-key " + Quote(exe)).Code, 0);
  EXPECT_EQ(RunTool("get-key " + Quote(exe)).Output, "none");
  EXPECT_EQ(RunTool("get " + Quote(exe)).Output, "vexl://h/b.xml");

  // A slot that holds neither zeros nor the tag is damaged.
  std::string damaged = vexl::test::ReadFile(exe);
  damaged[kKeySlotOffset + 10] = 'x';
  vexl::test::WriteFile(exe, damaged);
  r = RunTool("get-key " + Quote(exe));
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("neither a key nor zeros"), std::string::npos) << r.Output;
}

// What an installer takes from the first bytes of its own file: a key, no
// key only from an empty key slot where the layout puts it, and for
// anything else a key that nothing verifies with (present, without a key,
// the reason said).
TEST(InstallerKey, OnlyAnEmptySlotWhereTheLayoutPutsItIsNoKey) {
  SlotKey stamped{};
  for (std::size_t i = 0; i < stamped.size(); ++i) stamped[i] = std::uint8_t(i * 3 + 1);
  std::string error;
  TImage laidOut = MakeImage();
  ASSERT_TRUE(RelocateHeader(laidOut, error)) << error;
  TImage keyed = laidOut;
  ASSERT_TRUE(WriteKeySlot(keyed, stamped, error)) << error;
  const auto first = [](const TImage& b, std::size_t n) { return TImage(b.begin(), b.begin() + std::ptrdiff_t(n)); };
  const auto with = [](TImage b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    TImage headers;
    bool present;
    std::optional<SlotKey> key;
    const char* why;  // "" for no error
  } cases[] = {
      {"laid out, empty slot", laidOut, false, std::nullopt, ""},
      {"laid out, a key", keyed, true, stamped, ""},
      {"the headers area of a keyed file", first(keyed, 0x1000), true, stamped, ""},
      {"PE header at 128 (no layout step)", MakeImage(), true, std::nullopt, "not 512"},
      {"no bytes", TImage(), true, std::nullopt, "no MZ"},
      {"cut inside the key slot", first(keyed, 400), true, std::nullopt, "no PE header"},
      {"cut inside the PE header", first(keyed, 600), true, std::nullopt, "cut short"},
      {"no PE signature at 512", with(keyed, 513, 'X'), true, std::nullopt, "no PE header"},
      {"damaged tag", with(keyed, kKeySlotOffset + 3, 'x'), true, std::nullopt, "neither a key nor zeros"},
      {"a stray byte in an empty slot", with(laidOut, kKeySlotOffset + 40, 1), true, std::nullopt,
       "neither a key nor zeros"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallerKey read = ReadInstallerKey(c.headers);
    EXPECT_EQ(read.Present, c.present);
    EXPECT_EQ(read.Key, c.key);
    if (*c.why == 0)
      EXPECT_EQ(read.Error, "");
    else
      EXPECT_NE(read.Error.find(c.why), std::string::npos) << read.Error;
  }
}

// A DER element, for signatures made by hand.
std::string Der(std::uint8_t tag, const std::string& content) {
  std::string out(1, char(tag));
  if (content.size() < 0x80) {
    out += char(content.size());
  } else {
    std::string n;
    for (std::size_t v = content.size(); v > 0; v >>= 8) n.insert(n.begin(), char(std::uint8_t(v)));
    out += char(0x80 | n.size());
    out += n;
  }
  return out + content;
}

// The image with a signature of the shape a signer writes at its end: a
// WIN_CERTIFICATE holding a PKCS#7 SignedData (version, digest algorithms,
// content, signer infos; no certificate set yet). Nothing here checks the
// signature itself; the shape is what the stamp needs.
TImage SignedByHand(TImage image) {
  const std::string signedDataOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
  const std::string content = Der(0x02, std::string(1, '\x01')) + Der(0x31, {}) +
                              Der(0x30, Der(0x06, "\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04")) + Der(0x31, {});
  std::string entry = std::string("\0\0\0\0\0\x02\x02\0", 8) + Der(0x30, signedDataOid + Der(0xa0, Der(0x30, content)));
  entry.resize((entry.size() + 7) / 8 * 8, '\0');
  for (int i = 0; i < 4; ++i) entry[std::size_t(i)] = char(std::uint8_t(entry.size() >> (8 * i)));
  const std::uint32_t lfanew = Get32(image, 60);
  const std::size_t directory = lfanew + 24 + 96 + 4 * 8;
  Put32(image, directory, std::uint32_t(image.size()));
  Put32(image, directory + 4, std::uint32_t(entry.size()));
  image.insert(image.end(), entry.begin(), entry.end());
  return image;
}

TImage LaidOut(const std::string& address, const std::optional<SlotKey>& key) {
  TImage image = MakeImage();
  std::string error;
  EXPECT_TRUE(RelocateHeader(image, error) && WriteSlot(image, address, error) && WriteKeySlot(image, key, error))
      << error;
  return image;
}

SlotKey KeyOf(std::uint8_t seed) {
  SlotKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 5 + seed);
  return key;
}

std::string SlotBytes(const TImage& image) {
  return std::string(image.begin() + kSlotOffset, image.begin() + kKeySlotOffset + kKeySlotSize);
}

// A signed file keeps its stamp in its signature's tag: the first one is
// made from the slots, later ones replace it at the same size, and the
// signed bytes (everything before the certificate table) never change. An
// unsigned file keeps using its slots, and a signed one without a tag is
// read from its slots.
TEST(SignedStamp, TheTagHoldsTheStampOfASignedFile) {
  std::string error;
  const TImage unsignedImage = LaidOut("vexl://slot.test/a.xml", KeyOf(1));
  const TImage signedImage = SignedByHand(unsignedImage);
  TStamp stamp = ReadStamp(signedImage);
  EXPECT_EQ(ReadTag(signedImage).State, TagState::NoTag);
  EXPECT_EQ(stamp.Address, "vexl://slot.test/a.xml");
  ASSERT_TRUE(stamp.Key.Key);
  EXPECT_EQ(*stamp.Key.Key, KeyOf(1));

  TImage image = signedImage;
  ASSERT_TRUE(StampAddress(image, "vexl://tag.test/b.xml", false, error)) << error;
  const std::size_t tagged = image.size();
  EXPECT_GT(tagged, signedImage.size());
  const std::size_t table = unsignedImage.size();
  const auto signedBytesKept = [&](const TImage& now) {
    // The certificate table's size is the one header field that changes
    // (the checksum is 0 here and stays so).
    TImage before(signedImage.begin(), signedImage.begin() + std::ptrdiff_t(table));
    TImage after(now.begin(), now.begin() + std::ptrdiff_t(table));
    const std::size_t sizeField = Get32(before, 60) + 24 + 96 + 4 * 8 + 4;
    for (std::size_t i = 0; i < 4; ++i) after[sizeField + i] = before[sizeField + i];
    return before == after;
  };
  EXPECT_TRUE(signedBytesKept(image));
  EXPECT_EQ(ReadTag(image).State, TagState::Tagged);
  stamp = ReadStamp(image);
  EXPECT_EQ(stamp.Address, "vexl://tag.test/b.xml");
  ASSERT_TRUE(stamp.Key.Key) << "the key comes over from the slot";
  EXPECT_EQ(*stamp.Key.Key, KeyOf(1));

  ASSERT_TRUE(StampKey(image, KeyOf(2), false, error)) << error;
  ASSERT_TRUE(StampAddress(image, "vexl://again.test:7/c.xml", false, error)) << error;
  EXPECT_EQ(image.size(), tagged) << "stamping again replaces the tag";
  EXPECT_TRUE(signedBytesKept(image));
  stamp = ReadStamp(image);
  EXPECT_EQ(stamp.Address, "vexl://again.test:7/c.xml");
  ASSERT_TRUE(stamp.Key.Key);
  EXPECT_EQ(*stamp.Key.Key, KeyOf(2));
  std::string address;
  std::optional<SlotKey> key;
  ASSERT_TRUE(ReadStampedAddress(image, address, error) && ReadStampedKey(image, key, error)) << error;
  EXPECT_EQ(address, "vexl://again.test:7/c.xml");
  EXPECT_EQ(key, KeyOf(2));
  ASSERT_TRUE(StampKey(image, std::nullopt, false, error)) << error;
  EXPECT_FALSE(ReadStamp(image).Key.Present) << "a tag's empty key is no key";

  // The slot written on purpose: signed bytes change, the tag still rules.
  TImage slotted = image;
  ASSERT_TRUE(StampAddress(slotted, "vexl://slot.test/z.xml", true, error)) << error;
  EXPECT_FALSE(signedBytesKept(slotted));
  EXPECT_EQ(ReadStamp(slotted).Address, "vexl://again.test:7/c.xml");

  // Unsigned: the slots, as always.
  TImage plain = unsignedImage;
  ASSERT_TRUE(StampAddress(plain, "vexl://plain.test/d.xml", false, error)) << error;
  EXPECT_EQ(plain.size(), unsignedImage.size());
  EXPECT_EQ(ReadTag(plain).State, TagState::Unsigned);
  EXPECT_EQ(ReadStamp(plain).Address, "vexl://plain.test/d.xml");

  // Refused, and left as they were.
  const struct {
    const char* Name;
    TImage Image;
    const char* Says;
  } refused[] = {
      {"not signed", unsignedImage, "not signed"},
      {"bytes after the certificate table", [&] {
         TImage b = signedImage;
         b.push_back(1);
         return b;
       }(), "1 bytes follow it"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.Name);
    TImage b = row.Image;
    error.clear();
    EXPECT_FALSE(WriteTag(b, std::string(kSlotSize, 'a'), std::string(kKeySlotSize, '\0'), error));
    EXPECT_NE(error.find(row.Says), std::string::npos) << error;
    EXPECT_TRUE(b == row.Image);
  }
}

// A tag that does not read is no address and a key that nothing verifies
// with (never the slots' stamp, never a crash); vexl-stamp's readers say
// why.
TEST(SignedStamp, ATagThatDoesNotReadIsNoAddressAndAKeyNothingVerifiesWith) {
  std::string error;
  TImage tagged = SignedByHand(LaidOut("vexl://slot.test/a.xml", std::nullopt));
  ASSERT_TRUE(StampAddress(tagged, "vexl://tag.test/b.xml", false, error)) << error;
  ASSERT_TRUE(StampKey(tagged, KeyOf(3), false, error)) << error;
  const auto find = [&](const std::string& what) {
    const auto at = std::search(tagged.begin(), tagged.end(), what.begin(), what.end());
    EXPECT_NE(at, tagged.end()) << what;
    return std::size_t(at - tagged.begin());
  };
  const std::size_t magic = find(kTagMagic), key = find(std::string(kKeyTag) + char(KeyOf(3)[0]));
  const std::size_t table = Get32(tagged, Get32(tagged, 60) + 24 + 96 + 4 * 8);
  // Signed after its slots were stamped, without a tag: damaged the same
  // way, it must not fall back to the slots (the build's address, its key).
  const TImage untagged = SignedByHand(LaidOut("vexl://slot.test/a.xml", KeyOf(5)));
  ASSERT_EQ(Get32(untagged, Get32(untagged, 60) + 24 + 96 + 4 * 8), table);
  const auto with = [&](const TImage& image, std::size_t at, const std::string& bytes) {
    TImage b = image;
    std::copy(bytes.begin(), bytes.end(), b.begin() + std::ptrdiff_t(at));
    return b;
  };
  const auto cut = [](const TImage& image, std::size_t at) { return TImage(image.begin(), image.begin() + std::ptrdiff_t(at)); };
  const struct {
    const char* Name;
    TImage Image;
    const char* Why;
  } rows[] = {
      {"cut inside the tag", cut(tagged, magic + 20), "past the end"},
      {"cut inside the table before the tag", cut(tagged, table + 24), "past the end"},
      {"cut inside the table's header", cut(tagged, table + 4), "past the end"},
      {"the tag one byte shorter", with(tagged, magic - 1, std::string(1, char(kTagSize - 1))), "not 144 bytes"},
      {"garbage for the tag's mark", with(tagged, magic, "VEXLXXXX"), "not 144 bytes"},
      {"garbage over the signature's start", with(tagged, table + 8, std::string(8, '\xff')), "not a DER PKCS#7"},
      {"the table's entry of another type", with(tagged, table + 6, std::string(1, '\x01')), "not a PKCS#7"},
      {"no tag, cut inside the table", cut(untagged, table + 24), "past the end"},
      {"no tag, garbage over the signature's start", with(untagged, table + 8, std::string(8, '\xff')),
       "not a DER PKCS#7"},
      {"no tag, the table's entry of another type", with(untagged, table + 6, std::string(1, '\x01')),
       "not a PKCS#7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const TStamp stamp = ReadStamp(row.Image);
    EXPECT_EQ(stamp.Address, "");
    EXPECT_TRUE(stamp.Key.Present);
    EXPECT_FALSE(stamp.Key.Key);
    EXPECT_NE(stamp.Key.Error.find(row.Why), std::string::npos) << stamp.Key.Error;
    std::string address;
    error.clear();
    EXPECT_FALSE(ReadStampedAddress(row.Image, address, error));
    EXPECT_NE(error.find("the stamp in the signature does not read"), std::string::npos) << error;
  }
  // The tag reads, its key part does not: the address stands, the key is
  // one that nothing verifies with.
  const TStamp badKey = ReadStamp(with(tagged, key, "VEXLKEYX"));
  EXPECT_EQ(badKey.Address, "vexl://tag.test/b.xml");
  EXPECT_TRUE(badKey.Key.Present);
  EXPECT_FALSE(badKey.Key.Key);
  EXPECT_NE(badKey.Key.Error.find("neither a key nor zeros"), std::string::npos) << badKey.Key.Error;
}

// The uninstaller copy: the address cleared where the file keeps it (a
// signed file's tag, its signed bytes and the slot untouched; else the
// slot, and nothing else), the key kept.
TEST(UninstallerCopy, ClearsTheAddressWhereTheFileKeepsIt) {
  std::string error;
  const std::string pattern = vexl::test::Pattern(4096);
  TImage image(pattern.begin(), pattern.end());
  ASSERT_TRUE(ClearAddressForUninstaller(image, error)) << error;
  ASSERT_EQ(image.size(), pattern.size());
  const std::string cleared(image.begin(), image.end());
  EXPECT_EQ(cleared.substr(0, 256), pattern.substr(0, 256));
  EXPECT_EQ(cleared.substr(256, 64), std::string(64, '\0'));
  EXPECT_EQ(cleared.substr(320), pattern.substr(320));
  TImage shortest(320, 'x'), tooShort(319, 'x');
  EXPECT_TRUE(ClearAddressForUninstaller(shortest, error)) << error;
  error.clear();
  EXPECT_FALSE(ClearAddressForUninstaller(tooShort, error));
  EXPECT_NE(error.find("319"), std::string::npos) << error;

  TImage tagged = SignedByHand(LaidOut("vexl://slot.test/a.xml", std::nullopt));
  ASSERT_TRUE(StampAddress(tagged, "vexl://tag.test/b.xml", false, error)) << error;
  ASSERT_TRUE(StampKey(tagged, KeyOf(4), false, error)) << error;
  TImage copy = tagged;
  ASSERT_TRUE(ClearAddressForUninstaller(copy, error)) << error;
  EXPECT_EQ(copy.size(), tagged.size());
  const TStamp stamp = ReadStamp(copy);
  EXPECT_EQ(stamp.Address, "");
  ASSERT_TRUE(stamp.Key.Key);
  EXPECT_EQ(*stamp.Key.Key, KeyOf(4));
  EXPECT_EQ(SlotBytes(copy), SlotBytes(tagged)) << "the signed slots stay as they were";

  // Signed after the slots were stamped (no tag yet): the copy gets a tag
  // with the address cleared and the slot's key; the signed bytes, the
  // slots among them, stay as they were.
  const TImage stampedThenSigned = SignedByHand(LaidOut("vexl://slot.test/a.xml", KeyOf(6)));
  ASSERT_EQ(ReadTag(stampedThenSigned).State, TagState::NoTag);
  copy = stampedThenSigned;
  ASSERT_TRUE(ClearAddressForUninstaller(copy, error)) << error;
  EXPECT_EQ(ReadTag(copy).State, TagState::Tagged);
  const TStamp uninstaller = ReadStamp(copy);
  EXPECT_EQ(uninstaller.Address, "");
  ASSERT_TRUE(uninstaller.Key.Key);
  EXPECT_EQ(*uninstaller.Key.Key, KeyOf(6));
  const std::size_t table = Get32(stampedThenSigned, Get32(stampedThenSigned, 60) + 24 + 96 + 4 * 8);
  const std::size_t sizeField = Get32(stampedThenSigned, 60) + 24 + 96 + 4 * 8 + 4;
  for (std::size_t i = 0; i < table; ++i) {
    if (i < sizeField || i >= sizeField + 4) {
      ASSERT_EQ(copy[i], stampedThenSigned[i]) << "signed byte " << i;
    }
  }
}

#ifndef _WIN32
// Runs a command line; its exit status and what it printed.
TRun Shell(const std::string& line) {
  TRun r;
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.Output += buf;
  const int st = pclose(p);
  r.Code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A maker's flow with the real tools: a throw-away code-signing
// certificate from OpenSSL, the file signed once with osslsigncode, then
// stamped again and again with vexl-stamp: osslsigncode still verifies it
// after every stamp and the file keeps its size; writing the slot, which
// is refused unless told, breaks the signature.
TEST(SignedStamp, OsslsigncodeVerifiesTheFileAfterEveryStamp) {
  ASSERT_EQ(Shell("command -v osslsigncode && command -v openssl").Code, 0)
      << "osslsigncode and openssl are needed (scripts/setup.sh installs them)";
  TempDir dir;
  const std::string cert = dir.Path("cert.pem"), key = dir.Path("key.pem"), exe = dir.Path("Setup.exe");
  TRun r = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Throwaway\\ Maker -addext "
                 "extendedKeyUsage=codeSigning -keyout " + Quote(key) + " -out " + Quote(cert));
  ASSERT_EQ(r.Code, 0) << r.Output;
  const TImage laidOut = LaidOut("vexl://default.test/S.xml", std::nullopt);
  vexl::test::WriteFile(dir.Path("unsigned.exe"), std::string(laidOut.begin(), laidOut.end()));
  r = Shell("osslsigncode sign -certs " + Quote(cert) + " -key " + Quote(key) + " -in " +
            Quote(dir.Path("unsigned.exe")) + " -out " + Quote(exe));
  ASSERT_EQ(r.Code, 0) << r.Output;
  const auto verifies = [&] {
    const TRun v = Shell("osslsigncode verify -CAfile " + Quote(cert) + " -in " + Quote(exe));
    return v.Code == 0 && v.Output.find("Signature verification: ok") != std::string::npos;
  };
  ASSERT_TRUE(verifies());
  vexl::test::WriteFile(dir.Path("maker.pub"), "vexl-ecdsa-p256-public " + std::string(128, 'a') + "\n");

  std::uintmax_t size = 0;
  const std::vector<std::pair<std::string, std::string>> stamps = {
      {"set", "vexl://files.example/Setup/S.xml"},
      {"set-key", ""},
      {"set", "vexl://other.example:6950/x/S.xml"},
      {"set", "vexl://files.example/Setup/S.xml"},
  };
  for (const auto& [command, address] : stamps) {
    SCOPED_TRACE(command + " " + address);
    r = command == "set-key" ? RunTool("set-key " + Quote(dir.Path("maker.pub")) + " " + Quote(exe))
                             : RunTool("set " + Quote(exe) + " " + address);
    ASSERT_EQ(r.Code, 0) << r.Output;
    EXPECT_TRUE(verifies());
    const std::uintmax_t now = std::filesystem::file_size(exe);
    if (size != 0) {
      EXPECT_EQ(now, size) << "the file grew";
    }
    size = now;
  }
  EXPECT_EQ(RunTool("get " + Quote(exe)).Output, "vexl://files.example/Setup/S.xml");
  EXPECT_EQ(RunTool("get-key " + Quote(exe)).Output, "vexl-ecdsa-p256-public " + std::string(128, 'a'));

  const std::string before = vexl::test::ReadFile(exe);
  r = RunTool("--slot set " + Quote(exe) + " vexl://slot.example/S.xml");
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Output.find("the file is signed: writing its slot would break the signature"), std::string::npos)
      << r.Output;
  EXPECT_TRUE(vexl::test::ReadFile(exe) == before);
  r = RunTool("--slot --break-signature set " + Quote(exe) + " vexl://slot.example/S.xml");
  EXPECT_EQ(r.Code, 0) << r.Output;
  EXPECT_NE(r.Output.find("warning: writing the slot of a signed file"), std::string::npos) << r.Output;
  EXPECT_FALSE(verifies()) << "the slot is signed";
}

// The flow that binds address and key to the signature: the slots stamped
// first, then the file signed. The uninstaller copy an install writes of
// it (ClearAddressForUninstaller, as the installer makes Uninstall.exe)
// must still verify, hold no address and keep the key.
TEST(SignedStamp, TheUninstallerCopyOfAFileSignedAfterItsStampVerifies) {
  ASSERT_EQ(Shell("command -v osslsigncode && command -v openssl").Code, 0)
      << "osslsigncode and openssl are needed (scripts/setup.sh installs them)";
  TempDir dir;
  const std::string cert = dir.Path("cert.pem"), key = dir.Path("key.pem");
  TRun r = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Throwaway\\ Maker -addext "
                 "extendedKeyUsage=codeSigning -keyout " + Quote(key) + " -out " + Quote(cert));
  ASSERT_EQ(r.Code, 0) << r.Output;
  const TImage stamped = LaidOut("vexl://bound.example/Setup/S.xml", KeyOf(7));
  vexl::test::WriteFile(dir.Path("stamped.exe"), std::string(stamped.begin(), stamped.end()));
  r = Shell("osslsigncode sign -certs " + Quote(cert) + " -key " + Quote(key) + " -in " +
            Quote(dir.Path("stamped.exe")) + " -out " + Quote(dir.Path("Setup.exe")));
  ASSERT_EQ(r.Code, 0) << r.Output;
  const auto verify = [&](const std::string& exe) {
    return Shell("osslsigncode verify -CAfile " + Quote(cert) + " -in " + Quote(exe));
  };
  r = verify(dir.Path("Setup.exe"));
  ASSERT_NE(r.Output.find("Signature verification: ok"), std::string::npos) << r.Output;
  const std::string signedBytes = vexl::test::ReadFile(dir.Path("Setup.exe"));
  const TStamp installer = ReadStamp(TImage(signedBytes.begin(), signedBytes.end()));
  EXPECT_EQ(installer.Address, "vexl://bound.example/Setup/S.xml");

  TImage copy(signedBytes.begin(), signedBytes.end());
  std::string error;
  ASSERT_TRUE(ClearAddressForUninstaller(copy, error)) << error;
  vexl::test::WriteFile(dir.Path("Uninstall.exe"), std::string(copy.begin(), copy.end()));
  r = verify(dir.Path("Uninstall.exe"));
  EXPECT_EQ(r.Code, 0) << r.Output;
  EXPECT_NE(r.Output.find("Signature verification: ok"), std::string::npos) << r.Output;
  const TStamp uninstaller = ReadStamp(copy);
  EXPECT_EQ(uninstaller.Address, "") << "the uninstaller never connects";
  ASSERT_TRUE(uninstaller.Key.Key) << uninstaller.Key.Error;
  EXPECT_EQ(*uninstaller.Key.Key, KeyOf(7));
  EXPECT_EQ(RunTool("get " + Quote(dir.Path("Uninstall.exe"))).Output, "");
}
#endif

#ifdef _WIN32
std::wstring W(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size())));
  return w;
}

// Runs a program and returns its standard output.
std::string RunProgram(const std::string& exe) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return "<no pipe>";
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + W(exe) + L"\"";
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(rd);
    CloseHandle(wr);
    return "<did not start: " + std::to_string(GetLastError()) + ">";
  }
  CloseHandle(wr);
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A real linked program after the post-link step: its header is at 512, its
// slot holds the build's address, it still runs, and a new address stamped
// into a copy is what the copy reads from its own file.
TEST(LinkedProgram, RunsWithItsHeaderMovedAndReadsItsOwnSlot) {
  std::string error, address;
  ASSERT_TRUE(ReadFileSlot(VEXL_PROBE_EXE, address, error)) << error;
  EXPECT_EQ(address, "vexl://probe.test/System/Setup/QXS.280.Setup.xml");
  EXPECT_EQ(RunProgram(VEXL_PROBE_EXE), "slot=vexl://probe.test/System/Setup/QXS.280.Setup.xml");

  TempDir dir;
  const std::string copy = dir.Path("probe copy.exe");
  ASSERT_TRUE(CopyFileW(W(VEXL_PROBE_EXE).c_str(), W(copy).c_str(), FALSE));
  ASSERT_TRUE(StampFile(copy, "vexl://127.0.0.1:4100/other.xml", error)) << error;
  EXPECT_EQ(RunProgram(copy), "slot=vexl://127.0.0.1:4100/other.xml");
}

// A checksum that the linker wrote is renewed after the move and the stamp.
TEST(LinkedProgram, KeepsAWrittenChecksumValid) {
  TempDir dir;
  const std::string copy = dir.Path("sum.exe");
  ASSERT_TRUE(CopyFileW(W(VEXL_PLAIN_EXE).c_str(), W(copy).c_str(), FALSE));
  std::string disk = vexl::test::ReadFile(copy);
  TImage image(disk.begin(), disk.end());
  const std::uint32_t lfanew = Get32(image, 60);
  ASSERT_NE(lfanew, 512u);
  Put32(image, lfanew + 24 + 64, 1);  // any non-zero checksum
  vexl::test::WriteFile(copy, std::string(image.begin(), image.end()));

  std::string error;
  ASSERT_TRUE(RelocateFile(copy, error)) << error;
  ASSERT_TRUE(StampFile(copy, "vexl://h/x.xml", error)) << error;
  DWORD header = 0, computed = 0;
  ASSERT_TRUE(MapFileAndCheckSumW(W(copy).c_str(), &header, &computed) == CHECKSUM_SUCCESS);
  EXPECT_EQ(header, computed);
  EXPECT_NE(header, 1u);
}
#endif

}  // namespace
