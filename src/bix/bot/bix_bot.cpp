/*
 * Ties the IRC conversation to the game: a PRIVMSG is gated, parsed, checked against a flood
 * budget and queued by sender, and it runs later, when its sender's turn comes. Msg and Hold fill
 * turns_; TakeTurns empties it through RunHeld, which runs the command, learns which record it
 * played and hands the outcome to Deliver. Joins and some notices go through the same queue.
 * OnTick does the timed work and returns when it next wants to run, while code that creates
 * earlier work calls TickBy. The client drives all this through the callbacks that NewBixBot and
 * Run install.
 */
#include "bix/bot/bix_bot.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "bix/core/unicode.h"
#include "bix/core/utf8_valid.h"
#include "bix/store/console_log.h"

namespace bix {

// Members are initialized in the order the class declares them, so settings_ is filled before
// config_ binds to its Config and before nick_ and budget_ read from it. Declaring config_ ahead
// of settings_ would bind it to a member not yet built.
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
  // The claim reads the path and names out of `settings`, so it has to come before the other
  // overload takes them by move.
  auto file = store::BixDb::Claim(settings.DbPath, clock, out, settings.ConsoleLog,
                                  {settings.Irc.Nick, settings.Game.BotHost});
  if (!file) return Result<std::unique_ptr<BixBot>>::Error(file.error());
  return NewBixBot(std::move(settings), std::move(conn), std::move(*file), clock, random, out);
}

Result<std::unique_ptr<BixBot>> BixBot::NewBixBot(BotSettings settings,
                                                  std::unique_ptr<Transport> conn,
                                                  std::unique_ptr<store::ClaimedFile> file,
                                                  Clock& clock, RandomSource& random,
                                                  std::ostream& out) {
  // The constructor is private, so std::make_unique cannot reach it. The bot is only half built
  // here: an error return below destroys it with client_ still null.
  std::unique_ptr<BixBot> bot(new BixBot(std::move(settings), std::move(conn), clock, out));
  auto db = store::BixDb::Open(std::move(file), clock, bot->nick_, bot->settings_.Journal);
  if (!db) return Result<std::unique_ptr<BixBot>>::Error(db.error());
  bot->db_ = std::move(*db);
  // The order follows the references: the game needs the store and the draws, and the command path
  // needs the game, the identity and the budget. The class declares these members in an order that
  // destroys path_ before any of the parts it was given.
  bot->draws_ = std::make_unique<ReplayedDraws>(random);
  bot->game_ = std::make_unique<game::BixGame>(bot->nick_, *bot->db_, clock, *bot->draws_,
                                               bot->settings_.Game);
  bot->identity_ = std::make_unique<Identity>(*bot->db_, bot->settings_.RequireAccount);
  bot->path_ = std::make_unique<CommandPath>(*bot->db_, *bot->game_, *bot->identity_, bot->budget_,
                                             bot->draws_.get());
  for (const std::string& note : bot->identity_->NameBoundRecords()) bot->db_->log().Line(note);
  if (bot->settings_.LedgerKeepDays > 0) bot->FoldLedger();
  // Record id 0 means there is no record. BudgetKey, Learn and Deliver rely on the same convention
  // for players.
  if (bot->game_->me().ID == 0) {
    return Result<std::unique_ptr<BixBot>>::Error(
        "the bot's own record could not be read or made; the console log says why");
  }
  // The handler captures the bot's address, not the local unique_ptr. Returning `bot` moves only
  // the pointer, so the address stays valid for as long as client_, which the bot owns.
  BixBot* self = bot.get();
  bot->client_ = std::make_unique<irc::IrcClient>(
      *bot->conn_, bot->settings_.Irc,
      [self](irc::IrcClient& client, const irc::IrcMessage& m) { self->HandleIrcMsg(client, m); },
      irc::IrcRuntime{.Console = &out});
  return bot;
}

