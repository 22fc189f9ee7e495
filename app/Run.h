#pragma once

#include <cstdio>

#include "serial/Clock.h"
#include "serial/GuidServices.h"
#include "store/MachineLock.h"
#include "store/Registry.h"

// How long a run waits for another run's load and save. A run that cannot
// have the lock by then still reports a stored number, but keeps no new one.
inline constexpr int kLockWaitMilliseconds = 5000;

// The platform services a run uses.
struct RunServices {
  Registry& registry;
  GuidServices& guids;
  Clock& clock;
  MachineLock& lock;
  int lockWaitMilliseconds = kLockWaitMilliseconds;
};

// Exit status bits, added together.
inline constexpr int kNotStored = 1;    // made a serial number but did not keep it
inline constexpr int kNotReported = 2;  // the report holds no serial number

// The whole run: load or make and store the serial number, write the report,
// tell `errors` what failed. Returns the exit status, 0 to 3. Help, the
// version and a report of "-" go to `output`.
int RunSerialNo(int argc, const char* const argv[], RunServices services, std::FILE* output,
                std::FILE* errors);
