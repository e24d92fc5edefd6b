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
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/test_settings.h"

namespace {

struct World {
  World() {
    // On a tmpfs when there is one: the fuzzer is after the code, not fsync.
    std::string tmpl = bix::testing::FastTempBase() + "/bixfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto t = std::make_unique<bix::testing::MemoryTransport>();
    conn = t.get();
    auto made = bix::BixBot::NewBixBot(bix::testing::TestSettings(dir + "/bix.db"), std::move(t),
                                       clock, random, log);
    if (!made) std::abort();
    bot = std::move(*made);
  }
  ~World() { std::filesystem::remove_all(dir); }
  std::string dir;
  bix::FixedClock clock{1'800'000'000};
  bix::SeededRandom random{42};  // deterministic, so a crash replays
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
