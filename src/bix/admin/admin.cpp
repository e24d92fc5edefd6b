/*
 * Carries out one operator command on the bot's database file: lists a player's ledger rows, moves
 * coins, undoes an earlier command, checks the sums or takes a player's name off a record.
 * ParseArguments turns the words into an Invocation and MakeAdminSettings settles who the operator
 * is; Run takes both, opens the file through OpenFile and passes it to the function for the verb.
 * The writing verbs begin a Transaction before they read any coins, change `players` and post
 * ledger rows inside it, and commit last, so an early return leaves neither change behind.
 * Refusals and failures alike come back as an Outcome with status 1 and a reason.
 */
#include "bix/admin/admin.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bix/admin/built_in.h"
#include "bix/core/case_mapping.h"
#include "bix/core/unicode.h"
#include "bix/core/utf8_valid.h"
#include "bix/store/boards.h"
#include "bix/store/ledger.h"
#include "bix/store/ledger_writes.h"
#include "bix/store/migration.h"
#include "bix/store/player.h"
#include "bix/store/sqlite.h"
#include "bix/store/time_text.h"

namespace bix::admin {
namespace {

using store::Database;
using store::LedgerReader;
using store::Player;
using store::RunResult;
using store::SqlValue;
using Loc = SourceLocation;

// Must fit an int, since ParseArguments casts the parsed limit to one.
constexpr int kMaxLimit = 100000;
constexpr int kBusyMs = 5000;  // as long as the bot waits for another writer

Outcome Refused(std::string why) { return {1, "", std::move(why)}; }

// A whole number from 1 to `max`, digits only.
std::optional<uint64_t> Positive(std::string_view text, uint64_t max) {
  // Signs, blanks and trailing letters give nothing ("+5", " 5", "5x"); leading zeros pass, so
  // "007" is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for 64 bits is reported through `ec`. With a max of 100000, "100000" passes
  // and "100001" does not.
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max) return {};
  return v;
}

std::string UtcText(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  std::tm tm{};
  // A time whose year does not fit std::tm is shown as the plain number of seconds, so the row can
  // still be listed.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_sec);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// What the file at `path` is (its device and inode), as the bot's claim and
// the web page know a file; nothing when it is not there.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a linked path is known by the file it leads to.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The file opened for the operator's command: there, a database, writable,
// the bot's shape, with a ledger. Nothing is written by opening it.
Result<std::unique_ptr<Database>> OpenFile(const std::string& path) {
  using R = Result<std::unique_ptr<Database>>;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return R::Error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return R::Error(fmt::format("cannot open {}: not a file", path));
  std::string err;
  // Without SQLITE_OPEN_CREATE a missing file is an error; with it, a mistyped path would leave a
  // new empty database behind.
  auto db = Database::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, err);
  if (db == nullptr) return R::Error(fmt::format("cannot open {}: {}", path, err));
  db->SetShortBusyWaits(100, kBusyMs);
  // SQLite reads the file's header only with the first statement, so a file that is no database
  // shows up here and not at Open.
  if (!db->ExecQuiet("SELECT count(*) FROM sqlite_master", err)) {
    return R::Error(fmt::format("{} cannot be read: {}", path, err));
  }
  // SQLite falls back to a read-only connection when the user may not write to the file, and Open
  // still succeeds. Asking here gives a clear refusal before a command starts.
  if (db->ReadOnly()) {
    return R::Error(fmt::format("{} is read-only for this user; the commands write there", path));
  }
  if (!store::BotSchemaFits(*db, path, err) || !store::PlayersKeyIsRowId(*db, err)) {
    return R::Error(err);
  }
  bool players = false, ledger = false;
  // One query answers for both tables: each row that comes back sets the flag of the name it
  // holds, and a flag left false means that table is not there.
  const RunResult r = db->Run(
      Loc::current(),
      "SELECT `name` FROM sqlite_master WHERE `type` = 'table' AND `name` IN ('players', 'ledger')",
      {}, store::RowCount::Read, false,
      [&](const store::Row& row) { (row.Text(0) == "players" ? players : ledger) = true; });
  if (!r.ok()) return R::Error(fmt::format("{} cannot be read: {}", path, r.Error));
  // Tested before the ledger, so that someone who named a wrong file is not told to start the bot
  // on it.
  if (!players)
    return R::Error(fmt::format("{} has no players table: it is not the bot's file", path));
  if (!ledger) {
    return R::Error(fmt::format(
        "{} has no coin ledger yet; start bixbot on it once, which makes the ledger with an "
        "opening row per record",
        path));
  }
  return db;
}

// One transaction with the write lock; ends with COMMIT or ROLLBACK.
class Transaction {
 public:
  // Keeps a reference, so the Database must outlive this object.
  explicit Transaction(Database& db) : db_(db) {}
  ~Transaction() {
    // Covers each return before Commit, and a COMMIT that failed with the transaction still open.
    // After a successful COMMIT or a failed BEGIN there is none, and nothing is run.
    if (db_.InTransaction()) db_.Run(Loc::current(), "ROLLBACK", {}, store::RowCount::None);
  }
  // IMMEDIATE takes the write lock before the first read. The coins read afterwards cannot be
  // changed by the bot until the command ends, and that is what lets SetCoins write an absolute
  // number.
  Result<bool> Begin() { return Exec("BEGIN IMMEDIATE"); }
  Result<bool> Commit() { return Exec("COMMIT"); }