// Dropping the old notifier first means that a call with a null or disabled socket leaves service_
// empty, and every later use tests for that. The permitted channels are handed over only with
// autojoin on, since otherwise the bot does not join them by itself.
void BixBot::SetService(const ServiceHooks& hooks) {
  service_.reset();
  if (hooks.Notify == nullptr || !hooks.Notify->enabled()) return;
  service_ = std::make_unique<ServiceNotify>(
      *hooks.Notify, &out_, hooks.WatchdogMs, settings_.ServerAddress,
      settings_.AutoJoin ? config_.PermittedChannels : std::vector<std::string>{});
}

// Both callbacks must be set before client_->Run(), which returns only when the conversation is
// over; everything below it is shutdown. Commands still queued then are counted on the console and
// discarded, not played.
void BixBot::Run() {
  connection_start_ = clock_.NowUnix();
  if (service_) service_->Starting(nick_);
  client_->SetTick([this](int64_t now_ms) { return OnTick(now_ms); });
  client_->SetSendReady([this] { TakeTurns(); });
  std::string err = client_->Run();
  if (turns_.Waiting() > 0) {
    out_ << "bot: " << turns_.Waiting() << " waiting commands not run\n" << std::flush;
  }
  turns_.clear();
  in_flight_.clear();
  notices_waiting_ = 0;
  if (service_) service_->Stopping(err);
  out_ << "Error returned while running client: " << err << "\n" << std::flush;
  conn_->Close();
  if (!settings_.MetricsFile.empty()) WriteMetrics();
}

