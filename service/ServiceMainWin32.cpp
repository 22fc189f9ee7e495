// serialno-service.exe: the Windows service "serialno" that the MSI
// installs. At each start it makes the boot report once and stops, with
// serialno.exe's status as its service-specific exit code (sc query serialno).
// A program of its own, so that serialno.exe's command line stays as it is.
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "service/BootReportWin32.h"
#include "service/EventLogWin32.h"
#include "platform/SystemErrorWin32.h"

namespace {

wchar_t kServiceName[] = L"serialno";
SERVICE_STATUS_HANDLE service = nullptr;
std::mutex reporting;
bool stopped = false;

void Report(DWORD state, int status) {
  const std::lock_guard<std::mutex> lock(reporting);
  if (stopped) return;
  stopped = state == SERVICE_STOPPED;
  SERVICE_STATUS now{};
  now.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  now.dwCurrentState = state;
  now.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  now.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  now.dwServiceSpecificExitCode = static_cast<DWORD>(status);
  now.dwWaitHint = state == SERVICE_STOP_PENDING ? kRunTimeLimitMilliseconds : 0;
  SetServiceStatus(service, &now);
}

// A stop (an uninstall's, or an administrator's) lets the run end first, so
// that the report is never left half made; the run is short.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, 0);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  service = RegisterServiceCtrlHandlerExW(kServiceName, OnControl, nullptr);
  if (service == nullptr) return;
  Report(SERVICE_RUNNING, 0);
  const BootReport boot = MakeBootReport();
  LogBootReport(boot);
  Report(SERVICE_STOPPED, boot.ran ? boot.status : kNotRun);
}

}  // namespace

int wmain() {
  SERVICE_TABLE_ENTRYW services[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(services)) return 0;
  const Status failed = FromWin32Error(GetLastError());
  if (failed.code() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fputs("serialno-service: this is the serialno service, which Windows starts at boot "
               "(sc start serialno starts it now); to report the serial number yourself, run "
               "serialno.exe.\n",
               stderr);
  }
  return kNotRun;
}
