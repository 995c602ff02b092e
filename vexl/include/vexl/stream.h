// Byte streams of the transfer engine: the data of a transfer is held in
// memory (MemoryStream) or in a local file (FileStream). A caller of
// the stream download hands in any Stream, usually a MemoryStream.
//
// Every operation that can fail reports an Error that says what failed and
// why (for a file, the system's reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vexl/error.h"

namespace vexl {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  // Moves the position (0..Size()).
  virtual Error Seek(std::int64_t position) = 0;
  // Reads up to size bytes at the position; the count is 0 only at the end.
  virtual Expected<std::size_t> Read(void* data, std::size_t size) = 0;
  // Writes all bytes at the position, growing the stream.
  virtual Error Write(const void* data, std::size_t size) = 0;
  // Cuts or grows the stream; the position stays, but at most the new size.
  virtual Error SetSize(std::int64_t size) = 0;
  // The open file whose bytes at an offset are this stream's bytes at the
  // same position, so that a connection can send them without copying
  // them through the process; -1 when there is none.
  virtual std::intptr_t SendableFile() const { return -1; }
  // Told by a stream download before it writes: whether the bytes that
  // follow are a payload still to pass its stages (compressed or
  // enciphered, which may be longer than the plain data it holds) or the
  // plain data. A stream that bounds what it takes measures each by its
  // own bound; any other ignores it.
  virtual void SetStagedPayload(bool staged) { (void)staged; }
};

class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string data) : FData(std::move(data)) {}
  std::int64_t Size() const override { return std::int64_t(FData.size()); }
  std::int64_t Position() const override { return FPosition; }
  Error Seek(std::int64_t position) override;
  Expected<std::size_t> Read(void* data, std::size_t size) override;
  Error Write(const void* data, std::size_t size) override;
  Error SetSize(std::int64_t size) override;
  // Empties the stream and moves to its start.
  void Clear();
  // The bytes held.
  const std::string& Data() const { return FData; }

 private:
  std::string FData;
  std::int64_t FPosition = 0;
};

// How a file stream is opened.
enum class FileMode {
  Read,       // an existing file, for reading; others may read too
  Create,     // an existing file is deleted first, a new one created
  ReadWrite,  // an existing file, or a new one when there is none
  Overwrite,  // an existing file, for writing over it
};

class FileStream final : public Stream {
 public:
  FileStream();
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Opens a file. With exclusive no other handle may use the file while it
  // is open (Windows: no sharing at all; elsewhere an exclusive lock); the
  // Overwrite mode always shuts out other writers.
  Error Open(const std::string& path, FileMode mode, bool exclusive);
  // Takes over a file the caller opened for reading and writing (a HANDLE
  // on Windows, a descriptor elsewhere); path names it in messages. The
  // stream closes it.
  void Adopt(std::intptr_t native, const std::string& path);
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return FPath; }

  std::int64_t Size() const override;
  std::int64_t Position() const override { return FPosition; }
  Error Seek(std::int64_t position) override;
  Expected<std::size_t> Read(void* data, std::size_t size) override;
  Error Write(const void* data, std::size_t size) override;
  Error SetSize(std::int64_t size) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
  std::string FPath;
  std::int64_t FPosition = 0;
};

// Copies size bytes from the source's position to the destination's
// position in pieces of 1 MiB; fails when fewer could be copied.
Error CopyStream(Stream& source, Stream& dest, std::int64_t size);

}  // namespace vexl
