#include "bix/tls/tls_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace bix {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// The oldest queued OpenSSL error's reason (empty when the queue is empty);
// clears the queue.
std::string TakeSslReason() {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) {
      out = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out = buf;
    }
  }
  ERR_clear_error();
  return out;
}

// The socket under the TLS session. Sends with MSG_NOSIGNAL, so a peer that
// has gone away is an EPIPE for the writer, never a SIGPIPE for the process,
// and keeps the last errno of a failed call, which OpenSSL does not.
struct Socket {
  int fd = -1;
  int last_errno = 0;
  uint64_t received = 0;  // recv calls that brought bytes
};

int SocketWrite(BIO* bio, const char* data, int len) {
  auto* s = static_cast<Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int SocketRead(BIO* bio, char* data, int len) {
  auto* s = static_cast<Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(s->fd, data, static_cast<size_t>(len), 0);
    if (n > 0) ++s->received;
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long SocketCtrl(BIO* bio, int cmd, long, void* ptr) {
  auto* s = static_cast<Socket*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (s == nullptr) return -1;
      if (ptr != nullptr) *static_cast<int*>(ptr) = s->fd;
      return s->fd;
    default:
      return 0;
  }
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "bix socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

bool SplitHostPort(const std::string& address, std::string& host, std::string& port,
                   std::string& err) {
  size_t colon;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) {
      err = "address " + address + ": missing ']' in address";
      return false;
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      err = "address " + address + ": missing port in address";
      return false;
    }
    host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos) {
      err = "address " + address + ": missing port in address";
      return false;
    }
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      err = "address " + address + ": too many colons in address";
      return false;
    }
  }
  port = address.substr(colon + 1);
  if (port.empty()) {
    err = "address " + address + ": missing port in address";
    return false;
  }
  return true;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string FormatSockaddr(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  std::string out = "[";
  out += ip;
  out += "]:";
  out += std::to_string(ntohs(in6->sin6_port));
  return out;
}

// How a wait for the socket ended.
enum class Waited { kReady, kTimeout, kStopped };

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds left until `deadline_ms` on the steady clock; -1 (no limit)
// for the deadline INT64_MAX.
int LeftMs(int64_t deadline_ms) {
  if (deadline_ms == INT64_MAX) return -1;
  const int64_t left = deadline_ms - SteadyNowMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// The deadline `timeout_ms` from now (<= 0: none).
int64_t DeadlineIn(int timeout_ms) {
  return timeout_ms > 0 ? SteadyNowMs() + timeout_ms : INT64_MAX;
}

// Waits until `fd` allows `events`, the deadline passes, or `wake_fd` (when
// >= 0) is readable; a signal does not end the wait by itself. kReady also
// when the socket is in error: the next call says which. A readable wake_fd
// wins, so once a stop is asked for nothing waits any more.
Waited WaitFor(int fd, short events, int64_t deadline_ms, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, LeftMs(deadline_ms));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Waited::kReady;
    }
    if (wake_fd >= 0 && p[1].revents != 0) return Waited::kStopped;
    if (rc > 0) return Waited::kReady;
    return Waited::kTimeout;
  }
}

const char* WaitedText(Waited w) { return w == Waited::kStopped ? "stopped" : "i/o timeout"; }

