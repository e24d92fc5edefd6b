/*
 * Takes the time from CLOCK_REALTIME, which jumps when the system clock is set.
 */
#include "bix/core/clock.h"

#include <ctime>

namespace bix {

WallTime SystemClock::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

}  // namespace bix
