"""The real bot on a real IRC server, unattended, as on a real network.

run-realservers.sh sets up the private network and mount namespace and runs
this with one server (ngircd, hybrid or inspircd) and one scenario. The server
keeps the flood and penalty settings Debian ships, its ping frequency lowered
to PING seconds. The bot runs under a supervisor loop like the systemd unit's
(Restart=always, RestartSec=5), with its settings from the environment and
autojoin on. The administrator's client (127.0.0.2) shows as admin.example.org
through the DNS responder; players come from their own loopback addresses.

A scenario is a method of Play marked @scenario: the servers it runs on and
the pacing the bot gets for it (the built-in pacing where the pacing is what it
tests, else a quicker one). Every scenario starts on a fresh server with a
fresh bix.db, after joins_by_itself (the bot joins both channels with nobody
asking it), and is a ctest test of its own per server,
realservers_<server>_<scenario> (CMake lists them with --list):
  flood             10 players send 5 commands each as fast as the server lets
                    them: every reply arrives, in each player's order
  long_replies      #roll with a 480-byte word and a leaderboard of ten
                    30-character nicks with 19-digit numbers
  pings_in_backlog  idle, and with one reply every 4 s so that the server's
                    PINGs come while replies wait, every PING is answered
                    in time
  restart           the server is killed and started again: the bot is back in
                    its channels answering #ping within 20 s, coins as before
Throughout: the bot is never disconnected (one start only, until the server
is killed) and every line of the bot's that anybody receives is valid UTF-8.

fairness.py holds the scenarios of fairness between players
(flood_beside_innocents, twenty_at_once) and turns.py those of commands that
wait for their turn (attack_2, attack_5, attack_10, fifty_at_once), functions
of a Play registered below like the methods, with the built-in pacing and
command budget they measure.
"""

import argparse
import os
import re
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import irc.buffer  # noqa: E402
import irc.client  # noqa: E402

import fairness  # noqa: E402
import ircds  # noqa: E402
import ircplayer  # noqa: E402
import turns  # noqa: E402

BOT = "vudo"
ADMIN_HOST = "admin.example.org"
CHANNELS = ["#bix", "#bixcasino"]
PING = 3  # the servers' ping frequency, seconds
RESTART_SEC = 5  # as the systemd unit
BACK_WITHIN = 20  # seconds from the server's restart to the bot answering again
SERVERS = ("ngircd", "hybrid", "inspircd")
# The pacing of a scenario that does not test the pacing: quicker than the
# built-in one, within what the servers' shipped flood settings take from a
# voiced client (hybrid parses 5 lines a second and holds 2560 bytes unread).
QUICK = {"BIX_SEND_BURST": "10", "BIX_SEND_INTERVAL_MS": "200"}

SCENARIOS = {}  # name -> (Play method, servers, pacing)


def scenario(servers=SERVERS, pacing=None):
    """Registers a method of Play as a scenario on those servers, the bot
    started with that pacing (a dict of BIX_SEND_* settings; None: built in)."""
    def register(method):
        SCENARIOS[method.__name__] = (method, tuple(servers), dict(pacing or {}))
        return method
    return register


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class CheckedBuffer(irc.buffer.LineBuffer):
    """Hands on every received line as text and keeps the lines that are not
    valid UTF-8 (the python3-irc default would raise and stop the reactor)."""

    invalid = []

    def lines(self):
        for line in super().lines():
            try:
                yield line.decode("utf-8")
            except UnicodeDecodeError:
                CheckedBuffer.invalid.append(line)
                yield line.decode("utf-8", "replace")


irc.client.ServerConnection.buffer_class = CheckedBuffer


class Supervisor(threading.Thread):
    """Restart=always: runs the bot again RESTART_SEC after every exit."""

    logs_made = 0

    def __init__(self, args, env):
        super().__init__(daemon=True)
        self.args, self.env = args, env
        self.starts = []  # (monotonic start time, log path)
        self.exits = []  # exit statuses
        self.proc = None
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            Supervisor.logs_made += 1
            log_path = os.path.join(self.args.work, "bot-%d.log" % Supervisor.logs_made)
            with open(log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["timeout", "--kill-after=5", str(self.args.max_seconds), self.args.bot],
                    cwd=self.args.work, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                    stdin=subprocess.DEVNULL)
            self.starts.append((time.monotonic(), log_path))
            self.exits.append(self.proc.wait())
            self.stopping.wait(RESTART_SEC)

    def stop(self):
        """Ends the bot and the loop without waiting (see stopped)."""
        self.stopping.set()
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()

    def stopped(self):
        return not self.is_alive()

    def logs(self):
        out = []
        for _, path in self.starts:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
                out.append("--- %s (end) ---\n%s" % (path, text[-1500:]))
        return "\n".join(out)


