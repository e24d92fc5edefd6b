#include "bix/store/accounts.h"

#include "bix/store/sqlite.h"

namespace bix::store {

const char* const kAccountTables[2] = {
    "CREATE TABLE IF NOT EXISTS `accounts` (`account` text,`player_id` integer,"
    "PRIMARY KEY (`account`))",
    "CREATE INDEX IF NOT EXISTS `idx_accounts_player_id` ON `accounts`(`player_id`)",
};

namespace {

constexpr std::string_view kBound =
    "EXISTS (SELECT 1 FROM `accounts` WHERE `player_id` = `players`.`id`)";

struct AccountStatements {
  std::string bound_to = BixDb::SelectPlayerSql() +
                         " WHERE `id` = (SELECT `player_id` FROM `accounts` WHERE `account` = ?)"
                         " AND `deleted_at` IS NULL LIMIT 1";
  std::string bound_by_nick = BixDb::SelectPlayerSql() +
                              " WHERE `nick` = ? AND `deleted_at` IS NULL AND " +
                              std::string(kBound) + " ORDER BY `id` LIMIT 1";
  // The bound record with the nick, else any; each part a search in the
  // nick index, in id order.
  std::string by_nick_bound_first =
      BixDb::SelectPlayerSql() +
      " WHERE `id` = coalesce((SELECT `id` FROM `players` WHERE `nick` = ? AND `deleted_at` IS "
      "NULL AND " +
      std::string(kBound) +
      " ORDER BY `id` LIMIT 1), (SELECT `id` FROM `players` WHERE `nick` = ? AND `deleted_at` IS "
      "NULL ORDER BY `id` LIMIT 1)) LIMIT 1";
  std::string is_bound =
      BixDb::SelectPlayerSql() + " WHERE `id` = ? AND " + std::string(kBound) + " LIMIT 1";
  // As BixDb::FindUser's, the records with an account left out.
  std::string unbound = BixDb::SelectPlayerSql() +
                        " WHERE (nick = ? or host = ?) AND +`deleted_at` IS NULL AND NOT " +
                        std::string(kBound) + " ORDER BY `id` LIMIT 1";
  std::string unbound_by_nick = BixDb::SelectPlayerSql() +
                                " WHERE `nick` = ? AND `deleted_at` IS NULL AND NOT " +
                                std::string(kBound) + " ORDER BY `id` LIMIT 1";
  std::string bind =
      "INSERT INTO `accounts` (`account`,`player_id`) VALUES (?,?) "
      "ON CONFLICT(`account`) DO UPDATE SET `player_id` = excluded.`player_id`";
};

const AccountStatements& Sql() {
  static const AccountStatements s;
  return s;
}

}  // namespace

std::optional<Player> Accounts::BoundTo(const std::string& account) {
  const SqlValue by[] = {SqlValue::Text(account)};
  return db_.FindPlayerBy(Sql().bound_to, by);
}

std::optional<Player> Accounts::BoundByNick(const std::string& nick) {
  const SqlValue by[] = {SqlValue::Text(nick)};
  return db_.FindPlayerBy(Sql().bound_by_nick, by);
}

std::optional<Player> Accounts::ByNickBoundFirst(const std::string& nick) {
  const SqlValue by[] = {SqlValue::Text(nick), SqlValue::Text(nick)};
  return db_.FindPlayerBy(Sql().by_nick_bound_first, by);
}

bool Accounts::IsBound(uint64_t id) {
  const SqlValue by[] = {SqlValue::Uint(id)};
  return db_.FindPlayerBy(Sql().is_bound, by).has_value();
}

std::optional<Player> Accounts::FindUnboundByNick(const std::string& nick) {
  const SqlValue by[] = {SqlValue::Text(nick)};
  return db_.FindPlayerBy(Sql().unbound_by_nick, by);
}

std::optional<Player> Accounts::FindUnbound(const std::string& nick, const std::string& host) {
  const SqlValue by[] = {SqlValue::Text(nick), SqlValue::Text(host)};
  return db_.FindPlayerBy(Sql().unbound, by);
}

bool Accounts::Bind(const std::string& account, uint64_t id) {
  const SqlValue values[] = {SqlValue::Text(account), SqlValue::Uint(id)};
  return db_.WriteStep(Sql().bind, values);
}

}  // namespace bix::store
