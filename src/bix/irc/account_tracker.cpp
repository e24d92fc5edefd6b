/*
 * Follows server messages to keep a map from folded nick to account, which Of reads. A missing
 * entry stands both for a nick without an account and for one not seen. Each access folds the nick
 * with the current mapping, so entries are found only under the mapping that stored them.
 */
#include "bix/irc/account_tracker.h"

#include <utility>

namespace bix::irc {

void AccountTracker::Set(std::string_view nick, std::string_view account, std::string_view none) {
  std::string key = CaseFold(mapping_, nick);
  if (account.empty() || account == none) {
    by_nick_.erase(key);
  } else {
    by_nick_[std::move(key)] = std::string(account);
  }
}

void AccountTracker::Handle(const IrcMessage& m) {
  const std::string nick = m.Prefix ? m.Prefix->Name : std::string();
  const auto& p = m.Params;
  if (m.Command == "JOIN") {
    // Only extended-join's form names the account.
    if (p.size() >= 3 && !nick.empty()) Set(nick, p[1], "*");
  } else if (m.Command == "ACCOUNT") {
    if (p.size() >= 1 && !nick.empty()) Set(nick, p[0], "*");
  } else if (m.Command == "NICK") {
    if (p.empty() || nick.empty()) return;
    auto at = by_nick_.find(CaseFold(mapping_, nick));
    if (at == by_nick_.end()) {
      // Whatever was held under the new nick belonged to someone else; left there, it would pass
      // to the user who now takes that nick.
      by_nick_.erase(CaseFold(mapping_, p[0]));
      return;
    }
    std::string account = std::move(at->second);
    // The old entry goes before the new one is written: for a change of case only, such as Alice
    // to alice, both keys are equal and a later erase would lose the account.
    by_nick_.erase(at);
    by_nick_[CaseFold(mapping_, p[0])] = std::move(account);
  } else if (m.Command == "QUIT") {
    if (!nick.empty()) by_nick_.erase(CaseFold(mapping_, nick));
  } else if (m.Command == "354") {
    // <me> <token> <user> <host> <nick> <flags> <account>
    if (p.size() >= 7 && p[1] == kWhoxToken) Set(p[4], p[6], "0");
  }
}

std::optional<std::string> AccountTracker::Of(std::string_view nick) const {
  auto at = by_nick_.find(CaseFold(mapping_, nick));
  if (at == by_nick_.end()) return std::nullopt;
  return at->second;
}

}  // namespace bix::irc
