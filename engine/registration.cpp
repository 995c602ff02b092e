/*
 * Turns a product's catalogue element into the registry values, shortcuts, services and uninstall
 * entry it asks for, and works out what an earlier installation owned in the registry.
 * ReadRegistration reads the element's Registrys, Shortcuts and Services lists through the lookup,
 * filling in placeholders in string values and refusing shortcut captions that fail
 * CheckListingName. UninstallEntryValues later turns the entry into the values the steps write.
 * The layer helpers edit the space-separated compatibility-layer text for the run-as-administrator
 * flag. RegistryOwnedBefore and AddOwned build a list of owned keys, values and flagged programs
 * with no duplicates.
 */
#include "registration.h"

#include <algorithm>

#include "filelist.h"
#include "record.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

// Replaces every occurrence of word, ignoring the letter case of A-Z.
std::string ReplaceText(const std::string& text, const std::string& word, const std::string& by) {
  // Matches are found in the upper-cased copy, but the slices are copied from text, so letters
  // outside a match keep their case; this relies on UpperAscii keeping the length.
  const std::string upper = UpperAscii(text), key = UpperAscii(word);
  std::string out;
  std::size_t from = 0;
  // The search starts again just past each match, so the replacement text itself is never
  // searched.
  for (std::size_t at; (at = upper.find(key, from)) != std::string::npos; from = at + key.size())
    out += text.substr(from, at - from) + by;
  // The tail after the last match, or the whole text when nothing matched.
  return out + text.substr(from);
}

std::string WithoutTrailingBackslash(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

std::string WithTrailingBackslash(const std::string& path) {
  // An empty path stays empty rather than becoming "\".
  return path.empty() || path.back() == '\\' ? path : path + "\\";
}

// Only these two roots are known; any other text gives none, and callers skip the item.
std::optional<RegistryRoot> RootOf(const std::string& text) {
  if (SameText(text, "HKLM") || SameText(text, "HKEY_LOCAL_MACHINE")) return RegistryRoot::LocalMachine;
  if (SameText(text, "HKCU") || SameText(text, "HKEY_CURRENT_USER")) return RegistryRoot::CurrentUser;
  return std::nullopt;
}

int IntegerOf(const std::string& text) {
  std::int32_t v = 0;
  // Text that does not parse counts as 0, so an unreadable Admin or Desktop flag is off.
  return ParseInt32(text, v) ? v : 0;
}

// The element children of a list element, whatever their names.
std::vector<pugi::xml_node> Items(pugi::xml_node list) {
  std::vector<pugi::xml_node> items;
  // Text and comment nodes are left out, so only real items are read.
  for (pugi::xml_node n : list.children())
    if (n.type() == pugi::node_element) items.push_back(n);
  return items;
}

}  // namespace

std::string CollapseBackslashes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // One pass from the left: three backslashes in a row become two, because only the pair's
    // second backslash is skipped.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

std::string ApplyPlaceholders(const std::string& value, const std::string& host, const std::string& installDir,
                              const std::string& description, const std::string& version) {
  // Without "%" the text is not collapsed either, so its backslashes stay as written.
  if (value.find('%') == std::string::npos) return value;
  std::string v = ReplaceText(value, "%Host%", host);
  v = ReplaceText(v, "%Path%", installDir);
  v = ReplaceText(v, "%Description%", description);
  v = ReplaceText(v, "%Version%", version);
  // Collapsing removes the doubling a placeholder causes: with install folder "C:\App\",
  // "%Path%\app.exe" gives "C:\App\\app.exe", which becomes "C:\App\app.exe".
  return CollapseBackslashes(v);
}

