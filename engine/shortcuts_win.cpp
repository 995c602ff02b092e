// Shell links through the shell's COM link object.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "shortcuts.h"
#include "vexl/fileutil.h"
#include "vexl/stream.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::engine {
namespace {

using win::ComPtr;

// The HRESULT is kept as the error's system code beside the message.
Error Failed(const std::string& what, HRESULT hr) { return Error::System(what, std::int32_t(hr)); }

// The link file's header: its size (0x4C) at 0, its flags at 20; the flag
// "run as administrator" is SLDF_RUNAS_USER.
constexpr std::size_t kHeaderSize = 0x4C, kFlagsAt = 20;

Expected<std::string> ReadLinkFile(const std::string& path) {
  Expected<std::string> read = ReadFileBytes(path);
  if (!read) return read.error();
  std::string bytes = std::move(*read);
  // A link starts with its header size, so a file shorter than 0x4C bytes or whose first byte is
  // not 0x4C is refused before any flag is read.
  if (bytes.size() < kHeaderSize || std::uint8_t(bytes[0]) != kHeaderSize)
    return Error::Fail("cannot read " + path + ": it is no shell link");
  return bytes;
}

std::uint32_t HeaderFlags(const std::string& bytes) {
  std::uint32_t flags = 0;
  // The four flag bytes are little-endian: bytes 0x81 0x00 0x20 0x00 at 20 to 23 build 0x00, then
  // 0x20, 0x2000 and 0x200081.
  for (int i = 3; i >= 0; --i) flags = (flags << 8) | std::uint8_t(bytes[kFlagsAt + i]);
  return flags;
}

// Some shells accept the flag but do not save it: it is set in the saved
// file's header then.
Error KeepRunAsAdminFlag(const std::string& path) {
  // The saved file is read back; when its header already has the flag, nothing is written.
  Expected<std::string> bytes = ReadLinkFile(path);
  if (!bytes) return bytes.error();
  const std::uint32_t flags = HeaderFlags(*bytes);
  if (flags & SLDF_RUNAS_USER) return Error::Ok();
  // The flags are written back little-endian with only SLDF_RUNAS_USER added; every other byte of
  // the file stays as it was.
  for (int i = 0; i < 4; ++i) (*bytes)[kFlagsAt + i] = char(((flags | SLDF_RUNAS_USER) >> (8 * i)) & 0xFF);
  FileStream file;
  // The whole patched file replaces the old one; an open or write failure is returned with its
  // context.
  Error written = file.Open(path, FileMode::Overwrite, false);
  if (written.ok()) written = file.Write(bytes->data(), bytes->size());
  return written.Context("marking the shortcut to run as administrator");
}

}  // namespace

Error CreateShortcut(const std::string& target, const std::string& workDir, const std::string& linkFile,
                     bool runAsAdmin) {
  const std::string what = "cannot write the shortcut " + linkFile;
  // The apartment lives for the whole call, until the link object is released.
  win::ComApartment com;
  ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()));
  if (FAILED(hr)) return Failed(what + ": the shell's link object is missing", hr);
  if (FAILED(hr = link->SetPath(Wide(target).c_str()))) return Failed(what + ": cannot set its target", hr);
  if (FAILED(hr = link->SetWorkingDirectory(Wide(workDir).c_str())))
    return Failed(what + ": cannot set its working folder", hr);
  if (FAILED(hr = link->SetShowCmd(SW_SHOW))) return Failed(what, hr);
  if (runAsAdmin) {
    ComPtr<IShellLinkDataList> data = link.As<IShellLinkDataList>();
    DWORD flags = 0;
    // The existing flags are read first, so adding the run-as flag keeps every other flag the
    // shell set.
    if (!data || FAILED(hr = data->GetFlags(&flags)) || FAILED(hr = data->SetFlags(flags | SLDF_RUNAS_USER)))
      return Failed(what + ": cannot mark it to run as administrator", hr);
  }
  ComPtr<IPersistFile> file = link.As<IPersistFile>();
  if (!file) return Error::Fail(what + ": the link object cannot be saved");
  // TRUE makes the saved file the link's current file.
  if (FAILED(hr = file->Save(Wide(linkFile).c_str(), TRUE))) return Failed(what, hr);
  // Both interfaces are released before the header is checked, so the link object holds no
  // reference while the file is read and rewritten.
  file.reset();
  link.reset();
  return runAsAdmin ? KeepRunAsAdminFlag(linkFile) : Error::Ok();
}

// The target is taken raw, as stored in the link, without environment variables expanded. A
// missing working folder or show command leaves its default and does not fail the read.
Expected<TShortcutLink> ReadShortcut(const std::string& linkFile) {
  const std::string what = "cannot read the shortcut " + linkFile;
  win::ComApartment com;
  ComPtr<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.put()));
  if (FAILED(hr)) return Failed(what + ": the shell's link object is missing", hr);
  ComPtr<IPersistFile> file = link.As<IPersistFile>();
  if (!file) return Error::Fail(what + ": the link object cannot be loaded");
  if (FAILED(hr = file->Load(Wide(linkFile).c_str(), STGM_READ))) return Failed(what, hr);
  TShortcutLink out;
  // MAX_PATH * 2 wide characters, zero-filled, so a string cut short still ends.
  wchar_t buf[MAX_PATH * 2] = {};
  if (FAILED(hr = link->GetPath(buf, MAX_PATH * 2, nullptr, SLGP_RAWPATH))) return Failed(what + ": no target", hr);
  out.Target = Narrow(buf);
  // Cleared so that a failed working-folder read cannot leave the target's text behind.
  buf[0] = 0;
  if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) out.WorkDir = Narrow(buf);
  link->GetShowCmd(&out.ShowCommand);
  if (ComPtr<IShellLinkDataList> data = link.As<IShellLinkDataList>()) {
    DWORD flags = 0;
    if (SUCCEEDED(data->GetFlags(&flags))) out.RunAsAdmin = (flags & SLDF_RUNAS_USER) != 0;
  }
  // The header is checked too, so a flag the shell does not report is still seen. Either source
  // alone sets RunAsAdmin, and a file this check cannot read does not fail the call.
  if (Expected<std::string> bytes = ReadLinkFile(linkFile); bytes && (HeaderFlags(*bytes) & SLDF_RUNAS_USER))
    out.RunAsAdmin = true;
  return out;
}

}  // namespace vexl::engine
