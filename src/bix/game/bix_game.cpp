// The game object: construction, the command tables, the dispatcher, help,
// the bot's own record and the saturating balance arithmetic.
#include "bix/game/bix_game.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "bix/core/unicode.h"

namespace bix::game {

uint64_t AddCoins(uint64_t coins, uint64_t add) {
  if (coins >= store::kMaxStoredCoins || add >= store::kMaxStoredCoins - coins) {
    return store::kMaxStoredCoins;
  }
  return coins + add;
}

int64_t AddSigned(int64_t v, int64_t add) {
  int64_t out = 0;
  if (__builtin_add_overflow(v, add, &out)) {
    return add > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t SubSigned(int64_t v, int64_t sub) {
  int64_t out = 0;
  if (__builtin_sub_overflow(v, sub, &out)) {
    return sub < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

namespace {

using Table = std::vector<std::pair<std::string, CommandHandler>>;

const CommandHandler* Find(const Table& table, const std::string& word) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const auto& entry) { return entry.first == word; });
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

BixGame::BixGame(std::string nick, store::BixDb& db, Clock& clock, RandomSource& random,
                 GameSettings settings)
    : nick_(std::move(nick)),
      db_(db),
      clock_(clock),
      random_(random),
      settings_(std::move(settings)) {
  me_ = db_.User(nick_, settings_.BotHost, true);
  commands_ = {
      {"steroid", &BixGame::Steroid},   {"watch", &BixGame::Watch}, {"coins", &BixGame::Balance},
      {"send", &BixGame::Send},         {"rest", &BixGame::Rest},   {"leech", &BixGame::Leech},
      {"roll", &BixGame::Roll},         {"dice", &BixGame::Dice},   {"mine", &BixGame::Mine},
      {"bankrupt", &BixGame::Bankrupt}, {"heal", &BixGame::Heal},
  };
  aliases_ = {{"sleep", &BixGame::Rest}, {"flip", &BixGame::Roll}};
  lifeCommands_ = {
      {"riot", &BixGame::Riot},   {"bench", &BixGame::Bench}, {"steal", &BixGame::Steal},
      {"frame", &BixGame::Frame}, {"punch", &BixGame::Punch},
  };
  simpleCommands_ = {"ping", "strongest", "healthiest", "losers", "richest", "bankruptest"};
}

std::optional<std::string> BixGame::Msg(Player& player, const Fields& fields) {
  const std::string command = fields.empty() ? std::string() : LowerCase(fields[0]);
  std::string text;
  if (const CommandHandler* h = Find(commands_, command)) {
    text = (this->**h)(player, fields);
  } else if (const CommandHandler* a = Find(aliases_, command)) {
    text = (this->**a)(player, fields);
  } else if (command == "help") {
    text = help();
  } else if (command == "ping") {
    text = ",beef";
  } else if (command == "source") {
    text = settings_.SourceAddress;
  } else if (command == "losers") {
    text = fmt::format("{} losers: {}", currency, TopLost());
  } else if (command == "richest") {
    text = fmt::format("{} holders: {}", currency, TopTen());
  } else if (command == "strongest") {
    text = "stronk: " + Strongest();
  } else if (command == "healthiest") {
    text = "healthy: " + Healthiest();
  } else if (command == "bankruptest") {
    text = "times bankrupt: " + Bankrupest();
  }
  if (const CommandHandler* life = Find(lifeCommands_, command)) {
    text = player.Conscious() ? (this->**life)(player, fields) : std::string(unconscious);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string BixGame::help() const {
  std::string out;
  for (const auto& [word, handler] : commands_) {
    if (!out.empty()) out += ", ";
    out += word;
  }
  for (const std::string& word : simpleCommands_) out += ", " + word;
  for (const auto& [word, handler] : lifeCommands_) out += ", " + word;
  return out;
}

void BixGame::SaveOnce(std::initializer_list<Player*> records) {
  std::vector<const Player*> saved;
  for (Player* p : records) {
    if (std::find(saved.begin(), saved.end(), p) != saved.end()) continue;
    db_.Update(*p);
    saved.push_back(p);
    // A copy of the bot's row was just written: the in-memory record follows
    // it, so a later save of me_ cannot put the old values back.
    if (p != &me_ && p->ID != 0 && p->ID == me_.ID) me_ = *p;
  }
}

Player& BixGame::ReloadMe() {
  Player stored = db_.UserById(me_.ID);
  if (stored.ID != 0) me_ = std::move(stored);
  return me_;
}

}  // namespace bix::game
