// CommandPath: the road of one command, in one pass, from the words of a
// triggered message to what the bot sends back:
//   the word's row in the command table (looked up once),
//   the sender (Identity::Find: each lookup once, nothing written),
//   the budget (FloodBudget, under the key the sender was found by),
//   the sender's record made or bound (Identity::Settle),
//   the game (BixGame::Play), the commit, and the outcome.
// One command is one transaction: everything it writes commits together, and
// its reply is handed back only then; when anything fails, the store has
// rolled it all back, the game's memory is put back as it was, and the
// outcome says the command did not go through.
//
// The transaction takes the write lock only when the command first writes
// (a command that only reads, #ping or #coins, takes none). When that write
// finds that another connection holds the lock or has written since the
// command's first read, everything of the run is dropped (its reply, the
// game's memory, its writes: nothing had been written) and the command runs
// once more from the sender's lookup, now with the write lock from the
// start, on the same draws (ReplayedDraws); the budget counts it once.
//
// Borrows the store, the game, the identity rule and the budget, all of
// which must outlive it; the bot's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bix/bot/flood_budget.h"
#include "bix/bot/identity.h"
#include "bix/bot/replayed_draws.h"
#include "bix/game/bix_game.h"
#include "bix/irc/casemap.h"
#include "bix/irc/irc_message.h"
#include "bix/store/bix_db.h"

namespace bix {

// One triggered message: who sent it and its words (word 0 without "#").
struct CommandRequest {
  const irc::IrcPrefix& Sender;
  const std::optional<std::string>& Account;  // the sender's services account, if told
  irc::CaseMapping Mapping;
  bool Admin = false;    // the administrator: never counted by the budget
  bool Counted = false;  // the budget counted it already, when it came
  const game::Fields& Words;
  int64_t NowMs = 0;  // the budget's clock
};

struct CommandOutcome {
  enum class Kind {
    Silent,    // nothing to send
    Reply,     // Text is the reply
    NotSaved,  // the command did not go through: Text is game::kNotSaved
    Ignoring,  // the budget is spent: Text is the notice for the sender, told once
    Ignored,   // the budget ignores the sender: nothing to send
  };
  Kind What = Kind::Silent;
  std::string Text;
  // The record the command played (0: none), whose queue the lines wait in.
  uint64_t PlayerId = 0;
  game::ReplyCut Cut = game::ReplyCut::Text;
};

class CommandPath {
 public:
  // `draws`, when given, is the source the game draws from.
  CommandPath(store::BixDb& db, game::BixGame& game, Identity& identity, FloodBudget& budget,
              ReplayedDraws* draws = nullptr)
      : db_(db), game_(game), identity_(identity), budget_(budget), draws_(draws) {}

  CommandOutcome Run(const CommandRequest& request);

  // The text a player hears once when the budget starts ignoring them.
  static std::string IgnoringText(int seconds);

 private:
  // The budget's verdict; nothing when the command is not counted (the
  // budget off, the administrator, a word the game does not know).
  std::optional<FloodBudget::Verdict> Count(const CommandRequest& request,
                                            const game::Command* command, const Sender& sender);
  // The game's answer for the sender: played on their record, on nobody's
  // for a word that needs none, or the refusal.
  std::optional<std::string> Answer(const game::Command* command, Sender& sender,
                                    const game::Fields& words);

  store::BixDb& db_;
  game::BixGame& game_;
  Identity& identity_;
  FloodBudget& budget_;
  ReplayedDraws* draws_;
};

}  // namespace bix
