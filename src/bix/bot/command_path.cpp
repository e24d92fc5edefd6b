#include "bix/bot/command_path.h"

#include <utility>

#include "bix/core/unicode.h"

namespace bix {

CommandOutcome CommandPath::Run(const CommandRequest& request) {
  using Kind = CommandOutcome::Kind;
  using Lock = store::BixDb::CommandLock;
  const game::Command* command = game::BixGame::FindCommand(LowerCase(request.Words[0]));
  const game::BixGame::Memory before = game_.Remember();
  game_.SetCaseMapping(request.Mapping);
  if (draws_ != nullptr) draws_->NewCommand();
  std::optional<FloodBudget::Verdict> verdict;
  bool counted = false;
  // The second run holds the write lock from its BEGIN, so it cannot lose it.
  for (Lock lock = Lock::AtFirstWrite;; lock = Lock::AtBegin) {
    db_.BeginCommand(lock);
    Sender sender = identity_.Find(request.Sender, request.Account, request.Mapping, game_.me().ID);
    // A lookup that failed fails the command: nothing is played on a guess,
    // nor counted, and a command hears that it did not go through.
    if (db_.CommandFailed()) {
      db_.EndCommand();
      if (command == nullptr) return {};
      return {Kind::NotSaved, std::string(game::kNotSaved), sender.Key.Record, command->Cut};
    }
    // Counted once, by the first run that got this far: a run started again
    // is the same message.
    if (!counted) {
      verdict = Count(request, command, sender);
      counted = true;
    }
    if (verdict && *verdict != FloodBudget::Verdict::Run) {
      // An ignored sender's command changes nothing.
      db_.EndCommand();
      CommandOutcome ignored{Kind::Ignored, {}, sender.Key.Record, game::ReplyCut::Text};
      // A line without a sender's prefix has nobody to tell.
      if (*verdict == FloodBudget::Verdict::Ignore && !request.Sender.Name.empty()) {
        ignored.What = Kind::Ignoring;
        ignored.Text = IgnoringText(budget_.settings().IgnoreSeconds);
      }
      return ignored;
    }
    const bool newcomer = sender.Key.Record == 0;
    std::optional<std::string> answer = Answer(command, sender, request.Words);
    const bool saved = db_.EndCommand();
    if (!saved) game_.Restore(before);
    if (!saved && lock == Lock::AtFirstWrite && db_.MustStartAgain()) {
      // What this run read may be stale: its answer and its draws' outcome
      // are dropped with it; the draws themselves come again.
      if (draws_ != nullptr) draws_->Replay();
      continue;
    }
    const uint64_t player_id = sender.Record ? sender.Record->ID : 0;
    // A newcomer's count goes over to the record just made for them.
    if (saved && newcomer && player_id != 0) budget_.Adopt(sender.Key.NickHost, player_id);
    if (!answer) return {};
    if (!saved) return {Kind::NotSaved, std::string(game::kNotSaved), player_id, command->Cut};
    return {Kind::Reply, std::move(*answer), player_id, command->Cut};
  }
}

std::optional<FloodBudget::Verdict> CommandPath::Count(const CommandRequest& request,
                                                       const game::Command* command,
                                                       const Sender& sender) {
  if (!budget_.On() || request.Admin || request.Counted || command == nullptr) {
    return std::nullopt;
  }
  return budget_.Take(sender.Key, request.NowMs);
}

std::optional<std::string> CommandPath::Answer(const game::Command* command, Sender& sender,
                                               const game::Fields& words) {
  if (!sender.Refusal.empty()) {
    if (command == nullptr) return std::nullopt;
    if (command->Record == game::Plays::Nobody) {
      store::Player nobody;
      return game_.Play(*command, nobody, words);
    }
    return sender.Refusal;
  }
  // Every triggered message has a record, a word the game does not know too.
  identity_.Settle(sender);
  if (command == nullptr || !sender.Record) return std::nullopt;
  // The bot never plays as itself: a sender whose record is the bot's own
  // (someone holding the bot's nick while it runs as vudo_, or a host equal
  // to the bot's) would otherwise spend the bot's coins.
  if (game::SameRow(*sender.Record, game_.me())) return std::nullopt;
  // A record that could not be made plays unsaved; the command has failed
  // then, and hears so.
  return game_.Play(*command, *sender.Record, words);
}

std::string CommandPath::IgnoringText(int seconds) {
  const bool minutes = seconds % 60 == 0;
  const int n = minutes ? seconds / 60 : seconds;
  return "bix, too many commands: ignoring you for " + std::to_string(n) +
         (minutes ? " minute" : " second") + (n == 1 ? "" : "s");
}

}  // namespace bix
