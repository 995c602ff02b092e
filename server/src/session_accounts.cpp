// The session's handlers: passwords, cryptograms, account fields and
// categories, and ending a user's sessions.
#include "session_handlers.h"

namespace vexl {

// Takes "OLD|NEW", both enciphered for this session, and changes the logged-in user's password.
// The old password is checked against a copy of the accounts, taken under the lock and checked
// after it is released, so Verify and the failure delay never hold the state lock. The change is
// then made on a fresh copy taken under the lock again, so edits made by other sessions in between
// are kept.
bool Session::Handlers::ChangePassword(Session& s, const std::string& args) {
  std::string a, b;
  SplitBar(args, a, b);
  const auto oldPw = DecodeSecret(a, s.FIdentity, s.FSettings.Keys);
  const auto newPw = DecodeSecret(b, s.FIdentity, s.FSettings.Keys);
  if (!oldPw || !newPw) return Done(s, "change password", Error::Fail("the passwords are not enciphered texts"));
  Accounts changed;
  {
    std::lock_guard lock(s.FState.Lock);
    changed = s.FState.Users;
  }
  const Account* account = changed.Find(s.FUser);
  // An empty current password is refused before Verify is called. Every refusal here waits
  // FailedLoginDelay before answering, which slows repeated tries.
  if (!account || oldPw->empty() || !changed.Verify(s.FUser, *oldPw)) {
    std::this_thread::sleep_for(s.FSettings.FailedLoginDelay);
    return Done(s, "change password", Error::Fail("the current password is wrong"));
  }
  // Applied to the accounts as they are now (others may have changed).
  std::lock_guard lock(s.FState.Lock);
  // The lock taken above is held until return. The account may have been removed since the check,
  // which is the "gone" case.
  Accounts updated = s.FState.Users;
  const Account* current = updated.Find(s.FUser);
  // Name, class and iteration count come from the current record, so only the password changes.
  Error e = current ? updated.SetPassword(current->Name, current->Class, *newPw, current->Iterations)
                    : Error::Fail("the account is gone");
  // Without an accounts file the change fails rather than living only in memory.
  if (e.ok())
    e = s.FSettings.AccountsFile.empty() ? Error::Fail("the server runs without an accounts file")
                                         : updated.Save(s.FSettings.AccountsFile);
  // The live accounts are replaced only after the file is written, so a failed save leaves both
  // the memory and the file as they were.
  if (e.ok()) s.FState.Users = std::move(updated);
  return Done(s, "change password", e);
}

// Without a bar the whole argument is the cryptogram to present. With "OLD|NEW" the stored
// cryptogram is changed. When presenting, second is an empty string, so the check below fails only
// on the one decoded value.
bool Session::Handlers::Cryptogram(Session& s, const std::string& args) {
  std::string a, b;
  const bool change = SplitBar(args, a, b);
  const auto first = DecodeSecret(change ? a : args, s.FIdentity, s.FSettings.Keys);
  const auto second = change ? DecodeSecret(b, s.FIdentity, s.FSettings.Keys) : std::optional<std::string>("");
  if (!first || !second) return Done(s, "cryptogram", Error::Fail("the cryptogram is not an enciphered text"));
  std::lock_guard lock(s.FState.Lock);
  // A wrong cryptogram in either form clears FCryptogramed. Until a right one is given, the
  // encrypt and decrypt jobs are then refused.
  if (!s.FState.Rights.CheckCryptogram(s.FUser, *first)) {
    s.FCryptogramed = false;
    return Done(s, change ? "change cryptogram" : "cryptogram", Error::Fail("the cryptogram is wrong"));
  }
  if (!change) {
    s.FCryptogram = *first;
    s.FCryptogramed = true;
    // Presenting answers directly and logs no event, unlike the change form, which goes through
    // Done.
    return s.Answer(">SUCCESSED");
  }
  Access changed = s.FState.Rights;
  Error e = changed.SetCryptogram(s.FUser, *second);
  // With no state folder the new cryptogram is kept in memory only and still succeeds. Update, by
  // contrast, fails in that case.
  if (e.ok()) e = s.FSettings.StateFolder.empty() ? Error::Ok() : changed.Save(s.FSettings.StateFolder + "/access.txt");
  if (e.ok()) {
    // The session adopts the new cryptogram, so its later jobs build their key from it.
    s.FState.Rights = std::move(changed);
    s.FCryptogram = *second;
    s.FCryptogramed = true;
  }
  return Done(s, "change cryptogram", e);
}

bool Session::Handlers::SameUser(const Session& s, const std::string& name) { return SameText(s.FUser, name); }

// Sends one account as Name, Class, Groups, Shares and every extended field, then ">READY". An
// empty name means the session's own user. The lines are gathered under the lock and sent after it
// is released, so a slow peer never holds the state.
bool Session::Handlers::Info(Session& s, const std::string& name) {
  const std::string who = name.empty() ? s.FUser : name;
  // Stations below Admin may read only their own account.
  if (s.FStation < Station::Admin && !SameUser(s, who))
    return s.Answer(">UNALLOWED", "only administrators read other accounts");
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s.FState.Lock);
    const Account* a = s.FState.Users.Find(who);
    if (!a) return s.Answer(">INEXISTENT", "no account " + who.substr(0, 128));
    lines.push_back("Name=" + a->Name);
    lines.push_back("Class=" + AccountClassWord(a->Class));
    std::string groups, shares;
    for (const Group& g : s.FState.Rights.Groups)
      if (g.Find(a->Name)) groups += (groups.empty() ? "" : ",") + g.Name;
    for (const Share& sh : s.FState.Rights.Shares)
      if (s.FState.Rights.Grants(sh, a->Name)) shares += (shares.empty() ? "" : ",") + sh.Name;
    lines.push_back("Groups=" + groups);
    lines.push_back("Shares=" + shares);
    // Extended fields are keyed by the lowered account name. Each name in kExtendedFields gets a
    // line, empty when unset, so every reply has the same keys.
    const auto fields = s.FState.Rights.Fields.find(LowerAscii(a->Name));
    for (std::string_view key : kExtendedFields) {
      std::string value;
      if (fields != s.FState.Rights.Fields.end())
        if (const auto it = fields->second.find(std::string(key)); it != fields->second.end()) value = it->second;
      lines.push_back(std::string(key) + "=" + value);
    }
  }
  for (const std::string& l : lines)
    if (!s.Send(l)) return false;
  return s.Send(">READY");
}

