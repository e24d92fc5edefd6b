/*
 * Follows the IRC conversation and tells the service manager about it: status text, readiness,
 * watchdog pings and the end. OnMessage updates three channel lists (awaited, joined and refused)
 * from the server's messages, and StatusLine turns the last two into text. Readiness is announced
 * once, when registration is done and no awaited channel is left open. Everything goes out through
 * Send, so a failing socket is reported in one place.
 */
#include "bix/bot/service_notify.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace bix {
namespace {

// IRC's case mapping (rfc1459): A-Z and []\~ fold to a-z and {}|^.
char Fold(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  switch (c) {
    case '[':
      return '{';
    case ']':
      return '}';
    case '\\':
      return '|';
    case '~':
      return '^';
    default:
      return c;
  }
}

// The size check must come first, because std::equal reads as many characters from `b` as `a` has.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Fold(x) == Fold(y); });
}

// Removes the name from `list`; true when it was there.
bool Take(std::vector<std::string>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const std::string& s) { return SameName(s, name); });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Empty pieces are skipped, so "#a,,#b" gives "#a" and "#b". The views point into `s`, which must
// outlive them.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Matches exactly three characters from 400 to 599, the IRC range for error replies.
bool ErrorNumeric(const std::string& cmd) {
  return cmd.size() == 3 && (cmd[0] == '4' || cmd[0] == '5') && cmd[1] >= '0' && cmd[1] <= '9' &&
         cmd[2] >= '0' && cmd[2] <= '9';
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

}  // namespace

ServiceNotify::ServiceNotify(NotifySocket& socket, std::ostream* console, int64_t watchdog_ms,
                             std::string server, std::vector<std::string> awaited)
    : socket_(socket),
      console_(console),
      watchdog_ms_(watchdog_ms),
      server_(std::move(server)),
      awaited_(std::move(awaited)) {}

void ServiceNotify::Send(const std::string& message) {
  std::string err;
  // Only the first failure reaches the console; later sends are still tried, but their failures
  // stay quiet.
  if (!socket_.Send(message, err) && !send_failed_) {
    send_failed_ = true;
    if (console_ != nullptr) *console_ << "service: " << err << "\n" << std::flush;
  }
}

void ServiceNotify::Starting(std::string_view nick) {
  nick_ = nick;
  Send("STATUS=registering with " + server_ + " as " + nick_);
}

// With one channel joined and one refused this reads like "bix on irc.example in #a; not in #b".
std::string ServiceNotify::StatusLine() const {
  std::string out = nick_ + " on " + server_;
  out += joined_.empty() ? ", in no channel" : " in " + Join(joined_);
  if (!refused_.empty()) out += "; not in " + Join(refused_);
  return out;
}

// Either outcome takes the channel off the awaited list, so a refused JOIN cannot hold up
// readiness. A later successful JOIN clears the refusal, and a channel already listed as joined is
// not added twice.
void ServiceNotify::Settle(std::string_view channel, bool joined) {
  const bool awaited = Take(awaited_, channel);
  if (joined) {
    Take(refused_, channel);
    if (std::none_of(joined_.begin(), joined_.end(),
                     [&](const std::string& s) { return SameName(s, channel); })) {
      joined_.emplace_back(channel);
    }
  } else if (awaited) {
    refused_.emplace_back(channel);
  }
}

void ServiceNotify::OnMessage(const irc::IrcMessage& m, std::string_view own_nick) {
  const std::string& cmd = m.Command;
  const bool telling = cmd == "001" || cmd == "JOIN" || cmd == "PART" || cmd == "KICK" ||
                       cmd == "NICK" || ErrorNumeric(cmd);
  if (!telling) return;
  // Taken before the lists change, so the end of the method can tell whether the visible status
  // moved.
  const std::string before = StatusLine();
  const bool mine = m.Prefix && SameName(m.Prefix->Name, own_nick);
  if (m.Command == "001") {
    registered_ = true;
    nick_ = own_nick;
  } else if (m.Command == "JOIN" && mine && !m.Params.empty()) {
    for (std::string_view c : SplitCommas(m.Params[0])) Settle(c, true);
  } else if (m.Command == "PART" && mine && !m.Params.empty()) {
    // Leaving a channel does not put it on the refused list; it simply drops out of the status.
    for (std::string_view c : SplitCommas(m.Params[0])) Take(joined_, c);
  } else if (m.Command == "KICK" && m.Params.size() >= 2 && SameName(m.Params[1], own_nick)) {
    // The prefix of a KICK names whoever kicked, so the bot is recognised by the second parameter
    // instead.
    Take(joined_, m.Params[0]);
  } else if (m.Command == "NICK" && mine && !m.Params.empty()) {
    nick_ = m.Params[0];
  } else if (ErrorNumeric(m.Command) && m.Params.size() >= 2) {
    // "<nick> <channel> :<reason>": the server's answer to a JOIN it refused.
    Settle(m.Params[1], false);
  }
  // Until readiness is announced, status changes are held back; the READY message then carries the
  // current status with it.
  if (!ready_) {
    if (registered_ && awaited_.empty()) {
      ready_ = true;
      Send("READY=1\nSTATUS=" + StatusLine());
    }
    return;
  }
  if (std::string now = StatusLine(); now != before) Send("STATUS=" + now);
}

int64_t ServiceNotify::Tick(int64_t now_ms) {
  // INT64_MAX as the next due time means that no ping is ever due.
  if (watchdog_ms_ <= 0 || !socket_.enabled()) return INT64_MAX;
  if (now_ms >= next_ping_) {
    Send("WATCHDOG=1");
    // Pinging at half the interval leaves room for a late tick: with 30000 ms the next ping is due
    // 15000 ms from now. The minimum of 1 keeps the due time moving when the interval is 1 ms.
    next_ping_ = now_ms + std::max<int64_t>(1, watchdog_ms_ / 2);
  }
  return next_ping_;
}

void ServiceNotify::Stopping(std::string_view why) {
  Send("STOPPING=1\nSTATUS=ended: " + std::string(why));
}

}  // namespace bix
