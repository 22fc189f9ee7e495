#include "app/Run.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "app/CommandLine.h"
#include "app/Console.h"
#include "report/ReportFile.h"
#include "report/ReportPlace.h"
#include "platform/QuotedText.h"
#include "serial/CSerialNo.h"
#include "store/RegistryStore.h"

namespace {

// Nothing usable was stored: makes a new serial number and keeps it if this
// run may. Ok when the run kept a serial number; Busy when another run held
// the lock all the while; otherwise, when the store or the lock is why, what
// failed and the system's reason. Only a run that may write the store takes
// the lock, so that no other run can delay the ones that store; and it
// stores only while it holds it.
Status MakeAndKeep(CSerialNo& record, RunServices& services) {
  const Status writable = StoreIsWritable(services.registry);
  if (!writable.ok()) {
    GenerateSerialNumber(record, services.guids, services.clock);
    return writable;
  }
  // Without it, runs started together would each store and report their own number.
  MachineLockHold hold(services.lock, services.lockWaitMilliseconds);
  // Another run may have stored a number since: that one is the machine's.
  record.ErrorText.clear();
  const Result<FoundIn> loaded = LoadFromRegistry(record, services.registry, services.guids);
  // A store that could not be read may hold a good number: it is left alone.
  if (!HoldsNoNumber(loaded.status())) return loaded.status();
  GenerateSerialNumber(record, services.guids, services.clock);
  // Another run may be storing its own number right now: keeping ours could
  // replace the one it reported.
  if (hold.Result().kind() == Status::Kind::Busy) return Status::Of(Status::Kind::Busy);
  if (!hold.Held()) {
    return Status::Of(Status::Kind::Failed,
                      hold.Result().Describe("cannot take " + services.lock.Name()));
  }
  return SaveToRegistry(record, services.registry, services.guids);
}

// A number found only where earlier versions kept it is copied to the
// store's place, where the programs that read it look; the earlier copy is
// left as it is. As any write of the store: only by a run that may write it,
// under the lock, and only while a load still finds nothing but that copy.
// Until a run can, the number is still the machine's, but those programs
// find none, and a later run may take it or not: not kept, and why.
Status CopyToTheStore(const CSerialNo& found, RunServices& services) {
  const Registry* const earlier = services.registry.EarlierPlace();
  const auto notKept = [&](const std::string& why) {
    return Status::Of(
        Status::Kind::Failed,
        "the serial number found only in " +
            (earlier != nullptr ? earlier->PlaceName() : std::string("another place")) +
            " is not kept where 32-bit programs look: " +
            (why.empty() ? std::string("the store could not be read again") : why));
  };
  const Status writable = StoreIsWritable(services.registry);
  if (!writable.ok()) return notKept(writable.Reason());
  MachineLockHold hold(services.lock, services.lockWaitMilliseconds);
  if (hold.Result().kind() == Status::Kind::Busy) {
    return notKept("another run held " + services.lock.Name());
  }
  if (!hold.Held()) return notKept(hold.Result().Describe("cannot take " + services.lock.Name()));
  CSerialNo record;
  const Result<FoundIn> loaded = LoadFromRegistry(record, services.registry, services.guids);
  if (!loaded.ok()) return notKept(loaded.status().Reason());
  // Another run copied it first.
  if (loaded.value() == FoundIn::TheStore) return Status::Ok();
  if (record.Guid != found.Guid) return notKept("the number there changed during this run");
  const Status saved = SaveToRegistry(record, services.registry, services.guids);
  return saved.ok() ? saved : notKept(saved.Reason());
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
  const Result<FoundIn> loaded = LoadFromRegistry(record, services.registry, services.guids);
  const Status keeping = HoldsNoNumber(loaded.status()) ? MakeAndKeep(record, services)
                         : loaded.ok() && loaded.value() == FoundIn::TheEarlierPlace
                             ? CopyToTheStore(record, services)
                             : loaded.status();

  const std::string shownPath = ShownText(record.OutputFile);
  int status = 0;
  if (!keeping.ok()) {
    WriteMessage(errors, NotKeptMessage(shownPath));
    if (keeping.kind() == Status::Kind::Busy) {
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
