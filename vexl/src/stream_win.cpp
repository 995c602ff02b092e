// File streams on Windows: a file handle; exclusive use is a share mode of
// none.
#include <windows.h>

#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl {

struct FileStream::Impl {
  HANDLE Handle = INVALID_HANDLE_VALUE;
};

FileStream::FileStream() : FImpl(std::make_unique<Impl>()) {}
FileStream::~FileStream() { Close(); }

Error FileStream::Open(const std::string& path, FileMode mode, bool exclusive) {
  Close();
  FPath = path;
  FPosition = 0;
  // By default others may still read the file but not write it; exclusive shares nothing.
  DWORD access = GENERIC_READ | GENERIC_WRITE, share = exclusive ? 0 : FILE_SHARE_READ, disposition = OPEN_EXISTING;
  switch (mode) {
    case FileMode::Read:
      access = GENERIC_READ;
      // A non-exclusive reader lets others both read and write.
      if (!exclusive) share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    case FileMode::Create:
      DeleteFileW(Wide(path).c_str());
      // The file is deleted first so that CREATE_NEW, which fails on an existing file, can make a
      // fresh one.
      disposition = CREATE_NEW;
      break;
    // OPEN_ALWAYS opens the file or creates it when missing.
    case FileMode::ReadWrite: disposition = OPEN_ALWAYS; break;
    // Overwrite writes to an existing file only; unlike on POSIX it is shared for reading unless
    // exclusive is set.
    case FileMode::Overwrite: access = GENERIC_WRITE; break;
  }
  // Wide turns the UTF-8 path into UTF-16 for the wide-character API.
  FImpl->Handle = CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (FImpl->Handle == INVALID_HANDLE_VALUE) return Error::System("cannot open " + path);
  return Error::Ok();
}

void FileStream::Adopt(std::intptr_t native, const std::string& path) {
  Close();
  FPath = path;
  FPosition = 0;
  FImpl->Handle = reinterpret_cast<HANDLE>(native);
}

void FileStream::Close() {
  if (FImpl->Handle != INVALID_HANDLE_VALUE) CloseHandle(FImpl->Handle);
  FImpl->Handle = INVALID_HANDLE_VALUE;
}

bool FileStream::IsOpen() const { return FImpl->Handle != INVALID_HANDLE_VALUE; }

std::int64_t FileStream::Size() const {
  LARGE_INTEGER size{};
  if (!IsOpen() || !GetFileSizeEx(FImpl->Handle, &size)) return 0;
  return size.QuadPart;
}

Error FileStream::Seek(std::int64_t position) {
  if (!IsOpen()) return Error::Fail("cannot move in " + FPath + ": the file is not open");
  if (position < 0 || position > Size())
    return Error::Fail("cannot move to byte " + std::to_string(position) + " of " + FPath + ": it holds " +
                       std::to_string(Size()) + " bytes");
  FPosition = position;
  return Error::Ok();
}

// Sets the handle's file pointer, which ReadFile, WriteFile and SetEndOfFile use because no
// OVERLAPPED is passed.
static bool MoveTo(HANDLE h, std::int64_t position) {
  LARGE_INTEGER at{};
  at.QuadPart = position;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}

Expected<std::size_t> FileStream::Read(void* data, std::size_t size) {
  if (!IsOpen()) return Error::Fail("cannot read " + FPath + ": the file is not open");
  DWORD n = 0;
  // Each read first moves the handle's pointer to FPosition, so whatever moved it before (such as
  // SetSize) does not matter.
  if (!MoveTo(FImpl->Handle, FPosition) || !ReadFile(FImpl->Handle, data, DWORD(size), &n, nullptr))
    return Error::System("cannot read " + FPath);
  FPosition += n;
  return std::size_t(n);
}

Error FileStream::Write(const void* data, std::size_t size) {
  if (!IsOpen()) return Error::Fail("cannot write " + FPath + ": the file is not open");
  if (!MoveTo(FImpl->Handle, FPosition)) return Error::System("cannot write " + FPath);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(FImpl->Handle, p, DWORD(size), &n, nullptr)) return Error::System("cannot write " + FPath);
    // WriteFile taking 0 bytes would make the loop spin, so it is reported as a full disk.
    if (n == 0) return Error::System("cannot write " + FPath, ERROR_DISK_FULL);
    p += n;
    size -= n;
    FPosition += n;
  }
  return Error::Ok();
}

Error FileStream::SetSize(std::int64_t size) {
  const std::string what = "cannot set the size of " + FPath + " to " + std::to_string(size) + " bytes";
  if (!IsOpen()) return Error::Fail(what + ": the file is not open");
  if (size < 0) return Error::System(what, ERROR_INVALID_PARAMETER);
  // SetEndOfFile cuts or extends the file at the handle's pointer, so the pointer is moved to size
  // first.
  if (!MoveTo(FImpl->Handle, size) || !SetEndOfFile(FImpl->Handle)) return Error::System(what);
  if (FPosition > size) FPosition = size;
  return Error::Ok();
}

}  // namespace vexl
