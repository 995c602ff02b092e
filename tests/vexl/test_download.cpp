// Downloads through the client against a scripted holder: the ordinary
// paths, and what a broken or hostile server may send.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <lzma.h>
#include <zlib.h>

#include "client_fixture.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl {
namespace {

using test::Pattern;
using test::ServeHandshake;
using test::TempDir;
using test::THolder;
using test::TScriptedPeer;

// One mebibyte, 1048576 bytes; every size, cut point and boundary in these tests is built from it,
// so a 20 MiB file here is exactly 20971520 bytes.
constexpr std::int64_t kMiB = 1048576;

// Lists every entry under dir, directories included, as a path relative to dir. A stray file
// anywhere in the tree therefore shows up in the list.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(test::FsPath(dir)))
    out.push_back(test::Utf8Path(e.path().lexically_relative(test::FsPath(dir))));
  // Sorting makes the result independent of the iterator's order, so tests can compare it with a
  // literal vector; "inner" sorts before "inner/target.bin".
  std::sort(out.begin(), out.end());
  return out;
}

// A whole file download for 1 byte, 1000 bytes and 3 MiB, each into a fresh directory and against
// a fresh holder.
TEST(Download, FilesOfSeveralSizesArriveWithTheirAge) {
  for (const std::size_t size : {std::size_t(1), std::size_t(1000), std::size_t(3 * kMiB)}) {
    SCOPED_TRACE(size);
    TempDir dir;
    THolder holder;
    holder.Data = Pattern(size, unsigned(size));
    std::string status;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "<INSTALL>");
      // The client's request carries the remote path and, after the bar, the age passed as the
      // fourth argument to Download (77 here).
      EXPECT_EQ(p.Read(c), ">DOWNLOAD::\\dir\\file.bin|77");
      status = holder.Serve(p, c);
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    // Neither "sub" nor "deeper" exists in the fresh directory, so the download must create the
    // missing folders itself.
    const std::string target = test::Utf8Path(test::FsPath(dir.Path()) / "sub" / "deeper" / "file.bin");
    EXPECT_EQ(client.Download("\\dir\\file.bin", target, oeoAlways, 77), tsSuccessed) << client.LastError();
    peer.Join();
    EXPECT_EQ(status, ">SUCCESSED");
    EXPECT_TRUE(test::ReadFile(target) == holder.Data);
    // The file on disk must take the age the holder announced, not the time it was written.
    EXPECT_EQ(GetPathAge(target), holder.Age);
    // A finished download leaves no ".!rc" partial file next to its target.
    EXPECT_FALSE(FileExists(target + ".!rc"));
  }
}

// The holder serves two stream downloads in a row on the same session; the script answers exactly
// two requests.
TEST(Download, StreamDownloadFillsTheStreamAndReportsAgeAndAttributes) {
  THolder holder;
  holder.Data = Pattern(70000);
  holder.Attr = faArchive | faReadOnly;
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "<INSTALL>");
    p.Read(c);
    holder.Serve(p, c);
    p.Read(c);
    holder.Serve(p, c);
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  // The stream starts with other contents, so the equality check below shows that the download
  // replaces them rather than appending.
  MemoryStream stream("old contents");
  EXPECT_EQ(client.Download("\\catalogue.xml", &stream), tsSuccessed) << client.LastError();
  EXPECT_TRUE(stream.Data() == holder.Data);
  // After a download the stream is rewound to position 0, ready for the caller to read.
  EXPECT_EQ(stream.Position(), 0);
  // The local age is one less than the announced one, so the age-checked overload treats the local
  // copy as older and downloads. The age and attributes are written back through the references.
  std::uint32_t age = holder.Age - 1, attr = 0;
  EXPECT_EQ(client.Download("\\catalogue.xml", &stream, age, attr, 0, false), tsSuccessed);
  EXPECT_EQ(age, holder.Age);
  EXPECT_EQ(attr, holder.Attr);
  // A null stream is rejected with tsUnknown. The script serves no third request.
  EXPECT_EQ(client.Download("\\x", nullptr), tsUnknown);
}

// First answers other than ">UPLOAD".
TEST(Download, AnswersOtherThanAnUpload) {
  struct Case {
    std::string answer;
    TQXTransferState state;
  };
  // The bare ">UPLOAD", with no path information after it, counts as a malformed answer just like
  // an unknown keyword.
  const Case cases[] = {{">LOCKED", tsLocked},
                        {">INEXISTENT", tsInexistent},
                        {">UPLOAD", tsUnknown},
                        {">WHATEVER::x", tsUnknown},
                        {">READY", tsUnknown}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer);
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "<INSTALL>");
      p.Read(c);
      c.WriteLine(tc.answer);
      // Every answer is followed by ">READY", which closes the exchange. When the answer is
      // ">READY" itself, no second one is sent.
      if (tc.answer != ">READY") c.WriteLine(">READY");
      // The next thing the client sends is its next command.
      EXPECT_EQ(p.Read(c), ">SERVER");
      c.WriteLine(">SUCCESSED::next");
      c.WriteLine(">READY");
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    MemoryStream stream("must be emptied");
    // Whatever the answer, the stream is emptied. The ServerName call that follows sends
    // ">SERVER", which proves the client read up to ">READY" and the session is still in step.
    EXPECT_EQ(client.Download("\\f", &stream), tc.state);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(client.ServerName(), "next");
  }
}

