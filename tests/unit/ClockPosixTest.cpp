#include <gtest/gtest.h>
#include <time.h>

#include "serial/Clock.h"

// The seed's time of day is UTC's, as the C library's own calendar tells it
// for the same second.
TEST(SystemClock, TellsTheTimeOfDayInUtc) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const TimeOfDay read = SystemClock().UtcTimeOfDay();
    clock_gettime(CLOCK_REALTIME, &after);
    if (after.tv_sec != before.tv_sec) continue;  // a second began in between
    tm utc{};
    ASSERT_NE(gmtime_r(&before.tv_sec, &utc), nullptr);
    EXPECT_EQ(read.Hour, utc.tm_hour);
    EXPECT_EQ(read.Minute, utc.tm_min);
    EXPECT_EQ(read.Second, utc.tm_sec);
    EXPECT_GE(read.Milliseconds, before.tv_nsec / 1000000);
    EXPECT_LE(read.Milliseconds, after.tv_nsec / 1000000);
    return;
  }
  FAIL() << "the second changed on every attempt";
}
