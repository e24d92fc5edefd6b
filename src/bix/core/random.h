// The randomness seam. Game code draws only through RandomSource, so tests
// script every draw (tests/support/test_random.h); production uses the
// kernel's secure source.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace bix