 private:
  Result<bool> Exec(std::string_view sql) {
    const RunResult r = db_.Run(Loc::current(), sql, {}, store::RowCount::None);
    if (!r.ok()) return Result<bool>::Error(r.Error);
    return true;
  }
  Database& db_;
};

// Whom a name stands for, as the game and the web page find a player: the
// live record bound to the services account of that name (as given, then
// under the rfc1459 case mapping, the servers' default: this program does not
// know the server's), else the live record no account has with that nick
// (the bot's own lower-casing), lowest id. A file without the `accounts`
// table: the live record with that nick.
Result<std::optional<Player>> FindLive(Database& db, const std::string& name) {
  using R = Result<std::optional<Player>>;
  bool has_accounts = false;
  // Asked first, because SQLite refuses a statement that names a table the file does not have.
  RunResult r = db.Run(
      Loc::current(), "SELECT 1 FROM sqlite_master WHERE `type` = 'table' AND `name` = 'accounts'",
      {}, store::RowCount::Read, false, [&](const store::Row&) { has_accounts = true; });
  if (!r.ok()) return R::Error(r.Error);
  // The values hold views of these.
  const std::string nick = LowerCase(name), exact = CaseFold(CaseMapping::Ascii, name),
                    folded = CaseFold(CaseMapping::Rfc1459, name);
  // The order is that of the statement's placeholders: the two foldings of the account name, then
  // the nick. They differ for names with brackets: rfc1459 counts "[" and "{" as one letter, ASCII
  // does not.
  std::vector<SqlValue> by;
  if (has_accounts) {
    by = {SqlValue::Text(exact), SqlValue::Text(folded), SqlValue::Text(nick)};
  } else {
    by = {SqlValue::Text(nick)};
  }
  // Stays empty when no row comes back. That is a successful Result holding nothing, which Named
  // turns into a refusal; an error means that the query failed.
  std::optional<Player> found;
  r = db.Run(Loc::current(), has_accounts ? store::PlayerByNameSql() : store::UserByNickSql(), by,
             store::RowCount::Read, false,
             [&](const store::Row& row) { found = store::ReadPlayerRow(row); });
  if (!r.ok()) return R::Error(r.Error);
  return found;
}

// The record with this id, live or not; its stored coins.
struct Record {
  uint64_t Id = 0;
  std::string Nick;
  // Revert uses this as a running balance while it goes through a command's rows.
  int64_t Coins = 0;
  bool Live = false;
};
// Does not filter on `deleted_at`, so a command can still be reverted after its player was
// forgotten: Forget keeps the row and its coins.
Result<std::optional<Record>> FindById(Database& db, uint64_t id) {
  std::optional<Record> found;
  const RunResult r =
      db.Run(Loc::current(),
             "SELECT `id`,`nick`,`coins`,`deleted_at` IS NULL FROM `players` WHERE `id` = ?",
             {SqlValue::Uint(id)}, store::RowCount::Read, false, [&](const store::Row& row) {
               // A negative stored number counts as 0 coins, so -5 in the file is read as 0.
               found = Record{static_cast<uint64_t>(row.Int(0)), std::string(row.Text(1)),
                              std::max<int64_t>(0, row.Int(2)), row.Int(3) != 0};
             });
  if (!r.ok()) return Result<std::optional<Record>>::Error(r.Error);
  return found;
}

// Overwrites the coins with no regard to what is stored, so call it only inside the Transaction in
// which they were read; otherwise a change made in between would be lost.
Result<bool> SetCoins(Database& db, uint64_t id, int64_t coins, const store::Time& now) {
  const RunResult r = db.Run(
      Loc::current(), "UPDATE `players` SET `coins` = ?, `updated_at` = ? WHERE `id` = ?",
      {SqlValue::Int(coins), SqlValue::TimeOf(now), SqlValue::Uint(id)}, store::RowCount::Changed);
  if (!r.ok()) return Result<bool>::Error(r.Error);
  return true;
}

// The player named on the command line, or the refusal.
Result<Player> Named(Database& db, const std::string& nick) {
  // Two levels to test: the Result fails when the file could not be read, the optional in it is
  // empty when nobody has that name.
  Result<std::optional<Player>> p = FindLive(db, nick);
  if (!p) return Result<Player>::Error(p.error());
  if (!*p) return Result<Player>::Error(fmt::format("no player {}", EscapeControls(nick)));
  return std::move(**p);
}

Outcome Failed(const std::string& what, const std::string& error) {
  return Refused(fmt::format("{} failed: {}", what, error));
}

// The columns must keep the order of the header line in History. Change carries its sign (+5, -5,
// +0), a row without another player shows "-" so that the column is not empty, and the note's
// column is added only when there is a note.
std::string RowLine(const store::LedgerRow& r, const std::optional<store::LedgerNote>& note) {
  std::string line = fmt::format("{}\t{}\t{}\t{}\t{:+}\t{}\t{}", r.Id, UtcText(r.At), r.CommandId,
                                 EscapeControls(r.Command), r.Change, r.Balance,
                                 r.OtherNick.empty() ? "-" : EscapeControls(r.OtherNick));
  if (note) {
    line += fmt::format("\t{}: {}", EscapeControls(note->Operator), EscapeControls(note->Reason));
  }
  return line + "\n";
}

Outcome History(Database& db, const Invocation& what) {
  Result<Player> p = Named(db, what.Nick);
  if (!p) return Refused(p.error());
  LedgerReader reader(db);
  auto rows = reader.History(p->ID, 0, what.Limit);
  if (!rows) return Failed("reading the ledger", rows.error());
  std::string out = "id\tat\tcommand_id\tcommand\tchange\tbalance\tother\tnote\n";
  std::map<int64_t, std::optional<store::LedgerNote>> notes;
  for (const store::LedgerRow& r : *rows) {
    // The rows of one command share its note, so it is looked up once per command. "No note" is
    // remembered as well, as an empty optional.
    if (!notes.contains(r.CommandId)) {
      auto n = reader.Note(r.CommandId);
      if (!n) return Failed("reading the ledger", n.error());
      notes[r.CommandId] = *n;
    }
    out += RowLine(r, notes[r.CommandId]);
  }
  return {0, out, ""};
}

// give and take: one operator's command with one row.
Outcome Move(Database& db, const Invocation& what, const AdminSettings& s, Clock& clock) {
  const bool give = what.Verb == "give";
  Transaction tx(db);
  if (auto b = tx.Begin(); !b) return Failed(what.Verb, b.error());
  Result<Player> p = Named(db, what.Nick);
  if (!p) return Refused(p.error());
  const uint64_t coins = p->Coins;
  // Compares with the room left, since a sum could wrap around. A player 3 coins below the maximum
  // can be given 3, and 5 is refused.
  if (give && what.Amount > store::kMaxStoredCoins - coins) {
    return Refused(fmt::format("{} has {} coins and can take only {} more", p->Nick, coins,
                               store::kMaxStoredCoins - coins));
  }
  if (!give && what.Amount > coins) {
    return Refused(fmt::format("{} has only {} coins; take never goes below 0", p->Nick, coins));
  }
  // The two tests above bound the amount, so both the change and the result fit. With 100 coins,
  // taking 30 gives a change of -30 and 70 after.
  const int64_t change =
      give ? static_cast<int64_t>(what.Amount) : -static_cast<int64_t>(what.Amount);
  const int64_t after = static_cast<int64_t>(coins) + change;
  // The player's row takes the time as a store::Time in local time, the ledger takes Unix seconds,
  // hence the two readings of the clock.
  const store::Time now = store::LocalTime(clock.Now());
  if (auto w = SetCoins(db, p->ID, after, now); !w) return Failed(what.Verb, w.error());
  // The last field is the command this one reverts, and 0 stands for none. The reason can be
  // dereferenced because Run has refused a command without one.
  store::LedgerNote note{0, s.Operator, *what.Reason, 0};
  // The coins and the row that explains them go into the same transaction: one without the other
  // would make Check report the record.
  Result<int64_t> id =
      store::PostRows(db, what.Verb, clock.NowUnix(), {{p->ID, change, after, 0, {}}}, &note);
  if (!id) return Failed(what.Verb, id.error());
  if (auto c = tx.Commit(); !c) return Failed(what.Verb, c.error());
  return {0,
          fmt::format("command {}: {} {:+} coins, {} -> {}\n", *id, p->Nick, change, coins, after),
          ""};
}

// Undoes a command by posting its rows again with opposite signs as a new command; the old rows
// stay as they are. All rows are worked out in memory first, and nothing is written until each has
// passed.
Outcome Revert(Database& db, const Invocation& what, const AdminSettings& s, Clock& clock) {
  Transaction tx(db);
  if (auto b = tx.Begin(); !b) return Failed("revert", b.error());
  LedgerReader reader(db);
  auto rows = reader.Command(what.CommandId);
  if (!rows) return Failed("revert", rows.error());
  if (rows->empty()) return Refused(fmt::format("no command {} in the ledger", what.CommandId));
  // One such row refuses the whole command. A forget has nothing to give back: its row moves 0
  // coins and the name it removed has been overwritten.
  for (const store::LedgerRow& r : *rows) {
    if (r.Command == store::kOpeningWord || r.Command == "forget") {
      return Refused(fmt::format("command {} is a{} {} and cannot be reverted", what.CommandId,
                                 r.Command == "open" ? "n" : "", r.Command));
    }
  }
  // Without this a second revert would move the same coins back again. A revert is a command of
  // its own and can be reverted in turn, which puts the first command's changes back.
  auto by = reader.RevertedBy(what.CommandId);
  if (!by) return Failed("revert", by.error());
  if (*by) {
    return Refused(
        fmt::format("command {} was reverted already, by command {}", what.CommandId, **by));
  }
  // Each record's coins after the opposite rows, in their order: never
  // below 0, never past what the file holds.
  std::map<uint64_t, Record> records;
  std::vector<store::Posting> postings;
  for (const store::LedgerRow& r : *rows) {
    // Loaded once per player. Loading again for a second row would bring back the stored coins and
    // drop the effect of the first.
    if (!records.contains(r.PlayerId)) {
      auto rec = FindById(db, r.PlayerId);
      if (!rec) return Failed("revert", rec.error());
      if (!*rec)
        return Refused(fmt::format("record {} of command {} is gone", r.PlayerId, what.CommandId));
      records[r.PlayerId] = **rec;
    }
    Record& rec = records[r.PlayerId];
    // Only another program writes a change whose opposite is no number.
    if (r.Change == INT64_MIN) {
      return Refused(fmt::format("row {} of command {} holds a change that has no opposite", r.Id,
                                 what.CommandId));
    }
    // In 128 bits, as the difference of two 64-bit numbers can overflow. With 10 coins and rows of
    // +5 and -2, the balances are 5 and then 7.
    const __int128 after = static_cast<__int128>(rec.Coins) - r.Change;
    // Holds after each row, not just at the end: with 3 coins and rows of +5 and -4 the first step
    // gives -2 and the revert is refused, though the end would be 2.
    if (after < 0) {
      return Refused(fmt::format("reverting command {} would leave {} (record {}) at {} coins",
                                 what.CommandId, rec.Nick, rec.Id, store::Int128Text(after)));
    }
    if (after > static_cast<__int128>(store::kMaxStoredCoins)) {
      return Refused(
          fmt::format("reverting command {} would give {} (record {}) more coins than "
                      "the file holds",
                      what.CommandId, rec.Nick, rec.Id));
    }
    rec.Coins = static_cast<int64_t>(after);
    // Negating cannot overflow here, as INT64_MIN was refused above. The other player is carried
    // over, so the new row names the same counterpart as the old one.
    postings.push_back({r.PlayerId, -r.Change, rec.Coins, r.OtherId, {}});
  }
  const store::Time now = store::LocalTime(clock.Now());
  std::string out;
  // Each record is written once with its final balance, however many rows it had; the steps in
  // between are kept in the postings.
  for (const auto& [id, rec] : records) {
    if (auto w = SetCoins(db, id, rec.Coins, now); !w) return Failed("revert", w.error());
  }
  // The last field names the reverted command, where the other verbs put 0.
  store::LedgerNote note{0, s.Operator,
                         fmt::format("revert of command {}: {}", what.CommandId, *what.Reason),
                         what.CommandId};
  Result<int64_t> id = store::PostRows(db, "revert", clock.NowUnix(), postings, &note);
  if (!id) return Failed("revert", id.error());
  if (auto c = tx.Commit(); !c) return Failed("revert", c.error());
  out = fmt::format("command {}: reverted command {}", *id, what.CommandId);
  for (const store::Posting& p : postings) {
    out += fmt::format(", {} {:+} -> {}", records[p.PlayerId].Nick, p.Change, p.Balance);
  }
  return {0, out + "\n", ""};
}

// Only reads, so it takes no write lock. Records that do not add up are listed in the output while
// their count goes out as the error, with status 1.
Outcome Check(Database& db) {
  auto check = LedgerReader(db).Check();
  if (!check) return Failed("the check", check.error());
  std::string out;
  for (const store::LedgerMismatch& m : check->Mismatches) {
    out += EscapeControls(store::MismatchText(m)) + "\n";
  }
  if (!check->ok()) {
    return {1, out,
            fmt::format("{} of {} records checked do not add up to their coins",
                        check->Mismatches.size(), check->Checked)};
  }
  return {0,
          fmt::format("{} records checked: every one's rows add up to its coins\n", check->Checked),
          ""};
}

// Keeps the record, its coins and its ledger rows, and overwrites what names the player. Deleting
// the row would leave ledger rows that point at no record.
Outcome Forget(Database& db, const Invocation& what, const AdminSettings& s, Clock& clock) {
  Transaction tx(db);
  if (auto b = tx.Begin(); !b) return Failed("forget", b.error());
  Result<Player> p = Named(db, what.Nick);
  if (!p) return Refused(p.error());
  // Stays 0 when the file names no record of the bot's; the nick comparison below is then what
  // keeps that record from being forgotten.
  int64_t own = 0;
  RunResult r = db.Run(Loc::current(), store::OwnRecordSql(), {}, store::RowCount::Read, false,
                       [&](const store::Row& row) { own = row.Int(0); });
  // A file without the `bots` table remembers no record of the bot's.
  if (!r.ok() && r.Error.find("no such table") == std::string::npos) {
    return Failed("forget", r.Error);
  }
  // The nick test relies on BIX_NICK being set here as it is for the bot. The setting is
  // lower-cased because it is compared with a stored nick.
  if (static_cast<int64_t>(p->ID) == own || p->Nick == LowerCase(s.BotNick)) {
    return Refused(fmt::format("{} is the bot's own record, which is not forgotten", p->Nick));
  }
  const store::Time now = store::LocalTime(clock.Now());
  r = db.Run(Loc::current(),
             "UPDATE `players` SET `nick` = ?, `host` = ?, `deleted_at` = ?, `updated_at` = ? "
             "WHERE `id` = ?",
             {SqlValue::Text(kForgottenName), SqlValue::Text(kForgottenName), SqlValue::TimeOf(now),
              SqlValue::TimeOf(now), SqlValue::Uint(p->ID)},
             store::RowCount::Changed);
  if (!r.ok()) return Failed("forget", r.Error);
  // The services account bound to it names the player too.
  r = db.Run(Loc::current(), "DELETE FROM `accounts` WHERE `player_id` = ?",
             {SqlValue::Uint(p->ID)}, store::RowCount::Changed);
  // A statement that fails for want of its table changes nothing and leaves the transaction open,
  // so the command goes on. Any other error ends it, and the update above is rolled back.
  if (!r.ok() && r.Error.find("no such table") == std::string::npos) {
    return Failed("forget", r.Error);
  }
  store::LedgerNote note{0, s.Operator, *what.Reason, 0};
  const int64_t coins = static_cast<int64_t>(p->Coins);
  // A row with change 0 and the balance unchanged: the sums stay as they were, and the ledger
  // still holds who forgot the record, when and why.
  Result<int64_t> id =
      store::PostRows(db, "forget", clock.NowUnix(), {{p->ID, 0, coins, 0, {}}}, &note);
  if (!id) return Failed("forget", id.error());
  if (auto c = tx.Commit(); !c) return Failed("forget", c.error());
  return {0,
          fmt::format("command {}: record {} forgotten; its {} coins and ledger rows stay, under "
                      "no name\n",
                      *id, p->ID, coins),
          ""};
}

}  // namespace

