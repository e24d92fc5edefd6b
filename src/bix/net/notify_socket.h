// The service manager's notification socket: each message is one datagram to
// the Unix socket named in NOTIFY_SOCKET (a path, or "@name" for a name in
// the abstract namespace), such as "READY=1" or "WATCHDOG=1". Outside a
// service manager (NOTIFY_SOCKET unset or empty) the socket sends nothing.
//
// Owned by main for the life of the process; one thread sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bix {

class NotifySocket {
 public:
  // A socket that sends nothing.
  NotifySocket() = default;
  // For `address` (NOTIFY_SOCKET's value): empty makes the socket that sends
  // nothing. False with `err` set when the address is no Unix socket name
  // or no socket can be made; the socket then sends nothing.
  bool Open(std::string_view address, std::string& err);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Sends `message` as one datagram without waiting. True when it was sent
  // or the socket sends nothing; false with `err` set otherwise.
  bool Send(std::string_view message, std::string& err);

 private:
  int fd_ = -1;
  std::string address_;  // the sockaddr_un's path, '\0' first when abstract
};

// The watchdog interval in milliseconds from WATCHDOG_USEC and WATCHDOG_PID
// (either may be unset): none when WATCHDOG_USEC is unset, not a positive
// number, or WATCHDOG_PID names another process than `own_pid`. A value below
// one millisecond counts as one.
std::optional<int64_t> WatchdogIntervalMs(const char* usec, const char* pid, int64_t own_pid);

}  // namespace bix
