#include "app/Run.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "app/CommandLine.h"
#include "app/Console.h"
#include "report/ReportFile.h"
#include "report/ReportPlace.h"
#include "platform/QuotedText.h"
#include "serial/CSerialNo.h"
#include "store/RegistryStore.h"

namespace {

// How a lock that this run does not hold is told.
std::string NotHeld(const MachineLockHold& hold, const MachineLock& lock) {
  return hold.Answer().busy() ? "another run held " + lock.Name()
                              : hold.Answer().failure().Describe("cannot take " + lock.Name());
}

// Whether a run kept the number a load found: Ok, or not kept and why (the
// store could not be read, or the number will not last).
Status Kept(const Result<Found>& loaded) {
  if (!loaded.ok()) return loaded.status();
  if (!loaded.value().notLasting.empty()) {
    return Status::Of(Status::Kind::Failed, loaded.value().notLasting);
  }
  return Status::Ok();
}

// Whether a load found a lasting number only where earlier versions kept it.
bool OnlyInTheEarlierPlace(const Result<Found>& loaded) {
  return loaded.ok() && loaded.value().where == FoundIn::TheEarlierPlace &&
         loaded.value().notLasting.empty();
}

// A number found only where earlier versions kept it that is not copied to
// the store's place, where the programs that read it look: still the
// machine's, but those programs find none, and a later run may take it or
// not: not kept, and why.
Status NotCopied(Registry& registry, const std::string& why) {
  const Registry* const earlier = registry.EarlierPlace();
  return Status::Of(
      Status::Kind::Failed,
      "the serial number found only in " +
          (earlier != nullptr ? earlier->PlaceName() : std::string("another place")) +
          " is not kept where 32-bit programs look: " + why);
}

// What became of the number this run was taking up from the earlier place,
// when the load under the lock found none to take: `loaded` is that load,
// and `found` the record it filled.
std::string WhatBecameOf(Registry& registry, const CSerialNo& found, const Status& loaded) {
  if (loaded.kind() == Status::Kind::Invalid) {
    return "the value there changed while this run waited: " + found.ErrorText;
  }
  const Registry* const earlier = registry.EarlierPlace();
  const std::string place = earlier != nullptr ? earlier->PlaceName() : "the earlier place";
  // The load tells a bad value there only by its message.
  return loaded.Reason().empty()
             ? "the value in " + place + " vanished while this run waited"
             : "the value in " + place + " changed while this run waited: " + loaded.Reason();
}

// What a run came to about keeping the number it reports: Ok, or why not
// (what failed and the system's reason, when the store or the lock is why);
// `busy` when it made a new number but another run held the lock all the
// while, which may be storing its own.
struct Keeping {
  Keeping(Status result, bool heldByAnother = false)
      : status(std::move(result)), busy(heldByAnother) {}
  Status status;
  bool busy;
};

// Copies a number found only in the earlier place to the store's place, the
// earlier copy left as it is. Only under the lock, after a load under it
// found the store's place still empty.
Status CopyToTheStore(const CSerialNo& record, const MachineLockHold& hold,
                      RunServices& services) {
  if (!hold.Held()) return NotCopied(services.registry, NotHeld(hold, services.lock));
  // The copy's failure is no failure to read: the report still holds the number.
  CSerialNo copy = record;
  const Status saved = SaveToRegistry(copy, services.registry, services.guids);
  return saved.ok() ? saved : NotCopied(services.registry, saved.Reason());
}

// Nothing usable was stored (a first run), or a number only where earlier
// versions kept it (`adopting`): what the store holds once this run holds
// the lock decides, as if it were the run's only load, since another run
// may have stored since. A number found then is reported, and one found
// only in the earlier place is copied; a store that cannot be read is left
// alone. Where none is found, a first run makes a new number and keeps it,
// and an adopting run reports the number it took up, not kept, and says
// what became of it: a new one made now would be a second number for the
// machine, and the value that took its place is not this run's to replace.
// Only a run that may write the store takes the lock, so that no other run
// can delay the ones that store; and it stores only while it holds it.
Keeping KeepUnderTheLock(CSerialNo& record, bool adopting, RunServices& services) {
  const Status writable = StoreIsWritable(services.registry);
  if (!writable.ok()) {
    if (adopting) return NotCopied(services.registry, writable.Reason());
    GenerateSerialNumber(record, services.guids, services.clock);
    return writable;
  }
  // Without it, runs started together would each store and report their own number.
  MachineLockHold hold(services.lock, services.lockWaitMilliseconds);
  CSerialNo found = record;
  found.ErrorText.clear();
  const Result<Found> loaded = LoadFromRegistry(found, services.registry, services.guids);
  if (!HoldsNoNumber(loaded.status())) {
    record = found;
    return OnlyInTheEarlierPlace(loaded) ? CopyToTheStore(record, hold, services) : Kept(loaded);
  }
  if (adopting) {
    return NotCopied(services.registry, WhatBecameOf(services.registry, found, loaded.status()));
  }
  record = found;
  GenerateSerialNumber(record, services.guids, services.clock);
  // Another run may be storing its own number right now: keeping ours could
  // replace the one it reported.
  if (hold.Answer().busy()) return Keeping{Status::Of(Status::Kind::Failed), true};
  if (!hold.Held()) return Status::Of(Status::Kind::Failed, NotHeld(hold, services.lock));
  return SaveToRegistry(record, services.registry, services.guids);
}

std::string NotKeptMessage(const std::string& shownPath) {
  return "Generate Serial Number Error.\nSee the output file '" + shownPath +
         "' for more details.\n\n";
}

std::string NotWrittenMessage(const std::string& shownPath) {
  return "Write output file '" + shownPath + "' Error\n\n";
}

Result<bool> WriteReport(CSerialNo& record, const CommandLine& line, RunServices& services,
                         std::FILE* output) {
  return line.toStandardOutput ? WriteOutputStream(record, services.guids, output)
                               : WriteOutputFile(record, services.guids);
}

// Loads or makes and keeps the serial number, then writes the report.
int RunRecord(CSerialNo& record, const CommandLine& line, RunServices& services,
              std::FILE* output, std::FILE* errors) {
  // A stored value is only ever replaced whole, so it can be read without the
  // lock: a later run, by far the most common, never takes it.
  const Result<Found> loaded = LoadFromRegistry(record, services.registry, services.guids);
  const bool adopting = OnlyInTheEarlierPlace(loaded);
  const Keeping kept = HoldsNoNumber(loaded.status()) || adopting
                           ? KeepUnderTheLock(record, adopting, services)
                           : Keeping(Kept(loaded));
  const Status& keeping = kept.status;

  const std::string shownPath = ShownText(record.OutputFile);
  int status = 0;
  if (!keeping.ok()) {
    WriteMessage(errors, NotKeptMessage(shownPath));
    if (kept.busy) {
      WriteMessage(errors, "Another run held the store: the new serial number was not kept.\n\n");
    }
    status += kNotStored;
  }
  const Result<bool> written = WriteReport(record, line, services, output);
  if (!HoldsSerialLine(written)) {
    WriteMessage(errors, NotWrittenMessage(shownPath));
    status += kNotReported;
  }
  // The report holds only the number or the error's message; the journal of
  // a boot unit, or whoever reads standard error, learns why here.
  if (!keeping.ok() && !keeping.Reason().empty()) {
    WriteMessage(errors, "serialno: " + ShownText(keeping.Reason()) + "\n");
  }
  if (!written.ok()) {
    WriteMessage(errors, "serialno: cannot write the report '" + shownPath + "': " +
                             ShownText(written.status().Reason()) + "\n");
  }
  return status;
}

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& other) {
    return std::string("Unexpected failure: ") + other.what();
  } catch (...) {
  }
  return "Unexpected failure";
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
  // The report would overwrite what the store keeps, or no one can tell
  // whether it would: refused before the store is even read.
  std::string why;
  const ReportPlace place = line.toStandardOutput ? WhereStreamLies(output, why)
                                                  : WhereReportLies(record.OutputFile, why);
  if (place != ReportPlace::Outside) {
    const std::string shown = ShownText(record.OutputFile);
    WriteMessage(
        errors,
        place == ReportPlace::InsideStore
            ? "serialno: the report '" + shown + "' lies inside the store; nothing was done.\n"
            : "serialno: cannot tell whether the report '" + shown + "' lies inside the store (" +
                  ShownText(why) + "); nothing was done.\n");
    return kNotStored + kNotReported;
  }
  try {
    return RunRecord(record, line, services, output, errors);
  } catch (...) {
    // Whatever failed, the run still ends with a report line and a status
    // that keeps nothing: what the store holds is left for the next run.
    record.ErrorText = FailureText(std::current_exception());
  }
  const std::string shownPath = ShownText(record.OutputFile);
  WriteMessage(errors, NotKeptMessage(shownPath));
  try {
    WriteReport(record, line, services, output);
  } catch (...) {
  }
  WriteMessage(errors, NotWrittenMessage(shownPath));
  WriteMessage(errors, "serialno: " + record.ErrorText + "\n");
  return kNotStored + kNotReported;
}
