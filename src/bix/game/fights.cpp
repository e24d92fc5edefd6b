// Fights: punch and leech, the two ways to take health from another player.
#include <fmt/format.h>

#include <algorithm>

#include "bix/game/bix_game.h"

namespace bix::game {

namespace {

// Ends a fight reply with the state of the one who took the damage.
std::string Aftermath(const Player& hurt) {
  if (!Conscious(hurt)) return hurt.Nick + " has fallen unconscious.";
  return fmt::format("{} has {}HP left", hurt.Nick, hurt.Health);
}

}  // namespace

std::string BixGame::Punch(Player& player, const Fields& fields) {
  if (fields.size() < 2) return "punch <target> pls";
  Result<Player> t = GetTarget(player.Nick, fields[1]);
  if (!t) return t.error();
  Player& target = Party(*t, {&player});
  if (!Conscious(target)) {
    return "bix? you're punching someone who is already unconscious. u crazy?";
  }

  const uint64_t hit = RandInt(6) + 1;
  const int64_t die = static_cast<int64_t>(RandInt(6));
  // Level is at least INT64_MIN / 10, so the sum cannot overflow. A player
  // weak enough for a negative sum deals (and takes) no damage at all.
  const int64_t dmg = std::max<int64_t>(0, die + Level(player.Anarchy) + 1);

  std::string reply = fmt::format("{} rolls a d6... {} ", player.Nick, player.Nick);
  if (hit >= 4) {
    reply += fmt::format("hits {} for {} points of damage! ", target.Nick, dmg);
    target.Health = SubSigned(target.Health, dmg);
    SaveOnce({&target});
    return reply + Aftermath(target);
  }
  reply += fmt::format("fumbles, and punches themselves in confusion! {} self-damage. ", dmg);
  player.Health = SubSigned(player.Health, 2 * dmg);
  player.Anarchy = SubSigned(player.Anarchy, 1);
  reply += Aftermath(player);
  SaveOnce({&player});
  return reply;
}

std::string BixGame::Leech(Player& player, const Fields& fields) {
  if (fields.size() < 3) {
    return fmt::format(
        "leech <nick> <{}> - using your wealth, you steal the life force of another player",
        currency);
  }
  // A word that is not a number reads as 0 and gets the price reply; one that
  // overflows reads as 2^64 - 1 and is refused as unaffordable.
  const IntResult payment = Int(fields[2]);
  if (payment.Value < 10) return fmt::format("bix? its {} {} for 1 hp", 10, currency);
  if (player.Coins < payment.Value || !payment.Ok) {
    return "bix great fortune do you think you have? poor bixs shouldn't be doing this, bix a "
           "waste...";
  }
  Result<Player> t = GetTarget(player.Nick, fields[1]);
  if (!t) return t.error();
  Player& target = Party(*t, {&player});

  const uint64_t draw = RandInt(10) + 1;
  std::string reply = fmt::format("You muster your wealth and feed it to {}. ", nick_);
  player.Coins -= payment.Value;
  if (draw >= 5) {
    SaveOnce({&player});
    return reply +
           "The gods do not smile upon you this bixurday. Your money vanishes and nothing "
           "happens.";
  }
  // At most (2^64 - 1) / 10, which fits a signed 64-bit number.
  const int64_t moved = static_cast<int64_t>(payment.Value / 10);
  target.Health = SubSigned(target.Health, moved);
  player.Health = AddSigned(player.Health, moved);
  player.Anarchy = AddSigned(player.Anarchy, 1);
  SaveOnce({&target, &player});
  return reply + fmt::format(
                     "The deal is done, you took {} HP from {}. They now have {} HP, you "
                     "have {}.",
                     moved, target.Nick, target.Health, player.Health);
}

}  // namespace bix::game
