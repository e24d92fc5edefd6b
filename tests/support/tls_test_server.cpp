/*
 * Plays the server side of a TLS session, with OpenSSL working on two memory BIOs and this code
 * moving the bytes between them and a nonblocking socket. Incoming bytes go from FillIn through
 * SSL_read into pending_, from which ReadLine cuts lines; outgoing ones go from SSL_write_ex into
 * the out BIO, which FlushOut empties into the socket. The constructor prepares keys, certificates
 * and the listening socket, and Accept must succeed before lines can be exchanged. Accept, the
 * reads, SendRaw and Close set deadline_ms_, the shared limit that FlushOut and FillIn wait
 * against. EnterPrivateNetwork stands apart and changes the whole process.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace bix::testing {
namespace {

// The steady clock keeps a deadline from moving when the wall clock is set.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Empties the thread's OpenSSL error queue into one text, so a second call in a row finds nothing.
// Call it after SSL_get_error, which needs the queue intact.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no OpenSSL error" : out;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds the extension from OpenSSL's text syntax. "hash" is computed from the subject's public
// key and "keyid:always" is copied from the issuer's key identifier, so both must be in place
// before the call. X509_add_ext stores a copy, hence the free here.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, valid from now+`from_s` to now+`to_s`, signed by
// `issuer`/`issuer_key` (itself when null).
Cert MakeCert(EVP_PKEY* key, const char* cn, long serial, long from_s, long to_s, X509* issuer,
              EVP_PKEY* issuer_key, bool ca, const char* san) {
  Cert c(X509_new());
  X509* x = c.get();
  // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
  bool ok = x != nullptr && X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), from_s) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), to_s) != nullptr &&
            X509_set_pubkey(x, key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
  if (!ok) return nullptr;
  X509* signer = issuer != nullptr ? issuer : x;
  ok = X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1 &&
       AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // `san` is read only in this branch, so a CA may pass null. The authority key identifier needs
    // an issuer that carries a subject key identifier, which each certificate made here gets
    // above.
    ok = ok && AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x, signer, NID_key_usage, "critical,digitalSignature") &&
         AddExt(x, signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(x, signer, NID_authority_key_identifier, "keyid:always") &&
         AddExt(x, signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension. X509_sign returns
  // the signature's length, hence the test for more than 0.
  ok = ok && X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return c;
}

constexpr long kDay = 24 * 3600;
constexpr const char* kRightNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

}  // namespace

// Freeing the SSL also frees both BIOs, so they must not be freed on their own. Both free
// functions accept null, which covers a constructor that stopped early.
struct TlsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // bytes from the socket, for OpenSSL (owned by ssl)
  BIO* out = nullptr;  // bytes from OpenSSL, for the socket (owned by ssl)
  ~Tls() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// Each failure returns before listen_fd_ is set at the very end, and that is what makes ok()
// false.
TlsTestServer::TlsTestServer(TlsTestServerOptions options)
    : options_(std::move(options)), tls_(std::make_unique<Tls>()) {
  ERR_clear_error();
  Key ca_key(EVP_EC_gen("P-256"));
  Key other_ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !other_ca_key || !leaf_key) {
    Fail("making keys: " + SslErrors());
    return;
  }
  Cert ca = MakeCert(ca_key.get(), "bixbot test CA", 1, -kDay, 30 * kDay, nullptr, nullptr, true,
                     nullptr);
  Cert other_ca = MakeCert(other_ca_key.get(), "bixbot unknown CA", 2, -kDay, 30 * kDay, nullptr,
                           nullptr, true, nullptr);
  if (!ca || !other_ca) {
    Fail("making CA certificates: " + SslErrors());
    return;
  }
  Cert leaf;
  switch (options_.cert) {
    case TestCert::kValid:
      leaf = MakeCert(leaf_key.get(), "localhost", 10, -kDay, 30 * kDay, ca.get(), ca_key.get(),
                      false, kRightNames);
      break;
    case TestCert::kOtherHost:
      leaf = MakeCert(leaf_key.get(), "other.invalid", 11, -kDay, 30 * kDay, ca.get(), ca_key.get(),
                      false, "IP:127.0.0.2,DNS:other.invalid");
      break;
    case TestCert::kExpired:
      // The validity runs from 48 to 24 hours ago, so the end date alone is wrong.
      leaf = MakeCert(leaf_key.get(), "localhost", 12, -2 * kDay, -kDay, ca.get(), ca_key.get(),
                      false, kRightNames);
      break;
    case TestCert::kUnknownCa:
      // Signed by the second CA, whose certificate is not written to ca_file_, so a client
      // trusting that file finds no issuer.
      leaf = MakeCert(leaf_key.get(), "localhost", 13, -kDay, 30 * kDay, other_ca.get(),
                      other_ca_key.get(), false, kRightNames);
      break;
  }
  if (!leaf) {
    Fail("making the server certificate: " + SslErrors());
    return;
  }

  ca_file_ = dir_.File("test-ca.pem");
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  bool written = f != nullptr && PEM_write_X509(f, ca.get()) == 1;
  // fclose writes out what stdio still buffers, so a full disk may show only here. It stands first
  // in the && so that the file is closed even after a failed write.
  if (f != nullptr) written = std::fclose(f) == 0 && written;
  if (!written) {
    Fail("writing " + ca_file_);
    return;
  }

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so the local owners may release
  // theirs when the constructor returns.
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key.get()) != 1) {
    Fail("server context: " + SslErrors());
    return;
  }
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  // In TLS 1.3 session tickets would follow the handshake as extra records, making the client's
  // socket readable before the test has sent anything.
  SSL_CTX_set_num_tickets(tls_->ctx, 0);

  sockaddr_storage addr{};
  socklen_t addr_len;
  int family;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Only IP literals pass, IPv4 tried first; a name such as localhost is not resolved and ends in
  // the error below.
  if (inet_pton(AF_INET, options_.host.c_str(), &in4->sin_addr) == 1) {
    family = in4->sin_family = AF_INET;
    in4->sin_port = htons(options_.port);
    addr_len = sizeof *in4;
  } else if (inet_pton(AF_INET6, options_.host.c_str(), &in6->sin6_addr) == 1) {
    family = in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options_.port);
    addr_len = sizeof *in6;
  } else {
    Fail("listen address is not an IP: " + options_.host);
    return;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  // Set before listen: the accepted socket takes them over.
  const int buffer = options_.socket_buffer;
  if (fd >= 0 && buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  // getsockname overwrites addr with the bound address, which is how the port the kernel picked
  // for port 0 becomes known.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    Fail("listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
         std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  port_ = ntohs(family == AF_INET ? in4->sin_port : in6->sin6_port);
  listen_fd_ = fd;
}

TlsTestServer::~TlsTestServer() {
  CloseSocket();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string TlsTestServer::address() const {
  if (options_.host.find(':') != std::string::npos) {
    return "[" + options_.host + "]:" + std::to_string(port_);
  }
  return options_.host + ":" + std::to_string(port_);
}

// Returns false so that callers can write `return Fail(...)`. A later failure replaces the text,
// and success does not clear it.
bool TlsTestServer::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool TlsTestServer::Accept() {
  if (!ok()) return false;
  if (fd_ >= 0) return Fail("Accept: a client is already connected");
  // One deadline covers both the wait for a client and the whole handshake.
  deadline_ms_ = NowMs() + options_.timeout_ms;
  pollfd p{listen_fd_, POLLIN, 0};
  for (;;) {
    int left = static_cast<int>(deadline_ms_ - NowMs());
    if (left <= 0) return Fail("Accept: no client connected in time");
    int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno != EINTR) return Fail(std::string("Accept: poll: ") + strerror(errno));
    // A timeout or an interrupted poll goes back to the top, where the time left decides.
    if (rc <= 0) continue;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd_ >= 0) break;
    // A connection may vanish between poll and accept4; the nonblocking listener then gives EAGAIN
    // and the wait goes on.
    if (errno != EAGAIN && errno != EINTR) {
      return Fail(std::string("Accept: accept: ") + strerror(errno));
    }
  }
  // Each send goes out at once, as the servers' do: lines sent one after
  // another reach the client's socket together, not held back for an ACK.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tls_->ssl = SSL_new(tls_->ctx);
  tls_->in = BIO_new(BIO_s_mem());
  tls_->out = BIO_new(BIO_s_mem());
  SSL_set_bio(tls_->ssl, tls_->in, tls_->out);
  SSL_set_accept_state(tls_->ssl);
  for (;;) {
    // SSL_get_error also looks at the error queue, so an entry left from earlier could turn a
    // plain "want read" into a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(tls_->ssl);
    int e = SSL_get_error(tls_->ssl, rc);
    // Taken after SSL_get_error, because it drains the queue, and before FlushOut makes further
    // OpenSSL calls.
    std::string reason = rc == 1 ? "" : SslErrors();
    // Flushed even when the handshake failed, so that the client receives the alert and not just a
    // closed socket.
    bool flushed = FlushOut();  // our next flight, or our alert
    if (rc == 1) return flushed;
    if (e != SSL_ERROR_WANT_READ) return Fail("handshake failed: " + reason);
    // error_ holds FlushOut's or FillIn's reason, giving for example "handshake failed: EOF".
    if (!flushed || !FillIn()) return Fail("handshake failed: " + error_);
  }
}

// Sends everything in the out BIO, using the deadline its caller has set. Bytes leave the BIO
// before they are sent, so after a failure the record stream has a gap and the session cannot
// continue.
bool TlsTestServer::FlushOut() {
  char buf[16384];
  for (;;) {
    int n = BIO_read(tls_->out, buf, sizeof buf);
    if (n <= 0) return true;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error where SIGPIPE would end
      // the process.
      ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (w > 0) {
        p += w;
        left -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return Fail(std::string("send: ") + strerror(errno));
      }
      // The socket is full or the call was interrupted. The poll's result is not needed, as the
      // loop tries send again and rechecks the time.
      pollfd pw{fd_, POLLOUT, 0};
      int wait = static_cast<int>(deadline_ms_ - NowMs());
      if (wait <= 0) return Fail("send: timed out");
      ::poll(&pw, 1, wait);
    }
  }
}

// Returns after the first bytes that arrive, which may be only part of a record; the caller then
// lets OpenSSL try again.
bool TlsTestServer::FillIn() {
  char buf[16384];
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      BIO_write(tls_->in, buf, static_cast<int>(n));
      return true;
    }
    if (n == 0) {
      // eof_ sets the end of the stream apart from a timeout or socket error, which also return
      // false.
      eof_ = true;
      return Fail("EOF");
    }
    if (errno != EAGAIN && errno != EINTR) return Fail(std::string("recv: ") + strerror(errno));
    int wait = static_cast<int>(deadline_ms_ - NowMs());
    if (wait <= 0) return Fail("timed out waiting for the client");
    ::poll(&p, 1, wait);
  }
}

// Decrypts what arrives into pending_; false on the end, an error or timeout.
bool TlsTestServer::ReadMore() {
  if (fd_ < 0 || eof_) return Fail(eof_ ? "EOF" : "no client");
  char buf[16384];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(tls_->ssl, buf, sizeof buf);
    if (n > 0) {
      // Records and lines need not match: one record may bring half a line or several.
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
    int e = SSL_get_error(tls_->ssl, n);
    // This is the client's close_notify; a TCP end without one is noticed in FillIn. Both set
    // eof_.
    if (e == SSL_ERROR_ZERO_RETURN) {
      eof_ = true;
      return Fail("EOF");
    }
    if (e != SSL_ERROR_WANT_READ) return Fail("read: " + SslErrors());
    // SSL_read can leave an answer of its own in the out BIO, so that goes out before waiting for
    // more.
    if (!FlushOut() || !FillIn()) return false;
  }
}

// Looks in pending_ before reading, so lines already decrypted are still returned after the client
// has gone. With "NICK :vudo\r\nUSER" pending it returns "NICK :vudo" and keeps "USER" until its
// LF arrives. An empty line gives an empty string, not nullopt.
std::optional<std::string> TlsTestServer::ReadLine() {
  deadline_ms_ = NowMs() + options_.timeout_ms;
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!ReadMore()) return std::nullopt;
  }
}

// Any pending bytes make this false, even an unfinished line left by an earlier read. ReadMore's
// failure counts as success only if eof_ is set; a timeout or a reset does not set it.
bool TlsTestServer::WaitForEof() {
  deadline_ms_ = NowMs() + options_.timeout_ms;
  while (pending_.empty()) {
    if (!ReadMore()) return eof_;
  }
  return Fail("WaitForEof: the client sent more: " + pending_);
}

// Line and CR LF are joined first so that one write carries both; a short line is thus one record.
bool TlsTestServer::SendLine(std::string_view line) {
  std::string l(line);
  l += "\r\n";
  return SendRaw(l);
}

bool TlsTestServer::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return Fail("Send: no client");
  deadline_ms_ = NowMs() + options_.timeout_ms;
  ERR_clear_error();
  size_t written = 0;
  // The memory BIO grows as needed, so the write takes all bytes at once and waiting happens only
  // in FlushOut. Empty input makes no record. Input over 16384 bytes is split: 20000 become
  // records of 16384 and 3616.
  if (!bytes.empty() && SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &written) != 1) {
    return Fail("Send: " + SslErrors());
  }
  return FlushOut();
}

// Expects an empty out BIO and `bytes` that fit one record. In TLS 1.3 with a 16-byte tag, the 9
// bytes of "PING :d\r\n" make a record of 5 + 9 + 1 + 16 = 31 bytes; a cut of 12 sends 12 and
// holds 19. Nothing here waits: a full socket gives false.
bool TlsTestServer::SendCut(std::string_view bytes, size_t cut) {
  if (fd_ < 0) return Fail("Send: no client");
  size_t written = 0;
  if (SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &written) != 1) {
    return Fail("Send: " + SslErrors());
  }
  // Room for the largest plaintext of a record plus its header, tag and padding.
  char buf[16384 + 512];
  const int n = BIO_read(tls_->out, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) <= cut) return Fail("SendCut: no record to cut");
  held_.assign(buf + cut, static_cast<size_t>(n) - cut);
  return ::send(fd_, buf, cut, MSG_NOSIGNAL) == static_cast<ssize_t>(cut);
}

// Must come before any other send, since bytes of another record inside the cut one would break
// the client's decryption.
bool TlsTestServer::SendHeld() {
  const std::string rest = std::move(held_);
  held_.clear();
  return ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rest.size());
}

void TlsTestServer::Close() {
  if (fd_ < 0) return;
  deadline_ms_ = NowMs() + options_.timeout_ms;
  if (tls_->ssl != nullptr) {
    // Only queues our close_notify in the out BIO; FlushOut sends it. The client's own
    // close_notify is not waited for, and a failed flush still ends in closing the socket.
    SSL_shutdown(tls_->ssl);
    FlushOut();
  }
  CloseSocket();
}

void TlsTestServer::CloseAbruptly() { CloseSocket(); }

void TlsTestServer::Reset() {
  if (fd_ < 0) return;
  // Lingering on with zero seconds makes close drop unsent data and send RST in place of FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  CloseSocket();
}

// May run repeatedly: fd_ and ssl are cleared once released, which also keeps ~Tls from freeing
// the SSL twice. The BIOs go with it, so `in` and `out` must not be used until Accept sets them
// again. pending_ stays readable.
void TlsTestServer::CloseSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (tls_ && tls_->ssl != nullptr) {
    SSL_free(tls_->ssl);
    tls_->ssl = nullptr;
  }
}

namespace {

bool WriteFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text must go in a single write, as the kernel accepts an id map only once and whole.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool EnterPrivateNetwork(std::string& err) {
  // Read before unshare: in a new user namespace without a map these calls would return the
  // overflow id, not the outer one the maps need.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNET) != 0) {
    // The new user namespace gives the process the capability that the plain call lacked. The
    // kernel refuses CLONE_NEWUSER to a process with several threads.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      err = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    // The order matters: without privileges, gid_map is refused until setgroups is denied. A map
    // line reads inside id, outside id, count, so "0 1000 1" makes user 1000 appear as root.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      err = std::string("mapping ids in the user namespace: ") + std::strerror(errno);
      return false;
    }
  }
  // Never connected; the socket is just a handle for the interface ioctls.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    err = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // Built before close, which could change errno.
  if (!up) err = std::string("bringing lo up: ") + std::strerror(errno);
  ::close(s);
  return up;
}

}  // namespace bix::testing
