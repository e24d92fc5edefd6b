// The TLS client against the in-process test server: the exchange, the end of
// the stream, and every refusal with its error text.
#include "bix/tls/tls_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/tls_test_server.h"

namespace bix {
namespace {

using testing::TestCert;
using testing::TlsTestServer;
using testing::TlsTestServerOptions;

const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateNetwork);

// Connect() on a thread of its own while the test thread drives the server.
struct Dial {
  Dial(const std::string& address, const TlsOptions& options, bool default_trust = false)
      : thread([this, address, options, default_trust] {
          conn = default_trust ? TlsConnection::Connect(address, err)
                               : TlsConnection::Connect(address, err, options);
        }) {}
  ~Dial() {
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<TlsConnection> Join() {
    thread.join();
    return std::move(conn);
  }
  std::unique_ptr<TlsConnection> conn;
  std::string err;
  std::thread thread;
};

// Connects to `server` at `address` (default: its own) and completes the
// handshake; the test fails when either side does.
std::unique_ptr<TlsConnection> ConnectTo(TlsTestServer& server, std::string address = "") {
  if (address.empty()) address = server.address();
  Dial dial(address, TlsOptions{server.ca_file()});
  bool accepted = server.Accept();
  auto conn = dial.Join();
  EXPECT_TRUE(accepted) << server.error();
  EXPECT_NE(conn, nullptr) << dial.err;
  return conn;
}

// Read as the IRC client does it: wait, then read; again while a record is
// incomplete.
long ReadWaiting(TlsConnection& conn, char* buf, size_t len, std::string& err) {
  for (;;) {
    if (conn.WaitReadable(-1, -1) != Transport::Wait::kReady) continue;
    long n = conn.Read(buf, len, err);
    if (n != Transport::kNothingYet) return n;
  }
}

std::string ReadAll(TlsConnection& conn, size_t chunk, std::string& err) {
  std::string all;
  std::string buf(chunk, '\0');
  for (;;) {
    long n = ReadWaiting(conn, buf.data(), buf.size(), err);
    if (n <= 0) return n == 0 ? all : all + "<error>";
    all.append(buf.data(), static_cast<size_t>(n));
  }
}

TEST(TlsConnectionTest, ExchangesLinesByIpAndByName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TlsTestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    auto conn = ConnectTo(server, std::string(host) + ":" + std::to_string(server.port()));
    ASSERT_NE(conn, nullptr);
    std::string err;
    ASSERT_TRUE(conn->Write("NICK :vudo\r\n", err)) << err;
    EXPECT_EQ(server.ReadLine(), "NICK :vudo");
    ASSERT_TRUE(server.SendLine("PING :x"));
    char buf[64];
    long n = ReadWaiting(*conn, buf, sizeof buf, err);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "PING :x\r\n");
  }
}

TEST(TlsConnectionTest, Ipv6Literal) {
  TlsTestServer server(TlsTestServerOptions{.host = "::1"});
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback: " << server.error();
  auto conn = ConnectTo(server);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(server.address().substr(0, 6), "[::1]:");
}

// Records larger than the reader's buffer stay inside OpenSSL; every byte
// must still come out before the end of the stream is reported.
TEST(TlsConnectionTest, DeliversEverythingBufferedBeforeTheEnd) {
  TlsTestServer server;
  auto conn = ConnectTo(server);
  ASSERT_NE(conn, nullptr);
  std::string sent;
  for (int i = 0; i < 50; ++i) {
    std::string record = "PRIVMSG #c :" + std::string(static_cast<size_t>(i * 997), 'a') + "\r\n";
    ASSERT_TRUE(server.SendRaw(record));
    sent += record;
  }
  server.Close();
  std::string err;
  EXPECT_EQ(ReadAll(*conn, 5, err), sent);
  EXPECT_EQ(err, "");
}

