#pragma once
// What the program checks before it opens its first window: a display to open it on, and a home
// folder that every default path (settings store, logs, working folder) is taken from.

#include <string>

namespace startup {

// Empty when a window can be opened; otherwise one line saying what is missing. The platform named
// by QT_QPA_PLATFORM or by a "-platform" argument counts as a display.
std::string MissingDisplay(int argc, char* argv[]);

// Sets HOME from the password database when it is not set, so that every path agrees. False, with
// `error` set, when the user has no home folder at all.
bool EnsureHomeFolder(std::string& error);

}  // namespace startup
