#include "app/Run.h"

#include <string>

#include "app/DefaultReportPath.h"
#include "app/ReportFile.h"
#include "serial/CSerialNo.h"
#include "store/RegistryStore.h"

int RunSerialNo(int argc, const char* const argv[], RunServices services, std::FILE* errors) {
  CSerialNo record;
  record.OutputFile = argc > 1 && argv[1][0] != '\0' ? argv[1] : DefaultReportPath();

  bool kept;
  {
    // Without it, runs started together would each store and report their own number.
    MachineLockHold hold(services.lock, kLockWaitMilliseconds);
    kept = LoadFromRegistry(record, services.registry, services.guids);
    if (!kept) {
      GenerateSerialNumber(record, services.guids, services.clock);
      kept = SaveToRegistry(record, services.registry, services.guids);
    }
  }

  int status = 0;
  if (!kept) {
    const std::string message = "Generate Serial Number Error.\nSee the output file '" +
                                record.OutputFile + "' for more details.\n\n";
    std::fprintf(errors, "%s", message.c_str());
    status += kNotStored;
  }
  if (!WriteOutputFile(record, services.guids)) {
    std::fprintf(errors, "Write output file '%s' Error\n\n", record.OutputFile.c_str());
    status += kNotReported;
  }
  return status;
}
