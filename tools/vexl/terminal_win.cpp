/*
 * Windows versions of the terminal helpers, using the CRT for stream checks and the console mode
 * to hide what is typed.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <iostream>

#include "terminal.h"

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void SetBinary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

std::string ReadSecretLine(const char* prompt) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  const bool console = GetConsoleMode(in, &before) != FALSE;
  if (console) {
    SetConsoleMode(in, before & ~DWORD(ENABLE_ECHO_INPUT));
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  std::string line;
  std::getline(std::cin, line);
  if (console) {
    SetConsoleMode(in, before);
    // Echo was off, so the typed line end never showed; this moves later output to a fresh line.
    std::fputs("\n", stderr);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}
