// A TLS client connection over TCP (OpenSSL). Verifies the server's
// certificate chain against the OpenSSL default trust store (SSL_CERT_FILE /
// SSL_CERT_DIR override it) or a given CA file, and against the host part of
// the address: an IP address must appear in the certificate as an IP; a host
// name is resolved, sent as SNI and matched against the certificate's names.
// TLS 1.2 or newer. TCP_NODELAY is set, so every line leaves the machine when
// written. Writes never raise SIGPIPE: a peer that went away is a failed
// write.
//
// One thread reads and writes. Close() (or the destructor) ends the session.
//
// Error texts name the step and carry the system's or OpenSSL's reason:
//   "address 127.0.0.1: missing port in address"
//   "dial tcp: lookup no.such.host: Name or service not known"
//   "dial tcp: lookup irc.example.net: i/o timeout" (the connect time limit;
//   "stopped" when WakeFd became readable)
//   "dial tcp 127.0.0.1:6697: connect: Connection refused"
//   "tls: certificate verify failed: unable to get local issuer certificate"
//   "tls: handshake failed: EOF (is this port TLS?)" (also after "wrong version
//   number": a port that speaks no TLS)
//   "tls: handshake failed: i/o timeout"      (the connect time limit)
//   "write tcp 127.0.0.1:6697: stopped"       (WakeFd became readable)
//   "read tcp 127.0.0.1:6697: Connection reset by peer"
//   "write tcp 127.0.0.1:6697: Broken pipe"
#pragma once

#include <memory>
#include <string>

#include "bix/net/transport.h"

namespace bix {

struct TlsOptions {
  // PEM file of the trusted CAs. Empty: the OpenSSL default trust store.
  std::string CaFile;
  // A write that cannot go on for this long fails ("i/o timeout").
  int WriteTimeoutMs = 120000;
  // The name lookup, the TCP connect (every address in turn) and the
  // handshake together end after this long ("i/o timeout"). <= 0: no limit
  // (the lookup then ends when the system resolver gives up).
  int ConnectTimeoutMs = 0;
  // Readable once the process is asked to stop (-1: none). It ends every
  // wait of the connection at once: the connect, the handshake ("stopped")
  // and a write that waits for the socket (which then fails with "stopped"
  // but keeps the session: a later write, such as a QUIT, is tried at once
  // and goes when the socket takes it). Must stay open while the connection
  // lives.
  int WakeFd = -1;
  // A client certificate (PEM, the chain after it) and its private key
  // (PEM) presented to the server. Empty: none.
  std::string CertFile = {};
  std::string KeyFile = {};
};

class TlsConnection final : public Transport {
 public:
  // `address` is "host:port" or "[v6addr]:port". Every address the host
  // resolves to is tried in turn. Returns nullptr on any failure (resolve,
  // connect, handshake, verification, the time limit, a stop) with `err`
  // set. The lookup runs on a thread of its own, left behind when the time
  // limit or a stop ends the wait for it.
  static std::unique_ptr<TlsConnection> Connect(const std::string& address, std::string& err);
  static std::unique_ptr<TlsConnection> Connect(const std::string& address, std::string& err,
                                                const TlsOptions& options);

  // Loads CertFile and KeyFile as Connect would, and checks that the key is
  // the certificate's. Empty when they load; else the reason, with
  // `key_at_fault` telling which file it is about.
  static std::string ClientCertificateProblem(const TlsOptions& options, bool& key_at_fault);

  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Bytes OpenSSL has decrypted already count as ready before the socket
  // is polled.
  Wait WaitReadable(int timeout_ms, int wake_fd) override;
  // Never blocks (the socket is non-blocking after the handshake): what
  // OpenSSL holds or the socket has; kNothingYet while a record is
  // incomplete. 0 at the end of the stream: a close_notify, or the peer
  // closing TCP without one. -1 on failure, or after Close().
  long Read(char* buf, size_t len, std::string& err) override;
  // All of `data` (waiting for the socket as needed, up to the write
  // timeout, or until WakeFd is readable), or false.
  bool Write(std::string_view data, std::string& err) override;
  // Sends close_notify (unless the session already failed) and closes the
  // socket. Idempotent.
  void Close() override;

  struct Impl;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  bool WriteAll(std::string_view data, std::string& err);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bix
