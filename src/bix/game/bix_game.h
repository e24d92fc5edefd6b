// BixGame: the command table, the dispatcher and every command handler.
//
// One BixGame per process, built after the store is open; it borrows the
// store, the clock and the random source, all of which must outlive it. It
// owns the bot's own record `me` and the steroid set `roid`; the command
// table is one constant array (Commands()). Single-threaded: Msg runs on the
// thread that handles IRC lines, one message at a time.
//
// Handlers are split by family: economy.cpp, gambling.cpp, health.cpp,
// fights.cpp, crime.cpp, training.cpp, leaderboards.cpp; shared_rules.cpp has
// RandInt, Int and GetTarget.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/case_mapping.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/core/result.h"
#include "bix/game/rules.h"
#include "bix/store/bix_db.h"
#include "bix/store/player.h"

namespace bix::game {

using store::Player;
using Fields = std::vector<std::string>;

struct GameSettings {
  std::string BotHost;
  std::string SourceAddress;
};

inline constexpr std::string_view currency = "bixcoin";
inline constexpr std::string_view unconscious =
    "bix, your hands fumble and fail you. try resting, weakling.";

// The reply to a command whose changes could not be saved (the store rolled
// all of them back).
inline constexpr std::string_view kNotSaved = "bix, that one didn't go through. try again.";

// The error of Int: the word that did not read as a number.
struct ParseIntError {
  std::string Original;
  std::string Error() const { return "bix kinda number is " + Original; }
};

// Int's result: the value and, on failure, the error.
struct IntResult {
  uint64_t Value = 0;
  bool Ok = true;
  ParseIntError Err;
};

class BixGame;
using CommandHandler = std::string (BixGame::*)(Player&, const Fields&);

// Who may use a command: anyone, or only a sender above 0 health (the others
// get `unconscious` and the handler is not called).
enum class Gate { Anyone, Conscious };

// Whose record a command plays: the sender's, or nobody's (the words that
// neither read nor change a record, which answer a sender who has none too:
// an impostor on a registered player's nick, or one without an account where
// an account is required).
enum class Plays { Sender, Nobody };

// How a reply too long for one line is cut: at a character boundary, or
// after the last whole entry of a leader list.
enum class ReplyCut { Text, WholeEntries };

// One row of the command table: the word (lower case), its handler, its gate,
// whether help lists it, for an alias the word whose row it plays (its own
// handler then empty), whose record it plays and how its reply is cut.
struct Command {
  std::string_view Word;
  CommandHandler Handler = nullptr;
  Gate Admits = Gate::Anyone;
  bool InHelp = false;
  std::string_view AliasOf;
  Plays Record = Plays::Sender;
  ReplyCut Cut = ReplyCut::Text;
};

class BixGame {
 public:
  // Loads the bot's own record (BixDb::OwnRecord with `nick` and BotHost:
  // the remembered row, renamed when they changed, or made on a first start)
  // and fills the tables; `me` is unstored (ID 0) when that failed. `nick` is
  // the bot's nick, which replies name.
  BixGame(std::string nick, store::BixDb& db, Clock& clock, RandomSource& random,
          GameSettings settings);
  BixGame(const BixGame&) = delete;
  BixGame& operator=(const BixGame&) = delete;

  // Dispatches one accepted command (fields non-empty, word 0 without "#")
  // and returns the reply to send, or nothing when there is none (an empty
  // reply is none). Where the reply goes is the caller's business.
  std::optional<std::string> Msg(Player& player, const Fields& fields);
  // The same for a word already found in the table (FindCommand).
  std::optional<std::string> Play(const Command& command, Player& player, const Fields& fields);
  // The words of the rows help lists, in table order, joined by ", ".
  std::string help() const;

  // Every command, built-in words included, in the order help lists them.
  static std::span<const Command> Commands();
  // The row `word` (lower case) plays: an alias gives its command's row;
  // nullptr when no row has the word.
  static const Command* FindCommand(std::string_view word);

