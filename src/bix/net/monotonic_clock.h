// The IRC client's clock: milliseconds that only go forward, for pacing and
// the idle check. Tests hand the client a ManualClock and move it themselves.
#pragma once

#include <chrono>
#include <cstdint>

namespace bix {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t NowMs() = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Shows what the test sets. Not thread-safe; tests only.
class ManualClock final : public MonotonicClock {
 public:
  int64_t NowMs() override { return now_ms_; }
  void Set(int64_t ms) { now_ms_ = ms; }
  void Advance(int64_t ms) { now_ms_ += ms; }

 private:
  int64_t now_ms_ = 0;
};

}  // namespace bix
