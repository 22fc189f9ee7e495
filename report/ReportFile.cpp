#include "report/ReportFile.h"

#include <cerrno>
#include <cstring>

#include "serial/Exceptions.h"
#include "serial/GuidText.h"

namespace {

// The report's one line; `serialLine` tells whether it is the serial number's.
std::string ReportLine(CSerialNo& record, GuidServices& services, bool& serialLine) {
  serialLine = false;
  if (record.ErrorText.empty()) {
    try {
      std::string text = GuidToBracedText(record.Guid, services);
      if (!text.empty() && text.back() == '}') text.pop_back();
      if (!text.empty() && text.front() == '{') text.erase(0, 1);
      serialLine = true;
      return "SerialNo = " + text + "\n";
    } catch (const EConvertError& failure) {
      // An empty report would tell nothing: it says what failed instead.
      record.ErrorText = failure.Message();
    }
  }
  return "Generate Serial Number Error > " + record.ErrorText + "\n";
}

}  // namespace

Result<bool> WriteOutputFile(CSerialNo& record, GuidServices& services) {
  bool serialLine;
  const std::string line = ReportLine(record, services, serialLine);
  const Status written = ReplaceReport(record.OutputFile, line);
  if (!written.ok()) return written;
  return serialLine;
}

Result<bool> WriteOutputStream(CSerialNo& record, GuidServices& services, std::FILE* stream) {
  bool serialLine;
  const std::string line = ReportLine(record, services, serialLine);
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() ||
      std::fflush(stream) != 0) {
    return Status::Of(Status::Kind::Failed,
                      errno != 0 ? std::strerror(errno) : "the stream took no more");
  }
  return serialLine;
}
