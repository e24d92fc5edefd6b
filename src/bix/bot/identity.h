// Who sent a command: the sender's player record, found in the store with
// one look per command (Find), and made or bound only once the command is
// let through (Settle).
//
// On a server that offers no accounts, by lower-cased nick or by host, as
// always (BixDb::FindUser). On a server that tells each sender's services
// account (IrcClient::AccountsKnown), by account first:
//  - a sender with account A plays as the record bound to A, whatever nick
//    they use now; a bound record is named by its account (A lower-cased as
//    nicks are) and never follows the nick its player uses;
//  - with no record bound to A yet, the record no account has whose nick is
//    A's name is bound to A: services vouch that A owns that nick (the
//    account's name and the record's nick fold together under the server's
//    case mapping). Any other record stays as it is, reachable by its
//    player as before, and A gets a new record named A;
//  - a sender without an account never reaches a bound record: when their
//    nick is an account's name (under the server's case mapping), nothing
//    is found and the refusal says why;
//  - with RequireAccount, a sender without an account finds nothing.
// A nick whose Unicode lower-casing folds more than the server does (a
// Kelvin sign, a dotted capital I) is looked up as the server folds it, by
// nick alone, so it never reaches a record a different nick owns.
//
// Borrows the store, which must outlive it; the bot's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
  // server folds it) to bind the record to, and the name the record takes
  // when it is bound (empty: it keeps its own).
  bool MakeRecord = false;
  std::string Nick;
  std::string Host;
  std::string BindAccount;
  std::string Rename;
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
  // Writes what Find left to do (the new record, the binding, the record's
  // new name), as steps of the command's transaction, and fills `Record`
  // with the record made.
  void Settle(Sender& found);
  // The budget's key (FloodKey::NickHost) Find gives `sender` while no
  // record of theirs is known: their nick as records hold it, and their host.
  std::string NewcomerKey(const irc::IrcPrefix& sender, irc::CaseMapping mapping) const;

  // At start: records bound by an older build take their account's names
  // (Accounts::NameBoundRecords); the console's lines about it.
  std::vector<std::string> NameBoundRecords() { return accounts_.NameBoundRecords(); }
  // Once the server has named its case mapping: the stored accounts it
  // folds together, each pair named once in the process's life.
  std::vector<std::string> FoldTogether(irc::CaseMapping mapping);

  // The nick as records hold it: lower-cased, or as the server folds it when
  // lower-casing would fold more.
  static std::string NickKey(std::string_view nick, irc::CaseMapping mapping, bool& strict);

 private:
  Sender ByNickOrHost(const irc::IrcPrefix& sender);
  Sender WithAccount(const std::string& account, const std::string& nick, const std::string& host,
                     irc::CaseMapping mapping, uint64_t bot_id);
  Sender WithoutAccount(const std::string& sent_nick, const std::string& nick, bool strict,
                        const std::string& host, irc::CaseMapping mapping);

  store::BixDb& db_;
  store::Accounts accounts_;
  bool require_;
  bool by_account_ = false;
  std::set<std::string> folded_noted_;
};

}  // namespace bix
