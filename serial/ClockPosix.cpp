#include <time.h>

#include "serial/Clock.h"

namespace {

class PosixClock : public Clock {
 public:
  TimeOfDay UtcTimeOfDay() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    return {static_cast<std::uint16_t>(utc.tm_hour), static_cast<std::uint16_t>(utc.tm_min),
            static_cast<std::uint16_t>(utc.tm_sec),
            static_cast<std::uint16_t>(now.tv_nsec / 1000000)};
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}