class Sender:
    """Lines of the players to the first channel, each player's in order and
    each sent the moment its previous one got through, so the server takes
    them as fast as it lets them. A line the server refuses with a notice
    (hybrid's channel-wide limit: "throttled due to flooding") is sent again a
    second later. The administrator, in the channel, sees which lines got
    through and in what order (seen). A player's lines must be distinct."""

    def __init__(self, play, lines):
        self.play = play
        self.queue = {nick: list(ls) for nick, ls in lines.items()}
        self.inflight = {nick: None for nick in lines}
        self.retry_at = {nick: 0.0 for nick in lines}
        self.seen = {nick: [] for nick in lines}
        self.resends = 0
        self.by_nick = {p.nick: p for p in play.players}
        play.admin.messages.clear()
        self.step()

    def step(self):
        admin = self.play.admin
        while admin.messages:
            m = admin.messages.popleft()
            if m.kind == "pubmsg" and m.target == CHANNELS[0] and m.nick in self.queue:
                self.seen[m.nick].append(m.text)
                if m.text == self.inflight[m.nick]:
                    self.inflight[m.nick] = None
        now = time.monotonic()
        for nick, p in self.by_nick.items():
            if nick not in self.queue:
                continue
            refused = any(m.kind == "privnotice" and "flood" in m.text.lower()
                          for m in p.messages)
            kept = [m for m in p.messages if m.kind != "privnotice"]
            p.messages.clear()
            p.messages.extend(kept)
            if refused and self.inflight[nick] is not None:
                self.queue[nick].insert(0, self.inflight[nick])
                self.inflight[nick] = None
                self.retry_at[nick] = now + 1.0
                self.resends += 1
            if self.inflight[nick] is None and self.queue[nick] and now >= self.retry_at[nick]:
                self.inflight[nick] = self.queue[nick].pop(0)
                p.say(CHANNELS[0], self.inflight[nick])
        return not any(self.queue.values()) and all(v is None for v in self.inflight.values())


