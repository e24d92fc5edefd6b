// The game object: construction, the command table, the dispatcher, help,
// the bot's own record and the saturating balance arithmetic.
#include "bix/game/bix_game.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "bix/core/unicode.h"

namespace bix::game {

// The parameters are moved into the members before the body runs, so the body must read nick_ and
// settings_, not the moved-from arguments.
BixGame::BixGame(std::string nick, store::BixDb& db, Clock& clock, RandomSource& random,
                 GameSettings settings)
    : nick_(std::move(nick)),
      db_(db),
      clock_(clock),
      random_(random),
      settings_(std::move(settings)) {
  // A record that cannot be read or made leaves `me` unstored (ID 0); the
  // bot does not start then (NewBixBot).
  if (Result<Player> own = db_.OwnRecord(nick_, settings_.BotHost)) me_ = std::move(*own);
}

// The span views a static constant array, so it and the row pointers FindCommand returns stay
// valid for the whole run.
std::span<const Command> BixGame::Commands() {
  using G = Gate;
  constexpr Plays kNobody = Plays::Nobody;
  constexpr ReplyCut kEntries = ReplyCut::WholeEntries;
  // In the order of the help text: the ordinary commands, the listed
  // built-in words, the life commands; the rest anywhere.
  static constexpr Command kTable[] = {
      {"steroid", &BixGame::Steroid, G::Anyone, true, {}},
      {"watch", &BixGame::Watch, G::Anyone, true, {}},
      {"coins", &BixGame::Balance, G::Anyone, true, {}},
      {"send", &BixGame::Send, G::Anyone, true, {}},
      {"rest", &BixGame::Rest, G::Anyone, true, {}},
      {"leech", &BixGame::Leech, G::Anyone, true, {}},
      {"roll", &BixGame::Roll, G::Anyone, true, {}},
      {"dice", &BixGame::Dice, G::Anyone, true, {}},
      {"mine", &BixGame::Mine, G::Anyone, true, {}},
      {"bankrupt", &BixGame::Bankrupt, G::Anyone, true, {}},
      {"heal", &BixGame::Heal, G::Anyone, true, {}},
      {"sleep", nullptr, G::Anyone, false, "rest"},
      {"flip", nullptr, G::Anyone, false, "roll"},
      {"ping", &BixGame::Ping, G::Anyone, true, {}, kNobody},
      {"strongest", &BixGame::ShowStrongest, G::Anyone, true, {}, kNobody, kEntries},
      {"healthiest", &BixGame::ShowHealthiest, G::Anyone, true, {}, kNobody, kEntries},
      {"losers", &BixGame::ShowLosers, G::Anyone, true, {}, kNobody, kEntries},
      {"richest", &BixGame::ShowRichest, G::Anyone, true, {}, kNobody, kEntries},
      {"bankruptest", &BixGame::ShowBankrupest, G::Anyone, true, {}, kNobody, kEntries},
      {"help", &BixGame::ShowHelp, G::Anyone, false, {}, kNobody},
      {"source", &BixGame::ShowSource, G::Anyone, false, {}, kNobody},
      {"riot", &BixGame::Riot, G::Conscious, true, {}},
      {"bench", &BixGame::Bench, G::Conscious, true, {}},
      {"steal", &BixGame::Steal, G::Conscious, true, {}},
      {"frame", &BixGame::Frame, G::Conscious, true, {}},
      {"punch", &BixGame::Punch, G::Conscious, true, {}},
  };
  return kTable;
}

// An alias takes a second lookup: "flip" gives the row of "roll", so the caller sees that word and
// its handler. An alias must not lead back to itself, or the recursion would not end.
const Command* BixGame::FindCommand(std::string_view word) {
  const std::span<const Command> table = Commands();
  auto row =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.Word == word; });
  if (row == table.end()) return nullptr;
  return row->AliasOf.empty() ? &*row : FindCommand(row->AliasOf);
}

// Only the word being looked up is lower-cased; the handler gets the fields as they came. Empty
// fields look up an empty word, which no row has, and so give no reply.
std::optional<std::string> BixGame::Msg(Player& player, const Fields& fields) {
  const std::string word = fields.empty() ? std::string() : LowerCase(fields[0]);
  const Command* command = FindCommand(word);
  if (command == nullptr) return std::nullopt;
  return Play(*command, player, fields);
}

