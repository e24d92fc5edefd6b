// BixBot: the bot object. Owns the IRC client, the connection, the store and
// the game for the life of the process; holds the gate's lists (BixConfig)
// and routes every accepted PRIVMSG to the game.
//
// Single-threaded: Run() reads lines and calls HandleIrcMsg on the calling
// thread; the gate, the store and the game run there too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bix/bot/active_players.h"
#include "bix/bot/command_path.h"
#include "bix/bot/flood_budget.h"
#include "bix/bot/identity.h"
#include "bix/bot/metrics_file.h"
#include "bix/bot/service_notify.h"
#include "bix/bot/settings.h"
#include "bix/bot/turns.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/core/result.h"
#include "bix/game/bix_game.h"
#include "bix/irc/irc_client.h"
#include "bix/net/notify_socket.h"
#include "bix/net/transport.h"
#include "bix/store/bix_db.h"

namespace bix {

// What the service manager handed the process; everything may stay unset.
struct ServiceHooks {
  NotifySocket* Notify = nullptr;  // must outlive the bot; nullptr: nothing is told
  int64_t WatchdogMs = 0;          // the watchdog interval; 0: no pings
};

class BixBot final {
 public:
  // How often the metrics file is replaced while the loop runs.
  static constexpr int64_t kMetricsIntervalMs = 5000;
  // With BIX_LEDGER_KEEP_DAYS the ledger's old rows are folded at the start
  // and then this often while the loop runs.
  static constexpr int64_t kLedgerFoldIntervalMs = 86'400'000;
  // The metrics count a player as active this long after their last command.
  static constexpr int64_t kActiveWindowMs = 300'000;
  // With WAL: what waits in the log goes into the file once no command has
  // come for this long (BixDb::CheckpointIdle).
  static constexpr int64_t kCheckpointIdleMs = 250;

  // Opens the store (migrating it) and builds the game and the IRC client.
  // Nothing is sent yet. Fails with the store's error text when the store
  // cannot be opened (the open-failure event is already on `out`) or the
  // bot's own record cannot be read or made. `out` gets the diagnostics and
  // the console log; `clock` and `random` must outlive the bot.
  static Result<std::unique_ptr<BixBot>> NewBixBot(BotSettings settings,
                                                   std::unique_ptr<Transport> conn, Clock& clock,
                                                   RandomSource& random, std::ostream& out);
  // The same on a file claimed before (BixDb::Claim with `out` as its log).
  static Result<std::unique_ptr<BixBot>> NewBixBot(BotSettings settings,
                                                   std::unique_ptr<Transport> conn,
                                                   std::unique_ptr<store::ClaimedFile> file,
                                                   Clock& clock, RandomSource& random,
                                                   std::ostream& out);
  ~BixBot();

  // Tells the service manager how the bot is (ServiceNotify). Before Run().
  void SetService(const ServiceHooks& hooks);

  // Runs the conversation until it ends, prints "Error returned while
  // running client: <error>" and closes the connection. With a metrics file
  // set, the file is written when the loop starts, every
  // kMetricsIntervalMs while it runs, and once more at the end.
  void Run();

  // The counts as the metrics file shows them now.
  BotMetrics Metrics() const;

  void HandleIrcMsg(irc::IrcClient& client, const irc::IrcMessage& m);

  // With autojoin on, a KICK of the bot from a permitted channel is followed
  // by one JOIN after kRejoinDelayMs, and JOINs of one channel by itself come
  // at least kRejoinSpacingMs apart; a refused JOIN (474, banned) is only
  // reported by the client.
  static constexpr int64_t kRejoinDelayMs = 30'000;
  static constexpr int64_t kRejoinSpacingMs = 60'000;

  // Commands wait for their turn (Turns): at most this many of one player,
  // and of all players together.
  static constexpr TurnLimits kTurnLimits{.PerKey = 5, .Total = 1000};
  // A player's next command runs once their previous reply has left, and
  // only while fewer than this many replies wait to be sent: a command runs
  // at most a line before its reply goes, and a player who comes waits for
  // one round of those waiting and this many lines.
  static constexpr size_t kRepliesAhead = 1;
  // The console says when players wait longer than this.
  static constexpr int64_t kSlowTurnMs = 10'000;
  // The text a player hears when one of their commands was dropped before
  // it ran; once per budget window (FloodSettings: Burst x IntervalMs, or
  // kDropNoticeMs without a budget).
  static constexpr const char* kDroppedText =
      "bix, too many commands waiting: your newest was dropped and not played";
  static constexpr int64_t kDropNoticeMs = 30'000;
  // At most this many of those notices wait at once.
  static constexpr size_t kNoticesWaiting = 100;

  // The gate and routing.
  bool Admin(const irc::IrcMessage& m) const;
  static bool Allowed(const std::string& s, const std::vector<std::string>& list);
  bool CanRespond(const irc::IrcMessage& m) const;
  void Msg(const irc::IrcMessage& m);

  const std::string& Nick() const { return nick_; }
  // Sends the game's reply to `m`: to the channel it came in, or to the
  // sender's nick when it was sent to the bot's nick (the one the client
  // holds now, or the configured one).
  void reply(const irc::IrcMessage& m, const std::string& text, irc::SendQueue::Owner owner,
             game::ReplyCut cut);

  // Each line waits in the queue of `owner`: the player whose command it
  // answers (the client serves the players in turn), or the connection's own
  // (SendQueue::kConnection). A reply too long for one line is cut by `cut`.
  void say(const std::string& dest, const std::string& msg, irc::SendQueue::Owner owner,
           game::ReplyCut cut = game::ReplyCut::Text);
  void write(const std::string& cmd, std::vector<std::string> params,
             irc::SendQueue::Owner owner = irc::SendQueue::kConnection);

