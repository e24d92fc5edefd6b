// Gambling: roll (and flip) against the bot, and the plain dice.
#include <fmt/format.h>

#include <limits>

#include "bix/game/bix_game.h"

namespace bix::game {
namespace {

constexpr uint64_t kDefaultDie = 100;
constexpr uint64_t kDefaultDice = 6;
// Dies above this size also draw a lottery number; sizes beyond the signed
// range do not (they do not count as above it).
constexpr uint64_t kLotteryAbove = 100;
constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();

}  // namespace

std::string BixGame::Roll(Player& player, const Fields& fields) {
  if (fields.size() < 2) {
    return fmt::format(
        "roll <{}> pls - u must score < 50 if u want 2 win. u can also pick the dice size",
        currency);
  }
  IntResult amount = Int(fields[1]);
  if (!amount.Ok) return amount.Err.Error();
  uint64_t die = kDefaultDie;
  if (fields.size() >= 3) {
    IntResult size = Int(fields[2]);
    if (size.Ok && size.Value >= 2) die = size.Value;
  }
  // The draw is made before the stake test and discarded when it fails.
  bool lottery = false;
  uint64_t lottery_num = 0;
  if (die > kLotteryAbove && die <= kSignedMax) {
    lottery = true;
    lottery_num = random_.Below(die) + 1;
  }
  if (player.Coins < amount.Value) return "bix? brokeass";
  // die >= 2, so the roll is 1..die and never wraps.
  const uint64_t n = random_.Below(die) + 1;
  std::string text = fmt::format("{} rolls the {} sided die... {}! ", player.Nick, die, n);
  if (lottery && n == lottery_num) {
    player.Coins = AddCoins(player.Coins, player.Coins);
    SaveOnce({&player});
    return text + "You won the bixtery! Your bet was ignored, but your bank balance was doubled!";
  }
  if (n < die / 2) {
    player.Coins = AddCoins(player.Coins, amount.Value);
    SaveOnce({&player});
    return text + fmt::format("You win! \u25D5 \u25E1 \u25D5 total: {} {}", player.Coins, currency);
  }
  // The stake goes to the bot. When the sender is the bot's own row, that one
  // copy takes both changes and is saved once.
  Player& bot = BotParty({&player});
  LoseCoins(player, amount.Value);
  bot.Coins = AddCoins(bot.Coins, amount.Value);
  SaveOnce({&bot, &player});
  return text + fmt::format("You lose! \u2267\u30EE\u2266 {} {} left...", player.Coins, currency);
}

std::string BixGame::Dice(Player&, const Fields& fields) {
  uint64_t size = kDefaultDice;
  if (fields.size() >= 2) {
    IntResult read = Int(fields[1]);
    if (read.Ok) size = read.Value;
  }
  // Below(0) is 0, so a die of 0 shows 1; Below(size) < size, so size + 0 never wraps.
  const uint64_t result = random_.Below(size) + 1;
  return fmt::format("1d{} - {}", size, result);
}

}  // namespace bix::game
