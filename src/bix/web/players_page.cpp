/*
 * Serves the paged list of players and, when a name is asked for, the search results above it.
 * PlayersPage first reduces the query to valid values, so a bad `by` or `page` falls back to a
 * default and does not produce an error. It then runs the search, the count and the page query in
 * one transaction, and writes the HTML after that has ended. Each early return inside the
 * transaction has to call End first.
 */
#include "bix/web/players_page.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "bix/core/unicode.h"
#include "bix/web/board_read.h"
#include "bix/web/escape.h"
#include "bix/web/page_parts.h"

namespace bix::web {
namespace {

using store::Board;
using store::BoardInfo;
using store::Player;
using Args = std::map<std::string, std::string, std::less<>>;

// A missing argument and an empty one look the same to callers. The view points into `args`, so it
// must not outlive the map.
std::string_view Arg(const Args& args, std::string_view name) {
  auto it = args.find(name);
  return it == args.end() ? std::string_view() : std::string_view(it->second);
}

// Accepts either the board's public name or its column name; an unknown or empty name gives the
// richest board.
Board BoardNamed(std::string_view name) {
  for (const BoardInfo& b : store::kBoards) {
    if (b.Name == name || b.Column == name) return b.Which;
  }
  return Board::Richest;
}

// A page number: digits only, at least 1 (one too large for a number is
// past the last page); anything else is the first page.
int64_t PageNumber(std::string_view text) {
  int64_t n = 1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // This test comes before the range check, so a huge negative number is page 1 and not the last
  // page. "7x" stops before the end of the text and "+3" is not parsed at all, so both give 1.
  // "99999999999999999999" is consumed whole and goes on to the next line.
  if (end != text.data() + text.size() || text.empty() || text[0] == '-') return 1;
  if (ec == std::errc::result_out_of_range) return INT64_MAX;
  if (ec != std::errc() || n < 1) return 1;
  return n;
}

// The players `q` names: the store's lookup of that name first, then the
// nicks that begin with it.
Result<std::string> Search(store::ReadOnlyDb& db, std::string_view q) {
  using R = Result<std::string>;
  std::string out = fmt::format("<h2>Players named “{}”</h2>\n", EscapeHtml(VisibleName(q)));
  auto exact = db.UserByNick(LowerCase(q));
  if (!exact) return R::Error(exact.error());
  auto begins = db.NickPrefix(LowerCase(q), kPlayersPage);
  if (!begins) return R::Error(begins.error());
  std::vector<Player> shown;
  // The exact match goes in first, so it leads the list; a record with an empty nick is not shown.
  if (*exact && !(*exact)->Nick.empty()) shown.push_back(**exact);
  for (Player& p : *begins) {
    // The exact match usually begins with the searched name too, so it is skipped when it comes up
    // again. Comparing with the front is enough, since that is where the exact match stands. The
    // list can thus reach kPlayersPage + 1 names.
    if (shown.empty() || shown.front().ID != p.ID) shown.push_back(std::move(p));
  }
  if (shown.empty()) return out + "<p id=\"found\">Nobody by that name.</p>\n";
  out += "<ul id=\"found\">\n";
  for (const Player& p : shown) out += "<li>" + PlayerLink(p.Nick) + "</li>\n";
  return out + "</ul>\n";
}

}  // namespace

Response PlayersPage(store::ReadOnlyDb& db, const Args& args, int64_t now) {
  const Board by = BoardNamed(Arg(args, "by"));
  const BoardInfo& info = store::InfoOf(by);
  const std::string_view q = Arg(args, "q");
  int64_t page = PageNumber(Arg(args, "page"));

  auto begun = db.Begin();
  if (!begun) return Unreadable(begun.error(), false, db.Locked());
  std::string found;
  if (!q.empty()) {
    auto searched = Search(db, q);
    if (!searched) {
      db.End();
      return Unreadable(searched.error(), false, db.Locked());
    }
    found = std::move(*searched);
  }
  auto me = db.OwnRecord();
  if (!me) {
    db.End();
    return Unreadable(me.error(), false, db.Locked());
  }
  const uint64_t own_id = *me ? (*me)->ID : 0;
  auto count = db.BoardCount(by, own_id);
  if (!count) {
    db.End();
    return Unreadable(count.error(), false, db.Locked());
  }
  // Rounds up: 50 players make 1 page and 51 make 2. An empty board still has 1 page, which keeps
  // `page` at 1 or more.
  const int64_t pages = std::max<int64_t>(1, (*count + kPlayersPage - 1) / kPlayersPage);
  // Must come before the offset is computed: PageNumber can return INT64_MAX, and multiplying that
  // would overflow.
  page = std::min(page, pages);
  const int64_t offset = (page - 1) * kPlayersPage;
  auto listed = db.BoardPage(by, offset, kPlayersPage, own_id);
  db.End();
  if (!listed) return Unreadable(listed.error(), false, db.Locked());

  std::string title = fmt::format("Players by {}, page {} - {}", info.Name, page, kPageTitle);
  std::string body = Head(title);
  body += fmt::format("<p><a href=\"/\">All boards</a></p>\n<h1>Players by {}</h1>\n", info.Name);
  body += fmt::format(
      "<form id=\"search\" action=\"/players\" method=\"get\"><label>Find a player "
      "<input type=\"search\" name=\"q\" maxlength=\"100\" value=\"{}\"></label>"
      "<input type=\"hidden\" name=\"by\" value=\"{}\"> <button>Find</button></form>\n",
      EscapeHtml(q), info.Name);
  body += found;
  body += "<nav class=\"sort\">By: ";
  for (Board which : kPageOrder) {
    const std::string_view name = store::InfoOf(which).Name;
    // The board being shown is plain bold text; the others are links, which start again at page 1.
    body += which == by ? fmt::format("<strong>{}</strong> ", name)
                        : fmt::format("<a href=\"/players?by={0}\">{0}</a> ", name);
  }
  body += "</nav>\n";
  body += fmt::format("<p id=\"count\">{} players; page {} of {}.</p>\n", Grouped(*count),
                      Grouped(page), Grouped(pages));
  // offset + 1 is the position of the page's first row counted from 1, for example 101 on page 3.
  body += BoardList(by, *listed, offset + 1, "all");
  body += "<nav class=\"pages\">";
  if (page > 1) {
    body += fmt::format("<a rel=\"prev\" href=\"/players?by={}&amp;page={}\">Previous</a>",
                        info.Name, page - 1);
  }
  if (page < pages) {
    body += fmt::format("<a rel=\"next\" href=\"/players?by={}&amp;page={}\">Next</a>", info.Name,
                        page + 1);
  }
  body += "</nav>\n";
  body += ReadAtLine(now, now, false);
  body += Foot();
  return {200, kHtml, std::move(body)};
}

}  // namespace bix::web
