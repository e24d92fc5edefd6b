// Who is logged in to which services account, per nick, as the server tells
// it to a client that has extended-join and account-notify:
//
//   :alice!a@h JOIN #bix alice :Alice A.     (extended-join; "*": no account)
//   :alice!a@h ACCOUNT :alice                (account-notify; ":*": logged out)
//   :srv 353 vudo = #bix :@alice bob         (NAMES: who is in the channel)
//   :srv 354 vudo 152 #bix a h alice H alice (a WHO #bix %tcnuhaf,152 reply; "0": none)
//
// The server tells of a nick only while it shares a channel with the bot, so
// an entry lives as long as that: it goes when its nick PARTs or is KICKed
// from the last channel it shares with the bot, on QUIT, and for every member
// of a channel the bot itself leaves or is kicked from. NICK moves an entry;
// "*", "0" and an empty account are no account. Nicks and channels compare
// under the server's case mapping. Owned by the IRC client; its thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/irc/casemap.h"
#include "bix/irc/irc_message.h"

namespace bix::irc {

// The token of the WHO requests whose replies carry accounts.
inline constexpr std::string_view kWhoxToken = "152";
// The fields those requests ask for.
inline constexpr std::string_view kWhoxFields = "%tcnuhaf";

class AccountTracker {
 public:
  // Entries already held stay under the mapping they were made with; the
  // server names its mapping before anyone is seen.
  void SetMapping(CaseMapping mapping) { mapping_ = mapping; }
  // `own_nick`: the nick the bot holds now.
  void Handle(const IrcMessage& m, std::string_view own_nick);
  // The account `nick` is logged in to; nothing when none or not known.
  std::optional<std::string> Of(std::string_view nick) const;
  // The channels the bot is in, as their names were first seen.
  std::vector<std::string> Channels() const;
  // The nicks followed now (each shares a channel with the bot).
  size_t size() const { return by_nick_.size(); }

 private:
  struct Member {
    std::string account;                // empty: none
    std::vector<std::string> channels;  // folded; those shared with the bot
  };
  std::string Fold(std::string_view s) const { return CaseFold(mapping_, s); }
  Member* Joined(std::string_view nick, std::string_view channel);
  void Left(std::string_view nick, std::string_view channel);
  void BotLeft(std::string_view channel);
  void SetAccount(std::string_view nick, std::string_view account, std::string_view none);

  CaseMapping mapping_ = CaseMapping::Rfc1459;
  std::map<std::string, Member> by_nick_;            // folded nick -> what is known
  std::map<std::string, std::string> bot_channels_;  // folded channel -> its name
};

}  // namespace bix::irc