// A file flagged kAttrEnciphered cannot be decoded without a cryptogram, so the client declines it
// twice: once for a file target and once for a stream.
TEST(Download, EncipheredFileWithoutCryptogramIsRefused) {
  THolder holder;
  holder.Data = "secret bytes";
  holder.Attr = faArchive | kAttrEnciphered;
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "<INSTALL>");
    for (int i = 0; i < 2; ++i) {
      p.Read(c);
      c.WriteLine(holder.Announce());
      // The client answers the announcement with ">CANCEL" in both cases, and the holder then ends
      // the exchange with ">READY".
      EXPECT_EQ(p.Read(c), ">CANCEL");
      c.WriteLine(">READY");
    }
  });
  TempDir dir;
  TVEXLClient client;
  client.SetServer(peer.Address());
  // The file overload reports tsUnallowed and creates no file. The stream overload with age and
  // attributes reports tsCancel for the same announcement.
  EXPECT_EQ(client.Download("\\f", dir.Path("f"), oeoAlways), tsUnallowed);
  MemoryStream stream;
  std::uint32_t age = 0, attr = 0;
  EXPECT_EQ(client.Download("\\f", &stream, age, attr, 0, false), tsCancel);
  EXPECT_FALSE(FileExists(dir.Path("f")));
}

// The age-checked stream download compares the caller's age with the announced one and cancels
// when the local copy counts as current.
TEST(Download, AgeCheckedStreamDownloadCancelsCurrentCopies) {
  struct Case {
    std::int64_t localDelta;  // local age minus announced age
    bool disaffinity;
    bool downloads;
  };
  // Without disaffinity, only an older local copy (delta -2) is downloaded. With disaffinity, any
  // difference in age downloads and only equal ages (delta 0) cancel.
  const Case cases[] = {{0, false, false}, {2, false, false}, {-2, false, true},
                        {0, true, false},  {2, true, true},   {-2, true, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.localDelta << " " << tc.disaffinity);
    THolder holder;
    holder.Data = "payload";
    std::string reply;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "<INSTALL>");
      p.Read(c);
      reply = holder.Serve(p, c);
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    MemoryStream stream;
    // The local age is offset from the announced one; for example a delta of -2 makes it two less
    // than holder.Age.
    std::uint32_t age = std::uint32_t(holder.Age + tc.localDelta), attr = 0;
    const std::uint32_t before = age;
    const TQXTransferState s = client.Download("\\f", &stream, age, attr, 0, tc.disaffinity);
    peer.Join();
    if (tc.downloads) {
      EXPECT_EQ(s, tsSuccessed);
      EXPECT_EQ(age, holder.Age);
      EXPECT_EQ(stream.Data(), "payload");
    } else {
      EXPECT_EQ(s, tsCancel);
      EXPECT_EQ(reply, ">CANCEL");
      // On a cancel the caller's age is left exactly as it was passed in, the stream stays empty,
      // and the client answers the holder with ">CANCEL".
      EXPECT_EQ(age, before);
      EXPECT_EQ(stream.Size(), 0);
    }
  }
}

// Digests: only an exact lowercase 32-digit TailHash is checked, for data
// longer than the digest's tail and for data that is all tail (digested as
// it arrives).
TEST(Download, DigestChecks) {
  struct Case {
    std::string name;
    int kind;  // 0 right, 1 wrong, 2 upper case, 3 31 digits, 4 33 digits
    TQXTransferState state;
  };
  // Only the exact digest and a lowercase 32-digit mismatch decide the outcome. Upper case counts
  // as a wrong digest, while 31 or 33 digits are not checked at all, so those downloads succeed.
  const Case cases[] = {{"right", 0, tsSuccessed},
                        {"wrong", 1, tsFailed},
                        {"upper case", 2, tsFailed},
                        {"31 digits", 3, tsSuccessed},
                        {"33 digits", 4, tsSuccessed}};
  // 5 MiB + 3 bytes is longer than the digest's tail; 300001 bytes is all tail. Each size runs
  // every case both to a file and to a stream.
  for (const std::size_t size : {std::size_t(5 * kMiB + 3), std::size_t(300001)})
  for (const bool toStream : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + (toStream ? " stream, " : " file, ") + std::to_string(size) + " bytes");
      THolder holder;
      holder.Data = Pattern(size);
      const std::string right = holder.Digest();
      // Kinds 1 to 4 replace the digest the holder announces; kind 0 leaves the right one in
      // place.
      switch (tc.kind) {
        case 1: holder.Hash = MD5Hex("other"); break;
        case 2: holder.Hash = UpperAscii(right); break;
        case 3: holder.Hash = right.substr(0, 31); break;
        case 4: holder.Hash = right + "0"; break;
        default: break;
      }
      std::string status;
      TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
        ServeHandshake(p, c, "USER");
        p.Read(c);
        status = holder.Serve(p, c);
      });
      TempDir dir;
      TVEXLClient client;
      client.SetServer(peer.Address());
      MemoryStream stream;
      const TQXTransferState s = toStream ? client.Download("\\f", &stream)
                                          : client.Download("\\f", dir.Path("f"), oeoAlways);
      peer.Join();
      EXPECT_EQ(s, tc.state) << client.LastError();
      // The status line the client sends back to the holder matches the state it reports:
      // ">SUCCESSED" or ">FAILED".
      EXPECT_EQ(status, tc.state == tsSuccessed ? ">SUCCESSED" : ">FAILED");
      if (tc.state != tsSuccessed) {
        // A refused digest leaves nothing behind: no target file, no partial file and an empty
        // stream. LastError names the digest as the cause.
        EXPECT_TRUE(FilesBelow(dir.Path()).empty());
        EXPECT_EQ(stream.Size(), 0);
        EXPECT_NE(client.LastError().find("digest"), std::string::npos) << client.LastError();
      }
    }
  }
}

