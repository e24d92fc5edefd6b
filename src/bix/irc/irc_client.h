// The IRC client: registration, the read loop, the client's own handling of
// PING / 433 / 437 / 001 / NICK, and writing one message as one line.
//
// The client borrows its Transport; the owner keeps it alive and closes it.
// Everything runs on the thread that calls Run(), including the handler and
// every WriteMessage() the handler makes. The loop waits on the transport
// with a deadline, so while it waits for more bytes it also sends the lines
// that wait in its queue, notices a silent server and stops when asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bix/irc/account_tracker.h"
#include "bix/irc/caps.h"
#include "bix/irc/casemap.h"
#include "bix/irc/irc_message.h"
#include "bix/irc/line_fit.h"
#include "bix/irc/send_queue.h"
#include "bix/net/monotonic_clock.h"
#include "bix/net/transport.h"

namespace bix::irc {

struct IrcSettings {
  std::string Nick;
  std::string Pass;  // empty: no PASS line
  std::string User;
  std::string Realname;
  // Lines written through WriteMessage go out at once while the bucket holds
  // a token: it holds SendBurst of them and gains one every
  // SendIntervalMs. 0 ms: no pacing, every line at once.
  int SendBurst = 5;
  int SendIntervalMs = 1000;
  // Lines of players waiting beyond this many: the longest queue loses its
  // newest line (SendQueue; the console says so).
  size_t SendQueueLimit = 200;
  // After this long with nothing received the client sends a PING; when
  // nothing arrives within as long again the conversation ends with
  // "irc: server timed out". 0: never.
  int IdleSeconds = 240;
  // Registration starts with "CAP LS 302" and asks for the account
  // capabilities the server offers (caps.h), logging in with Sasl when set.
  bool NegotiateCaps = false;
  SaslSettings Sasl = {};
};

// What the client takes from the process around it. Every field may stay
// unset.
struct IrcRuntime {
  MonotonicClock* Clock = nullptr;               // nullptr: the steady clock
  std::ostream* Console = nullptr;               // short notes: dropped and discarded lines
  std::ostream* Errors = nullptr;                // the server's reasons: ERROR, refusals
  std::function<int()> StopRequested = nullptr;  // non-zero (a signal number): stop
  int WakeFd = -1;                               // readable once a stop was asked for
};

class IrcClient {
 public:
  using Handler = std::function<void(IrcClient&, const IrcMessage&)>;

  // The longest line the server may send: IRCv3 tags (8191 bytes) and a
  // message (512 bytes, CR LF included). A longer line is discarded.
  static constexpr size_t kMaxReadLine = 8191 + 512;

  // Nothing is sent until Run().
  IrcClient(Transport& conn, IrcSettings settings, Handler handler, IrcRuntime runtime = {});
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;

  void SetRuntime(IrcRuntime runtime);

  // Called from the loop with the clock's time, first when Run() enters the
  // loop, then again at the time it returns (the loop's wait is cut short
  // for it, and it is called between lines too), so it only runs while the
  // loop does: a loop that hangs calls it no more. Set before Run().
  using Tick = std::function<int64_t(int64_t now_ms)>;
  void SetTick(Tick tick);
  // Brings the tick's next call forward to `at_ms` (the client's clock) when
  // that is earlier: something the handler kept is due then.
  void TickBy(int64_t at_ms) { next_tick_ = std::min(next_tick_, at_ms); }

  // Called from the loop each time it has sent what the pacing let go (and
  // between lines read, too), so the owner can hand in lines that waited for
  // room; it may call WriteMessage. Set before Run().
  void SetSendReady(std::function<void()> ready) { send_ready_ = std::move(ready); }
  // Lines of `owner` waiting in the send queue now.
  size_t Waiting(SendQueue::Owner owner) const { return queue_.Waiting(owner); }

  // The send side's counts since the client was made: lines written to the
  // transport (registration, PONG and QUIT included), lines waiting in the
  // queue now, and lines dropped because the queue was full.
  struct SendCounts {
    uint64_t Sent = 0;
    size_t Waiting = 0;
    uint64_t Dropped = 0;
  };
  SendCounts Counts() const;

  // Writes the registration lines ("PASS :<pass>" when a password is set,
  // "NICK :<nick>", "USER <user> 0.0.0.0 0.0.0.0 :<realname>"), then reads
  // line by line: each line is parsed, gets the client's own handling (PING
  // echoed as PONG, 433/437 nick retry before 001, 001, NICK) and then goes
  // to the handler; the next line is handled only after the handler returns.
  // A last line without LF is not delivered; a line longer than
  // kMaxReadLine is skipped up to its LF.
  //
  // Returns the text of what ended the conversation: a failed read ("EOF"
  // when the peer ended the stream), a parse error (one of ParseIrcLine's
  // texts), a failed write, "irc: server timed out", or, after a stop
  // request, "irc: stopped by SIGTERM" (or SIGINT, SIGHUP, SIGQUIT) once
  // QUIT is tried. A write that fails while a stop is asked for (the
  // transport stops waiting then) ends as the stop, and the QUIT is still
  // tried; when the transport cannot take it, the console says "irc: QUIT
  // not sent: <error>". Does not close the transport.
  std::string Run();

