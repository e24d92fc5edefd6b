// bix_members: the IRC client's heap after players came and went. In
// process, over an in-memory connection: a server that acknowledges
// extended-join and account-notify, the bot in #bix, then N identified
// players who each JOIN and PART (or are KICKed); and, on a second
// connection, a capability list of N lines that never ends. The heap in use
// (mallinfo2) is read before and after each.
//
//   bix_members [--players 100000]
//
// Prints "members idle_kb=... after_part_kb=... after_kick_kb=..." and
// "ls idle_kb=... after_kb=...".
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bix/irc/irc_client.h"
#include "support/memory_transport.h"

namespace {

size_t HeapKb() { return mallinfo2().uordblks / 1024; }

bix::irc::IrcSettings Settings() {
  bix::irc::IrcSettings s{"vudo", "", "bix", "bix"};
  s.NegotiateCaps = true;
  s.SendIntervalMs = 0;
  return s;
}

// N players joining and leaving #bix: heap in KB once they are gone.
size_t Members(int players, bool kick) {
  bix::testing::MemoryTransport t;
  bix::irc::IrcClient client(t, Settings(), nullptr);
  std::string lines =
      ":srv CAP * LS :extended-join account-notify\r\n"
      ":srv CAP vudo ACK :extended-join account-notify\r\n"
      ":srv 001 vudo :hi\r\n:vudo!bix@h JOIN #bix * :bix\r\n";
  t.Feed(lines);
  for (int i = 0; i < players; ++i) {
    const std::string nick = "player" + std::to_string(i);
    std::string l = ":" + nick + "!u@h JOIN #bix " + nick + " :x\r\n";
    l += kick ? ":op!o@h KICK #bix " + nick + " :out\r\n" : ":" + nick + "!u@h PART #bix\r\n";
    t.Feed(l);
  }
  client.Run();
  return HeapKb();
}

size_t EndlessLs(int lines) {
  bix::testing::MemoryTransport t;
  bix::irc::IrcClient client(t, Settings(), nullptr);
  for (int i = 0; i < lines; ++i) {
    t.Feed(":srv CAP * LS * :x-cap-" + std::to_string(i) + " y-cap-" + std::to_string(i) + "\r\n");
  }
  client.Run();
  return HeapKb();
}

}  // namespace

int main(int argc, char** argv) {
  int players = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--players") == 0) players = std::atoi(argv[i + 1]);
  }
  const size_t idle = HeapKb();
  const size_t parted = Members(players, false);
  const size_t kicked = Members(players, true);
  std::printf("members idle_kb=%zu after_part_kb=%zu after_kick_kb=%zu\n", idle, parted, kicked);
  std::printf("ls idle_kb=%zu after_kb=%zu\n", HeapKb(), EndlessLs(players));
  return 0;
}
