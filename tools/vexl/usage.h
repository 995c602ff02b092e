// The usage texts of vexl, in one place: vexl's own (the options, the exit
// statuses, the list of subcommands) and one for each of its own
// subcommands; the subcommands of the server's command catalogue take
// theirs from the command table (catalogue.h). Every subcommand prints its
// usage on --help (or -h) and exits 0.
#pragma once

#include <string>

namespace vexl::cli {

// vexl --help: the options, every subcommand in a line or two, the exit
// statuses.
std::string MainUsage();
// vexl NAME --help: "usage: vexl [options] NAME ..." and what it does;
// empty when there is no subcommand of that name.
std::string SubcommandUsage(const std::string& name);

}  // namespace vexl::cli
