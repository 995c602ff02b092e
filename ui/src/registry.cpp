/*
 * Wraps the Windows registry API in a TRegistry object that keeps at most one open key,
 * FCurrentKey, under the root FRootKey. Opening a key first closes the current one, and the value
 * readers, writers, ValueExists and HasSubKeys act on whichever key is then open. With no open key
 * they return false without recording an error. API failures go through Fail, which stores a
 * readable message in FLastError and returns false. DeleteKey works from the root rather than the
 * open key and removes a whole subtree.
 */
#include "ui/registry.h"

#include <vector>

#include "vexl/text.h"

namespace vexl::ui {
namespace {

// Leading backslashes are dropped so the path is relative to the root handle, e.g.
// "\\Software\App" becomes "Software\App".
std::wstring KeyPath(const std::string& key) {
  std::string k = key;
  while (!k.empty() && k.front() == '\\') k.erase(0, 1);
  return Wide(k);
}

std::string SystemMessage(LONG code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, the message falls back to "error " plus the number;
  // the trailing line break and spaces the system text ends with are trimmed below.
  std::string s = text ? Narrow(text) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

// Deletes the sub-keys of an open key, depth first, then the key itself.
LONG DeleteTree(HKEY parent, const std::wstring& name, REGSAM view) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WRITE | DELETE | view, &key);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::wstring> subs;
  wchar_t buf[256];
  // Every sub-key name is collected before any is deleted, because deleting while enumerating by
  // index would shift the indices. A name that overflows the 256-character buffer ends the
  // enumeration early.
  for (DWORD i = 0;; ++i) {
    DWORD n = 256;
    if (RegEnumKeyExW(key, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.emplace_back(buf, n);
  }
  for (const auto& s : subs) {
    r = DeleteTree(key, s, view);
    // The first failing sub-key stops the walk, so part of the tree may already be gone.
    if (r != ERROR_SUCCESS) {
      RegCloseKey(key);
      return r;
    }
  }
  RegCloseKey(key);
  return RegDeleteKeyExW(parent, name.c_str(), view, 0);
}

}  // namespace

// Always returns false, so callers can write "r == ERROR_SUCCESS || Fail(...)" and get false on
// error.
bool TRegistry::Fail(const std::string& what, LONG code) const {
  FLastError = what + ": " + SystemMessage(code);
  return false;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  // The previous key is closed even when the new open then fails, leaving no key open.
  CloseKey();
  HKEY h = nullptr;
  LONG r;
  if (canCreate)
    r = RegCreateKeyExW(FRootKey, KeyPath(key).c_str(), 0, nullptr, 0, FAccess, nullptr, &h, nullptr);
  else
    r = RegOpenKeyExW(FRootKey, KeyPath(key).c_str(), 0, FAccess, &h);
  if (r != ERROR_SUCCESS) return Fail("Cannot open the registry key " + key, r);
  FCurrentKey = h;
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  CloseKey();
  HKEY h = nullptr;
  // Opens with KEY_READ plus the registry view, not FAccess, so it can succeed where OpenKey would
  // be refused write access.
  const LONG r = RegOpenKeyExW(FRootKey, KeyPath(key).c_str(), 0, KEY_READ | View(), &h);
  if (r != ERROR_SUCCESS) return Fail("Cannot open the registry key " + key, r);
  FCurrentKey = h;
  return true;
}

void TRegistry::CloseKey() {
  if (FCurrentKey) RegCloseKey(FCurrentKey);
  FCurrentKey = nullptr;
}

bool TRegistry::KeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(FRootKey, KeyPath(key).c_str(), 0, KEY_READ | View(), &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

bool TRegistry::ValueExists(const std::string& name) const {
  return FCurrentKey &&
         RegQueryValueExW(FCurrentKey, Wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool TRegistry::HasSubKeys() const {
  DWORD count = 0;
  return FCurrentKey &&
         RegQueryInfoKeyW(FCurrentKey, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
         count > 0;
}

bool TRegistry::ReadString(const std::string& name, std::string& value) const {
  value.clear();
  if (!FCurrentKey) return false;
  DWORD type = 0, size = 0;
  const std::wstring n = Wide(name);
  LONG r = RegQueryValueExW(FCurrentKey, n.c_str(), nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS) return Fail("Cannot read the registry value " + name, r);
  // A value of another type gives false without touching FLastError.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // The size is in bytes; one extra wide character guarantees a terminator. For example, 10 bytes
  // gives 6 characters, and the buffer is then queried as 12 bytes.
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  size = DWORD(w.size() * sizeof(wchar_t));
  r = RegQueryValueExW(FCurrentKey, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &size);
  if (r != ERROR_SUCCESS) return Fail("Cannot read the registry value " + name, r);
  // Trims to the bytes actually returned, then drops the stored terminating nulls.
  w.resize(size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  value = Narrow(w);
  return true;
}

std::string TRegistry::ReadString(const std::string& name) const {
  std::string v;
  // The success flag is discarded, so a missing or non-string value reads as an empty string.
  ReadString(name, v);
  return v;
}

bool TRegistry::ReadInteger(const std::string& name, std::uint32_t& value) const {
  if (!FCurrentKey) return false;
  DWORD type = 0, v = 0, size = sizeof v;
  const LONG r = RegQueryValueExW(FCurrentKey, Wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  if (r != ERROR_SUCCESS) return Fail("Cannot read the registry value " + name, r);
  // Only REG_DWORD is accepted; a larger value makes the query fail through Fail.
  if (type != REG_DWORD) return false;
  value = v;
  return true;
}

bool TRegistry::WriteString(const std::string& name, const std::string& value, bool expand) {
  if (!FCurrentKey) return false;
  const std::wstring w = Wide(value);
  const LONG r = RegSetValueExW(FCurrentKey, Wide(name).c_str(), 0, expand ? REG_EXPAND_SZ : REG_SZ,
                                reinterpret_cast<const BYTE*>(w.c_str()), DWORD((w.size() + 1) * sizeof(wchar_t)));
  return r == ERROR_SUCCESS || Fail("Cannot write the registry value " + name, r);
}

bool TRegistry::WriteInteger(const std::string& name, std::uint32_t value) {
  if (!FCurrentKey) return false;
  const DWORD v = value;
  const LONG r =
      RegSetValueExW(FCurrentKey, Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  return r == ERROR_SUCCESS || Fail("Cannot write the registry value " + name, r);
}

bool TRegistry::DeleteValue(const std::string& name) {
  if (!FCurrentKey) return false;
  const LONG r = RegDeleteValueW(FCurrentKey, Wide(name).c_str());
  return r == ERROR_SUCCESS || Fail("Cannot delete the registry value " + name, r);
}

bool TRegistry::DeleteKey(const std::string& key) {
  // No open key is needed; the path is resolved from the root with the current view.
  const LONG r = DeleteTree(FRootKey, KeyPath(key), View());
  return r == ERROR_SUCCESS || Fail("Cannot delete the registry key " + key, r);
}

}  // namespace vexl::ui
