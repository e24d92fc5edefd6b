/*
 * Finds the player record behind a sender and later writes what that lookup left open. Find only
 * reads: it branches on by_account_, which Use sets, and on whether the sender has an account, and
 * returns a Sender holding a record, a refusal, or a record to make. Settle then carries out the
 * pending steps noted in that Sender, inside the same command's transaction. Between the two the
 * caller counts the command under Sender::Key, so a command the budget drops writes nothing.
 */
#include "bix/bot/identity.h"

#include <utility>

#include "bix/core/unicode.h"

namespace bix {
namespace {

std::string AccountRequired(const std::string& nick) {
  return "bix, " + nick + ", identify with services first: this game is for registered players";
}

// A sender the store has a record for: counted under it.
Sender Playing(store::Player record) {
  Sender s;
  s.Key.Record = record.ID;
  s.Record = std::move(record);
  return s;
}

// A sender with no record: counted under nick and host (neither holds a
// blank) until the record made for them takes the count over.
Sender Unknown(const std::string& nick, const std::string& host) {
  Sender s;
  s.Key.NickHost = nick + " " + host;
  s.Nick = nick;
  s.Host = host;
  return s;
}

// Still carries the nick and host key, so refused commands count against the budget too.
Sender Refused(const std::string& nick, const std::string& host, std::string why) {
  Sender s = Unknown(nick, host);
  s.Refusal = std::move(why);
  return s;
}

Sender ToMake(const std::string& nick, const std::string& host) {
  Sender s = Unknown(nick, host);
  s.MakeRecord = true;
  return s;
}

}  // namespace

// by_account_ stays false until this is called, so Find goes by nick or host before then.
std::string Identity::Use(bool by_account) {
  by_account_ = by_account;
  std::string line =
      by_account ? "players are known by services account" : "players are known by nick or host";
  if (require_ && !by_account) {
    line += "; BIX_REQUIRE_ACCOUNT is on and this server tells no accounts, so nobody plays";
  }
  return line;
}

// "Bob[" lower-cases to "bob[" both ways, so strict is false and the bracket stays even where the
// server folds it to "{". Only when Unicode lower-casing changes more than A to Z does the
// server's own folding decide the key.
std::string Identity::NickKey(std::string_view nick, irc::CaseMapping mapping, bool& strict) {
  std::string lower = LowerCase(nick);
  strict = lower != irc::CaseFold(irc::CaseMapping::Ascii, nick);
  return strict ? irc::CaseFold(mapping, nick) : lower;
}

// Has to build the same key as Find, or one sender would be counted under two entries. It takes
// the nick in use, not the account's name, as WithAccount does.
std::string Identity::NewcomerKey(const irc::IrcPrefix& sender, irc::CaseMapping mapping) const {
  bool strict = false;
  const std::string nick =
      by_account_ ? NickKey(sender.Name, mapping, strict) : LowerCase(sender.Name);
  return nick + " " + sender.Host;
}

Sender Identity::Find(const irc::IrcPrefix& sender, const std::optional<std::string>& account,
                      irc::CaseMapping mapping, uint64_t bot_id) {
  if (!by_account_) return ByNickOrHost(sender);
  bool strict = false;
  const std::string nick = NickKey(sender.Name, mapping, strict);
  if (account) return WithAccount(*account, nick, sender.Host, mapping, bot_id);
  return WithoutAccount(sender.Name, nick, strict, sender.Host, mapping);
}

Sender Identity::ByNickOrHost(const irc::IrcPrefix& sender) {
  const std::string nick = LowerCase(sender.Name);
  if (require_) return Refused(nick, sender.Host, AccountRequired(nick));
  if (std::optional<store::Player> found = db_.FindUser(nick, sender.Host)) {
    return Playing(std::move(*found));
  }
  return ToMake(nick, sender.Host);
}

Sender Identity::WithAccount(const std::string& account, const std::string& nick,
                             const std::string& host, irc::CaseMapping mapping, uint64_t bot_id) {
  if (std::optional<store::Player> bound = accounts_.BoundTo(account, mapping)) {
    return Playing(std::move(*bound));
  }
  bool strict = false;
  const std::string name = NickKey(account, mapping, strict);
  // The record of the nick the account is named after: services vouch that
  // the account owns that nick, and no other.
  std::optional<store::Player> found = accounts_.FindUnboundByNick(name);
  // Nobody plays as the bot: its record is handed back unbound, and the
  // bot drops the command.
  if (found && found->ID == bot_id) return Playing(std::move(*found));
  Sender s;
  // Both sides are folded by the server's mapping, since a stored nick may keep characters the
  // mapping treats as equal.
  if (found && irc::CaseFold(mapping, found->Nick) == irc::CaseFold(mapping, account)) {
    s = Playing(std::move(*found));
    // Left empty when the nick already matches, which spares Settle a save.
    if (s.Record->Nick != name) s.Rename = name;
  } else {
    s = ToMake(name, host);
    // Until the record is made, counted as the sender is seen.
    s.Key.NickHost = nick + " " + host;
  }
  // Set for a found record and a new one alike; a record already bound returned earlier, so Settle
  // has nothing to do for it.
  s.BindAccount = irc::CaseFold(mapping, account);
  return s;
}

Sender Identity::WithoutAccount(const std::string& sent_nick, const std::string& nick, bool strict,
                                const std::string& host, irc::CaseMapping mapping) {
  // Comes before the require_ check, so the owner of a registered nick gets the more specific
  // refusal.
  if (accounts_.BoundTo(sent_nick, mapping)) {
    return Refused(nick, host,
                   "bix, " + nick + " is a registered player: identify with services first");
  }
  if (require_) return Refused(nick, host, AccountRequired(nick));
  std::optional<store::Player> found =
      strict ? accounts_.FindUnboundByNick(nick) : accounts_.FindUnbound(nick, host);
  if (found) return Playing(std::move(*found));
  return ToMake(nick, host);
}

// Each pending step is cleared once taken, so a second call on the same Sender writes nothing
// more.
void Identity::Settle(Sender& found) {
  if (found.MakeRecord) {
    found.MakeRecord = false;
    found.Record = db_.CreateUser(found.Nick, found.Host);
  }
  // ID 0 means the record could not be made, so there is no row to rename or bind.
  if (!found.Record || found.Record->ID == 0) return;
  if (!found.Rename.empty()) {
    found.Record->Nick = std::move(found.Rename);
    found.Rename.clear();
    db_.Save(*found.Record);
  }
  if (!found.BindAccount.empty()) {
    accounts_.Bind(found.BindAccount, found.Record->ID);
    found.BindAccount.clear();
  }
}

std::vector<std::string> Identity::FoldTogether(irc::CaseMapping mapping) {
  std::vector<std::string> out;
  for (std::string& note : accounts_.FoldTogether(mapping)) {
    // insert copies the note into the set before it is moved out, so the remembered text stays
    // intact.
    if (folded_noted_.insert(note).second) out.push_back(std::move(note));
  }
  return out;
}

}  // namespace bix
