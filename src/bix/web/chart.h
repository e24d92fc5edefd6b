// The pictures of the page: inline SVG drawn from the numbers, no script.
// Each board is one list whose entries carry their own bar, so the picture
// and the names and numbers are one thing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bix::web {

// A board's number as a bar: its sign and size (exact: unsigned coins up to
// 2^64 - 1 and signed counters down to -2^63 alike).
struct BarValue {
  bool Negative = false;
  uint64_t Magnitude = 0;
};

// The bar's size in CSS pixels.
inline constexpr int kBarWidth = 200;
inline constexpr int kBarHeight = 10;

// One bar per value, on a common axis: positive values to the right of it,
// negative ones to the left, the largest of each side in proportion to the
// other (exact integer arithmetic); the axis sits at the left when no value
// is negative. A zero has no bar, and any other value at least one pixel.
std::vector<std::string> BarsSvg(std::span<const BarValue> values);

}  // namespace bix::web
