// Windows: the sealing key and the runs' marks in the registry, in a key
// that only administrators and SYSTEM can read or write; a file's owner and
// access list for what was written before seals.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "localpath.h"
#include "trust.h"
#include "vexl/sha256.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::engine {
namespace {

constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Vexl\\Setup";
constexpr wchar_t kRunsKey[] = L"SOFTWARE\\Vexl\\Setup\\Runs";
constexpr wchar_t kKeyValue[] = L"SealKey";
// Protected: nothing inherited from above; administrators and SYSTEM only.
constexpr wchar_t kStoreSddl[] = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";
// Both the 32-bit installer and any 64-bit tool read the same view.
constexpr REGSAM kView = KEY_WOW64_32KEY;
constexpr std::size_t kKeySize = 32;

// Closes the registry handle it holds when it goes; call put only on an empty Key, as the handle
// it overwrites is not closed.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (FKey) RegCloseKey(FKey);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* put() { return &FKey; }
  HKEY get() const { return FKey; }

 private:
  HKEY FKey = nullptr;
};

// Without create it only opens; with create the descriptor from kStoreSddl applies only to a key
// that RegCreateKeyExW newly makes, not to an existing one.
LSTATUS OpenStore(const wchar_t* path, bool create, REGSAM access, Key& key) {
  if (!create) return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access | kView, key.put());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStoreSddl, SDDL_REVISION_1, &sd, nullptr))
    return LSTATUS(GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, access | kView, &sa, key.put(), nullptr);
  // The descriptor is freed once the create call has returned, whatever its result.
  LocalFree(sd);
  return r;
}

class RegistryTrustStore final : public TTrustStore {
 public:
  Expected<std::string> Key(bool create) override {
    const std::string where = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vexl\\Setup";
    engine::Key key;
    // The value is always queried; the right to set it is asked for only when a key may be made.
    LSTATUS r = OpenStore(kStoreKey, create, KEY_QUERY_VALUE | (create ? KEY_SET_VALUE : 0), key);
    // A missing store key reads the same as a missing value.
    if (r == ERROR_FILE_NOT_FOUND) return Error::Fail("no sealing key has been made");
    if (r != ERROR_SUCCESS) return Error::System("cannot open " + where + " for the sealing key", r);
    // The buffer holds exactly 32 bytes, so a longer value fails with ERROR_MORE_DATA and is
    // reported damaged below.
    std::string bytes(kKeySize, '\0');
    DWORD size = DWORD(bytes.size()), type = 0;
    r = RegQueryValueExW(key.get(), kKeyValue, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    // Type and size must both match; a 32-byte value of another type is damaged too.
    if (r == ERROR_SUCCESS && type == REG_BINARY && size == kKeySize) return bytes;
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)
      return Error::Fail("the sealing key in " + where + " is damaged");
    // From here the value is simply absent.
    if (!create) return Error::Fail("no sealing key has been made");
    Expected<std::string> made = RandomBytes(kKeySize);
    if (!made) return made.error();
    r = RegSetValueExW(key.get(), kKeyValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(made->data()),
                       DWORD(made->size()));
    if (r != ERROR_SUCCESS) return Error::System("cannot write the sealing key in " + where, r);
    return made;
  }

