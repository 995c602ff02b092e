// What the client asks of its terminal: whether a stream is one (the
// progress line goes only there), and raw bytes on standard output.
#pragma once

#include <cstdio>

bool IsTerminal(std::FILE* stream);
// Writes the stream's bytes as they are (no line-end translation).
void SetBinary(std::FILE* stream);