  // The text a player hears once when the budget starts ignoring them.
  static std::string IgnoringText(int seconds) { return CommandPath::IgnoringText(seconds); }

  irc::IrcClient& client() { return *client_; }
  store::BixDb& Db() { return *db_; }
  game::BixGame& game() { return *game_; }

 private:
  BixBot(BotSettings settings, std::unique_ptr<Transport> conn, Clock& clock, std::ostream& out);
  int64_t OnTick(int64_t now_ms);
  void WriteMetrics();
  // Folds the ledger's rows older than BIX_LEDGER_KEEP_DAYS (one console
  // line when any were folded, or when it failed).
  void FoldLedger();
  // The steps of Msg: the administrator's raw lines (true when the message
  // was one), the trigger (the command's words, nothing when the message is
  // none), and the delivery of the command's outcome.
  bool RawCommand(const irc::IrcMessage& m, const std::vector<std::string>& words);
  static std::optional<game::Fields> Triggered(std::vector<std::string> words);
  void Deliver(const irc::IrcMessage& m, const CommandOutcome& outcome,
               irc::SendQueue::Owner owner);

  // What a command keeps while it waits for its turn: the sender, where it
  // was sent and its words; a notice or a join keeps its target and text.
  struct Held {
    enum class Kind : uint8_t { Command, Notice, Join };
    Kind What = Kind::Command;
    irc::IrcPrefix Sender = {};
    std::optional<std::string> Account = {};
    std::string Target = {};
    game::Fields Words = {};  // a notice: its text alone
    bool Admin = false;
    bool Counted = false;  // by the budget, when it came
  };
  // Whose turn a message takes: the sender's services account when the
  // server tells it, else the nick (as the server folds it) and host.
  std::string TurnKey(const irc::IrcMessage& m, const std::optional<std::string>& account) const;
  // The budget's verdict on a command as it comes (nothing: not counted),
  // and whom it counts: the record the sender's turn played last, else their
  // nick and host as the identity rule has them for a sender without one.
  std::optional<FloodBudget::Verdict> CountComing(const std::string& key, const irc::IrcMessage& m,
                                                  const game::Fields& words);
  FloodKey BudgetKey(const std::string& key, const irc::IrcPrefix& sender) const;
  void Learn(const std::string& key, const irc::IrcPrefix& sender, uint64_t record);
  void Hold(const std::string& key, Held held);
  void NoteDropped(Turns<Held>::Dropped dropped);
  // Runs the commands whose turn has come (the client's SendReady).
  void TakeTurns();
  void RunHeld(const std::string& key, Held held, irc::SendQueue::Owner owner);
  void WatchWaits(int64_t now_ms);

  BotSettings settings_;
  std::unique_ptr<Transport> conn_;
  std::ostream& out_;
  const BixConfig& config_;
  std::string nick_;
  std::unique_ptr<ReplayedDraws> draws_;  // the game's draws, kept for a command run again
  std::unique_ptr<store::BixDb> db_;
  std::unique_ptr<game::BixGame> game_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<irc::IrcClient> client_;
  void Kicked(const irc::IrcMessage& m);
  // When the last JOIN after a KICK went out (or goes out) for each channel.
  std::map<std::string, int64_t> rejoined_at_;
  // JOINs after a KICK not due yet: when, and the channel.
  std::vector<std::pair<int64_t, std::string>> rejoins_;

  // The commands waiting for their turn; the keys whose reply waits in the
  // send queue, under the owner it was written with; the next owner.
  Turns<Held> turns_{kTurnLimits};
  std::unordered_map<std::string, irc::SendQueue::Owner> in_flight_;
  irc::SendQueue::Owner next_owner_ = 1;
  // Who heard of a dropped command, until when they are not told again;
  // while dropping goes on, how many of whose (the console's count).
  std::unordered_map<std::string, int64_t> told_dropped_;
  size_t notices_waiting_ = 0;
  // The record each turn's key (and, by nick or host, each host) played last,
  // and when: the budget counts a command under it as it comes. Forgotten
  // once the budget would have forgotten the record.
  struct Played {
    uint64_t Record = 0;
    int64_t AtMs = 0;
  };
  std::unordered_map<std::string, Played> played_by_key_;
  std::unordered_map<std::string, Played> played_by_host_;
  int64_t next_played_sweep_ = 0;
  std::map<std::string, uint64_t> dropping_;  // at most kDropsNamed keys
  uint64_t dropped_unnamed_ = 0;              // of the keys beyond them
  static constexpr size_t kDropsNamed = 10;
  uint64_t commands_dropped_ = 0;
  // While players wait longer than kSlowTurnMs: the longest wait seen.
  bool slow_ = false;
  int64_t slow_longest_ms_ = 0;
  FloodBudget budget_;
  std::unique_ptr<CommandPath> path_;

  Clock& clock_;
  std::unique_ptr<ServiceNotify> service_;
  // Commands by outcome. `ignored_` counts commands the sender's budget did
  // not allow (the one that started the ignoring included).
  uint64_t answered_ = 0;
  uint64_t not_saved_ = 0;
  uint64_t ignored_ = 0;
  // Forgetting the players whose window has passed changes no count, so the
  // metrics may do it when they read.
  mutable ActivePlayers active_{kActiveWindowMs};
  int64_t connection_start_ = 0;
  int64_t next_metrics_ = 0;
  int64_t next_fold_ = -1;       // the tick's next fold; -1 until the first tick
  int64_t last_command_ms_ = 0;  // when the last command ended, for the idle checkpoint
  std::string metrics_error_;    // the last failure said on the console
};

}  // namespace bix
