/*
 * Resolves the sender of a command to a player record, or to a refusal text when nobody may play.
 * Use sets the mode that Sender branches on: plain nick-or-host lookup, or services accounts
 * first. Sender and Existing both build the nick through NickKey, so they search for it in the
 * same form, but Sender may also create, rename and bind records.
 */
#include "bix/bot/identity.h"

#include "bix/core/unicode.h"
#include "bix/store/console_log.h"

namespace bix {
namespace {

std::string AccountRequired(const std::string& nick) {
  return "bix, " + nick + ", identify with services first: this game is for registered players";
}

}  // namespace

std::string Identity::Use(bool by_account) {
  by_account_ = by_account;
  db_.PreferBoundRecords(by_account);
  std::string line =
      by_account ? "players are known by services account" : "players are known by nick or host";
  if (require_ && !by_account) {
    line += "; BIX_REQUIRE_ACCOUNT is on and this server tells no accounts, so nobody plays";
  }
  return line;
}

// Compares Unicode lower-casing with plain ASCII folding. "Bob" gives "bob" both ways, so strict
// stays false; a Kelvin sign lower-cases to "k" but ASCII folding leaves it alone, so strict is
// set and the server's mapping decides the key.
std::string Identity::NickKey(std::string_view nick, irc::CaseMapping mapping, bool& strict) {
  std::string lower = LowerCase(nick);
  strict = lower != irc::CaseFold(irc::CaseMapping::Ascii, nick);
  return strict ? irc::CaseFold(mapping, nick) : lower;
}

std::optional<store::Player> Identity::Existing(const irc::IrcPrefix& sender,
                                                const std::optional<std::string>& account,
                                                irc::CaseMapping mapping) {
  if (account) return accounts_.BoundTo(irc::CaseFold(mapping, *account));
  bool strict = false;
  const std::string nick = NickKey(sender.Name, mapping, strict);
  return strict ? accounts_.FindUnboundByNick(nick) : accounts_.FindUnbound(nick, sender.Host);
}

store::Player Identity::NewRecord(const std::string& nick, const std::string& host) {
  db_.log().Routine("Creating user: record not found");
  store::Player made;
  made.Nick = nick;
  made.Host = host;
  db_.Save(made);
  return made;
}

Identified Identity::Sender(const irc::IrcPrefix& sender, const std::optional<std::string>& account,
                            irc::CaseMapping mapping, uint64_t bot_id) {
  if (!by_account_) {
    // Refusing before db_.User is called means that no record is looked up or made for this
    // sender.
    if (require_) return {std::nullopt, AccountRequired(LowerCase(sender.Name))};
    return {db_.User(LowerCase(sender.Name), sender.Host), {}};
  }
  bool strict = false;
  const std::string nick = NickKey(sender.Name, mapping, strict);

  if (account) {
    const std::string key = irc::CaseFold(mapping, *account);
    if (std::optional<store::Player> bound = accounts_.BoundTo(key)) {
      // The record follows the account, not the nick; saving only on a change spares a write for
      // each command.
      if (bound->Nick != nick) {
        bound->Nick = nick;
        db_.Save(*bound);
      }
      return {std::move(bound), {}};
    }
    std::optional<store::Player> found =
        strict ? accounts_.FindUnboundByNick(nick) : db_.FindUser(nick, sender.Host);
    // Nobody plays as the bot: its record is handed back unbound, and the
    // bot drops the command.
    if (found && found->ID == bot_id) return {std::move(found), {}};
    // The lookup may match by host alone. If "alice" shares a host with the record "bob", the
    // nicks differ, so her account gets a new record instead of taking his.
    if (found && found->Nick == nick && !accounts_.IsBound(found->ID)) {
      accounts_.Bind(key, found->ID);
      return {std::move(found), {}};
    }
    store::Player made = NewRecord(nick, sender.Host);
    // An ID of 0 means the record has no identity in the store, so there is nothing to bind the
    // account to.
    if (made.ID != 0) accounts_.Bind(key, made.ID);
    return {std::move(made), {}};
  }

  // Checked before the lookup, so an unidentified sender using a bound nick neither falls through
  // to a host match nor gets a second record under that nick.
  if (accounts_.BoundByNick(nick)) {
    return {std::nullopt, "bix, " + nick + " is a registered player: identify with services first"};
  }
  if (require_) {
    return {std::nullopt, AccountRequired(nick)};
  }
  std::optional<store::Player> found =
      strict ? accounts_.FindUnboundByNick(nick) : accounts_.FindUnbound(nick, sender.Host);
  if (found) return {std::move(found), {}};
  return {NewRecord(nick, sender.Host), {}};
}

}  // namespace bix