  // Shared operations.
  // Uniform in [0, max); 0 for max <= 0.
  uint64_t RandInt(int64_t max);
  static IntResult Int(std::string_view word);
  // Looks the word up by nick (lower-cased); `player` is the acting nick or
  // empty when the caller lets players name themselves.
  // The error text is the reply.
  Result<Player> GetTarget(const std::string& player, const std::string& target);
  // Where players are known by services account, a word names the record
  // bound to the account of that name (compared under the server's case
  // mapping), else the record no account has with that nick (Accounts::
  // ByName); never a record because of the nick someone last played it
  // under. Else the record with the nick, lowest id. Set at each
  // registration; off at first. The mapping is the server's, told with each
  // command.
  void SetPlayersKnownByAccount(bool on) { by_account_ = on; }
  void SetCaseMapping(CaseMapping mapping) { mapping_ = mapping; }

  // Leaderboards.
  std::string Strongest();
  std::string Healthiest();
  std::string TopLost();
  std::string Bankrupest();
  std::string TopTen();
  static std::string PrintTwo(const std::string& nick, int64_t value);
  static std::string PrintTwo(const std::string& nick, uint64_t value);
  static std::string CleanNick(const std::string& nick);
  // True for the (lower-cased) words that answer with a leader list (their
  // rows' ReplyCut::WholeEntries).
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
  // The built-in words.
  std::string ShowHelp(Player& player, const Fields& fields);
  std::string Ping(Player& player, const Fields& fields);
  std::string ShowSource(Player& player, const Fields& fields);
  std::string ShowLosers(Player& player, const Fields& fields);
  std::string ShowRichest(Player& player, const Fields& fields);
  std::string ShowStrongest(Player& player, const Fields& fields);
  std::string ShowHealthiest(Player& player, const Fields& fields);
  std::string ShowBankrupest(Player& player, const Fields& fields);

  // The bot's own record as last loaded or changed.
  const Player& me() const { return me_; }
  const std::string& Nick() const { return nick_; }
  bool OnSteroids(const std::string& nick) const;

  // What the game holds in memory (`me` and the steroid set), so that a
  // command whose changes the store rolled back can be undone here too.
  struct Memory {
    Player Me;
    std::map<std::string, int64_t> Roid;
  };
  Memory Remember() const { return {me_, roid_}; }
  void Restore(Memory m) {
    me_ = std::move(m.Me);
    roid_ = std::move(m.Roid);
  }

 private:
  // The parties of one command (sender, target, the bot) may be one stored
  // row; each row gets one copy, which takes every change and is saved once.
  //
  // The copy a handler changes for `record`: the first of `held` that is the
  // same stored row, else `record` itself.
  static Player& Party(Player& record, std::initializer_list<Player*> held);
  // The copy of the bot's row that takes a payment: the first of `held` that
  // is the bot's row, else `me` reloaded from the store (so coins that reached
  // the row by another path are kept).
  Player& BotParty(std::initializer_list<Player*> held);
  // Saves the copies in the order given, each distinct copy once; when a
  // saved copy is the bot's row, `me` becomes that copy.
  void SaveOnce(std::initializer_list<Player*> records);

  // A timed action's row in the action log, read once per command: when the
  // player last did it (nothing: never), so that the cooldown is checked
  // and the new time written with one statement each.
  struct TimedAction {
    ActionType Kind;
    std::optional<int64_t> Last;
  };
  TimedAction LastDone(const Player& player, ActionType kind);
  // At least `min_time` seconds since the last time (or never done).
  bool Ready(const TimedAction& action, int64_t min_time);
  // Records now as the player's last time.
  void Done(const Player& player, const TimedAction& action);

  std::string nick_;
  store::BixDb& db_;
  Clock& clock_;
  RandomSource& random_;
  GameSettings settings_;
  Player me_;
  std::map<std::string, int64_t> roid_;
  bool by_account_ = false;
  CaseMapping mapping_ = CaseMapping::Rfc1459;
};

}  // namespace bix::game