// Bytes OpenSSL holds already are ready although the socket has nothing
// more; with nothing held the wait runs out, and the wake descriptor ends it.
TEST(TlsConnectionTest, WaitReadableCountsWhatOpenSslHolds) {
  TlsTestServer server;
  auto conn = ConnectTo(server);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(server.SendRaw("PING :a\r\nPING :b\r\n"));  // one record
  std::string err;
  char buf[32];
  ASSERT_EQ(ReadWaiting(*conn, buf, 3, err), 3);
  EXPECT_EQ(conn->WaitReadable(0, -1), Transport::Wait::kReady);
  EXPECT_EQ(conn->Read(buf, sizeof buf, err), 15);
  EXPECT_EQ(conn->WaitReadable(0, -1), Transport::Wait::kTimeout);
  EXPECT_EQ(conn->Read(buf, sizeof buf, err), Transport::kNothingYet);
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EXPECT_EQ(conn->WaitReadable(-1, wake[0]), Transport::Wait::kWoken);
  ::close(wake[0]);
  ::close(wake[1]);
}

// Records that arrive together come in with one read of the socket (read
// ahead): each is ready in turn from what OpenSSL holds, with nothing more
// on the socket, and once they are read the wait is the socket's again.
TEST(TlsConnectionTest, RecordsReadAheadAreReadyInTurn) {
  TlsTestServer server;
  auto conn = ConnectTo(server);
  ASSERT_NE(conn, nullptr);
  for (const char* line : {"PING :a\r\n", "PING :b\r\n", "PING :c\r\n"}) {
    ASSERT_TRUE(server.SendRaw(line));  // a record each
  }
  std::string err;
  char buf[64];
  ASSERT_EQ(ReadWaiting(*conn, buf, sizeof buf, err), 9);
  std::string got(buf, 9);
  while (got.size() < 27) {
    ASSERT_EQ(conn->WaitReadable(0, -1), Transport::Wait::kReady) << got;
    const long n = conn->Read(buf, sizeof buf, err);
    ASSERT_GT(n, 0) << err;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "PING :a\r\nPING :b\r\nPING :c\r\n");
  EXPECT_EQ(conn->WaitReadable(0, -1), Transport::Wait::kTimeout);

  // A record read ahead in part is no line yet: the wait is the socket's
  // (not ready at once, over and over), until the rest comes.
  ASSERT_TRUE(server.SendCut("PING :d\r\n", 12));
  ASSERT_EQ(conn->WaitReadable(1000, -1), Transport::Wait::kReady);
  EXPECT_EQ(conn->Read(buf, sizeof buf, err), Transport::kNothingYet);
  EXPECT_EQ(conn->WaitReadable(0, -1), Transport::Wait::kTimeout);
  ASSERT_TRUE(server.SendHeld());
  EXPECT_EQ(ReadWaiting(*conn, buf, sizeof buf, err), 9);
}