// Announced names a hostile server may use: the file still goes only to
// the target the caller named, whatever the session's encoding.
TEST(Download, HostileAnnouncedPathsCannotLeaveTheTarget) {
  // The holder announces these names in place of the requested one: relative climbs, drive and
  // root paths, a share path, percent-escaped separators, a fullwidth-dot form and a dot separated
  // by a space.
  const std::vector<std::string> paths = {
      "..\\..\\evil.txt",     "\\..\\evil.txt",        "dir\\..\\..\\evil.txt", "..",
      "..\\",                 "../../evil.txt",        "C:\\Windows\\evil.txt", "/etc/evil.txt",
      "dir\\..",              "\xEF\xBC\x8E\xEF\xBC\x8E\\evil.txt", "..%5C..%5Cevil.txt", "\\\\host\\share\\evil.txt",
      "evil.txt\\..\\..\\..", ". .\\evil.txt"};
  // Each name is tried in four session text encodings, since the announced name is decoded by the
  // session's encoding.
  for (const std::string encoding : {"UTF8", "Unicode", "UTF16BE", "8Bit"}) {
    for (const std::string& announced : paths) {
      SCOPED_TRACE(encoding + " " + announced);
      TempDir outer;
      const std::string inner = outer.Path("inner");
      // The target lies one level down inside "outer", so a single climb out of "inner" would
      // leave a file in "outer" that FilesBelow would report.
      std::filesystem::create_directories(test::FsPath(inner));
      THolder holder;
      holder.Data = "data";
      holder.AnnouncedPath = announced;
      TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
        ServeHandshake(p, c, "<INSTALL>");
        p.Read(c);
        holder.Serve(p, c);
        p.Read(c);
        holder.Serve(p, c);
      });
      TVEXLClient client;
      client.SetServer(peer.Address());
      client.SetTextEncoding(encoding);
      const std::string target = test::Utf8Path(test::FsPath(inner) / "target.bin");
      // The file download must succeed and write only the named target; the stream download of the
      // same announcement must also succeed.
      EXPECT_EQ(client.Download("\\f", target, oeoAlways), tsSuccessed) << client.LastError();
      MemoryStream stream;
      EXPECT_EQ(client.Download("\\f", &stream), tsSuccessed);
      // Exactly the folder and the target may exist after both downloads. This shows that no
      // announced name created a file anywhere else.
      EXPECT_EQ(FilesBelow(outer.Path()), (std::vector<std::string>{"inner", test::Utf8Path(test::FsPath("inner") / "target.bin")}));
      EXPECT_EQ(test::ReadFile(target), "data");
    }
  }
}

// A first attempt breaks after more than 4 MiB: the partial file stays and
// the next attempt resumes from it, with the position check.
TEST(Download, InterruptedDownloadResumesFromItsPartialFile) {
  TempDir dir;
  const std::string target = dir.Path("big.bin");
  THolder holder;
  holder.Data = Pattern(20 * kMiB, 7);
  // The cut lies past 4 MiB (6 MiB + 12345 bytes), so the broken first attempt keeps a partial
  // file, and the last 4 MiB of it can be digested for the position check.
  const std::int64_t cut = 6 * kMiB + 12345;
  std::string resumeOffer, positionAnswer, status;
  TScriptedPeer peer(
      [&](TScriptedPeer& p, Connection& c, int n) {
        ServeHandshake(p, c, "USER");
        p.Read(c);
        c.WriteLine(holder.Announce());
        // The script runs twice: run 0 breaks mid-block, and run 1 serves the resume.
        if (n == 0) {
          p.Read(c);
          c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
          // The count 0x01400000 announces all 20971520 bytes, but only cut bytes follow before
          // the peer returns and the connection closes.
          const char count[4] = {char(0x01), char(0x40), 0, 0};  // 20 MiB, big-endian
          c.WriteRaw(count, 4);
          c.WriteRaw(holder.Data.data(), std::size_t(cut));
          return;  // the connection breaks
        }
        resumeOffer = p.Read(c);
        const std::string head = holder.Data.substr(0, std::size_t(cut));
        // The position digest covers the 4 MiB of the partial data just before the cut, that is
        // bytes cut - 4 MiB to cut.
        c.WriteLine(">POSITION::" + MD5Hex(std::string_view(head).substr(head.size() - 4 * kMiB)));
        positionAnswer = p.Read(c);
        // ">BEGIN" tells the client that the block which follows starts at the cut, so only the
        // remaining bytes are sent.
        c.WriteLine(">BEGIN::" + std::to_string(cut));
        c.WriteLine(">HASH::" + holder.Digest());
        c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
        c.WriteBlock(std::string_view(holder.Data).substr(std::size_t(cut)), false);
        status = p.Read(c);
        c.WriteLine(">READY");
      },
      2);
  TVEXLClient client;
  client.SetServer(peer.Address());
  client.Core().SetBoundarySize(16);  // 20 MiB go through a temporary file
  // The broken first attempt fails with tsFailed and leaves the target absent.
  EXPECT_EQ(client.Download("\\big.bin", target, oeoAlways), tsFailed);
  ASSERT_TRUE(FileExists(target + ".!rc"));
  // The partial file holds exactly the cut bytes that arrived and carries the announced age, which
  // the resume offer sends back.
  EXPECT_EQ(test::ReadFile(target + ".!rc").size(), std::size_t(cut));
  EXPECT_EQ(GetPathAge(target + ".!rc"), holder.Age);
  EXPECT_FALSE(FileExists(target));

  // These counters record the progress the resumed attempt reports: the maximum given to
  // OnWorkBegin, and the first and last OnWork counts.
  std::int64_t begin = 0, first = -1, last = 0;
  client.Work().OnWorkBegin = [&](WorkMode, std::int64_t max) { begin = max; };
  client.Work().OnWork = [&](WorkMode, std::int64_t count) {
    if (first < 0) first = count;
    last = count;
  };
  EXPECT_EQ(client.Download("\\big.bin", target, oeoAlways), tsSuccessed) << client.LastError();
  peer.Join();
  // The partial file kept the announced time and attributes.
  EXPECT_EQ(resumeOffer, ">SEND::|" + std::to_string(cut) + "," + std::to_string(holder.Age) + ",32");
  // The client confirms the position digest by echoing its partial size back.
  EXPECT_EQ(positionAnswer, ">POSITION::" + std::to_string(cut));
  EXPECT_EQ(status, ">SUCCESSED");
  EXPECT_TRUE(test::ReadFile(target) == holder.Data);
  EXPECT_FALSE(FileExists(target + ".!rc"));
  // Progress runs from the resume offset up to the whole size.
  EXPECT_EQ(begin, std::int64_t(holder.Data.size()));
  // The first progress count already exceeds the cut, so progress is counted from the resume
  // offset, not from zero.
  EXPECT_GT(first, cut);
  EXPECT_EQ(last, std::int64_t(holder.Data.size()));
}

