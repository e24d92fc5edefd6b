#include "bix/bot/bix_bot.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "bix/core/unicode.h"
#include "bix/core/utf8_valid.h"

namespace bix {

BixBot::BixBot(BotSettings settings, std::unique_ptr<Transport> conn, Clock& clock,
               std::ostream& out)
    : settings_(std::move(settings)),
      conn_(std::move(conn)),
      out_(out),
      config_(settings_.Config),
      nick_(settings_.Irc.Nick),
      budget_(settings_.Flood),
      clock_(clock) {}

BixBot::~BixBot() = default;

Result<std::unique_ptr<BixBot>> BixBot::NewBixBot(BotSettings settings,
                                                  std::unique_ptr<Transport> conn, Clock& clock,
                                                  RandomSource& random, std::ostream& out) {
  auto file = store::BixDb::Claim(settings.DbPath, clock, out, settings.ConsoleLog);
  if (!file) return Result<std::unique_ptr<BixBot>>::Error(file.error());
  return NewBixBot(std::move(settings), std::move(conn), std::move(*file), clock, random, out);
}

Result<std::unique_ptr<BixBot>> BixBot::NewBixBot(BotSettings settings,
                                                  std::unique_ptr<Transport> conn,
                                                  std::unique_ptr<store::ClaimedFile> file,
                                                  Clock& clock, RandomSource& random,
                                                  std::ostream& out) {
  std::unique_ptr<BixBot> bot(new BixBot(std::move(settings), std::move(conn), clock, out));
  auto db = store::BixDb::Open(std::move(file), clock, bot->nick_, bot->settings_.Journal);
  if (!db) return Result<std::unique_ptr<BixBot>>::Error(db.error());
  bot->db_ = std::move(*db);
  bot->game_ =
      std::make_unique<game::BixGame>(bot->nick_, *bot->db_, clock, random, bot->settings_.Game);
  bot->identity_ = std::make_unique<Identity>(*bot->db_, bot->settings_.RequireAccount);
  if (bot->game_->me().ID == 0) {
    return Result<std::unique_ptr<BixBot>>::Error(
        "the bot's own record could not be read or made; the console log says why");
  }
  BixBot* self = bot.get();
  bot->client_ = std::make_unique<irc::IrcClient>(
      *bot->conn_, bot->settings_.Irc,
      [self](irc::IrcClient& client, const irc::IrcMessage& m) { self->HandleIrcMsg(client, m); },
      irc::IrcRuntime{.Console = &out});
  return bot;
}

void BixBot::SetService(const ServiceHooks& hooks) {
  service_.reset();
  if (hooks.Notify == nullptr || !hooks.Notify->enabled()) return;
  service_ = std::make_unique<ServiceNotify>(
      *hooks.Notify, &out_, hooks.WatchdogMs, settings_.ServerAddress,
      settings_.AutoJoin ? config_.PermittedChannels : std::vector<std::string>{});
}

void BixBot::Run() {
  connection_start_ = clock_.NowUnix();
  if (service_) service_->Starting(nick_);
  if (service_ || !settings_.MetricsFile.empty()) {
    client_->SetTick([this](int64_t now_ms) { return OnTick(now_ms); });
  }
  std::string err = client_->Run();
  if (service_) service_->Stopping(err);
  out_ << "Error returned while running client: " << err << "\n" << std::flush;
  conn_->Close();
  if (!settings_.MetricsFile.empty()) WriteMetrics();
}

int64_t BixBot::OnTick(int64_t now_ms) {
  int64_t next = service_ ? service_->Tick(now_ms) : INT64_MAX;
  if (!settings_.MetricsFile.empty()) {
    if (now_ms >= next_metrics_) {
      WriteMetrics();
      next_metrics_ = now_ms + kMetricsIntervalMs;
    }
    next = std::min(next, next_metrics_);
  }
  return next;
}

BotMetrics BixBot::Metrics() const {
  const irc::IrcClient::SendCounts sent = client_->Counts();
  return BotMetrics{
      .LinesSent = sent.Sent,
      .LinesWaiting = sent.Waiting,
      .LinesDropped = sent.Dropped,
      .Answered = answered_,
      .NotSaved = not_saved_,
      .Ignored = ignored_,
      .PlayersSeen = players_seen_.size(),
      .ConnectionStartUnix = connection_start_,
  };
}

void BixBot::WriteMetrics() {
  std::string err;
  if (ReplaceMetricsFile(settings_.MetricsFile, MetricsText(Metrics()), err)) {
    metrics_error_.clear();
  } else if (err != metrics_error_) {
    // Once per kind of failure, not every few seconds.
    metrics_error_ = err;
    out_ << err << "\n" << std::flush;
  }
}

void BixBot::HandleIrcMsg(irc::IrcClient& client, const irc::IrcMessage& m) {
  if (service_) service_->OnMessage(m, client.CurrentNick());
  if (m.Command == "001") {
    // Once per connection: the console says how players are told apart.
    out_ << identity_->Use(client.AccountsKnown()) << "\n" << std::flush;
  }
  if (m.Command == "PING") {
    // The client has echoed the whole PING already; this answer carries only
    // the first parameter, so a PING without one gets nothing more.
    if (!m.Params.empty()) write("PONG", {m.Params[0]});
  } else if (m.Command == "PRIVMSG") {
    Msg(m);
  } else if (m.Command == "KICK") {
    Kicked(m);
  } else if (m.Command == "001" && settings_.AutoJoin) {
    // Registered: join every channel the bot answers in, also after each
    // restart, so nobody has to ask it.
    for (const std::string& channel : config_.PermittedChannels) write("JOIN", {channel});
  }
}

void BixBot::Kicked(const irc::IrcMessage& m) {
  // "KICK <channel> <nick> [:reason]"
  if (!settings_.AutoJoin || m.Params.size() < 2 || m.Params[1] != client_->CurrentNick()) return;
  const std::string& channel = m.Params[0];
  if (!Allowed(channel, config_.PermittedChannels)) return;
  const std::string by = m.Prefix ? m.Prefix->Name : "";
  const std::string reason = m.Params.size() >= 3 ? m.Params[2] : "";
  const int64_t join_at = client_->NowMs() + kRejoinDelayMs;
  auto last = rejoined_at_.find(channel);
  if (last != rejoined_at_.end() && join_at - last->second < kRejoinSpacingMs) {
    out_ << "irc: kicked from " << EscapeControls(channel) << " by " << EscapeControls(by) << " ("
         << EscapeControls(reason)
         << ") within a minute of joining it again; not joining by itself\n"
         << std::flush;
    return;
  }
  rejoined_at_[channel] = join_at;
  out_ << "irc: kicked from " << EscapeControls(channel) << " by " << EscapeControls(by) << " ("
       << EscapeControls(reason) << "); joining again in " << kRejoinDelayMs / 1000 << " s\n"
       << std::flush;
  irc::IrcMessage join;
  join.Command = "JOIN";
  join.Params = {channel};
  client_->WriteLater(kRejoinDelayMs, join);
}

bool BixBot::Admin(const irc::IrcMessage& m) const {
  return m.Prefix && m.Prefix->Host == settings_.AdminHost;
}

bool BixBot::Allowed(const std::string& s, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == s) return true;
  }
  return false;
}

