// The tool's work on its arguments (UTF-8, without the program name); the
// entry points of each platform turn their command lines into these.
#pragma once

#include <string>
#include <vector>

int RunStamp(const std::vector<std::string>& args);
