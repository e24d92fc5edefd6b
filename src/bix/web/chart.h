// The pictures of the page: inline SVG drawn from the numbers, no script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bix::web {

struct Bar {
  std::string Label;  // as shown in the bar's tooltip, escaped by BarsSvg
  std::string Shown;  // the number as the page writes it
  uint64_t Length = 0;
};

// The picture's size in CSS pixels.
inline constexpr int kChartWidth = 640;
inline constexpr int kBarHeight = 20;
inline constexpr int kBarGap = 6;

// Horizontal bars, one per entry in order, the longest as wide as the
// picture and the others in proportion (exact integer arithmetic); each bar
// carries its label and number as a tooltip. `title` names the picture.
std::string BarsSvg(std::string_view title, std::span<const Bar> bars);

}  // namespace bix::web
