/*
 * Builds the pieces of HTML and text that pages are put together from: head and foot, player
 * links, times, and the words and numbers of the boards. ReadAtLine and WithReadAt work as a pair:
 * one wraps its line in fixed markers, the other finds them in a finished body and puts a fresh
 * line there. The current time is always an argument, so the same inputs give the same text.
 */
#include "bix/web/page_parts.h"

#include <fmt/format.h>
#include <time.h>

#include "bix/web/escape.h"

namespace bix::web {

using store::Board;
using store::Player;

std::string Head(std::string_view title) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{}</title><link rel=\"stylesheet\" href=\"/style.css\"></head><body>\n",
      EscapeHtml(VisibleName(title)));
}

std::string Foot() { return "</body></html>\n"; }

// The nick lands in three places, each with its own encoding: a URL path segment, an attribute and
// the link's text.
std::string PlayerLink(std::string_view nick) {
  return fmt::format("<a href=\"/player/{}\" title=\"{}\">{}</a>", EncodePathSegment(nick),
                     EscapeHtml(VisibleName(nick)), NameHtml(nick));
}

std::string UtcText(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A time that has no calendar form here comes back as its bare number of seconds.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
    return std::to_string(unix_sec);
  }
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string RelativeText(int64_t unix_sec, int64_t now) {
  const bool future = unix_sec > now;
  // The distance, unsigned so that no pair of times overflows.
  const uint64_t d = future ? static_cast<uint64_t>(unix_sec) - static_cast<uint64_t>(now)
                            : static_cast<uint64_t>(now) - static_cast<uint64_t>(unix_sec);
  if (d < 5) return "just now";
  struct Unit {
    uint64_t Seconds;
    std::string_view Name;
  };
  // Largest first, and the loop stops at the first unit that fits, rounding down: 7199 s gives
  // 7199 / 3600 = 1, "1 hour ago". At least 5 s are left here, so the last unit always fits and
  // the amount is never empty.
  constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  std::string amount;
  for (const Unit& u : kUnits) {
    if (d >= u.Seconds) {
      const uint64_t n = d / u.Seconds;
      amount = fmt::format("{} {}{}", n, u.Name, n == 1 ? "" : "s");
      break;
    }
  }
  return future ? "in " + amount : amount + " ago";
}

std::string TimeHtml(int64_t unix_sec, int64_t now) {
  return fmt::format("<time title=\"{0}\">{1}</time>", UtcText(unix_sec),
                     RelativeText(unix_sec, now));
}

namespace {
// The closing marker includes an HTML comment, so that an ordinary paragraph end is not taken for
// it.
constexpr std::string_view kReadAtOpen = "<p id=\"read-at\">", kReadAtClose = "</p><!--read-at-->";
}

std::string ReadAtLine(int64_t read_at, int64_t now, bool from_copy) {
  std::string text;
  const std::string clock = UtcText(read_at);
  if (from_copy) {
    // "as of 14:02:11, 9 s ago": the clock time alone, then the age.
    const std::string hms = clock.size() >= 19 ? clock.substr(11, 8) : clock;
    // A clock set back since the read shows 0 s, not a negative age.
    const int64_t age = now >= read_at ? now - read_at : 0;
    text = fmt::format(
        "<strong>as of <time title=\"{}\">{}</time>, {} s ago</strong>: the file is busy (most "
        "likely locked by another program) just now, so this is the last copy read.",
        clock, hms, age);
  } else {
    // In "2024-05-01 14:02:11 UTC" the clock time starts at position 11; a text under 19
    // characters is shown whole.
    text = fmt::format("Data read at <time title=\"{}\">{}</time> ({}).", clock,
                       clock.size() >= 19 ? clock.substr(11) : clock, RelativeText(read_at, now));
  }
  return std::string(kReadAtOpen) + text + std::string(kReadAtClose);
}

std::string WithReadAt(std::string_view body, int64_t read_at, int64_t now, bool from_copy) {
  const size_t from = body.find(kReadAtOpen);
  // A missing opening marker carries npos over, so the one test below covers either marker missing
  // and returns the body unchanged.
  const size_t to = from == std::string_view::npos ? from : body.find(kReadAtClose, from);
  if (to == std::string_view::npos) return std::string(body);
  std::string out(body.substr(0, from));
  out += ReadAtLine(read_at, now, from_copy);
  // Skips the old closing marker, as the new line brings its own; the result can be passed through
  // here again.
  out += body.substr(to + kReadAtClose.size());
  return out;
}

std::string Value::Text() const { return Unsigned ? Grouped(U) : Grouped(S); }

BarValue Value::Bar() const {
  if (Unsigned) return {false, U};
  if (S >= 0) return {false, static_cast<uint64_t>(S)};
  // Adding 1 before the negation keeps it in range: INT64_MIN becomes 9223372036854775807, and the
  // last 1 is added unsigned.
  return {true, static_cast<uint64_t>(-(S + 1)) + 1};  // |INT64_MIN| too
}

// The flag, the unsigned number, then the signed one: coin amounts use the second, the other
// boards the third.
Value BoardValue(Board board, const Player& p) {
  switch (board) {
    case Board::Richest:
      return {true, p.Coins, 0};
    case Board::Losers:
      return {true, p.CoinsLost, 0};
    case Board::Strongest:
      return {false, 0, p.Anarchy};
    case Board::Healthiest:
      return {false, 0, p.Health};
    case Board::Bankruptest:
      return {false, 0, p.Bankrupcy};
  }
  return {};
}

std::string_view Heading(Board board) {
  switch (board) {
    case Board::Richest:
      return "Richest (coins)";
    case Board::Strongest:
      return "Strongest (strength)";
    case Board::Healthiest:
      return "Healthiest (health)";
    case Board::Losers:
      return "Losers (coins lost)";
    case Board::Bankruptest:
      return "Bankruptest (times bankrupt)";
  }
  return {};
}

std::string_view RankWord(Board board) {
  switch (board) {
    case Board::Richest:
      return "richest";
    case Board::Strongest:
      return "strongest";
    case Board::Healthiest:
      return "healthiest";
    case Board::Losers:
      return "biggest loser";
    case Board::Bankruptest:
      return "most often bankrupt";
  }
  return {};
}

// The last two digits decide first: 112 leaves 12 and keeps "th", while 122 leaves 22, then 2, and
// gets "nd".
std::string Ordinal(int64_t n) {
  const int64_t hundred = n % 100, ten = n % 10;
  std::string_view suffix = "th";
  if (hundred < 11 || hundred > 13) {
    if (ten == 1) suffix = "st";
    if (ten == 2) suffix = "nd";
    if (ten == 3) suffix = "rd";
  }
  return fmt::format("{}{}", Grouped(n), suffix);
}

}  // namespace bix::web
