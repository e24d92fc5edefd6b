/*
 * Sends datagrams to a named Unix socket and reads the watchdog settings from text. Open checks
 * the name, makes an unconnected socket and stores the name as the kernel takes it. Send addresses
 * each message anew, so a receiver that comes back under the same name is still reached.
 */
#include "bix/net/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace bix {
namespace {

// Takes the whole text or nothing: "30s", "-1", a leading blank and a number beyond 64 bits all
// give nullopt.
std::optional<uint64_t> ParseUnsigned(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

bool NotifySocket::Open(std::string_view address, std::string& err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  address_.clear();
  if (address.empty()) return true;
  // On Linux sun_path has 108 bytes, so names of up to 107 pass, which leaves room for the NUL
  // that Send counts after a path.
  if ((address.front() != '/' && address.front() != '@') || address.size() < 2 ||
      address.size() >= sizeof(sockaddr_un{}.sun_path)) {
    err = "NOTIFY_SOCKET: \"" + std::string(address) + "\" is no Unix socket name";
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::string("NOTIFY_SOCKET: socket: ") + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  address_ = address;
  // The kernel knows an abstract name by its leading zero byte; Send tells the two kinds apart by
  // it too.
  if (address_.front() == '@') address_.front() = '\0';
  return true;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifySocket::Send(std::string_view message, std::string& err) {
  if (fd_ < 0) return true;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  // A path ends with its NUL; an abstract name is exactly its bytes.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                               (address_.front() == '\0' ? 0 : 1));
  for (;;) {
    // A receiver whose queue is full makes this fail with EAGAIN instead of blocking the caller.
    ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), len);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    err = std::string("NOTIFY_SOCKET: send: ") + std::strerror(errno);
    return false;
  }
}

std::optional<int64_t> WatchdogIntervalMs(const char* usec, const char* pid, int64_t own_pid) {
  std::optional<uint64_t> us = ParseUnsigned(usec);
  if (!us || *us == 0) return std::nullopt;
  if (pid != nullptr && *pid != '\0') {
    std::optional<uint64_t> p = ParseUnsigned(pid);
    if (!p || static_cast<int64_t>(*p) != own_pid) return std::nullopt;
  }
  // Rounds down: 2500 becomes 2, while 999 becomes 0, which the next line raises to 1.
  const uint64_t ms = *us / 1000;
  if (ms == 0) return 1;
  return ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ms);
}

}  // namespace bix
