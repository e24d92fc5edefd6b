// HttpServer: the HTTP side of the web server, on libmicrohttpd. One thread
// of its own waits on every connection at once (epoll or poll), so idle and
// slow clients hold no thread: each is dropped after kIdleSeconds without a
// byte, and at most kMaxConnections are open at a time. It answers GET and
// HEAD through the handler, everything else with 405; a request line over
// kMaxRequestLine bytes with 414, header fields over kMaxHeaderBytes with 431,
// and a request it cannot parse with 400. Every answer carries the same
// security headers (a Content-Security-Policy that allows nothing but the
// site's own style sheet, nosniff, no referrer, no framing) and never a
// cookie.
//
// The handler runs on the server's thread, one request at a time; it must
// outlive the server. Stop (or the destructor) ends the thread and closes
// every connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bix/core/result.h"
#include "bix/web/site.h"
#include "bix/web/web_settings.h"

struct MHD_Daemon;

namespace bix::web {

inline constexpr size_t kMaxRequestLine = 8192;
inline constexpr size_t kMaxHeaderBytes = 8192;
inline constexpr unsigned kIdleSeconds = 10;
inline constexpr unsigned kMaxConnections = 1000;

inline constexpr std::string_view kSecurityPolicy =
    "default-src 'none'; style-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Answers a GET (HEAD is answered as GET, without the body) of `path`,
// percent-decoded and without the query.
using Handler = std::function<Response(std::string_view path)>;

struct ServerLimits {
  unsigned IdleSeconds = kIdleSeconds;
  unsigned MaxConnections = kMaxConnections;
};

class HttpServer {
 public:
  // Listens on `address` and starts the thread; the error text when the
  // address cannot be bound.
  static Result<std::unique_ptr<HttpServer>> Start(const ListenAddress& address, Handler handler,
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
