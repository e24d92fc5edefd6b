#include "bix/web/http_server.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bix::web {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the server keeps of one request from its first line on.
struct PendingRequest {
  size_t target_length = 0;  // the request target as sent, query included
  bool seen = false;         // the handler has been called for it once
  bool queued = false;       // handed to the reader thread
};

// One open connection as the slow-client accounting sees it.
struct Tracked {
  MHD_socket fd = MHD_INVALID_SOCKET;
  SteadyTime ready;    // accepted, or the last answer sent
  bool whole = false;  // its request has arrived whole and is being answered
  bool cut = false;    // shut down by the accounting
};

// A request for the reader thread; the connection waits suspended.
struct Job {
  MHD_Connection* connection = nullptr;
  Request request;
};

}  // namespace

struct HttpServer::Impl {
  Handlers handlers;
  ServerLimits limits;
  MHD_Daemon* daemon = nullptr;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::unordered_map<MHD_Connection*, Tracked> open;
  std::deque<Job> jobs;
  std::thread reader;
  std::thread sweeper;

  // Shuts the connection down; the server's thread then sees it end and
  // closes it. Only while it is in `open` (under `mu`) is its descriptor
  // still its own.
  static void Cut(Tracked& t) {
    if (t.cut) return;
    t.cut = true;
    ::shutdown(t.fd, SHUT_RDWR);
  }
  void OnStarted(MHD_Connection* c, MHD_socket fd) {
    std::lock_guard lock(mu);
    open[c] = Tracked{fd, std::chrono::steady_clock::now()};
    if (open.size() <= limits.MaxConnections) return;
    // Over the limit: the oldest connection still waiting for its request
    // makes room (the new one counts too, so a crowd of new ones can only
    // push out each other).
    Tracked* oldest = nullptr;
    for (auto& [conn, t] : open) {
      if (t.whole || t.cut) continue;
      if (oldest == nullptr || t.ready < oldest->ready) oldest = &t;
    }
    if (oldest != nullptr) Cut(*oldest);
  }
  void OnClosed(MHD_Connection* c) {
    std::lock_guard lock(mu);
    open.erase(c);
  }
  void SetWhole(MHD_Connection* c, bool whole) {
    std::lock_guard lock(mu);
    auto it = open.find(c);
    if (it == open.end()) return;
    it->second.whole = whole;
    if (!whole) it->second.ready = std::chrono::steady_clock::now();
  }
  void Sweep();
  void Read();
};

namespace {

void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
  return new PendingRequest{uri == nullptr ? 0 : std::strlen(uri)};
}

void OnCompleted(void* cls, MHD_Connection* connection, void** req_cls,
                 MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*req_cls);
  *req_cls = nullptr;
  static_cast<HttpServer::Impl*>(cls)->SetWhole(connection, false);
}

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
  auto& impl = *static_cast<HttpServer::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    impl.OnStarted(connection, info == nullptr ? MHD_INVALID_SOCKET : info->connect_fd);
  } else {
    impl.OnClosed(connection);
  }
}

MHD_Result AddHeaderBytes(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // "name: value" and its CRLF.
  *static_cast<size_t*>(cls) +=
      std::strlen(key) + 2 + (value == nullptr ? 0 : std::strlen(value)) + 2;
  return MHD_YES;
}

