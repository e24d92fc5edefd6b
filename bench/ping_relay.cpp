// bix_ping: the latency of "#ping" through a real IRC server, against the
// round trip of a responder that does no work at all.
//
// Two clients connect with TLS to the server on 127.0.0.1 (the bot is
// already there, in #bix): the responder joins #relay and answers ",beef" to
// every "#ping" in it; the pinger joins #bix and #relay and then, `count`
// times, sends "#ping" to #bix and waits for the bot's ",beef", then sends
// "#ping" to #relay and waits for the responder's. Both legs cross the same
// server, over the same kind of connection, so the difference is the bot's
// own work: reading, the gate, the player lookup, dispatch, the reply.
//
// The pinger announces itself with WEBIRC as a stored player (--nick,
// --host), so the bot finds its record instead of creating one.
//
// --command sends another command to the bot in place of "#ping" (any line
// the bot says in #bix is its answer then), e.g. "#send p000051 1": the
// round trip of a command that commits.
//
// Prints "ping key=value ...", for scripts/bench.sh. Gives up with an error
// after --deadline seconds.
//
//   bix_ping --ca ircd/ca.pem --webirc bixlocal --nick p000050
//            --host h000050.players.example --count 2000
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bix/irc/irc_client.h"
#include "bix/tls/tls_connection.h"

namespace bix::bench {
namespace {

using Steady = std::chrono::steady_clock;

struct Args {
  std::string address = "127.0.0.1:6697", ca, webirc, nick = "p000050",
              host = "h000050.players.example", bot = "vudo", command = "#ping";
  int count = 2000;
  int deadline_s = 120;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bix_ping: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

std::unique_ptr<TlsConnection> Connect(const Args& a) {
  std::string err;
  auto conn = TlsConnection::Connect(a.address, err, TlsOptions{a.ca});
  if (!conn) Die("connect: " + err);
  return conn;
}

// The settings of the two measuring clients: every line goes out at once
// (the client's pacing would time the bucket, not the bot) and no idle PING
// (the deadline watches for a silent server).
irc::IrcSettings Unpaced(const std::string& nick, const std::string& user,
                         const std::string& realname) {
  irc::IrcSettings s{nick, "", user, realname};
  s.SendIntervalMs = 0;
  s.IdleSeconds = 0;
  return s;
}

irc::IrcMessage Privmsg(const std::string& to, const std::string& text) {
  irc::IrcMessage m;
  m.Command = "PRIVMSG";
  m.Params = {to, text};
  return m;
}

bool IsPrivmsg(const irc::IrcMessage& m, const std::string& from, const std::string& to,
               const std::string& text) {
  return m.Command == "PRIVMSG" && m.Prefix && m.Prefix->Name == from && m.Params.size() == 2 &&
         m.Params[0] == to && m.Params[1] == text;
}

// The responder: answers ",beef" to "#ping" in #relay; leaves on "#bye".
void Respond(const Args& a) {
  auto conn = Connect(a);
  irc::IrcClient client(
      *conn, Unpaced("relay", "relay", "relay"), [&](irc::IrcClient& c, const irc::IrcMessage& m) {
        if (m.Command == "001") {
          irc::IrcMessage join;
          join.Command = "JOIN";
          join.Params = {"#relay"};
          c.WriteMessage(join);
        } else if (m.Command == "PRIVMSG" && m.Params.size() == 2 && m.Params[0] == "#relay") {
          if (m.Params[1] == "#ping") c.WriteMessage(Privmsg("#relay", ",beef"));
          if (m.Params[1] == "#bye") conn->Close();
        }
      });
  client.Run();
}

class Pinger {
 public:
  explicit Pinger(const Args& a) : a_(a) {}

  void Run() {
    conn_ = Connect(a_);
    std::string err;
    if (!conn_->Write("WEBIRC " + a_.webirc + " u " + a_.host + " 127.0.0.1\r\n", err)) {
      Die("WEBIRC: " + err);
    }
    irc::IrcClient client(*conn_, Unpaced(a_.nick, "u", "pinger"),
                          [this](irc::IrcClient& c, const irc::IrcMessage& m) { Handle(c, m); });
    const std::string end = client.Run();
    if (static_cast<int>(relay_us_.size()) < a_.count) Die("the conversation ended: " + end);
  }

  const std::vector<double>& bot_us() const { return bot_us_; }
  const std::vector<double>& relay_us() const { return relay_us_; }

 private:
  void Write(irc::IrcClient& c, const std::string& command, std::vector<std::string> params) {
    irc::IrcMessage m;
    m.Command = command;
    m.Params = std::move(params);
    c.WriteMessage(m);
  }

