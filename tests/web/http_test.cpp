// The HTTP side over real sockets on loopback, in a private network: the
// methods answered and refused, the headers of every answer, the bounds on
// a request's size, and idle clients that neither block others nor stay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bix/web/http_server.h"
#include "support/tls_test_server.h"

namespace bix::testing {
namespace {

const auto* const kNet = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close before it has read all
      off += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes, or what came within `limit`.
  std::string ReadAll(std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class HttpTest : public ::testing::Test {
 protected:
  void Start(web::ServerLimits limits = {}) {
    // Port 0, which no setting may name: the system chooses a free port.
    web::ListenAddress address;
    address.Text = "127.0.0.1:0";
    auto* in = reinterpret_cast<sockaddr_in*>(&address.Addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.Len = sizeof *in;
    auto server = web::HttpServer::Start(
        address,
        [](std::string_view path) {
          return web::Response{200, web::kHtml, "<p>" + std::string(path) + "</p>"};
        },
        limits);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  // The whole answer to `request`, sent on a connection of its own.
  std::string Ask(const std::string& request) {
    Socket s(server_->Port());
    EXPECT_TRUE(s.connected());
    s.Send(request);
    return s.ReadAll(std::chrono::seconds(5));
  }
  static std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n";
  }
  std::unique_ptr<web::HttpServer> server_;
};

TEST_F(HttpTest, AnswersGetAndHeadAndRefusesEveryOtherMethod) {
  Start();
  const std::string get = Ask(Get("/player/a%2Fb"));
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200")) << get;
  EXPECT_TRUE(Has(get, "<p>/player/a/b</p>")) << get;
  const std::string head = Ask("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_FALSE(Has(head, "<p>")) << head;
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"}) {
    const std::string r = Ask(std::string(method) +
                              " / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                              "Connection: close\r\n\r\nabc");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 405")) << method << ": " << r;
    EXPECT_TRUE(Has(r, "Allow: GET, HEAD\r\n")) << method << ": " << r;
    EXPECT_FALSE(Has(r, "<p>/")) << method;
  }
}

TEST_F(HttpTest, EveryAnswerCarriesTheSecurityHeadersAndNoCookie) {
  Start();
  const std::string requests[] = {Get("/"), "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n",
                                  Get("/" + std::string(9000, 'a'))};
  for (const std::string& request : requests) {
    const std::string r = Ask(request);
    EXPECT_TRUE(
        Has(r, "\r\nContent-Security-Policy: " + std::string(web::kSecurityPolicy) + "\r\n"))
        << r;
    EXPECT_TRUE(Has(r, "\r\nX-Content-Type-Options: nosniff\r\n")) << r;
    EXPECT_TRUE(Has(r, "\r\nContent-Type: text/html; charset=utf-8\r\n")) << r;
    EXPECT_FALSE(Has(r, "Set-Cookie")) << r;
  }
}

TEST_F(HttpTest, BoundsTheRequestLineAndTheHeaderFields) {
  Start();
  // "GET <target> HTTP/1.1" is 13 bytes besides the target; "Host: x" and
  // "Connection: close" with their CRLFs are 28 bytes of header fields.
  const std::string at_line_limit = "/" + std::string(web::kMaxRequestLine - 14, 'a');
  const std::string pad = "X-Pad: " + std::string(web::kMaxHeaderBytes - 28 - 9, 'b') + "\r\n";
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {Get(at_line_limit), "200"},
      {Get(at_line_limit + "a"), "414"},
      {Get("/?q=" + std::string(web::kMaxRequestLine, 'q')), "414"},
      {Get("/" + std::string(4 * web::kMaxRequestLine, 'a')), "414"},
      {Get("/", pad), "200"},
      {Get("/", "X: y\r\n" + pad), "431"},
      {Get("/", "X-Pad: " + std::string(4 * web::kMaxHeaderBytes, 'b') + "\r\n"), "431"},
      {"\x01\x02\x03 nonsense\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    const std::string r = Ask(c.request);
    EXPECT_TRUE(r.starts_with(std::string("HTTP/1.1 ") + c.status))
        << c.status << " for a request of " << c.request.size() << " bytes: " << r.substr(0, 60);
  }
}

TEST_F(HttpTest, IdleClientsNeitherBlockOthersNorStay) {
  Start({/*IdleSeconds=*/1, web::kMaxConnections});
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Socket>(server_->Port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2 == 0) idle.back()->Send("GET / HT");  // a slow client, stopped halfway
  }
  Socket normal(server_->Port());
  normal.Send(Get("/"));
  const std::string r = normal.ReadAll(std::chrono::seconds(2));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  // The server drops each idle one by itself after its second of silence.
  for (auto& s : idle) {
    s->ReadAll(std::chrono::seconds(10));
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(HttpTest, ConnectionsBeyondTheLimitWaitUntilOthersEnd) {
  Start({web::kIdleSeconds, /*MaxConnections=*/4});
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Socket>(server_->Port()));
  Socket extra(server_->Port());
  extra.Send(Get("/"));
  // The server takes no fifth connection while four are open...
  EXPECT_EQ(extra.ReadAll(std::chrono::milliseconds(300)), "");
  held.clear();
  // ...and answers it once the others are gone.
  const std::string r = extra.ReadAll(std::chrono::seconds(5));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
}

}  // namespace
}  // namespace bix::testing
