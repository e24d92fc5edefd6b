// The clock seam. Everything that reads the time takes a Clock&, so tests fix
// "now" exactly and never sleep (tests/support/test_clock.h). The local zone is the process's (TZ).
#pragma once

#include <cstdint>

namespace bix {

// A point in Unix time: whole seconds and the nanoseconds past them.
struct WallTime {
  int64_t Sec = 0;
  int32_t Nsec = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  // Whole seconds of Unix time.
  int64_t NowUnix() { return Now().Sec; }
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  WallTime Now() override;
};

}  // namespace bix
