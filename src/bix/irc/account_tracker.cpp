/*
 * Turns the server's messages into two maps, one of the channels the bot is in and one of the
 * nicks seen there with their accounts. Handle picks the case by command and passes the work to
 * Joined, Left, BotLeft and SetAccount; Of and Channels read the result. The bot's own JOIN has to
 * come first, since Joined refuses a channel that is not in bot_channels_. Every key is folded
 * before it is stored or looked up, and the bot itself gets no entry among the nicks.
 */
#include "bix/irc/account_tracker.h"

#include <algorithm>
#include <utility>

namespace bix::irc {
namespace {

// The channels of a JOIN or PART parameter ("#a,#b").
std::vector<std::string_view> ChannelList(std::string_view list) {
  // The pieces are views into `list`, which must outlive them. Empty pieces are skipped: "#a,,#b"
  // gives "#a" and "#b".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A NAMES entry without the status prefixes (multi-prefix gives several).
std::string_view NamesNick(std::string_view entry) {
  // "@+alice!a@h" loses "@" and "+" here and the rest from "!" below, leaving "alice". An entry of
  // nothing but prefixes comes out empty, and the caller skips it.
  while (!entry.empty() &&
         std::string_view("~&@%+!.").find(entry.front()) != std::string_view::npos) {
    entry.remove_prefix(1);
  }
  return entry.substr(0, entry.find('!'));  // userhost-in-names
}

}  // namespace

// Finds or makes the entry for `nick` and notes the channel in it. Gives nullptr for an empty nick
// or a channel the bot is not in. The pointer goes into a map node, so it holds until that entry
// is erased.
AccountTracker::Member* AccountTracker::Joined(std::string_view nick, std::string_view channel) {
  const std::string where = Fold(channel);
  if (nick.empty() || !bot_channels_.contains(where)) return nullptr;
  Member& member = by_nick_[Fold(nick)];
  // NAMES and WHO replies repeat channels already noted; a second copy would break nothing in
  // Left, which erases all equal ones, but would let the list grow with each reply.
  if (std::find(member.channels.begin(), member.channels.end(), where) == member.channels.end()) {
    member.channels.push_back(where);
  }
  return &member;
}

void AccountTracker::Left(std::string_view nick, std::string_view channel) {
  auto at = by_nick_.find(Fold(nick));
  if (at == by_nick_.end()) return;
  std::vector<std::string>& channels = at->second.channels;
  std::erase(channels, Fold(channel));
  if (channels.empty()) by_nick_.erase(at);
}

void AccountTracker::BotLeft(std::string_view channel) {
  const std::string where = Fold(channel);
  bot_channels_.erase(where);
  // Someone who shares another channel keeps the entry and its account: when the bot leaves #a,
  // alice in #a and #b stays and bob in #a alone goes. erase hands back the next iterator, as the
  // erased one is no longer valid.
  for (auto at = by_nick_.begin(); at != by_nick_.end();) {
    std::erase(at->second.channels, where);
    at = at->second.channels.empty() ? by_nick_.erase(at) : std::next(at);
  }
}

// `none` is the caller's own mark for no account: "*" from ACCOUNT, "0" from a WHO reply. An
// ACCOUNT message that says "0" is therefore kept as an account of that name.
void AccountTracker::SetAccount(std::string_view nick, std::string_view account,
                                std::string_view none) {
  auto at = by_nick_.find(Fold(nick));
  if (at == by_nick_.end()) return;  // shares no channel with the bot
  at->second.account = account == none || account == "*" ? std::string() : std::string(account);
}

void AccountTracker::Handle(const IrcMessage& m, std::string_view own_nick) {
  const std::string nick = m.Prefix ? m.Prefix->Name : std::string();
  const bool own = !nick.empty() && Fold(nick) == Fold(own_nick);
  const auto& p = m.Params;
  if (m.Command == "JOIN") {
    if (p.empty() || nick.empty()) return;
    for (std::string_view channel : ChannelList(p[0])) {
      if (own) {
        // emplace leaves an existing entry alone, so a repeated JOIN does not change the name
        // first seen.
        bot_channels_.emplace(Fold(channel), std::string(channel));
        continue;
      }
      Member* member = Joined(nick, channel);
      // Only extended-join's form names the account.
      if (member != nullptr && p.size() >= 3) {
        member->account = p[1] == "*" ? std::string() : p[1];
      }
    }
  } else if (m.Command == "PART") {
    if (p.empty() || nick.empty()) return;
    for (std::string_view channel : ChannelList(p[0])) {
      if (own) {
        BotLeft(channel);
      } else {
        Left(nick, channel);
      }
    }
  } else if (m.Command == "KICK") {
    // KICK <channel> <nick>
    if (p.size() < 2) return;
    if (Fold(p[1]) == Fold(own_nick)) {
      BotLeft(p[0]);
    } else {
      Left(p[1], p[0]);
    }
  } else if (m.Command == "ACCOUNT") {
    if (!p.empty() && !nick.empty()) SetAccount(nick, p[0], "*");
  } else if (m.Command == "NICK") {
    if (p.empty() || nick.empty() || own) return;
    auto at = by_nick_.find(Fold(nick));
    if (at == by_nick_.end()) {
      // The nick's old holder is not followed, so whatever is still held under the new name
      // belongs to someone else and must not pass to this one.
      by_nick_.erase(Fold(p[0]));
      return;
    }
    // Moved out and erased before it is put back: a change of case only, alice to Alice, folds to
    // the same key, and erasing last would drop the entry just written.
    Member member = std::move(at->second);
    by_nick_.erase(at);
    by_nick_[Fold(p[0])] = std::move(member);
  } else if (m.Command == "QUIT") {
    if (!nick.empty()) by_nick_.erase(Fold(nick));
  } else if (m.Command == "353") {
    // <me> <type> <channel> :<entries>
    if (p.size() < 4) return;
    size_t i = 0;
    const std::string& entries = p[3];
    while (i < entries.size()) {
      // With no blank left, find gives npos and min turns it into the end of the text.
      const size_t end = std::min(entries.find(' ', i), entries.size());
      const std::string_view name = NamesNick(std::string_view(entries).substr(i, end - i));
      // NAMES gives no accounts: a new entry stays without one until a WHO reply, an ACCOUNT or an
      // extended JOIN fills it in.
      if (!name.empty() && Fold(name) != Fold(own_nick)) Joined(name, p[2]);
      i = end + 1;
    }
  } else if (m.Command == "354") {
    // <me> <token> <channel> <user> <host> <nick> <flags> <account>
    if (p.size() < 8 || p[1] != kWhoxToken || Fold(p[5]) == Fold(own_nick)) return;
    // Joined comes first because SetAccount changes only entries that exist.
    if (Joined(p[5], p[2]) != nullptr) SetAccount(p[5], p[7], "0");
  }
}

std::optional<std::string> AccountTracker::Of(std::string_view nick) const {
  auto at = by_nick_.find(Fold(nick));
  // No entry and an entry without an account look the same to the caller.
  if (at == by_nick_.end() || at->second.account.empty()) return std::nullopt;
  return at->second.account;
}

std::vector<std::string> AccountTracker::Channels() const {
  std::vector<std::string> out;
  for (const auto& [folded, name] : bot_channels_) out.push_back(name);
  return out;
}

}  // namespace bix::irc
