// Who is logged in to which services account, per nick, as the server tells
// it to a client that has extended-join and account-notify:
//
//   :alice!a@h JOIN #bix alice :Alice A.     (extended-join; "*": no account)
//   :alice!a@h ACCOUNT :alice                (account-notify; ":*": logged out)
//   :srv 354 vudo 152 a h alice H alice      (a WHO #bix %tnuhaf,152 reply; "0": none)
//
// NICK moves an entry, QUIT drops it. Nicks compare under the server's case
// mapping. Owned by the IRC client; its thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bix/irc/casemap.h"
#include "bix/irc/irc_message.h"

namespace bix::irc {

// The token of the WHO requests whose replies carry accounts.
inline constexpr std::string_view kWhoxToken = "152";

class AccountTracker {
 public:
  // Entries already held stay under the mapping they were made with; the
  // server names its mapping before anyone is seen.
  void SetMapping(CaseMapping mapping) { mapping_ = mapping; }
  void Handle(const IrcMessage& m);
  // The account `nick` is logged in to; nothing when none or not known.
  std::optional<std::string> Of(std::string_view nick) const;

 private:
  void Set(std::string_view nick, std::string_view account, std::string_view none);
  CaseMapping mapping_ = CaseMapping::Rfc1459;
  std::map<std::string, std::string> by_nick_;  // folded nick -> account
};

}  // namespace bix::irc
