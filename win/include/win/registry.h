// The registry accessor: a root key, an access mode (with the 64-bit view
// flag where wanted), one open key at a time, string and number values,
// value and key tests, and deleting values and whole keys. Names are UTF-8.
//
// Each call answers with a Boolean, as the installer's code expects; the
// reason of the last failure stays behind as an Error that names the key or
// value and carries the system's code (ERROR_FILE_NOT_FOUND for an absent
// key, ERROR_ACCESS_DENIED, ...).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "vexl/error.h"
#include "win/handle.h"

namespace vexl::win {

// Deletes a key below root with all its sub-keys, in the given view
// (KEY_WOW64_64KEY, KEY_WOW64_32KEY or 0).
Error DeleteKeyTree(HKEY root, const std::string& key, REGSAM view);

class TRegistry {
 public:
  explicit TRegistry(HKEY root = HKEY_LOCAL_MACHINE, REGSAM access = KEY_ALL_ACCESS)
      : FRootKey(root), FAccess(access) {}
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return FRootKey; }
  void SetRootKey(HKEY root) {
    CloseKey();
    FRootKey = root;
  }
  REGSAM Access() const { return FAccess; }
  void SetAccess(REGSAM access) { FAccess = access; }

  // Opens a key below the root (a leading backslash is allowed), creating it
  // when canCreate is set. The key opened before is closed first.
  bool OpenKey(const std::string& key, bool canCreate);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey() { FCurrentKey.reset(); }
  HKEY CurrentKey() const { return FCurrentKey.get(); }

  bool KeyExists(const std::string& key);
  bool ValueExists(const std::string& name) const;
  bool HasSubKeys() const;
  // True when the open key holds a value (its default value included).
  bool HasValues() const;

  // An absent value or one of another type reads as empty / false.
  bool ReadString(const std::string& name, std::string& value) const;
  std::string ReadString(const std::string& name) const;
  bool ReadInteger(const std::string& name, std::uint32_t& value) const;
  bool WriteString(const std::string& name, const std::string& value, bool expand = false);
  bool WriteInteger(const std::string& name, std::uint32_t value);
  bool DeleteValue(const std::string& name);
  // Deletes a key below the root with all its sub-keys, in the view of the
  // access mode.
  bool DeleteKey(const std::string& key);

  // The last failure: what failed, why, and the system's code.
  const Error& LastFailure() const { return FLastFailure; }
  // Its text, for messages.
  const std::string& LastError() const { return FLastFailure.Message(); }

 private:
  REGSAM View() const { return FAccess & (KEY_WOW64_64KEY | KEY_WOW64_32KEY); }
  bool Check(Error e) const;
  bool NoKey(const std::string& doing) const;

  HKEY FRootKey;
  REGSAM FAccess;
  RegKey FCurrentKey;
  mutable Error FLastFailure;
};

}  // namespace vexl::win
