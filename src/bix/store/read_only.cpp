#include "bix/store/read_only.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Tested before the loop, so that an absent table is reported as such and not as a missing
  // column.
  if (names->empty()) return fmt::format("it has no `{}` table", table);
  for (const ColumnDecl& c : columns) {
    if (!names->contains(c.Name)) return fmt::format("its `{}` table has no `{}`", table, c.Name);
  }
  return std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// True when the file's header says WAL (bytes 18 and 19 both 2); read with
// open(2) so that nothing is made beside it.
bool IsWalFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[20] = {};
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof header) && header[18] == 2 && header[19] == 2;
}

// `path` as an SQLite file URI: the characters a URI gives a meaning to
// percent-encoded.
std::string FileUri(const std::string& path, std::string_view query) {
  std::string out = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "?" + std::string(query);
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
  // A WAL file is read through its -wal and -shm, which SQLite makes when
  // they are missing. Without a -wal (the bot stopped cleanly) everything
  // is in the file itself: it is read as unchanging, with no lock and
  // nothing made, until a -wal appears (Outdated). A -wal without its -shm
  // cannot be read without making one.
  bool immutable = false;
  if (IsWalFile(path)) {
    const bool wal = Exists(path + "-wal"), shm = Exists(path + "-shm");
    if (wal && !shm) {
      return R::Error(fmt::format(
          "cannot read {}: it is in WAL mode and {}-shm is missing; bixbot-web makes no file "
          "beside it. Start the bot once (it makes the file again) or switch the bot to "
          "BIX_JOURNAL_MODE=delete, then start bixbot-web",
          path, path));
    }
    immutable = !wal;
  }
  std::string err;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  auto db =
      Database::Open(FileUri(path, immutable ? "mode=ro&immutable=1" : "mode=ro"), flags, err);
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
  auto out = std::unique_ptr<ReadOnlyDb>(
      new ReadOnlyDb(std::move(db), bot_nick, has_bots, has_accounts));
  out->path_ = path;
  out->immutable_ = immutable;
  return out;
}

bool ReadOnlyDb::Outdated() const { return immutable_ && Exists(path_ + "-wal"); }

void ReadOnlyDb::SetWaitMs(int ms) { db_->SetShortBusyWaits(kBusyStepUs, ms); }

ReadOnlyDb::ReadOnlyDb(std::unique_ptr<Database> db, std::string_view bot_nick, bool has_bots,
                       bool has_accounts)
    : db_(std::move(db)), bot_nick_(bot_nick), has_bots_(has_bots), has_accounts_(has_accounts) {}

// Defined here, where Database is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
ReadOnlyDb::~ReadOnlyDb() = default;

Result<bool> ReadOnlyDb::Begin() {
  if (db_->InTransaction()) End();
  locked_ = false;
  std::string err;
  if (!db_->ExecQuiet("BEGIN", err)) return Result<bool>::Error(err);
  return true;
}

void ReadOnlyDb::End() {
  std::string err;
  // Outside a transaction this does nothing. If COMMIT fails, ROLLBACK is tried so that the read
  // lock is not kept; the error texts are dropped.
  if (db_->InTransaction() && !db_->ExecQuiet("COMMIT", err)) db_->ExecQuiet("ROLLBACK", err);
}

Result<std::vector<Player>> ReadOnlyDb::BoardPlayers(Board board) {
  std::vector<Player> out;
  out.reserve(kBoardSize);
  const RunResult r = db_->Run(Loc::current(), BoardSql(board, bot_nick_), {}, RowCount::Read,
                               false, [&](const Row& row) { out.push_back(ReadPlayerRow(row)); });
  if (!r.ok()) return Result<std::vector<Player>>::Error(Failed(r.Error));
  return out;
}

std::string ReadOnlyDb::Failed(std::string error) {
  locked_ = locked_ || (sqlite3_errcode(db_->handle()) & 0xff) == SQLITE_BUSY;
  return error;
}

