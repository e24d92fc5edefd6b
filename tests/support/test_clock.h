// The test clock: shows the time the test sets. Once ticking, every reading
// also moves it on by one nanosecond, so the store's update stamps tell the
// order of saves apart while the whole seconds the game reads stay as set.
// Not thread-safe.
#pragma once

#include <cstdint>

#include "bix/core/clock.h"

namespace bix {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t sec = 0, int32_t nsec = 0) : now_{sec, nsec} {}
  WallTime Now() override {
    const WallTime t = now_;
    if (ticking_) ++now_.Nsec;
    return t;
  }
  void Set(int64_t sec, int32_t nsec = 0) { now_ = {sec, nsec}; }
  void Advance(int64_t sec) { now_.Sec += sec; }
  // From now on every reading moves the clock on by a nanosecond.
  void Tick() { ticking_ = true; }
  // The next reading, without taking it.
  WallTime Peek() const { return now_; }

 private:
  WallTime now_;
  bool ticking_ = false;
};

}  // namespace bix
