// A name server that never answers: the real bixbot's lookup of the IRC
// server's name counts within BIX_CONNECT_TIMEOUT_SECONDS, and a stop ends
// it at once. The test's mount namespace gets a resolv.conf of its own,
// naming a server on loopback that reads every query and answers none,
// with a resolver timeout far longer than the test waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "faults/fault_support.h"

namespace bix::faults {
namespace {

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(conf_.File("resolv.conf"))
        << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    ASSERT_EQ(
        ::mount(conf_.File("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
        0)
        << std::strerror(errno);
    silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << std::strerror(errno);
  }
  void TearDown() override {
    if (silent_ >= 0) ::close(silent_);
    ::umount("/etc/resolv.conf");
  }
  // True once a query has reached the silent server (within 20 s).
  bool QueryArrived() {
    pollfd p{silent_, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  static double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  testing::TempDir conf_, dir_;
  int silent_ = -1;
  const std::string kAddress = "irc.silent.test:6697";
};

TEST_F(ResolveTest, TheConnectLimitEndsALookupThatNeverAnswers) {
  const auto start = std::chrono::steady_clock::now();
  BotProcess bot(dir_.path(), "/nonexistent-ca.pem",
                 {{"BIX_SERVER_ADDRESS", kAddress}, {"BIX_CONNECT_TIMEOUT_SECONDS", "1"}});
  EXPECT_EQ(bot.Wait(), 0);
  // Well short of the resolver's own 30 s a try: the limit ended the wait.
  EXPECT_LT(SecondsSince(start), 20.0);
  EXPECT_TRUE(QueryArrived());
  EXPECT_TRUE(bot.out().ends_with("err dial tcp: lookup irc.silent.test: i/o timeout\n"))
      << bot.out();
}

TEST_F(ResolveTest, AStopEndsALookupThatNeverAnswers) {
  BotProcess bot(dir_.path(), "/nonexistent-ca.pem",
                 {{"BIX_SERVER_ADDRESS", kAddress}, {"BIX_CONNECT_TIMEOUT_SECONDS", "0"}});
  ASSERT_TRUE(QueryArrived());
  const auto stop = std::chrono::steady_clock::now();
  bot.Signal(SIGTERM);
  EXPECT_EQ(bot.Wait(), 0);
  EXPECT_LT(SecondsSince(stop), 20.0);
  EXPECT_TRUE(bot.out().ends_with("err dial tcp: lookup irc.silent.test: stopped\n")) << bot.out();
}

}  // namespace
}  // namespace bix::faults
