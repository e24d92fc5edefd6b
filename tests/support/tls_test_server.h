// An in-process TLS server for tests, with its own freshly made test CA.
//
// The constructor makes a CA and a server certificate (OpenSSL API, in
// memory; ECDSA P-256), writes the CA to ca_file() and listens on the given
// address (port 0: a free port). The test then drives it step by step from
// its own thread while the client (a TlsConnection, a bot, a bixbot process)
// runs on another thread or process:
//
//   TlsTestServer server;                       // listens on 127.0.0.1
//   std::thread bot([&] { ... Connect(server.address(), err,
//                                     TlsOptions{server.ca_file()}) ... });
//   ASSERT_TRUE(server.Accept()) << server.error();
//   EXPECT_EQ(server.ReadLine(), "NICK :vudo");
//   server.SendLine("PING :x");
//   server.Close();                             // the client reads EOF
//   bot.join();
//
// Every blocking call gives up after the timeout (a safety net so a broken
// client fails the test instead of hanging it; no test relies on timing) and
// then says why in error(). One client per server. Not thread-safe: one test
// thread calls it. Writes never raise SIGPIPE.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace bix::testing {

// Which certificate the server presents.
enum class TestCert {
  kValid,      // by the test CA, for IP 127.0.0.1, IP ::1 and DNS localhost
  kOtherHost,  // by the test CA, for IP 127.0.0.2 and DNS other.invalid only
  kExpired,    // by the test CA, for the right names, expired yesterday
  kUnknownCa,  // for the right names, by a CA that is not in ca_file()
};

struct TlsTestServerOptions {
  TestCert cert = TestCert::kValid;
  std::string host = "127.0.0.1";  // address to listen on (an IP literal)
  uint16_t port = 0;               // 0: any free port
  int timeout_ms = 20000;          // per blocking call
  int socket_buffer = 0;           // > 0: SO_RCVBUF and SO_SNDBUF of the socket, in bytes
};

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsTestServerOptions options = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // False when making the certificates or listening failed; error() says why.
  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" (or "[::1]:<port>").
  std::string address() const;
  // PEM file with the test CA: point TlsOptions::ca_file or SSL_CERT_FILE at it.
  const std::string& ca_file() const { return ca_file_; }

  // Accepts one client and completes the handshake. False on a timeout or a
  // failed handshake (a client that refuses the certificate).
  bool Accept();
  // The next line the client sent, without its CR LF; nullopt on a timeout,
  // an error, or when the client ended the stream first (then eof() is true).
  std::optional<std::string> ReadLine();
  // True when the client ends the stream before sending another line within
  // the timeout; a line arriving first makes it false (the line is kept for
  // ReadLine).
  bool WaitForEof();
  bool eof() const { return eof_; }

  // The timeout of each blocking call from now on.
  void SetTimeout(int timeout_ms) { options_.timeout_ms = timeout_ms; }

  bool SendLine(std::string_view line);  // appends CR LF
  bool SendRaw(std::string_view bytes);
  // `bytes` as one record, of which only the first `cut` bytes (of the
  // record as sent) go now; SendHeld sends the rest.
  bool SendCut(std::string_view bytes, size_t cut);
  bool SendHeld();

  // Sends close_notify and closes the socket (the client reads the end).
  void Close();
  // Closes TCP without close_notify.
  void CloseAbruptly();
  // Closes with a TCP reset.
  void Reset();

  struct Tls;

 private:
  bool Fail(std::string text);
  bool FlushOut();
  // Waits for bytes from the socket and hands them to OpenSSL; false on a
  // timeout or error, and on the end of the stream (sets eof_).
  bool FillIn();
  bool ReadMore();
  void CloseSocket();

  TlsTestServerOptions options_;
  TempDir dir_;
  std::string ca_file_;
  std::string error_;
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool eof_ = false;
  long long deadline_ms_ = 0;
  std::string pending_;  // decrypted bytes not yet returned as lines
  std::string held_;     // the rest of a record SendCut cut
  std::unique_ptr<Tls> tls_;
};

// Moves this process into a network namespace of its own with only the
// loopback interface up, so test servers may take fixed ports (6697) without
// meeting anything else on the machine. As root a plain network namespace;
// otherwise inside a user namespace. Call it before any thread starts (a
// gtest Environment's SetUp is fine). False with `err` set when the kernel
// refuses.
bool EnterPrivateNetwork(std::string& err);

// A test environment that enters a private network before the first test:
//   const auto* const kNet = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(EnterPrivateNetwork(err)) << err;
  }
};

}  // namespace bix::testing