// `next` starts at the earliest moment one of the two Forget calls needs and each step below may
// only lower it. A step that has timed work but does not lower `next` would run late, at whatever
// tick another step asked for.
int64_t BixBot::OnTick(int64_t now_ms) {
  // What quiet players left behind is given back while nobody plays, too.
  int64_t next = std::min(budget_.Forget(now_ms), active_.Forget(now_ms));
  if (service_) next = std::min(next, service_->Tick(now_ms));
  // The index moves on only when nothing was erased, because erase slides the following entry into
  // slot i. A due join is only queued here, under the empty key that TurnKey never produces;
  // TakeTurns sends it.
  for (size_t i = 0; i < rejoins_.size();) {
    if (rejoins_[i].first <= now_ms) {
      turns_.PushUnbounded("", Held{.What = Held::Kind::Join, .Target = rejoins_[i].second},
                           now_ms);
      rejoins_.erase(rejoins_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      next = std::min(next, rejoins_[i].first);
      ++i;
    }
  }
  for (auto it = told_dropped_.begin(); it != told_dropped_.end();) {
    it = it->second <= now_ms ? told_dropped_.erase(it) : std::next(it);
  }
  WatchWaits(now_ms);
  if (now_ms >= next_played_sweep_) {
    // What the budget has forgotten by now, the turns forget too.
    const FloodSettings& flood = budget_.settings();
    // The products are taken in 64 bits. For example, a burst of 5 at 2,000 ms with 60 s of
    // ignoring keeps an entry for 10,000 + 60,000 = 70,000 ms after the key's last command.
    const int64_t kept =
        int64_t{flood.Burst} * flood.IntervalMs + int64_t{flood.IgnoreSeconds} * 1000;
    for (auto* played : {&played_by_key_, &played_by_host_}) {
      for (auto it = played->begin(); it != played->end();) {
        it = now_ms - it->second.AtMs > kept ? played->erase(it) : std::next(it);
      }
    }
    next_played_sweep_ = now_ms + kMetricsIntervalMs;
  }
  // Asking played_by_key_ alone is enough: Learn writes a host entry only together with a key
  // entry of the same time, so while a host entry is young enough to stay, a key entry is too.
  if (!played_by_key_.empty()) next = std::min(next, next_played_sweep_);
  // While commands wait (and once after), the console's check once a second.
  if (!turns_.empty() || slow_) next = std::min(next, now_ms + 1000);
  // The wait counts from the end of the last command. If that was at 10,000 ms, a tick at 10,100
  // only asks to be called at 10,250, and the tick at 10,250 does the checkpoint. A command in
  // between moves the moment back.
  if (db_->LogWaiting() > 0) {
    const int64_t idle_at = last_command_ms_ + kCheckpointIdleMs;
    if (now_ms >= idle_at) {
      db_->CheckpointIdle();
    } else {
      next = std::min(next, idle_at);
    }
  }
  if (!settings_.MetricsFile.empty()) {
    // next_metrics_ starts at 0, so the first tick writes the file at once and later ones keep the
    // interval.
    if (now_ms >= next_metrics_) {
      WriteMetrics();
      next_metrics_ = now_ms + kMetricsIntervalMs;
    }
    next = std::min(next, next_metrics_);
  }
  if (settings_.LedgerKeepDays > 0) {
    // NewBixBot has folded once already, so the first tick only sets the date: a first tick at
    // 1,000 ms gives 86,401,000 ms.
    if (next_fold_ < 0) next_fold_ = now_ms + kLedgerFoldIntervalMs;  // folded at the start
    if (now_ms >= next_fold_) {
      FoldLedger();
      next_fold_ = now_ms + kLedgerFoldIntervalMs;
    }
    next = std::min(next, next_fold_);
  }
  return next;
}

namespace {

// An empty queue gives 0. So does an arrival stamped later than now_ms, which would otherwise come
// out as a negative wait.
template <class T>
int64_t LongestWait(const Turns<T>& turns, int64_t now_ms) {
  const std::optional<int64_t> oldest = turns.OldestArrival();
  return oldest ? std::max<int64_t>(0, now_ms - *oldest) : 0;
}

}  // namespace

// The cutoff is in Unix seconds from clock_, unlike the tick's milliseconds. Keeping 30 days gives
// 30 * 86400 = 2,592,000 s before now. Called with LedgerKeepDays above 0 only; at 0 the cutoff
// would be this very moment.
void BixBot::FoldLedger() {
  const int64_t keep = static_cast<int64_t>(settings_.LedgerKeepDays) * 86400;
  Result<int64_t> folded = db_->FoldLedger(clock_.NowUnix() - keep);
  if (folded && *folded > 0) {
    out_ << "Ledger: " << *folded << " rows older than " << settings_.LedgerKeepDays
         << " days folded into opening rows\n"
         << std::flush;
  }
}

// The line counts come from one call, so sent, waiting and dropped belong to the same moment. For
// PlayersActive the comma operator makes Forget run before Count; a player last seen at 100,000 ms
// is counted up to 399,999 and gone at 400,000.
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
      .CommandsWaiting = turns_.Waiting(),
      .LongestWaitMs = LongestWait(turns_, client_->NowMs()),
      .CommandsDropped = commands_dropped_,
      .ConnectionStartUnix = connection_start_,
  };
}

void BixBot::WriteMetrics() {
  std::string err;
  if (ReplaceMetricsFile(settings_.MetricsFile, MetricsText(Metrics()), err)) {
    // Clearing the text after a success lets the same failure be printed again if it returns
    // later.
    metrics_error_.clear();
  } else if (err != metrics_error_) {
    // Once per kind of failure, not every few seconds.
    metrics_error_ = err;
    out_ << err << "\n" << std::flush;
  }
}

// The service hears of each message before the bot acts on it. 001 is handled in two places: the
// identity rule is settled first, then the chain at the end queues the joins, so neither test can
// be folded into the other.
void BixBot::HandleIrcMsg(irc::IrcClient& client, const irc::IrcMessage& m) {
  if (service_) service_->OnMessage(m, client.CurrentNick());
  if (m.Command == "001") {
    // Once per connection: the console says how players are told apart.
    out_ << identity_->Use(client.AccountsKnown()) << "\n" << std::flush;
    // The game has to follow the rule that Identity just chose, or the two would tell players
    // apart differently.
    game_->SetPlayersKnownByAccount(identity_->ByAccount());
  }
  // 376 ends the MOTD and 422 says there is none, so a connection brings one or the other.
  if ((m.Command == "376" || m.Command == "422") && identity_->ByAccount()) {
    // The MOTD's end: the server has named its case mapping by now.
    for (const std::string& note : identity_->FoldTogether(client.casemapping())) {
      out_ << note << "\n" << std::flush;
    }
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
    // restart, so nobody has to ask it. The joins take their turn with the
    // players, behind the administrator's lines.
    const int64_t now = client.NowMs();
    for (const std::string& channel : config_.PermittedChannels) {
      turns_.PushUnbounded("", Held{.What = Held::Kind::Join, .Target = channel}, now);
    }
  }
}

