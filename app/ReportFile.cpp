#include "app/ReportFile.h"

#include <cstdio>

#include "serial/Exceptions.h"
#include "serial/GuidText.h"

bool WriteOutputFile(CSerialNo& record, GuidServices& services) {
  std::FILE* file = std::fopen(record.OutputFile.c_str(), "wt");
  if (file == nullptr) return false;
  bool written = false;
  if (!record.ErrorText.empty()) {
    std::fprintf(file, "Generate Serial Number Error > %s\n", record.ErrorText.c_str());
  } else {
    try {
      std::string text = GuidToBracedText(record.Guid, services);
      if (!text.empty() && text.back() == '}') text.pop_back();
      if (!text.empty() && text.front() == '{') text.erase(0, 1);
      written = std::fprintf(file, "SerialNo = %s\n", text.c_str()) >= 0;
    } catch (const Exception& failure) {
      record.ErrorText = failure.Message();
    }
  }
  // A full disk shows only when the buffered line is flushed at close.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}
