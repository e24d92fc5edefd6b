#include "bix/bot/bix_bot.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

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
  bot->draws_ = std::make_unique<ReplayedDraws>(random);
  bot->game_ = std::make_unique<game::BixGame>(bot->nick_, *bot->db_, clock, *bot->draws_,
                                               bot->settings_.Game);
  bot->identity_ = std::make_unique<Identity>(*bot->db_, bot->settings_.RequireAccount);
  bot->path_ = std::make_unique<CommandPath>(*bot->db_, *bot->game_, *bot->identity_, bot->budget_,
                                             bot->draws_.get());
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
  client_->SetTick([this](int64_t now_ms) { return OnTick(now_ms); });
  std::string err = client_->Run();
  if (service_) service_->Stopping(err);
  out_ << "Error returned while running client: " << err << "\n" << std::flush;
  conn_->Close();
  if (!settings_.MetricsFile.empty()) WriteMetrics();
}

int64_t BixBot::OnTick(int64_t now_ms) {
  // What quiet players left behind is given back while nobody plays, too.
  int64_t next = std::min(budget_.Forget(now_ms), active_.Forget(now_ms));
  if (service_) next = std::min(next, service_->Tick(now_ms));
  if (db_->LogWaiting() > 0) {
    const int64_t idle_at = last_command_ms_ + kCheckpointIdleMs;
    if (now_ms >= idle_at) {
      db_->CheckpointIdle();
    } else {
      next = std::min(next, idle_at);
    }
  }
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
      .PlayersActive = (active_.Forget(client_->NowMs()), active_.Count()),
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
    game_->SetPlayersKnownByAccount(identity_->ByAccount());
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
  if (m.Params.size() < 2 || !CanRespond(m)) return;
  std::vector<std::string> words = SplitWords(m.Params[1]);
  if (words.empty() || RawCommand(m, words)) return;
  const std::optional<game::Fields> command = Triggered(std::move(words));
  if (!command) return;
  const irc::IrcPrefix empty;
  const std::optional<std::string> account = client_->AccountOf(m);
  Deliver(m, path_->Run(CommandRequest{
                 .Sender = m.Prefix ? *m.Prefix : empty,
                 .Account = account,
                 .Mapping = client_->casemapping(),
                 .Admin = Admin(m),
                 .Words = *command,
                 .NowMs = client_->NowMs(),
             }));
  // A log past its bound is copied now, after the reply went out.
  db_->CheckpointPastBound();
  last_command_ms_ = client_->NowMs();
  // The tick forgets the players gone quiet, also when no command follows,
  // and copies the log once the bot is idle.
  int64_t tick_at = std::min(budget_.NextForget(), active_.NextForget());
  if (db_->LogWaiting() > 0) tick_at = std::min(tick_at, last_command_ms_ + kCheckpointIdleMs);
  client_->TickBy(tick_at);
}

bool BixBot::RawCommand(const irc::IrcMessage& m, const std::vector<std::string>& words) {
  if (!Admin(m) || words.size() < 3 || (words[0] != "imp" && words[0] != "imps")) return false;
  if (words[0] == "imps") {
    write(words[1], {words[2], JoinFrom(words, 3)});
  } else {
    write(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
  }
  return true;
}

std::optional<game::Fields> BixBot::Triggered(std::vector<std::string> words) {
  if (words.size() >= 2 && words[0].starts_with("[")) words.erase(words.begin());
  if (words[0].starts_with("#")) {
    words[0].erase(0, 1);
  } else if (words[0] != "bix") {
    return std::nullopt;
  }
  return words;
}

void BixBot::Deliver(const irc::IrcMessage& m, const CommandOutcome& outcome) {
  using Kind = CommandOutcome::Kind;
  switch (outcome.What) {
    case Kind::Silent:
      return;
    case Kind::Ignoring:
      ++ignored_;
      write("NOTICE", {m.Prefix->Name, outcome.Text}, outcome.PlayerId);
      return;
    case Kind::Ignored:
      ++ignored_;
      return;
    case Kind::NotSaved:
      ++not_saved_;
      break;
    case Kind::Reply:
      ++answered_;
      break;
  }
  if (outcome.PlayerId != 0) active_.Saw(outcome.PlayerId, client_->NowMs());
  reply(m, outcome.Text, outcome.PlayerId,
        outcome.What == Kind::Reply ? outcome.Cut : game::ReplyCut::Text);
}

void BixBot::reply(const irc::IrcMessage& m, const std::string& text, irc::SendQueue::Owner owner,
                   game::ReplyCut cut) {
  if (m.Params.empty()) return;
  std::string dest = m.Params[0];
  // A private message names the bot's nick as the server knows it (vudo_
  // after a collision, or a nick the server forced on it), or the nick it
  // was built with.
  const bool to_bot = dest == client_->CurrentNick() || dest == nick_;
  if (to_bot && m.Prefix) dest = m.Prefix->Name;
  say(dest, text, owner, cut);
}

void BixBot::say(const std::string& dest, const std::string& msg, irc::SendQueue::Owner owner,
                 game::ReplyCut cut) {
  if (msg.empty()) return;
  irc::IrcMessage m;
  m.Command = "PRIVMSG";
  m.Params = {dest, msg};
  client_->WriteMessage(
      m, cut == game::ReplyCut::WholeEntries ? game::BixGame::WholeEntriesCut : Utf8Cut, owner);
}

void BixBot::write(const std::string& cmd, std::vector<std::string> params,
                   irc::SendQueue::Owner owner) {
  irc::IrcMessage m;
  m.Command = cmd;
  m.Params = std::move(params);
  client_->WriteMessage(m, Utf8Cut, owner);
}

}  // namespace bix
