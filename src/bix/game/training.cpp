// Training: bench (with the steroid gamble) and riot, each with its cooldown
// in the action log, and the in-memory steroid set.
#include <fmt/format.h>

#include "bix/game/bix_game.h"

namespace bix::game {

// Looks the nick up with find, not operator[], so asking adds no entry. A missing nick and one
// stored as 0 both count as no.
bool BixGame::OnSteroids(const std::string& nick) const {
  auto it = roid_.find(nick);
  return it != roid_.end() && it->second != 0;
}

// Draws a lift, turns its weight into Anarchy and starts the cooldown through Done. A dose taken
// with Steroid either doubles the gain or knocks the player out: a lift of 300 is worth 2, or 4
// when the gamble goes well.
std::string BixGame::Bench(Player& player, const Fields&) {
  const TimedAction bench = LastDone(player, ActionBench);
  if (!Ready(bench, kBenchWait)) {
    return "you're tired. no more lifting for now.";
  }
  const uint64_t weight = RandInt(370) + 50;  // 50 to 419
  const uint64_t reps = RandInt(10);
  std::string reply = fmt::format("{} benches {}bixts for {} reps, ", player.Nick, weight, reps);
  // A lift under 150 returns before Done and SaveOnce, so it starts no cooldown, gains nothing and
  // leaves a taken dose in place for the next try.
  if (weight < 150) return reply + "do u even lift bro?";

  int64_t value = 0;
  if (weight < 250) {
    value = 1;
  } else if (weight < 420) {
    value = 2;
  } else if (weight == 420) {
    reply += "four twenty blaze it bro! ";
    value = 10;
  }

  if (OnSteroids(player.Nick)) {
    // The dose is used up before the draw, so it counts for one lift whichever way the draw goes.
    roid_.erase(player.Nick);
    if (RandInt(2) == 1) {
      player.Health = 0;
      player.Anarchy = SubSigned(player.Anarchy, 10);
      // The failed lift counts as a bench too; this return skips the Done and SaveOnce below, so
      // both are called here.
      Done(player, bench);
      SaveOnce({&player});
      return fmt::format(
          "{} tried to lift {} but halfway through their {} reps, their heart literally exploded "
          "from steroid use. They are now unconscious.",
          player.Nick, weight, reps);
    }
    reply += "roid rage increased the effectiveness! ";
    value *= 2;
  }

  Done(player, bench);
  player.Anarchy = AddSigned(player.Anarchy, value);
  SaveOnce({&player});
  return reply + fmt::format("ur {} stronger lol", value);
}

std::string BixGame::Steroid(Player& player, const Fields&) {
  if (OnSteroids(player.Nick)) {
    return "Taking more than the recommended amount of steroids is, well, not recommended.";
  }
  // Nothing is saved here: the dose lives in memory until a bench of 150 or more erases it, or the
  // process ends.
  roid_[player.Nick] = 1;
  return fmt::format(
      "{} has eaten anabolic steroids. While they're good for building strength, it's dangerous "
      "to lift heavy weights. I hope you know what you're doing...",
      player.Nick);
}

std::string BixGame::Riot(Player& player, const Fields&) {
  const TimedAction riot = LastDone(player, ActionRiot);
  if (!Ready(riot, kRiotWait)) {
    return "Planning a riot takes time and the right circumstances. Be prepared. (nothing "
           "happens)";
  }
  std::string reply;
  // The draw is 0 to 99, so 0 to 40 lose: 41 chances in 100.
  if (RandInt(100) <= 40) {
    player.Health = SubSigned(player.Health, 3);
    reply =
        "The proletariat have been hunted down by the secret police and had their faces smashed "
        "in! Your rebellion fails and you lose 3HP.";
  } else {
    player.Anarchy = AddSigned(player.Anarchy, 3);
    reply = fmt::format(
        "{} has successfully smashed the state! The brogeoise have been toppled. You feel "
        "stronger...",
        player.Nick);
  }
  // Win or lose, the riot starts the cooldown, and one save covers it together with the changed
  // stats.
  Done(player, riot);
  SaveOnce({&player});
  return reply;
}

}  // namespace bix::game
