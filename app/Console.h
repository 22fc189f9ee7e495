#pragma once

#include <cstdio>
#include <string>

// Readies the process before a run: what the platform would otherwise do to
// a run that must always end with its report written and its status.
void PrepareProcess();

// Writes a message (UTF-8 text, "\n" line ends) to `stream` so that whoever
// reads it sees the text as given: bytes as they are when the stream goes to a
// file or a pipe, and on a Windows console its characters. False when it could
// not all be written; a failed message next to a report is ignored, since the
// report and the status still tell.
bool WriteMessage(std::FILE* stream, const std::string& text);
