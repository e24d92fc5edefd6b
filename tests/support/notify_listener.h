// The service manager's end of a notification socket, for tests: a datagram
// socket bound in a temporary directory (or under an abstract name), whose
// address goes into NOTIFY_SOCKET, and the messages that reach it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace bix::testing {

class NotifyListener {
 public:
  // Bound to a path in a temporary directory, or, with `abstract`, to a
  // name of its own in the abstract namespace. ok() tells.
  explicit NotifyListener(bool abstract = false);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  // NOTIFY_SOCKET's value: the path, or "@" and the abstract name.
  const std::string& address() const { return address_; }
  // Every message that has arrived by now, in order.
  std::vector<std::string> Take();
  // The next message, waiting up to `timeout_ms`; nullopt when none came.
  std::optional<std::string> Next(int timeout_ms);

 private:
  TempDir dir_;
  std::string address_;
  int fd_ = -1;
};

}  // namespace bix::testing
