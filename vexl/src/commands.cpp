// Look-ups in the command catalogue.
#include "vexl/commands.h"

namespace vexl {

std::span<const CommandInfo> CommandCatalogue() { return kCommandCatalogue; }

const CommandInfo& CommandOf(CommandId id) {
  for (const CommandInfo& c : kCommandCatalogue)
    if (c.Id == id) return c;
  return kCommandCatalogue[0];  // every id has a row (checked by the table test)
}

const CommandInfo* FindCliCommand(std::string_view cli) {
  for (const CommandInfo& c : kCommandCatalogue)
    if (c.Cli == cli) return &c;
  return nullptr;
}

std::string_view StationText(TQXStation station) {
  switch (station) {
    case sttUnknown: return "no connection";
    case sttNone: return "a connection (no login needed)";
    case sttAnonymous: return "any login";
    case sttUser: return "a user or administrator login";
    case sttAdmin: return "an administrator login";
  }
  return "";
}

}  // namespace vexl
