#include <time.h>

#include "serial/Clock.h"

namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;

class PosixClock : public Clock {
 public:
  // POSIX time counts every day as 86,400 seconds, so the time of day in UTC
  // is what is left over from whole days: no calendar, no time zone data.
  TimeOfDay UtcTimeOfDay() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long today =
        static_cast<long>((now.tv_sec % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay);
    return {static_cast<std::uint16_t>(today / 3600), static_cast<std::uint16_t>(today / 60 % 60),
            static_cast<std::uint16_t>(today % 60),
            static_cast<std::uint16_t>(now.tv_nsec / 1000000)};
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}
