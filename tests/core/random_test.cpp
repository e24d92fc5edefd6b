// OsRandom, the production RandomSource: every draw below its bound, and
// uniform by a chi-square test, also for a bound where a 64-bit word taken
// modulo the bound would not be.
#include "bix/core/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace bix {
namespace {

// Pearson's statistic of `counts` against equal chances.
template <size_t N>
double ChiSquare(const std::array<uint64_t, N>& counts, uint64_t draws) {
  const double expected = static_cast<double>(draws) / N;
  double chi = 0;
  for (uint64_t c : counts) chi += (c - expected) * (c - expected) / expected;
  return chi;
}

TEST(OsRandomTest, DrawsAreUniformBelowTheBound) {
  OsRandom random;
  // Limits of chi-square with p = 1e-9: a fair source fails once in a billion.
  {
    constexpr uint64_t kDraws = 600000;
    std::array<uint64_t, 6> counts{};
    for (uint64_t i = 0; i < kDraws; ++i) {
      const uint64_t v = random.Below(6);
      ASSERT_LT(v, 6u);
      ++counts[v];
    }
    EXPECT_LT(ChiSquare(counts, kDraws), 50.69);  // 5 degrees of freedom
  }
  {
    // A bound of 3 * 2^61: taking a 64-bit word modulo the bound would give
    // the lower two thirds of the range 3/8 each and the top third 2/8.
    constexpr uint64_t kBound = uint64_t{3} << 61;
    constexpr uint64_t kDraws = 30000;
    std::array<uint64_t, 3> counts{};
    for (uint64_t i = 0; i < kDraws; ++i) {
      const uint64_t v = random.Below(kBound);
      ASSERT_LT(v, kBound);
      ++counts[v >> 61];
    }
    EXPECT_LT(ChiSquare(counts, kDraws), 41.45);  // 2 degrees of freedom
  }
  {
    // The largest bound: the top bit is as likely set as not.
    constexpr uint64_t kDraws = 20000;
    std::array<uint64_t, 2> counts{};
    for (uint64_t i = 0; i < kDraws; ++i) ++counts[random.Below(UINT64_MAX) >> 63];
    EXPECT_LT(ChiSquare(counts, kDraws), 37.33);  // 1 degree of freedom
  }
}

TEST(OsRandomTest, ABoundOfOneOrZeroGivesZero) {
  OsRandom random;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(random.Below(1), 0u);
    EXPECT_EQ(random.Below(0), 0u);
  }
}

}  // namespace
}  // namespace bix