// What is remembered is the planned time of the join, not the time of the kick. After a kick at 0
// the join is due at 30,000. A kick at 50,000 would plan 80,000, only 50,000 later, and is
// refused; one at 60,000 plans 90,000 and is accepted. A refusal leaves the remembered time as it
// was.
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
  rejoins_.emplace_back(join_at, channel);
  // Only OnTick reads rejoins_, and the time it last returned may lie after join_at, so the client
  // has to be told of the earlier moment.
  client_->TickBy(join_at);
}

bool BixBot::Admin(const irc::IrcMessage& m) const {
  return m.Prefix && m.Prefix->Host == settings_.AdminHost;
}

// Entries match byte for byte: "#Bix" is not "#bix", and an empty list allows nothing.
bool BixBot::Allowed(const std::string& s, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == s) return true;
  }
  return false;
}

// The order decides: the administrator passes before the ignored hosts and the channel list are
// looked at, and so may also write in private. For others the target must be on the list, which a
// private message, addressed to the bot's nick, normally fails.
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
    // Blanks at the end of the text leave start equal to i, and this test keeps them from adding
    // an empty word: "  #top  5 " gives "#top" and "5".
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

// Each run of blanks in the original text comes back as a single one. With `from` at or past the
// end the result is empty, as for an "imps" line of three words.
std::string JoinFrom(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Steps are ordered by what they consume: RawCommand must see the words before Triggered takes
// them by move, and TurnKey must read the account before it moves into the Held. An unset verdict
// means "not counted" and passes just as Run does; that covers the administrator, unknown commands
// and a budget that is off.
void BixBot::Msg(const irc::IrcMessage& m) {
  // A PRIVMSG without a target and a text carries nothing to answer; one
  // the server marks as another bot's is no command (two bots never answer
  // each other without end).
  if (m.Params.size() < 2 || m.Tags.contains("bot") || m.Tags.contains("inspircd.org/bot") ||
      !CanRespond(m)) {
    return;
  }
  std::vector<std::string> words = SplitWords(m.Params[1]);
  if (words.empty() || RawCommand(m, words)) return;
  std::optional<game::Fields> command = Triggered(std::move(words));
  if (!command) return;
  // The budget counts it as it comes; then it waits for its turn, and the
  // reader goes on to the next line.
  std::optional<std::string> account = client_->AccountOf(m);
  const std::string key = TurnKey(m, account);
  const bool admin = Admin(m);
  std::optional<FloodBudget::Verdict> verdict;
  if (!admin) verdict = CountComing(key, m, *command);
  if (verdict && *verdict != FloodBudget::Verdict::Run) {
    // An ignored sender's command never waits; they hear it once, in their
    // turn.
    ++ignored_;
    if (*verdict == FloodBudget::Verdict::Ignore && m.Prefix && !m.Prefix->Name.empty()) {
      turns_.PushUnbounded(key,
                           Held{.What = Held::Kind::Notice,
                                .Target = m.Prefix->Name,
                                .Words = {IgnoringText(budget_.settings().IgnoreSeconds)}},
                           client_->NowMs());
      TakeTurns();
    }
    // Refusing leaves the budget something to forget later, and no RunHeld follows here to ask for
    // that tick.
    client_->TickBy(budget_.NextForget());
    return;
  }
  Hold(key, Held{
                .Sender = m.Prefix ? *m.Prefix : irc::IrcPrefix{},
                .Account = std::move(account),
                .Target = m.Params[0],
                .Words = std::move(*command),
                .Admin = admin,
                .Counted = verdict.has_value(),
            });
  // Its turn may be now.
  TakeTurns();
}

// The prefix letter keeps accounts and nicks apart, so a user with the nick "ann" never shares a
// queue with the account "ann" ("n ann some.host" against "a ann"). Folding gives "Ann" and "ann"
// one queue where the server treats them as one. Messages without a prefix all share "n ".
std::string BixBot::TurnKey(const irc::IrcMessage& m,
                            const std::optional<std::string>& account) const {
  // Neither form can be the joins' empty key.
  if (account) return "a " + irc::CaseFold(client_->casemapping(), *account);
  if (!m.Prefix) return "n ";
  return "n " + irc::CaseFold(client_->casemapping(), m.Prefix->Name) + " " + m.Prefix->Host;
}

// words[0] exists because Triggered never returns an empty list, though it may be an empty string
// after a lone "#". It is lower-cased for the lookup only; the queued words keep their case.
std::optional<FloodBudget::Verdict> BixBot::CountComing(const std::string& key,
                                                        const irc::IrcMessage& m,
                                                        const game::Fields& words) {
  // Texts the game does not know are not counted.
  if (!budget_.On() || game::BixGame::FindCommand(LowerCase(words[0])) == nullptr) {
    return std::nullopt;
  }
  return budget_.Take(BudgetKey(key, m.Prefix ? *m.Prefix : irc::IrcPrefix{}), client_->NowMs());
}

// The result holds either a record or a nick-and-host key. Learn never stores record 0, so Record
// == 0 in the result reliably marks a sender not yet tied to a record.
FloodKey BixBot::BudgetKey(const std::string& key, const irc::IrcPrefix& sender) const {
  auto played = played_by_key_.find(key);
  if (played != played_by_key_.end()) return FloodKey{played->second.Record, {}};
  if (!identity_->ByAccount()) {
    // By nick or host, a new nick from the host plays the host's record.
    played = played_by_host_.find(sender.Host);
    if (played != played_by_host_.end()) return FloodKey{played->second.Record, {}};
  }
  return FloodKey{0, identity_->NewcomerKey(sender, client_->casemapping())};
}

// A newcomer's first command is counted under nick and host. Once it has run and turned out to
// play record 42, say, Adopt carries that count over to 42, and the next command is counted there
// directly.
void BixBot::Learn(const std::string& key, const irc::IrcPrefix& sender, uint64_t record) {
  if (record == 0 || !budget_.On()) return;
  const int64_t now = client_->NowMs();
  // What the budget counted before the record was known becomes the record's.
  if (!played_by_key_.contains(key)) {
    // BudgetKey has to be asked before the maps below are written; afterwards it would find the
    // new record and nothing would be adopted.
    const FloodKey before = BudgetKey(key, sender);
    if (before.Record == 0) budget_.Adopt(before.NickHost, record);
  }
  // Written on each command, also for a known key, because the sweep in OnTick goes by this time.
  played_by_key_[key] = Played{record, now};
  if (!identity_->ByAccount()) played_by_host_[sender.Host] = Played{record, now};
}

// The test for an empty queue must come before Push, which ends that state. What Push hands back
// need not be the command just held: the longest queue loses its newest, and that may be another
// player's.
void BixBot::Hold(const std::string& key, Held held) {
  const int64_t now = client_->NowMs();
  // The tick watches the waits while anything waits.
  if (turns_.empty()) client_->TickBy(now + 1000);
  if (std::optional<Turns<Held>::Dropped> dropped = turns_.Push(key, std::move(held), now)) {
    NoteDropped(std::move(*dropped));
  }
}

// An empty dropping_ marks the start of a spell of dropping, which gets one console line;
// TakeTurns closes the spell with a summary once nothing waits.
void BixBot::NoteDropped(Turns<Held>::Dropped dropped) {
  ++commands_dropped_;
  if (dropping_.empty()) {
    out_ << "bot: too many commands waiting (" << kTurnLimits.PerKey << " of one player, "
         << kTurnLimits.Total
         << " in all), dropping the newest of the longest queue: " << EscapeControls(dropped.Key)
         << "\n"
         << std::flush;
  }
  // A few keys named, the rest counted: a flood of fresh nicks keeps nothing.
  auto named = dropping_.find(dropped.Key);
  if (named != dropping_.end()) {
    ++named->second;
  } else if (dropping_.size() < kDropsNamed) {
    dropping_.emplace(dropped.Key, 1);
  } else {
    // This counts drops, not keys: with ten keys named, three drops of an eleventh add 3.
    ++dropped_unnamed_;
  }
  // Told once per budget window, as a line of their own turn.
  const std::string& nick = dropped.What.Sender.Name;
  if (nick.empty()) return;
  const int64_t now = client_->NowMs();
  const FloodSettings& flood = budget_.settings();
  const int64_t window =
      budget_.On() ? int64_t{flood.Burst} * flood.IntervalMs : int64_t{kDropNoticeMs};
  // So many senders told at once are a flood of their own: the rest hear of
  // a later drop.
  if (notices_waiting_ >= kNoticesWaiting) return;
  // An entry may outlive its time until the next tick sweeps it, so finding one is not enough to
  // stay quiet. With a window of 10,000 ms, a drop at 1,000 sets 11,000; a drop at 5,000 is passed
  // over and one at 11,000 goes on.
  auto [told, fresh] = told_dropped_.try_emplace(dropped.Key, now + window);
  if (!fresh && told->second > now) return;
  told->second = now + window;
  ++notices_waiting_;
  turns_.PushUnbounded(
      dropped.Key, Held{.What = Held::Kind::Notice, .Target = nick, .Words = {kDroppedText}}, now);
}

// Keys whose reply has left the send queue are released first, or their next command would be
// skipped and the limit below would stay used up.
void BixBot::TakeTurns() {
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    it = client_->Waiting(it->second) == 0 ? in_flight_.erase(it) : std::next(it);
  }
  while (in_flight_.size() < kRepliesAhead) {
    std::optional<Turns<Held>::Taken> turn =
        turns_.Next([this](const std::string& key) { return in_flight_.contains(key); });
    if (!turn) break;
    // A fresh owner for each turn lets Waiting(owner) speak of this turn's lines alone. If none
    // wait after RunHeld, as with a silent outcome, the key is not parked and the loop takes the
    // next turn at once; otherwise it stops at kRepliesAhead until a later call.
    const irc::SendQueue::Owner owner = next_owner_++;
    RunHeld(turn->Key, std::move(turn->What), owner);
    if (client_->Waiting(owner) > 0) in_flight_.emplace(std::move(turn->Key), owner);
  }
  if (turns_.Waiting() == 0 && !dropping_.empty()) {
    // With 3 unnamed drops and two keys at 4 and 2, the line reports 9 and names the two. Clearing
    // both counters lets the next drop start a new spell.
    uint64_t total = dropped_unnamed_;
    std::string whose;
    for (const auto& [key, n] : dropping_) {
      total += n;
      whose += (whose.empty() ? "" : ", ") + EscapeControls(key) + ": " + std::to_string(n);
    }
    if (dropped_unnamed_ > 0) whose += ", others: " + std::to_string(dropped_unnamed_);
    out_ << "bot: no command waits, " << total << " were dropped (" << whose << ")\n" << std::flush;
    dropping_.clear();
    dropped_unnamed_ = 0;
  }
}

