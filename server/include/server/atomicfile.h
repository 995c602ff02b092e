// Replaces a file of the server's own (accounts, access, settings) so that
// a crash at any moment leaves either the old or the new text: the text
// goes to a temporary file beside it, is synced, renamed over the old one,
// and the folder is synced.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "vexl/error.h"

namespace vexl {

// Owner-only permissions; what failed is named with path.
Error ReplaceFileAtomically(const std::string& path, std::string_view text);

// The whole file, or why it cannot be read.
Expected<std::string> ReadWholeFile(const std::string& path);

// The server's own text files hold one record a line; blank lines and lines
// that start with '#' are skipped. Calls record(line, number) for each other
// line, trailing blanks removed, numbered from 1, and stops at the first
// failure, which it returns.
Error ForEachRecord(std::string_view text,
                    const std::function<Error(std::string_view line, std::size_t number)>& record);

}  // namespace vexl
