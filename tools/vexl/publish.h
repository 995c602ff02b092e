// vexl publish: a product folder into the server's catalogue (see
// publish/publishplan.h for the steps and why they make a new version
// visible at once).
#pragma once

#include <string>
#include <vector>

#include "vexl/client.h"

namespace vexl::cli {

// The exit status; args are the words after "publish".
int Publish(TVEXLClient& client, const std::vector<std::string>& args);

}  // namespace vexl::cli