void BixBot::RunHeld(const std::string& key, Held held, irc::SendQueue::Owner owner) {
  switch (held.What) {
    case Held::Kind::Join:
      write("JOIN", {held.Target}, owner);
      return;
    case Held::Kind::Notice:
      --notices_waiting_;
      write("NOTICE", {held.Target, held.Words.front()}, owner);
      return;
    case Held::Kind::Command:
      break;
  }
  // Deliver and reply need only the sender and the target, so a message with just these is rebuilt
  // from what was held. Prefix is set in every case, which Deliver's Ignoring branch relies on.
  irc::IrcMessage m;
  m.Command = "PRIVMSG";
  m.Prefix = held.Sender;
  m.Params = {std::move(held.Target)};
  const CommandOutcome outcome = path_->Run(CommandRequest{
      .Sender = held.Sender,
      .Account = held.Account,
      .Mapping = client_->casemapping(),
      .Admin = held.Admin,
      .Counted = held.Counted,
      .Words = held.Words,
      .NowMs = client_->NowMs(),
  });
  Learn(key, held.Sender, outcome.PlayerId);
  Deliver(m, outcome, owner);
  // A log past its bound is copied now, after the reply went out.
  db_->CheckpointPastBound();
  // Taken after the run and the checkpoint, so the idle time does not include the command's own
  // work.
  last_command_ms_ = client_->NowMs();
  // The tick forgets the players gone quiet, also when no command follows,
  // and copies the log once the bot is idle.
  int64_t tick_at = std::min(budget_.NextForget(), active_.NextForget());
  if (db_->LogWaiting() > 0) tick_at = std::min(tick_at, last_command_ms_ + kCheckpointIdleMs);
  client_->TickBy(tick_at);
}

