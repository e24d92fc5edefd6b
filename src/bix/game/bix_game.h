// BixGame: the command tables, the dispatcher and every command handler.
//
// One BixGame per process, built after the store is open; it borrows the
// host (the bot), the store, the clock and the random source, all of which
// must outlive it. It owns its tables, the bot's own record `me` and the
// steroid set `roid`. Single-threaded: Msg runs on the thread that handles
// IRC lines, one message at a time.
//
// Handlers are split by family: economy.cpp, gambling.cpp, health.cpp,
// fights.cpp, crime.cpp, training.cpp, leaderboards.cpp; shared_rules.cpp has
// RandInt, Int and GetTarget.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/irc/irc_message.h"
#include "bix/store/bix_db.h"
#include "bix/store/player.h"

namespace bix::game {

using store::Player;
using Fields = std::vector<std::string>;

// What the game needs of the bot: its nick and a way to answer a message.
class GameHost {
 public:
  virtual ~GameHost() = default;
  virtual const std::string& Nick() const = 0;
  // Sends `text` to where a reply to `m` goes; an empty text sends nothing.
  virtual void reply(const irc::IrcMessage& m, const std::string& text) = 0;
};

struct GameSettings {
  std::string BotHost;
  std::string SourceAddress;
};

inline constexpr std::string_view currency = "bixcoin";
inline constexpr std::string_view unconscious =
    "bix, your hands fumble and fail you. try resting, weakling.";

// The error of Int: the word that did not read as a number.
struct ParseIntError {
  std::string original;
  std::string Error() const { return "bix kinda number is " + original; }
};

// Int's result: the value and, on failure, the error.
struct IntResult {
  uint64_t value = 0;
  bool ok = true;
  ParseIntError err;
};

// GetTarget's result: either a record (text empty) or the reply text.
struct TargetResult {
  bool found = false;
  Player record;
  std::string text;
};

// Saturating arithmetic for balances the store can hold: coins stop at
// 2^63 - 1, signed counters at the int64 limits.
uint64_t AddCoins(uint64_t coins, uint64_t add);
int64_t AddSigned(int64_t v, int64_t add);
int64_t SubSigned(int64_t v, int64_t sub);

class BixGame;
using CommandHandler = std::string (BixGame::*)(Player&, const Fields&);

class BixGame {
 public:
  // Loads or creates the bot's own record (the host's nick, BotHost) and
  // fills the tables.
  BixGame(GameHost& bot, store::BixDb& db, Clock& clock, RandomSource& random,
          GameSettings settings);
  BixGame(const BixGame&) = delete;
  BixGame& operator=(const BixGame&) = delete;

  // Dispatches one accepted command (fields non-empty, word 0 without "#")
  // and sends at most one reply through the host.
  void Msg(const irc::IrcMessage& m, Player& player, const Fields& fields);
  std::string help() const;

  // Shared operations.
  // Uniform in [0, max); 0 for max <= 0.
  uint64_t RandInt(int64_t max);
  static IntResult Int(std::string_view word);
  // Looks the word up by nick (lower-cased); `player` is the acting nick or
  // empty when the caller lets players name themselves.
  TargetResult GetTarget(const std::string& player, const std::string& target);
  bool CanAct(const Player& player, store::ActionType kind, int64_t min_time);

  // Leaderboards.
  std::string Strongest();
  std::string Healthiest();
  std::string TopLost();
  std::string Bankrupest();
  std::string TopTen();
  static std::string PrintTwo(const std::string& nick, int64_t value);
  static std::string PrintTwo(const std::string& nick, uint64_t value);
  static std::string CleanNick(const std::string& nick);
  // True for the (lower-cased) words that answer with a leader list.
  static bool IsLeaderboard(std::string_view word);
  // Where a leader list cut to at most `limit` bytes ends: after its last
  // whole entry.
  static size_t WholeEntriesCut(std::string_view text, size_t limit);

  // Economy.
  std::string Balance(Player& player, const Fields& fields);
  std::string Watch(Player& player, const Fields& fields);
  std::string Send(Player& player, const Fields& fields);
  std::string Mine(Player& player, const Fields& fields);
  std::string Bankrupt(Player& player, const Fields& fields);
  // Gambling.
  std::string Roll(Player& player, const Fields& fields);
  std::string Dice(Player& player, const Fields& fields);
  // Health.
  std::string Rest(Player& player, const Fields& fields);
  std::string Heal(Player& player, const Fields& fields);
  // Fights.
  std::string Punch(Player& player, const Fields& fields);
  std::string Leech(Player& player, const Fields& fields);
  // Crime.
  std::string Steal(Player& player, const Fields& fields);
  std::string Frame(Player& player, const Fields& fields);
  // Training.
  std::string Bench(Player& player, const Fields& fields);
  std::string Steroid(Player& player, const Fields& fields);
  std::string Riot(Player& player, const Fields& fields);

  // The bot's own record as last loaded or changed.
  const Player& me() const { return me_; }
  bool OnSteroids(const std::string& nick) const;

 private:
  // Reloads `me` from the store (so coins that reached the bot's row by
  // another path are kept) before a handler changes it.
  Player& ReloadMe();
  // Saves the records in the order given, each distinct copy once; when a
  // saved copy is the bot's row, `me` becomes that copy.
  void SaveOnce(std::initializer_list<Player*> records);

  GameHost& bot_;
  store::BixDb& db_;
  Clock& clock_;
  RandomSource& random_;
  GameSettings settings_;
  Player me_;
  std::vector<std::pair<std::string, CommandHandler>> commands_;
  std::vector<std::pair<std::string, CommandHandler>> aliases_;
  std::vector<std::pair<std::string, CommandHandler>> lifeCommands_;
  std::vector<std::string> simpleCommands_;
  std::map<std::string, int64_t> roid_;
};

}  // namespace bix::game
