/*
 * Draws a bar chart in two passes over the bars: the first finds the longest, which sets the
 * scale, and the second writes one rectangle for each.
 */
#include "bix/web/chart.h"

#include <fmt/format.h>

#include <algorithm>

#include "bix/web/escape.h"

namespace bix::web {

std::string BarsSvg(std::string_view title, std::span<const Bar> bars) {
  // At least the room of five bars, so an empty or short board still gets a
  // picture of a readable size.
  const int rows = std::max<int>(5, static_cast<int>(bars.size()));
  // Five rows make 5 * 26 + 6 = 136; the extra gap is the one above the first bar.
  const int height = rows * (kBarHeight + kBarGap) + kBarGap;
  uint64_t longest = 0;
  for (const Bar& b : bars) longest = std::max(longest, b.Length);
  std::string out = fmt::format(
      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"{2}\"><title>{2}</title>"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#f4f1e8\"/>",
      kChartWidth, height, EscapeHtml(title));
  int y = kBarGap;
  for (const Bar& b : bars) {
    // The product is 128 bits wide because a large count times 640 can exceed 64; 200 of 300 gives
    // 426.
    const int width =
        longest == 0
            ? 0
            : static_cast<int>(static_cast<unsigned __int128>(b.Length) * kChartWidth / longest);
    // A zero still gets a sliver two pixels wide, so its tooltip can be reached.
    out += fmt::format(
        "<rect x=\"0\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#c8901e\"><title>{}: {}</title>"
        "</rect>",
        y, std::max(width, 2), kBarHeight, EscapeHtml(b.Label), EscapeHtml(b.Shown));
    y += kBarHeight + kBarGap;
  }
  out += "</svg>";
  return out;
}

}  // namespace bix::web