std::optional<std::string> BixGame::Play(const Command& command, Player& player,
                                         const Fields& fields) {
  // The ledger's rows of this command carry its word and name its sender.
  db_.NoteCommand(command.Word, player.ID);
  // The gate is tested first, so the handler does not run for an unconscious sender. Alias rows
  // hold a null handler, so `command` must be a row from FindCommand, not an alias row taken
  // straight from Commands().
  std::string text = command.Admits == Gate::Conscious && !Conscious(player)
                         ? std::string(unconscious)
                         : (this->*command.Handler)(player, fields);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string BixGame::help() const {
  std::string out;
  for (const Command& c : Commands()) {
    if (!c.InHelp) continue;
    if (!out.empty()) out += ", ";
    out += c.Word;
  }
  return out;
}

std::string BixGame::ShowHelp(Player&, const Fields&) { return help(); }
std::string BixGame::Ping(Player&, const Fields&) { return ",beef"; }
std::string BixGame::ShowSource(Player&, const Fields&) { return settings_.SourceAddress; }
std::string BixGame::ShowLosers(Player&, const Fields&) {
  return fmt::format("{} losers: {}", currency, TopLost());
}
std::string BixGame::ShowRichest(Player&, const Fields&) {
  return fmt::format("{} holders: {}", currency, TopTen());
}
std::string BixGame::ShowStrongest(Player&, const Fields&) { return "stronk: " + Strongest(); }
std::string BixGame::ShowHealthiest(Player&, const Fields&) { return "healthy: " + Healthiest(); }
std::string BixGame::ShowBankrupest(Player&, const Fields&) {
  return "times bankrupt: " + Bankrupest();
}

// Two changed copies of one row would overwrite each other when saved: a sender with 10 coins
// paying 3 to themselves would end with 7 or 13, whichever was saved last. Using the held copy
// puts both changes on one object, leaving 10. Bind the result to a reference, or the changes go
// to yet another copy.
Player& BixGame::Party(Player& record, std::initializer_list<Player*> held) {
  for (Player* p : held) {
    if (SameRow(*p, record)) return *p;
  }
  return record;
}

// A held copy comes first because it may carry changes not yet saved, which a reload would miss.
// The reload replaces me_ and drops unsaved changes to it, so call this before changing me_. If
// the store gives no row, me_ is used as it stands.
Player& BixGame::BotParty(std::initializer_list<Player*> held) {
  for (Player* p : held) {
    if (SameRow(*p, me_)) return *p;
  }
  if (std::optional<Player> stored = db_.UserById(me_.ID)) me_ = std::move(*stored);
  return me_;
}

BixGame::TimedAction BixGame::LastDone(const Player& player, ActionType kind) {
  return {kind, db_.LastActedAt(player, kind)};
}

// A missing time becomes Unix time 0, so an action never done is judged as if last done in 1970.
bool BixGame::Ready(const TimedAction& action, int64_t min_time) {
  return CanAct(action.Last.value_or(0), clock_.NowUnix(), min_time);
}

// The flag tells the store whether LastDone found an earlier time. `action` is not updated here,
// so read it afresh before recording the same action again.
void BixGame::Done(const Player& player, const TimedAction& action) {
  db_.Act(player, action.Kind, action.Last.has_value());
}

// Duplicates are found by address, not by row: two separate copies of one row would both be
// written and the later would win, so handlers need Party or BotParty to merge them first. The
// pointers must not be null.
void BixGame::SaveOnce(std::initializer_list<Player*> records) {
  std::vector<const Player*> saved;
  for (Player* p : records) {
    if (std::find(saved.begin(), saved.end(), p) != saved.end()) continue;
    db_.Update(*p);
    saved.push_back(p);
    // A copy of the bot's row was just written: the in-memory record follows
    // it, so a later save of me_ cannot put the old values back.
    if (p != &me_ && SameRow(*p, me_)) me_ = *p;
  }
}

}  // namespace bix::game
