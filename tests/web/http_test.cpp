// The HTTP side over real sockets on loopback, in a private network: the
// methods answered and refused, the headers of every answer, the bounds on
// a request's size, and idle clients that neither block others nor stay.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

// 127.0.0.1, port 0, which no setting may name: the system chooses a free
// port.
web::ListenAddress AnyLoopbackPort() {
  web::ListenAddress address;
  address.Text = "127.0.0.1:0";
  auto* in = reinterpret_cast<sockaddr_in*>(&address.Addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.Len = sizeof *in;
  return address;
}

class HttpTest : public ::testing::Test {
 protected:
  void Start(web::ServerLimits limits = {}) {
    const web::ListenAddress address = AnyLoopbackPort();
    auto server =
        web::HttpServer::Start(address,
                               {{},
                                [](const web::Request& r) {
                                  return web::Response{200, web::kHtml, "<p>" + r.Path + "</p>"};
                                },
                                {},
                                {}},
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
  Start({/*IdleSeconds=*/1, web::kRequestSeconds, web::kMaxConnections});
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

// A client that trickles its request in a byte at a time is not idle, but
// its request must still arrive whole within its own time; and a crowd of
// them never keeps a new client out: the newcomer takes the oldest one's
// place.
TEST_F(HttpTest, TricklingClientsAreCutAndNeverShutOutANewOne) {
  Start({/*IdleSeconds=*/10, /*RequestSeconds=*/1, /*MaxConnections=*/20});
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Socket>(server_->Port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("G");
  }
  const auto started = std::chrono::steady_clock::now();
  Socket fresh(server_->Port());
  fresh.Send(Get("/"));
  const std::string r = fresh.ReadAll(std::chrono::seconds(2));
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // One byte each every 200 ms: never silent, yet gone after their second.
  for (int round = 0; round < 10; ++round) {
    for (auto& s : slow) s->Send("E");
    for (auto& s : slow) s->ReadAll(std::chrono::milliseconds(10));
  }
  for (auto& s : slow) {
    s->ReadAll(std::chrono::seconds(2));
    EXPECT_TRUE(s->closed());
  }
}

// No request here has a body: one that carries one is refused and its
// connection closed, so nothing hidden in it is answered as a request.
TEST_F(HttpTest, ARequestWithABodyIsRefusedAndNothingInItAnswered) {
  Start();
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string headers, body;
    const char* status;
  } cases[] = {
      {"Content-Length: " + std::to_string(hidden.size()) + "\r\n", hidden, "400"},
      {"Transfer-Encoding: chunked\r\n",
       fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", hidden.size(), hidden), "400"},
      {"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + hidden, "400"},
      {"Content-Length: 0\r\nConnection: close\r\n", "", "200"},
  };
  for (const auto& c : cases) {
    Socket s(server_->Port());
    s.Send("GET /one HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body + hidden);
    const std::string r = s.ReadAll(std::chrono::seconds(2));
    EXPECT_TRUE(r.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.headers << r;
    if (std::string_view(c.status) == "400") {
      EXPECT_FALSE(Has(r, "<p>/hidden</p>")) << c.headers << r;
      EXPECT_TRUE(s.closed()) << c.headers;
    }
  }
}

// HTTP/1.1: the connection stays open after an answer, and requests sent
// together are answered in order.
TEST_F(HttpTest, KeepsConnectionsOpenAndAnswersPipelinedRequestsInOrder) {
  Start();
  Socket s(server_->Port());
  s.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = s.ReadAll(std::chrono::milliseconds(500));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  EXPECT_FALSE(Has(first, "Connection: close")) << first;
  EXPECT_FALSE(s.closed());
  s.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\nHEAD /three HTTP/1.1\r\nHost: x\r\n\r\n" +
         Get("/four"));
  const std::string rest = s.ReadAll(std::chrono::seconds(5));
  EXPECT_TRUE(s.closed());
  const size_t two = rest.find("<p>/two</p>"), four = rest.find("<p>/four</p>");
  ASSERT_NE(two, std::string::npos) << rest;
  ASSERT_NE(four, std::string::npos) << rest;
  EXPECT_LT(two, four);
  EXPECT_FALSE(Has(rest, "<p>/three</p>"));  // HEAD: no body
  size_t answers = 0;
  for (size_t at = rest.find("HTTP/1.1 200"); at != std::string::npos;
       at = rest.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << rest;
}

// A request that waits (for the file, say) holds up no other client: what
// needs no waiting is answered at once on the server's thread meanwhile, and
// a request queued behind it that has an answer without the reader (a
// board's copy) leaves the queue with it.
TEST(HttpServer, AWaitingRequestHoldsUpNoOtherClient) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  const web::ListenAddress address = AnyLoopbackPort();
  auto server =
      web::HttpServer::Start(address, {[](const web::Request& r) -> std::optional<web::Response> {
                                         if (r.Path != "/quick") return std::nullopt;
                                         return web::Response{200, web::kHtml, "quick"};
                                       },
                                       [&](const web::Request&) {
                                         std::unique_lock lock(mu);
                                         cv.wait(lock, [&] { return release; });
                                         return web::Response{200, web::kHtml, "slow"};
                                       },
                                       {},
                                       [](const web::Request& r) -> std::optional<web::Response> {
                                         if (r.Path != "/board") return std::nullopt;
                                         return web::Response{200, web::kHtml, "kept board"};
                                       }});
  ASSERT_TRUE(server) << server.error();
  Socket waiting((*server)->Port());
  waiting.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.ReadAll(std::chrono::milliseconds(200)), "");
  for (int i = 0; i < 3; ++i) {
    Socket quick((*server)->Port());
    quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(Has(quick.ReadAll(std::chrono::seconds(2)), "\r\n\r\nquick"));
  }
  Socket board((*server)->Port());
  board.Send("GET /board HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(Has(board.ReadAll(std::chrono::seconds(2)), "\r\n\r\nkept board"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Has(waiting.ReadAll(std::chrono::seconds(5)), "\r\n\r\nslow"));
}

}  // namespace
}  // namespace bix::testing
