#include "app/Run.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "app/CommandLine.h"
#include "app/Console.h"
#include "app/ReportFile.h"
#include "app/ReportPlace.h"
#include "serial/CSerialNo.h"
#include "store/RegistryStore.h"

namespace {

// Nothing usable was stored: makes a new serial number and keeps it if this
// run may. Only a run that may write the store takes the lock, so that no
// other run can delay the ones that store; and it stores only while it holds
// it. `lockedOut` tells that the lock could not be had.
bool MakeAndKeep(CSerialNo& record, RunServices& services, bool& lockedOut) {
  if (!StoreIsWritable(services.registry)) {
    GenerateSerialNumber(record, services.guids, services.clock);
    return false;
  }
  // Without it, runs started together would each store and report their own number.
  MachineLockHold hold(services.lock, services.lockWaitMilliseconds);
  // Another run may have stored a number since: that one is the machine's.
  record.ErrorText.clear();
  const LoadOutcome loaded = LoadFromRegistry(record, services.registry, services.guids);
  // A store that could not be read may hold a good number: it is left alone.
  if (loaded != LoadOutcome::NotLoaded) return loaded == LoadOutcome::Loaded;
  GenerateSerialNumber(record, services.guids, services.clock);
  // Another run may be storing its own number right now: keeping ours could
  // replace the one it reported.
  lockedOut = !hold.Held();
  return hold.Held() && SaveToRegistry(record, services.registry, services.guids);
}

// Help or the version, which a script may depend on: one that could not be
// written is told, as with any output that went missing.
int ShowText(const std::string& text, std::FILE* output, std::FILE* errors) {
  errno = 0;
  if (WriteMessage(output, text)) return 0;
  const int error = errno;
  WriteMessage(errors, std::string("serialno: cannot write to standard output: ") +
                           (error != 0 ? std::strerror(error) : "write failed") + "\n");
  return kNotStored + kNotReported;
}

}  // namespace

int RunSerialNo(int argc, const char* const argv[], RunServices services, std::FILE* output,
                std::FILE* errors) {
  const CommandLine line = ParseCommandLine(argc, argv);
  // None of these touches the store or any file: safe on a master image.
  switch (line.action) {
    case CommandLine::Action::ShowHelp:
      return ShowText(UsageText(), output, errors);
    case CommandLine::Action::ShowVersion:
      return ShowText(VersionText(), output, errors);
    case CommandLine::Action::UsageError:
      WriteMessage(errors, UsageErrorText(line.unknownOption));
      return kNotStored + kNotReported;
    case CommandLine::Action::Run:
      break;
  }
  CSerialNo record;
  record.OutputFile = line.reportPath;
  // The report would overwrite what the store keeps: refused before the
  // store is even read.
  if (!line.toStandardOutput && ReportIsInStore(record.OutputFile)) {
    WriteMessage(errors, "serialno: the report '" + record.OutputFile +
                             "' lies inside the store; nothing was done.\n");
    return kNotStored + kNotReported;
  }

  // A stored value is only ever replaced whole, so it can be read without the
  // lock: a later run, by far the most common, never takes it.
  const LoadOutcome loaded = LoadFromRegistry(record, services.registry, services.guids);
  bool kept = loaded == LoadOutcome::Loaded;
  bool lockedOut = false;
  if (loaded == LoadOutcome::NotLoaded) kept = MakeAndKeep(record, services, lockedOut);

  int status = 0;
  if (!kept) {
    const std::string message = "Generate Serial Number Error.\nSee the output file '" +
                                record.OutputFile + "' for more details.\n\n";
    WriteMessage(errors, message);
    if (lockedOut) {
      WriteMessage(errors, "Another run held the store: the new serial number was not kept.\n\n");
    }
    status += kNotStored;
  }
  const bool reported = line.toStandardOutput ? WriteOutputStream(record, services.guids, output)
                                              : WriteOutputFile(record, services.guids);
  if (!reported) {
    WriteMessage(errors, "Write output file '" + record.OutputFile + "' Error\n\n");
    status += kNotReported;
  }
  return status;
}