// One name lookup on a thread of its own. The system resolver cannot be
// given a deadline or be interrupted, so the caller waits for the thread's
// word on a pipe, with its deadline and the stop pipe, and leaves the lookup
// behind when either comes first: the thread ends when the resolver gives
// up, and the last of the two to let go frees what it found.
struct Lookup {
  std::string host, port;
  addrinfo hints{};
  std::mutex mu;
  int rc = EAI_SYSTEM;  // guarded by mu, like the two below
  int sys_errno = 0;
  addrinfo* list = nullptr;
  int done[2] = {-1, -1};  // the thread writes one byte to done[1] when it has the answer

  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
    for (int fd : done) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Run() {
    addrinfo* found = nullptr;
    const int r =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    const int e = errno;
    {
      std::lock_guard<std::mutex> lock(mu);
      rc = r;
      sys_errno = e;
      list = found;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(done[1], &byte, 1);
  }
};

// getaddrinfo of `host`, ended by `deadline_ms` ("i/o timeout") or by
// `wake_fd` ("stopped"). The list (to be freed by the caller), or nullptr
// with `err`.
addrinfo* Resolve(const std::string& host, const std::string& port, const addrinfo& hints,
                  int64_t deadline_ms, int wake_fd, std::string& err) {
  auto failed = [&](int rc, int sys_errno) -> addrinfo* {
    err = "dial tcp: lookup " + host + ": " +
          (rc == EAI_SYSTEM ? ErrnoText(sys_errno) : std::string(gai_strerror(rc)));
    return nullptr;
  };
  addrinfo* list = nullptr;
  // A numeric address is no lookup: it is answered at once.
  auto direct = [&]() -> addrinfo* {
    const int rc =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    return rc == 0 ? list : failed(rc, errno);
  };
  if ((hints.ai_flags & AI_NUMERICHOST) != 0) return direct();
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  if (::pipe2(lookup->done, O_CLOEXEC | O_NONBLOCK) != 0) return direct();
  try {
    std::thread([lookup] { lookup->Run(); }).detach();
  } catch (const std::system_error&) {
    return direct();
  }
  Waited w = WaitFor(lookup->done[0], POLLIN, deadline_ms, wake_fd);
  if (w != Waited::kReady) {
    err = "dial tcp: lookup " + host + ": " + WaitedText(w);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(lookup->mu);
  if (lookup->rc != 0) return failed(lookup->rc, lookup->sys_errno);
  return std::exchange(lookup->list, nullptr);
}

// Resolves `host` and connects to each address in turn, all within
// `deadline_ms`. Returns the socket, or -1 with `err` set (from the first
// address that failed).
int DialTcp(const std::string& host, const std::string& port, int64_t deadline_ms, int wake_fd,
            std::string& remote, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (IsIpLiteral(host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = Resolve(host, port, hints, deadline_ms, wake_fd, err);
  if (list == nullptr) return -1;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string where = FormatSockaddr(ai->ai_addr);
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      if (err.empty()) err = "dial tcp " + where + ": socket: " + ErrnoText(errno);
      continue;
    }
    std::string failed;
    bool over = false;  // the time limit or a stop: no further address is tried
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno == EINPROGRESS || errno == EINTR) {
        // The connect goes on in the background: wait for its end.
        Waited w = WaitFor(s, POLLOUT, deadline_ms, wake_fd);
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (w != Waited::kReady) {
          failed = WaitedText(w);
          over = true;
        } else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
          failed = ErrnoText(errno);
        } else if (soerr != 0) {
          failed = ErrnoText(soerr);
        }
      } else {
        failed = ErrnoText(errno);
      }
    }
    if (!failed.empty()) {
      if (err.empty() || over) err = "dial tcp " + where + ": connect: " + failed;
      ::close(s);
      if (over) break;
      continue;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    remote = where;
    fd = s;
    break;
  }
  ::freeaddrinfo(list);
  if (fd >= 0) err.clear();
  if (fd < 0 && err.empty()) err = "dial tcp " + host + ":" + port + ": no address";
  return fd;
}

}  // namespace

struct TlsConnection::Impl {
  Socket sock;
  int write_timeout_ms = 120000;
  int wake_fd = -1;
  // The rest of a write that a stop cut short after OpenSSL had begun its
  // record: the next write must hand OpenSSL the same bytes first.
  std::string unfinished;
  std::string remote;  // "ip:port", for error texts
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool failed = false;  // a fatal session error: no close_notify then
  bool closed = false;
  // Socket::received when the last read ended wanting bytes from the
  // socket: until more come, what OpenSSL holds (read ahead) is part of a
  // record at most, so only the socket can make the connection readable.
  uint64_t starved_at = UINT64_MAX;

  ~Impl() { Shut(); }

