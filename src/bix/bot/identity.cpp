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

std::string Identity::Use(bool by_account) {
  by_account_ = by_account;
  std::string line =
      by_account ? "players are known by services account" : "players are known by nick or host";
  if (require_ && !by_account) {
    line += "; BIX_REQUIRE_ACCOUNT is on and this server tells no accounts, so nobody plays";
  }
  return line;
}

std::string Identity::NickKey(std::string_view nick, irc::CaseMapping mapping, bool& strict) {
  std::string lower = LowerCase(nick);
  strict = lower != irc::CaseFold(irc::CaseMapping::Ascii, nick);
  return strict ? irc::CaseFold(mapping, nick) : lower;
}

Sender Identity::Find(const irc::IrcPrefix& sender, const std::optional<std::string>& account,
                      irc::CaseMapping mapping, uint64_t bot_id) {
  if (!by_account_) return ByNickOrHost(sender);
  bool strict = false;
  const std::string nick = NickKey(sender.Name, mapping, strict);
  if (account) {
    return WithAccount(irc::CaseFold(mapping, *account), nick, strict, sender.Host, bot_id);
  }
  return WithoutAccount(nick, strict, sender.Host);
}

Sender Identity::ByNickOrHost(const irc::IrcPrefix& sender) {
  const std::string nick = LowerCase(sender.Name);
  if (require_) return Refused(nick, sender.Host, AccountRequired(nick));
  if (std::optional<store::Player> found = db_.FindUser(nick, sender.Host)) {
    return Playing(std::move(*found));
  }
  return ToMake(nick, sender.Host);
}

Sender Identity::WithAccount(const std::string& account, const std::string& nick, bool strict,
                             const std::string& host, uint64_t bot_id) {
  if (std::optional<store::Player> bound = accounts_.BoundTo(account)) {
    Sender s = Playing(std::move(*bound));
    s.Nick = nick;
    s.FollowNick = s.Record->Nick != nick;
    return s;
  }
  std::optional<store::Player> found =
      strict ? accounts_.FindUnboundByNick(nick) : db_.FindUser(nick, host);
  // Nobody plays as the bot: its record is handed back unbound, and the
  // bot drops the command.
  if (found && found->ID == bot_id) return Playing(std::move(*found));
  if (found && found->Nick == nick && !accounts_.IsBound(found->ID)) {
    Sender s = Playing(std::move(*found));
    s.BindAccount = account;
    return s;
  }
  Sender s = ToMake(nick, host);
  s.BindAccount = account;
  return s;
}

Sender Identity::WithoutAccount(const std::string& nick, bool strict, const std::string& host) {
  if (accounts_.BoundByNick(nick)) {
    return Refused(nick, host,
                   "bix, " + nick + " is a registered player: identify with services first");
  }
  if (require_) return Refused(nick, host, AccountRequired(nick));
  std::optional<store::Player> found =
      strict ? accounts_.FindUnboundByNick(nick) : accounts_.FindUnbound(nick, host);
  if (found) return Playing(std::move(*found));
  return ToMake(nick, host);
}

void Identity::Settle(Sender& found) {
  if (found.MakeRecord) {
    found.MakeRecord = false;
    found.Record = db_.CreateUser(found.Nick, found.Host);
  }
  if (!found.Record || found.Record->ID == 0) return;
  if (found.FollowNick) {
    found.FollowNick = false;
    found.Record->Nick = found.Nick;
    db_.Save(*found.Record);
  }
  if (!found.BindAccount.empty()) {
    accounts_.Bind(found.BindAccount, found.Record->ID);
    found.BindAccount.clear();
  }
}

}  // namespace bix
