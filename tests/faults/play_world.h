// An in-process bot for play tests: the real BixBot over a MemoryTransport,
// on a bix.db in a temporary directory, with a fixed clock and a seeded
// random source, and a direct look into the file.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "bix/bot/bix_bot.h"
#include "faults/fault_support.h"
#include "support/memory_transport.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/test_settings.h"

namespace bix::faults {

inline constexpr const char* kAdminHost = "admin.example.org";
inline constexpr const char* kBotHost = "bot.example.org";

class PlayWorld {
 public:
  explicit PlayWorld(uint64_t seed = 1, store::JournalMode journal = store::JournalMode::Delete)
      : random_(seed) {
    auto conn = std::make_unique<testing::MemoryTransport>();
    conn_ = conn.get();
    BotSettings settings = testing::TestSettings(dir_.File("bix.db"));
    settings.Journal = journal;
    auto bot = BixBot::NewBixBot(std::move(settings), std::move(conn), clock_, random_, log_);
    EXPECT_TRUE(bot) << bot.error();
    if (bot) bot_ = std::move(*bot);
    db_ = std::make_unique<DbFile>(dir_.File("bix.db"), true);
  }

  // One PRIVMSG from `nick` (host `host`) to `target`, straight into the
  // gate; the lines the bot wrote for it, as written (CR LF included).
  std::vector<std::string> Say(const std::string& nick, const std::string& host,
                               const std::string& text, const std::string& target = "#bix") {
    irc::IrcMessage m;
    m.Prefix = irc::IrcPrefix{nick, "u", host};
    m.Command = "PRIVMSG";
    m.Params = {target, text};
    bot_->Msg(m);
    std::vector<std::string> out = conn_->writes();
    conn_->ClearWrites();
    std::ostringstream().swap(log_);
    return out;
  }

  // The lines fed as the server's, through the IRC client until they run out;
  // what the bot wrote after its registration lines, as written.
  std::vector<std::string> Feed(const std::string& bytes) {
    conn_->Feed(bytes);
    bot_->Run();
    std::vector<std::string> out = conn_->writes();
    out.erase(out.begin(), out.begin() + std::min<size_t>(2, out.size()));
    return out;
  }

  FixedClock& clock() { return clock_; }
  BixBot& bot() { return *bot_; }
  DbFile& db() { return *db_; }
  std::string log() const { return log_.str(); }
  const std::string& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  FixedClock clock_{1'800'000'000};
  SeededRandom random_;
  std::ostringstream log_;
  testing::MemoryTransport* conn_ = nullptr;
  std::unique_ptr<BixBot> bot_;
  std::unique_ptr<DbFile> db_;
};

// True when `line` is one IRC line: CR LF at its end and no CR, LF or NUL
// before it.
inline bool OneLine(const std::string& line) {
  return line.size() >= 2 && line.ends_with("\r\n") &&
         line.find_first_of(std::string("\r\n\0", 3)) == line.size() - 2;
}

}  // namespace bix::faults
