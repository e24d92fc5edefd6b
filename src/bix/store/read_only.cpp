#include "bix/store/read_only.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "bix/core/case_mapping.h"
#include "bix/store/columns.h"
#include "bix/store/sqlite.h"

namespace bix::store {
namespace {

using Loc = SourceLocation;

// A reader waits at most this long for the bot's commit to end, looking
// again every kBusyStepUs: a commit takes a fraction of a millisecond to a
// few (the disk's sync), and a page should not wait for longer steps.
constexpr int kBusyTimeoutMs = 2000;
constexpr int kBusyStepUs = 100;

// The column names of `table` as the file declares them; empty when there is
// no such table.
Result<std::set<std::string, std::less<>>> TableColumns(Database& db, std::string_view table) {
  std::set<std::string, std::less<>> names;
  const RunResult r =
      db.Run(Loc::current(), "SELECT name FROM pragma_table_info(?)", {SqlValue::Text(table)},
             RowCount::Read, false, [&](const Row& row) { names.emplace(row.Text(0)); });
  if (!r.ok()) return Result<std::set<std::string, std::less<>>>::Error(r.Error);
  return names;
}

// Empty when `table` has every column of `columns`, else what is missing.
template <class Columns>
Result<std::string> Missing(Database& db, std::string_view table, const Columns& columns) {
  auto names = TableColumns(db, table);
  if (!names) return Result<std::string>::Error(names.error());
  if (names->empty()) return fmt::format("it has no `{}` table", table);
  for (const ColumnDecl& c : columns) {
    if (!names->contains(c.Name)) return fmt::format("its `{}` table has no `{}`", table, c.Name);
  }
  return std::string();
}

}  // namespace

Result<std::unique_ptr<ReadOnlyDb>> ReadOnlyDb::Open(const std::string& path,
                                                     std::string_view bot_nick) {
  using R = Result<std::unique_ptr<ReadOnlyDb>>;
  // SQLite's own text for a missing file ("unable to open database file")
  // does not say which; the file is looked at first.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return R::Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return R::Error(fmt::format("cannot open {}: not a file", path));
  std::string err;
  auto db = Database::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, err);
  if (db == nullptr) return R::Error(fmt::format("cannot open {}: {}", path, err));
  db->SetShortBusyWaits(kBusyStepUs, kBusyTimeoutMs);
  // query_only first: nothing after it can write, not even by mistake.
  if (!db->ExecQuiet("PRAGMA query_only=1", err)) {
    return R::Error(fmt::format("cannot open {}: {}", path, err));
  }
  for (auto [table, missing] : {std::pair{"players", Missing(*db, "players", kPlayerColumns)},
                                std::pair{"actions", Missing(*db, "actions", kActionColumns)}}) {
    if (!missing) return R::Error(fmt::format("cannot read {}: {}", path, missing.error()));
    if (!missing->empty()) {
      return R::Error(fmt::format("{} is not a bixbot file (or the bot has not yet opened it): {}",
                                  path, *missing));
    }
  }
  auto bots = TableColumns(*db, "bots");
  if (!bots) return R::Error(fmt::format("cannot read {}: {}", path, bots.error()));
  const bool has_bots = bots->contains("player_id");
  auto accounts = TableColumns(*db, "accounts");
  if (!accounts) return R::Error(fmt::format("cannot read {}: {}", path, accounts.error()));
  const bool has_accounts = accounts->contains("account") && accounts->contains("player_id");
  return std::unique_ptr<ReadOnlyDb>(
      new ReadOnlyDb(std::move(db), bot_nick, has_bots, has_accounts));
}

ReadOnlyDb::ReadOnlyDb(std::unique_ptr<Database> db, std::string_view bot_nick, bool has_bots,
                       bool has_accounts)
    : db_(std::move(db)), bot_nick_(bot_nick), has_bots_(has_bots), has_accounts_(has_accounts) {}

ReadOnlyDb::~ReadOnlyDb() = default;

Result<bool> ReadOnlyDb::Begin() {
  if (db_->InTransaction()) End();
  std::string err;
  if (!db_->ExecQuiet("BEGIN", err)) return Result<bool>::Error(err);
  return true;
}

void ReadOnlyDb::End() {
  std::string err;
  if (db_->InTransaction() && !db_->ExecQuiet("COMMIT", err)) db_->ExecQuiet("ROLLBACK", err);
}

Result<std::vector<Player>> ReadOnlyDb::BoardPlayers(Board board) {
  std::vector<Player> out;
  out.reserve(kBoardSize);
  const RunResult r = db_->Run(Loc::current(), BoardSql(board, bot_nick_), {}, RowCount::Read,
                               false, [&](const Row& row) { out.push_back(ReadPlayerRow(row)); });
  if (!r.ok()) return Result<std::vector<Player>>::Error(r.Error);
  return out;
}

namespace {

Result<std::optional<Player>> OnePlayer(Database& db, std::string_view sql,
                                        std::initializer_list<SqlValue> params) {
  std::optional<Player> found;
  const RunResult r = db.Run(Loc::current(), sql, params, RowCount::Read, false,
                             [&](const Row& row) { found = ReadPlayerRow(row); });
  if (!r.ok()) return Result<std::optional<Player>>::Error(r.Error);
  return found;
}

}  // namespace

Result<std::optional<Player>> ReadOnlyDb::OwnRecord() {
  using R = Result<std::optional<Player>>;
  if (!has_bots_) return std::optional<Player>();
  int64_t id = 0;
  const RunResult r = db_->Run(Loc::current(), OwnRecordSql(), {}, RowCount::Read, false,
                               [&](const Row& row) { id = row.Int(0); });
  if (!r.ok()) return R::Error(r.Error);
  if (id <= 0) return std::optional<Player>();
  return OnePlayer(*db_, UserByIdSql(), {SqlValue::Int(id)});
}

Result<std::optional<Player>> ReadOnlyDb::UserByNick(const std::string& nick) {
  if (!has_accounts_) return OnePlayer(*db_, UserByNickSql(), {SqlValue::Text(nick)});
  // The game's rule for a name, under the servers' default case mapping:
  // the web page does not know the server's.
  const std::string exact = CaseFold(CaseMapping::Ascii, nick);
  const std::string folded = CaseFold(CaseMapping::Rfc1459, nick);
  return OnePlayer(*db_, PlayerByNameSql(),
                   {SqlValue::Text(exact), SqlValue::Text(folded), SqlValue::Text(nick)});
}

Result<std::vector<Action>> ReadOnlyDb::Actions(uint64_t player_id) {
  std::vector<Action> out;
  const RunResult r =
      db_->Run(Loc::current(),
               "SELECT `player_id`,`type`,`performed` FROM `actions` WHERE player_id = ? "
               "ORDER BY `performed` DESC, `type` LIMIT 50",
               {SqlValue::Uint(player_id)}, RowCount::Read, false, [&](const Row& row) {
                 out.push_back({static_cast<uint64_t>(row.Int(0)), row.Int(1), row.Int(2)});
               });
  if (!r.ok()) return Result<std::vector<Action>>::Error(r.Error);
  return out;
}

std::vector<std::string> ReadOnlyDb::StatementTexts() const { return db_->PreparedTexts(); }

}  // namespace bix::store
