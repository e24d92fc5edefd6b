// Economy: balance, watch, send, mine and the pity payment.
#include <fmt/format.h>

#include "bix/game/bix_game.h"

namespace bix::game {
namespace {

constexpr uint64_t kPityMoney = 50;
// Highest balance that still gets pity: 10 coins qualify, 11 are refused.
constexpr uint64_t kTooRich = 10;

// Coins earned for waiting `wait` seconds (at least kMineMinWait) between mines.
uint64_t MineYield(uint64_t wait) {
  // Pays one coin per full 600 seconds: 600 gives 1 and 35999 gives 59. From 36000 on the pay is a
  // flat amount per tier, starting at 25.
  if (wait < 36000) return wait / 600;
  if (wait < 86400) return 25;
  if (wait < 2592000) return 50;
  return 1000;
}

}  // namespace

std::string BixGame::Balance(Player& player, const Fields& fields) {
  // A copy, so a looked-up player can replace it without touching the sender's record. Nothing is
  // saved here.
  Player shown = player;
  if (fields.size() >= 2) {
    // The empty first name can't equal a found nick, because GetTarget refuses records without
    // one. That lets players name themselves here, which Send's lookup refuses.
    Result<Player> t = GetTarget("", fields[1]);
    if (!t) return t.error();
    shown = std::move(*t);
  }
  // Saturating and signed: a LastMined in the future shows as negative credit, and one of 0 shows
  // the whole Unix time.
  const int64_t credit = SubSigned(clock_.NowUnix(), shown.LastMined);
  return fmt::format(
      "{}'s {} balance: {}. Mining time credit: {}. Total lost: {}. Bankrupt {} times.", shown.Nick,
      currency, shown.Coins, credit, shown.CoinsLost, shown.Bankrupcy);
}

std::string BixGame::Watch(Player& player, const Fields& fields) {
  Player shown = player;
  if (fields.size() >= 2) {
    Result<Player> t = GetTarget("", fields[1]);
    if (!t) return t.error();
    shown = std::move(*t);
  }
  return fmt::format("{}'s Strength: {} ({}) / Coins: {} / Health: {}", shown.Nick,
                     Level(shown.Anarchy), shown.Anarchy, shown.Coins, shown.Health);
}

std::string BixGame::Send(Player& player, const Fields& fields) {
  if (fields.size() < 3) return fmt::format("You forgot somethin'. send <nick> <{}>", currency);
  IntResult amount = Int(fields[2]);
  if (!amount.Ok) return amount.Err.Error();
  if (player.Coins < amount.Value) return "bix? you're too poor!";
  Result<Player> t = GetTarget(player.Nick, fields[1]);
  if (!t) return t.error();
  Player& receiver = *t;
  // Every coin that leaves the sender reaches the receiver: an amount the
  // receiver's balance cannot hold whole is refused, not cut.
  const uint64_t room = RoomForCoins(receiver.Coins);
  // A full balance has room 0, so only an amount of 0 gets past this test.
  if (amount.Value > room) {
    return fmt::format("bix? {} can only take {} more {}", receiver.Nick, room, currency);
  }
  // Neither line can wrap: the amount was tested against the sender's coins and then against the
  // receiver's room. Keep both tests ahead of these changes.
  player.Coins -= amount.Value;
  receiver.Coins += amount.Value;
  // Sending 0 changes no balance, so it gets the normal reply without a write.
  if (amount.Value != 0) SaveOnce({&player, &receiver});
  return fmt::format("{} sent {} {} {}. {} has {} {}, {} has {} {}", player.Nick, receiver.Nick,
                     amount.Value, currency, player.Nick, player.Coins, currency, receiver.Nick,
                     receiver.Coins, currency);
}

std::string BixGame::Mine(Player& player, const Fields&) {
  // Unsigned on purpose: a LastMined in the future counts as a very long wait.
  const uint64_t wait =
      static_cast<uint64_t>(clock_.NowUnix()) - static_cast<uint64_t>(player.LastMined);
  if (wait < kMineMinWait) {
    return fmt::format("bix? 2 soon. u earn more when u wait long ({})", wait);
  }
  std::string text;
  // With LastMined at 0 the wait is the whole Unix time, which passes the minimum. This test keeps
  // a first mine from being paid for it; that call only starts the clock.
  if (player.LastMined != 0) {
    const uint64_t yield = MineYield(wait);
    player.Coins = AddCoins(player.Coins, yield);
    text = fmt::format("{} mined {} {} for {} and has {} {}", player.Nick, yield, currency, wait,
                       player.Coins, currency);
  } else {
    text = fmt::format("u forgot ur pickaxe but it's okay i'll give you one in {}", kMineMinWait);
  }
  // Set after both branches, so a first mine starts the wait too. A call refused above leaves the
  // old time in place.
  player.LastMined = clock_.NowUnix();
  SaveOnce({&player});
  return text;
}

std::string BixGame::Bankrupt(Player& player, const Fields&) {
  if (player.Coins > kTooRich) {
    return fmt::format("hmm, with {} {}, you're too rich. go get poor.", player.Coins, currency);
  }
  // The entry read here is tested for the cooldown and later handed to Done, once the payment is
  // certain.
  const TimedAction pity = LastDone(player, ActionPity);
  if (!Ready(pity, kPityCooldown)) {
    return "pity is only valid once every 2 hours";
  }
  player.Coins = AddCoins(player.Coins, kPityMoney);
  player.Bankrupcy = AddSigned(player.Bankrupcy, 1);
  Done(player, pity);
  SaveOnce({&player});
  return fmt::format("here's some pity money. you've been bankrupt {} times.", player.Bankrupcy);
}

}  // namespace bix::game
