// A TLS client connection over TCP (OpenSSL). Verifies the server's
// certificate chain against the OpenSSL default trust store (SSL_CERT_FILE /
// SSL_CERT_DIR override it) and against the host part of the address: an IP
// address must appear in the certificate as an IP; a host name is resolved,
// sent as SNI and matched against the certificate's names. TLS 1.2 or newer.
// TCP_NODELAY is set, so every line leaves the machine when written.
//
// One thread reads and writes. Close() (or the destructor) ends the session.
#pragma once

#include <memory>
#include <string>

#include "bix/net/transport.h"

namespace bix {

class TlsConnection final : public Transport {
 public:
  // `address` is "host:port" or "[v6addr]:port". Returns nullptr on any
  // failure (resolve, connect, handshake, verification) with `err` set.
  static std::unique_ptr<TlsConnection> Connect(const std::string& address, std::string& err);

  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  long Read(char* buf, size_t len, std::string& err) override;
  bool Write(std::string_view data, std::string& err) override;
  void Close() override;

  struct Impl;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bix
