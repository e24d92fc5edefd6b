// HttpServer: the HTTP side of the web server, on libmicrohttpd. One thread
// of its own waits on every connection at once (epoll or poll), so idle and
// slow clients hold no thread. It answers GET and HEAD through the handler,
// everything else with 405; a request line over kMaxRequestLine bytes with
// 414, header fields over kMaxHeaderBytes with 431, and a request it cannot
// parse with 400. Every answer carries the same security headers (a
// Content-Security-Policy that allows nothing but the site's own style
// sheet, nosniff, no referrer, no framing) and never a cookie. Connections
// are kept open and pipelined requests answered in order, as HTTP/1.1 says.
//
// Slow clients: a request must arrive whole within kRequestSeconds of the
// moment the connection was ready for it (accepted, or the last answer
// sent), however it trickles in; a connection silent for kIdleSeconds goes
// too. At most MaxConnections are open; a new client beyond that takes the
// place of the oldest one whose request is not yet whole, so no crowd of
// slow clients keeps a new one waiting.
//
// The handlers: `AtOnce` runs on the server's thread and answers what needs
// no waiting (or declines with nothing); `Slow` runs on a reader thread of
// its own, one request at a time, while the server's thread goes on with
// every other connection (the request's connection waits suspended); `Idle`
// runs on the reader thread after each second without work. They must
// outlive the server. Stop (or the
// destructor) ends the threads and closes every connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bix/core/result.h"
#include "bix/web/site.h"
#include "bix/web/web_settings.h"

namespace bix::web {

inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderBytes = 8192;
inline constexpr unsigned kIdleSeconds = 10;
inline constexpr unsigned kRequestSeconds = 10;
inline constexpr unsigned kMaxConnections = 1000;

inline constexpr std::string_view kSecurityPolicy =
    "default-src 'none'; style-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

struct Handlers {
  // On the server's thread: the answer now, or nothing to pass the request
  // to `Slow`. May be empty (everything goes to `Slow`).
  std::function<std::optional<Response>(const Request&)> AtOnce;
  // On the reader thread.
  std::function<Response(const Request&)> Slow;
  // On the reader thread, after each second without a request for it. May
  // be empty.
  std::function<void()> Idle;
  // For a request still queued behind the reader, looked at a few times a
  // second: the answer now, or nothing to leave it in the queue. May be
  // empty.
  std::function<std::optional<Response>(const Request&)> Waiting;
};

struct ServerLimits {
  unsigned IdleSeconds = kIdleSeconds;
  unsigned RequestSeconds = kRequestSeconds;
  unsigned MaxConnections = kMaxConnections;
};

class HttpServer {
 public:
  // Listens on `address` and starts the threads; the error text when the
  // address cannot be bound.
  static Result<std::unique_ptr<HttpServer>> Start(const ListenAddress& address, Handlers handlers,
                                                   ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port it listens on (the one the system chose for port 0).
  int Port() const;
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bix::web
