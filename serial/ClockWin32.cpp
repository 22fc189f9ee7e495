/*
 * Answers the time of day on Windows from GetSystemTime, which reports UTC, through one shared
 * static clock.
 */
#include <windows.h>

#include "serial/Clock.h"

namespace {

class Win32Clock : public Clock {
 public:
  TimeOfDay UtcTimeOfDay() override {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
  }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}
