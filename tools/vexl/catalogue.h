// The vexl subcommands of the command catalogue (vexl/commands.h): their
// arguments, their output and their help, generated from the catalogue.
#pragma once

#include <string>
#include <vector>

#include "vexl/client.h"

namespace vexl::cli {

// True when name is a subcommand of the catalogue.
bool IsCatalogueCommand(const std::string& name);
// The exit status; args are the words after the subcommand. On a terminal
// jobs draw their progress on standard error.
int RunCatalogueCommand(TVEXLClient& client, const std::string& name, const std::vector<std::string>& args,
                        bool terminal);
// "usage: ..." with the help of one subcommand, and the list of all.
std::string CatalogueHelp(const std::string& name);
std::string CatalogueSummary();

}  // namespace vexl::cli
