/*
 * Reads the boards and single players from the store and renders a board as an HTML list.
 * ReadBoards and ReadPlayer begin a read transaction and end it before they return, so a result
 * shows one state of the file; FindPlayer runs inside a transaction its caller has begun. Store
 * errors are passed up as text, while an absent player is an empty optional.
 */
#include "bix/web/board_read.h"

#include <fmt/format.h>

#include "bix/core/unicode.h"
#include "bix/game/standings.h"
#include "bix/web/chart.h"
#include "bix/web/page_parts.h"

namespace bix::web {

using store::Board;
using store::BoardInfo;
using store::Player;

Result<Boards> ReadBoards(store::ReadOnlyDb& db) {
  Boards out;
  auto begun = db.Begin();
  if (!begun) return Result<Boards>::Error(begun.error());
  auto me = db.OwnRecord();
  if (!me) {
    db.End();
    return Result<Boards>::Error(me.error());
  }
  for (const BoardInfo& b : store::kBoards) {
    auto listed = db.BoardPlayers(b.Which);
    if (!listed) {
      db.End();
      return Result<Boards>::Error(listed.error());
    }
    // The list lands at the board's enum value, the index Boards::operator[] uses, so the order of
    // kBoards does not matter here.
    out.Lists[static_cast<size_t>(b.Which)] =
        game::RankedBoard(b.Which, std::move(*listed), me->value_or(Player{}));
  }
  db.End();
  return out;
}

Result<std::optional<PlayerView>> FindPlayer(store::ReadOnlyDb& db, std::string_view nick) {
  using R = Result<std::optional<PlayerView>>;
  auto found = db.UserByNick(LowerCase(nick));
  if (!found) return R::Error(found.error());
  // A record with an empty nick counts as no player.
  if (!*found || (*found)->Nick.empty()) return std::optional<PlayerView>();
  auto actions = db.Actions((*found)->ID);
  if (!actions) return R::Error(actions.error());
  return std::optional<PlayerView>(PlayerView{std::move(**found), std::move(*actions)});
}

Result<std::optional<PlayerView>> ReadPlayer(store::ReadOnlyDb& db, std::string_view nick) {
  auto begun = db.Begin();
  if (!begun) return Result<std::optional<PlayerView>>::Error(begun.error());
  auto found = FindPlayer(db, nick);
  db.End();
  return found;
}

std::string BoardList(Board board, const std::vector<Player>& players, int64_t first,
                      std::string_view id) {
  if (players.empty()) return "<p>Nobody yet.</p>\n";
  std::vector<BarValue> values;
  values.reserve(players.size());
  for (const Player& p : players) values.push_back(BoardValue(board, p).Bar());
  // Bars come back one per value in the same order, so bars[i] belongs to players[i]. Their scale
  // covers just the players passed in.
  const std::vector<std::string> bars = BarsSvg(values);
  std::string out = fmt::format("<ol class=\"board\" id=\"board-{}\" start=\"{}\">\n", id, first);
  for (size_t i = 0; i < players.size(); ++i) {
    out += fmt::format("<li><span class=\"entry\">{} <span class=\"n\">{}</span></span>{}</li>\n",
                       PlayerLink(players[i].Nick), BoardValue(board, players[i]).Text(), bars[i]);
  }
  return out + "</ol>\n";
}

}  // namespace bix::web
