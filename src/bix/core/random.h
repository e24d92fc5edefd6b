// The randomness seam. Game code draws only through RandomSource, so tests
// script every draw; production uses the kernel's secure source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace bix {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform integer in [0, bound). A bound of 0 gives 0.
  virtual uint64_t Below(uint64_t bound) = 0;
};

// getrandom(2), made uniform by rejection sampling (no modulo bias). A failing
// read is retried; it never ends the process.
class OsRandom final : public RandomSource {
 public:
  uint64_t Below(uint64_t bound) override;
};

// Hands out the queued values in order, one per call; each must lie below the
// bound asked for (0 for a bound of 0); anything else is a test bug and aborts.
// Tests only.
class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom() = default;
  ScriptedRandom(std::initializer_list<uint64_t> values) : values_(values) {}
  void Push(uint64_t v) { values_.push_back(v); }
  uint64_t Below(uint64_t bound) override;
  size_t Remaining() const { return values_.size(); }
  // Bounds asked for, in order.
  const std::deque<uint64_t>& Bounds() const { return bounds_; }

 private:
  std::deque<uint64_t> values_;
  std::deque<uint64_t> bounds_;
};

}  // namespace bix
