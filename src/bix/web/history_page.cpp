/*
 * Shows a player's coin ledger as an HTML section with a balance chart and a table, and as JSON.
 * Both forms parse the same query arguments, read through a LedgerReader between Begin and End,
 * and build their rows of output afterwards. Paging works by row id: when older rows follow, the
 * id of a page's last row is the cursor for the next request. The two differ on bad arguments: the
 * section falls back to the newest rows, the JSON form answers 400.
 */
#include "bix/web/history_page.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "bix/core/unicode.h"
#include "bix/web/escape.h"
#include "bix/web/page_parts.h"

namespace bix::web {
namespace {

using Json = nlohmann::ordered_json;
using store::LedgerRow;

// Formats a time in UTC. A time that gmtime_r cannot convert, or whose year is outside 1 to 9999,
// comes back as the plain number of seconds. The year bound also keeps the longest format used
// here, 23 characters, within buf.
std::string DateTime(int64_t unix_sec, const char* format) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
    return std::to_string(unix_sec);
  }
  char buf[32];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Zero gets no sign; a negative number has its minus from Grouped.
std::string Signed(int64_t v) { return v > 0 ? "+" + Grouped(v) : Grouped(v); }

// The rows before the cursor and whether older ones follow, in one read
// transaction; the error text when the file could not be read.
struct Page {
  std::vector<LedgerRow> Rows;
  int64_t Next = 0;  // the cursor of the next page; 0: none
};
// The caller begins and ends the read transaction.
Result<Page> ReadPage(store::LedgerReader& reader, uint64_t player, const HistoryQuery& q) {
  // One row more than asked for tells whether older ones follow, without a count. With a limit of
  // 2 and rows 9, 7 and 4 coming back, 4 is dropped and Next becomes 7, so the next page goes on
  // below 7.
  auto rows = reader.History(player, q.Before, q.Limit + 1);
  if (!rows) return Result<Page>::Error(rows.error());
  Page page;
  page.Rows = std::move(*rows);
  if (page.Rows.size() > static_cast<size_t>(q.Limit)) {
    page.Rows.resize(static_cast<size_t>(q.Limit));
    page.Next = page.Rows.back().Id;
  }
  return page;
}

}  // namespace

// A missing argument keeps the default of HistoryQuery. The first bad one ends the parse with its
// error; `before` is looked at first.
Result<HistoryQuery> ParseHistoryQuery(const QueryArgs& args, int max_limit) {
  using R = Result<HistoryQuery>;
  HistoryQuery q;
  for (const std::string_view name : {"before", "limit"}) {
    const auto it = args.find(name);
    if (it == args.end()) continue;
    const std::string_view value = it->second;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars alone would take a leading minus and stop quietly at the first non-digit, as in
    // "12a". A number too large for int64_t shows up in `ec`, and 0 fails v < 1.
    const bool digits =
        !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || ec != std::errc() || end != value.data() + value.size() || v < 1 ||
        (name == "limit" && v > max_limit)) {
      return R::Error(name == "limit" ? fmt::format("limit is a number from 1 to {}", max_limit)
                                      : std::string("before is a row id, a number from 1"));
    }
    if (name == "before") {
      q.Before = v;
    } else {
      // v is at most max_limit here, itself an int, so the cast loses nothing.
      q.Limit = static_cast<int>(v);
    }
  }
  return q;
}

