/*
 * Joins an entry point's arguments to the run: one path starts it with the system's services and
 * standard streams, the other refuses an argument and returns a status.
 */
#include "app/Program.h"

#include <cstdio>

#include "app/Console.h"
#include "app/Run.h"

int RunProgram(const std::vector<std::string>& arguments) {
  PrepareProcess();
  std::vector<const char*> argv;
  // These pointers borrow from `arguments`, which must stay unchanged during the run. No null
  // pointer ends the array, so argc is its only bound.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  const RunServices system{SystemRegistry(), SystemGuidServices(), SystemClock(),
                           SystemMachineLock()};
  return RunSerialNo(static_cast<int>(argv.size()), argv.data(), system, stdout, stderr);
}

int RefuseArgument(std::size_t position) {
  PrepareProcess();
  WriteMessage(stderr, "serialno: argument " + std::to_string(position) +
                           " is not valid Unicode text: no file can be named by it; nothing was "
                           "done.\n");
  // Nothing was loaded, stored or written, as for any refused command line.
  return kNotStored + kNotReported;
}