// What a holder may do wrong with a partial file of the receiver.
TEST(Download, PartialFileEdgeCases) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // after the resume offer
    TQXTransferState state;
    bool partialStays;
    std::string expectLine;  // what the client answers (or "" to skip)
  };
  // Each case starts from a 5 MiB partial file with the holder's age, so the client offers to
  // resume at 5 MiB.
  const std::int64_t partial = 5 * kMiB;
  const std::string full = std::to_string(20 * kMiB);
  // "receive beyond partial" sends ">RECEIVE" with no ">BEGIN" and expects the connection closed.
  // A ">BEGIN" past the partial end and a ">CANCEL" both get ">UNKNOWN". A zero position digest
  // gets the answer 1048576, which is 5 MiB less the 4 MiB digest window.
  const std::vector<Case> cases = {
      {"receive beyond partial", {">RECEIVE::1000"}, tsUnknown, false, "<closed>"},
      {"begin beyond partial", {">BEGIN::" + std::to_string(partial + 1)}, tsUnknown, false, ">UNKNOWN"},
      {"cancel", {">CANCEL"}, tsUnknown, true, ">UNKNOWN"},
      {"wrong position digest", {">POSITION::" + std::string(32, '0')}, tsUnknown, true, ">POSITION::1048576"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string target = dir.Path("big.bin");
    // The stale partial data and its age are set up before the client starts, because the age is
    // what makes the client offer to resume.
    test::WriteFile(target + ".!rc", Pattern(std::size_t(partial)));
    THolder holder;
    ASSERT_TRUE(SetPathAge(target + ".!rc", holder.Age));
    std::string answer;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      TQXPathInfo info;
      info.Path = "\\big.bin";
      info.Size = std::uint64_t(20 * kMiB);
      info.Age = holder.Age;
      info.Attr = faArchive;
      // The announcement gives the same age as the partial file and a size of 20 MiB, larger than
      // the 5 MiB partial.
      c.WriteLine(">UPLOAD::" + info.Join());
      const std::string offer = p.Read(c);
      // The offer must start with ">SEND::|" and the partial size, followed by a comma.
      EXPECT_EQ(offer.rfind(">SEND::|" + std::to_string(partial) + ",", 0), 0u) << offer;
      for (const std::string& l : tc.lines) c.WriteLine(l);
      // Only in the digest case does the client answer mid-exchange; the peer records that answer
      // and then cancels.
      if (tc.name == "wrong position digest") {
        answer = p.Read(c);
        c.WriteLine(">CANCEL");
      }
      const std::string last = p.Read(c);
      // An empty read means the client closed the connection, and it is recorded as "<closed>".
      if (answer.empty()) answer = last.empty() ? "<closed>" : last;
      c.WriteLine(">READY");
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    EXPECT_EQ(client.Download("\\big.bin", target, oeoAlways), tc.state);
    peer.Join();
    EXPECT_EQ(answer, tc.expectLine);
    // The partial file survives a cancel and a digest mismatch, but is removed after a ">RECEIVE"
    // or ">BEGIN" that does not fit it.
    EXPECT_EQ(FileExists(target + ".!rc"), tc.partialStays);
    EXPECT_FALSE(FileExists(target));
  }
}

// Broken transfers keep a partial file only beyond 4 MiB in a temporary
// file; a holder that sends everything again (">RECEIVE" without ">BEGIN")
// replaces the partial data from its start, and a break then leaves only
// what arrived in this attempt.
TEST(Download, BrokenTransfersAndPartialFiles) {
  struct Case {
    std::string name;
    std::int64_t stale;  // bytes of an earlier partial file (0: none)
    std::int64_t sent;   // bytes sent before the break (-1: all)
    TQXTransferState state;
    std::int64_t partialAfter;  // -1: no partial file
  };
  // A 3 MiB break keeps nothing. A 5 MiB break keeps 5 MiB. A full resend over a stale partial
  // succeeds and removes it. A break at 4 MiB + 100 over the stale 5 MiB keeps only the 4 MiB +
  // 100 new bytes.
  const Case cases[] = {
      {"break after 3 MiB", 0, 3 * kMiB, tsFailed, -1},
      {"break after 5 MiB", 0, 5 * kMiB, tsFailed, 5 * kMiB},
      {"whole file over stale partial", 5 * kMiB, -1, tsSuccessed, -1},
      {"break over stale partial", 5 * kMiB, 4 * kMiB + 100, tsFailed, 4 * kMiB + 100},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    THolder holder;
    holder.Data = Pattern(20 * kMiB, 3);
    if (tc.stale > 0) {
      // Stale partial data is filled with 'S' and carries the holder's age, so the client offers
      // it, but its bytes never match the holder's data.
      test::WriteFile(target + ".!rc", std::string(std::size_t(tc.stale), 'S'));
      ASSERT_TRUE(SetPathAge(target + ".!rc", holder.Age));
    }
    std::string status;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      c.WriteLine(holder.Announce());
      p.Read(c);  // the offer or ">SEND"
      c.WriteLine(">HASH::" + holder.Digest());
      c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
      // A negative "sent" value sends the whole block; otherwise the announced 20 MiB count is
      // followed by only "sent" bytes before the connection drops.
      if (tc.sent < 0) {
        c.WriteBlock(holder.Data, false);
        status = p.Read(c);
        c.WriteLine(">READY");
        return;
      }
      const char count[4] = {char(0x01), char(0x40), 0, 0};
      c.WriteRaw(count, 4);
      c.WriteRaw(holder.Data.data(), std::size_t(tc.sent));
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    client.Core().SetBoundarySize(16);
    EXPECT_EQ(client.Download("\\f.bin", target, oeoAlways), tc.state) << client.LastError();
    peer.Join();
    if (tc.state == tsSuccessed) {
      EXPECT_TRUE(test::ReadFile(target) == holder.Data);
    }
    EXPECT_EQ(FileExists(target + ".!rc"), tc.partialAfter >= 0);
    if (tc.partialAfter >= 0) {
      const std::string partial = test::ReadFile(target + ".!rc");
      EXPECT_EQ(std::int64_t(partial.size()), tc.partialAfter);
      // The partial file must be a prefix of the holder's data, which shows that no 'S' byte of
      // the stale partial survived.
      EXPECT_TRUE(partial == holder.Data.substr(0, partial.size()));
    }
  }
}

