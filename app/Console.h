#pragma once

#include <cstdio>
#include <string>

// Readies the process before a run: what the platform would otherwise do to
// a run that must always end with its report written and its status.
void PrepareProcess();

// Writes a message (UTF-8 text, "\n" line ends) to `stream` so that whoever
// reads it sees the text as given: bytes as they are when the stream goes to a
// file or a pipe, and on a Windows console its characters. A failed write is
// ignored: the report and the status still tell.
void WriteMessage(std::FILE* stream, const std::string& text);