Result<AdminSettings> MakeAdminSettings(const EnvLookup& env, const std::string& user) {
  AdminSettings s;
  // The default must be in place before the table is read, as it stands when BIX_NICK is not set.
  s.BotNick = std::string(kNick);
  const SettingRow table[] = {{"BIX_NICK", NickSetting(s.BotNick)}};
  if (std::string refused = ReadSettings(table, env); !refused.empty()) {
    return Result<AdminSettings>::Error(std::move(refused));
  }
  // Read after the table: who runs the program, which sudo tells.
  std::optional<std::string> sudo = env("SUDO_USER");
  // Under sudo the program's own user is the one switched to, so the caller's name is preferred
  // for the ledger. An empty SUDO_USER counts as not set.
  s.Operator = sudo && !sudo->empty() ? *sudo : user;
  return s;
}

std::string UsageText(std::string_view name) {
  return fmt::format(
      "Usage of {0}:\n"
      "  {0} history NICK [--limit N]\n"
      "  {0} give NICK AMOUNT --reason TEXT\n"
      "  {0} take NICK AMOUNT --reason TEXT\n"
      "  {0} revert COMMAND_ID --reason TEXT\n"
      "  {0} check\n"
      "  {0} forget NICK --reason TEXT\n"
      "Each also takes --file PATH (default bix.db); see man {0}\n",
      name);
}