bool BixBot::CanRespond(const irc::IrcMessage& m) const {
  if (Admin(m)) return true;
  if (m.Prefix && Allowed(m.Prefix->Host, config_.IgnoredHosts)) return false;
  return !m.Params.empty() && Allowed(m.Params[0], config_.PermittedChannels);
}

namespace {

// Words at runs of blanks; nothing but the blank separates.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

// The words that neither read nor change the sender's record: a sender
// without one (an impostor on a registered player's nick, or one without an
// account where an account is required) gets these answered all the same.
bool AnswersAnyone(const std::string& word) {
  using G = game::BixGame;
  const game::Command* c = G::FindCommand(LowerCase(word));
  if (c == nullptr) return false;
  for (game::CommandHandler h :
       {&G::ShowHelp, &G::Ping, &G::ShowSource, &G::ShowLosers, &G::ShowRichest, &G::ShowStrongest,
        &G::ShowHealthiest, &G::ShowBankrupest}) {
    if (c->Handler == h) return true;
  }
  return false;
}

std::string JoinFrom(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

void BixBot::Msg(const irc::IrcMessage& m) {
  // A PRIVMSG without a target and a text carries nothing to answer.
  if (m.Params.size() < 2) return;
  if (!CanRespond(m)) return;
  const std::string& text = m.Params[1];
  if (text.empty()) return;
  std::vector<std::string> words = SplitWords(text);
  if (words.empty()) return;

  if (Admin(m) && words.size() >= 3 && (words[0] == "imp" || words[0] == "imps")) {
    if (words[0] == "imps") {
      write(words[1], {words[2], JoinFrom(words, 3)});
    } else {
      write(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
    }
    return;
  }

  if (words.size() >= 2 && words[0].starts_with("[")) words.erase(words.begin());
  if (words[0] != "bix" && !words[0].starts_with("#")) return;
  if (words[0].starts_with("#")) words[0].erase(0, 1);

  const irc::IrcPrefix empty;
  const irc::IrcPrefix& sender = m.Prefix ? *m.Prefix : empty;
  // One command, one transaction: everything it writes (a new sender's
  // record included) commits together, and its reply goes out only then.
  // When anything fails, the store has rolled all of it back; the game's
  // memory is put back as it was and the player hears that it did not go
  // through.
  game::BixGame::Memory before = game_->Remember();
  db_->BeginCommand();
  // The budget counts the commands the game knows, before anything of them
  // runs: an ignored sender's command reads their record and changes
  // nothing. The administrator is never counted.
  FloodKey key;
  std::optional<store::Player> known;
  if (budget_.On() && !Admin(m) && game::BixGame::FindCommand(LowerCase(words[0])) != nullptr) {
    const FloodBudget::Verdict verdict = CountCommand(m, sender, known, key);
    if (verdict != FloodBudget::Verdict::Run) {
      db_->EndCommand();
      ++ignored_;
      // A line without a sender's prefix has nobody to tell.
      if (verdict == FloodBudget::Verdict::Ignore && !sender.Name.empty()) {
        owner_ = key.Record;
        write("NOTICE", {sender.Name, IgnoringText(budget_.settings().IgnoreSeconds)});
        owner_ = irc::SendQueue::kConnection;
      }
      return;
    }
  }
  // Without accounts the record the budget found is the sender's, as always;
  // with them, Identity finds (or makes and binds) it.
  Identified who = known && !identity_->ByAccount()
                       ? Identified{std::move(known), {}}
                       : identity_->Sender(sender, client_->AccountOf(m), client_->casemapping(),
                                           game_->me().ID);
  std::optional<std::string> answer;
  if (db_->CommandFailed()) {
    // The sender's record could not be read: nothing is played on a guess.
    // A command hears that it did not go through (below).
    if (game::BixGame::FindCommand(LowerCase(words[0])) != nullptr) answer.emplace();
  } else if (who.Player) {
    // The bot never plays as itself: a sender whose record is the bot's own
    // (someone holding the bot's nick while it runs as vudo_, or a host equal
    // to the bot's) would otherwise spend the bot's coins.
    if (!game::SameRow(*who.Player, game_->me())) answer = game_->Msg(*who.Player, words);
  } else if (AnswersAnyone(words[0])) {
    store::Player nobody;
    answer = game_->Msg(nobody, words);
  } else if (game::BixGame::FindCommand(LowerCase(words[0])) != nullptr) {
    answer = who.Refusal;
  }
  const bool saved = db_->EndCommand();
  if (!saved) game_->Restore(std::move(before));
  // A newcomer's count goes over to the record just made for them.
  if (saved && key.Record == 0 && !key.NickHost.empty() && who.Player && who.Player->ID != 0) {
    budget_.Adopt(key.NickHost, who.Player->ID);
  }
  if (!answer) return;
  const uint64_t player_id = who.Player ? who.Player->ID : 0;
  if (player_id != 0) players_seen_.insert(player_id);
  owner_ = player_id;
  if (!saved) {
    ++not_saved_;
    reply(m, std::string(game::kNotSaved));
  } else {
    ++answered_;
    list_reply_ = game::BixGame::IsLeaderboard(LowerCase(words[0]));
    reply(m, *answer);
    list_reply_ = false;
  }
  owner_ = irc::SendQueue::kConnection;
}

FloodBudget::Verdict BixBot::CountCommand(const irc::IrcMessage& m, const irc::IrcPrefix& sender,
                                          std::optional<store::Player>& known, FloodKey& key) {
  const std::string nick = LowerCase(sender.Name);
  // Where players are known by account, a sender counts under the record
  // they play (bound to their account, or one no account has), or else
  // under nick and host: never under a record someone else's account holds.
  known = identity_->ByAccount()
              ? identity_->Existing(sender, client_->AccountOf(m), client_->casemapping())
              : db_->FindUser(nick, sender.Host);
  // A lookup that failed fails the command, which then says so: not counted.
  if (db_->CommandFailed()) return FloodBudget::Verdict::Run;
  if (known) {
    key.Record = known->ID;
  } else {
    key.NickHost = nick + " " + sender.Host;  // neither holds a blank
  }
  return budget_.Take(key, client_->NowMs());
}

std::string BixBot::IgnoringText(int seconds) {
  const bool minutes = seconds % 60 == 0;
  const int n = minutes ? seconds / 60 : seconds;
  return "bix, too many commands: ignoring you for " + std::to_string(n) +
         (minutes ? " minute" : " second") + (n == 1 ? "" : "s");
}

void BixBot::reply(const irc::IrcMessage& m, const std::string& text) {
  if (m.Params.empty()) return;
  std::string dest = m.Params[0];
  // A private message names the bot's nick as the server knows it (vudo_
  // after a collision, or a nick the server forced on it), or the nick it
  // was built with.
  const bool to_bot = dest == client_->CurrentNick() || dest == nick_;
  if (to_bot && m.Prefix) dest = m.Prefix->Name;
  say(dest, text);
}

void BixBot::say(const std::string& dest, const std::string& msg) {
  if (msg.empty()) return;
  irc::IrcMessage m;
  m.Command = "PRIVMSG";
  m.Params = {dest, msg};
  client_->WriteMessage(m, list_reply_ ? game::BixGame::WholeEntriesCut : Utf8Cut, owner_);
}

void BixBot::write(const std::string& cmd, std::vector<std::string> params) {
  irc::IrcMessage m;
  m.Command = cmd;
  m.Params = std::move(params);
  client_->WriteMessage(m, Utf8Cut, owner_);
}

}  // namespace bix
