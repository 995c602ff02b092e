// The session's handlers: groups and their members, shares and grants,
// and notices to users.
#include "session_handlers.h"

namespace vexl {

// Saves rights as the new access control; the caller holds the lock.
Error Session::Handlers::Commit(Session& s, Access&& rights) {
  // The file is written before the shared rights are swapped in, so a failed save leaves the
  // running access control as it was and the caller can report the error unchanged.
  if (s.FSettings.StateFolder.empty()) return Error::Fail("the server runs without a state folder (--state)");
  if (Error e = rights.Save(s.FSettings.StateFolder + "/access.txt"); e.failed()) return e;
  s.FState.Rights = std::move(rights);
  return Error::Ok();
}

// Three forms, told apart by what follows the last "=": nothing at all lists groups, NAME=1 opens
// or creates a group, NAME=0 leaves it, and a bare NAME removes it.
bool Session::Handlers::GroupCmd(Session& s, const std::string& args) {
  const bool admin = s.FStation == Station::Admin;
  if (args.empty()) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s.FState.Lock);
      // Administrators see every group; anyone else sees only groups they belong to, each as
      // "NAME|member,member".
      for (const Group& g : s.FState.Rights.Groups) {
        if (!admin && !g.Find(s.FUser)) continue;
        std::string members;
        for (const GroupMember& m : g.Members) members += (members.empty() ? "" : ",") + m.User;
        lines.push_back(g.Name + "|" + members);
      }
    }
    // The lines are gathered under the lock and sent after it is released, so sending to the
    // client does not happen under the state lock.
    for (const std::string& l : lines)
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }
  // Splitting at the last "=": "team=1" gives name "team" and flag "1", "team" gives flag "", and
  // "a=b=0" gives name "a=b", which CheckName then judges.
  const std::size_t eq = args.rfind('=');
  const std::string name = eq == std::string::npos ? args : args.substr(0, eq);
  const std::string flag = eq == std::string::npos ? "" : args.substr(eq + 1);
  if (Error e = Access::CheckName(name, "group"); e.failed()) return s.Answer(">FAILED", e.Message());
  std::lock_guard lock(s.FState.Lock);
  // Changes are made to a copy and reach FState.Rights only through Commit, so every early answer
  // leaves the shared rights untouched.
  Access rights = s.FState.Rights;
  Group* g = rights.FindGroup(name);
  if (flag == "1") {
    if (!g && !admin) return s.Answer(">INEXISTENT", "no group " + name);
    if (g && !admin && !g->Find(s.FUser))
      return s.Answer(">UNALLOWED", "you are no member of " + name + "; a manager of it can add you");
    if (!g) {
      // Opening reads; creating writes, which a replica refuses.
      if (s.FSettings.ReadOnly) {
        s.Event(0, "create group " + name, "refused: " + ReadOnlyRefusal(s.FSettings.Primary));
        return s.Answer(">UNALLOWED", ReadOnlyRefusal(s.FSettings.Primary));
      }
      // The creator becomes the new group's first member and its manager.
      rights.Groups.push_back({name, {{s.FUser, true}}});
      if (Error e = Commit(s, std::move(rights)); e.failed()) return Done(s, "create group " + name, e);
      s.Event(0, "create group " + name, "done");
    }
    // An existing group keeps its stored spelling of the name; a new one takes the name as typed.
    s.FGroup = g ? g->Name : name;
    return s.Answer(">SUCCESSED", s.FGroup);
  }
  if (!g) return s.Answer(">INEXISTENT", "no group " + name);
  if (flag == "0") {
    // Any member may leave, managers included; comparing the count tells whether the caller was a
    // member at all.
    const std::size_t before = g->Members.size();
    std::erase_if(g->Members, [&](const GroupMember& m) { return SameText(m.User, s.FUser); });
    if (g->Members.size() == before) return s.Answer(">FAILED", "you are no member of " + name);
    if (SameText(s.FGroup, name)) s.FGroup.clear();
    return Done(s, "leave group " + name, Commit(s, std::move(rights)));
  }
  // Any other suffix, such as "=2", is refused before anything changes.
  if (!flag.empty()) return s.Answer(">FAILED", "a group command ends in =1, =0 or nothing");
  if (!admin) {
    s.Event(0, "remove group " + name, "refused: administrators only");
    return s.Answer(">UNALLOWED", "only administrators remove groups");
  }
  // Removal needs no membership, only the administrator station checked above.
  rights.ForgetGroup(name);
  if (SameText(s.FGroup, name)) s.FGroup.clear();
  return Done(s, "remove group " + name, Commit(s, std::move(rights)));
}

