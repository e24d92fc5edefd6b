/*
 * Turns a list of signed numbers into one small SVG bar each. A first pass finds the largest
 * magnitude on either side of zero, which fixes the shared axis and scale; a second pass draws
 * each bar against them.
 */
#include "bix/web/chart.h"

#include <fmt/format.h>

#include <algorithm>

namespace bix::web {

std::vector<std::string> BarsSvg(std::span<const BarValue> values) {
  using Wide = unsigned __int128;
  uint64_t most_pos = 0, most_neg = 0;
  for (const BarValue& v : values) {
    uint64_t& side = v.Negative ? most_neg : most_pos;
    side = std::max(side, v.Magnitude);
  }
  // The sum and the products below can pass 2^64, hence 128 bits. With 300 and -100 the range is
  // 400: the axis sits at 100 * 200 / 400 = 50, and the bars are 150 and 50 wide.
  const Wide range = static_cast<Wide>(most_pos) + most_neg;
  // The axis: as far from the left as the negative side's share.
  const int axis =
      range == 0 ? 0 : static_cast<int>(static_cast<Wide>(most_neg) * kBarWidth / range);
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const BarValue& v : values) {
    int length =
        range == 0 ? 0 : static_cast<int>(static_cast<Wide>(v.Magnitude) * kBarWidth / range);
    if (v.Magnitude != 0) length = std::max(length, 1);
    const int x = v.Negative ? axis - length : axis;
    std::string svg = fmt::format(
        "<svg class=\"bar\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" aria-hidden=\"true\">",
        kBarWidth, kBarHeight);
    // A tiny negative value beside a large positive one gives axis 0 and length 1, so x is -1; the
    // clamp to 0 keeps that pixel in view.
    if (length > 0) {
      svg += fmt::format("<rect class=\"{}\" x=\"{}\" y=\"0\" width=\"{}\" height=\"{}\"/>",
                         v.Negative ? "neg" : "pos", std::max(x, 0), length, kBarHeight);
    }
    svg += fmt::format("<line x1=\"{0}\" y1=\"0\" x2=\"{0}\" y2=\"{1}\"/></svg>", axis, kBarHeight);
    out.push_back(std::move(svg));
  }
  return out;
}

}  // namespace bix::web
