#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The program as its entry point starts it, on every platform.

// A run with the command line's arguments as UTF-8 texts, the program's
// name first. Returns the exit status.
int RunProgram(const std::vector<std::string>& arguments);

// The status of a run whose argument at `position` has no exact UTF-8 form:
// it could only stand for a look-alike of what was given, so nothing is
// made, stored or written, and standard error tells why.
int RefuseArgument(std::size_t position);
