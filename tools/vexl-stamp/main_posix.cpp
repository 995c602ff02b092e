/*
 * Hands the command-line arguments, minus the program name, to RunStamp.
 */
#include "stamp.h"

int main(int argc, char** argv) { return RunStamp(std::vector<std::string>(argv + 1, argv + argc)); }
