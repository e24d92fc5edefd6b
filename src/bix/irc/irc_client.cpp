#include "bix/irc/irc_client.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <utility>

#include "bix/core/utf8_valid.h"

namespace bix::irc {
namespace {

// Reads ask for at least this much room (one TLS record is at most 16 KiB).
// The buffer holds the longest line kept plus one read, and never grows.
constexpr size_t kMinRead = 16 * 1024;
constexpr size_t kBufferBytes = IrcClient::kMaxReadLine + kMinRead;

constexpr std::string_view kIdlePing = "PING :bix-idle";
constexpr std::string_view kQuit = "QUIT :stopping";

void AppendClean(std::string_view s, std::string& out) {
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
}

bool IsPong(const std::string& cmd) {
  return cmd.size() == 4 && (cmd[0] | 0x20) == 'p' && (cmd[1] | 0x20) == 'o' &&
         (cmd[2] | 0x20) == 'n' && (cmd[3] | 0x20) == 'g';
}

// Numerics after which the server will not let the bot in (or throws it
// out); the journal should say why the bot ended.
bool RefusalNumeric(const std::string& cmd, bool registered) {
  if (cmd == "463" || cmd == "464" || cmd == "465" || cmd == "466") return true;
  return !registered && (cmd == "432" || cmd == "436");
}

// A JOIN refused: the channel is full (471), invite only (473), the bot is
// banned (474) or the key is wrong (475). Nothing joins again by itself.
bool CannotJoin(const std::string& cmd) {
  return cmd == "471" || cmd == "473" || cmd == "474" || cmd == "475";
}

std::string SignalName(int sig) {
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGHUP) return "SIGHUP";
  if (sig == SIGQUIT) return "SIGQUIT";
  return "signal " + std::to_string(sig);
}

}  // namespace

IrcClient::IrcClient(Transport& conn, IrcSettings settings, Handler handler, IrcRuntime runtime)
    : conn_(conn),
      settings_(std::move(settings)),
      handler_(std::move(handler)),
      current_nick_(settings_.Nick),
      caps_(
          settings_.Sasl, [this](std::string line) { WriteRaw(std::move(line)); },
          [this](std::string text) { Note(runtime_.Errors, text); },
          [this](std::string text) { Note(runtime_.Console, text); }),
      queue_(settings_.SendQueueLimit) {
  SetRuntime(std::move(runtime));
}

void IrcClient::SetTick(Tick tick) { tick_ = std::move(tick); }

IrcClient::SendCounts IrcClient::Counts() const {
  return SendCounts{.Sent = lines_sent_, .Waiting = queue_.size(), .Dropped = queue_.dropped()};
}

void IrcClient::SetRuntime(IrcRuntime runtime) {
  runtime_ = std::move(runtime);
  clock_ = runtime_.Clock != nullptr ? runtime_.Clock : &steady_;
}