  void Shut() {
    if (ssl != nullptr) {
      if (!failed && !closed) {
        SSL_shutdown(ssl);  // our close_notify; the peer's is not awaited
      }
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (sock.fd >= 0) {
      ::close(sock.fd);
      sock.fd = -1;
    }
    ERR_clear_error();
    closed = true;
  }

  // The text for a failed SSL_read / SSL_write / SSL_connect.
  std::string FailureText(int ssl_error, const char* op) {
    std::string reason = TakeSslReason();
    if (ssl_error == SSL_ERROR_SYSCALL && sock.last_errno != 0) {
      return std::string(op) + " tcp " + remote + ": " + ErrnoText(sock.last_errno);
    }
    if (reason.empty()) reason = ssl_error == SSL_ERROR_SYSCALL ? "EOF" : "unknown error";
    return std::string("tls: ") + op + ": " + reason;
  }

  // The steps of Connect, in order. Each returns false with `err` set; what
  // it made so far stays in this Impl, whose destructor frees it.
  //
  // The context: TLS 1.2 or newer, the peer verified against the trust
  // store (`CaFile`, or OpenSSL's default paths), the client certificate.
  bool MakeContext(const TlsOptions& options, std::string& err);
  // The session over the connected socket, told which host the certificate
  // must name: an IP literal as an IP; a name as SNI and as a DNS name.
  bool StartSession(const std::string& host, std::string& err);
  // SSL_connect until it is done, waiting for the socket in between, until
  // `deadline_ms` or a stop.
  bool Handshake(int64_t deadline_ms, std::string& err);
  // Why SSL_connect failed with `ssl_error` (no wait would help).
  std::string HandshakeFailureText(int ssl_error);
  // The session as the stream the client reads and writes, with the
  // options' write timeout.
  void EnterStream(const TlsOptions& options);
};

namespace {

// Loads the client certificate and key into `ctx`; empty, or why not.
std::string LoadClientCertificate(SSL_CTX* ctx, const TlsOptions& options, bool& key_at_fault) {
  key_at_fault = false;
  if (options.CertFile.empty()) return "";
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, options.CertFile.c_str()) != 1) {
    return "tls: loading the client certificate: " + TakeSslReason();
  }
  key_at_fault = true;
  const std::string& key = options.KeyFile.empty() ? options.CertFile : options.KeyFile;
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "tls: loading the client key: " + TakeSslReason();
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return "tls: the client key is not the certificate's: " + TakeSslReason();
  }
  return "";
}

}  // namespace

std::string TlsConnection::ClientCertificateProblem(const TlsOptions& options, bool& key_at_fault) {
  key_at_fault = false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return "tls: creating context: " + TakeSslReason();
  std::string problem = LoadClientCertificate(ctx, options, key_at_fault);
  SSL_CTX_free(ctx);
  return problem;
}

std::unique_ptr<TlsConnection> TlsConnection::Connect(const std::string& address,
                                                      std::string& err) {
  return Connect(address, err, TlsOptions{});
}

bool TlsConnection::Impl::MakeContext(const TlsOptions& options, std::string& err) {
  ERR_clear_error();
  ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    err = "tls: creating context: " + TakeSslReason();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int loaded = options.CaFile.empty()
                   ? SSL_CTX_set_default_verify_paths(ctx)
                   : SSL_CTX_load_verify_locations(ctx, options.CaFile.c_str(), nullptr);
  if (loaded != 1) {
    err = "tls: loading trusted certificates " +
          (options.CaFile.empty() ? std::string("(default paths)") : options.CaFile) + ": " +
          TakeSslReason();
    return false;
  }
  bool key_at_fault = false;
  err = LoadClientCertificate(ctx, options, key_at_fault);
  return err.empty();
}

bool TlsConnection::Impl::StartSession(const std::string& host, std::string& err) {
  ssl = SSL_new(ctx);
  BIO* bio = ssl != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    err = "tls: creating session: " + TakeSslReason();
    failed = true;
    return false;
  }
  BIO_set_data(bio, &sock);
  SSL_set_bio(ssl, bio, bio);
  // One recv takes what the socket holds, records and all, into OpenSSL's
  // buffer, rather than a record's header and then its body.
  SSL_set_read_ahead(ssl, 1);

  bool host_ok;
  if (IsIpLiteral(host)) {
    host_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    host_ok =
        SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!host_ok) {
    err = "tls: cannot verify host " + host + ": " + TakeSslReason();
    failed = true;
    return false;
  }
  return true;
}

bool TlsConnection::Impl::Handshake(int64_t deadline_ms, std::string& err) {
  // The socket is non-blocking from the start: the handshake waits here,
  // with the deadline, and the client's reads never block afterwards.
  for (;;) {
    sock.last_errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    int e = SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      failed = true;
      err = HandshakeFailureText(e);
      return false;
    }
    Waited w = WaitFor(sock.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_ms, wake_fd);
    if (w != Waited::kReady) {
      failed = true;
      ERR_clear_error();
      err = std::string("tls: handshake failed: ") + WaitedText(w);
      return false;
    }
  }
}

std::string TlsConnection::Impl::HandshakeFailureText(int ssl_error) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  std::string reason = TakeSslReason();
  if (ssl_error == SSL_ERROR_SYSCALL && sock.last_errno != 0) reason = ErrnoText(sock.last_errno);
  if (reason.empty()) reason = "EOF";
  std::string text = "tls: handshake failed: " + reason;
  // A port that speaks no TLS closes at once or answers in plain text.
  if (reason == "EOF" || reason == "wrong version number") text += " (is this port TLS?)";
  return text;
}

