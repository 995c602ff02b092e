// File streams on Windows: a file handle; exclusive use is a share mode of
// none.
#include <windows.h>

#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl {

namespace {
std::string LastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = buf ? std::string(TrimRight(Narrow(buf))) : std::string();
  if (buf) LocalFree(buf);
  return text.empty() ? "error " + std::to_string(code) : text;
}
}  // namespace

struct FileStream::TImpl {
  HANDLE Handle = INVALID_HANDLE_VALUE;
};

FileStream::FileStream() : FImpl(std::make_unique<TImpl>()) {}
FileStream::~FileStream() { Close(); }

bool FileStream::Open(const std::string& path, FileMode mode, bool exclusive) {
  Close();
  FPath = path;
  FPosition = 0;
  DWORD access = GENERIC_READ | GENERIC_WRITE, share = exclusive ? 0 : FILE_SHARE_READ, disposition = OPEN_EXISTING;
  switch (mode) {
    case FileMode::Read:
      access = GENERIC_READ;
      if (!exclusive) share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      break;
    case FileMode::Create:
      DeleteFileW(Wide(path).c_str());
      disposition = CREATE_NEW;
      break;
    case FileMode::ReadWrite: disposition = OPEN_ALWAYS; break;
    case FileMode::Overwrite: access = GENERIC_WRITE; break;
  }
  FImpl->Handle = CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (FImpl->Handle == INVALID_HANDLE_VALUE) {
    FLastError = "cannot open " + path + ": " + LastErrorText();
    return false;
  }
  return true;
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

bool FileStream::Seek(std::int64_t position) {
  if (!IsOpen() || position < 0 || position > Size()) return false;
  FPosition = position;
  return true;
}

static bool MoveTo(HANDLE h, std::int64_t position) {
  LARGE_INTEGER at{};
  at.QuadPart = position;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}

std::size_t FileStream::Read(void* data, std::size_t size) {
  if (!IsOpen() || !MoveTo(FImpl->Handle, FPosition)) return 0;
  DWORD n = 0;
  if (!ReadFile(FImpl->Handle, data, DWORD(size), &n, nullptr)) {
    FLastError = "cannot read " + FPath + ": " + LastErrorText();
    return 0;
  }
  FPosition += n;
  return n;
}

bool FileStream::Write(const void* data, std::size_t size) {
  if (!IsOpen() || !MoveTo(FImpl->Handle, FPosition)) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(FImpl->Handle, p, DWORD(size), &n, nullptr) || n == 0) {
      FLastError = "cannot write " + FPath + ": " + LastErrorText();
      return false;
    }
    p += n;
    size -= n;
    FPosition += n;
  }
  return true;
}

bool FileStream::SetSize(std::int64_t size) {
  if (!IsOpen() || size < 0 || !MoveTo(FImpl->Handle, size) || !SetEndOfFile(FImpl->Handle)) {
    FLastError = "cannot set the size of " + FPath + ": " + LastErrorText();
    return false;
  }
  if (FPosition > size) FPosition = size;
  return true;
}

}  // namespace vexl
