// Who sent a command: the sender's player record, found in the store.
//
// On a server that offers no accounts, by lower-cased nick or by host, as
// always (BixDb::User). On a server that tells each sender's services
// account (IrcClient::AccountsKnown), by account first:
//  - a sender with account A plays as the record bound to A, whatever nick
//    they use now, and the record's nick follows theirs;
//  - with no record bound to A yet, the record the nick-or-host lookup finds
//    is bound to A only when no account has it and it has the sender's nick;
//    otherwise A gets a new record;
//  - a sender without an account never reaches a bound record: when their
//    nick is that of one, nothing is found and the refusal says why;
//  - with RequireAccount, a sender without an account finds nothing.
// A nick whose Unicode lower-casing folds more than the server does (a
// Kelvin sign, a dotted capital I) is looked up as the server folds it, by
// nick alone, so it never reaches a record a different nick owns.
//
// Borrows the store, which must outlive it; the bot's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bix/irc/casemap.h"
#include "bix/irc/irc_message.h"
#include "bix/store/accounts.h"
#include "bix/store/bix_db.h"

namespace bix {

struct Identified {
  std::optional<store::Player> Player;  // nothing: the command plays for nobody
  std::string Refusal;                  // then: the reply that says why
};

class Identity {
 public:
  Identity(store::BixDb& db, bool require_account)
      : db_(db), accounts_(db), require_(require_account) {}

  // At each registration: whether the server tells accounts. The console
  // line that says which identity is in use.
  std::string Use(bool by_account);
  bool ByAccount() const { return by_account_; }

  // The sender's record, found or made (and bound) as above, inside the
  // command's transaction. `account` is the sender's account (nothing: none),
  // `mapping` the server's. `bot_id` is the bot's own record, never bound.
  Identified Sender(const irc::IrcPrefix& sender, const std::optional<std::string>& account,
                    irc::CaseMapping mapping, uint64_t bot_id);

  // Where players are known by account: the record Sender would play for
  // a sender that has one already (bound to their account; for a sender
  // without one, the record no account has that their nick or host finds),
  // found without making or binding anything.
  std::optional<store::Player> Existing(const irc::IrcPrefix& sender,
                                        const std::optional<std::string>& account,
                                        irc::CaseMapping mapping);

  // The nick as records hold it: lower-cased, or as the server folds it when
  // lower-casing would fold more.
  static std::string NickKey(std::string_view nick, irc::CaseMapping mapping, bool& strict);

 private:
  store::Player NewRecord(const std::string& nick, const std::string& host);

  store::BixDb& db_;
  store::Accounts accounts_;
  bool require_;
  bool by_account_ = false;
};

}  // namespace bix
