// The whole message path: an arbitrary PRIVMSG text from an arbitrary prefix
// through the gate, routing, dispatcher and handlers, against a temporary
// bix.db. Nothing may crash, a message gets at most one line back, and no line
// the bot writes may carry CR, LF or NUL inside it. The world (bot and file)
// lives across inputs, so commands meet the rows earlier ones made; it starts
// afresh now and then, so the table stays small enough to keep inputs fast.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "bix/bot/bix_bot.h"
#include "support/memory_transport.h"

namespace {

// Deterministic draws, so a crash replays.
class SplitMix final : public bix::RandomSource {
 public:
  uint64_t Below(uint64_t bound) override {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return bound == 0 ? 0 : z % bound;
  }

 private:
  uint64_t state_ = 42;
};

struct World {
  World() {
    char tmpl[] = "/tmp/bixfuzz.XXXXXX";
    dir = mkdtemp(tmpl);
    auto t = std::make_unique<bix::testing::MemoryTransport>();
    conn = t.get();
    bix::BotOptions o;
    o.irc = {"vudo", "", "bix", "bix"};
    o.irc.send_interval_ms = 0;
    o.config.PermittedChannels = {"#bix", "#bixcasino"};
    o.config.IgnoredHosts = {"ignored.example.org"};
    o.AdminHost = "admin.example.org";
    o.BotHost = "bot.example.org";
    o.SourceAddress = "https://example.org/bixbot";
    o.DbPath = dir + "/bix.db";
    std::string err;
    bot = bix::BixBot::NewBixBot(std::move(o), std::move(t), clock, random, log, err);
    if (!bot) std::abort();
  }
  ~World() { std::filesystem::remove_all(dir); }
  std::string dir;
  bix::FixedClock clock{1'800'000'000};
  SplitMix random;
  std::ostringstream log;
  bix::testing::MemoryTransport* conn;
  std::unique_ptr<bix::BixBot> bot;
};

constexpr int kInputsPerWorld = 20000;

World& TheWorld() {
  static std::unique_ptr<World> w;
  static int inputs = 0;
  if (!w || ++inputs % kInputsPerWorld == 0) {
    w.reset();
    w = std::make_unique<World>();
  }
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::string in(reinterpret_cast<const char*>(data), size);
  // Layout: byte 0 picks the target and clock step, then "nick\nhost\ntext".
  uint8_t sel = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
  if (!in.empty()) in.erase(0, 1);
  std::string parts[3];
  for (int i = 0, pos = 0; i < 3; ++i) {
    size_t nl = i < 2 ? in.find('\n', pos) : std::string::npos;
    parts[i] = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl == std::string::npos) break;
    pos = static_cast<int>(nl + 1);
  }
  static const char* kTargets[] = {"#bix", "#bixcasino", "vudo", "#other"};
  bix::irc::IrcMessage m;
  m.Prefix = bix::irc::IrcPrefix{parts[0], "u", (sel & 0x10) ? "admin.example.org" : parts[1]};
  m.Command = "PRIVMSG";
  m.Params = {kTargets[sel & 3], parts[2]};
  w.clock.Advance(static_cast<int64_t>(sel >> 2) * 3600);
  w.bot->Msg(m);
  if (w.conn->writes().size() > 1) std::abort();
  for (const auto& line : w.conn->writes()) {
    if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) std::abort();
    std::string body = line.substr(0, line.size() - 2);
    if (body.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  }
  w.conn->ClearWrites();
  std::ostringstream().swap(w.log);
  return 0;
}
