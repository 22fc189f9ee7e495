#include "service/EventLogWin32.h"

#include <windows.h>

#include "service/ServiceMessagesWin32.h"
#include "platform/WideTextWin32.h"

namespace {

// A byte that is not UTF-8 (serialno.exe writes none) shows as U+FFFD,
// never as a look-alike; the line ends as Event Viewer shows them.
std::wstring Widened(const std::string& text) {
  std::wstring wide;
  if (!Utf8ToWide(text, wide)) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    wide.assign(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
  return wide;
}

}  // namespace

void LogBootReport(const BootReport& boot) {
  if (boot.ran && boot.status == 0) return;
  HANDLE log = RegisterEventSourceW(nullptr, L"serialno");
  if (log == nullptr) return;  // the service's status still tells
  const std::wstring report = Widened(boot.reportPath);
  const std::wstring messages = Widened(boot.messages);
  if (boot.ran) {
    const std::wstring status = std::to_wstring(boot.status);
    const wchar_t* strings[] = {status.c_str(), report.c_str(), messages.c_str()};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kEventRunFailed, nullptr, 3, 0, strings, nullptr);
  } else {
    const wchar_t* strings[] = {report.c_str(), messages.c_str()};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kEventNotRun, nullptr, 2, 0, strings, nullptr);
  }
  DeregisterEventSource(log);
}
