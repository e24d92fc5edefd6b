// The five leader lists: "nick (value) " entries, highest first, each nick
// broken by an invisible joiner so its owner's client does not highlight it.
#include <fmt/format.h>
#include <utf8proc.h>

#include "bix/core/utf8_cut.h"
#include "bix/game/bix_game.h"
#include "bix/game/standings.h"

namespace bix::game {
namespace {

constexpr std::string_view kJoiner = "\xE2\x80\x8C";  // U+200C zero width non-joiner

template <class Value>
std::string List(const std::vector<Player>& players, Value Player::*field) {
  std::string out;
  for (const Player& p : players) out += BixGame::PrintTwo(p.Nick, p.*field);
  return out;
}

}  // namespace

std::string BixGame::CleanNick(const std::string& nick) {
  if (nick.empty()) return nick;
  // The joiner goes after the whole first character. A first byte that does
  // not start a valid UTF-8 sequence (128 to 255) is that code point, U+0080
  // to U+00FF, written in UTF-8, so the reply never starts invalid.
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(nick.data()),
                                          static_cast<utf8proc_ssize_t>(nick.size()), &cp);
  std::string out;
  size_t first = 1;
  if (len > 0) {
    first = static_cast<size_t>(len);
    out.assign(nick, 0, first);
  } else {
    const auto byte = static_cast<unsigned char>(nick[0]);
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
  out += kJoiner;
  out.append(nick, first);
  return out;
}

std::string BixGame::PrintTwo(const std::string& nick, int64_t value) {
  return fmt::format("{} ({}) ", CleanNick(nick), value);
}

std::string BixGame::PrintTwo(const std::string& nick, uint64_t value) {
  return fmt::format("{} ({}) ", CleanNick(nick), value);
}

bool BixGame::IsLeaderboard(std::string_view word) {
  const Command* command = FindCommand(word);
  return command != nullptr && command->Cut == ReplyCut::WholeEntries;
}

size_t BixGame::WholeEntriesCut(std::string_view text, size_t limit) {
  // Every entry ends in ") " and a nick holds no blank, so the last ") "
  // within the limit closes the last whole entry.
  if (limit >= text.size()) return text.size();
  if (limit >= 2) {
    size_t close = text.rfind(") ", limit - 2);
    if (close != std::string_view::npos) return close + 2;
  }
  return Utf8Cut(text, limit);
}

std::string BixGame::Strongest() { return List(db_.Strongest(), &Player::Anarchy); }

std::string BixGame::Healthiest() { return List(db_.Healthiest(), &Player::Health); }

std::string BixGame::TopLost() { return List(db_.TopLost(), &Player::CoinsLost); }

std::string BixGame::Bankrupest() { return List(db_.Bankrupest(), &Player::Bankrupcy); }

std::string BixGame::TopTen() {
  std::string out;
  for (const Player& p : RankedBoard(store::Board::Richest, db_.TopTen(), me_)) {
    out += PrintTwo(p.Nick, p.Coins);
  }
  return out;
}

}  // namespace bix::game
