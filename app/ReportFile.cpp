#include "app/ReportFile.h"

#include "serial/Exceptions.h"
#include "serial/GuidText.h"

bool WriteOutputFile(CSerialNo& record, GuidServices& services) {
  std::string line;
  bool serialLine = false;
  if (!record.ErrorText.empty()) {
    line = "Generate Serial Number Error > " + record.ErrorText + "\n";
  } else {
    try {
      std::string text = GuidToBracedText(record.Guid, services);
      if (!text.empty() && text.back() == '}') text.pop_back();
      if (!text.empty() && text.front() == '{') text.erase(0, 1);
      line = "SerialNo = " + text + "\n";
      serialLine = true;
    } catch (const Exception& failure) {
      record.ErrorText = failure.Message();  // the report is left empty
    }
  }
  const bool written = ReplaceReport(record.OutputFile, line);
  return serialLine && written;
}