  void Handle(irc::IrcClient& c, const irc::IrcMessage& m) {
    if (m.Command == "001") {
      Write(c, "JOIN", {"#bix,#relay"});
    } else if (m.Command == "353" && m.Params.size() >= 4) {
      // " vudo @relay ...": the names in the channel, with their prefixes.
      const std::string names = " " + m.Params.back() + " ";
      auto has = [&](const std::string& nick) {
        return names.find(" " + nick + " ") != std::string::npos ||
               names.find("@" + nick + " ") != std::string::npos;
      };
      if (m.Params[2] == "#bix" && has(a_.bot)) bot_here_ = true;
      if (m.Params[2] == "#relay" && has("relay")) relay_here_ = true;
    } else if (m.Command == "366" && m.Params.size() >= 2 && !started_) {
      // End of a names list: ask again until both are there.
      const std::string& channel = m.Params[1];
      const bool here = channel == "#bix" ? bot_here_ : relay_here_;
      if (!here) {
        if (++names_asked_ > 200) Die(channel + ": nobody there to answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Write(c, "NAMES", {channel});
      } else if (bot_here_ && relay_here_) {
        started_ = true;
        Ping(c, "#bix");
      }
    } else if (m.Command == "PRIVMSG" && started_) {
      const auto now = Steady::now();
      const double us = std::chrono::duration<double, std::micro>(now - sent_).count();
      const bool answer = a_.command == "#ping" ? IsPrivmsg(m, a_.bot, "#bix", ",beef")
                                                : m.Prefix && m.Prefix->Name == a_.bot &&
                                                      m.Params.size() == 2 && m.Params[0] == "#bix";
      if (waiting_ == "#bix" && answer) {
        bot_us_.push_back(us);
        Ping(c, "#relay");
      } else if (waiting_ == "#relay" && IsPrivmsg(m, "relay", "#relay", ",beef")) {
        relay_us_.push_back(us);
        if (static_cast<int>(relay_us_.size()) == a_.count) {
          c.WriteMessage(Privmsg("#relay", "#bye"));
          conn_->Close();
        } else {
          Ping(c, "#bix");
        }
      } else {
        Die("unexpected message from " + (m.Prefix ? m.Prefix->Name : std::string("?")) + ": " +
            (m.Params.empty() ? std::string() : m.Params.back()));
      }
    }
  }

  void Ping(irc::IrcClient& c, const std::string& channel) {
    waiting_ = channel;
    sent_ = Steady::now();
    c.WriteMessage(Privmsg(channel, channel == "#bix" ? a_.command : "#ping"));
  }

  const Args& a_;
  std::unique_ptr<TlsConnection> conn_;
  bool bot_here_ = false, relay_here_ = false, started_ = false;
  int names_asked_ = 0;
  std::string waiting_;
  Steady::time_point sent_;
  std::vector<double> bot_us_, relay_us_;
};

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

int Main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--address") {
      a.address = v;
    } else if (k == "--ca") {
      a.ca = v;
    } else if (k == "--webirc") {
      a.webirc = v;
    } else if (k == "--nick") {
      a.nick = v;
    } else if (k == "--host") {
      a.host = v;
    } else if (k == "--bot") {
      a.bot = v;
    } else if (k == "--command") {
      a.command = v;
    } else if (k == "--count") {
      a.count = std::stoi(v);
    } else if (k == "--deadline") {
      a.deadline_s = std::stoi(v);
    } else {
      Die("unknown option " + k);
    }
  }
  if (a.ca.empty() || a.webirc.empty() || a.count <= 0 || argc % 2 == 0) {
    Die("usage: bix_ping --ca FILE --webirc PASSWORD [--nick N --host H] [--count K] "
        "[--address A] [--bot NICK] [--command TEXT] [--deadline S]");
  }
  std::thread([s = a.deadline_s] {
    std::this_thread::sleep_for(std::chrono::seconds(s));
    Die("no result within " + std::to_string(s) + " s");
  }).detach();

  std::thread responder(Respond, std::cref(a));
  Pinger pinger(a);
  pinger.Run();
  responder.join();

  const auto& b = pinger.bot_us();
  const auto& r = pinger.relay_us();
  const double bm = Percentile(b, 0.5), rm = Percentile(r, 0.5);
  std::printf(
      "ping count=%d bot_median_us=%.1f bot_p95_us=%.1f bot_p99_us=%.1f relay_median_us=%.1f "
      "relay_p95_us=%.1f relay_p99_us=%.1f ratio_median=%.2f\n",
      a.count, bm, Percentile(b, 0.95), Percentile(b, 0.99), rm, Percentile(r, 0.95),
      Percentile(r, 0.99), bm / rm);
  return 0;
}

}  // namespace
}  // namespace bix::bench

int main(int argc, char** argv) { return bix::bench::Main(argc, argv); }
