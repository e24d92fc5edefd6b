// bench, steroid and riot: gains by weight, the steroid gamble and its
// in-memory mark, both cooldowns at their edges, and strength at the limits.
#include <cstdint>
#include <limits>
#include <string>

#include "game_fixture.h"

namespace bix::testing {
namespace {

// Checks the bench, steroid and riot commands by their reply text and by the player stored
// afterwards. A test sets a player up with Make, queues the random draws the command will take,
// moves the test clock where a wait matters, and sends the command through Cmd. The order of
// queued draws counts: weight, then reps, then the steroid gamble if the player carries the mark.
// Strength is kept in Anarchy; action times are read from the database, while the steroid mark
// lives in the game object.
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

const std::string kTired = "you're tired. no more lifting for now.";
const std::string kRiotWait =
    "Planning a riot takes time and the right circumstances. Be prepared. (nothing happens)";
const std::string kSteroids =
    "alice has eaten anabolic steroids. While they're good for building strength, it's dangerous "
    "to lift heavy weights. I hope you know what you're doing...";
const std::string kMoreSteroids =
    "Taking more than the recommended amount of steroids is, well, not recommended.";
const std::string kRiotWon =
    "alice has successfully smashed the state! The brogeoise have been toppled. You feel "
    "stronger...";
const std::string kRiotLost =
    "The proletariat have been hunted down by the secret police and had their faces smashed in! "
    "Your rebellion fails and you lose 3HP.";

class TrainingTest : public GameTest {
 protected:
  // Calling this again for the same nick resets health and strength but not the action times: in
  // RiotWaitsFortyEightHoursAndMayKnockOut the riot is still refused after a second Make.
  store::Player Make(const std::string& nick, int64_t health, int64_t anarchy) {
    store::Player p = MakePlayer(nick, 100, health);
    p.Anarchy = anarchy;
    db->Update(p);
    return p;
  }
  // Queues a lift: weight 50 + w, `reps` reps.
  void Lift(uint64_t w, uint64_t reps = 3) {
    random.Push(w);
    random.Push(reps);
  }
  // Gives 0 as long as the player has no counted lift.
  int64_t LastBench(const std::string& nick) {
    return db->LastActed(Load(nick), game::ActionBench);
  }
};

// The draws sit on both sides of each step: 99 lifts 149 and gains nothing, 100 lifts 150 and
// gains 1, 200 lifts 250 and gains 2. The uncounted rows must come first, because a recorded time
// outlives Make and LastBench would no longer be 0.
TEST_F(TrainingTest, BenchGainsByWeight) {
  const struct {
    uint64_t draw;
    std::string tail;
    int64_t gain;
    bool counted;
  } cases[] = {
      {0, "do u even lift bro?", 0, false}, {99, "do u even lift bro?", 0, false},
      {100, "ur 1 stronger lol", 1, true},  {199, "ur 1 stronger lol", 1, true},
      {200, "ur 2 stronger lol", 2, true},  {369, "ur 2 stronger lol", 2, true},
  };
  for (const auto& c : cases) {
    Make("alice", 10, 5);
    // 115200 seconds are 32 hours, so a lift counted in the row before does not block this one.
    clock.Advance(115200);
    Lift(c.draw, 7);
    EXPECT_EQ(Cmd("alice", "bench"),
              "alice benches " + std::to_string(c.draw + 50) + "bixts for 7 reps, " + c.tail);
    EXPECT_EQ(Load("alice").Anarchy, 5 + c.gain) << c.draw;
    EXPECT_EQ(LastBench("alice"), c.counted ? clock.NowUnix() : 0) << c.draw;
  }
  // The weight is drawn below 370 and stays at most 419; reps below 10.
  for (size_t i = 0; i < random.Bounds().size(); i += 2) {
    // Without the steroid mark a bench takes exactly two draws, so even indices hold the weight
    // bounds and odd ones the reps bounds.
    EXPECT_EQ(random.Bounds()[i], 370u);
    EXPECT_EQ(random.Bounds()[i + 1], 10u);
  }
}

TEST_F(TrainingTest, BenchWaitsThirtyTwoHoursAfterACountedLift) {
  Make("alice", 10, 0);
  Lift(100);
  Cmd("alice", "bench");
  // One second short of the wait; the single second added below reaches it exactly.
  clock.Advance(115199);
  EXPECT_EQ(Cmd("alice", "bench"), kTired);
  EXPECT_EQ(random.Remaining(), 0u);
  clock.Advance(1);
  Lift(200);
  EXPECT_EQ(Cmd("alice", "bench"), "alice benches 250bixts for 3 reps, ur 2 stronger lol");
  EXPECT_EQ(Load("alice").Anarchy, 3);
}

// The clock stands still here, so the second bench is accepted only because the 50 lift recorded
// no time.
TEST_F(TrainingTest, LightLiftStartsNoWaitAndKeepsTheSteroidMark) {
  Make("alice", 10, 0);
  EXPECT_EQ(Cmd("alice", "steroid"), kSteroids);
  Lift(0);
  EXPECT_EQ(Cmd("alice", "bench"), "alice benches 50bixts for 3 reps, do u even lift bro?");
  EXPECT_TRUE(game->OnSteroids("alice"));
  Lift(100, 4);
  random.Push(0);  // roid rage
  EXPECT_EQ(Cmd("alice", "bench"),
            "alice benches 150bixts for 4 reps, roid rage increased the effectiveness! ur 2 "
            "stronger lol");
  EXPECT_FALSE(game->OnSteroids("alice"));
  // A lift of 150 gains 1 without steroids and 2 with the rage.
  EXPECT_EQ(Load("alice").Anarchy, 2);
  EXPECT_EQ(random.Bounds().back(), 2u);
  EXPECT_EQ(LastBench("alice"), kNow);
}

// A gamble draw of 1 ends the lift badly: health drops to 0 whatever it was, strength falls by 10,
// and the lift still counts and uses up the mark.
TEST_F(TrainingTest, SteroidHeartGivesOut) {
  Make("alice", 57, 5);
  Cmd("alice", "steroid");
  Lift(300, 9);
  random.Push(1);
  EXPECT_EQ(Cmd("alice", "bench"),
            "alice tried to lift 350 but halfway through their 9 reps, their heart literally "
            "exploded from steroid use. They are now unconscious.");
  store::Player a = Load("alice");
  EXPECT_EQ(a.Health, 0);
  EXPECT_EQ(a.Anarchy, -5);
  EXPECT_FALSE(game->OnSteroids("alice"));
  EXPECT_EQ(LastBench("alice"), kNow);
  // The wait is running too, so this reply shows that unconsciousness is tested before tiredness.
  EXPECT_EQ(Cmd("alice", "bench"), game::unconscious);
  EXPECT_EQ(Cmd("alice", "riot"), game::unconscious);
  // An unconscious player may still take steroids.
  EXPECT_EQ(Cmd("alice", "steroid"), kSteroids);
}

TEST_F(TrainingTest, SteroidTwiceKeepsOneMark) {
  Make("alice", 10, 0);
  EXPECT_EQ(Cmd("alice", "steroid"), kSteroids);
  EXPECT_EQ(Cmd("alice", "steroid"), kMoreSteroids);
  EXPECT_TRUE(game->OnSteroids("alice"));
  EXPECT_FALSE(game->OnSteroids("bob"));
  EXPECT_TRUE(random.Bounds().empty());
}

TEST_F(TrainingTest, NobodyIsOnSteroidsAfterARestart) {
  Make("alice", 10, 0);
  Cmd("alice", "steroid");
  // The new game shares the database, clock and random source with the old one, so only what the
  // game object held in memory is lost.
  game = std::make_unique<game::BixGame>("vudo", *db, clock, random,
                                         game::GameSettings{"bot.example.org", ""});
  EXPECT_FALSE(game->OnSteroids("alice"));
  Lift(200);
  EXPECT_EQ(Cmd("alice", "bench"), "alice benches 250bixts for 3 reps, ur 2 stronger lol");
  EXPECT_EQ(random.Bounds().size(), 2u);  // no steroid draw
}

// Draws 0 to 40 lose and 41 to 99 win, so 41 of 100 riots fail. Winning or losing, the riot's time
// is recorded and the wait starts.
TEST_F(TrainingTest, RiotOutcomes) {
  const struct {
    uint64_t draw;
    std::string reply;
    int64_t health, anarchy;
  } cases[] = {
      {0, kRiotLost, 7, 0},
      {40, kRiotLost, 7, 0},
      {41, kRiotWon, 10, 3},
      {99, kRiotWon, 10, 3},
  };
  for (const auto& c : cases) {
    Make("alice", 10, 0);
    clock.Advance(172800);
    random.Push(c.draw);
    EXPECT_EQ(Cmd("alice", "riot"), c.reply) << c.draw;
    store::Player a = Load("alice");
    EXPECT_EQ(a.Health, c.health) << c.draw;
    EXPECT_EQ(a.Anarchy, c.anarchy) << c.draw;
    EXPECT_EQ(db->LastActed(a, game::ActionRiot), clock.NowUnix());
    EXPECT_EQ(random.Bounds().back(), 100u);
  }
}

TEST_F(TrainingTest, RiotWaitsFortyEightHoursAndMayKnockOut) {
  Make("alice", 2, 0);
  random.Push(10);
  EXPECT_EQ(Cmd("alice", "riot"), kRiotLost);
  // The loss of 3 is not stopped at zero: 2 - 3 leaves -1.
  EXPECT_EQ(Load("alice").Health, -1);
  // Health has to be restored, or the next riot could be refused for unconsciousness instead of
  // for the wait.
  Make("alice", 10, 0);
  clock.Advance(172799);
  EXPECT_EQ(Cmd("alice", "riot"), kRiotWait);
  EXPECT_EQ(random.Remaining(), 0u);
  EXPECT_EQ(Load("alice").Health, 10);
  // The kinds are independent: benching is still allowed.
  Lift(0);
  EXPECT_NE(Cmd("alice", "bench"), kTired);
  clock.Advance(1);
  random.Push(50);
  EXPECT_EQ(Cmd("alice", "riot"), kRiotWon);
}

// Plain addition would overflow here: kMaxI - 1 plus 2 from the bench, then 3 more from the riot.
// On the other side, kMinI + 5 less 10 stops at kMinI.
TEST_F(TrainingTest, StrengthStopsAtTheSignedLimits) {
  Make("alice", 10, kMaxI - 1);
  Lift(200);
  Cmd("alice", "bench");
  EXPECT_EQ(Load("alice").Anarchy, kMaxI);
  random.Push(99);
  Cmd("alice", "riot");
  EXPECT_EQ(Load("alice").Anarchy, kMaxI);

  Make("bob", 10, kMinI + 5);
  Cmd("bob", "steroid");
  Lift(100);
  random.Push(1);
  Cmd("bob", "bench");
  EXPECT_EQ(Load("bob").Anarchy, kMinI);
  EXPECT_EQ(Load("bob").Health, 0);
}

}  // namespace
}  // namespace bix::testing