std::string IrcClient::Run() {
  buf_.resize(kBufferBytes);
  buf_.shrink_to_fit();
  tokens_ = std::max(1, settings_.SendBurst);
  refill_at_ = Now();
  last_received_ = Now();

  std::string line;
  // Sent with the rest at once: a server without CAP answers nothing to it.
  if (settings_.NegotiateCaps) WriteRaw("CAP LS 302");
  if (!settings_.Pass.empty()) {
    line = "PASS :";
    AppendClean(settings_.Pass, line);
    WriteRaw(std::move(line));
  }
  // The password goes as it is; what the server shows others is UTF-8.
  line = "NICK :";
  AppendClean(ValidUtf8(current_nick_), line);
  WriteRaw(std::move(line));
  line = "USER ";
  AppendClean(ValidUtf8(settings_.User), line);
  line += " 0.0.0.0 0.0.0.0 :";
  AppendClean(ValidUtf8(settings_.Realname), line);
  WriteRaw(std::move(line));
  if (!write_error_.empty()) return write_error_;

  const int64_t idle_ms = int64_t{std::max(0, settings_.IdleSeconds)} * 1000;
  IrcMessage m;
  std::string err;
  std::string_view raw;
  next_tick_ = Now();
  for (;;) {
    if (runtime_.StopRequested) {
      if (int sig = runtime_.StopRequested()) return Stop(sig);
    }
    // Also while lines keep coming: a loop that handles a flood is alive.
    if (tick_) {
      const int64_t now = Now();
      if (now >= next_tick_) next_tick_ = std::max(now + 1, tick_(now));
    }
    WriteDue();
    Flush();
    if (send_ready_) {
      send_ready_();
      Flush();
    }
    if (!write_error_.empty()) return EndAfterWriteError();

    if (NextBufferedLine(raw)) {
      if (!ParseIrcLine(raw, m, err)) return err;
      OwnHandling(m);
      if (handler_) handler_(*this, m);
      if (!write_error_.empty()) return EndAfterWriteError();
      continue;
    }

    const int64_t now = Now();
    int64_t deadline = INT64_MAX;
    if (idle_ms > 0) {
      if (ping_sent_at_ < 0 && now - last_received_ >= idle_ms) {
        ping_sent_at_ = now;
        WriteRaw(std::string(kIdlePing));
        continue;
      }
      if (ping_sent_at_ >= 0 && now - ping_sent_at_ >= idle_ms) return "irc: server timed out";
      deadline = (ping_sent_at_ < 0 ? last_received_ : ping_sent_at_) + idle_ms;
    }
    if (!queue_.empty()) deadline = std::min(deadline, refill_at_ + settings_.SendIntervalMs);
    if (tick_) deadline = std::min(deadline, next_tick_);
    for (const Later& l : later_) deadline = std::min(deadline, l.due);
    int timeout = -1;
    if (deadline != INT64_MAX) {
      timeout = static_cast<int>(std::clamp<int64_t>(deadline - now, 0, INT_MAX));
    }
    if (conn_.WaitReadable(timeout, runtime_.WakeFd) != Transport::Wait::kReady) continue;
    if (!ReadMore(err)) return err;
  }
}

std::string IrcClient::EndAfterWriteError() {
  // A write the stop cut short (the transport stops waiting then) is the
  // stop's end, not a failure of its own.
  if (runtime_.StopRequested) {
    if (int sig = runtime_.StopRequested()) return Stop(sig);
  }
  return write_error_;
}

std::string IrcClient::Stop(int sig) {
  Flush();
  // The QUIT is tried even after a write the stop cut short: the transport
  // no longer waits, so it goes when the socket takes it, or not at all.
  std::string line(kQuit);
  line.append("\r\n");
  std::string err;
  if (conn_.Write(line, err)) {
    ++lines_sent_;
  } else {
    Note(runtime_.Console, "irc: QUIT not sent: " + (err.empty() ? "write failed" : err));
  }
  if (!queue_.empty()) {
    Note(runtime_.Console, "irc: " + std::to_string(queue_.size()) + " queued lines not sent");
    queue_.clear();
  }
  return "irc: stopped by " + SignalName(sig);
}

void IrcClient::WriteMessage(const IrcMessage& m, TextCut cut, SendQueue::Owner owner) {
  if (!write_error_.empty()) return;
  // A PONG gives the server back its own bytes; every other line the bot
  // writes is valid UTF-8, whatever a player's text held.
  const bool pong = IsPong(m.Command);
  if (!pong) {
    bool valid = IsValidUtf8(m.Command);
    for (const std::string& p : m.Params) valid = valid && IsValidUtf8(p);
    if (!valid) {
      IrcMessage mended = m;
      mended.Command = ValidUtf8(m.Command);
      for (std::string& p : mended.Params) p = ValidUtf8(p);
      WriteMessage(mended, cut, owner);
      return;
    }
  }
  if (settings_.SendIntervalMs <= 0 || pong || (queue_.empty() && TakeToken())) {
    WriteNow(m, cut);
    return;
  }
  QueuedLine waiting{m, cut};
  // A waiting line keeps no more text than could ever be sent; the exact cut
  // comes when it goes out, with the prefix known then.
  if (!waiting.Message.Params.empty()) {
    std::string& last = waiting.Message.Params.back();
    const size_t room = kMaxLineBytes - 2;
    if (last.size() > room) last.resize(std::min(room, cut(last, room)));
  }
  if (std::optional<SendQueue::Owner> lost = queue_.Push(owner, std::move(waiting))) {
    NoteDropped(*lost);
  }
}

