// What the client asks of its terminal: whether a stream is one (the
// progress line goes only there), and raw bytes on standard output.
#pragma once

#include <cstdio>
#include <string>

bool IsTerminal(std::FILE* stream);
// Writes the stream's bytes as they are (no line-end translation).
void SetBinary(std::FILE* stream);

// One line from standard input without its line end. On a terminal the
// prompt goes to standard error and what is typed is not echoed (a
// secret); elsewhere the line is read as it comes.
std::string ReadSecretLine(const char* prompt);
