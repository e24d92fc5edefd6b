/*
 * Keeps the `accounts` table that ties a services account to a player record, and runs each lookup
 * and write on it through the store's own steps. Statement texts are built once and shared; the
 * lookups fill in folded names, ids or nicks and get back at most one record. The two start-up
 * passes walk the bindings in pages through one helper: one renames records inside a single
 * command transaction, the other only reads and reports.
 */
#include "bix/store/accounts.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <utility>

#include "bix/core/unicode.h"
#include "bix/core/utf8_valid.h"
#include "bix/store/boards.h"
#include "bix/store/console_log.h"
#include "bix/store/sqlite.h"

namespace bix::store {

// The index on `player_id` serves the "is some account bound to this record" test, which asks by
// record; the primary key serves lookups by name.
const char* const kAccountTables[2] = {
    "CREATE TABLE IF NOT EXISTS `accounts` (`account` text,`player_id` integer,"
    "PRIMARY KEY (`account`))",
    "CREATE INDEX IF NOT EXISTS `idx_accounts_player_id` ON `accounts`(`player_id`)",
};

namespace {

// Refers to `players`.`id` of the statement around it, so it fits only into a query that reads
// `players`.
constexpr std::string_view kBound =
    "EXISTS (SELECT 1 FROM `accounts` WHERE `player_id` = `players`.`id`)";

struct AccountStatements {
  // The key as given, then as folded: each a search of the primary key.
  std::string bound_to =
      BixDb::SelectPlayerSql() +
      " WHERE `id` = coalesce((SELECT `player_id` FROM `accounts` WHERE `account` = ?), "
      "(SELECT `player_id` FROM `accounts` WHERE `account` = ?)) AND `deleted_at` IS NULL LIMIT 1";
  // Has no `deleted_at` test: a deleted record that an account still points to counts as bound.
  std::string is_bound =
      BixDb::SelectPlayerSql() + " WHERE `id` = ? AND " + std::string(kBound) + " LIMIT 1";
  // As BixDb::FindUser's, the records with an account left out.
  std::string unbound = BixDb::SelectPlayerSql() +
                        " WHERE (nick = ? or host = ?) AND +`deleted_at` IS NULL AND NOT " +
                        std::string(kBound) + " ORDER BY `id` LIMIT 1";
  std::string unbound_by_nick = BixDb::SelectPlayerSql() +
                                " WHERE `nick` = ? AND `deleted_at` IS NULL AND NOT " +
                                std::string(kBound) + " ORDER BY `id` LIMIT 1";
  // Only `account` is unique, so binding a key again replaces its row instead of failing on the
  // primary key.
  std::string bind =
      "INSERT INTO `accounts` (`account`,`player_id`) VALUES (?,?) "
      "ON CONFLICT(`account`) DO UPDATE SET `player_id` = excluded.`player_id`";
  // The bindings of live records after a key, in the order of the keys, a
  // page at a time (CROSS JOIN: each account's record found by its key).
  std::string bindings =
      "SELECT `accounts`.`account`, `players`.`id`, `players`.`nick` FROM `accounts` CROSS JOIN "
      "`players` ON `players`.`id` = `accounts`.`player_id` WHERE `accounts`.`account` > ? AND "
      "`players`.`deleted_at` IS NULL ORDER BY `accounts`.`account` LIMIT 256";
  std::string other_with_nick =
      "SELECT `id` FROM `players` WHERE `nick` = ? AND `deleted_at` IS NULL AND `id` != ? "
      "ORDER BY `id` LIMIT 1";
  std::string rename = "UPDATE `players` SET `nick` = ? WHERE `id` = ?";
};

const AccountStatements& Sql() {
  static const AccountStatements s;
  return s;
}

// Owns copies of its texts, since a row's text does not outlive the read's step.
struct Binding {
  std::string key;
  uint64_t id = 0;
  std::string nick;
};

// Every binding of a live record, in the order of the keys; false when a
// read failed.
bool EachBinding(BixDb& db, const std::function<void(Binding)>& each) {
  std::string after;  // every key is above the empty text
  for (;;) {
    std::vector<Binding> page;
    const SqlValue by[] = {SqlValue::Text(after)};
    if (!db.ReadStep(Sql().bindings, by, [&](const Row& r) {
          page.push_back(
              {std::string(r.Text(0)), static_cast<uint64_t>(r.Int(1)), std::string(r.Text(2))});
        })) {
      return false;
    }
    // An empty page is the only good end; a short one just costs one more read. Keys are unique
    // and sorted, so going on after the last one neither repeats nor skips a binding.
    if (page.empty()) return true;
    after = page.back().key;
    // Handed out after the page's read has finished, so `each` never runs inside it. If a later
    // page fails, the earlier bindings have been handed out already.
    for (Binding& b : page) each(std::move(b));
  }
}

}  // namespace

// The order of the two values matters: coalesce takes the first key that has a row. Under rfc1459
// `a[` and `a{` are one name, yet each finds its own row first if both are stored. If the row
// found points to a deleted record, the answer is empty and the second key is not tried.
std::optional<Player> Accounts::BoundTo(const std::string& name, CaseMapping mapping) {
  const std::string exact = CaseFold(CaseMapping::Ascii, name), folded = CaseFold(mapping, name);
  const SqlValue by[] = {SqlValue::Text(exact), SqlValue::Text(folded)};
  return db_.FindPlayerBy(Sql().bound_to, by);
}

std::optional<Player> Accounts::ByName(const std::string& word, const std::string& nick,
                                       CaseMapping mapping) {
  const std::string exact = CaseFold(CaseMapping::Ascii, word), folded = CaseFold(mapping, word);
  const SqlValue by[] = {SqlValue::Text(exact), SqlValue::Text(folded), SqlValue::Text(nick)};
  return db_.FindPlayerBy(PlayerByNameSql(), by);
}

// A failed read also gives false; inside a command it fails the command too, so nothing decided on
// that answer is saved.
bool Accounts::IsBound(uint64_t id) {
  const SqlValue by[] = {SqlValue::Uint(id)};
  return db_.FindPlayerBy(Sql().is_bound, by).has_value();
}

std::optional<Player> Accounts::FindUnboundByNick(const std::string& nick) {
  const SqlValue by[] = {SqlValue::Text(nick)};
  return db_.FindPlayerBy(Sql().unbound_by_nick, by);
}

// The unary + before `deleted_at` in this statement keeps SQLite from choosing an index for that
// term.
std::optional<Player> Accounts::FindUnbound(const std::string& nick, const std::string& host) {
  const SqlValue by[] = {SqlValue::Text(nick), SqlValue::Text(host)};
  return db_.FindPlayerBy(Sql().unbound, by);
}

// Inside a command, true means only that the step went well; EndCommand decides whether it is
// kept.
bool Accounts::Bind(const std::string& key, uint64_t id) {
  const SqlValue values[] = {SqlValue::Text(key), SqlValue::Uint(id)};
  return db_.WriteStep(Sql().bind, values);
}

std::vector<std::string> Accounts::NameBoundRecords() {
  std::vector<std::string> notes;
  db_.BeginCommand();
  // Collected first, so the walk is over before any nick changes.
  std::vector<Binding> unnamed;
  EachBinding(db_, [&](Binding b) {
    // Named by its account already: the nick is the key lower-cased, or they
    // fold together under the mapping that folds the most.
    if (b.nick == LowerCase(b.key) ||
        CaseFold(CaseMapping::Rfc1459, b.nick) == CaseFold(CaseMapping::Rfc1459, b.key)) {
      return;
    }
    unnamed.push_back(std::move(b));
  });
  // Goes by key, and each check sees the renames before it. Say player 3 (amy) is bound to bob and
  // player 4 (bob) to carl: bob is still taken, so 3 stays, then 4 becomes carl. The next start
  // finds bob free and renames 3.
  for (const Binding& b : unnamed) {
    const std::string name = LowerCase(b.key);
    int64_t other = 0;
    const SqlValue by[] = {SqlValue::Text(name), SqlValue::Uint(b.id)};
    if (!db_.ReadStep(Sql().other_with_nick, by, [&](const Row& r) { other = r.Int(0); })) break;
    // Record ids are positive, so 0 means that no row was found.
    if (other != 0) {
      notes.push_back(fmt::format(
          "Player {} (now {}) is bound to the account {}, whose name is player {}'s nick: both "
          "left as they are for the operator",
          b.id, EscapeControls(b.nick), EscapeControls(b.key), other));
      continue;
    }
    const SqlValue values[] = {SqlValue::Text(name), SqlValue::Uint(b.id)};
    // The result needs no test here: a failed write fails the command, the next read is then
    // refused, and EndCommand returns false.
    db_.WriteStep(Sql().rename, values);
    notes.push_back(fmt::format("Player {} ({}) takes the name of its account, {}", b.id,
                                EscapeControls(b.nick), EscapeControls(name)));
  }
  // Also catches a failed walk above. The rename lines already in `notes` stay, but the rollback
  // has undone what they tell.
  if (!db_.EndCommand()) notes.push_back("Bound records not renamed: the console log says why");
  return notes;
}

std::vector<std::string> Accounts::FoldTogether(CaseMapping mapping) {
  std::map<std::string, std::vector<Binding>> by_fold;
  EachBinding(db_, [&](Binding b) {
    std::string folded = CaseFold(mapping, b.key);
    by_fold[std::move(folded)].push_back(std::move(b));
  });
  std::vector<std::string> notes;
  for (const auto& [folded, same] : by_fold) {
    // Starts at 1, so a name alone in its group gives no line; three keys that fold together give
    // two, each against the lowest key.
    for (size_t i = 1; i < same.size(); ++i) {
      notes.push_back(fmt::format(
          "The accounts {} (player {}) and {} (player {}) are one name under this server's case "
          "mapping; each keeps its own record",
          EscapeControls(same[0].key), same[0].id, EscapeControls(same[i].key), same[i].id));
    }
  }
  return notes;
}

}  // namespace bix::store