// ">UPDATE::NAME" with FIELD=VALUE lines. Users change their own free
// fields; administrators also Class and Password (enciphered like the
// login's), and create an account that way.
bool Session::Handlers::Update(Session& s, const std::string& name) {
  // The body is read before any check, so the whole request is consumed even when it is refused.
  std::vector<std::string> body;
  if (!s.ReadBody(body)) return false;
  const std::string what = "update account " + name.substr(0, 128);
  const bool admin = s.FStation == Station::Admin;
  if (!admin && !SameUser(s, name)) {
    s.Event(0, what, "refused: only administrators change other accounts");
    return s.Answer(">UNALLOWED", "only administrators change other accounts");
  }
  if (Error e = Accounts::CheckName(name); e.failed()) return Done(s, what, e);
  std::lock_guard lock(s.FState.Lock);
  // Both users and rights are edited as copies. The live ones are replaced only if every needed
  // save succeeds.
  Accounts users = s.FState.Users;
  Access rights = s.FState.Rights;
  const Account* existing = users.Find(name);
  std::optional<AccountClass> cls;
  std::optional<std::string> password;
  std::map<std::string, std::string> fields;
  for (const std::string& line : body) {
    const std::size_t eq = line.find('=');
    const std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    // A line without '=' aborts the whole update, and nothing has been changed yet.
    if (eq == std::string::npos) return Done(s, what, Error::Fail("\"" + line.substr(0, 64) + "\" is no FIELD=VALUE line"));
    if (key == "Class" || key == "Password") {
      // A non-administrator is refused as soon as a Class or Password line is met, even after
      // valid field lines.
      if (!admin) {
        s.Event(0, what, "refused: only administrators change " + key);
        return s.Answer(">UNALLOWED", "only administrators change " + key);
      }
      if (key == "Class") {
        cls = AccountClassFromWord(value);
        if (!cls) return Done(s, what, Error::Fail("Class is ADMIN, USER or ANONYMOUS"));
      } else {
        password = DecodeSecret(value, s.FIdentity, s.FSettings.Keys);
        if (!password || password->empty())
          return Done(s, what, Error::Fail("Password is the new password enciphered for this session"));
      }
      continue;
    }
    bool known = false;
    // The key must equal one of kExtendedFields exactly; ">EXTEND" lists them.
    for (std::string_view k : kExtendedFields) known = known || k == key;
    if (!known) return Done(s, what, Error::Fail("unknown field \"" + key.substr(0, 64) + "\" (see >EXTEND)"));
    if (Error e = Access::CheckValue(value); e.failed()) return Done(s, what, e);
    // A repeated key keeps its last value.
    fields[key] = value;
  }
  // Only a Password can create an account. For example, "Class=USER" alone for an unknown name
  // fails here.
  if (!existing && !password) return Done(s, what, Error::Fail("no account " + name + " (a new one needs a Password)"));
  Error e;
  // The class is the given Class, else the existing one, else User. A new account sent with only a
  // Password therefore becomes User.
  const AccountClass newClass = cls ? *cls : existing ? existing->Class : AccountClass::User;
  // With a Password the class is set along with it, using the stored spelling of an existing name.
  // Class alone goes through SetClass, whose false result is reported as the account having no
  // password.
  if (password) e = users.SetPassword(existing ? existing->Name : name, newClass, *password);
  else if (cls && !users.SetClass(name, *cls))
    e = Error::Fail("an account without a password stays ANONYMOUS; give it a Password first");
  for (const auto& [k, v] : fields) rights.Fields[LowerAscii(name)][k] = v;
  // The accounts file is written only when the password or class changed. The access file is
  // written only when fields were given.
  const bool usersChanged = password || cls;
  if (e.ok() && usersChanged)
    e = s.FSettings.AccountsFile.empty() ? Error::Fail("the server runs without an accounts file")
                                         : users.Save(s.FSettings.AccountsFile);
  if (e.ok() && !fields.empty()) e = s.FSettings.StateFolder.empty()
                                         ? Error::Fail("the server runs without a state folder (--state)")
                                         : rights.Save(s.FSettings.StateFolder + "/access.txt");
  if (e.ok()) {
    s.FState.Users = std::move(users);
    s.FState.Rights = std::move(rights);
  }
  return Done(s, what + (password ? " (password set)" : ""), e);
}

