/*
 * Brings the schema of the database file to the form the bot's statements need, and checks whether
 * a file can take it. The refusing checks only read and explain themselves in `err`; they have to
 * run before Migrate for their "left unchanged" to be true. Migrate sends `actions` and `players`
 * through Migration, which creates or extends each table and, where `coins` lacks its default,
 * copies `players` into a new table. Lookup indexes come after that, because dropping the old
 * `players` drops its indexes. The names the checks look for are parsed from the same statements
 * that create the indexes.
 */
#include "bix/store/migration.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "bix/store/accounts.h"
#include "bix/store/console_log.h"
#include "bix/store/ledger_writes.h"

namespace bix::store {

// Has no IF NOT EXISTS, so it fails on a file that has the index: Migration::Table runs it right
// after creating `players`, or after counting no such index.
const char* const kCreatePlayersIndex =
    "CREATE INDEX `idx_players_deleted_at` ON `players`(`deleted_at`)";
// KeptIndexes reads the index and table names out of these texts, so the first two backquoted
// names in each must stay the index and then its table.
const char* const kLookupIndexes[7] = {
    "CREATE INDEX IF NOT EXISTS `idx_players_nick` ON `players`(`nick`,`deleted_at`)",
    "CREATE INDEX IF NOT EXISTS `idx_players_host` ON `players`(`host`,`deleted_at`)",
    "CREATE INDEX IF NOT EXISTS `idx_players_live_coins` ON `players`(`deleted_at`,`coins` DESC)",
    "CREATE INDEX IF NOT EXISTS `idx_players_live_anarchy` ON `players`(`deleted_at`,`anarchy` "
    "DESC)",
    "CREATE INDEX IF NOT EXISTS `idx_players_live_health` ON `players`(`deleted_at`,`health` DESC)",
    "CREATE INDEX IF NOT EXISTS `idx_players_live_coins_lost` ON "
    "`players`(`deleted_at`,`coins_lost` DESC)",
    "CREATE INDEX IF NOT EXISTS `idx_players_live_bankrupcy` ON "
    "`players`(`deleted_at`,`bankrupcy` DESC)",
};

namespace {

// "CREATE TABLE `t` (`a` type,...,PRIMARY KEY (<key>))".
std::string CreateTable(std::string_view table, std::span<const ColumnDecl> columns,
                        std::span<const ColumnDecl> key) {
  // Every column leaves a comma behind it, and the key clause always follows, so no comma is left
  // dangling. Columns `a` and `b` of type integer with key `a` give "(`a` integer,`b`
  // integer,PRIMARY KEY (`a`))".
  std::string out = "CREATE TABLE `" + std::string(table) + "` (";
  for (const ColumnDecl& c : columns) {
    out += '`';
    out += c.Name;
    out += "` ";
    out += c.Type;
    out += ',';
  }
  return out + "PRIMARY KEY (" + QuotedNames(key) + "))";
}

}  // namespace

// The key is the first two entries of kActionColumns, so the order of that list is part of the
// schema: putting a column in front changes the primary key of new files.
const std::string& CreateActionsSql() {
  static const std::string sql =
      CreateTable("actions", kActionColumns, std::span(kActionColumns).first(2));
  return sql;
}

const std::string& CreatePlayersSql() {
  // Built on the first call and kept for the life of the program, so the reference, and a
  // string_view made from it, stays valid.
  static const std::string sql =
      CreateTable("players", kPlayerColumns, std::span(kPlayerColumns).first(1));
  return sql;
}

namespace {

constexpr std::string_view kTempTable = "players__temp";

// Compares as SQLite compares identifiers, ignoring case for ASCII letters only. The four-iterator
// std::equal also compares lengths, so "coin" and "coins" differ and neither view is read past its
// end.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// A backquote inside the name is doubled, so a`b becomes `a``b` and cannot end the identifier
// early. Names read from the file go through here before they are put into a statement.
std::string Quoted(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// The four ways SQLite lets a name be quoted. Brackets are the odd one: opener and closer differ,
// and a closing bracket cannot be escaped by doubling.
bool IsQuote(char c) { return c == '`' || c == '"' || c == '\'' || c == '['; }
char CloseOf(char open) { return open == '[' ? ']' : open; }

// End of the quoted text starting at `i` (an opening quote): one past the
// closing quote, doubled quotes included; the text's end when unclosed.
size_t SkipQuoted(std::string_view s, size_t i) {
  const char close = CloseOf(s[i]);
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // A doubled quote is a literal one, so both characters are passed over. For 'it''s' from index
    // 0, the quote at 3 is followed by one at 4, the scan goes on, and the result is 7.
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

// The identifier at the start of `item` (after blanks), unquoted, and where
// it begins.
std::string_view LeadingName(std::string_view item, size_t& begin) {
  size_t i = 0;
  while (i < item.size() &&
         (item[i] == ' ' || item[i] == '\t' || item[i] == '\n' || item[i] == '\r'))
    ++i;
  // Reported so that RebuildDeclaration can copy the blanks before the name unchanged.
  begin = i;
  if (i == item.size()) return {};
  if (IsQuote(item[i])) {
    const size_t end = SkipQuoted(item, i);
    // For `coins` the quoted text is 7 long and the name is the 5 characters inside. A lone quote
    // at the end of the text is 1 long; without the test the length would wrap below zero.
    return end - i >= 2 ? item.substr(i + 1, end - i - 2) : std::string_view();
  }
  // An unquoted name also ends at a parenthesis, so "CHECK(x)" yields CHECK. A table constraint
  // yields its keyword in the same way, PRIMARY for "PRIMARY KEY (...)", which does not match a
  // column name looked for.
  size_t j = i;
  while (j < item.size() && item[j] != ' ' && item[j] != '\t' && item[j] != '\n' &&
         item[j] != '\r' && item[j] != '(')
    ++j;
  return item.substr(i, j - i);
}

struct TableColumn {
  std::string Name, Type, Default;
};

// Runs the statements of one migration and remembers the first error. It holds references to the
// database and the source location, so both must outlive it; Migrate keeps it on its stack for one
// call.
class Migration {
 public:
  Migration(Database& db, const SourceLocation& where) : db_(db), where_(where) {}

  // The text of the first statement that failed; empty while none has.
  const std::string& error() const { return error_; }

  // Makes one table match `decl`. A missing table is created whole with `create`; an existing one
  // gets the columns it lacks, and its other columns stay. With `players` set, the default of
  // `coins` and the `deleted_at` index are seen to as well, in that order.
  bool Table(std::string_view table, std::span<const ColumnDecl> decl, std::string_view create,
             bool players) {
    int64_t exists = 0;
    if (!Count("table", table, exists)) return false;
    if (exists == 0) {
      if (!Exec(create)) return false;
      return !players || Exec(kCreatePlayersIndex);
    }
    std::vector<TableColumn> columns;
    if (!Columns(table, columns)) return false;
    for (const ColumnDecl& c : decl) {
      auto have = std::find_if(columns.begin(), columns.end(),
                               [&](const TableColumn& t) { return SameName(t.Name, c.Name); });
      if (have != columns.end()) continue;
      // SQLite appends the new column at the end of the table, so the order of columns in an old
      // file can differ from `decl`. Code that copies rows must therefore name its columns.
      const std::string alter =
          "ALTER TABLE " + Quoted(table) + " ADD " + Quoted(c.Name) + " " + std::string(c.Type);
      if (!Exec(alter)) return false;
      // Keeps the list complete for Rebuild, which copies exactly these columns; one left out
      // would lose its values. The empty Default also means that a `coins` column added just now
      // counts as undeclared and leads to the rebuild.
      columns.push_back({std::string(c.Name), std::string(c.Type), ""});
    }
    if (!players) return true;
    if (!CoinsDeclared(columns) && !Rebuild(columns)) return false;
    // Counted after the rebuild, not before: DROP TABLE takes the index along, and an earlier
    // count would report one that is gone.
    int64_t index = 0;
    if (!Noted(db_.Run(
            where_,
            "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ? AND tbl_name = ?",
            {SqlValue::Text("index"), SqlValue::Text("idx_players_deleted_at"),
             SqlValue::Text("players")},
            RowCount::Read, false, [&](const Row& r) { index = r.Int(0); }))) {
      return false;
    }
    return index != 0 || Exec(kCreatePlayersIndex);
  }

  bool Exec(std::string_view sql) { return Noted(db_.Run(where_, sql, {}, RowCount::None)); }

 private:
  // True when `r` went well; else its error is noted, unless an earlier one was.
  bool Noted(const RunResult& r) {
    // The first error is the cause. A ROLLBACK that fails after it must not replace what the
    // caller is told.
    if (!r.ok() && error_.empty()) error_ = r.Error;
    return r.ok();
  }

  bool Count(std::string_view type, std::string_view name, int64_t& n) {
    return Noted(db_.Run(where_, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                         {SqlValue::Text(type), SqlValue::Text(name)}, RowCount::Read, false,
                         [&](const Row& r) { n = r.Int(0); }));
  }

  bool Columns(std::string_view table, std::vector<TableColumn>& out) {
    return Noted(db_.Run(
        where_, "PRAGMA table_info(" + Quoted(table) + ")", {}, RowCount::Read, false,
        [&](const Row& r) {
          out.push_back({std::string(r.Text(1)), std::string(r.Text(2)), std::string(r.Text(4))});
        }));
  }

  // `coins` already declared integer DEFAULT 100: the rebuild would change
  // nothing but the quoting of the stored declaration, so it is skipped.
  static bool CoinsDeclared(const std::vector<TableColumn>& columns) {
    for (const TableColumn& c : columns) {
      // The default is compared as written in the declaration: DEFAULT '100' reads with its
      // quotes, differs from 100 and gets the rebuild.
      if (SameName(c.Name, "coins")) return SameName(c.Type, "integer") && c.Default == "100";
    }
    return true;  // no such column here: nothing to rebuild
  }

  // Copies `players` into a table whose coins column has the default, then
  // puts it in its place; all or nothing.
  bool Rebuild(const std::vector<TableColumn>& columns) {
    std::string create_sql;
    if (!Noted(db_.Run(where_, "SELECT sql FROM sqlite_master WHERE type = ? AND name = ?",
                       {SqlValue::Text("table"), SqlValue::Text("players")}, RowCount::Read, true,
                       [&](const Row& r) { create_sql = r.Text(0); }))) {
      return false;
    }
    // The new declaration is edited from the stored one, not made from kPlayerColumns, so extra
    // columns and constraints of the file survive the copy.
    const std::string temp_sql = RebuildDeclaration(create_sql);
    if (temp_sql.empty()) {
      static constexpr std::string_view kNoCoins =
          "no coins column found in the declaration of players";
      // No statement has failed at this point, so the Database has logged nothing; the entry is
      // written by hand, with the declaration that was searched.
      if (ConsoleLog* log = db_.log()) {
        log->FailedStatement(where_, kNoCoins, 0.0, std::nullopt, create_sql);
      }
      if (error_.empty()) error_ = kNoCoins;
      return false;
    }
    std::string names;
    for (const TableColumn& c : columns) {
      if (!names.empty()) names += ',';
      names += Quoted(c.Name);
    }
    // The same list stands on both sides, so each value lands under its own name. Existing values
    // of `coins` are copied as they are, NULL included; the default serves only later inserts that
    // leave the column out.
    const std::string copy = "INSERT INTO " + Quoted(kTempTable) + " (" + names + ") SELECT " +
                             names + " FROM `players`";
    const std::string rename = "ALTER TABLE " + Quoted(kTempTable) + " RENAME TO `players`";
    // The order matters: the old table is dropped only after the copy succeeded, and the rename
    // needs the name to be free. The && chain stops at the first failure, with everything since
    // BEGIN still uncommitted.
    const bool ok = Exec("BEGIN") && Exec(temp_sql) &&
                    Noted(db_.Run(where_, copy, {}, RowCount::Changed)) &&
                    Exec("DROP TABLE `players`") && Exec(rename) && Exec("COMMIT");
    // Some errors make SQLite roll back by itself, and a ROLLBACK would then fail, hence the
    // question first. A COMMIT that fails can leave the transaction open, and this closes it.
    if (!ok && db_.InTransaction()) Exec("ROLLBACK");
    return ok;
  }

  Database& db_;
  const SourceLocation& where_;
  std::string error_;
};

}  // namespace

// Edits the text in one pass without parsing SQL types. "CREATE TABLE `players` (`id`
// integer,`coins` integer,PRIMARY KEY (`id`))" becomes "CREATE TABLE `players__temp` (`id`
// integer,`coins` integer DEFAULT 100,PRIMARY KEY (`id`))". Whatever else the `coins` item
// declared is replaced with it. The result is empty when there is no column list, no table name,
// no closing parenthesis or no such column.
std::string RebuildDeclaration(std::string_view sql) {
  // The opening parenthesis of the column list.
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < sql.size();) {
    // Quoted text is jumped over whole, so a parenthesis inside a quoted table name is not taken
    // for the start of the column list.
    if (IsQuote(sql[i])) {
      i = SkipQuoted(sql, i);
    } else if (sql[i] == '(') {
      open = i;
      break;
    } else {
      ++i;
    }
  }
  if (open == std::string_view::npos) return {};

  // The table name: the last identifier before it.
  size_t name_end = open;
  while (name_end > 0 && (sql[name_end - 1] == ' ' || sql[name_end - 1] == '\t' ||
                          sql[name_end - 1] == '\n' || sql[name_end - 1] == '\r'))
    --name_end;
  if (name_end == 0) return {};
  size_t name_begin = name_end - 1;
  const char last = sql[name_end - 1];
  if (last == '`' || last == '"' || last == '\'' || last == ']') {
    const char opener = last == ']' ? '[' : last;
    // The search goes backwards from the character before the closing quote, so that quote is not
    // found as its own opener.
    const size_t q = sql.rfind(opener, name_end - 2);
    if (q == std::string_view::npos || name_end < 2) return {};
    name_begin = q;
  } else {
    // Stopping at a dot keeps a schema prefix in front of the name out of the replacement.
    while (name_begin > 0 && sql[name_begin - 1] != ' ' && sql[name_begin - 1] != '.' &&
           sql[name_begin - 1] != '\t' && sql[name_begin - 1] != '\n')
      --name_begin;
  }

  // The column definitions: split at commas outside parentheses and quotes.
  std::string out(sql.substr(0, name_begin));
  out += Quoted(kTempTable);
  // Copies the blanks after the name and the opening parenthesis itself.
  out += sql.substr(name_end, open + 1 - name_end);
  bool found = false;
  // Counts the parentheses open inside the current item. In numeric(10,2) the comma is met at
  // depth 1 and does not split the item.
  int depth = 0;
  size_t item_begin = open + 1;
  for (size_t i = open + 1; i < sql.size();) {
    const char c = sql[i];
    if (IsQuote(c)) {
      i = SkipQuoted(sql, i);
      continue;
    }
    if (c == '(') ++depth;
    // Judged before the closing parenthesis lowers the depth. In "PRIMARY KEY (`id`))" the first
    // one is met at depth 1 and only brings it to 0; the second, met at 0, ends the list.
    const bool ends_item = (c == ',' && depth == 0) || (c == ')' && depth == 0);
    if (c == ')' && depth > 0) --depth;
    if (ends_item) {
      const std::string_view item = sql.substr(item_begin, i - item_begin);
      size_t begin = 0;
      // Only the first match is replaced, and LeadingName sees the start of the item alone, so
      // `coins_lost` or a CHECK that mentions coins is copied unchanged.
      if (!found && SameName(LeadingName(item, begin), "coins")) {
        out += item.substr(0, begin);
        out += "`coins` integer DEFAULT 100";
        found = true;
      } else {
        out += item;
      }
      if (c == ')') {
        // The rest of the text goes along, so a clause after the list, such as WITHOUT ROWID, is
        // kept.
        out += sql.substr(i);
        return found ? out : std::string();
      }
      out += ',';
      item_begin = i + 1;
    }
    ++i;
  }
  return {};
}

// Judges from two readings: the key columns in table_info, then the origin of the indexes. `id`
// declared INT fails on its type, a key of `id` and another column fails on the other column, and
// a WITHOUT ROWID table fails on its key index.
bool PlayersKeyIsRowId(Database& db, std::string& err) {
  const SourceLocation here = SourceLocation::current();
  bool exists = false, id_sole_key = false, other_key = false, key_index = false, ok = true;
  ok = db.Run(here, "PRAGMA table_info(`players`)", {}, RowCount::Read, false, [&](const Row& r) {
           exists = true;
           // Field 5 is the column's place in the primary key, counted from 1; 0 is a column
           // outside it.
           if (r.Int(5) == 0) return;
           if (SameName(r.Text(1), "id") && SameName(r.Text(2), "integer")) {
             id_sole_key = true;
           } else {
             other_key = true;
           }
         }).ok();
  // A key that is the row id has no index of its own; any other key (a
  // WITHOUT ROWID table's included) has one of origin "pk".
  ok = ok &&
       db.Run(here, "PRAGMA index_list(`players`)", {}, RowCount::Read, false, [&](const Row& r) {
           key_index = key_index || r.Text(3) == "pk";
         }).ok();
  // A schema that cannot be read now (a lock held past the busy timeout) is
  // logged; the migration meets the same failure, which ends the start.
  if (!ok) return true;
  if (!exists || (id_sole_key && !other_key && !key_index)) return true;
  err =
      "the players table's id column is not its integer primary key, so every save would add a "
      "row; the file was left unchanged";
  return false;
}

bool PlayerIdsArePositive(Database& db, std::string_view file, std::string& err) {
  const SourceLocation here = SourceLocation::current();
  bool exists = false;
  if (!db.Run(here, "PRAGMA table_info(`players`)", {}, RowCount::Read, false,
              [&](const Row&) { exists = true; })
           .ok() ||
      !exists) {
    return true;
  }
  constexpr int kNamed = 20;  // ids named in the message at most
  std::vector<int64_t> ids;
  // One row more than can be named is asked for, so its presence shows there are more without
  // counting them. With 25 such rows, 21 are read, the 20 lowest ids are named and " and more"
  // follows.
  if (!db.Run(here, "SELECT `id` FROM `players` WHERE `id` <= 0 ORDER BY `id` LIMIT ?",
              {SqlValue::Int(kNamed + 1)}, RowCount::Read, false,
              [&](const Row& r) { ids.push_back(r.Int(0)); })
           .ok() ||
      ids.empty()) {
    return true;
  }
  std::string named;
  for (size_t i = 0; i < ids.size() && i < kNamed; ++i) {
    named += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  }
  if (ids.size() > kNamed) named += " and more";
  err = std::string(file) + " holds players with an id of 0 or below (" + named +
        "); ids start at 1, and the bot would copy such a row at every save or never save it; "
        "the file was left unchanged";
  return false;
}

std::vector<std::string> ForeignSchemaNotes(Database& db, std::string_view file) {
  const SourceLocation here = SourceLocation::current();
  std::vector<std::string> notes;
  // The result is not tested: a failed read leaves the notes gathered so far, and the caller gets
  // no sign of it. Sorting by type puts triggers ahead of views.
  db.Run(here,
         "SELECT `type`, `name`, `tbl_name` FROM sqlite_master WHERE `type` IN ('trigger', "
         "'view') ORDER BY `type`, `name`",
         {}, RowCount::Read, false, [&](const Row& r) {
           const std::string type(r.Text(0)), name(r.Text(1)), table(r.Text(2));
           if (type == "trigger") {
             notes.push_back(std::string(file) + ": trigger " + Quoted(name) + " on " +
                             Quoted(table) +
                             " is not the bot's: it runs with the bot's own writes; the bot "
                             "leaves it as it is");
           } else {
             notes.push_back(std::string(file) + ": view " + Quoted(name) +
                             " is not the bot's; the bot leaves it as it is");
           }
         });
  return notes;
}

const char* const kCreateBotsTable =
    "CREATE TABLE IF NOT EXISTS `bots` (`id` integer,`player_id` integer,PRIMARY KEY (`id`))";

namespace {

// A table the bot keeps in the file. Of `players` and `actions` the
// migration adds what is missing; `bots` and `accounts` it never changes,
// so what the bot's statements need of them is checked: the columns, the
// primary key (which INSERT OR REPLACE and ON CONFLICT rely on), and that
// every other column may be left out of an insert.
struct KeptTable {
  std::string_view Name;
  std::vector<std::string_view> Columns;  // empty: not checked
  std::string_view Key;                   // the whole primary key
  std::string_view Use;                   // what the bot keeps there
  // Columns the bot adds when missing and writes NULL to: NOT NULL refused.
  std::vector<std::string_view> Nullable = {};
};

// `players` and `actions` have no column list, so BotSchemaFits checks only that the name belongs
// to a table. `prev_id` is listed as Nullable and not among the Columns, so a `ledger` without it
// still passes.
const std::vector<KeptTable>& KeptTables() {
  static const std::vector<KeptTable> tables = {
      {"players", {}, "", ""},
      {"actions", {}, "", ""},
      {"bots", {"id", "player_id"}, "id", "the bot remembers its own record there"},
      {"accounts",
       {"account", "player_id"},
       "account",
       "the bot binds services accounts to players there"},
      {"ledger",
       {"id", "at", "player_id", "change", "balance", "command", "command_id", "other_id"},
       "id",
       "the bot keeps its coin ledger there",
       {"prev_id"}},
      {"ledger_notes",
       {"command_id", "operator", "reason", "reverts"},
       "command_id",
       "the bot keeps the notes of operators' ledger commands there"},
  };
  return tables;
}

// The index and its table named in "CREATE INDEX [IF NOT EXISTS] `name` ON
// `table`(...)": the first two names in backquotes.
std::pair<std::string_view, std::string_view> IndexAndTable(std::string_view sql) {
  std::string_view names[2];
  size_t at = 0;
  for (std::string_view& name : names) {
    const size_t open = sql.find('`', at);
    const size_t close = open == std::string_view::npos ? open : sql.find('`', open + 1);
    if (close == std::string_view::npos) return {};
    name = sql.substr(open + 1, close - open - 1);
    at = close + 1;
  }
  return {names[0], names[1]};
}

// The indexes the bot creates, each with its table.
std::vector<std::pair<std::string_view, std::string_view>> KeptIndexes() {
  std::vector<std::pair<std::string_view, std::string_view>> out = {
      IndexAndTable(kCreatePlayersIndex)};
  for (const char* sql : kLookupIndexes) out.push_back(IndexAndTable(sql));
  out.push_back(IndexAndTable(kAccountTables[1]));
  for (const char* sql : kLedgerIndexes) out.push_back(IndexAndTable(sql));
  return out;
}

struct SchemaObject {
  std::string Type, Name, Table;
};

// "a view", "a table", "an index on `t`".
std::string Described(const SchemaObject& o) {
  return o.Type == "index" ? "an index on " + Quoted(o.Table) : "a " + o.Type;
}

// Why the existing table `t` cannot be the bot's, in `problem` (empty when
// it can be); the result of reading its columns.
RunResult ShapeProblem(Database& db, const KeptTable& t, std::string& problem) {
  struct Column {
    std::string Name;
    bool NotNull = false, HasDefault = false;
    int64_t Key = 0;  // its place in the primary key, 0 when outside it
  };
  std::vector<Column> columns;
  const RunResult r = db.Run(
      SourceLocation::current(), "PRAGMA table_info(" + Quoted(t.Name) + ")", {}, RowCount::Read,
      false, [&](const Row& row) {
        // The fields used are 1 the name, 3 NOT NULL, 4 the default, NULL when there is none, and
        // 5 the place in the key.
        columns.push_back({std::string(row.Text(1)), row.Int(3) != 0, !row.IsNull(4), row.Int(5)});
      });
  if (!r.ok()) return r;
  auto ours = [&](const Column& c) {
    return std::any_of(t.Columns.begin(), t.Columns.end(),
                       [&](std::string_view name) { return SameName(c.Name, name); });
  };
  for (std::string_view name : t.Columns) {
    if (std::none_of(columns.begin(), columns.end(),
                     [&](const Column& c) { return SameName(c.Name, name); })) {
      problem = "it has no column " + Quoted(name);
      return r;
    }
  }
  const auto in_key =
      std::count_if(columns.begin(), columns.end(), [](const Column& c) { return c.Key != 0; });
  // Both halves are needed. A key of `account` and `player_id` contains the right column, yet it
  // would let one account have two rows, and a replace by account would no longer find its
  // conflict.
  if (in_key != 1 || std::none_of(columns.begin(), columns.end(), [&](const Column& c) {
        return c.Key != 0 && SameName(c.Name, t.Key);
      })) {
    problem = "its primary key is not " + Quoted(t.Key) + " alone";
    return r;
  }
  for (const Column& c : columns) {
    const bool nullable =
        std::any_of(t.Nullable.begin(), t.Nullable.end(),
                    [&](std::string_view name) { return SameName(c.Name, name); });
    if (nullable && c.NotNull) {
      problem = "its column " + Quoted(c.Name) + " is NOT NULL, and the bot's rows hold NULL there";
      return r;
    }
    // The bot's own columns may be NOT NULL, since its inserts name them. An extra column passes
    // if it takes NULL or has a default, because SQLite can then fill it in.
    if (!ours(c) && c.NotNull && !c.HasDefault) {
      problem = "its column " + Quoted(c.Name) +
                " is NOT NULL without a default, and the bot's rows leave it out";
      return r;
    }
  }
  return r;
}

}  // namespace

// Must come before Migrate: CREATE ... IF NOT EXISTS passes silently over an existing table or
// index of that name, whatever its shape, and the misfit would show only when the bot's statements
// run. A name that is absent is no problem, as the migration creates it.
bool BotSchemaFits(Database& db, std::string_view file, std::string& err) {
  auto unreadable = [&](const std::string& why) {
    err = fmt::format("{}: its schema cannot be read: {}", file, why);
    return false;
  };
  // Triggers have names of their own; tables, views and indexes share theirs.
  std::vector<SchemaObject> objects;
  if (const RunResult r =
          db.Run(SourceLocation::current(),
                 "SELECT `type`, `name`, `tbl_name` FROM sqlite_master WHERE `type` != 'trigger'",
                 {}, RowCount::Read, false,
                 [&](const Row& row) {
                   objects.push_back({std::string(row.Text(0)), std::string(row.Text(1)),
                                      std::string(row.Text(2))});
                 });
      !r.ok()) {
    return unreadable(r.Error);
  }
  auto named = [&](std::string_view name) -> const SchemaObject* {
    for (const SchemaObject& o : objects) {
      if (SameName(o.Name, name)) return &o;
    }
    return nullptr;
  };
  for (const KeptTable& t : KeptTables()) {
    const SchemaObject* o = named(t.Name);
    if (o == nullptr) continue;
    if (o->Type != "table") {
      err = fmt::format(
          "{}: {} is {} there, where the bot keeps its table {}; the file was left "
          "unchanged",
          file, Quoted(o->Name), Described(*o), Quoted(t.Name));
      return false;
    }
    if (t.Columns.empty()) continue;
    std::string problem;
    if (const RunResult r = ShapeProblem(db, t, problem); !r.ok()) return unreadable(r.Error);
    if (!problem.empty()) {
      err = fmt::format("{}: the table {} is not the bot's ({}); {}; the file was left unchanged",
                        file, Quoted(o->Name), problem, t.Use);
      return false;
    }
  }
  for (const auto& [index, table] : KeptIndexes()) {
    const SchemaObject* o = named(index);
    // An index of the right name on the right table is accepted; its columns are not compared.
    if (o == nullptr || (o->Type == "index" && SameName(o->Table, table))) continue;
    err = fmt::format(
        "{}: {} is {} there, where the bot keeps its index on {}; the file was "
        "left unchanged",
        file, Quoted(o->Name), Described(*o), Quoted(table));
    return false;
  }
  return true;
}

bool Migrate(Database& db, std::string_view file, const SourceLocation& where, std::string& err) {
  Migration m(db, where);
  // Each step runs only if the ones before it succeeded, so m.error() names the statement that
  // ended the migration.
  bool ok = m.Table("actions", kActionColumns, CreateActionsSql(), false) &&
            m.Table("players", kPlayerColumns, CreatePlayersSql(), true);
  // Run on every start after the tables are done: the columns they index may have been added just
  // now, and a rebuild has dropped the indexes of the old `players`, which this puts back.
  for (size_t i = 0; ok && i < std::size(kLookupIndexes); ++i) ok = m.Exec(kLookupIndexes[i]);
  ok = ok && m.Exec(kCreateBotsTable);
  for (size_t i = 0; ok && i < std::size(kAccountTables); ++i) ok = m.Exec(kAccountTables[i]);
  if (ok) return true;
  err = fmt::format("{} could not be migrated: {}", file, m.error());
  return false;
}

}  // namespace bix::store