void IrcClient::NoteDropped(SendQueue::Owner owner) {
  if (dropping_.empty()) {
    Note(runtime_.Console, "irc: send queue full (" + std::to_string(settings_.SendQueueLimit) +
                               " lines), dropping the newest lines of the longest queue: player " +
                               std::to_string(owner));
  }
  ++dropping_[owner];
}

void IrcClient::WriteLater(int64_t delay_ms, const IrcMessage& m) {
  later_.push_back(Later{Now() + std::max<int64_t>(0, delay_ms), m});
}

void IrcClient::WriteDue() {
  const int64_t now = Now();
  for (size_t i = 0; i < later_.size();) {
    if (later_[i].due > now) {
      ++i;
      continue;
    }
    IrcMessage m = std::move(later_[i].m);
    later_.erase(later_.begin() + static_cast<std::ptrdiff_t>(i));
    WriteMessage(m);
  }
}

void IrcClient::Flush() {
  while (!queue_.empty() && write_error_.empty() && TakeToken()) {
    QueuedLine q = queue_.Pop();
    WriteNow(q.Message, q.Cut);
  }
  if (queue_.Bounded() == 0 && !dropping_.empty()) {
    uint64_t total = 0;
    std::string whose;
    for (const auto& [owner, n] : dropping_) {
      total += n;
      whose += (whose.empty() ? "" : ", ") + std::string("player ") + std::to_string(owner) + ": " +
               std::to_string(n);
    }
    Note(runtime_.Console, "irc: send queue drained, " + std::to_string(total) +
                               " lines were dropped (" + whose + ")");
    dropping_.clear();
  }
}

