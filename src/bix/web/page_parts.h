// The parts every page is made of: the head with its own title, the foot,
// a player's name and link, times as a reader wants them ("2 hours ago",
// the exact UTC time in the title), the line that says when the data was
// read, and the boards' numbers. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bix/store/boards.h"
#include "bix/store/player.h"
#include "bix/web/chart.h"

namespace bix::web {

inline constexpr std::string_view kSiteName = "bixbot standings";

// "<!DOCTYPE html> ... <body>" with `title` (escaped) as the page's title.
std::string Head(std::string_view title);
std::string Foot();

// The player's name, isolated and with its control characters visible,
// linking to their page; the whole name (as plain text) in the title.
std::string PlayerLink(std::string_view nick);

// A Unix time as "2026-12-20 19:37:03 UTC"; the number itself when it is no
// date.
std::string UtcText(int64_t unix_sec);
// "2 hours ago" / "in 12 minutes" / "just now" from `now`.
std::string RelativeText(int64_t unix_sec, int64_t now);
// <time> with the relative text and the exact UTC time in its title.
std::string TimeHtml(int64_t unix_sec, int64_t now);

// The line that says when the page's data was read; `from_copy`: the file
// could not be read just now (another program's lock) and this is the last
// good copy ("as of 14:02:11, 9 s ago"). Marked so that a kept page can
// have it written anew (WithReadAt).
std::string ReadAtLine(int64_t read_at, int64_t now, bool from_copy);
// `body` with its read-at line written for `now`.
std::string WithReadAt(std::string_view body, int64_t read_at, int64_t now, bool from_copy);

// A board's number for a player: coins and coins lost are unsigned, the
// others signed; both stay exact integers all the way to the page.
struct Value {
  bool Unsigned = false;
  uint64_t U = 0;
  int64_t S = 0;
  std::string Text() const;
  BarValue Bar() const;
};
Value BoardValue(store::Board board, const store::Player& p);
// The board's name on the page ("Richest (coins)") and as a rank ("richest",
// "most often bankrupt").
std::string_view Heading(store::Board board);
std::string_view RankWord(store::Board board);
// "1st", "2nd", "3rd", "11th", "112th".
std::string Ordinal(int64_t n);

}  // namespace bix::web