void TlsConnection::Impl::EnterStream(const TlsOptions& options) {
  // From now on a peer that closes TCP without close_notify simply ends the
  // stream (a line cut short is never delivered anyway).
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  write_timeout_ms = options.WriteTimeoutMs;
}

std::unique_ptr<TlsConnection> TlsConnection::Connect(const std::string& address, std::string& err,
                                                      const TlsOptions& options) {
  err.clear();
  std::string host, port;
  if (!SplitHostPort(address, host, port, err)) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (!impl->MakeContext(options, err)) return nullptr;

  // The connect and the handshake share one deadline; a stop ends either.
  const int64_t deadline = DeadlineIn(options.ConnectTimeoutMs);
  impl->wake_fd = options.WakeFd;
  impl->sock.fd = DialTcp(host, port, deadline, options.WakeFd, impl->remote, err);
  if (impl->sock.fd < 0) return nullptr;
  if (!impl->StartSession(host, err) || !impl->Handshake(deadline, err)) return nullptr;
  impl->EnterStream(options);
  return std::unique_ptr<TlsConnection>(new TlsConnection(std::move(impl)));
}

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsConnection::~TlsConnection() = default;

Transport::Wait TlsConnection::WaitReadable(int timeout_ms, int wake_fd) {
  Impl& s = *impl_;
  // Bytes OpenSSL holds, read or read ahead, are ready without a poll.
  if (s.closed || s.failed || SSL_pending(s.ssl) > 0 ||
      (s.starved_at != s.sock.received && SSL_has_pending(s.ssl))) {
    return Wait::kReady;
  }
  pollfd p[2] = {{s.sock.fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (rc < 0) return errno == EINTR ? Wait::kWoken : Wait::kReady;
  if (rc == 0) return Wait::kTimeout;
  if (p[0].revents != 0) return Wait::kReady;
  return Wait::kWoken;
}

long TlsConnection::Read(char* buf, size_t len, std::string& err) {
  Impl& s = *impl_;
  if (s.closed || s.failed) {
    err = "use of closed connection";
    return -1;
  }
  if (len == 0) return 0;
  int want = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
  for (;;) {
    s.sock.last_errno = 0;
    int n = SSL_read(s.ssl, buf, want);
    if (n > 0) return n;
    int e = SSL_get_error(s.ssl, n);
    switch (e) {
      case SSL_ERROR_WANT_READ:
        s.starved_at = s.sock.received;
        return kNothingYet;
      case SSL_ERROR_WANT_WRITE:
        if (Waited w = WaitFor(s.sock.fd, POLLOUT, DeadlineIn(s.write_timeout_ms), s.wake_fd);
            w != Waited::kReady) {
          s.failed = true;
          err = "read tcp " + s.remote + ": " + WaitedText(w);
          return -1;
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (s.sock.last_errno == 0 && ERR_peek_error() == 0) {
          s.failed = true;  // plain TCP end
          return 0;
        }
        [[fallthrough]];
      default:
        s.failed = true;
        err = s.FailureText(e, "read");
        return -1;
    }
  }
}

bool TlsConnection::Write(std::string_view data, std::string& err) {
  Impl& s = *impl_;
  if (s.closed || s.failed) {
    err = "use of closed connection";
    return false;
  }
  // What a stop cut short goes first: OpenSSL holds part of its record.
  if (!s.unfinished.empty()) {
    std::string rest = std::move(s.unfinished);
    s.unfinished.clear();
    if (!WriteAll(rest, err)) return false;
  }
  return WriteAll(data, err);
}

bool TlsConnection::WriteAll(std::string_view data, std::string& err) {
  Impl& s = *impl_;
  const int64_t deadline = DeadlineIn(s.write_timeout_ms);
  while (!data.empty()) {
    s.sock.last_errno = 0;
    size_t written = 0;
    if (SSL_write_ex(s.ssl, data.data(), data.size(), &written) == 1) {
      data.remove_prefix(written);
      continue;
    }
    int e = SSL_get_error(s.ssl, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      Waited w =
          WaitFor(s.sock.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, s.wake_fd);
      if (w == Waited::kReady) continue;
      err = "write tcp " + s.remote + ": " + WaitedText(w);
      if (w == Waited::kStopped) {
        // Not a broken session: a later write (the QUIT) may still go once
        // the socket takes these bytes.
        s.unfinished.assign(data);
      } else {
        s.failed = true;
      }
      return false;
    }
    s.failed = true;
    err = s.FailureText(e, "write");
    return false;
  }
  return true;
}

void TlsConnection::Close() { impl_->Shut(); }

}  // namespace bix
