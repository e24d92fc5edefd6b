// What the bot tells the service manager (systemd's Type=notify) through the
// notification socket, and when:
//
//   STATUS=registering with <server> as <nick>      when the conversation starts
//   READY=1 and STATUS=<nick> on <server> in <channels>
//       once the server has welcomed the bot (001) and, when it joins by
//       itself, every permitted channel's JOIN was answered: the bot's own
//       JOIN, or an error numeric naming the channel (banned, full, ...;
//       the status then lists it under "not in")
//   STATUS=... again whenever the bot's channels change after that
//   WATCHDOG=1 from the loop (Tick), every half watchdog interval
//   STOPPING=1 and STATUS=ended: <why>               when the conversation ends
//
// A socket that sends nothing makes all of it nothing. A failed send is said
// once on the console. One thread: the bot's.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bix/irc/irc_message.h"
#include "bix/net/notify_socket.h"

namespace bix {

class ServiceNotify {
 public:
  // `awaited`: the channels READY waits for (none: READY at the welcome).
  // `watchdog_ms`: the service manager's watchdog interval (0: no pings).
  // `socket` and `console` (may be nullptr) must outlive this.
  ServiceNotify(NotifySocket& socket, std::ostream* console, int64_t watchdog_ms,
                std::string server, std::vector<std::string> awaited);

  void Starting(std::string_view nick);
  // Every message from the server, after the client's own handling;
  // `own_nick` is the nick the client holds now.
  void OnMessage(const irc::IrcMessage& m, std::string_view own_nick);
  // Sends WATCHDOG=1 when one is due at `now_ms` (the loop's clock) and
  // returns when the next one is (INT64_MAX: never).
  int64_t Tick(int64_t now_ms);
  void Stopping(std::string_view why);

  bool ready() const { return ready_; }

 private:
  void Send(const std::string& message);
  std::string StatusLine() const;
  void Settle(std::string_view channel, bool joined);

  NotifySocket& socket_;
  std::ostream* console_;
  int64_t watchdog_ms_;
  std::string server_;
  std::string nick_;
  std::vector<std::string> awaited_;  // not yet answered
  std::vector<std::string> joined_;   // as the server names them
  std::vector<std::string> refused_;
  bool registered_ = false;
  bool ready_ = false;
  bool send_failed_ = false;
  int64_t next_ping_ = 0;
};

}  // namespace bix
