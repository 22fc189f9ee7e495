/*
 * Runs one program as a batch of one and returns its only result.
 */
#include "tests/support/Process.h"

ProcessResult RunProcess(const ProcessRun& run) { return RunTogether({run}).front(); }