bool IrcClient::TakeToken() {
  const int burst = std::max(1, settings_.SendBurst);
  const int64_t interval = settings_.SendIntervalMs;
  if (interval <= 0) return true;
  const int64_t now = Now();
  if (tokens_ >= burst) {
    refill_at_ = now;
  } else if (now - refill_at_ >= interval) {
    const int64_t gained = (now - refill_at_) / interval;
    tokens_ = static_cast<int>(std::min<int64_t>(burst, tokens_ + gained));
    refill_at_ = tokens_ >= burst ? now : refill_at_ + gained * interval;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

size_t IrcClient::LineBudgetNow() const {
  const size_t user =
      own_user_known_ ? own_user_.size() : std::max(settings_.User.size() + 1, kUserBound);
  const size_t host = own_host_known_ ? own_host_.size() : kHostBound;
  return LineBudget(current_nick_.size(), user, host);
}

void IrcClient::WriteNow(const IrcMessage& m, TextCut cut) {
  if (!write_error_.empty()) return;
  // Only what the server relays carries the bot's prefix in front of it.
  const bool relayed = IsRelayed(m.Command);
  const size_t budget = relayed ? LineBudgetNow() : kUnrelayedBudget;
  if (relayed && !KeepsText(m, budget)) {
    Note(runtime_.Console, "irc: dropped a " + m.Command + ": the bot's prefix (a nick of " +
                               std::to_string(current_nick_.size()) +
                               " bytes) leaves no room for its text");
    return;
  }
  std::string err;
  if (!conn_.Write(FitIrcLine(m, budget, cut), err)) {
    write_error_ = err.empty() ? "write failed" : err;
  } else {
    ++lines_sent_;
  }
}

void IrcClient::WriteRaw(std::string line) {
  if (!write_error_.empty()) return;
  // Registration and control lines are never relayed: the plain limit.
  line.resize(Utf8Cut(line, kMaxLineBytes - 2));
  line.append("\r\n");
  std::string err;
  if (!conn_.Write(line, err)) {
    write_error_ = err.empty() ? "write failed" : err;
  } else {
    ++lines_sent_;
  }
}

void IrcClient::Note(std::ostream* to, std::string_view text) {
  if (to != nullptr) *to << text << "\n" << std::flush;
}

void IrcClient::NoteServerReason(const IrcMessage& m) {
  std::string text = "irc: server: " + m.Command;
  // A numeric's first parameter is the bot's own nick.
  const size_t from = m.Command == "ERROR" ? 0 : 1;
  // The server's text may quote what anyone sent: nothing in it reaches the
  // terminal or the journal raw.
  for (size_t i = from; i < m.Params.size(); ++i) {
    text += ' ';
    text += EscapeControls(m.Params[i]);
  }
  Note(runtime_.Errors, text);
}

void IrcClient::OwnHandling(const IrcMessage& m) {
  const std::string& cmd = m.Command;
  // Any message that carries the bot's own full prefix (its JOIN echo, its
  // NICK) shows what the server puts in front of its lines.
  if (m.Prefix && !m.Prefix->User.empty() && !m.Prefix->Host.empty() &&
      m.Prefix->Name == current_nick_) {
    own_user_ = m.Prefix->User;
    own_host_ = m.Prefix->Host;
    own_user_known_ = own_host_known_ = true;
  }
  if (settings_.NegotiateCaps && CapNegotiation::Handles(cmd)) {
    const bool tagged = caps_.Acked("account-tag");
    caps_.Handle(m);
    // account-tag taken back: the tracker serves now, and learns the
    // accounts of those already in the bot's channels.
    if (tagged && !caps_.Acked("account-tag") && Tracking() && whox_) {
      for (const std::string& channel : accounts_.Channels()) AskAccounts(channel);
    }
    return;
  }
  // Followed whenever the server tells joins' and changes' accounts, so it
  // can serve at once should account-tag be taken back.
  if (Tracking()) {
    accounts_.Handle(m, current_nick_);
    // Those in a channel the bot joins were there before any JOIN of theirs.
    if (cmd == "JOIN" && whox_ && !caps_.Acked("account-tag") && m.Prefix &&
        m.Prefix->Name == current_nick_ && !m.Params.empty()) {
      AskAccounts(m.Params[0]);
    }
  }
  if (cmd == "PING") {
    IrcMessage pong = m;
    pong.Command = "PONG";
    WriteMessage(pong);
  } else if (cmd == "433" || cmd == "437") {
    if (!registered_ && !nick_retry_over_) {
      // A server that shortens the nick to its limit answers for a nick
      // other than the one tried: adding more would never end.
      if (m.Params.size() >= 3 && m.Params[1] != current_nick_) {
        nick_retry_over_ = true;
        NoteServerReason(m);
        return;
      }
      current_nick_.push_back('_');
      std::string line = "NICK :";
      AppendClean(ValidUtf8(current_nick_), line);
      WriteRaw(std::move(line));
    }
  } else if (cmd == "001") {
    if (!m.Params.empty()) current_nick_ = m.Params.front();
    registered_ = true;
  } else if (cmd == "004") {
    // <nick> <server> <version> <user modes> <channel modes>
    if (m.Params.size() >= 4) {
      version_user_b_ =
          m.Params[2].starts_with("ngircd") && m.Params[3].find('B') != std::string::npos;
    }
  } else if (cmd == "376" || cmd == "422") {
    // The end of the MOTD: every ISUPPORT line has arrived.
    SetBotMode();
  } else if (cmd == "NICK") {
    if (m.Prefix && m.Prefix->Name == current_nick_ && !m.Params.empty()) {
      current_nick_ = m.Params.front();
    }
  } else if (cmd == "005") {
    OnSupport(m);
  } else if (cmd == "396") {
    // "<nick> <host> :is now your displayed host"; some servers send user@host.
    if (m.Params.size() >= 2 && !m.Params[1].empty()) {
      const std::string& shown = m.Params[1];
      size_t at = shown.find('@');
      if (at == std::string::npos) {
        own_host_ = shown;
      } else {
        own_user_ = shown.substr(0, at);
        own_host_ = shown.substr(at + 1);
        own_user_known_ = true;
      }
      own_host_known_ = true;
    }
  } else if (cmd == "ERROR" || RefusalNumeric(cmd, registered_) || CannotJoin(cmd)) {
    NoteServerReason(m);
  }
}

void IrcClient::OnSupport(const IrcMessage& m) {
  // "<nick> TOKEN[=value] ... :are supported by this server"
  for (size_t i = 1; i + 1 < m.Params.size(); ++i) {
    const std::string& token = m.Params[i];
    if (token.starts_with("CASEMAPPING=")) {
      const std::string_view name = std::string_view(token).substr(12);
      const std::optional<CaseMapping> mapping = ParseCaseMapping(name);
      casemapping_ = mapping.value_or(CaseMapping::Rfc1459);
      if (!mapping && !casemapping_noted_) {
        casemapping_noted_ = true;
        Note(runtime_.Console, "irc: the server's CASEMAPPING=" + EscapeControls(name) +
                                   " is not known here; nicks compare as rfc1459");
      }
      accounts_.SetMapping(casemapping_);
    } else if (token.starts_with("BOT=") && token.size() > 4) {
      bot_mode_ = token.substr(4, 1);
    } else if (token == "WHOX" || token.starts_with("WHOX=")) {
      whox_ = true;
    }
  }
}

bool IrcClient::Tracking() const {
  return caps_.Acked("extended-join") && caps_.Acked("account-notify");
}

bool IrcClient::AccountsKnown() const { return caps_.Acked("account-tag") || Tracking(); }

std::optional<std::string> IrcClient::AccountOf(const IrcMessage& m) const {
  if (caps_.Acked("account-tag")) {
    auto tag = m.Tags.find("account");
    // "*" is how some servers write "no account" where others leave the tag out.
    if (tag == m.Tags.end() || tag->second.empty() || tag->second == "*") return std::nullopt;
    return tag->second;
  }
  if (!Tracking() || !m.Prefix) return std::nullopt;
  return accounts_.Of(m.Prefix->Name);
}

void IrcClient::AskAccounts(const std::string& channel) {
  WriteMessage(IrcMessage{
      {}, {}, "WHO", {channel, std::string(kWhoxFields) + "," + std::string(kWhoxToken)}});
}

void IrcClient::SetBotMode() {
  if (bot_mode_set_) return;
  std::string mode = bot_mode_;
  if (mode.empty() && version_user_b_) mode = "B";
  if (mode.empty()) return;
  bot_mode_set_ = true;
  WriteMessage(IrcMessage{{}, {}, "MODE", {current_nick_, "+" + mode}});
}

bool IrcClient::NextBufferedLine(std::string_view& line) {
  const char* base = buf_.data();
  while (scan_ < end_) {
    const void* lf = std::memchr(base + scan_, '\n', end_ - scan_);
    if (lf == nullptr) {
      scan_ = end_;
      break;
    }
    const size_t nl = static_cast<size_t>(static_cast<const char*>(lf) - base);
    const size_t start = begin_;
    begin_ = scan_ = nl + 1;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    if (nl + 1 - start > kMaxReadLine) {
      Note(runtime_.Console,
           "irc: discarded a line longer than " + std::to_string(kMaxReadLine) + " bytes");
      continue;
    }
    size_t len = nl - start;
    while (len > 0 && (base[start + len - 1] == '\r' || base[start + len - 1] == '\n')) --len;
    line = std::string_view(base + start, len);
    return true;
  }
  // No whole line buffered. A part that can no longer become a line that is
  // kept goes, and so does the rest of it as it arrives.
  if (discarding_ || end_ - begin_ >= kMaxReadLine) {
    if (!discarding_) {
      Note(runtime_.Console,
           "irc: discarded a line longer than " + std::to_string(kMaxReadLine) + " bytes");
    }
    discarding_ = true;
    begin_ = scan_ = end_ = 0;
  }
  return false;
}

bool IrcClient::ReadMore(std::string& err) {
  if (begin_ == end_) {
    begin_ = scan_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  err.clear();
  long n = conn_.Read(buf_.data() + end_, buf_.size() - end_, err);
  if (n == Transport::kNothingYet) return true;
  if (n == 0) {
    err = "EOF";
    return false;
  }
  if (n < 0) {
    if (err.empty()) err = "read failed";
    return false;
  }
  end_ += static_cast<size_t>(n);
  last_received_ = Now();
  ping_sent_at_ = -1;
  return true;
}

}  // namespace bix::irc
