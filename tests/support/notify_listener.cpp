/*
 * Receives datagrams on a Unix socket, so that a test can read what was sent to its address. The
 * constructor sets fd_ only after a successful bind; an early return leaves it at -1, and then
 * Next gives nullopt and the destructor closes nothing.
 */
#include "support/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace bix::testing {

NotifyListener::NotifyListener(bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len;
  if (abstract) {
    address_ = "@bix-notify-test-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this));
    // The "@" is only notation: in the socket address a zero byte stands in its place.
    std::memcpy(addr.sun_path + 1, address_.data() + 1, address_.size() - 1);
    // No terminator is counted, since in an abstract name each byte within the length is part of
    // the name.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  } else {
    address_ = dir_.File("notify");
    // Equal length is refused too, as the terminating zero needs a byte.
    if (address_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifyListener::Next(int timeout_ms) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> NotifyListener::Take() {
  std::vector<std::string> out;
  while (auto m = Next(0)) out.push_back(*m);
  return out;
}

}  // namespace bix::testing
