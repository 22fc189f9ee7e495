#include "app/ProcessSetup.h"

// Windows raises no signal for a closed pipe: a failed write is only an error.
void PrepareProcess() {}
