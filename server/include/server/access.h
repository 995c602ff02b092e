// The server's access control beside the accounts: groups with their
// members, shares (a folder below the root and who may write in it), the
// accounts' free fields and their cryptogram hashes. One text file, one
// record a line, fields separated by TAB:
//
//   group   NAME
//   member  GROUP  USER  MANAGER(0|1)
//   share   NAME   FOLDER (relative, "/" between parts)
//   grant   SHARE  WHO (a user, or "@" + a group)
//   field   USER   KEY  VALUE
//   crypt   USER   ITERATIONS  SALT-HEX  HASH-HEX
//
// "#" starts a comment. Names are compared ignoring the letter case of A to
// Z. Who may write: an ADMIN everywhere, a USER only strictly below the
// folder of a share that grants them or a group they belong to, ANONYMOUS
// nowhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"

namespace vexl {

struct GroupMember {
  std::string User;
  bool Manager = false;
};

struct Group {
  std::string Name;
  std::vector<GroupMember> Members;
  const GroupMember* Find(std::string_view user) const;
};

struct Share {
  std::string Name;
  std::string Folder;               // relative path
  std::vector<std::string> Grants;  // users, and "@group"
};

struct CryptogramHash {
  std::uint32_t Iterations = 0;
  std::string Salt, Hash;  // raw bytes
};

class Access {
 public:
  Error Load(const std::string& path);
  Error Parse(std::string_view text);
  Error Save(const std::string& path) const;
  std::string Text() const;

  // Rules for a group or share name, or for a field's key or value: what
  // can stand in this file and in a protocol line.
  static Error CheckName(std::string_view name, std::string_view what);
  static Error CheckValue(std::string_view value);

  std::vector<Group> Groups;
  std::vector<Share> Shares;
  std::map<std::string, std::map<std::string, std::string>> Fields;  // lower-case user -> key -> value
  std::map<std::string, CryptogramHash> Cryptograms;                  // lower-case user

  Group* FindGroup(std::string_view name);
  const Group* FindGroup(std::string_view name) const;
  Share* FindShare(std::string_view name);
  const Share* FindShare(std::string_view name) const;
  bool InGroup(std::string_view user, std::string_view group) const;
  // Does the share name user, directly or through a group?
  bool Grants(const Share& share, std::string_view user) const;
  // For a user of class USER: may they write at relative?
  bool UserMayWrite(std::string_view user, std::string_view relative) const;
  // Everything that names a user goes.
  void ForgetUser(std::string_view user);
  // A group and every grant to it go.
  void ForgetGroup(std::string_view group);

  // Cryptogram hashes (PBKDF2 like the passwords).
  Error SetCryptogram(std::string_view user, std::string_view cryptogram);
  // True when the user has no stored cryptogram or this one matches.
  bool CheckCryptogram(std::string_view user, std::string_view cryptogram) const;
};

// The free fields every account may have.
inline constexpr std::string_view kExtendedFields[] = {"FullName", "Email", "Phone", "Note"};

}  // namespace vexl
