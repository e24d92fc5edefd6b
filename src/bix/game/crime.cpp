// Crime: steal and frame, decided by a d6 that succeeds on 1 or 2. Fines go
// to the bot's own record.
#include <fmt/format.h>

#include <limits>

#include "bix/game/bix_game.h"

namespace bix::game {
std::string BixGame::Steal(Player& player, const Fields& fields) {
  if (fields.size() < 3) {
    return fmt::format("steal <nick> <{}> - d6 roll. If you fail, you pay double the {} to {}",
                       currency, currency, nick_);
  }
  const IntResult sum = Int(fields[2]);
  if (!sum.Ok) return sum.Err.Error();
  const uint64_t amount = sum.Value;
  // Twice a sum of 2^63 or more does not fit in 64 bits; nobody can cover it.
  if (amount > std::numeric_limits<uint64_t>::max() / 2 || player.Coins < 2 * amount) {
    return "bix? you need double what ur trying 2 steal or you'll go bankrupt...";
  }
  Result<Player> t = GetTarget(player.Nick, fields[1]);
  if (!t) return t.error();
  Player& target = Party(*t, {&player});
  if (target.Coins < amount) {
    return fmt::format("bix? {} is poor and doesn't have that much to steal. ({} {})", target.Nick,
                       target.Coins, currency);
  }

  const uint64_t roll = RandInt(6) + 1;
  std::string reply = fmt::format("{} is trying to steal {} {} from {}... ", player.Nick, amount,
                                  currency, target.Nick);
  if (roll >= 3) {
    // The fine goes to the bot; when the bot's row is already loaded here (as
    // the target or the sender), that copy takes the fine.
    Player& bot = BotParty({&player, &target});
    LoseCoins(player, 2 * amount);
    bot.Coins = AddCoins(bot.Coins, 2 * amount);
    SaveOnce({&bot, &player});
    return reply +
           fmt::format("You were caught and I took {} {} from your pocket.", 2 * amount, currency);
  }
  target.Coins -= amount;
  player.Coins = AddCoins(player.Coins, amount);
  player.Anarchy = AddSigned(player.Anarchy, 1);
  SaveOnce({&target, &player});
  return reply + "You did it! Sneaky bastard!";
}

std::string BixGame::Frame(Player& player, const Fields& fields) {
  if (fields.size() < 3) {
    return fmt::format(
        "frame <nick> <{}> - d6 roll. Sneaky? You force the target to pay me. Clumsy? You pay a "
        "fine to the target and myself.",
        currency);
  }
  const IntResult sum = Int(fields[2]);
  if (!sum.Ok) return sum.Err.Error();
  const uint64_t amount = sum.Value;
  if (player.Coins < amount) return "bix? you too poor for that.";
  Result<Player> t = GetTarget(player.Nick, fields[1]);
  if (!t) return t.error();
  Player& target = Party(*t, {&player});
  if (target.Coins < amount) return fmt::format("bix? {} is too poor for this.", target.Nick);

  const uint64_t roll = RandInt(6) + 1;
  std::string reply = fmt::format("{} rolls a d6 to frame {} with {} {}: It's a {}! (<3 wins). ",
                                  player.Nick, target.Nick, amount, currency, roll);
  // Both outcomes pay the bot. One record, one copy: framing the bot itself
  // (or a sender who is the bot's row) changes that copy alone.
  Player& bot = BotParty({&player, &target});
  if (roll >= 3) {
    const uint64_t share = amount / 2;
    LoseCoins(player, amount);
    target.Coins = AddCoins(target.Coins, share);
    bot.Coins = AddCoins(bot.Coins, share);
    SaveOnce({&bot, &player, &target});
    return reply + fmt::format("You were caught and pay them {}. {} gets the rest.", share, nick_);
  }
  player.Anarchy = AddSigned(player.Anarchy, 1);
  target.Coins -= amount;
  bot.Coins = AddCoins(bot.Coins, amount);
  SaveOnce({&bot, &player, &target});
  return reply +
         fmt::format("You frame {} for a minor crime. They pay me {}.", target.Nick, amount);
}

}  // namespace bix::game
