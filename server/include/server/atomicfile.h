// Replaces a file of the server's own (accounts, access, settings) so that
// a crash at any moment leaves either the old or the new text: the text
// goes to a temporary file beside it, is synced, renamed over the old one,
// and the folder is synced.
#pragma once

#include <string>
#include <string_view>

#include "vexl/error.h"

namespace vexl {

// Owner-only permissions; what failed is named with path.
Error ReplaceFileAtomically(const std::string& path, std::string_view text);

// The whole file, or why it cannot be read.
Expected<std::string> ReadWholeFile(const std::string& path);

}  // namespace vexl
