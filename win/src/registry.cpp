/*
 * Implements the registry accessor: key paths lose leading backslashes and are widened, and each
 * failing call stores an Error through Check and answers false. Value calls need a key opened by
 * OpenKey or OpenKeyReadOnly first; without one they record a failure naming the action. The
 * existence and count tests answer false and record nothing. Key trees are deleted by a recursive
 * depth-first walk shared by DeleteKeyTree and DeleteKey.
 */
#include "win/registry.h"

#include <vector>

#include "vexl/text.h"

namespace vexl::win {
namespace {

std::wstring KeyPath(const std::string& key) {
  // Leading backslashes are stripped, so "\Software\X" becomes "Software\X", a path relative to
  // the root.
  std::string k = key;
  while (!k.empty() && k.front() == '\\') k.erase(0, 1);
  return Wide(k);
}

// Deletes the sub-keys of a key, depth first, then the key itself.
LONG DeleteTree(HKEY parent, const std::wstring& name, REGSAM view) {
  RegKey key;
  // A failing open returns its code unchanged, so an absent key gives ERROR_FILE_NOT_FOUND to the
  // caller.
  LONG r = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WRITE | DELETE | view, key.put());
  if (r != ERROR_SUCCESS) return r;
  // Names are gathered before any deletion, since deleting while enumerating by index would shift
  // the indices.
  std::vector<std::wstring> subs;
  // Key names hold at most 255 characters, so 256 fits one with its terminator; any enumeration
  // error, ERROR_NO_MORE_ITEMS included, ends the loop.
  wchar_t buf[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = 256;
    if (RegEnumKeyExW(key.get(), i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.emplace_back(buf, n);
  }
  for (const auto& s : subs)
    if ((r = DeleteTree(key.get(), s, view)) != ERROR_SUCCESS) return r;
  // The handle is closed before the key itself is deleted through its parent.
  key.reset();
  return RegDeleteKeyExW(parent, name.c_str(), view, 0);
}

Error Result(LONG code, const std::string& what) {
  return code == ERROR_SUCCESS ? Error::Ok() : Error::System(what, std::int32_t(code));
}

}  // namespace

Error DeleteKeyTree(HKEY root, const std::string& key, REGSAM view) {
  return Result(DeleteTree(root, KeyPath(key), view), "cannot delete the registry key " + key);
}

// A success leaves the earlier failure in place; only a failure replaces it.
bool TRegistry::Check(Error e) const {
  if (e.ok()) return true;
  FLastFailure = std::move(e);
  return false;
}

bool TRegistry::NoKey(const std::string& doing) const {
  return Check(Error::Fail(doing + ": no registry key is open"));
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  // Closing first means a failed open leaves no key open.
  CloseKey();
  RegKey h;
  // RegCreateKeyExW also opens a key that already exists; both calls use the full FAccess, view
  // flags included.
  const LONG r = canCreate ? RegCreateKeyExW(FRootKey, KeyPath(key).c_str(), 0, nullptr, 0, FAccess, nullptr,
                                             h.put(), nullptr)
                           : RegOpenKeyExW(FRootKey, KeyPath(key).c_str(), 0, FAccess, h.put());
  if (!Check(Result(r, "cannot open the registry key " + key))) return false;
  FCurrentKey = std::move(h);
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  CloseKey();
  RegKey h;
  // Only the view bits of FAccess are kept, so read-only access stays in the same 32- or 64-bit
  // view.
  const LONG r = RegOpenKeyExW(FRootKey, KeyPath(key).c_str(), 0, KEY_READ | View(), h.put());
  if (!Check(Result(r, "cannot open the registry key " + key))) return false;
  FCurrentKey = std::move(h);
  return true;
}

bool TRegistry::KeyExists(const std::string& key) {
  RegKey h;
  // Any open failure, access denied included, reads as absent, and nothing is recorded.
  return RegOpenKeyExW(FRootKey, KeyPath(key).c_str(), 0, KEY_READ | View(), h.put()) == ERROR_SUCCESS;
}

bool TRegistry::ValueExists(const std::string& name) const {
  return FCurrentKey &&
         RegQueryValueExW(FCurrentKey.get(), Wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool TRegistry::HasSubKeys() const {
  DWORD count = 0;
  return FCurrentKey &&
         RegQueryInfoKeyW(FCurrentKey.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
         count > 0;
}

bool TRegistry::HasValues() const {
  DWORD count = 0;
  return FCurrentKey &&
         RegQueryInfoKeyW(FCurrentKey.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                          nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
         count > 0;
}

bool TRegistry::ReadString(const std::string& name, std::string& value) const {
  value.clear();
  const std::string what = "cannot read the registry value " + name;
  if (!FCurrentKey) return NoKey(what);
  DWORD type = 0, size = 0;
  const std::wstring n = Wide(name);
  LONG r = RegQueryValueExW(FCurrentKey.get(), n.c_str(), nullptr, &type, nullptr, &size);
  if (!Check(Result(r, what))) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Check(Error::Fail(what + ": it holds no text"));
  // The stored bytes may lack a terminator, so one wide character is added: 10 bytes give 5 + 1 =
  // 6.
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  size = DWORD(w.size() * sizeof(wchar_t));
  r = RegQueryValueExW(FCurrentKey.get(), n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &size);
  if (!Check(Result(r, what))) return false;
  // The string is cut to the bytes actually returned, then stripped of trailing nulls.
  w.resize(size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  value = Narrow(w);
  return true;
}

// A failure still lands in LastFailure; the caller just gets an empty string.
std::string TRegistry::ReadString(const std::string& name) const {
  std::string v;
  (void)ReadString(name, v);
  return v;
}

bool TRegistry::ReadInteger(const std::string& name, std::uint32_t& value) const {
  const std::string what = "cannot read the registry value " + name;
  if (!FCurrentKey) return NoKey(what);
  // size is 4 bytes, so a longer value fails with a recorded error rather than overrunning v.
  DWORD type = 0, v = 0, size = sizeof v;
  const LONG r =
      RegQueryValueExW(FCurrentKey.get(), Wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  if (!Check(Result(r, what))) return false;
  if (type != REG_DWORD) return Check(Error::Fail(what + ": it holds no number"));
  value = v;
  return true;
}

bool TRegistry::WriteString(const std::string& name, const std::string& value, bool expand) {
  const std::string what = "cannot write the registry value " + name;
  if (!FCurrentKey) return NoKey(what);
  const std::wstring w = Wide(value);
  // The size counts the terminator: "abc" gives (3 + 1) * 2 = 8 bytes.
  const LONG r = RegSetValueExW(FCurrentKey.get(), Wide(name).c_str(), 0, expand ? REG_EXPAND_SZ : REG_SZ,
                                reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * sizeof(wchar_t)));
  return Check(Result(r, what));
}

bool TRegistry::WriteInteger(const std::string& name, std::uint32_t value) {
  const std::string what = "cannot write the registry value " + name;
  if (!FCurrentKey) return NoKey(what);
  const DWORD v = value;
  const LONG r =
      RegSetValueExW(FCurrentKey.get(), Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  return Check(Result(r, what));
}

bool TRegistry::DeleteValue(const std::string& name) {
  const std::string what = "cannot delete the registry value " + name;
  if (!FCurrentKey) return NoKey(what);
  return Check(Result(RegDeleteValueW(FCurrentKey.get(), Wide(name).c_str()), what));
}

// The open key is left as it is; the view comes from the access mode.
bool TRegistry::DeleteKey(const std::string& key) { return Check(DeleteKeyTree(FRootKey, key, View())); }

}  // namespace vexl::win
