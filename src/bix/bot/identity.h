// Who sent a command: the sender's player record, found in the store with
// one look per command (Find), and made or bound only once the command is
// let through (Settle).
//
// On a server that offers no accounts, by lower-cased nick or by host, as
// always (BixDb::FindUser). On a server that tells each sender's services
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

#include "bix/bot/flood_budget.h"
#include "bix/irc/casemap.h"
#include "bix/irc/irc_message.h"
#include "bix/store/accounts.h"
#include "bix/store/bix_db.h"

namespace bix {

// What one look at the store found for the sender of a command. Finding
// writes nothing; what the sender's playing needs written is listed here
// for Settle.
struct Sender {
  std::optional<store::Player> Record;  // the record they play, as stored now
  std::string Refusal;                  // no record and none to make: the reply that says why
  FloodKey Key;                         // whom the command budget counts
  // For Settle: a new record (of Nick and Host) to make, the account (as the
  // server folds it) to bind the record to, the nick the bound record takes.
  bool MakeRecord = false;
  std::string Nick;
  std::string Host;
  std::string BindAccount;
  bool FollowNick = false;
};

class Identity {
 public:
  Identity(store::BixDb& db, bool require_account)
      : db_(db), accounts_(db), require_(require_account) {}

  // At each registration: whether the server tells accounts. The console
  // line that says which identity is in use.
  std::string Use(bool by_account);
  bool ByAccount() const { return by_account_; }

  // The sender's record as the rules above find it, inside the command's
  // transaction, each lookup made once; nothing is written. `account` is the
  // sender's account (nothing: none), `mapping` the server's, `bot_id` the
  // bot's own record, which is handed back as found and never bound (the bot
  // drops the command).
  Sender Find(const irc::IrcPrefix& sender, const std::optional<std::string>& account,
              irc::CaseMapping mapping, uint64_t bot_id);
  // Writes what Find left to do (the new record, the binding, the nick the
  // record follows), as steps of the command's transaction, and fills
  // `Record` with the record made.
  void Settle(Sender& found);

  // The nick as records hold it: lower-cased, or as the server folds it when
  // lower-casing would fold more.
  static std::string NickKey(std::string_view nick, irc::CaseMapping mapping, bool& strict);

 private:
  Sender ByNickOrHost(const irc::IrcPrefix& sender);
  Sender WithAccount(const std::string& account, const std::string& nick, bool strict,
                     const std::string& host, uint64_t bot_id);
  Sender WithoutAccount(const std::string& nick, bool strict, const std::string& host);

  store::BixDb& db_;
  store::Accounts accounts_;
  bool require_;
  bool by_account_ = false;
};

}  // namespace bix