  std::string RunMark(const std::string& folderKey) override {
    engine::Key key;
    if (OpenStore(kRunsKey, false, KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return {};
    // The size passed in leaves one wchar_t free, so the text stays null-terminated even when the
    // value fills the rest of the buffer.
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key.get(), Name(folderKey).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
      return {};
    // size is in bytes; dividing gives characters, and going through c_str cuts at the first null,
    // which drops a stored terminator.
    return Narrow(std::wstring(buffer, size / sizeof(wchar_t)).c_str());
  }

  Error SetRunMark(const std::string& folderKey, const std::string& mark) override {
    engine::Key key;
    if (const LSTATUS r = OpenStore(kRunsKey, true, KEY_SET_VALUE, key); r != ERROR_SUCCESS)
      return Error::System("cannot open HKEY_LOCAL_MACHINE\\SOFTWARE\\Vexl\\Setup\\Runs", r);
    const std::wstring text = Wide(mark);
    const LSTATUS r = RegSetValueExW(key.get(), Name(folderKey).c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(text.c_str()),
                                     DWORD((text.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS) return Error::System("cannot mark the run at work in " + folderKey, r);
    return Error::Ok();
  }

  void ClearRunMark(const std::string& folderKey) override {
    engine::Key key;
    // Opened without create: when the Runs key is absent there is nothing to clear.
    if (OpenStore(kRunsKey, false, KEY_SET_VALUE, key) == ERROR_SUCCESS)
      RegDeleteValueW(key.get(), Name(folderKey).c_str());
  }

  bool OnlyAdministratorsCanWrite(const std::string& path) override { return OnlyAdministratorsCanWriteFile(path); }

 private:
  // A value name per folder: the folder's digest (a folder's path may be
  // longer than a value name should be).
  static std::wstring Name(const std::string& folderKey) { return Wide(SHA256Hex(folderKey).substr(0, 40)); }
};

bool IsAdministratorSid(PSID sid) {
  // A null or invalid SID is never an administrator's; the two well-known SIDs are checked first,
  // then one fixed SID by its string form.
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  const bool trustedInstaller =
      std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  LocalFree(text);
  return trustedInstaller;
}

}  // namespace

std::unique_ptr<TTrustStore> MachineTrustStore() { return std::make_unique<RegistryTrustStore>(); }

bool OnlyAdministratorsCanWriteFile(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so that it is refused below rather than failing
  // to open.
  const win::Handle file(CreateFileW(Wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  TFileSecurity security;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  security.Links = info.nNumberOfLinks;
  security.Reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // The attributes are read again by path; a reparse point or a folder is refused.
  const DWORD attr = GetFileAttributesW(Wide(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  security.OwnerIsAdministrator = IsAdministratorSid(owner);
  // A null access list leaves HasAccessList false, which OnlyAdministratorsMayWrite refuses.
  security.HasAccessList = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    // An entry that cannot be read is left out.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    TAccessEntry entry;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      entry.Mask = ace->Mask;
      entry.Administrator = IsAdministratorSid(const_cast<DWORD*>(&ace->SidStart));
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // A deny entry keeps a zero mask, so OnlyAdministratorsMayWrite passes it over.
      entry.Allow = false;
    } else {
      // An entry of a kind not read here might allow anything: nobody's.
      entry.Mask = kWriteRights;
    }
    // Kept for every kind, so an inherit-only entry of an unread kind is passed over as well.
    entry.InheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    security.Entries.push_back(entry);
  }
  // owner and dacl point into sd, so it is freed only after the loop.
  LocalFree(sd);
  return OnlyAdministratorsMayWrite(security);
}

namespace {

// The program folders' access: administrators and SYSTEM full control,
// users read and run, nothing inherited from above.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

}  // namespace

Error CreateProtectedFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // An existing path is accepted as it is: its access is not changed.
  if (GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return Error::Ok();
  // Parents are made by CreateFolders; only the last folder gets the protected descriptor. cut > 2
  // keeps a drive root from being made.
  if (const std::size_t cut = path.find_last_of("\\/"); cut != std::string::npos && cut > 2)
    if (Error e = CreateFolders(path.substr(0, cut)); e.failed()) return e;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr))
    return Error::System("cannot describe the access of " + folder);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL made = CreateDirectoryW(Wide(path).c_str(), &sa);
  const DWORD code = GetLastError();
  LocalFree(sd);
  // ERROR_ALREADY_EXISTS counts as success.
  if (!made && code != ERROR_ALREADY_EXISTS) return Error::System("cannot create the folder " + folder, std::int32_t(code));
  return Error::Ok();
}

Error ProtectFile(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFileSddl, SDDL_REVISION_1, &sd, nullptr))
    return Error::System("cannot describe the access of " + path);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into sd, which is why sd is freed only at the end.
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // FILE_FLAG_OPEN_REPARSE_POINT makes a link get this access itself rather than its target.
  const win::Handle file(CreateFileW(Wide(path).c_str(), WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // r holds either the open's error or, below, the access list's result; the owner change further
  // down does not affect it.
  DWORD r = file ? DWORD(ERROR_SUCCESS) : GetLastError();
  if (file)
    r = SetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, dacl, nullptr);
  if (file) {
    // An administrator owns it, so that its owner's rights are no user's.
    PSID admins = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
      (void)SetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
      FreeSid(admins);
    }
  }
  LocalFree(sd);
  if (r != ERROR_SUCCESS) return Error::System("cannot protect " + path, std::int32_t(r));
  return Error::Ok();
}

}  // namespace vexl::engine