class Play:
    # For the scenarios kept in files of their own (fairness.py).
    BOT = BOT
    CHANNEL = CHANNELS[0]
    check = staticmethod(check)

    def __init__(self, args):
        self.args = args
        self.names = {}  # channel -> nicks in the last NAMES reply
        self.new_table()
        self.dns = ircds.Dns({"127.0.0.2": ADMIN_HOST})
        self.dns.start()
        self.server = ircds.make(args.server, args.work, args.pki, hybrid_root=args.hybrid_root,
                                 ping=PING, max_seconds=args.max_seconds)
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("BIX_"):
                del env[k]
        env.update({
            "SSL_CERT_FILE": os.path.join(args.pki, "ca.pem"),
            "BIX_SERVER_ADDRESS": "127.0.0.1:%d" % self.server.tls_port,
            "BIX_NICK": BOT,
            "BIX_PERMITTED_CHANNELS": ",".join(CHANNELS),
            "BIX_ADMIN_HOST": ADMIN_HOST,
            "BIX_AUTOJOIN": "yes",
        })
        env.pop("PASS", None)
        self.bot_env = env
        self.bot = None
        self.model = {}  # player nick -> coins, as the bot last said
        self.players = []
        self.server_killed = False
        self.t0 = time.monotonic()

    def new_table(self):
        self.table = ircplayer.Table()

        def names(conn, event):
            nicks = {n.lstrip("@+%&~") for n in event.arguments[2].split()}
            self.names.setdefault(event.arguments[1], set()).update(nicks)

        self.table.reactor.add_global_handler("namreply", names)

    def say(self, what):
        print("[%s %6.1fs] %s" % (self.args.server, time.monotonic() - self.t0, what), flush=True)

    def idle(self, seconds):
        """Lets time pass while every client keeps answering its server."""
        self.wait(lambda: False, seconds, None)

    def wait(self, condition, timeout, what):
        """Pumps the clients until condition holds (WaitTimeout after timeout;
        what None: just for that long). Until the server is killed, the bot's
        exit fails at once."""
        deadline = time.monotonic() + timeout
        while not condition():
            if self.bot and self.bot.exits and not self.server_killed:
                self.still_connected()
            if time.monotonic() > deadline:
                if what is None:
                    return
                raise ircplayer.WaitTimeout("gave up waiting for " + what)
            self.table.pump()

    def connect(self, nick, bind):
        p = self.table.player(nick, bind)
        deadline = time.monotonic() + 30
        while True:
            try:
                return p.connect(self.server.plain_port)
            except (RuntimeError, ircplayer.WaitTimeout, OSError):
                # hybrid takes one new connection per address every 2 s.
                if time.monotonic() > deadline:
                    raise
                self.idle(1)
                p = self.table.player(nick, bind)

    def ten_players(self):
        """pl0 .. pl9 from 127.0.0.10 .. 19 in the first channel, connected
        side by side."""
        if self.players:
            return
        for i in range(10):
            p = self.table.player("pl%d" % i, "127.0.0.%d" % (10 + i))
            p.conn = self.table.reactor.server()
            self.table.players[p.conn] = p
            p.conn.connect("127.0.0.1", self.server.plain_port, p.nick, username=p.nick,
                           ircname=p.nick,
                           connect_factory=ircplayer._Factory(p.bind, 10, []))
            self.players.append(p)
        self.table.wait(lambda: all(p.registered for p in self.players), 30, "10 players")
        for p in self.players:
            p.conn.join(CHANNELS[0])
        for p in self.players:
            p.wait_join(p.nick, CHANNELS[0])
        self.say("10 players in %s" % CHANNELS[0])

    def bot_lines(self, player, channel=None):
        return [m for m in player.messages
                if m.nick == BOT and (channel is None or m.target == channel)]

    def still_connected(self):
        """The bot has not been disconnected: one start, still running."""
        check(len(self.bot.starts) == 1 and not self.bot.exits,
              "the bot was disconnected: %d starts, exits %r\n%s"
              % (len(self.bot.starts), self.bot.exits, self.bot.logs()))
        # The players' own long lines may come cut; the bot's never.
        invalid = [line for line in CheckedBuffer.invalid if line.startswith(b":%s!" % BOT.encode())]
        check(not invalid, "lines of the bot's that are not valid UTF-8 arrived: %r" % invalid[:3])

    # --- the scenarios --------------------------------------------------

    def start_bot(self, **env):
        """(Re)starts the bot under a new supervisor, with env over the
        settings, and waits until it has joined its channels by itself. The
        clients go on answering their server's PINGs meanwhile."""
        if self.bot:
            self.bot.stop()
            self.wait(self.bot.stopped, 15, "the bot to stop")
            self.bot = None
            self.idle(2.5)  # hybrid takes one connection per address every 2 s
        self.admin.joins.clear()
        self.bot = Supervisor(self.args, dict(self.bot_env, **env))
        self.bot.start()
        for ch in CHANNELS:
            self.admin.wait_join(BOT, ch, timeout=30)
        # Channel operators voice a bot on real networks; hybrid exempts a
        # voiced client from its channel-wide message limit.
        for ch in CHANNELS:
            self.admin.conn.mode(ch, "+v " + BOT)
        self.admin.round_trip()

    def joins_by_itself(self, pacing):
        self.admin = self.connect("boss", "127.0.0.2")
        for ch in CHANNELS:
            self.admin.join(ch)
        self.start_bot(**pacing)
        self.say("the bot joined %s by itself" % " and ".join(CHANNELS))

    def play_round(self, commands):
        """The ten players each send commands (#coins and #roll 1) as fast as
        the server lets them; every player sees every reply, each player's in
        the order of its lines. The coins the replies tell go to the model.
        Returns the seconds it took and the lines sent again."""
        self.ten_players()
        self.admin.messages.clear()
        for p in self.players:
            p.messages.clear()
        want = len(commands) * len(self.players)
        # A tag in the relay prefix "[..]", which the bot drops, tells the
        # player's lines apart.
        sender = Sender(self, {p.nick: ["[%d] %s" % (k, c) for k, c in enumerate(commands)]
                               for p in self.players})
        start = time.monotonic()

        def done():
            sender.step()
            return all(len(self.bot_lines(p, CHANNELS[0])) >= want for p in self.players)

        self.wait(done, 150, "%d replies at every player" % want)
        took = time.monotonic() - start
        self.idle(1)  # nothing more may come
        self.still_connected()
        for p in self.players:
            got = [m.text for m in self.bot_lines(p, CHANNELS[0])
                   if m.text.startswith(p.nick + " ") or m.text.startswith(p.nick + "'s ")]
            seen = sender.seen[p.nick]
            check(len(got) == len(commands), "%s got %d replies: %r" % (p.nick, len(got), got))
            check(len(seen) == len(commands), "%s: the channel got %r" % (p.nick, seen))
            for line, reply in zip(seen, got):
                if line.endswith("#coins"):
                    m = re.fullmatch(r"%s's bixcoin balance: (\d+)\. .*" % p.nick, reply)
                else:
                    m = re.fullmatch(r"%s rolls the 100 sided die\.\.\. \d+! You "
                                     r"(?:win! .* total: (\d+) bixcoin|lose! .* (\d+) bixcoin left\.\.\.)"
                                     % p.nick, reply)
                check(m, "%s: %r answered by %r" % (p.nick, line, reply))
                self.model[p.nick] = int(next(g for g in m.groups() if g))
        counts = {len(self.bot_lines(p, CHANNELS[0])) for p in self.players}
        check(counts == {want}, "the players saw %r replies" % counts)
        return took, sender.resends

    @scenario()  # the built-in pacing through the servers' flood limits
    def flood(self):
        took, resends = self.play_round(["#coins", "#roll 1", "#coins", "#roll 1", "#coins"])
        self.say("50 replies to 10 players in %.1f s (%d lines sent again after a refusal)"
                 % (took, resends))

    @scenario(pacing=QUICK)
    def long_replies(self):
        self.ten_players()
        p = self.players[0]
        p.messages.clear()
        word = "\u00e9" * 240  # 480 bytes of two-byte characters
        p.say(CHANNELS[0], "#roll " + word)
        self.wait(lambda: self.bot_lines(p), 30, "the reply to #roll with a long word")
        got = self.bot_lines(p)[0].text
        full = "bix kinda number is " + word
        roll_bytes = len(got.encode())
        check(full.startswith(got) and roll_bytes > 400, "the long #roll reply: %r" % got)
        # Ten records with 30-character nicks and 19-digit balances.
        db = sqlite3.connect(os.path.join(self.args.work, "bix.db"), timeout=10)
        names = ["%s%s" % (chr(ord("a") + i), "x" * 29) for i in range(10)]
        with db:
            for i, n in enumerate(names):
                db.execute("INSERT INTO players (created_at, updated_at, nick, host, coins, "
                           "health, anarchy, coins_lost, bankrupcy, bixting, trickery, "
                           "last_mined, last_rested) SELECT created_at, updated_at, ?, ?, ?, "
                           "0, 0, 0, 0, 0, 0, 0, 0 FROM players WHERE nick = ?",
                           (n, "h%d.example.org" % i, 9223372036854775807 - i, BOT))
        db.close()
        p.messages.clear()
        p.say(CHANNELS[0], "#richest")
        self.wait(lambda: self.bot_lines(p), 30, "the leaderboard")
        got = self.bot_lines(p)[0].text
        entries = ["%s\u200c%s (%d) " % (n[0], n[1:], 9223372036854775807 - i)
                   for i, n in enumerate(names)]
        full = "bixcoin holders: " + "".join(entries)
        check(full.startswith(got), "the leaderboard: %r" % got)
        check(got.rstrip(" ").endswith(")"), "the leaderboard ends inside an entry: %r" % got[-40:])
        self.still_connected()
        self.say("long replies arrived whole or cut at a character: %d and %d bytes"
                 % (roll_bytes, len(got.encode())))

    @scenario(pacing={"BIX_SEND_BURST": "1", "BIX_SEND_INTERVAL_MS": str((PING + 1) * 1000)})
    def pings_in_backlog(self):
        """The servers ping a client that has been silent for PING seconds and
        drop it when no answer comes in time (ngircd: no PONG within
        PongTimeout, here PING seconds too). With one reply every 4 s the bot
        is silent longer than that while its backlog drains, so PINGs come
        with replies queued; a PONG queued behind them would come too late."""
        self.ten_players()
        self.idle(2 * PING)  # idle: pinged and answering
        watcher = self.players[-1]
        watcher.messages.clear()
        sender = Sender(self, {p.nick: ["#ping"] for p in self.players[:6]})
        start = time.monotonic()
        self.wait(lambda: sender.step() and len(self.bot_lines(watcher, CHANNELS[0])) >= 6,
                  60, "6 #ping replies")
        took = time.monotonic() - start
        self.idle(2 * PING)
        self.still_connected()
        self.say("every PING answered while idle and during a backlog of %.0f s" % took)

    @scenario(pacing=QUICK)
    def restart(self):
        self.play_round(["#coins", "#roll 1"])  # coins to keep across the restart
        self.still_connected()
        self.server.kill()
        self.server_killed = True
        self.say("server killed")
        self.idle(2)
        self.server.start()
        back = time.monotonic()
        self.say("server started again")
        self.table.close()
        self.names.clear()
        self.new_table()
        self.admin = self.connect("boss", "127.0.0.2")
        obs = self.connect("pl0", "127.0.0.10")
        for ch in CHANNELS:
            self.admin.join(ch)
        obs.join(CHANNELS[0])

        def in_channels():
            # The bot's JOIN, or its nick in NAMES when it came first.
            return all(any(j == (BOT, ch) for j in self.admin.joins) or
                       BOT in self.names.get(ch, ()) for ch in CHANNELS)

        self.table.wait(in_channels, BACK_WITHIN, "the bot to be back in its channels")
        obs.messages.clear()
        while True:
            obs.say(CHANNELS[0], "#ping")
            try:
                self.table.wait(lambda: self.bot_lines(obs, CHANNELS[0]), 3, "#ping")
                break
            except ircplayer.WaitTimeout:
                check(time.monotonic() - back < BACK_WITHIN, "no answer to #ping within %d s\n%s"
                      % (BACK_WITHIN, self.bot.logs()))
        check(self.bot_lines(obs, CHANNELS[0])[0].text == ",beef", "the answer to #ping")
        took = time.monotonic() - back
        check(took < BACK_WITHIN, "back after %.1f s" % took)
        coins = self.stored_coins()
        for nick, want in self.model.items():
            check(coins.get(nick) == want, "%s has %r coins, not %d" % (nick, coins.get(nick), want))

        self.say("back in its channels answering #ping %.1f s after the server, %d starts, "
                 "every player's coins as before" % (took, len(self.bot.starts)))

    def stored_coins(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.args.work, "bix.db"),
                             uri=True, timeout=10)
        coins = dict(db.execute("SELECT nick, coins FROM players WHERE deleted_at IS NULL"))
        db.close()
        return coins

    def run(self, name):
        method, servers, pacing = SCENARIOS[name]
        self.server.start()
        self.say("%s up" % self.args.server)
        try:
            self.joins_by_itself(pacing)
            method(self)
        except (Failure, ircplayer.WaitTimeout) as e:
            self.say("FAILED: %s" % e)
            if self.bot:
                print(self.bot.logs(), file=sys.stderr)
            print("--- the server's log ---\n" + self.server.log(), file=sys.stderr)
            return 1
        finally:
            self.table.close()
            if self.bot:
                self.bot.stop()
                self.bot.join(15)
            self.server.stop()
        return 0


# The scenarios kept in files of their own: functions of a Play.
for _f in (fairness.flood_beside_innocents, fairness.twenty_at_once, turns.attack_2,
           turns.attack_5, turns.fifty_at_once):
    scenario()(_f)
# hybrid's channel-wide limit does not take ten attackers' lines.
scenario(servers=("ngircd", "inspircd"))(turns.attack_10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true",
                    help="print each scenario and its servers, one a line, and end")
    ap.add_argument("--server", choices=SERVERS)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--bot")
    ap.add_argument("--work")
    ap.add_argument("--pki")
    ap.add_argument("--hybrid-root")
    ap.add_argument("--max-seconds", type=int, default=600)
    args = ap.parse_args()
    if args.list:
        for name, (_, servers, _) in SCENARIOS.items():
            print(name, *servers)
        return 0
    for need in ("server", "scenario", "bot", "work", "pki"):
        if getattr(args, need) is None:
            ap.error("--%s is needed" % need)
    if args.server not in SCENARIOS[args.scenario][1]:
        ap.error("%s does not run on %s" % (args.scenario, args.server))
    return Play(args).run(args.scenario)


if __name__ == "__main__":
    sys.exit(main())