std::string BalanceSvg(std::optional<int64_t> before, const std::vector<LedgerRow>& rows,
                       int64_t from, int64_t to) {
  constexpr int kLeft = 80, kRight = 10, kTop = 10, kBottom = 30;
  constexpr int kW = kBalanceChartWidth, kH = kBalanceChartHeight;
  constexpr int kPlotW = kW - kLeft - kRight, kPlotH = kH - kTop - kBottom;
  // The steps: the balance at `from`, then each row's from its time on.
  std::vector<std::pair<int64_t, int64_t>> steps;
  if (before) steps.push_back({from, *before});
  // Rows must come oldest first, since each step ends where the next one begins. A row dated
  // before `from` is pulled to the left edge.
  for (const LedgerRow& r : rows) steps.push_back({std::max(r.At, from), r.Balance});
  // Stays 0 when no balance is positive; y then puts each step on the bottom line instead of
  // dividing by zero.
  int64_t top = 0;
  for (const auto& [t, b] : steps) top = std::max(top, b);
  // At least 1, so that x can divide by it when `from` and `to` are equal.
  const int64_t span = std::max<int64_t>(1, to - from);
  auto x = [&](int64_t t) {
    // std::clamp requires from <= to, so callers must pass the period in order.
    const int64_t clamped = std::clamp(t, from, to);
    return kLeft + static_cast<int>(static_cast<__int128>(clamped - from) * kPlotW / span);
  };
  // SVG's y grows downwards: a balance equal to `top` lands at kTop, and one of 0 or less at kTop
  // + kPlotH.
  auto y = [&](int64_t b) {
    const int64_t v = std::max<int64_t>(0, b);
    return kTop + kPlotH -
           (top == 0 ? 0 : static_cast<int>(static_cast<__int128>(v) * kPlotH / top));
  };
  std::string points;
  // Each step adds its left and right end at one height. The next step starts at that same x, so
  // the polyline joins them with a vertical line. Steps (0, 5) and (10, 8) with to = 20 give
  // points at times 0, 10, 10, 20 and balances 5, 5, 8, 8.
  for (size_t i = 0; i < steps.size(); ++i) {
    const int64_t end = i + 1 < steps.size() ? steps[i + 1].first : to;
    points += fmt::format("{},{} {},{} ", x(steps[i].first), y(steps[i].second), x(end),
                          y(steps[i].second));
  }
  const std::string title =
      fmt::format("Balance from {} to {}", DateTime(from, "%Y-%m-%d"), DateTime(to, "%Y-%m-%d"));
  std::string out = fmt::format(
      "<svg class=\"chart\" id=\"balance-chart\" xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"{2}\">"
      "<title>{2}</title><rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"#f4f1e8\"/>",
      kW, kH, EscapeHtml(title));
  // The axes and their labels: the balance at the bottom and the top, the
  // dates at the start, the middle and the end.
  out += fmt::format(
      "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#555\"/>"
      "<line x1=\"{0}\" y1=\"{2}\" x2=\"{3}\" y2=\"{2}\" stroke=\"#555\"/>",
      kLeft, kTop, kTop + kPlotH, kLeft + kPlotW);
  out += fmt::format(
      "<text class=\"axis\" x=\"{0}\" y=\"{1}\" text-anchor=\"end\" font-size=\"11\">{2}</text>"
      "<text class=\"axis\" x=\"{0}\" y=\"{3}\" text-anchor=\"end\" font-size=\"11\">{4}</text>"
      "<text class=\"axis\" x=\"12\" y=\"{5}\" font-size=\"11\" transform=\"rotate(-90 12 {5})\" "
      "text-anchor=\"middle\">coins</text>",
      kLeft - 4, kTop + kPlotH, "0", kTop + 10, EscapeHtml(Grouped(top)), kTop + kPlotH / 2);
  const int64_t mid = from + (to - from) / 2;
  out += fmt::format(
      "<text class=\"axis\" x=\"{0}\" y=\"{3}\" font-size=\"11\">{4}</text>"
      "<text class=\"axis\" x=\"{1}\" y=\"{3}\" font-size=\"11\" text-anchor=\"middle\">{5}</text>"
      "<text class=\"axis\" x=\"{2}\" y=\"{3}\" font-size=\"11\" text-anchor=\"end\">{6}</text>",
      kLeft, kLeft + kPlotW / 2, kLeft + kPlotW, kH - 10, DateTime(from, "%Y-%m-%d"),
      DateTime(mid, "%Y-%m-%d"), DateTime(to, "%Y-%m-%d"));
  // Without steps there is no line, and size() - 1 below would wrap on the empty string. The
  // substr drops the trailing space.
  if (!steps.empty()) {
    out += fmt::format(
        "<polyline class=\"balance\" fill=\"none\" stroke=\"#c8901e\" stroke-width=\"2\" "
        "points=\"{}\"/>",
        points.substr(0, points.size() - 1));
  }
  return out + "</svg>";
}

