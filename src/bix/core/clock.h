// The clock seam. Everything that reads the time takes a Clock&, so tests fix
// "now" exactly and never sleep. The local zone is the process's (TZ).
#pragma once

#include <cstdint>

namespace bix {

// A point in Unix time: whole seconds and the nanoseconds past them.
struct WallTime {
  int64_t sec = 0;
  int32_t nsec = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  // Whole seconds of Unix time.
  int64_t NowUnix() { return Now().sec; }
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  WallTime Now() override;
};

// A clock that shows what the test sets. Not thread-safe; tests only.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t sec = 0, int32_t nsec = 0) : now_{sec, nsec} {}
  WallTime Now() override { return now_; }
  void Set(int64_t sec, int32_t nsec = 0) { now_ = {sec, nsec}; }
  void Advance(int64_t sec) { now_.sec += sec; }

 private:
  WallTime now_;
};

}  // namespace bix