  // Writes one message as one line that fits (FitIrcLine; `cut` chooses
  // where a long last parameter ends): a PRIVMSG or NOTICE within the budget
  // of the bot's prefix (one whose text would not keep a character is dropped
  // and the console says so), any other line within 512 bytes. Every line but
  // a PONG has its ill-formed UTF-8 replaced by U+FFFD. PONG goes out at once;
  // any other line goes out at once while the pacing allows and nothing
  // waits, else waits in `owner`'s queue (SendQueue: owners are served in
  // turn, each one's lines in order). A failed write becomes the
  // conversation's ending error (if it is the first); Run() stops after the
  // current line, and later writes are not attempted.
  void WriteMessage(const IrcMessage& m, TextCut cut = Utf8Cut,
                    SendQueue::Owner owner = SendQueue::kConnection);

  // Hands `m` to WriteMessage (the connection's own queue) once `delay_ms`
  // have passed on the client's clock, while Run() goes on; what still waits
  // when it ends is not sent.
  void WriteLater(int64_t delay_ms, const IrcMessage& m);
  // The client's clock, in milliseconds.
  int64_t NowMs() { return Now(); }

  // The nick the client currently holds (changes on 433/437 retry, 001, NICK).
  const std::string& CurrentNick() const { return current_nick_; }
  // True once "001" has been received.
  bool Registered() const { return registered_; }
  // The most bytes a line may have before its CR LF, from the prefix the
  // server shows for the bot (its own once seen, the longest before).
  size_t LineBudgetNow() const;
  size_t QueuedLines() const { return queue_.size(); }
  size_t ReadBufferCapacity() const { return buf_.capacity(); }

  // Services accounts. Known when the server acknowledged account-tag (each
  // message names its sender's account), or extended-join and account-notify
  // together (the client follows every nick's account, also while
  // account-tag is on, and serves from it once account-tag is taken back).
  // A tag "account=*" or an empty one is no account. After registration, a
  // server that names a bot mode (BOT=<mode>) gets it set on the bot:
  // "MODE <nick> +<mode>" once the MOTD has ended.
  bool AccountsKnown() const;
  // The account the sender of `m` is logged in to; nothing when none, or
  // when accounts are not known.
  std::optional<std::string> AccountOf(const IrcMessage& m) const;
  // The server's ISUPPORT CASEMAPPING (rfc1459 until it names one).
  CaseMapping casemapping() const { return casemapping_; }
  const CapNegotiation& caps() const { return caps_; }

 private:
  bool NextBufferedLine(std::string_view& line);
  bool ReadMore(std::string& err);
  void OwnHandling(const IrcMessage& m);
  void OnSupport(const IrcMessage& m);
  bool Tracking() const;  // extended-join and account-notify: the tracker follows accounts
  void AskAccounts(const std::string& channel);
  void SetBotMode();
  void NoteServerReason(const IrcMessage& m);
  void WriteRaw(std::string line);
  void WriteNow(const IrcMessage& m, TextCut cut);
  void Flush();
  void WriteDue();
  bool TakeToken();
  int64_t Now() { return clock_->NowMs(); }
  void NoteDropped(SendQueue::Owner owner);
  void Note(std::ostream* to, std::string_view text);
  std::string Stop(int sig);
  std::string EndAfterWriteError();

  Transport& conn_;
  IrcSettings settings_;
  Handler handler_;
  IrcRuntime runtime_;
  SteadyClock steady_;
  MonotonicClock* clock_ = &steady_;
  std::string current_nick_;
  bool registered_ = false;
  bool nick_retry_over_ = false;
  std::string write_error_;

  CapNegotiation caps_;
  AccountTracker accounts_;
  CaseMapping casemapping_ = CaseMapping::Rfc1459;
  bool casemapping_noted_ = false;  // an unknown one was named on the console
  bool whox_ = false;               // the server answers WHO with the fields asked for
  // The user mode that marks a bot: ISUPPORT BOT=<mode>, or B on a server
  // that has it without the token (004); set once the MOTD has ended.
  std::string bot_mode_;
  bool version_user_b_ = false;
  bool bot_mode_set_ = false;

  // The bot's own prefix as the server shows it, once seen.
  std::string own_user_, own_host_;
  bool own_user_known_ = false, own_host_known_ = false;

  // Lines handed to WriteLater, with the time each is due.
  struct Later {
    int64_t due;
    IrcMessage m;
  };
  std::vector<Later> later_;

  // Pacing: the lines waiting, tokens in the bucket and when the next one is
  // due; while the bound drops lines, how many of each owner.
  SendQueue queue_;
  int tokens_ = 0;
  int64_t refill_at_ = 0;
  std::map<SendQueue::Owner, uint64_t> dropping_;
  uint64_t lines_sent_ = 0;

  Tick tick_;
  int64_t next_tick_ = 0;
  std::function<void()> send_ready_;

  // The idle check.
  int64_t last_received_ = 0;
  int64_t ping_sent_at_ = -1;

  // Bytes read and not yet handed out: [begin_, end_) of buf_; no LF in
  // [begin_, scan_). While `discarding_`, bytes up to the next LF belong to a
  // line too long to keep.
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t scan_ = 0;
  size_t end_ = 0;
  bool discarding_ = false;
};

}  // namespace bix::irc