std::string HistorySection(store::ReadOnlyDb& db, const store::Player& player,
                           const QueryArgs& args, int64_t now) {
  std::string out = "<section id=\"history\"><h2>Coin history</h2>\n";
  Result<HistoryQuery> q = ParseHistoryQuery(args, kHistoryRows);
  if (!q) q = HistoryQuery{};  // a cursor that makes no sense: the newest rows
  // Set after parsing, so a valid limit in the address does not change the table's length.
  q->Limit = kHistoryRows;
  // The error text is ignored: the page shows the same sentence whichever read failed.
  auto failed = [&](const std::string&) {
    return out + "<p>The history could not be read just now; try again.</p>\n</section>\n";
  };
  if (!db.Begin()) return failed("");
  store::LedgerReader reader = db.Ledger();
  Result<bool> exists = reader.Exists();
  if (!exists) return failed(exists.error());
  if (!*exists) {
    db.End();
    return out + "<p>No history yet.</p>\n</section>\n";
  }
  Result<Page> page = ReadPage(reader, player.ID, *q);
  const int64_t from = now - kChartDays * 86400;
  auto period = reader.Since(player.ID, from, 10000);
  // Both reads are done, so the transaction ends before their results are checked and drawn.
  db.End();
  if (!page) return failed(page.error());
  if (!period) return failed(period.error());
  out += BalanceSvg(period->BalanceBefore, period->Rows, from, now);
  if (page->Rows.empty()) {
    out += "<p>No movements yet.</p>\n";
  } else {
    out +=
        "<div class=\"wide\"><table "
        "id=\"history-rows\"><tr><th>Time</th><th>Command</th><th>Change</th>"
        "<th>Balance</th><th>With</th></tr>\n";
    for (const LedgerRow& r : page->Rows) {
      out += fmt::format(
          "<tr data-id=\"{}\"><td>{}</td><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
          "<td>{}</td></tr>\n",
          r.Id, EscapeHtml(DateTime(r.At, "%Y-%m-%d %H:%M:%S UTC")), EscapeHtml(r.Command),
          Signed(r.Change), Grouped(r.Balance), r.OtherNick.empty() ? "" : PlayerLink(r.OtherNick));
    }
    out += "</table></div>\n";
  }
  if (page->Next != 0) {
    out += fmt::format("<p><a id=\"older\" href=\"/player/{}?before={}\">Older</a></p>\n",
                       EncodePathSegment(player.Nick), page->Next);
  }
  out += fmt::format(
      "<p><a href=\"/api/players/{}/history.json\">This history as JSON</a></p>\n</section>\n",
      EncodePathSegment(player.Nick));
  return out;
}

Response HistoryJson(store::ReadOnlyDb& db, std::string_view nick, const QueryArgs& args) {
  auto error = [](int status, std::string_view text) {
    return Response{status, kJson, Json({{"error", text}}).dump() + "\n"};
  };
  Result<HistoryQuery> q = ParseHistoryQuery(args, kMaxHistoryRows);
  if (!q) return error(400, q.error());
  if (!db.Begin()) return error(503, "the file could not be read just now; try again");
  auto player = db.UserByNick(LowerCase(nick));
  store::LedgerReader reader = db.Ledger();
  // A failed lookup is carried on as the error of `exists`, and ReadPage runs only with both a
  // ledger and a player. None of these steps returns early, so the single End below covers each
  // outcome.
  Result<bool> exists = player ? reader.Exists() : Result<bool>::Error(player.error());
  Result<Page> page =
      exists && *exists && *player ? ReadPage(reader, (**player).ID, *q) : Result<Page>(Page{});
  db.End();
  // Read errors come before the unknown nick, so a failed read is a 503 and not a 404. A known
  // player without a ledger gets a 200 with empty rows.
  if (!player || !exists || !page) {
    return error(503, "the file could not be read just now; try again");
  }
  if (!*player) return error(404, "not found");
  Json rows = Json::array();
  for (const LedgerRow& r : page->Rows) {
    rows.push_back({{"id", r.Id},
                    {"at", r.At},
                    {"command_id", r.CommandId},
                    {"command", r.Command},
                    {"change", r.Change},
                    {"balance", r.Balance},
                    {"other", r.OtherNick.empty() ? Json(nullptr) : Json(r.OtherNick)}});
  }
  // The "before" value is what a client sends back as the `before` argument for older rows; null
  // marks the last page.
  Json out = {{"player", (**player).Nick},
              {"rows", std::move(rows)},
              {"before", page->Next != 0 ? Json(page->Next) : Json(nullptr)}};
  // Compact output. With `replace`, invalid UTF-8 in a nick or command turns into U+FFFD, where
  // the default handler would throw.
  return {200, kJson, out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"};
}

}  // namespace bix::web