namespace {

Result<std::optional<Player>> OnePlayer(Database& db, std::string_view sql,
                                        std::initializer_list<SqlValue> params) {
  // Each row overwrites the one before, so `sql` should return at most one. No row is a success
  // with an empty optional.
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
  if (!r.ok()) return R::Error(Failed(r.Error));
  if (id <= 0) return std::optional<Player>();
  auto found = OnePlayer(*db_, UserByIdSql(), {SqlValue::Int(id)});
  if (!found) return R::Error(Failed(found.error()));
  return found;
}

Result<std::optional<Player>> ReadOnlyDb::UserByNick(const std::string& nick) {
  auto found = [&] {
    if (!has_accounts_) return OnePlayer(*db_, UserByNickSql(), {SqlValue::Text(nick)});
    // The game's rule for a name, under the servers' default case mapping:
    // the web page does not know the server's.
    const std::string exact = CaseFold(CaseMapping::Ascii, nick);
    const std::string folded = CaseFold(CaseMapping::Rfc1459, nick);
    return OnePlayer(*db_, PlayerByNameSql(),
                     {SqlValue::Text(exact), SqlValue::Text(folded), SqlValue::Text(nick)});
  }();
  if (!found) return Result<std::optional<Player>>::Error(Failed(found.error()));
  return found;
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
  if (!r.ok()) return Result<std::vector<Action>>::Error(Failed(r.Error));
  return out;
}

namespace {

// The richest board's filter on top of the live rows: neither the bot's
// nick nor its own record.
std::string BoardFilter(Board board) {
  return board == Board::Richest ? "`deleted_at` IS NULL AND nick != ?1 AND id != ?2"
                                 : "`deleted_at` IS NULL AND ?1 IS NOT NULL AND ?2 IS NOT NULL";
}

}  // namespace

Result<std::vector<Player>> ReadOnlyDb::BoardPage(Board board, int64_t offset, int64_t count,
                                                  uint64_t own_id) {
  std::vector<Player> out;
  const std::string sql = fmt::format("{} WHERE {} ORDER BY `{}` DESC, `id` LIMIT ?3 OFFSET ?4",
                                      SelectPlayerSql(), BoardFilter(board), InfoOf(board).Column);
  const RunResult r = db_->Run(
      Loc::current(), sql,
      {SqlValue::Text(bot_nick_), SqlValue::Uint(own_id),
       SqlValue::Int(std::max<int64_t>(count, 0)), SqlValue::Int(std::max<int64_t>(offset, 0))},
      RowCount::Read, false, [&](const Row& row) { out.push_back(ReadPlayerRow(row)); });
  if (!r.ok()) return Result<std::vector<Player>>::Error(Failed(r.Error));
  return out;
}

Result<int64_t> ReadOnlyDb::Count(std::string_view sql, std::span<const SqlValue> params) {
  int64_t n = 0;
  const RunResult r = db_->Run(Loc::current(), sql, params, RowCount::Read, false,
                               [&](const Row& row) { n = row.Int(0); });
  if (!r.ok()) return Result<int64_t>::Error(Failed(r.Error));
  return n;
}

Result<int64_t> ReadOnlyDb::LiveCount() {
  return Count("SELECT COUNT(*) FROM `players` WHERE `deleted_at` IS NULL", {});
}

Result<int64_t> ReadOnlyDb::BotRowCount(uint64_t own_id) {
  // From the nick index and the key: the bot's rows are few.
  const SqlValue params[] = {SqlValue::Text(bot_nick_), SqlValue::Uint(own_id)};
  return Count(
      "SELECT COUNT(*) FROM `players` WHERE (nick = ?1 OR id = ?2) AND `deleted_at` IS NULL",
      params);
}

Result<int64_t> ReadOnlyDb::BoardCount(Board board, uint64_t own_id) {
  auto live = LiveCount();
  if (!live || board != Board::Richest) return live;
  auto bot = BotRowCount(own_id);
  if (!bot) return bot;
  return *live - *bot;
}

Result<int64_t> ReadOnlyDb::BoardRank(Board board, const Player& p, uint64_t own_id) {
  // The players before `p` in the board's order: a higher value, or the
  // same and a lower id. Two ranges of the board's index, each compared
  // with the stored value itself (so that a negative coins, read as 0,
  // ranks where the board's statement puts it).
  const std::string_view column = InfoOf(board).Column;
  const std::string value = fmt::format("(SELECT `{}` FROM `players` WHERE id = ?1)", column);
  const std::string before = fmt::format(
      "SELECT (SELECT COUNT(*) FROM `players` WHERE `deleted_at` IS NULL AND `{0}` > {1}) + "
      "(SELECT COUNT(*) FROM `players` WHERE `deleted_at` IS NULL AND `{0}` = {1} AND id < ?1)",
      column, value);
  const SqlValue id[] = {SqlValue::Uint(p.ID)};
  auto higher = Count(before, id);
  if (!higher || board != Board::Richest) return higher ? Result<int64_t>(*higher + 1) : higher;
  // The bot's rows among them, which the richest board leaves out: found by
  // the nick index and the key (the unary plus keeps the planner off the
  // board's index, which would walk every higher row).
  const SqlValue params[] = {SqlValue::Uint(p.ID), SqlValue::Text(bot_nick_),
                             SqlValue::Uint(own_id)};
  auto bot =
      Count(fmt::format("SELECT COUNT(*) FROM `players` WHERE (nick = ?2 OR id = ?3) AND "
                        "`deleted_at` IS NULL AND (+`{0}` > {1} OR (+`{0}` = {1} AND +id < ?1))",
                        column, value),
            params);
  if (!bot) return bot;
  return *higher - *bot + 1;
}

Result<std::vector<Player>> ReadOnlyDb::NickPrefix(std::string_view prefix, int64_t count) {
  std::vector<Player> out;
  // [prefix, prefix with its last byte raised): the nick index's range. A
  // prefix of 0xff bytes only has no upper end.
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
  if (!upper.empty()) {
    upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  }
  const std::string sql = SelectPlayerSql() + " WHERE `nick` >= ?1" +
                          (upper.empty() ? "" : " AND `nick` < ?2") +
                          " AND +`deleted_at` IS NULL ORDER BY `nick`, `id` LIMIT ?3";
  const RunResult r = db_->Run(
      Loc::current(), sql,
      {SqlValue::Text(prefix), SqlValue::Text(upper), SqlValue::Int(std::max<int64_t>(count, 0))},
      RowCount::Read, false, [&](const Row& row) { out.push_back(ReadPlayerRow(row)); });
  if (!r.ok()) return Result<std::vector<Player>>::Error(Failed(r.Error));
  return out;
}

std::vector<std::string> ReadOnlyDb::StatementTexts() const { return db_->PreparedTexts(); }

}  // namespace bix::store
