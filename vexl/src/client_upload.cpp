// The client's uploads: the session's checks around the send engine
// (TVEXLCore::SendFile and SendStream in send.cpp). A unit of its own, so
// that a program that never uploads (the installer) links none of it.
#include <algorithm>
#include <exception>
#include <string>

#include "vexl/client.h"
#include "vexl/holder.h"

namespace vexl {

namespace {

constexpr std::uint8_t kLastLevel = 7;

// "NAME|..." of an announcement can never hold a line break or zero byte.
bool OneLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// ">WORD::INFO" into its word and information.
void SplitLine(const std::string& line, std::string& word, std::string& inform) {
  const std::size_t p = line.find("::");
  word = line.substr(0, p);
  inform = p == std::string::npos ? std::string() : line.substr(p + 2);
}

}  // namespace

TQXTransferState TVEXLClient::RunUpload(const std::string& ADestFile, std::uint8_t ACompressLevel, bool AEncrypt,
                                        bool AHistory, const SendFunc& ASend) {
  Lock();
  struct Guard {
    TVEXLClient& Client;
    ~Guard() { Client.Unlock(); }
  } guard{*this};
  FLastRevert.clear();
  FLastInform.clear();
  FLastError.clear();
  try {
    if (!OneLine(ADestFile)) {
      FLastError = "the upload was not sent: the name holds a line break or a zero byte";
      return tsUnallowed;
    }
    // A peer that has hung up means a lost session: connect again rather
    // than announce into a dead socket.
    if (Connected() && FConnection.DiscardInput() != IOStatus::Ok) Disconnect();
    if (!Connected()) {
      FStation = sttUnknown;
      if (!Connect()) return tsConnect;
    }
    if (!Connected()) return tsConnect;
    if (FStation != sttAnonymous && FStation != sttUser && FStation != sttAdmin) {
      FLastError = "the session's login does not allow uploads";
      return tsUnallowed;
    }
    if (AEncrypt && !FCryptogramed) {
      FLastError = "enciphering needs a cryptogram the server has accepted" +
                   (FWithheld == "cryptogram" ? std::string(", and this one was never sent: it stays out of a "
                                                            "connection outside TLS")
                                              : std::string());
      return tsUnallowed;
    }
    const std::uint8_t flags = std::uint8_t(std::min(ACompressLevel, kLastLevel) | (AEncrypt ? kSendEncipher : 0) |
                                            (AHistory ? kSendHistory : 0));
    HolderReport report;
    TQXTransferState state = tsError;
    try {
      state = ASend(Core(), flags, report);
      if (!Core().LastError().empty()) FLastError = Core().LastError();
    } catch (const std::exception& e) {
      FLastError = std::string("uploading failed: ") + e.what();
      state = tsError;
    }
    if (state == tsConnect) {
      Disconnect();
    } else if (state != tsError) {
      ReadReply(rmReady);  // the rest of the answer, up to ">READY"
    }
    // The line that ended the exchange stays readable.
    if (FLastRevert.empty()) {
      const std::string& line = !report.FinalLine.empty() ? report.FinalLine : report.Answer;
      if (!line.empty() && line.rfind(">SEND", 0) != 0) SplitLine(line, FLastRevert, FLastInform);
    }
    // The server's reason belongs to what went wrong.
    if (state != tsSuccessed && !FLastInform.empty() && FLastError.find(FLastInform) == std::string::npos)
      FLastError += (FLastError.empty() ? "" : ": ") + FLastInform;
    if (!Connected()) Disconnect();
    return state;
  } catch (const std::exception& e) {
    FLastError = std::string("uploading failed: ") + e.what();
    Disconnect();
    return tsConnect;
  }
}

TQXTransferState TVEXLClient::Upload(const std::string& AFileName, const std::string& ADestFile,
                                     std::uint8_t ACompressLevel, bool AEncrypt, bool AHistory) {
  const std::string dest = ADestFile.empty() ? AFileName : ADestFile;
  return RunUpload(dest, ACompressLevel, AEncrypt, AHistory,
                   [&](TVEXLCore& core, std::uint8_t flags, HolderReport& report) {
                     return core.SendFile(
                         FConnection, AFileName, dest,
                         [this](PQXEncryptArray a, std::int32_t id) { InitEncryptArray(a, id); }, flags, &report);
                   });
}

TQXTransferState TVEXLClient::Upload(Stream* AStream, const std::string& ADestFile, std::uint32_t AFileAge,
                                     std::uint8_t ACompressLevel, bool AEncrypt, bool AHistory) {
  return RunUpload(ADestFile, ACompressLevel, AEncrypt, AHistory,
                   [&](TVEXLCore& core, std::uint8_t flags, HolderReport& report) {
                     return core.SendStream(
                         FConnection, AStream, ADestFile, AFileAge,
                         [this](PQXEncryptArray a, std::int32_t id) { InitEncryptArray(a, id); }, flags, &report);
                   });
}

}  // namespace vexl
