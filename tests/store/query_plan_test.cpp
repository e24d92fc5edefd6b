// Every statement the store runs is a search of `players` and `actions`,
// never a walk of the whole table. The statements come from the store itself
// (every text its connection prepared during a session that takes each path
// of each operation), so a new statement is checked as soon as a path runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bix/store/accounts.h"
#include "store/store_fixture.h"

namespace bix::store {
namespace {

using testing::Rows;
using testing::StoreTest;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// What is wrong with `plan` (EXPLAIN QUERY PLAN's detail lines) for `sql`;
// empty when nothing is.
std::string PlanFault(const std::string& sql, const Rows& plan) {
  bool multi_or = false;
  for (const auto& row : plan) multi_or = multi_or || Has(row.back(), "MULTI-INDEX OR");
  for (const auto& row : plan) {
    const std::string& step = row.back();
    const bool our_table = Has(step, " players") || Has(step, " actions") ||
                           Has(step, " accounts") || Has(step, " ledger");
    if (!our_table && !Has(step, "TEMP B-TREE")) continue;
    if (Has(step, "SCAN ") && our_table && !Has(step, " USING ")) return "reads the whole table";
    if (Has(step, "SCAN ") && our_table && !Has(sql, " LIMIT ")) {
      return "walks a whole index";
    }
    if (Has(step, "idx_players_deleted_at"))
      return "walks idx_players_deleted_at, which is all rows";
    if (Has(step, "TEMP B-TREE") && !multi_or) return "sorts every row";
  }
  return {};
}

TEST_F(StoreTest, EveryStatementOfEveryOperationIsASearch) {
  // A session through every operation and each of its paths; the action
  // kinds are the game's numbers (bench, riot).
  constexpr int64_t kBench = 3, kRiot = 4;
  Player bob = db->User("bob", "b.host");  // insert, read back
  db->User("bob", "other.host");           // found by nick
  db->User("newnick", "b.host");           // found by host
  db->FindUser("nobody", "");              // miss
  db->UserByNick("bob");
  db->UserByNick("nobody");
  db->UserById(bob.ID);
  bob.Coins = 7;
  db->Update(bob);  // update
  Sql("DELETE FROM players WHERE id = " + std::to_string(bob.ID));
  db->Update(bob);  // no row changed: insert with id
  Player fresh;
  fresh.Nick = "fresh";
  db->Update(fresh);  // no key: insert
  for (TopColumn c :
       {TopColumn::Anarchy, TopColumn::Health, TopColumn::CoinsLost, TopColumn::Bankrupcy}) {
    db->GetTopColumn(c);
  }
  db->TopTen();
  db->LastActed(bob, kBench);
  db->Act(bob, kBench);  // insert
  db->Act(bob, kBench);  // update
  Action keyless{0, kRiot, 5};
  db->Update(keyless);
  db->LastActed(bob, kRiot);
  // The bot's own record: found or made, remembered, renamed; the check
  // that its name is no player's.
  EXPECT_TRUE(db->OwnRecord("vudo", "bot.host"));
  EXPECT_TRUE(db->OwnRecord("bank", "bot.host"));
  // The services accounts: each lookup, a binding made and moved.
  Accounts accounts(*db);
  accounts.Bind("bob", bob.ID);
  accounts.Bind("bob", fresh.ID);
  accounts.BoundTo("bob", CaseMapping::Rfc1459);
  accounts.IsBound(bob.ID);
  accounts.FindUnbound("bob", "b.host");
  accounts.FindUnboundByNick("bob");
  accounts.ByName("fresh", "fresh", CaseMapping::Rfc1459);
  accounts.NameBoundRecords();
  accounts.FoldTogether(CaseMapping::Rfc1459);

  int checked = 0;
  for (const std::string& sql : db->StatementTexts()) {
    const bool reads_or_writes =
        sql.starts_with("SELECT") || sql.starts_with("INSERT") || sql.starts_with("UPDATE");
    // The ledger's opening rows read every record, and every record gets
    // its opening row as its head, once, when the file gets its ledger.
    const bool opening = (sql.starts_with("INSERT INTO `ledger`") && Has(sql, "'open'")) ||
                         sql == "UPDATE `players` SET `ledger_head` = `id`";
    if (!reads_or_writes || opening || Has(sql, "sqlite_master") ||
        !(Has(sql, "players") || Has(sql, "actions") || Has(sql, "accounts") ||
          Has(sql, "ledger"))) {
      continue;
    }
    ++checked;
    const Rows plan = Sql("EXPLAIN QUERY PLAN " + sql);
    std::string shown;
    for (const auto& row : plan) shown += "\n  " + row.back();
    EXPECT_EQ(PlanFault(sql, plan), "") << sql << shown;
  }
  // The player lookups (4), the leaderboards (5), the player's insert (2) and
  // update, the action's lookup, insert and update; the accounts' lookups (5)
  // and binding; the ledger's rows.
  EXPECT_GE(checked, 22);
}

TEST(PlanFaultTest, TellsSearchesFromScans) {
  EXPECT_NE(PlanFault("SELECT * FROM players", {{"SCAN players"}}), "");
  EXPECT_NE(PlanFault("SELECT * FROM players ORDER BY coins",
                      {{"SCAN players USING INDEX idx_players_live_coins"}}),
            "");
  EXPECT_NE(PlanFault("SELECT * FROM players WHERE deleted_at IS NULL LIMIT 1",
                      {{"SEARCH players USING INDEX idx_players_deleted_at (deleted_at=?)"}}),
            "");
  EXPECT_NE(PlanFault("SELECT * FROM players WHERE id = 1 ORDER BY coins LIMIT 1",
                      {{"SEARCH players USING INDEX idx_players_host (host=?)"},
                       {"USE TEMP B-TREE FOR ORDER BY"}}),
            "");
  EXPECT_EQ(PlanFault("SELECT * FROM players WHERE id = ?",
                      {{"SEARCH players USING INTEGER PRIMARY KEY (rowid=?)"}}),
            "");
}

}  // namespace
}  // namespace bix::store