// Only the two changes of state print. A wait of exactly 10,000 ms is not yet slow; 10,001 is. If
// later ticks see 12,500 and 31,900, the closing line says 31 s, because the division drops the
// rest. slow_ also keeps OnTick's one-second check going until that line is out.
void BixBot::WatchWaits(int64_t now_ms) {
  const int64_t longest = LongestWait(turns_, now_ms);
  if (longest > kSlowTurnMs) {
    slow_longest_ms_ = std::max(slow_longest_ms_, longest);
    if (slow_) return;
    slow_ = true;
    out_ << "bot: players wait for their turn: " << turns_.Waiting() << " commands of "
         << turns_.KeysWaiting() << " players, the longest for " << longest / 1000 << " s\n"
         << std::flush;
  } else if (slow_) {
    slow_ = false;
    out_ << "bot: players no longer wait over " << kSlowTurnMs / 1000 << " s (the longest waited "
         << slow_longest_ms_ / 1000 << " s)\n"
         << std::flush;
    slow_longest_ms_ = 0;
  }
}

// "imp MODE #bix +o ann" sends each word after the command as its own parameter, while "imps
// PRIVMSG #bix hello all" joins the rest into one, "hello all". These lines bypass the turns and
// go out in the connection's own queue. False sends the message on to Triggered.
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
  // A leading tag is dropped only when a word follows it, so words[0] below still exists: "[web]
  // #top 5" becomes "top", "5". The caller must pass at least one word.
  if (words.size() >= 2 && words[0].starts_with("[")) words.erase(words.begin());
  if (words[0].starts_with("#")) {
    words[0].erase(0, 1);
  } else if (words[0] != "bix") {
    // "#" is stripped from the command, but a leading "bix" stays as words[0]; it is matched in
    // lower case only.
    return std::nullopt;
  }
  return words;
}

void BixBot::Deliver(const irc::IrcMessage& m, const CommandOutcome& outcome,
                     irc::SendQueue::Owner owner) {
  using Kind = CommandOutcome::Kind;
  switch (outcome.What) {
    case Kind::Silent:
      return;
    case Kind::Ignoring:
      ++ignored_;
      write("NOTICE", {m.Prefix->Name, outcome.Text}, owner);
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
  // Reached for replies and for results that could not be saved alike; the other outcomes have
  // returned above, so they do not make a player active.
  if (outcome.PlayerId != 0) active_.Saw(outcome.PlayerId, client_->NowMs());
  reply(m, outcome.Text, owner, outcome.What == Kind::Reply ? outcome.Cut : game::ReplyCut::Text);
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
  // An empty reply queues no line, so TakeTurns sees nothing waiting and moves straight on.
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
