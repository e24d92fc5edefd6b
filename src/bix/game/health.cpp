// Health: rest (and sleep) once every 12 hours, and heal for coins.
#include <fmt/format.h>

#include "bix/game/bix_game.h"

namespace bix::game {
namespace {

constexpr int64_t kFirstRestHealth = 10;
constexpr int64_t kBeatUpBelow = -5;  // health below this rests straight to 1
constexpr uint64_t kHealPrice = 30;   // coins per point of health, and the least payment

}  // namespace

std::string BixGame::Rest(Player& player, const Fields&) {
  const int64_t now = clock_.NowUnix();
  if (player.LastRested == 0) {
    player.Health = kFirstRestHealth;
    player.LastRested = now;
    SaveOnce({&player});
    return "you've never slept before - you sleep so well, your injuries are cured and your "
           "health is restored to 10";
  }
  const int64_t delta = SubSigned(now, player.LastRested);
  if (delta < kRestInterval) {
    return fmt::format("bix were you thinking, sleeping at a time like this ({} until next rest)",
                       SubSigned(kRestInterval, delta));
  }
  const int64_t gain = static_cast<int64_t>(RandInt(10)) + 1;
  std::string text;
  if (player.Health < kBeatUpBelow) {
    player.Health = 1;
    text = "wow ur beat up. i pity u, ur health is now 1.";
  } else {
    player.Health = AddSigned(player.Health, gain);
    text = fmt::format(
        "bix a nap - have back a random amount of hitpoints (this time it's {}, you've got {} hp)",
        gain, player.Health);
  }
  player.LastRested = clock_.NowUnix();
  SaveOnce({&player});
  return text;
}

std::string BixGame::Heal(Player& player, const Fields& fields) {
  if (fields.size() < 3) {
    return "#heal <player> <coins> - sacrifice your money to me, peasant! i might heal someone!";
  }
  Result<Player> t = GetTarget("", fields[1]);
  if (!t) return t.error();
  IntResult amount = Int(fields[2]);
  if (!amount.Ok) return amount.Err.Error();
  if (player.Coins < amount.Value) return "u poor lol";
  if (amount.Value < kHealPrice) return fmt::format("too cheap lol at least {}", kHealPrice);
  // Healing oneself: the sender's copy takes both changes and is saved once.
  Player& target = Party(*t, {&player});
  // amount <= Coins < 2^64, so the gain is below 2^64 / 30 and fits.
  target.Health = AddSigned(target.Health, static_cast<int64_t>(amount.Value / kHealPrice));
  player.Coins -= amount.Value;
  SaveOnce({&target, &player});
  return fmt::format(
      "{} throws {} on the dirt. {} picks it up and waves their hand across {}, healing them. {} "
      "now has {} health.",
      player.Nick, amount.Value, nick_, target.Nick, target.Nick, target.Health);
}

}  // namespace bix::game
