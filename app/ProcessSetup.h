#pragma once

// Readies the process before a run: what the platform would otherwise do to
// a run that must always end with its report written and its status.
void PrepareProcess();