// Lists the shares the account may write to, as "NAME|FOLDER/". Administrator accounts get every
// share. Anonymous and unknown accounts get no lines, only ">READY".
bool Session::Handlers::Category(Session& s, const std::string& name) {
  const std::string who = name.empty() ? s.FUser : name;
  if (s.FStation < Station::Admin && !SameUser(s, who))
    return s.Answer(">UNALLOWED", "only administrators read what others may write");
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s.FState.Lock);
    const Account* a = s.FState.Users.Find(who);
    const bool admin = a && a->Class == AccountClass::Admin;
    if (a && a->Class != AccountClass::Anonymous)
      for (const Share& sh : s.FState.Rights.Shares)
        if (admin || s.FState.Rights.Grants(sh, who)) lines.push_back(sh.Name + "|" + sh.Folder + "/");
  }
  for (const std::string& l : lines)
    if (!s.Send(l)) return false;
  return s.Send(">READY");
}

bool Session::Handlers::UserCmd(Session& s, const std::string& category) {
  // Listing the accounts needs at least the User station. A category narrows the list to one
  // class.
  if (s.FStation < Station::User) return s.Answer(">UNALLOWED", "log in as a user to list the accounts");
  std::optional<AccountClass> only;
  if (!category.empty()) {
    only = AccountClassFromWord(category);
    if (!only) return s.Answer(">FAILED", "a category is ADMIN, USER or ANONYMOUS");
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s.FState.Lock);
    for (const Account& a : s.FState.Users.Items())
      if (!only || a.Class == *only) lines.push_back(a.Name + "|" + AccountClassWord(a.Class));
  }
  for (const std::string& l : lines)
    if (!s.Send(l)) return false;
  return s.Send(">READY");
}

// Sends the extended field names, the keys Update accepts besides Class and Password.
bool Session::Handlers::Extend(Session& s, const std::string&) {
  for (std::string_view k : kExtendedFields)
    if (!s.Send(std::string(k))) return false;
  return s.Send(">READY");
}

bool Session::Handlers::Kill(Session& s, const std::string& name) {
  const std::string what = "remove account " + name.substr(0, 128);
  // Refused before any state is touched.
  if (SameUser(s, name)) return Done(s, what, Error::Fail("an administrator cannot remove their own account"));
  {
    std::lock_guard lock(s.FState.Lock);
    Accounts users = s.FState.Users;
    Access rights = s.FState.Rights;
    // Removal works on copies, so a missing name or a failed save leaves the live state unchanged.
    if (!users.Remove(name)) {
      s.Event(0, what, "failed: no such account");
      return s.Answer(">INEXISTENT", "no account " + name.substr(0, 128));
    }
    rights.ForgetUser(name);
    Error e = s.FSettings.AccountsFile.empty() ? Error::Fail("the server runs without an accounts file")
                                               : users.Save(s.FSettings.AccountsFile);
    // The rights are saved only when a state folder is set, and its absence is no failure here.
    if (e.ok() && !s.FSettings.StateFolder.empty()) e = rights.Save(s.FSettings.StateFolder + "/access.txt");
    if (e.failed()) return Done(s, what, e);
    s.FState.Users = std::move(users);
    s.FState.Rights = std::move(rights);
  }
  // Its sessions end too.
  for (const OnlineSession& o : s.FState.Online())
    if (SameText(o.User, name) && o.Id != s.FOnlineId) s.FState.Kick(o.Id);
  // Every other online session of the removed user is kicked after the lock is released. This
  // session is skipped by its id.
  return Done(s, what, Error::Ok());
}

}  // namespace vexl
