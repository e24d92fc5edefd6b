// The accounts table: bindings of services accounts to player records, and
// the lookups that keep records with and without an account apart.
#include "bix/store/accounts.h"

#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace bix::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, AnAccountReachesOnlyItsLiveRecord) {
  Accounts accounts(*db);
  Player alice = db->User("alice", "shared.host");
  Player bob = db->User("bob", "other.host");
  ASSERT_TRUE(accounts.Bind("alice", alice.ID));
  EXPECT_EQ(accounts.BoundTo("alice")->ID, alice.ID);
  EXPECT_FALSE(accounts.BoundTo("Alice")) << "the caller folds names";
  EXPECT_EQ(accounts.BoundByNick("alice")->ID, alice.ID);
  EXPECT_FALSE(accounts.BoundByNick("bob"));
  EXPECT_TRUE(accounts.IsBound(alice.ID));
  EXPECT_FALSE(accounts.IsBound(bob.ID));
  // Without an account, neither her nick nor her host finds her record.
  EXPECT_FALSE(accounts.FindUnbound("alice", "shared.host"));
  EXPECT_FALSE(accounts.FindUnboundByNick("alice"));
  EXPECT_EQ(accounts.FindUnbound("carol", "other.host")->ID, bob.ID);

  // Her record gone: the account finds nothing, and binding it again moves it.
  Sql("UPDATE players SET deleted_at = '2026-01-01' WHERE id = " + std::to_string(alice.ID));
  EXPECT_FALSE(accounts.BoundTo("alice"));
  EXPECT_FALSE(accounts.BoundByNick("alice"));
  ASSERT_TRUE(accounts.Bind("alice", bob.ID));
  EXPECT_EQ(accounts.BoundTo("alice")->ID, bob.ID);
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

TEST_F(StoreTest, ATargetByNickIsABoundRecordFirst) {
  Accounts accounts(*db);
  Player old = db->User("bob", "old.host");
  Player bound;
  bound.Nick = "bob";
  db->Update(bound);
  ASSERT_TRUE(accounts.Bind("bob", bound.ID));
  EXPECT_EQ(db->UserByNick("bob")->ID, old.ID);  // as always, lowest id
  EXPECT_EQ(accounts.ByNickBoundFirst("bob")->ID, bound.ID);
  EXPECT_EQ(accounts.ByNickBoundFirst("nobody"), std::nullopt);
  // Among records no account has, the lowest id, as UserByNick.
  Player other;
  other.Nick = "carol";
  db->Update(other);
  db->User("carol", "c.host");
  EXPECT_EQ(accounts.ByNickBoundFirst("carol")->ID, other.ID);
}

}  // namespace
}  // namespace bix::store
