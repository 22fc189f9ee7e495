#pragma once

#include <string>
#include <vector>

// Command-line prefixes that run the program under strace. A fault is
// confined to one file, so that the count in its "when=" starts at the
// program's own calls on that file: the dynamic loader and a sanitizer's
// runtime make calls of their own before main, and how many depends on how
// the program was linked.

// Fails the call FAULT names (strace's inject syntax, for example
// "pread64:error=EIO:when=1") among the calls that touch one of PATHS: by a
// full path, by a descriptor open on it, or relative to a folder descriptor
// open on it; or, for a bare name, by that name as the call gives it.
std::vector<std::string> FaultAt(const std::vector<std::string>& paths, const std::string& fault);

// Logs the named calls (strace's trace= list) of the program and its children
// into LOG, each descriptor shown with the path it is open on (-y).
std::vector<std::string> TraceInto(const std::string& log, const std::string& calls);

// strace with the given options, logging into LOG (none by default).
std::vector<std::string> Traced(std::vector<std::string> options,
                                const std::string& log = "/dev/null");
