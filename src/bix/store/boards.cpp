/*
 * Builds the SQL texts for player lookups and leaderboards, and turns a result row into a Player.
 * The lookups and boards all extend SelectPlayerSql, whose column list comes from kPlayerColumns.
 * ReadPlayerRow takes its column positions from that same array, so it fits only rows selected in
 * that order. The fixed texts are built once, on first call, and returned by reference; BoardSql
 * builds a new string each time.
 */
#include "bix/store/boards.h"

#include <fmt/format.h>

#include <algorithm>

#include "bix/store/columns.h"
#include "bix/store/time_text.h"

namespace bix::store {
namespace {

Time ReadTime(const Row& r, int col) { return r.IsNull(col) ? Time{} : ParseTimeText(r.Text(col)); }

// N counts the literal's closing NUL, so N - 1 is the name's length. Being consteval, a misspelt
// column name stops the build.
template <size_t N>
consteval int Col(const char (&name)[N]) {
  return PlayerColumn(std::string_view(name, N - 1));
}

std::string QuotedText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote inside the text is doubled, as SQL requires: O'Neil becomes 'O''Neil'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

const BoardInfo& InfoOf(Board board) {
  for (const BoardInfo& b : kBoards) {
    if (b.Which == board) return b;
  }
  return kBoards[0];  // not reached: every board has its row
}

const std::string& SelectPlayerSql() {
  static const std::string sql = "SELECT " + QuotedNames(kPlayerColumns) + " FROM `players`";
  return sql;
}

const std::string& FindUserSql() {
  // The unary plus keeps the planner off idx_players_deleted_at (nearly every
  // row is live, so it narrows nothing): the OR is then answered from the nick
  // and the host index together, and the few rows found are sorted by id.
  static const std::string sql =
      SelectPlayerSql() +
      " WHERE (nick = ? or host = ?) AND +`deleted_at` IS NULL ORDER BY `id` LIMIT 1";
  return sql;
}

const std::string& UserByNickSql() {
  static const std::string sql =
      SelectPlayerSql() + " WHERE `nick` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
  return sql;
}

const std::string& PlayerByNameSql() {
  static const std::string bound =
      "(SELECT `players`.`id` FROM `accounts` JOIN `players` ON `players`.`id` = "
      "`accounts`.`player_id` WHERE `accounts`.`account` = ? AND `players`.`deleted_at` IS NULL)";
  // A subquery without a row yields NULL, so coalesce moves on to the next one. `bound` appears
  // twice, hence three parameters in order: account, folded account, nick. If all three yield
  // NULL, `id` = NULL matches no row.
  static const std::string sql =
      SelectPlayerSql() + " WHERE `id` = coalesce(" + bound + ", " + bound +
      ", (SELECT `id` FROM `players` WHERE `nick` = ? AND `deleted_at` IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM `accounts` WHERE `accounts`.`player_id` = `players`.`id`) ORDER BY `id` "
      "LIMIT 1)) AND `deleted_at` IS NULL LIMIT 1";
  return sql;
}

const std::string& UserByIdSql() {
  static const std::string sql =
      SelectPlayerSql() + " WHERE `id` = ? AND `deleted_at` IS NULL LIMIT 1";
  return sql;
}

std::string_view OwnRecordSql() { return "SELECT `player_id` FROM `bots` WHERE `id` = 1 LIMIT 1"; }

std::string BoardSql(Board board, std::string_view bot_nick) {
  const std::string_view column = InfoOf(board).Column;
  // In SQL, NULL != 'x' is not true, so this condition also drops rows whose nick is NULL.
  const std::string nick =
      board == Board::Richest ? "nick != " + QuotedText(bot_nick) + " AND " : std::string();
  return fmt::format("{} WHERE {}`deleted_at` IS NULL ORDER BY {} desc LIMIT {}", SelectPlayerSql(),
                     nick, column, kBoardSize);
}

Player ReadPlayerRow(const Row& r, std::string* negative) {
  Player p;
  p.ID = static_cast<uint64_t>(r.Int(Col("id")));
  p.CreatedAt = ReadTime(r, Col("created_at"));
  p.UpdatedAt = ReadTime(r, Col("updated_at"));
  if (!r.IsNull(Col("deleted_at"))) p.DeletedAt = ParseTimeText(r.Text(Col("deleted_at")));
  p.Nick = r.Text(Col("nick"));
  p.Host = r.Text(Col("host"));
  p.Bixting = r.Int(Col("bixting"));
  p.Anarchy = r.Int(Col("anarchy"));
  p.Trickery = r.Int(Col("trickery"));
  p.Health = r.Int(Col("health"));
  p.LastMined = r.Int(Col("last_mined"));
  p.LastRested = r.Int(Col("last_rested"));
  p.Bankrupcy = r.Int(Col("bankrupcy"));
  // A negative ledger_head also becomes 0, but is not reported through `negative`.
  p.LedgerHead = std::max<int64_t>(0, r.Int(Col("ledger_head")));
  const int64_t coins = r.Int(Col("coins")), lost = r.Int(Col("coins_lost"));
  p.Coins = coins < 0 ? 0 : static_cast<uint64_t>(coins);
  p.CoinsLost = lost < 0 ? 0 : static_cast<uint64_t>(lost);
  // Copied after the clamp: a stored -5 gives 0 here too.
  p.StoredCoins = p.Coins;
  if (negative != nullptr) {
    negative->clear();
    if (coins < 0) *negative = fmt::format("coins {}", coins);
    // With only coins_lost at -1 the text is "coins_lost -1", without the " and ".
    if (lost < 0) {
      *negative += fmt::format("{}coins_lost {}", negative->empty() ? "" : " and ", lost);
    }
  }
  return p;
}

}  // namespace bix::store
