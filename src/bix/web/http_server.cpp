#include "bix/web/http_server.h"

#include <microhttpd.h>

#include <cstring>
#include <string>

namespace bix::web {

struct HttpServer::Impl {
  Handler handler;
  MHD_Daemon* daemon = nullptr;
};

namespace {

// What the server keeps of one request from its first line on.
struct Request {
  size_t target_length = 0;  // the request target as sent, query included
  std::string query;         // after the first '?', as sent
};

void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
  const std::string_view target = uri == nullptr ? "" : uri;
  const size_t q = target.find('?');
  return new Request{target.size(), q == std::string_view::npos
                                        ? std::string()
                                        : std::string(target.substr(q + 1))};
}

void OnCompleted(void*, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*req_cls);
  *req_cls = nullptr;
}

MHD_Result AddHeaderBytes(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // "name: value" and its CRLF.
  *static_cast<size_t*>(cls) +=
      std::strlen(key) + 2 + (value == nullptr ? 0 : std::strlen(value)) + 2;
  return MHD_YES;
}

MHD_Result Send(MHD_Connection* connection, const Response& r, bool allow_header) {
  MHD_Response* response = MHD_create_response_from_buffer(
      r.Body.size(), const_cast<char*>(r.Body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  const std::string type(r.ContentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  const std::string policy(kSecurityPolicy);
  MHD_add_response_header(response, "Content-Security-Policy", policy.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  if (allow_header) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(r.Status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char*, size_t* upload_size, void** req_cls) {
  auto& impl = *static_cast<HttpServer::Impl*>(cls);
  const auto* request = static_cast<const Request*>(*req_cls);
  // An answer goes out at the first call, before any body is read: no
  // request this server answers has one, and one it refuses is not read.
  *upload_size = 0;
  const std::string_view m(method);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    return Send(connection, ErrorPage(405), true);
  }
  const size_t line =
      m.size() + 1 + (request ? request->target_length : 0) + 1 + std::strlen(version);
  if (line > kMaxRequestLine) {
    return Send(connection, ErrorPage(414), false);
  }
  size_t header_bytes = 0;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, AddHeaderBytes, &header_bytes);
  if (header_bytes > kMaxHeaderBytes) {
    return Send(connection, ErrorPage(431), false);
  }
  // The handler's target: the path, then after a NUL the query (site.h).
  std::string target = url;
  if (request != nullptr && !request->query.empty()) {
    target += '\0';
    target += request->query;
  }
  return Send(connection, impl.handler(target), false);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ListenAddress& address, Handler handler,
                                                      ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  if (address.Addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The memory of one connection holds its request line, header fields and
  // the answer's header: room for the limits above and more, so that a
  // request a little over them is read and answered 414 / 431 here; one far
  // over them is refused by the library itself, with the same statuses.
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Answer, impl.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&address.Addr), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(kMaxRequestLine + kMaxHeaderBytes + 16384), MHD_OPTION_CONNECTION_LIMIT,
      limits.MaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, limits.IdleSeconds,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &OnCompleted, nullptr, MHD_OPTION_LISTEN_BACKLOG_SIZE, 256u, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    return Result<std::unique_ptr<HttpServer>>::Error("cannot listen on " + address.Text + ": " +
                                                      std::strerror(errno));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Port() const {
  if (impl_->daemon == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info == nullptr ? 0 : info->port;
}

void HttpServer::Stop() {
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
  }
}

}  // namespace bix::web
