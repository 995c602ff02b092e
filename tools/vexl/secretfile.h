// A new file that only its owner can read: the maker's private key.
#pragma once

#include <string>

#include "vexl/error.h"

// Creates path (never over an existing file) readable and writable by its
// owner alone, and writes bytes into it; on failure nothing stays behind.
vexl::Error WriteSecretFile(const std::string& path, const std::string& bytes);