// A partial file of a read-only file carries the read-only attribute; it
// can still be resumed, and replaced when it is of another version.
TEST(Download, ReadOnlyPartialFileIsResumedOrReplaced) {
  // The same read-only partial is tried with the holder's own age and with an age two less.
  for (const bool sameVersion : {true, false}) {
    SCOPED_TRACE(sameVersion);
    TempDir dir;
    const std::string target = dir.Path("ro.bin");
    THolder holder;
    holder.Data = Pattern(6 * kMiB, 5);
    holder.Attr = faArchive | faReadOnly;
    const std::int64_t have = 5 * kMiB;
    test::WriteFile(target + ".!rc", holder.Data.substr(0, std::size_t(have)));
    // The age decides whether the partial counts as the same version.
    ASSERT_TRUE(SetPathAge(target + ".!rc", sameVersion ? holder.Age : holder.Age - 2));
    // The read-only attribute is set after the data is written, so the client must deal with a
    // read-only partial file.
    ASSERT_TRUE(SetPathAttributes(target + ".!rc", faReadOnly | faArchive));
    std::string offer;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      c.WriteLine(holder.Announce());
      offer = p.Read(c);
      // A plain ">SEND" means the client dropped the partial, and the whole file is sent. Any
      // other offer is resumed at 5 MiB with ">BEGIN".
      const std::int64_t from = offer == ">SEND" ? 0 : have;
      if (from > 0) c.WriteLine(">BEGIN::" + std::to_string(from));
      c.WriteLine(">HASH::" + holder.Digest());
      c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
      c.WriteBlock(std::string_view(holder.Data).substr(std::size_t(from)), false);
      p.Read(c);
      c.WriteLine(">READY");
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    EXPECT_EQ(client.Download("\\ro.bin", target, oeoAlways), tsSuccessed) << client.LastError();
    peer.Join();
    // The client resumes only when the version matches; otherwise it offers plain ">SEND".
    EXPECT_EQ(offer == ">SEND", !sameVersion) << offer;
    EXPECT_TRUE(test::ReadFile(target) == holder.Data);
    EXPECT_FALSE(FileExists(target + ".!rc"));
  }
}

// A read-only file (as a read-only file on the server arrives) is replaced
// by the next download of a newer version, small or large.
TEST(Download, ReadOnlyTargetIsReplaced) {
  // One size stays small and one exceeds the boundary set below, so both ways of writing the
  // target meet a read-only file.
  for (const std::size_t size : {std::size_t(1000), std::size_t(17 * kMiB)}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string target = dir.Path("ro.txt");
    THolder holder;
    holder.Attr = faArchive | faReadOnly;
    TScriptedPeer peer(
        [&](TScriptedPeer& p, Connection& c, int n) {
          ServeHandshake(p, c, "USER");
          p.Read(c);
          // A copy is used so that holder.Age stays the base. Run n serves data seeded with n and
          // an age 2·n newer.
          THolder h = holder;
          h.Data = Pattern(size, unsigned(n));
          h.Age = holder.Age + std::uint32_t(2 * n);
          h.Serve(p, c);
        },
        2);
    for (int n = 0; n < 2; ++n) {
      TVEXLClient client;
      client.SetServer(peer.Address());
      client.Core().SetBoundarySize(16);
      // With oeoNew, the second run still replaces the read-only target, because the announced age
      // is newer.
      EXPECT_EQ(client.Download("\\ro.txt", target, oeoNew), tsSuccessed) << n << " " << client.LastError();
      EXPECT_TRUE(test::ReadFile(target) == Pattern(size, unsigned(n)));
      SearchRec sr;
      ASSERT_TRUE(FindFile(target, sr));
      // Each replaced file keeps the read-only attribute the holder announced.
      EXPECT_TRUE(sr.Attr & faReadOnly);
    }
    peer.Join();
  }
}