Result<Invocation> ParseArguments(const std::vector<std::string>& args) {
  using R = Result<Invocation>;
  Invocation in;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The empty error marks a request for help: main then prints the usage text without a reason
    // before it.
    if (a == "-h" || a == "--help") return R::Error("");
    // A word with a single dash is not an option. "give NICK -5" gets as far as the amount, where
    // Positive refuses it.
    if (!a.starts_with("--")) {
      words.push_back(a);
      continue;
    }
    const size_t eq = a.find('=');
    // For "--limit=20" the sign is at position 7, so the name is the 5 characters from position 2,
    // "limit", and the value is "20". Only the first "=" splits, so a reason may contain more of
    // them.
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like: "--reason --file" makes "--file" the
      // reason.
      value = args[++i];
    } else {
      return R::Error(fmt::format("--{} needs a value", EscapeControls(name)));
    }
    if (name == "file") {
      if (value.empty()) return R::Error("--file needs a path");
      // When an option is given twice, the later value replaces the earlier one.
      in.File = value;
    } else if (name == "reason") {
      in.Reason = value;
    } else if (name == "limit") {
      const std::optional<uint64_t> n = Positive(value, kMaxLimit);
      if (!n) return R::Error(fmt::format("--limit takes a number from 1 to {}", kMaxLimit));
      in.Limit = static_cast<int>(*n);
    } else {
      return R::Error(fmt::format("unknown option --{}", EscapeControls(name)));
    }
  }
  if (words.empty()) return R::Error("no command given");
  in.Verb = words[0];
  struct Shape {
    std::string_view Verb;
    size_t Words;  // with the verb
    bool Reason, Limit;
  };
  static constexpr Shape kShapes[] = {{"history", 2, false, true}, {"give", 3, true, false},
                                      {"take", 3, true, false},    {"revert", 2, true, false},
                                      {"check", 1, false, false},  {"forget", 2, true, false}};
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (s.Verb == in.Verb) shape = &s;
  }
  if (shape == nullptr) return R::Error(fmt::format("unknown command {}", EscapeControls(in.Verb)));
  // Too many words are refused as well as too few, so a stray word is not silently dropped.
  if (words.size() != shape->Words) {
    return R::Error(fmt::format("{} takes {} argument{}", in.Verb, shape->Words - 1,
                                shape->Words == 2 ? "" : "s"));
  }
  // Refuses only a reason too many. One that is lacking is refused by Run, which also covers an
  // Invocation that was not made here.
  if (in.Reason && !shape->Reason) return R::Error(fmt::format("{} takes no --reason", in.Verb));
  if (in.Limit != 50 && !shape->Limit) return R::Error(fmt::format("{} takes no --limit", in.Verb));
  if (in.Verb == "revert") {
    // Bounded by INT64_MAX so that the cast below keeps the number as typed.
    const std::optional<uint64_t> id = Positive(words[1], static_cast<uint64_t>(INT64_MAX));
    if (!id) return R::Error("COMMAND_ID is a number from 1 up");
    in.CommandId = static_cast<int64_t>(*id);
  } else if (shape->Words >= 2) {
    in.Nick = words[1];
  }
  // Of the shapes above, only give and take have three words, and the third is the amount.
  if (shape->Words == 3) {
    const std::optional<uint64_t> n = Positive(words[2], store::kMaxStoredCoins);
    if (!n) {
      return R::Error(fmt::format("AMOUNT is a number from 1 to {}", store::kMaxStoredCoins));
    }
    in.Amount = *n;
  }
  return in;
}

