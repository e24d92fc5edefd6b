// What every benchmark program shares: a bix.db with N stored players, the
// fixed command mix those players send, and the check that a reply belongs
// to the command that asked for it.
//
// The player file is made the way the bot's own file comes to be: the
// store's migration creates the schema on an empty file, the bot's own
// record is created through BixDb::User (so it is row 1, as on a bot's first
// start), and then N players are inserted in one transaction with the
// store's encodings. Player i (1..N) is row i + 1, nick "p<i>" with six
// digits, host "h<i>.players.example"; everybody is rich and healthy enough
// that no command in the mix is refused for want of coins or health during a
// run, has mined an hour ago, rested 14 hours ago and never benched.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "bix/bot/settings.h"

namespace bix::bench {

// This build's settings (no password), made once.
inline const BotSettings& Settings() {
  static const BotSettings s = BuiltInSettings("");
  return s;
}

// The channel every command is sent to.
inline constexpr std::string_view kChannel = "#bix";

std::string PlayerNick(int64_t i);
std::string PlayerHost(int64_t i);

// Creates `path` (which must not exist) with the bot's row and `players`
// players. False with `err` set on failure.
bool MakePlayersFile(const std::string& path, int64_t players, std::string& err);

enum class Kind { Coins, Watch, Mine, Roll, Send, Rest, Punch, Steal, Bench, Richest };
inline constexpr int kKinds = 10;
std::string_view KindName(Kind k);

struct Command {
  Kind kind;
  int64_t sender = 0;  // player number, 1..N
  int64_t target = 0;  // player number, 0 when the command names nobody
  std::string nick, host;
  std::string text;  // e.g. "#send p000017 1"
  // ":nick!u@host PRIVMSG #bix :text", without CR LF.
  std::string Line() const;
};

// `count` commands: the ten kinds in turn, senders and targets drawn
// uniformly from the N players (a target is never the sender) with a fixed
// seed, so every program that asks gets the same list.
std::vector<Command> MakeWorkload(int64_t players, size_t count, uint64_t seed = 20240601);

// True when `text` (a reply's text) is one of the answers the command's kind
// gives; a reply that belongs to another command is caught here.
bool ReplyFits(Kind kind, std::string_view text);

// Reads the whole file once and syncs it, so the first command of a run does
// not wait for the disk (a fresh copy need not be in the system's file cache,
// and its pages are still to be written back).
void WarmUp(const std::string& path);

// An ostream that throws everything away.
class NullStream : public std::ostream {
 public:
  NullStream() : std::ostream(&buf_) {}

 private:
  struct Buf : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  } buf_;
};

// Summary statistics of latencies in microseconds.
struct Percentiles {
  double median = 0, p95 = 0, p99 = 0, max = 0;
};
Percentiles Summarize(std::vector<double> us);

}  // namespace bix::bench
