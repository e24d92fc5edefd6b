// Random sources for tests: ScriptedRandom hands out what the test queued,
// SeededRandom plays the same game for the same seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>

#include "bix/core/random.h"

namespace bix {

// Hands out the queued values in order, one per call; each must lie below the
// bound asked for (0 for a bound of 0); anything else is a test bug and aborts.
class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom() = default;
  ScriptedRandom(std::initializer_list<uint64_t> values) : values_(values) {}
  void Push(uint64_t v) { values_.push_back(v); }
  uint64_t Below(uint64_t bound) override {
    bounds_.push_back(bound);
    if (values_.empty()) {
      std::fprintf(stderr, "ScriptedRandom: no value queued for bound %llu\n",
                   static_cast<unsigned long long>(bound));
      std::abort();
    }
    const uint64_t v = values_.front();
    values_.pop_front();
    if (bound == 0 ? v != 0 : v >= bound) {
      std::fprintf(stderr, "ScriptedRandom: value %llu not below bound %llu\n",
                   static_cast<unsigned long long>(v), static_cast<unsigned long long>(bound));
      std::abort();
    }
    return v;
  }
  size_t Remaining() const { return values_.size(); }
  // Bounds asked for, in order.
  const std::deque<uint64_t>& Bounds() const { return bounds_; }

 private:
  std::deque<uint64_t> values_;
  std::deque<uint64_t> bounds_;
};

// SplitMix64 draws, made uniform below the bound by rejection: the same seed
// plays the same game.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t Below(uint64_t bound) override {
    if (bound == 0) return 0;
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
      const uint64_t v = Next();
      if (v < limit) return v % bound;
    }
  }

 private:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

}  // namespace bix
