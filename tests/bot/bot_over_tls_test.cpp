// The whole bot over a real TLS connection to the in-process test server:
// registration, the double PING answer, the nick retry, a command's reply and
// the end of the conversation, byte for byte as the server reads them.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "bix/bot/bix_bot.h"
#include "bix/tls/tls_connection.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/tls_test_server.h"

namespace bix {
namespace {

// The test thread plays the server while the bot runs in its own thread, because each side blocks
// waiting for the other. Each ReadLine takes the next line the bot sent, so an extra or misplaced
// line fails the following check.
TEST(BotOverTls, PlaysTheConversationWithARealServer) {
  testing::TlsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  testing::TempDir dir;
  FixedClock clock(1'800'000'000);
  ScriptedRandom random;
  std::ostringstream out;
  // Written by the bot's thread and read only after the join, so it needs no lock.
  std::string bot_err;

  std::thread bot_thread([&] {
    std::string err;
    auto conn = TlsConnection::Connect(server.address(), err, TlsOptions{server.ca_file()});
    if (!conn) {
      bot_err = "connect: " + err;
      return;
    }
    // The blank in the password shows that PASS sends it as one trailing parameter, after a colon.
    BotSettings o = BuiltInSettings("s3 cret");
    o.Irc.Nick = "vudo";
    o.Config.PermittedChannels = {"#bix"};
    o.DbPath = dir.File("bix.db");
    auto bot = BixBot::NewBixBot(std::move(o), std::move(conn), clock, random, out);
    if (!bot) {
      bot_err = "bot: " + bot.error();
      return;
    }
    (*bot)->Run();
  });

  ASSERT_TRUE(server.Accept()) << server.error();
  EXPECT_EQ(server.ReadLine(), "CAP LS 302");
  EXPECT_EQ(server.ReadLine(), "PASS :s3 cret");
  EXPECT_EQ(server.ReadLine(), "NICK :vudo");
  EXPECT_EQ(server.ReadLine(), "USER bix 0.0.0.0 0.0.0.0 :bix");

  server.SendLine(":srv 433 * vudo :Nickname is already in use");
  EXPECT_EQ(server.ReadLine(), "NICK :vudo_");
  server.SendLine(":srv PING :x y");
  // The first answer repeats the server's prefix, the second is a plain PONG.
  EXPECT_EQ(server.ReadLine(), ":srv PONG :x y");
  EXPECT_EQ(server.ReadLine(), "PONG :x y");
  server.SendLine(":srv 001 vudo_ :Welcome");
  server.SendLine(":srv 433 * vudo_ :Nickname is already in use");  // after 001: no retry
  server.SendLine(":Alice!a@alice.example.net PRIVMSG #bix :#PING");
  // Also proves that the second 433 was not answered: a NICK would have been read here first.
  EXPECT_EQ(server.ReadLine(), "PRIVMSG #bix ,beef");
  server.SendLine(":Alice!a@alice.example.net PRIVMSG #bix :#coins");
  // The nick appears in lower case, and the time credit is the fixed clock's 1800000000.
  EXPECT_EQ(server.ReadLine(),
            "PRIVMSG #bix :alice's bixcoin balance: 100. Mining time credit: 1800000000. Total "
            "lost: 0. Bankrupt 0 times.");
  // Closing ends the bot's read with EOF, so Run returns and the join can finish.
  server.Close();
  bot_thread.join();
  EXPECT_EQ(bot_err, "");
  EXPECT_TRUE(out.str().ends_with("Error returned while running client: EOF\n")) << out.str();
}

}  // namespace
}  // namespace bix
