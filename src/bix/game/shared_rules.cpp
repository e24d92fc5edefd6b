// Operations every handler family shares that need the game or its store:
// random draws, reading a number from a word, finding the player a command
// names. The pure player rules are rules.cpp's.
#include <limits>

#include "bix/core/unicode.h"
#include "bix/game/bix_game.h"
#include "bix/store/accounts.h"

namespace bix::game {

uint64_t BixGame::RandInt(int64_t max) {
  if (max <= 0) return 0;
  return random_.Below(static_cast<uint64_t>(max));
}

IntResult BixGame::Int(std::string_view word) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  IntResult r;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') {
      // A stray character before any overflow: the value read is 0.
      return {0, false, ParseIntError{std::string(word)}};
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) {
      // Too many digits: the rest of the word is not looked at.
      return {kMax, false, ParseIntError{std::string(word)}};
    }
    value = value * 10 + digit;
  }
  if (word.empty()) return {0, false, ParseIntError{std::string(word)}};
  r.Value = value;
  return r;
}

Result<Player> BixGame::GetTarget(const std::string& player, const std::string& target) {
  // By nick alone: a lookup that also matched the (empty) host would find any
  // record stored without a host.
  const std::string nick = LowerCase(target);
  std::optional<Player> found =
      by_account_ ? store::Accounts(db_).ByName(target, nick, mapping_) : db_.UserByNick(nick);
  if (!found || found->Nick.empty()) return Result<Player>::Error("Who? bix?");
  if (player == found->Nick) {
    return Result<Player>::Error("You can't do that to yourself, silly.");
  }
  db_.NoteTarget(found->ID);
  return std::move(*found);
}

}  // namespace bix::game
