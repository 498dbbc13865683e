#pragma once
#include <string>

// The arguments of main (without the program's own path) as one wide command
// line for CCmdLineParser. The shell has already taken the quotes away, so a
// switch value with blanks is quoted again, and any other argument with
// blanks is quoted whole.
std::wstring JoinCommandLine(int argc, const char* const* argv);