TEST(TlsConnectionTest, EndOfStream) {
  const struct {
    const char* name;
    void (TlsTestServer::*close)();
    long result;
    std::string err_prefix;
  } cases[] = {
      {"close_notify", &TlsTestServer::Close, 0, ""},
      {"TCP close without close_notify", &TlsTestServer::CloseAbruptly, 0, ""},
      {"TCP reset", &TlsTestServer::Reset, -1, "read tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server;
    auto conn = ConnectTo(server);
    ASSERT_NE(conn, nullptr);
    (server.*c.close)();
    char buf[16];
    std::string err;
    EXPECT_EQ(ReadWaiting(*conn, buf, sizeof buf, err), c.result);
    EXPECT_EQ(err.substr(0, c.err_prefix.size()), c.err_prefix);
    if (c.result < 0) {
      EXPECT_NE(err.find("Connection reset by peer"), std::string::npos) << err;
    }
  }
}

// Writing to a peer that is gone fails with a text; the process gets no
// SIGPIPE (it would die here if it did).
TEST(TlsConnectionTest, WriteToAGonePeerFails) {
  TlsTestServer server;
  auto conn = ConnectTo(server);
  ASSERT_NE(conn, nullptr);
  server.CloseAbruptly();
  std::string err;
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !conn->Write("PONG :x\r\n", err);
  EXPECT_TRUE(failed);
  EXPECT_EQ(err.substr(0, 10), "write tcp ") << err;
}

TEST(TlsConnectionTest, ClosedConnection) {
  TlsTestServer server;
  auto conn = ConnectTo(server);
  ASSERT_NE(conn, nullptr);
  conn->Close();
  EXPECT_TRUE(server.WaitForEof()) << server.error();
  conn->Close();  // idempotent
  std::string err;
  char buf[16];
  EXPECT_EQ(conn->Read(buf, sizeof buf, err), -1);
  EXPECT_EQ(err, "use of closed connection");
  EXPECT_FALSE(conn->Write("x", err));
}

TEST(TlsConnectionTest, RefusesCertificatesThatDoNotVerify) {
  const struct {
    TestCert cert;
    const char* host;
    const char* err;
  } cases[] = {
      {TestCert::kUnknownCa, "127.0.0.1",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {TestCert::kUnknownCa, "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {TestCert::kOtherHost, "127.0.0.1", "tls: certificate verify failed: IP address mismatch"},
      {TestCert::kOtherHost, "localhost", "tls: certificate verify failed: hostname mismatch"},
      {TestCert::kExpired, "127.0.0.1", "tls: certificate verify failed: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    SCOPED_TRACE(c.host);
    TlsTestServer server(TlsTestServerOptions{.cert = c.cert});
    ASSERT_TRUE(server.ok()) << server.error();
    Dial dial(std::string(c.host) + ":" + std::to_string(server.port()),
              TlsOptions{server.ca_file()});
    EXPECT_FALSE(server.Accept());
    EXPECT_EQ(dial.Join(), nullptr);
    EXPECT_EQ(dial.err, c.err);
  }
}

// The two-argument form trusts the OpenSSL default store, which SSL_CERT_FILE
// names.
TEST(TlsConnectionTest, DefaultTrustStoreHonoursSslCertFile) {
  for (bool point_at_ca : {false, true}) {
    SCOPED_TRACE(point_at_ca);
    TlsTestServer server;
    if (point_at_ca) ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    Dial dial(server.address(), TlsOptions{}, /*default_trust=*/true);
    bool accepted = server.Accept();
    auto conn = dial.Join();
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(accepted, point_at_ca);
    EXPECT_EQ(conn != nullptr, point_at_ca) << dial.err;
    if (!point_at_ca) {
      EXPECT_EQ(dial.err, "tls: certificate verify failed: unable to get local issuer certificate");
    }
  }
}

// A TCP socket bound to a free loopback port; sets `address` to
// "127.0.0.1:<port>". Returns -1 when binding fails.
int BindLoopback(std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

bool ReadFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A peer that is no TLS server: it closes at once, or answers in plain text.
TEST(TlsConnectionTest, HandshakeFailures) {
  const struct {
    const char* reply;  // nullptr: close without a word
    const char* err;
  } cases[] = {
      {nullptr, "tls: handshake failed: EOF (is this port TLS?)"},
      {"HTTP/1.0 400 Bad Request\r\n\r\n",
       "tls: handshake failed: wrong version number (is this port TLS?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::string where;
    int fd = BindLoopback(where);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    Dial dial(where, TlsOptions{});
    int peer = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Read the whole ClientHello record first: closing with unread bytes
    // would reset the connection instead.
    unsigned char header[5];
    ASSERT_TRUE(ReadFull(peer, header, sizeof header));
    std::string body(static_cast<size_t>(header[3] << 8 | header[4]), '\0');
    ASSERT_TRUE(ReadFull(peer, body.data(), body.size()));
    if (c.reply != nullptr) {
      ASSERT_GT(::write(peer, c.reply, std::strlen(c.reply)), 0);
    }
    ::shutdown(peer, SHUT_WR);
    char rest[256];
    while (::read(peer, rest, sizeof rest) > 0) {
    }
    ::close(peer);
    EXPECT_EQ(dial.Join(), nullptr);
    EXPECT_EQ(dial.err, c.err);
    ::close(fd);
  }
}

TlsOptions Options(std::string ca_file, int connect_timeout_ms, int wake_fd) {
  TlsOptions o;
  o.CaFile = std::move(ca_file);
  o.ConnectTimeoutMs = connect_timeout_ms;
  o.WakeFd = wake_fd;
  return o;
}

// A pipe standing for the stop signal's: readable once Signal() is called.
struct WakePipe {
  WakePipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~WakePipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Signal() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void Clear() {
    char b;
    ASSERT_EQ(::read(fds[0], &b, 1), 1);
  }
  int fd() const { return fds[0]; }
  int fds[2] = {-1, -1};
};

// A server that stopped reading: once the stop is asked for, a write that
// would wait fails at once with "stopped" and the session stays whole; the
// next write first finishes the line the stop cut short, then goes on.
TEST(TlsConnectionTest, StopEndsAWriteThatWaits) {
  TlsTestServer server;
  WakePipe wake;
  Dial dial(server.address(), Options(server.ca_file(), 0, wake.fd()));
  ASSERT_TRUE(server.Accept()) << server.error();
  auto conn = dial.Join();
  ASSERT_NE(conn, nullptr) << dial.err;
  wake.Signal();
  const std::string pad(1000, 'x');
  auto line = [&](int i) { return "PONG :" + std::to_string(i) + pad; };
  std::string err;
  int cut = 0;
  while (conn->Write(line(cut) + "\r\n", err)) ++cut;  // until the socket is full
  EXPECT_EQ(err, "write tcp " + server.address() + ": stopped");
  EXPECT_FALSE(conn->Write("QUIT :stopping\r\n", err));  // still full: tried, not waited for
  EXPECT_EQ(err, "write tcp " + server.address() + ": stopped");

  for (int i = 0; i < cut; ++i) ASSERT_EQ(server.ReadLine(), line(i)) << server.error();
  wake.Clear();
  ASSERT_TRUE(conn->Write("QUIT :stopping\r\n", err)) << err;
  EXPECT_EQ(server.ReadLine(), line(cut)) << server.error();
  EXPECT_EQ(server.ReadLine(), "QUIT :stopping") << server.error();
}

// A server that accepts TCP and never answers the handshake (a tarpit), and
// a connect that never completes: the time limit ends either, and so does a
// stop at once.
TEST(TlsConnectionTest, ConnectAndHandshakeHaveATimeLimit) {
  std::string where;
  int tarpit = BindLoopback(where);
  ASSERT_GE(tarpit, 0);
  ASSERT_EQ(::listen(tarpit, 8), 0);
  std::string err;
  EXPECT_EQ(TlsConnection::Connect(where, err, Options("", 100, -1)), nullptr);
  EXPECT_EQ(err, "tls: handshake failed: i/o timeout");
  {
    WakePipe wake;
    wake.Signal();
    EXPECT_EQ(TlsConnection::Connect(where, err, Options("", 0, wake.fd())), nullptr);
    // Whichever step it is in (the connect itself may still be under way).
    EXPECT_TRUE(err == "tls: handshake failed: stopped" ||
                err == "dial tcp " + where + ": connect: stopped")
        << err;
  }
  ::close(tarpit);

  // A listener whose queue is full (backlog 0 holds the one connection made
  // first) answers no further TCP connect.
  int full = BindLoopback(where);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::listen(full, 0), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(TlsConnection::Connect(where, err, Options("", 100, -1)), nullptr);
  EXPECT_EQ(err, "dial tcp " + where + ": connect: i/o timeout");
  {
    WakePipe wake;
    wake.Signal();
    EXPECT_EQ(TlsConnection::Connect(where, err, Options("", 0, wake.fd())), nullptr);
    EXPECT_EQ(err, "dial tcp " + where + ": connect: stopped");
  }
  ::close(filler);
  ::close(full);
}

TEST(TlsConnectionTest, ConnectionRefused) {
  // A bound socket that does not listen: connecting to its port is refused.
  std::string where;
  int fd = BindLoopback(where);
  ASSERT_GE(fd, 0);
  std::string err;
  EXPECT_EQ(TlsConnection::Connect(where, err), nullptr);
  EXPECT_EQ(err, "dial tcp " + where + ": connect: Connection refused");
  ::close(fd);
}

TEST(TlsConnectionTest, MalformedAddresses) {
  const struct {
    const char* address;
    const char* err;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:6697", "address [::1:6697: missing ']' in address"},
      {"::1:6697", "address ::1:6697: too many colons in address"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(TlsConnection::Connect(c.address, err), nullptr);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace bix
