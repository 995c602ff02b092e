// The command catalogue: every server command beyond the session, the
// downloads and the listings, in one table. The client's methods build their
// lines from it, the reference server takes each command's word and minimum
// station from it, and the vexl tool takes its subcommands and their help
// from it, so a command cannot differ between the three.
//
//   method          word          station   runner   vexl subcommand
//   Mkdir           >MKDIR        anonymous command  mkdir REMOTE
//   Compress        >COMPRESS     user      job      compress REMOTE [LEVEL]
//   Upload          >UPLOAD       anonymous transfer put LOCAL [REMOTE] ...
//   GroupList       >GROUP        user      list     groups
//   ...
//
// Several methods share one word (">GROUP" lists, joins, quits and erases);
// they share its minimum station too, which the table test checks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vexl/client.h"

namespace vexl {

// How a command runs and what its method reports.
enum class CommandRunner : std::uint8_t {
  Command,  // RunCommand: Boolean, at least one ">SUCCESSED"
  List,     // RunList: the number of data lines
  Job,      // RunJob: Boolean; ">WAIT" texts are progress
  Transfer, // the send engine: a TQXTransferState
};

enum class CommandId : std::uint8_t {
  Mkdir, Erase, EraseList, CopyTo, MoveTo, Rename,
  Compress, Decompress, Encrypt, Decryption, Clean, Upload, UploadStream,
  ChangePassword, ChangeCryptogram, InfoList, InfoUpdate, CategoryList, UserList, ExtendFields, UserErase,
  GroupList, GroupJoin, GroupQuit, GroupErase, LeaguerList, LeaguerGrant, LeaguerErase,
  ShareList, GrantList, ShareGrant, ShareErase, WorkNotify,
  DeviceList, DriveList, DeviceAdd, DeviceRemove, ConfigList, ConfigUpdate, OnlineList, OnlineKill,
  NotifyList, EventList, EventDetail, ServerShutdown,
};

struct CommandInfo {
  CommandId Id;
  std::string_view Method;    // the client's method
  std::string_view Word;      // ">WORD" (the text before "::")
  TQXStation Minimum;         // below it the client sends nothing
  CommandRunner Runner;
  std::string_view Cli;       // vexl subcommand; several rows may share one
  std::string_view Synopsis;  // its arguments
  std::string_view Help;      // one sentence
};

// clang-format off
inline constexpr CommandInfo kCommandCatalogue[] = {
  // File management on the server.
  {CommandId::Mkdir, "Mkdir", ">MKDIR", sttAnonymous, CommandRunner::Command, "mkdir", "REMOTE",
   "creates a folder on the server, with any missing parents"},
  {CommandId::Erase, "Erase", ">ERASE", sttAnonymous, CommandRunner::Command, "rm", "REMOTE...",
   "erases files or folders (a folder with everything in it); history copies and kept attributes go too"},
  {CommandId::EraseList, "Erase", ">ERASE", sttAnonymous, CommandRunner::Command, "rm", "REMOTE...",
   "(the form with several paths, sent as a body)"},
  {CommandId::CopyTo, "CopyTo", ">COPY", sttAnonymous, CommandRunner::Command, "cp", "REMOTE DEST",
   "copies a file on the server; DEST is an existing folder or the new file's path"},
  {CommandId::MoveTo, "MoveTo", ">MOVE", sttAnonymous, CommandRunner::Command, "mv", "REMOTE DEST",
   "moves a file or folder on the server; DEST is an existing folder or the new path"},
  {CommandId::Rename, "Rename", ">RENAME", sttAnonymous, CommandRunner::Command, "rename", "REMOTE NEWNAME",
   "renames a file or folder in its folder"},
  // Jobs.
  {CommandId::Compress, "Compress", ">COMPRESS", sttUser, CommandRunner::Job, "compress", "REMOTE [LEVEL]",
   "compresses a file on the server (LEVEL 1 to 7, default 5; 0: the server's choice)"},
  {CommandId::Decompress, "Decompress", ">DECOMPRESS", sttUser, CommandRunner::Job, "decompress", "REMOTE",
   "turns a compressed file on the server back into its plain form"},
  {CommandId::Encrypt, "Encrypt", ">ENCRYPT", sttUser, CommandRunner::Job, "encrypt", "REMOTE",
   "enciphers a file on the server with your cryptogram"},
  {CommandId::Decryption, "Decryption", ">DECRYPTION", sttUser, CommandRunner::Job, "decrypt", "REMOTE",
   "deciphers a file on the server with your cryptogram"},
  {CommandId::Clean, "Clean", ">CLEAN", sttUser, CommandRunner::Job, "clean", "FOLDER [MASK] [--days N] [--recursive]",
   "erases history copies older than N days (default 30) of the files matching MASK (default *)"},
  // Uploads: the announcement is the command line.
  {CommandId::Upload, "Upload", ">UPLOAD", sttAnonymous, CommandRunner::Transfer, "put",
   "LOCAL [REMOTE] [--level 0-7] [--encrypt] [--history]",
   "uploads a file (REMOTE default: its name in the root; --level compresses it on the way, --encrypt "
   "enciphers it with your cryptogram, --history keeps the server's old copy as a history copy)"},
  {CommandId::UploadStream, "Upload", ">UPLOAD", sttAnonymous, CommandRunner::Transfer, "put",
   "LOCAL [REMOTE] [--level 0-7] [--encrypt] [--history]", "(the form that sends the bytes of a stream)"},
  // Account.
  {CommandId::ChangePassword, "ChangePassword", ">PASSWORD", sttUser, CommandRunner::Command, "passwd", "",
   "changes your password (the new one from VEXL_NEW_PASSWORD or standard input)"},
  {CommandId::ChangeCryptogram, "ChangeCryptogram", ">CRYPTOGRAM", sttUser, CommandRunner::Command, "cryptogram", "",
   "changes your cryptogram (old from VEXL_CRYPTOGRAM, new from VEXL_NEW_CRYPTOGRAM or standard input)"},
  {CommandId::InfoList, "InfoList", ">INFO", sttUser, CommandRunner::List, "user", "NAME",
   "shows an account's fields"},
  {CommandId::InfoUpdate, "InfoUpdate", ">UPDATE", sttUser, CommandRunner::Command, "user-set", "NAME FIELD=VALUE...",
   "changes an account's fields; an administrator creates an account with Class=USER and --password"},
  {CommandId::CategoryList, "CategoryList", ">CATEGORY", sttAnonymous, CommandRunner::List, "categories", "[NAME]",
   "the folders a user may write in (the shares granted to them)"},
  {CommandId::UserList, "UserList", ">USER", sttAnonymous, CommandRunner::List, "users", "[CLASS]",
   "the accounts, optionally of one class (ADMIN, USER, ANONYMOUS)"},
  {CommandId::ExtendFields, "ExtendFields", ">EXTEND", sttNone, CommandRunner::List, "fields", "",
   "the account fields the server keeps beyond name and class"},
  {CommandId::UserErase, "UserErase", ">KILL", sttAdmin, CommandRunner::Command, "userdel", "NAME",
   "removes an account, its memberships and grants"},
  // Groups, members and shares.
  {CommandId::GroupList, "GroupList", ">GROUP", sttUser, CommandRunner::List, "groups", "",
   "the groups (yours; an administrator sees all)"},
  {CommandId::GroupJoin, "GroupJoin", ">GROUP", sttUser, CommandRunner::Command, "group", "NAME",
   "opens a group for member commands; an administrator creates it when it is missing"},
  {CommandId::GroupQuit, "GroupQuit", ">GROUP", sttUser, CommandRunner::Command, "group-quit", "NAME",
   "leaves a group (your own membership ends)"},
  {CommandId::GroupErase, "GroupErase", ">GROUP", sttUser, CommandRunner::Command, "group-rm", "NAME",
   "removes a group and the grants that name it (administrators)"},
  {CommandId::LeaguerList, "LeaguerList", ">LEAGUER", sttUser, CommandRunner::List, "members", "GROUP",
   "the members of a group (opened first)"},
  {CommandId::LeaguerGrant, "LeaguerGrant", ">LEAGUER", sttUser, CommandRunner::Command, "member", "GROUP NAME [--manager]",
   "adds a user to a group (opened first); --manager lets them manage its members"},
  {CommandId::LeaguerErase, "LeaguerErase", ">LEAGUER", sttUser, CommandRunner::Command, "member-rm", "GROUP NAME",
   "removes a user from a group (opened first)"},
  {CommandId::ShareList, "ShareList", ">SHARE", sttUser, CommandRunner::List, "shares", "",
   "the shares (those granted to you; an administrator sees all)"},
  {CommandId::GrantList, "GrantList", ">SHARE", sttUser, CommandRunner::List, "share", "NAME",
   "who may write in a share (users, and groups with a leading @)"},
  {CommandId::ShareGrant, "ShareGrant", ">GRANT", sttUser, CommandRunner::Command, "grant", "NAME FOLDER WHO...",
   "sets a share: FOLDER below the root, writable by the users and @groups named (administrators)"},
  {CommandId::ShareErase, "ShareErase", ">GRANT", sttUser, CommandRunner::Command, "share-rm", "NAME",
   "removes a share (administrators)"},
  {CommandId::WorkNotify, "WorkNotify", ">NOTIFY", sttUser, CommandRunner::Command, "notify", "MESSAGE",
   "leaves a notice for the administrators"},
  // Administration.
  {CommandId::DeviceList, "DeviceList", ">DEVICE", sttAdmin, CommandRunner::List, "devices", "",
   "the additional roots (servers of protocol 20 and higher)"},
  {CommandId::DriveList, "DeviceList", ">DRIVES", sttAdmin, CommandRunner::List, "devices", "",
   "(the same list from servers below protocol 20)"},
  {CommandId::DeviceAdd, "DeviceAdd", ">DEVICE", sttAdmin, CommandRunner::Command, "device-add", "NAME[=FOLDER]",
   "adds a top-level folder NAME served from FOLDER below the server's device folder"},
  {CommandId::DeviceRemove, "DeviceRemove", ">DEVICE", sttAdmin, CommandRunner::Command, "device-rm", "NUMBER",
   "removes an additional root by its number in the list"},
  {CommandId::ConfigList, "ConfigList", ">CONFIG", sttAdmin, CommandRunner::List, "config", "",
   "the server's settings"},
  {CommandId::ConfigUpdate, "ConfigUpdate", ">CONFIG", sttAdmin, CommandRunner::Command, "config-set", "NAME=VALUE...",
   "changes settings (MaxSessions, IdleTimeout seconds, LogLevel)"},
  {CommandId::OnlineList, "OnlineList", ">ONLINE", sttAdmin, CommandRunner::List, "online", "",
   "the sessions now connected"},
  {CommandId::OnlineKill, "OnlineKill", ">DISCONNECT", sttAdmin, CommandRunner::Command, "kick", "ID",
   "disconnects a session by its id"},
  {CommandId::NotifyList, "NotifyList", ">REPORT", sttAdmin, CommandRunner::List, "notices", "",
   "the notices users left"},
  {CommandId::EventList, "EventList", ">EVENT", sttAdmin, CommandRunner::List, "log", "[DAY]",
   "the days of the event log, or the events of one day (YYYY-MM-DD)"},
  {CommandId::EventDetail, "EventDetail", ">EVENT", sttAdmin, CommandRunner::List, "log", "[DAY]",
   "(the events of one day)"},
  {CommandId::ServerShutdown, "ServerShutdown", ">SHUTDOWN", sttAdmin, CommandRunner::Command, "shutdown", "[--restart]",
   "stops the server after the running commands; --restart starts it again"},
};
// clang-format on

std::span<const CommandInfo> CommandCatalogue();
const CommandInfo& CommandOf(CommandId id);
// The first row of a vexl subcommand, or nullptr.
const CommandInfo* FindCliCommand(std::string_view cli);

// The minimum station of a word; sttUnknown when the catalogue has no such
// word. Usable at compile time.
constexpr TQXStation CatalogueMinimum(std::string_view word) {
  for (const CommandInfo& c : kCommandCatalogue)
    if (c.Word == word) return c.Minimum;
  return sttUnknown;
}

// "any login", "a user or administrator login", ...
std::string_view StationText(TQXStation station);

}  // namespace vexl