MHD_Result AddArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  if (key != nullptr) {
    static_cast<Request*>(cls)->Args.emplace(key, value == nullptr ? "" : value);
  }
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
  // A request refused for its method or size ends its connection: what
  // follows it on the wire cannot be trusted to be a request.
  if (r.Status == 400 || r.Status == 405 || r.Status == 414 || r.Status == 431) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(r.Status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char*, size_t* upload_size, void** req_cls) {
  auto& impl = *static_cast<HttpServer::Impl*>(cls);
  auto* request = static_cast<PendingRequest*>(*req_cls);
  const std::string_view m(method);
  const bool known = m == MHD_HTTP_METHOD_GET || m == MHD_HTTP_METHOD_HEAD;
  if (request != nullptr && !request->seen) {
    // The first call comes with the header fields: the request is whole
    // (no request this server answers has a body). The answer goes out at
    // a later call, so that the connection stays open for the next one.
    request->seen = true;
    impl.SetWhole(connection, true);
    // A body on a GET or HEAD is refused with its connection: whatever a
    // proxy in front made of it, nothing in it is read as a request here.
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (known && (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                              MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr ||
                  (length != nullptr && std::string_view(length) != "0"))) {
      return Send(connection, ErrorPage(400), false);
    }
    if (known) return MHD_YES;
  }
  // A body, which no request here has, is read and dropped.
  *upload_size = 0;
  if (!known) return Send(connection, ErrorPage(405), true);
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
  if (request != nullptr && request->queued) return MHD_YES;  // the reader answers it
  Request r;
  r.Path = url;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, AddArgument, &r);
  if (impl.handlers.AtOnce) {
    if (std::optional<Response> now = impl.handlers.AtOnce(r)) {
      return Send(connection, *now, false);
    }
  }
  if (request == nullptr) return Send(connection, ErrorPage(503), false);
  {
    std::lock_guard lock(impl.mu);
    if (!impl.stopping) {
      request->queued = true;
      MHD_suspend_connection(connection);
      impl.jobs.push_back(Job{connection, std::move(r)});
    }
  }
  if (!request->queued) return Send(connection, ErrorPage(503), false);
  impl.wake.notify_all();
  return MHD_YES;
}

}  // namespace

void HttpServer::Impl::Read() {
  std::unique_lock lock(mu);
  for (;;) {
    if (!wake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping || !jobs.empty(); })) {
      if (handlers.Idle) {
        lock.unlock();
        handlers.Idle();
        lock.lock();
      }
      continue;
    }
    if (jobs.empty()) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    const bool stop = stopping;
    lock.unlock();
    // On a stop the connections still waiting get a 503 at once.
    const Response r = stop ? ErrorPage(503) : handlers.Slow(job.request);
    Send(job.connection, r, false);
    MHD_resume_connection(job.connection);
    lock.lock();
  }
}

void HttpServer::Impl::Sweep() {
  std::unique_lock lock(mu);
  while (!stopping) {
    wake.wait_for(lock, std::chrono::milliseconds(100));
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto& [conn, t] : open) {
      if (!t.whole && now - t.ready >= std::chrono::seconds(limits.RequestSeconds)) Cut(t);
    }
    if (stopping || !handlers.Waiting) continue;
    // Requests queued behind a reader that is held up, which can be
    // answered without it, leave the queue.
    std::vector<std::pair<Job, Response>> ready;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (std::optional<Response> r = handlers.Waiting(it->request)) {
        ready.emplace_back(std::move(*it), std::move(*r));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
    if (ready.empty()) continue;
    lock.unlock();
    for (auto& [job, r] : ready) {
      Send(job.connection, r, false);
      MHD_resume_connection(job.connection);
    }
    lock.lock();
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const ListenAddress& address,
                                                      Handlers handlers, ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->limits = limits;
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (address.Addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The memory of one connection holds its request line, header fields and
  // the answer's header: room for the limits above and more, so that a
  // request a little over them is read and answered 414 / 431 here; one far
  // over them is refused by the library itself, with the same statuses.
  // The library's own connection limit leaves room above ours, so that a
  // new client is accepted and can take a slow one's place.
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Answer, impl.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&address.Addr), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(kMaxRequestLine + kMaxHeaderBytes + 16384), MHD_OPTION_CONNECTION_LIMIT,
      limits.MaxConnections + 64, MHD_OPTION_CONNECTION_TIMEOUT, limits.IdleSeconds,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &OnCompleted, impl.get(), MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, impl.get(),
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 256u, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    return Result<std::unique_ptr<HttpServer>>::Error("cannot listen on " + address.Text + ": " +
                                                      std::strerror(errno));
  }
  Impl* i = impl.get();
  impl->reader = std::thread([i] { i->Read(); });
  impl->sweeper = std::thread([i] { i->Sweep(); });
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
  if (impl_->daemon == nullptr) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // The reader answers what is queued and resumes every connection it
  // suspended: the library must hold none suspended when it stops.
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->sweeper.joinable()) impl_->sweeper.join();
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

}  // namespace bix::web