// The width of a block's count follows the announced total: 8 bytes from
// 2^31 bytes on. A transfer that breaks after 5 MiB keeps its partial file
// only when the count was read right.
TEST(Download, BlockCountWidthFollowsTheAnnouncedSize) {
  // 2147483648 is 2^31, the first total that needs an 8-byte count; 2147483647 still uses 4 bytes.
  for (const std::int64_t total : {std::int64_t(2147483648LL), std::int64_t(2147483647LL)}) {
    SCOPED_TRACE(total);
    TempDir dir;
    const std::string target = dir.Path("huge.bin");
    const std::string data = Pattern(5 * kMiB);
    THolder holder;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      TQXPathInfo info;
      info.Path = "\\huge.bin";
      info.Size = std::uint64_t(total);
      info.Age = holder.Age;
      info.Attr = faArchive;
      c.WriteLine(">UPLOAD::" + info.Join());
      p.Read(c);
      c.WriteLine(">RECEIVE::" + std::to_string(total));
      unsigned char count[8];
      const int width = total >= 2147483648LL ? 8 : 4;
      // The count is written big-endian over "width" bytes. For example, 2147483648 becomes 00 00
      // 00 00 80 00 00 00, and 2147483647 becomes 7F FF FF FF.
      for (int i = 0; i < width; ++i) count[i] = static_cast<unsigned char>(std::uint64_t(total) >> (8 * (width - 1 - i)));
      c.WriteRaw(count, std::size_t(width));
      c.WriteRaw(data.data(), data.size());
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    // Only 5 MiB of the huge total arrive, so the download fails but keeps its partial file.
    EXPECT_EQ(client.Download("\\huge.bin", target, oeoAlways), tsFailed);
    peer.Join();
    ASSERT_TRUE(FileExists(target + ".!rc")) << client.LastError();
    // The partial file equals the sent data exactly. If the count had been read with the wrong
    // width, count bytes would have been stored as data, or data bytes taken as count.
    EXPECT_TRUE(test::ReadFile(target + ".!rc") == data);
    EXPECT_EQ(GetPathAge(target + ".!rc"), holder.Age);
  }
}

// A compressed payload and the plain size its container header names.
struct Claimed {
  std::string Container;
  // The plain size written into the header, which may differ from the real size of the data.
  std::int64_t Plain = 0;
};

// A container of data made here with liblzma ("Lzma": raw LZMA1 blocks of
// 16 MiB) or zlib ("ZLib": one stream), its header naming claim bytes in
// an 8-byte size field (the data's own size when claim is negative).
Claimed Container(const std::string& data, bool lzma, std::int64_t claim = -1) {
  // The claim defaults to the data's real size. A negative claim means "as named".
  Claimed c{lzma ? "Lzma" : "ZLib", claim < 0 ? std::int64_t(data.size()) : claim};
  c.Container.push_back(char(lzma ? 8 + 45 * 4 : 8));
  // The 8-byte size field is little-endian; a claim of 1000 becomes E8 03 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) c.Container.push_back(char(std::uint64_t(c.Plain) >> (8 * i)));
  if (!lzma) {
    // compressBound gives a buffer big enough for any input. compress2 at level 1 then shrinks len
    // to the stream's real length.
    uLongf len = compressBound(uLong(data.size()));
    std::string body(len, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(body.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                        uLong(data.size()), 1),
              Z_OK);
    body.resize(len);
    c.Container += body;
    return c;
  }
  c.Container.push_back(char(0x5D));
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 0);
  // A 512 KiB dictionary with the lc, lp and pb values set explicitly, so the encoder does not use
  // the preset's defaults.
  opt.dict_size = 524288;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The data is cut into blocks of at most 16 MiB. 40 MiB, for example, gives blocks of 16, 16 and
  // 8 MiB.
  for (std::size_t at = 0; at < data.size(); at += std::size_t(16 * kMiB)) {
    const std::size_t n = std::min<std::size_t>(std::size_t(16 * kMiB), data.size() - at);
    // The output buffer allows a quarter more than the input plus 4096 bytes, so even data that
    // does not compress fits in one block.
    std::string block(n + n / 4 + 4096, '\0');
    std::size_t len = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data() + at), n,
                                     reinterpret_cast<std::uint8_t*>(block.data()), &len, block.size()),
              LZMA_OK);
    // Each block is preceded by its encoded length as a 4-byte little-endian number.
    for (int i = 0; i < 4; ++i) c.Container.push_back(char(len >> (8 * i)));
    c.Container += block.substr(0, len);
  }
  return c;
}

// Plain data that compresses to almost nothing: one letter, a counter
// every 4 KiB.
std::string Runs(std::size_t size) {
  std::string s(size, 'r');
  // A decimal offset overwrites the letters at every 4096-byte step, while at least 16 bytes
  // remain from that step.
  for (std::size_t at = 0; at + 16 <= size; at += 4096) {
    const std::string n = std::to_string(at);
    s.replace(at, n.size(), n);
  }
  return s;
}