// Works on the group opened with >GROUP::NAME=1: nothing lists members as "USER|1" or "USER|0",
// USER removes one, and USER=1 or USER=0 adds a member or sets whether they manage.
bool Session::Handlers::Leaguer(Session& s, const std::string& args) {
  if (s.FGroup.empty()) return s.Answer(">FAILED", "open a group first (>GROUP::NAME=1)");
  std::lock_guard lock(s.FState.Lock);
  Access rights = s.FState.Rights;
  Group* g = rights.FindGroup(s.FGroup);
  if (!g) return s.Answer(">INEXISTENT", "the group " + s.FGroup + " is gone");
  if (args.empty()) {
    bool ok = true;
    // Once a send fails, ok stays false and the && stops every later send.
    for (const GroupMember& m : g->Members) ok = ok && s.Send(m.User + "|" + (m.Manager ? "1" : "0"));
    return ok && s.Send(">READY");
  }
  const GroupMember* me = g->Find(s.FUser);
  const std::string what = "members of " + g->Name + ": " + args.substr(0, 128);
  if (s.FStation != Station::Admin && !(me && me->Manager)) {
    s.Event(0, what, "refused: not a manager");
    return s.Answer(">UNALLOWED", "only administrators and managers of " + g->Name + " change its members");
  }
  const std::size_t eq = args.rfind('=');
  const std::string user = eq == std::string::npos ? args : args.substr(0, eq);
  const std::string flag = eq == std::string::npos ? "" : args.substr(eq + 1);
  // Without "=", the name is removed, and a manager may remove any member, themselves included.
  if (eq == std::string::npos) {
    const std::size_t before = g->Members.size();
    std::erase_if(g->Members, [&](const GroupMember& m) { return SameText(m.User, user); });
    if (g->Members.size() == before) return s.Answer(">INEXISTENT", user + " is no member of " + g->Name);
    return Done(s, what, Commit(s, std::move(rights)));
  }
  if (flag != "0" && flag != "1") return s.Answer(">FAILED", "a member command ends in =1, =0 or nothing");
  // The account must exist; a new member is stored under the account's own spelling of its name.
  const Account* a = s.FState.Users.Find(user);
  if (!a) return s.Answer(">INEXISTENT", "no account " + user.substr(0, 128));
  bool found = false;
  // Every entry matching the name case-insensitively gets the new manager flag; a new entry is
  // added only when none matches.
  for (GroupMember& m : g->Members)
    if (SameText(m.User, user)) {
      m.Manager = flag == "1";
      found = true;
    }
  if (!found) g->Members.push_back({a->Name, flag == "1"});
  return Done(s, what, Commit(s, std::move(rights)));
}

// An empty name lists the shares visible to the caller as "NAME|\FOLDER\"; a name lists that
// share's grant entries.
bool Session::Handlers::ShareCmd(Session& s, const std::string& name) {
  const bool admin = s.FStation == Station::Admin;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s.FState.Lock);
    if (name.empty()) {
      for (const Share& sh : s.FState.Rights.Shares)
        if (admin || s.FState.Rights.Grants(sh, s.FUser))
          lines.push_back(sh.Name + "|" + RemoteFromRelative(sh.Folder) + "\\");
    } else {
      // A share that exists but is not granted gets the same answer as one that does not exist.
      const Share* sh = s.FState.Rights.FindShare(name);
      if (!sh || (!admin && !s.FState.Rights.Grants(*sh, s.FUser)))
        return s.Answer(">INEXISTENT", "no share " + name.substr(0, 128) + " of yours");
      lines = sh->Grants;
    }
  }
  for (const std::string& l : lines)
    if (!s.Send(l)) return false;
  return s.Send(">READY");
}

// ">GRANT::NAME=FOLDER" with the users and @groups as body; ">GRANT::NAME"
// removes the share.
bool Session::Handlers::Grant(Session& s, const std::string& args) {
  // Without "=", name is all of args and no body is read; with one, the body is read before the
  // station check, so it is consumed even when the command is refused.
  const std::size_t eq = args.find('=');
  const std::string name = args.substr(0, eq);
  std::vector<std::string> who;
  if (eq != std::string::npos && !s.ReadBody(who)) return false;
  const std::string what = (eq == std::string::npos ? "remove share " : "set share ") + name.substr(0, 128);
  if (s.FStation != Station::Admin) {
    s.Event(0, what, "refused: administrators only");
    return s.Answer(">UNALLOWED", "only administrators set shares");
  }
  if (Error e = Access::CheckName(name, "share"); e.failed()) return Done(s, what, e);
  std::lock_guard lock(s.FState.Lock);
  Access rights = s.FState.Rights;
  if (eq == std::string::npos) {
    if (!rights.FindShare(name)) return s.Answer(">INEXISTENT", "no share " + name);
    std::erase_if(rights.Shares, [&](const Share& sh) { return SameText(sh.Name, name); });
    return Done(s, what, Commit(s, std::move(rights)));
  }
  // The folder must normalize and must already exist in the store.
  const Expected<std::string> folder = NormalizeRemotePath(args.substr(eq + 1));
  if (!folder) return Done(s, what, folder.error());
  if (!s.FStore.IsFolder(*folder)) return Done(s, what, Error::Fail("no folder \\" + RemoteFromRelative(*folder)));
  Share share{name, *folder, {}};
  // Empty entries are skipped, "@staff" must name a group, and any other entry must name an
  // account; the first unknown entry ends the command with no change.
  for (const std::string& w : who) {
    if (w.empty()) continue;
    const bool group = w.front() == '@';
    const bool known = group ? rights.FindGroup(w.substr(1)) != nullptr : s.FState.Users.Find(w) != nullptr;
    if (!known) return Done(s, what, Error::Fail("no " + std::string(group ? "group " : "account ") + w.substr(group ? 1 : 0, 128)));
    share.Grants.push_back(w);
  }
  // A share of the same name is replaced whole, its folder and grants alike, not merged.
  if (Share* old = rights.FindShare(name)) *old = std::move(share);
  else rights.Shares.push_back(std::move(share));
  return Done(s, what + " on \\" + RemoteFromRelative(*folder), Commit(s, std::move(rights)));
}

bool Session::Handlers::Notify(Session& s, const std::string& message) {
  // An empty message is refused; anything else goes to the state's notice list under the caller's
  // user name.
  if (message.empty()) return s.Answer(">FAILED", "the notice is empty");
  s.FState.Notify(s.FUser, message);
  return Done(s, "notice", Error::Ok());
}

}  // namespace vexl