Outcome Run(const Invocation& what, const AdminSettings& settings, Clock& clock) {
  static constexpr std::string_view kWithReason[] = {"give", "take", "revert", "forget"};
  for (std::string_view verb : kWithReason) {
    if (what.Verb != verb) continue;
    // Every correction says why; a reason of blanks says nothing.
    if (!what.Reason || what.Reason->find_first_not_of(" \t") == std::string::npos) {
      return Refused(fmt::format("{} is refused without a reason: --reason TEXT", what.Verb));
    }
    // Refused, not rewritten: if escaping changes the text, it held a control character. The
    // ledger thus stores the reason just as the operator typed it.
    if (EscapeControls(*what.Reason) != *what.Reason) {
      return Refused("the reason must not hold control characters");
    }
  }
  // Taken before the file is opened, for comparison once the command has ended. Writing to a file
  // keeps its device and inode; putting another file at the path changes them.
  const auto opened = FileIdentity(what.File);
  Result<std::unique_ptr<Database>> db = OpenFile(what.File);
  if (!db) return Refused(db.error());
  // The two reading verbs return straight away: they write nothing that a replaced file could
  // lack.
  if (what.Verb == "history") return History(**db, what);
  if (what.Verb == "check") return Check(**db);
  Outcome done;
  if (what.Verb == "give" || what.Verb == "take") {
    done = Move(**db, what, settings, clock);
  } else if (what.Verb == "revert") {
    done = Revert(**db, what, settings, clock);
  } else {
    // Each verb not tested above ends up here, and Forget dereferences the reason. A new verb
    // needs its own branch, and a place in kWithReason if it posts a note.
    done = Forget(**db, what, settings, clock);
  }
  // A file put in its place meanwhile (bixbot-backup --restore, which the
  // bot's claim keeps from a running bot but not from this program) holds
  // none of it: SQLite refuses to write to the replaced file, or the
  // correction was committed there just before.
  if (FileIdentity(what.File) != opened) {
    return Refused(fmt::format(
        "{} was replaced while the {} ran (a restore?): it is not in the file there now; run it "
        "again",
        what.File, what.Verb));
  }
  return done;
}

}  // namespace bix::admin
