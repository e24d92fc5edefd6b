// BixBot: the bot object. Owns the IRC client, the connection, the store and
// the game for the life of the process; holds the gate's lists (BixConfig)
// and routes every accepted PRIVMSG to the game.
//
// Single-threaded: Run() reads lines and calls HandleIrcMsg on the calling
// thread; the gate, the store and the game run there too.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/game/bix_game.h"
#include "bix/irc/irc_client.h"
#include "bix/net/transport.h"
#include "bix/store/bix_db.h"

namespace bix {

struct BixConfig {
  std::vector<std::string> PermittedChannels;
  std::vector<std::string> IgnoredHosts;
};

// Everything NewBixBot needs besides the connection.
struct BotOptions {
  irc::IrcSettings irc;
  BixConfig config;
  std::string AdminHost;
  std::string BotHost;
  std::string SourceAddress;
  std::string DbPath = "bix.db";
};

// The built-in settings of this build (settings.h), with `pass`.
BotOptions BuiltInOptions(const std::string& pass);

class BixBot final : public game::GameHost {
 public:
  // Opens the store (migrating it) and builds the game and the IRC client.
  // Nothing is sent yet. Returns nullptr when the store cannot be opened,
  // with `err` set (the open-failure event is already on `out`). `out` gets
  // the diagnostics and the console log; `clock` and `random` must outlive
  // the bot.
  static std::unique_ptr<BixBot> NewBixBot(BotOptions options, std::unique_ptr<Transport> conn,
                                           Clock& clock, RandomSource& random, std::ostream& out,
                                           std::string& err);
  ~BixBot() override;

  // Runs the conversation until it ends, prints "Error returned while
  // running client: <error>" and closes the connection.
  void Run();

  void HandleIrcMsg(irc::IrcClient& client, const irc::IrcMessage& m);

  // The gate and routing.
  bool Admin(const irc::IrcMessage& m) const;
  static bool Allowed(const std::string& s, const std::vector<std::string>& list);
  bool CanRespond(const irc::IrcMessage& m) const;
  void Msg(const irc::IrcMessage& m);

  // GameHost.
  const std::string& Nick() const override { return Nick_; }
  void reply(const irc::IrcMessage& m, const std::string& text) override;

  void say(const std::string& dest, const std::string& msg);
  void write(const std::string& cmd, std::vector<std::string> params);

  irc::IrcClient& client() { return *client_; }
  store::BixDb& Db() { return *Db_; }
  game::BixGame& game() { return *game_; }

 private:
  BixBot(BotOptions options, std::unique_ptr<Transport> conn, std::ostream& out);

  BotOptions options_;
  std::unique_ptr<Transport> conn_;
  std::ostream& out_;
  const BixConfig& c_;
  std::string Nick_;
  std::unique_ptr<store::BixDb> Db_;
  std::unique_ptr<game::BixGame> game_;
  std::unique_ptr<irc::IrcClient> client_;
  // Set while the game answers a leader list: a cut keeps whole entries.
  bool list_reply_ = false;
};

}  // namespace bix