TRegistration ReadRegistration(const setup::TCatalogueLookup& lookup, pugi::xml_node product,
                               const TRegistrationSource& source) {
  TRegistration r;
  r.Win64 = lookup.IsWin64Target(lookup.GetNodeValue(product, "Architecture", false));
  r.InstallDir = source.InstallDir;
  const auto text = [&](pugi::xml_node node, const char* path, bool language = false) {
    return lookup.GetNodeValue(node, path, language);
  };
  // The language-dependent description is used both as DisplayName and for the %Description%
  // placeholder.
  const std::string description = text(product, "Description", true);
  const std::string version = text(product, "Version");

  TUninstallEntry& e = r.Entry;
  e.Key = text(product, "Uninstall");
  e.DisplayName = description;
  e.DisplayVersion = version;
  // Icon is relative; the install folder already ends with "\".
  e.DisplayIcon = source.InstallDir + text(product, "Icon");
  e.Publisher = text(product, "Publisher");
  e.InstallPath = source.InstallDir;
  // Otherwise StartFolder stays empty, and UninstallEntryValues writes no StartFolder value.
  if (source.StartFolderShown && !source.StartFolder.empty()) e.StartFolder = source.StartFolder;
  // Quoted: in a folder with a blank ("D:\My Tools\App\") Windows would
  // otherwise start "D:\My.exe".
  e.UninstallString = "\"" + source.InstallDir + kUninstallerName + "\"";

  for (pugi::xml_node item : Items(product.child("Registrys"))) {
    const std::optional<RegistryRoot> root = RootOf(text(item, "Root"));
    if (!root) continue;
    TRegistryValue v;
    v.Root = *root;
    v.Key = text(item, "Path");
    v.Name = text(item, "Key");
    const std::string type = text(item, "Type"), value = text(item, "Value");
    // An item without a key path or a value name is skipped, even when its root is valid.
    if (v.Key.empty() || v.Name.empty()) continue;
    if (SameText(type, "REG_SZ")) {
      v.Type = RegistryType::String;
      v.Text = ApplyPlaceholders(value, source.Host, source.InstallDir, description, version);
    } else if (SameText(type, "REG_DWORD")) {
      v.Type = RegistryType::Number;
      // The conversion to unsigned wraps a negative number: "-1" is written as 4294967295.
      v.Number = std::uint32_t(IntegerOf(value));
    } else {
      continue;
    }
    r.Values.push_back(std::move(v));
  }

  // Example: Programs "C:\...\Programs\" and start folder "Vexl\" give "C:\...\Programs\Vexl"; an
  // empty start folder gives the Programs folder itself, without the trailing "\".
  r.ShortcutFolder = WithoutTrailingBackslash(WithTrailingBackslash(source.ProgramsDir) + source.StartFolder);
  for (pugi::xml_node item : Items(product.child("Shortcuts"))) {
    const std::string link = text(item, "Link"), caption = text(item, "Caption", true);
    // The caption names a file in the shortcut folder and on the desktop.
    if (Error why = CheckListingName(caption + ".lnk"); !why.ok()) {
      r.Refused.push_back("shortcut \"" + caption + "\" refused: " + why.Message());
      continue;
    }
    TShortcut s;
    s.Target = source.InstallDir + link;
    s.WorkDir = EntryFolder(s.Target);
    s.Admin = IntegerOf(text(item, "Admin")) != 0;
    // The shortcut-folder link always comes first, and the desktop link second when Desktop is not
    // 0.
    s.LinkFiles.push_back(r.ShortcutFolder + "\\" + caption + ".lnk");
    if (IntegerOf(text(item, "Desktop")) != 0)
      s.LinkFiles.push_back(WithTrailingBackslash(source.DesktopDir) + caption + ".lnk");
    r.Shortcuts.push_back(std::move(s));
  }

  for (pugi::xml_node item : Items(product.child("Services"))) {
    TServiceItem s;
    s.Name = text(item, "Name");
    s.File = ExpandPath(text(item, "File"), source.InstallDir);
    // A service without a name is dropped, even when a file is given.
    if (!s.Name.empty()) r.Services.push_back(std::move(s));
  }
  return r;
}

std::vector<TRegistryValue> UninstallEntryValues(const TUninstallEntry& e, std::int64_t installSize) {
  std::vector<TRegistryValue> values;
  // An entry without a key writes nothing at all, not even EstimatedSize.
  if (e.Key.empty()) return values;
  const std::string key = std::string(setup::kUninstallKeyBase) + e.Key;
  const auto text = [&](const char* name, const std::string& value) {
    values.push_back({RegistryRoot::LocalMachine, key, name, RegistryType::String, value, 0});
  };
  text("DisplayName", e.DisplayName);
  text("DisplayVersion", e.DisplayVersion);
  text("DisplayIcon", e.DisplayIcon);
  values.push_back(
      {RegistryRoot::LocalMachine, key, "EstimatedSize", RegistryType::Number, {}, EstimatedSizeKiB(installSize)});
  text("Publisher", e.Publisher);
  text("InstallPath", e.InstallPath);
  if (e.StartFolder) text("StartFolder", *e.StartFolder);
  text("UninstallString", e.UninstallString);
  return values;
}

bool WantsRunAsAdmin(const std::string& path) { return EndsWithText(path, ".exe"); }

