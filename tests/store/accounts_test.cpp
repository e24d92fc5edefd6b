// The accounts table: bindings of services accounts to player records, and
// the lookups that keep records with and without an account apart.
#include "bix/store/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace bix::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StoreTest;

constexpr CaseMapping kRfc = CaseMapping::Rfc1459;

TEST_F(StoreTest, AnAccountReachesOnlyItsLiveRecord) {
  Accounts accounts(*db);
  Player alice = db->User("alice", "shared.host");
  Player bob = db->User("bob", "other.host");
  ASSERT_TRUE(accounts.Bind("alice", alice.ID));
  EXPECT_EQ(accounts.BoundTo("Alice", kRfc)->ID, alice.ID);
  EXPECT_TRUE(accounts.IsBound(alice.ID));
  EXPECT_FALSE(accounts.IsBound(bob.ID));
  // Without an account, neither her nick nor her host finds her record.
  EXPECT_FALSE(accounts.FindUnbound("alice", "shared.host"));
  EXPECT_FALSE(accounts.FindUnboundByNick("alice"));
  EXPECT_EQ(accounts.FindUnbound("carol", "other.host")->ID, bob.ID);

  // Her record gone: the account finds nothing, and binding it again moves it.
  Sql("UPDATE players SET deleted_at = '2026-01-01' WHERE id = " + std::to_string(alice.ID));
  EXPECT_FALSE(accounts.BoundTo("alice", kRfc));
  ASSERT_TRUE(accounts.Bind("alice", bob.ID));
  EXPECT_EQ(accounts.BoundTo("alice", kRfc)->ID, bob.ID);
  EXPECT_EQ(SqlOne("SELECT count(*) FROM accounts"), "1");
  EXPECT_FALSE(accounts.IsBound(alice.ID));
}

TEST_F(StoreTest, ABindingIsAStepOfTheCommand) {
  Accounts accounts(*db);
  Player alice = db->User("alice", "a.host");
  db->BeginCommand();
  ASSERT_TRUE(accounts.Bind("alice", alice.ID));
  EXPECT_EQ(SqlOne("SELECT count(*) FROM accounts"), "0") << "not committed yet";
  ASSERT_TRUE(db->EndCommand());
  EXPECT_EQ(SqlOne("SELECT count(*) FROM accounts"), "1");
}

// Two accounts bound while the server compared as ascii, "[a]" and "{a}",
// are one name under rfc1459: each still finds its own record, by the key
// as given before the folded one, and the pair is named.
TEST_F(StoreTest, AChangedCaseMappingNeverHandsOneAccountsRecordToAnother) {
  Accounts accounts(*db);
  Player square = db->User("[a]", "s.host");
  Player curly = db->User("{a}", "c.host");
  ASSERT_TRUE(accounts.Bind("[a]", square.ID));
  ASSERT_TRUE(accounts.Bind("{a}", curly.ID));
  EXPECT_EQ(accounts.BoundTo("[A]", kRfc)->ID, square.ID);
  EXPECT_EQ(accounts.BoundTo("{A}", kRfc)->ID, curly.ID);
  // A key stored folded (bound under rfc1459) is found from either form.
  Player b = db->User("[b]", "b.host");
  ASSERT_TRUE(accounts.Bind("{b}", b.ID));
  EXPECT_EQ(accounts.BoundTo("[B]", kRfc)->ID, b.ID);
  EXPECT_FALSE(accounts.BoundTo("[B]", CaseMapping::Ascii));
  EXPECT_THAT(accounts.FoldTogether(kRfc),
              ElementsAre(HasSubstr("[a] (player " + std::to_string(square.ID) + ") and {a}")));
  EXPECT_THAT(accounts.FoldTogether(CaseMapping::Ascii), ElementsAre());
}

TEST_F(StoreTest, ANameIsAnAccountFirstThenAnUnboundNickNeverABoundRecordsNick) {
  Accounts accounts(*db);
  Player bob = db->User("bob", "b.host");
  // mallory's record, bound, still holding a nick he once borrowed.
  Player mallory = db->User("alice", "m.host");
  ASSERT_TRUE(accounts.Bind("mallory", mallory.ID));
  Player alice = db->User("zed", "a.host");
  ASSERT_TRUE(accounts.Bind("{alice}", alice.ID));
  const struct {
    const char* word;
    uint64_t id;  // 0: nobody
  } cases[] = {
      {"bob", bob.ID},          // no such account: the unbound record
      {"mallory", mallory.ID},  // the account
      {"[alice]", alice.ID},    // the account, folded
      {"alice", 0},             // the nick mallory's bound record holds
      {"zed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::optional<Player> found = accounts.ByName(c.word, c.word, kRfc);
    EXPECT_EQ(found ? found->ID : 0, c.id);
  }
}

TEST_F(StoreTest, BoundRecordsTakeTheirAccountsNamesInOneTransaction) {
  Accounts accounts(*db);
  Player away = db->User("alice_away", "a.host");
  ASSERT_TRUE(accounts.Bind("alice", away.ID));
  // carol's bound record holds a nick she once played under; dan's
  // account's name is another record's nick.
  Player carol = db->User("bob", "c.host");
  ASSERT_TRUE(accounts.Bind("carol", carol.ID));
  Player dan_bound = db->User("danny", "d.host");
  db->User("dan", "x.host");
  ASSERT_TRUE(accounts.Bind("dan", dan_bound.ID));
  Player square = db->User("[eve]", "e.host");  // named already, under rfc1459
  ASSERT_TRUE(accounts.Bind("{eve}", square.ID));

  std::vector<std::string> notes = accounts.NameBoundRecords();
  const std::string clash = "Player " + std::to_string(dan_bound.ID) +
                            " (now danny) is bound to the account dan, whose name is player " +
                            std::to_string(dan_bound.ID + 1) + "'s nick";
  EXPECT_THAT(notes, ElementsAre(HasSubstr("(alice_away) takes the name of its account, alice"),
                                 HasSubstr("(bob) takes the name of its account, carol"),
                                 HasSubstr(clash)));
  EXPECT_EQ(SqlOne("SELECT group_concat(nick, ' ') FROM (SELECT nick FROM players ORDER BY id)"),
            "alice carol danny dan [eve]");
  EXPECT_THAT(accounts.NameBoundRecords(), ElementsAre(HasSubstr(clash)));

  // A rename that cannot be written leaves every record as it was.
  Player frank = db->User("frankie", "f.host");
  ASSERT_TRUE(accounts.Bind("frank", frank.ID));
  Player gina = db->User("gg", "g.host");
  ASSERT_TRUE(accounts.Bind("gina", gina.ID));
  Sql("CREATE TRIGGER no_gina BEFORE UPDATE ON players WHEN NEW.nick = 'gina' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(accounts.NameBoundRecords(), ::testing::Contains(HasSubstr("not renamed")));
  EXPECT_EQ(SqlOne("SELECT nick FROM players WHERE id = " + std::to_string(frank.ID)), "frankie");
}

}  // namespace
}  // namespace bix::store
