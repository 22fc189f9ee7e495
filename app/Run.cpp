#include "app/Run.h"

#include <string>

#include "app/Console.h"
#include "app/CommandLine.h"
#include "app/ReportFile.h"
#include "serial/CSerialNo.h"
#include "store/RegistryStore.h"

int RunSerialNo(int argc, const char* const argv[], RunServices services, std::FILE* output,
                std::FILE* errors) {
  const CommandLine line = ParseCommandLine(argc, argv);
  // Neither touches the store or any file: safe on a master image.
  if (line.action == CommandLine::Action::ShowHelp) {
    WriteMessage(output, UsageText());
    return 0;
  }
  if (line.action == CommandLine::Action::ShowVersion) {
    WriteMessage(output, VersionText());
    return 0;
  }
  CSerialNo record;
  record.OutputFile = line.reportPath;

  // A stored value is only ever replaced whole, so it can be read without the
  // lock: a later run, by far the most common, never takes it.
  LoadOutcome loaded = LoadFromRegistry(record, services.registry, services.guids);
  bool kept = loaded == LoadOutcome::Loaded;
  bool lockedOut = false;
  if (loaded == LoadOutcome::NotLoaded) {
    // Only a run that may write the store takes the lock, so that no other
    // run can delay the ones that store.
    if (!StoreIsWritable(services.registry)) {
      GenerateSerialNumber(record, services.guids, services.clock);
    } else {
      // Without it, runs started together would each store and report their own number.
      MachineLockHold hold(services.lock, services.lockWaitMilliseconds);
      // Another run may have stored a number since: that one is the machine's.
      record.ErrorText.clear();
      loaded = LoadFromRegistry(record, services.registry, services.guids);
      kept = loaded == LoadOutcome::Loaded;
      // A store that could not be read may hold a good number: it is left alone.
      if (loaded == LoadOutcome::NotLoaded) {
        GenerateSerialNumber(record, services.guids, services.clock);
        // Another run may be storing its own number right now: keeping ours
        // could replace the one it reported.
        if (hold.Held()) {
          kept = SaveToRegistry(record, services.registry, services.guids);
        } else {
          lockedOut = true;
        }
      }
    }
  }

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
  const bool reported = line.toStandardOutput
                            ? WriteOutputStream(record, services.guids, output)
                            : WriteOutputFile(record, services.guids);
  if (!reported) {
    WriteMessage(errors, "Write output file '" + record.OutputFile + "' Error\n\n");
    status += kNotReported;
  }
  return status;
}