// Compressed payloads whose container names a plain size the receiver must
// not simply believe. A file download holds the plain data in memory up to
// the payload stages' bound (4 MiB) and beyond it in the temporary file
// NAME.!uc; a size beyond the drive's free space is refused before anything
// is decoded. A stream download decodes into the caller's stream, and a
// memory stream is never asked for more than memory holds. Each row: the
// state, whether the decoder ran and whether it wrote into the temporary
// file, what arrived, and the session still usable afterwards.
TEST(Download, CompressedPayloadsAreHeldByTheSizeTheirContainerNames) {
  // Static, so the 1 MiB and 40 MiB plain inputs are built only once.
  static const std::string small = Runs(std::size_t(kMiB));
  static const std::string large = Runs(std::size_t(40 * kMiB));
  // The three kinds of target a row downloads into.
  enum class Into { File, MemoryStream, FileStream };
  // How the decoder ran, as observed from its progress callback.
  enum class Decoded { Not, Directly, ThroughTempFile };
  struct Row {
    std::string Name;
    Claimed Payload;
    Into Target;
    TQXTransferState State;
    Decoded How;
    const std::string* Arrives;  // the plain data when the state is tsSuccessed
    std::string Why;             // a part of LastError when it is not
  };
  // 2^60 bytes, written as 1152921504606846976 in the expected messages, is more than any drive or
  // memory holds.
  const std::int64_t beyondAnyDrive = std::int64_t(1) << 60;
  // The 40 MiB LZMA payload holds three blocks, so a claim of 200 MiB, which would need thirteen
  // 16 MiB blocks, runs out of blocks. The zlib claim of 1000 is smaller than the 1 MiB its stream
  // holds.
  const std::vector<Row> rows = {
      {"small, as named", Container(small, true), Into::File, tsSuccessed, Decoded::Directly, &small, ""},
      {"large, as named", Container(large, true), Into::File, tsSuccessed, Decoded::ThroughTempFile, &large, ""},
      {"zlib, large, as named", Container(large, false), Into::File, tsSuccessed, Decoded::ThroughTempFile, &large,
       ""},
      {"names more than its blocks hold", Container(large, true, 200 * kMiB), Into::File, tsFailed,
       Decoded::ThroughTempFile, nullptr, "block 3 is missing"},
      {"zlib names less than it holds", Container(small, false, 1000), Into::File, tsFailed, Decoded::Directly,
       nullptr, "more than the 1000 bytes"},
      {"names more than any drive holds", Container(small, true, beyondAnyDrive), Into::File, tsFailed, Decoded::Not,
       nullptr, "names 1152921504606846976 plain bytes, more than the"},
      {"zlib names more than any drive holds", Container(small, false, beyondAnyDrive), Into::File, tsFailed,
       Decoded::Not, nullptr, "names 1152921504606846976 plain bytes, more than the"},
      {"memory stream, small, as named", Container(small, true), Into::MemoryStream, tsSuccessed, Decoded::Directly,
       &small, ""},
      {"memory stream, large, as named", Container(large, false), Into::MemoryStream, tsSuccessed, Decoded::Directly,
       &large, ""},
      {"memory stream, names more than any memory holds", Container(small, true, beyondAnyDrive),
       Into::MemoryStream, tsFailed, Decoded::Not, nullptr,
       "names 1152921504606846976 plain bytes, more than the"},
      {"file stream, large, as named", Container(large, true), Into::FileStream, tsSuccessed, Decoded::Directly,
       &large, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TempDir dir;
    const std::string target = dir.Path("f.bin");
    THolder holder;
    holder.Data = row.Payload.Container;
    // The holder's data is the container itself, flagged kAttrCompressed, so the client decodes it
    // after it arrives.
    holder.Attr = faArchive | kAttrCompressed;
    std::string status;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      c.WriteLine(holder.Announce());
      // The script serves only a plain ">SEND". Every row expects one, since even a refused size
      // answers ">FAILED".
      if (p.Read(c) != ">SEND") return;
      c.WriteLine(">HASH::" + holder.Digest());
      c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
      c.WriteBlock(holder.Data, false);
      // The decoder keeps the holder waiting with ">WAIT" lines.
      do status = p.Read(c);
      while (status.rfind(">WAIT", 0) == 0);
      c.WriteLine(">READY");
      EXPECT_EQ(p.Read(c), ">SERVER");
      c.WriteLine(">SUCCESSED::still here");
      c.WriteLine(">READY");
    });
    TVEXLClient client;
    client.SetServer(peer.Address());
    // With this boundary, the 40 MiB file rows decode through NAME.!uc while the 1 MiB rows decode
    // in memory.
    client.Core().SetBoundarySize(16);
    // The decoder announces the plain size it was told as its work: where
    // its output goes is looked at then, while it runs.
    Decoded how = Decoded::Not;
    client.Work().OnWorkBegin = [&](WorkMode mode, std::int64_t max) {
      // The callback picks out the decoder by its Read mode and by a maximum equal to the claimed
      // plain size but not to the container's size. Whether ".!uc" exists at that moment tells the
      // two ways of decoding apart.
      if (mode == WorkMode::Read && max == row.Payload.Plain && max != std::int64_t(holder.Data.size()))
        how = FileExists(target + ".!uc") ? Decoded::ThroughTempFile : Decoded::Directly;
    };
    // The memory stream starts with "old", so an empty result on failure shows that it was
    // cleared.
    MemoryStream memory("old");
    FileStream file;
    ASSERT_TRUE(file.Open(dir.Path("stream.bin"), FileMode::Create, false));
    TQXTransferState state = tsUnknown;
    std::string arrived;
    switch (row.Target) {
      case Into::File:
        state = client.Download("\\f.bin", target, oeoAlways);
        if (FileExists(target)) arrived = test::ReadFile(target);
        break;
      case Into::MemoryStream:
        state = client.Download("\\f.bin", &memory);
        arrived = memory.Data();
        break;
      case Into::FileStream:
        state = client.Download("\\f.bin", &file);
        file.Close();
        arrived = test::ReadFile(dir.Path("stream.bin"));
        break;
    }
    EXPECT_EQ(state, row.State) << client.LastError();
    // Enum values are compared as ints so that a failure prints a number; the message gives their
    // meaning.
    EXPECT_EQ(int(how), int(row.How)) << "0: not decoded, 1: decoded directly, 2: through the temporary file";
    if (row.Arrives) {
      EXPECT_TRUE(arrived == *row.Arrives) << arrived.size() << " bytes arrived";
    } else {
      EXPECT_NE(client.LastError().find(row.Why), std::string::npos) << client.LastError();
      // A failed row leaves no plain data in the target or the stream, and LastError carries the
      // reason given in the row.
      EXPECT_TRUE(arrived.empty()) << arrived.size() << " bytes arrived";
    }
    // Neither the decoder's temporary file nor a download partial file remains, whatever the
    // outcome.
    EXPECT_FALSE(FileExists(target + ".!uc"));
    EXPECT_FALSE(FileExists(target + ".!rc"));
    EXPECT_EQ(client.ServerName(), "still here");  // the session goes on
    peer.Join();
    EXPECT_EQ(status, row.State == tsSuccessed ? ">SUCCESSED" : ">FAILED");
  }
}

