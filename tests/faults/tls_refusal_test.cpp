// The real bixbot refuses a server whose certificate does not hold for
// 127.0.0.1: it says why on "err ...", exits 0 and never opens bix.db. (The
// certificate from an unknown CA is covered with the executable's own tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "faults/fault_support.h"

namespace bix::faults {
namespace {

using testing::TestCert;
using testing::TlsTestServer;
using testing::TlsTestServerOptions;

TEST(TlsRefusalTest, CertificatesThatDoNotHoldAreRefused) {
  const struct {
    TestCert cert;
    const char* out;
  } cases[] = {
      {TestCert::kOtherHost, "err tls: certificate verify failed: IP address mismatch\n"},
      {TestCert::kExpired, "err tls: certificate verify failed: certificate has expired\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    testing::TempDir dir;
    TlsTestServer server(TlsTestServerOptions{.cert = c.cert, .port = 6697});
    ASSERT_TRUE(server.ok()) << server.error();
    BotProcess bot(dir.path(), server.ca_file());
    EXPECT_FALSE(server.Accept());
    EXPECT_EQ(bot.Wait(), 0);
    // "PASS len", the settings line, the refusal.
    const std::string out = bot.out();
    EXPECT_TRUE(out.starts_with("PASS len 0\nsettings: server 127.0.0.1:6697, ")) << out;
    EXPECT_TRUE(out.ends_with(c.out)) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(bot.err(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.File("bix.db")));
  }
}

}  // namespace
}  // namespace bix::faults
