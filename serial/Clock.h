#pragma once

#include <cstdint>

struct TimeOfDay {
  std::uint16_t Hour;
  std::uint16_t Minute;
  std::uint16_t Second;
  std::uint16_t Milliseconds;
};

// The system clock, abstract so that tests can fix the time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Current UTC time of day.
  virtual TimeOfDay UtcTimeOfDay() = 0;
};

Clock& SystemClock();