TEST(Download, SilentHolderTimesOutAndWaitLinesKeepTheReceiverWaiting) {
  for (const bool sendWaits : {false, true}) {
    SCOPED_TRACE(sendWaits);
    THolder holder;
    holder.Data = "late data";
    std::string status;
    TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
      ServeHandshake(p, c, "USER");
      p.Read(c);
      c.WriteLine(holder.Announce());
      p.Read(c);  // ">SEND"
      if (sendWaits) {
        for (int i = 0; i < 8; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          c.WriteLine(">WAIT::" + std::to_string(i));
        }
        c.WriteLine(">RECEIVE::" + std::to_string(holder.Data.size()));
        c.WriteBlock(holder.Data, false);
      }
      // The status line is the client's verdict: ">TIMEOUT" when it gave up, ">SUCCESSED" after
      // the data.
      status = p.Read(c);
      c.WriteLine(">READY");
    });
    TempDir dir;
    TVEXLClient client;
    client.SetServer(peer.Address());
    // Every gap between ">WAIT" lines is 100 ms, shorter than the 250 ms read timeout and the 400
    // ms waits. Their total of 800 ms is longer, so each line must reset the wait.
    client.SetReadTimeout(250);
    client.Core().SetWaits(400, 400);
    const TQXTransferState s = client.Download("\\f", dir.Path("f"), oeoAlways);
    peer.Join();
    // Silence ends in tsTimeout; the same delay broken up by ">WAIT" lines ends in success.
    EXPECT_EQ(s, sendWaits ? tsSuccessed : tsTimeout) << client.LastError();
    EXPECT_EQ(status, sendWaits ? ">SUCCESSED" : ">TIMEOUT");
  }
}

// Another thread ends the session while a download waits for data: the
// download ends at once with the connection closed, not at a deadline.
TEST(Download, DisconnectFromAnotherThreadWakesTheTransfer) {
  // Half of the 2 MiB is sent, and then the holder falls silent without closing the connection.
  const std::string data = Pattern(2 * kMiB);
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER");
    p.Read(c);
    THolder holder;
    holder.Data = data;
    c.WriteLine(holder.Announce());
    p.Read(c);
    c.WriteLine(">RECEIVE::" + std::to_string(data.size()));
    // The 4-byte count 0x00200000 is 2097152, the full 2 MiB, so the client keeps waiting for the
    // other half.
    const char count[4] = {0, 0x20, 0, 0};
    c.WriteRaw(count, 4);
    c.WriteRaw(data.data(), data.size() / 2);
    // The peer waits long enough for the client to close the connection first.
    c.SetReadTimeout(30000);
    p.Read(c);  // until the client goes
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  // A 20 s timeout means a download that ended at a deadline would take seconds, and its error
  // would contain "within".
  client.SetReadTimeout(20000);
  // Atomic, because OnWork runs on the worker thread while the test thread polls it.
  std::atomic<bool> receiving{false};
  client.Work().OnWork = [&](WorkMode, std::int64_t count) {
    // The flag is set once 1048576 bytes, half the data, have been counted, which is all the peer
    // sends.
    if (count == std::int64_t(data.size() / 2)) receiving = true;
  };
  MemoryStream stream;
  TQXTransferState state = tsUnknown;
  std::thread worker([&] { state = client.Download("\\f", &stream); });
  while (!receiving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The session is closed from the test thread while the worker is blocked waiting for data.
  client.Disconnect();
  worker.join();
  // The download fails, leaves the stream empty, and the client drops back to no connection and
  // station sttUnknown.
  EXPECT_EQ(state, tsFailed);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Station(), sttUnknown);
  // The error does not mention a deadline, so the transfer ended because of the closed connection
  // and not a timeout.
  EXPECT_EQ(client.Core().LastError().find("within"), std::string::npos) << client.Core().LastError();
}

// A stream download whose holder falls silent after ">SEND" must time out and still leave the
// session usable.
TEST(Download, SilentHolderTimesOutAStreamDownload) {
  THolder holder;
  holder.Data = "never sent";
  std::string answer;
  TScriptedPeer peer([&](TScriptedPeer& p, Connection& c) {
    ServeHandshake(p, c, "USER");
    p.Read(c);
    c.WriteLine(holder.Announce());
    p.Read(c);  // ">SEND"
    answer = p.Read(c);
    c.WriteLine(">READY");
    p.Read(c);
    c.WriteLine(">SUCCESSED::still here");
    c.WriteLine(">READY");
  });
  TVEXLClient client;
  client.SetServer(peer.Address());
  client.SetReadTimeout(250);
  // The second value passed to SetWaits, 300 ms, is the one the timeout message names.
  client.Core().SetWaits(400, 300);
  MemoryStream stream("old");
  // The timeout also empties the stream, which started with "old".
  EXPECT_EQ(client.Download("\\f", &stream), tsTimeout);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_NE(client.Core().LastError().find("300 ms"), std::string::npos) << client.Core().LastError();
  client.SetReadTimeout(3000);
  EXPECT_EQ(client.ServerName(), "still here");  // the session goes on
  peer.Join();
  // The client told the holder ">TIMEOUT" before the session went on to the ">SERVER" exchange.
  EXPECT_EQ(answer, ">TIMEOUT");
}

}  // namespace
}  // namespace vexl
