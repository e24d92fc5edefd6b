// NotifySocket against a listening datagram socket, and the watchdog's
// interval from its environment variables.
#include "bix/net/notify_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/notify_listener.h"

namespace bix {
namespace {

using ::testing::ElementsAre;

TEST(NotifySocketTest, SendsEachMessageAsOneDatagram) {
  // Both address kinds must pass the same steps; the trace label tells which round failed.
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    testing::NotifyListener listener(abstract);
    ASSERT_TRUE(listener.ok());
    NotifySocket socket;
    std::string err;
    ASSERT_TRUE(socket.Open(listener.address(), err)) << err;
    EXPECT_TRUE(socket.enabled());
    EXPECT_TRUE(socket.Send("READY=1\nSTATUS=vudo on h:6697", err)) << err;
    EXPECT_TRUE(socket.Send("WATCHDOG=1", err)) << err;
    // Take returns one entry per datagram in sending order, so the line break inside the first
    // message must not split it.
    EXPECT_THAT(listener.Take(), ElementsAre("READY=1\nSTATUS=vudo on h:6697", "WATCHDOG=1"));
  }
}

TEST(NotifySocketTest, OutsideAServiceManagerNothingIsSent) {
  NotifySocket unset;
  std::string err;
  // An empty address is no error: Open succeeds with the socket disabled, and Send then reports
  // success, so callers need no branch of their own.
  EXPECT_TRUE(unset.Open("", err));
  EXPECT_FALSE(unset.enabled());
  EXPECT_TRUE(unset.Send("READY=1", err));

  // The path starts with a slash, so its length alone is the reason to refuse it: 200 bytes do not
  // fit a Unix socket address, which holds 108 on Linux.
  const std::string too_long(200, '/');
  for (const char* bad : {"relative/path", "@", too_long.c_str()}) {
    NotifySocket socket;
    EXPECT_FALSE(socket.Open(bad, err)) << bad;
    EXPECT_FALSE(socket.enabled());
  }
  // The text left in err comes from the last address tried, the overlong one; rfind with position
  // 0 tests for a prefix.
  EXPECT_EQ(err.rfind("NOTIFY_SOCKET: \"", 0), 0u) << err;

  // A socket that went away: the send fails and says why.
  testing::TempDir dir;
  NotifySocket gone;
  // Open succeeds although nothing listens at the path, so the missing socket shows first at Send.
  ASSERT_TRUE(gone.Open(dir.File("none"), err));
  EXPECT_FALSE(gone.Send("READY=1", err));
  EXPECT_EQ(err, "NOTIFY_SOCKET: send: No such file or directory");
}

TEST(NotifySocketTest, WatchdogInterval) {
  // The third argument, 42, is the caller's own process id. Microseconds are divided by 1000:
  // 150000000 gives 150000, and 999 gives 1 instead of 0. The largest unsigned 64-bit value still
  // converts; one more overflows and counts as unset.
  const struct {
    const char* usec;
    const char* pid;
    std::optional<int64_t> ms;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"30s", nullptr, std::nullopt},
      {"150000000", nullptr, 150000},
      {"150000000", "", 150000},
      {"150000000", "42", 150000},
      {"150000000", "43", std::nullopt},  // meant for another process
      {"150000000", "x", std::nullopt},
      {"999", nullptr, 1},
      {"18446744073709551615", nullptr, 18446744073709551},
      {"18446744073709551616", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec ? c.usec : "unset");
    EXPECT_EQ(WatchdogIntervalMs(c.usec, c.pid, 42), c.ms);
  }
}

}  // namespace
}  // namespace bix