std::optional<std::string> RunAsAdminLayers(const std::optional<std::string>& previous) {
  // A missing value counts as "~": none gives "~ RUNASADMIN", and "~ WIN8RTM" gives "~ WIN8RTM
  // RUNASADMIN".
  const std::string v = previous.value_or("~");
  for (std::size_t at = 0; at < v.size();) {
    // npos is clamped to the size, so the last word ends at the end of the text; stepping past end
    // skips the space.
    const std::size_t end = std::min(v.find(' ', at), v.size());
    // The flag is already set, so there is nothing to write.
    if (SameText(v.substr(at, end - at), "RUNASADMIN")) return std::nullopt;
    at = end + 1;
  }
  return v + " RUNASADMIN";
}

std::optional<std::string> LayersWithoutRunAsAdmin(const std::string& layers) {
  std::string kept;
  bool others = false;
  for (std::size_t at = 0; at < layers.size();) {
    const std::size_t end = std::min(layers.find(' ', at), layers.size());
    const std::string word = layers.substr(at, end - at);
    // Empty words from double spaces are dropped; "~" is kept, but it does not count as another
    // layer.
    if (!word.empty() && !SameText(word, "RUNASADMIN")) {
      kept += (kept.empty() ? "" : " ") + word;
      others = others || word != "~";
    }
    at = end + 1;
  }
  // Example: "~ RUNASADMIN" leaves only "~", so the result is none and the value is removed; "~
  // RUNASADMIN WIN8RTM" gives "~ WIN8RTM".
  if (!others) return std::nullopt;
  return kept;
}

TPlacedList RegistryOwnedBefore(const setup::TCatalogueLookup& lookup, const TUninstallRecord& previous,
                                const std::string& installDir) {
  TPlacedList owned;
  // A program counts only when it lies strictly below the install folder (case-insensitive prefix)
  // and its path has no "..".
  if (!previous.Trust.Trusted) {
    // A record that is not protected owns nothing in the registry, and no
    // program's flag outside the install folder.
    for (const std::string& program : previous.Placed.Layers)
      if (program.size() > installDir.size() && SameText(program.substr(0, installDir.size()), installDir) &&
          program.find("..") == std::string::npos)
        owned.Layers.push_back(program);
    // A record without a placed list gets only the uninstaller's flag.
    if (!previous.Placed.Present) owned.Layers.push_back(installDir + kUninstallerName);
    return owned;
  }
  if (previous.Placed.Present) {
    owned.Keys = previous.Placed.Keys;
    owned.Values = previous.Placed.Values;
    owned.Layers = previous.Placed.Layers;
    return owned;
  }
  // An earlier installer removed what its product names: that stays so.
  for (pugi::xml_node item : Items(previous.Product.child("Registrys"))) {
    const std::optional<RegistryRoot> root = RootOf(lookup.GetNodeValue(item, "Root", false));
    const std::string path = lookup.GetNodeValue(item, "Path", false), name = lookup.GetNodeValue(item, "Key", false);
    if (!root || path.empty()) continue;
    // An item without a Key name owns its whole key; an item with one owns only that value.
    TRegistryName n{*root == RegistryRoot::CurrentUser ? "HKCU" : "HKLM", path, name};
    (name.empty() ? owned.Keys : owned.Values).push_back(std::move(n));
  }
  owned.Layers.push_back(installDir + kUninstallerName);
  return owned;
}

void AddOwned(TPlacedList& owned, const TPlacedList& more) {
  // Root, path and name are all compared without regard to case; the first occurrence is kept, and
  // so is the order.
  const auto add = [](std::vector<TRegistryName>& to, const TRegistryName& n) {
    for (const TRegistryName& have : to)
      if (SameText(have.Root, n.Root) && SameText(have.Path, n.Path) && SameText(have.Name, n.Name)) return;
    to.push_back(n);
  };
  for (const TRegistryName& n : more.Keys) add(owned.Keys, n);
  for (const TRegistryName& n : more.Values) add(owned.Values, n);
  for (const std::string& p : more.Layers)
    if (std::none_of(owned.Layers.begin(), owned.Layers.end(), [&](const std::string& h) { return SameText(h, p); }))
      owned.Layers.push_back(p);
}

std::string ServiceProgramOf(const std::string& imagePath) {
  std::string p = imagePath;
  // Example: "\"C:\App\svc.exe\" -run" gives "C:\App\svc.exe"; with no closing quote, everything
  // after the opening quote is kept, and unquoted text is returned whole, arguments included.
  if (const std::size_t open = p.find('"'); open != std::string::npos) {
    p.erase(0, open + 1);
    if (const std::size_t close = p.find('"'); close != std::string::npos) p.resize(close);
  }
  return p;
}

}  // namespace vexl::engine
