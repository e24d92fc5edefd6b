"""The real bot on a network with services accounts: InspIRCd 3 linked to
Anope 2 (services.py), each scenario on a fresh network; and on ngircd,
which offers no accounts, as before.

run-services.sh sets up the private network and mount namespace and runs one
scenario (--scenario):
  caps          the bot asks for the account capabilities and is registered
                within 10 s; the console says players are known by account
  sasl_plain    the bot logs in to its account with SASL PLAIN (WHOIS shows
                330); a wrong password is one line on stderr and the bot
                plays on without an account
  sasl_external the bot's certificate is added with NickServ CERT ADD; the
                bot logs in with SASL EXTERNAL
  impostor      an unidentified client on a registered player's nick moves
                nothing and hears that it must identify
  nick_change   an identified player changes nick and keeps the balance and
                the name of the record, the account's
  late_identify a player identifies after playing: the record they played
                (of the nick the account is named after) becomes the
                account's, and stays theirs under another nick
  takeover      mallory, identified, on the nick of bob, an absent player who
                never identified: mallory gets a record of his own, bob's
                coins stay his and bob, back, plays them
  borrowed      mallory, identified, plays once on the nicks of alice
                (registered) and bob (not): a #send to alice or bob still
                pays alice's and bob's records
  casefold      [alice]'s record: an unidentified {alice} is refused, and
                #send {alice} pays [alice]
  tracked_part  without account-tag, in a channel without +n: after alice
                PARTs, a stranger on her nick moves nothing
  hybrid_tracked ircd-hybrid linked to Anope (extended-join and
                account-notify, no account-tag, no SASL): identified players
                keep their records, the impostor moves nothing
  require       BIX_REQUIRE_ACCOUNT=yes: a sender without an account creates
                nothing; #ping still answers
  tracked       without account-tag: accounts followed by extended-join,
                account-notify and WHO (for those in the channel before the
                bot); the impostor and a late IDENTIFY as above
  no_accounts   on ngircd (no account capabilities) players are known by
                nick or host, as always
  no_cap        the same on an InspIRCd without the capability module, which
                answers nothing to CAP
The players are plain clients (RawClient) on the plain port.
"""

import argparse
import os
import select
import socket
import sqlite3
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, HERE)
import ircds  # noqa: E402
import services  # noqa: E402

BOT = "vudo"
CHANNEL = "#bix"
TLS_PORT, PLAIN_PORT = 6697, 6667


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def parse(line):
    """(tags, nick, command, params) of one line."""
    tags = {}
    if line.startswith("@"):
        head, _, line = line.partition(" ")
        for item in head[1:].split(";"):
            k, _, v = item.partition("=")
            tags[k] = v
    nick = ""
    if line.startswith(":"):
        prefix, _, line = line.partition(" ")
        nick = prefix[1:].split("!")[0]
    trailing = None
    if " :" in line:
        line, _, trailing = line.partition(" :")
    words = line.split()
    params = words[1:] + ([trailing] if trailing is not None else [])
    return tags, nick, (words[0].upper() if words else ""), params


class RawClient:
    """One client connection, read and written line by line; PINGs answered."""

    def __init__(self, nick, port=PLAIN_PORT, bind="127.0.0.1", cert=None, ca=None):
        self.nick = nick
        sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                        source_address=(bind, 0))
        if cert:
            ctx = ssl.create_default_context(cafile=ca)
            ctx.load_cert_chain(cert[0], cert[1])
            sock = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
        sock.setblocking(False)
        self.sock, self.buf, self.lines = sock, b"", []
        self.send("NICK " + nick)
        self.send("USER %s 0 * :%s" % (nick, nick))
        self.wait(lambda m: m[2] == "001", 15, "%s to register" % nick)

    def send(self, line):
        data = (line + "\r\n").encode()
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except (BlockingIOError, ssl.SSLWantWriteError):
                select.select([], [self.sock], [], 1)

    def pump(self, timeout):
        if not (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
            r, _, _ = select.select([self.sock], [], [], timeout)
            if not r:
                return
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, ssl.SSLWantReadError):
            return
        if not data:
            raise Failure("%s was disconnected" % self.nick)
        self.buf += data
        while b"\n" in self.buf:
            raw, self.buf = self.buf.split(b"\n", 1)
            line = raw.rstrip(b"\r").decode("utf-8", "replace")
            m = parse(line)
            if m[2] == "PING":
                self.send("PONG :" + (m[3][0] if m[3] else ""))
            self.lines.append(m)

    def wait(self, pred, timeout, what):
        """The first message received from now on (or kept from before) that
        pred holds for; the messages up to it are used up."""
        deadline = time.monotonic() + timeout
        while True:
            while self.lines:
                m = self.lines.pop(0)
                if pred(m):
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("%s gave up waiting for %s" % (self.nick, what))
            self.pump(min(left, 0.2))

    def say(self, target, text):
        self.send("PRIVMSG %s :%s" % (target, text))

    def round_trip(self):
        """Uses up everything the server sent before."""
        self.send("PING :sync")
        self.wait(lambda m: m[2] == "PONG", 10, "PONG")

    def ask(self, text, timeout=10):
        """Says text in the channel and returns the bot's next line there."""
        self.round_trip()
        self.say(CHANNEL, text)
        m = self.wait(lambda m: m[1] == BOT and m[2] == "PRIVMSG" and m[3][0] == CHANNEL,
                      timeout, "the bot's answer to %r" % text)
        return m[3][1]

    def services(self, text, expect):
        """A NickServ command; waits for NickServ's notice containing expect."""
        self.say("NickServ", text)
        return self.wait(lambda m: m[1] == "NickServ" and expect in m[3][-1], 15,
                         "NickServ: %r after %r" % (expect, text.split()[0]))

    def join(self, channel=CHANNEL):
        self.send("JOIN " + channel)
        self.wait(lambda m: m[1] == self.nick and m[2] == "JOIN", 10, "JOIN " + channel)

    def quit(self):
        try:
            self.send("QUIT :bye")
            self.sock.close()
        except OSError:
            pass


class Bot:
    def __init__(self, work, pki, env, name="bot"):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        full = {k: v for k, v in os.environ.items() if not k.startswith("BIX_") and k != "PASS"}
        full.update({
            "SSL_CERT_FILE": os.path.join(pki, "ca.pem"),
            "BIX_SERVER_ADDRESS": "127.0.0.1:%d" % TLS_PORT,
            "BIX_NICK": BOT,
            "BIX_PERMITTED_CHANNELS": CHANNEL,
            "BIX_AUTOJOIN": "yes",
        })
        full.update(env)
        self.out_path = os.path.join(self.dir, "out.log")
        self.err_path = os.path.join(self.dir, "err.log")
        self.started = time.monotonic()
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(["timeout", "--kill-after=5", "120", BOT_PATH],
                                         cwd=self.dir, env=full, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_out(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.out():
            check(self.proc.poll() is None, "the bot ended:\n%s%s" % (self.out(), self.err()))
            check(time.monotonic() < deadline, "the bot's console never said %r:\n%s%s"
                  % (text, self.out(), self.err()))
            time.sleep(0.05)
        return time.monotonic() - self.started

    def rows(self, sql):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.dir, "bix.db"), uri=True,
                             timeout=10)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def coins(self):
        return dict(self.rows("SELECT nick, coins FROM players WHERE deleted_at IS NULL"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


BOT_PATH = None


class Scenarios:
    def __init__(self, args):
        self.args = args
        self.t0 = time.monotonic()
        self.clients = []
        self.bots = []
        self.dns = ircds.Dns({})
        self.dns.start()
        self.anope = None
        if args.scenario == "no_accounts":
            self.server = ircds.Ngircd(args.work, args.pki, max_seconds=args.max_seconds)
        elif args.scenario == "no_cap":
            self.server = ircds.Inspircd(args.work, args.pki, max_seconds=args.max_seconds)
        elif args.scenario == "hybrid_tracked":
            self.server = services.HybridWithServices(
                args.work, args.pki, os.path.join(args.work, "hybrid-root"),
                max_seconds=args.max_seconds)
            self.anope = services.Anope(args.work, max_seconds=args.max_seconds,
                                        protocol="hybrid")
        else:
            self.server = services.InspircdWithServices(
                args.work, args.pki,
                account_tag=args.scenario not in ("tracked", "tracked_part"),
                max_seconds=args.max_seconds)
            self.anope = services.Anope(args.work, max_seconds=args.max_seconds)

    def say(self, what):
        print("[%s %5.1fs] %s" % (self.args.scenario, time.monotonic() - self.t0, what),
              flush=True)

    def up(self):
        self.server.start()
        if self.anope is None:
            return
        self.anope.start()
        probe = self.client("probe")
        deadline = time.monotonic() + 30
        while True:
            probe.send("ISON NickServ")
            m = probe.wait(lambda m: m[2] == "303", 10, "ISON")
            if "NickServ" in m[3][-1].split():
                break
            check(time.monotonic() < deadline, "services did not link")
            time.sleep(0.2)
        probe.quit()
        self.say("services linked")

    def client(self, nick, **kw):
        c = RawClient(nick, **kw)
        self.clients.append(c)
        return c

    def bot(self, **env):
        b = Bot(self.args.work, self.args.pki, env, name="bot%d" % len(self.bots))
        self.bots.append(b)
        return b

    def player(self, nick, password=None):
        """A client in the channel from an address of its own (a host of its
        own to the bot); registered with NickServ when password is given."""
        self.hosts = getattr(self, "hosts", 9) + 1
        c = self.client(nick, bind="127.0.0.%d" % self.hosts)
        if password:
            c.services("REGISTER %s player%d@example.org" % (password, self.hosts), "registered")
        c.join()
        return c

    def whois_account(self, asker, nick):
        asker.send("WHOIS " + nick)
        account = None
        while True:
            m = asker.wait(lambda m: m[2] in ("330", "318"), 10, "WHOIS " + nick)
            if m[2] == "330":
                account = m[3][2]
            else:
                return account

    def gone(self, asker, nick):
        deadline = time.monotonic() + 10
        while True:
            asker.send("ISON " + nick)
            m = asker.wait(lambda m: m[2] == "303", 10, "ISON")
            if nick not in m[3][-1].split():
                return
            check(time.monotonic() < deadline, "%s stayed online" % nick)
            time.sleep(0.1)

    def register_away(self, nick, password):
        """Registers nick with NickServ from a client that then leaves: the
        account exists, the nick is free for a player."""
        reg = self.client(nick)
        reg.services("REGISTER %s %s@example.org" % (password, nick), "registered")
        reg.quit()

    def identify_late(self, dave, password, payee):
        """dave plays unidentified (a record of his nick), identifies, pays
        payee 5, and as dave2 is still on the account's record, dave's."""
        check(dave.ask("#coins").startswith("dave's bixcoin balance: 100."), "dave unidentified")
        dave.services("IDENTIFY " + password, "recognized")
        got = dave.ask("#send %s 5" % payee)
        check(got.startswith("dave sent %s 5" % payee), "after IDENTIFY: %r" % got)
        dave.send("NICK dave2")
        dave.wait(lambda m: m[2] == "NICK", 10, "NICK")
        got = dave.ask("#coins")
        check(got.startswith("dave's bixcoin balance: 95."), "the account's record after NICK: %r" % got)
        return dave

    def bot_account(self, password):
        """Registers the account vudo (the bot's nick) and leaves it free."""
        owner = self.client(BOT)
        owner.services("REGISTER %s vudo@example.org" % password, "registered")
        return owner

    # --- the scenarios --------------------------------------------------

    def caps(self):
        b = self.bot()
        took = b.wait_out("players are known by services account", 10)
        self.say("registered and told its identity %.1f s after start" % took)
        alice = self.player("alice", "alicepw")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")

    def sasl_plain(self):
        self.bot_account("botpw").quit()
        b = self.bot(BIX_SASL_USER=BOT, SASL_PASS="botpw")
        b.wait_out("players are known by services account", 10)
        check("irc: logged in as vudo" in b.out(), "no login on the console")
        obs = self.player("obs")
        check(self.whois_account(obs, BOT) == BOT, "WHOIS shows no account for the bot")
        b.stop()
        check("botpw" not in b.out() + b.err(), "the password was printed")
        self.gone(obs, BOT)
        self.say("logged in with PLAIN; WHOIS shows 330")
        b = self.bot(BIX_SASL_USER=BOT, SASL_PASS="wrong")
        b.wait_out("players are known by services account", 10)
        lines = [line for line in b.err().splitlines() if "SASL" in line]
        check(len(lines) == 1 and lines[0].startswith("irc: SASL login failed: 904 "),
              "the failed login on stderr: %r" % lines)
        check(obs.ask("#ping") == ",beef", "the bot plays on after a failed login")
        check(self.whois_account(obs, BOT) is None, "an account after a failed login")
        self.say("a wrong password: %r, and the bot plays on" % lines[0])

    def sasl_external(self):
        cert, key = os.path.join(self.args.work, "bot.pem"), os.path.join(self.args.work, "bot.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-subj", "/CN=vudo", "-days", "2"], check=True,
                       capture_output=True)
        ca = os.path.join(self.args.pki, "ca.pem")
        owner = self.client(BOT, port=TLS_PORT, cert=(cert, key), ca=ca)
        owner.services("REGISTER botpw vudo@example.org", "registered")
        owner.services("CERT ADD", "added")
        owner.quit()
        obs = self.player("obs")
        self.gone(obs, BOT)
        b = self.bot(BIX_CLIENT_CERT=cert, BIX_CLIENT_KEY=key)
        b.wait_out("players are known by services account", 10)
        check("irc: logged in as vudo" in b.out(), "no login on the console")
        check(self.whois_account(obs, BOT) == BOT, "WHOIS shows no account for the bot")
        check("SASL" not in b.err(), "stderr: %r" % b.err())
        self.say("logged in with EXTERNAL after NickServ CERT ADD")

    def impostor(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        alice = self.player("alice", "alicepw")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")
        mallory = self.player("mallory")
        check(mallory.ask("#coins").startswith("mallory's bixcoin balance: 100."), "#coins")
        alice.quit()
        self.gone(mallory, "alice")
        imp = self.player("alice")
        for command in ("#send mallory 50", "#coins", "#punch mallory"):
            got = imp.ask(command)
            check(got == "bix, alice is a registered player: identify with services first",
                  "the impostor's %r got %r" % (command, got))
        check(imp.ask("#ping") == ",beef", "the impostor's #ping")
        check(b.coins() == {BOT: 100, "alice": 100, "mallory": 100}, "coins: %r" % b.coins())
        self.say("the impostor moved nothing and heard why")

    def nick_change(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        alice = self.player("alice", "alicepw")
        bob = self.player("bob")
        check(bob.ask("#coins").startswith("bob's bixcoin balance: 100."), "bob's #coins")
        got = alice.ask("#send bob 10")
        check(got.startswith("alice sent bob 10"), "#send: %r" % got)
        alice.send("NICK alice_away")
        alice.wait(lambda m: m[2] == "NICK", 10, "NICK")
        got = alice.ask("#coins")
        check(got.startswith("alice's bixcoin balance: 90."), "after the nick change: %r" % got)
        got = bob.ask("#send alice 5")
        check(got.startswith("bob sent alice 5"), "#send to the account's name: %r" % got)
        got = bob.ask("#send alice_away 5")
        check(got == "Who? bix?", "#send to the nick she plays under: %r" % got)
        check(b.coins() == {BOT: 100, "alice": 95, "bob": 105}, "coins: %r" % b.coins())
        self.say("alice kept her record and its name as alice_away")

    def late_identify(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        self.register_away("dave", "davepw")
        bob = self.player("bob")
        check(bob.ask("#coins").startswith("bob's bixcoin balance: 100."), "bob's #coins")
        self.gone(bob, "dave")
        self.identify_late(self.player("dave"), "davepw", "bob")
        check(len(b.rows("SELECT * FROM accounts")) == 1, "accounts: %r" % b.rows("SELECT * FROM accounts"))
        self.say("after a late IDENTIFY dave played on his record, also as dave2")

    def require(self):
        b = self.bot(BIX_REQUIRE_ACCOUNT="yes")
        b.wait_out("players are known by services account", 10)
        eve = self.player("eve")
        got = eve.ask("#coins")
        check(got == "bix, eve, identify with services first: this game is for registered players",
              "eve's #coins: %r" % got)
        check(eve.ask("#ping") == ",beef", "eve's #ping")
        check(eve.ask("#richest").startswith("bixcoin holders:"), "eve's #richest")
        alice = self.player("alice", "alicepw")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")
        check(b.coins() == {BOT: 100, "alice": 100}, "coins: %r" % b.coins())
        self.say("without an account: nothing made, #ping and the lists answered")

    def no_accounts(self):
        b = self.bot()
        b.wait_out("players are known by nick or host", 10)
        self.no_accounts_play(b)
        self.say("no account capabilities: by nick or host, as before")

    def no_accounts_play(self, b):
        alice = self.player("alice")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")
        bob = self.player("bob")
        got = bob.ask("#send alice 10")
        check(got.startswith("bob sent alice 10"), "#send: %r" % got)
        # As always: the same host is the same player, under the record's nick.
        alice.send("NICK alice2")
        alice.wait(lambda m: m[2] == "NICK", 10, "NICK")
        got = alice.ask("#coins")
        check(got.startswith("alice's bixcoin balance: 110."), "by host: %r" % got)
        check(b.coins() == {BOT: 100, "alice": 110, "bob": 90}, "coins: %r" % b.coins())

    def tracked(self):
        # alice is in the channel, identified, before the bot comes.
        alice = self.player("alice", "alicepw")
        self.register_away("dave", "davepw")
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        alice.wait(lambda m: m[1] == BOT and m[2] == "JOIN", 10, "the bot's JOIN")
        got = alice.ask("#coins")
        check(got.startswith("alice's bixcoin balance: 100."), "alice's #coins: %r" % got)
        check(b.rows("SELECT account FROM accounts") == [("alice",)], "alice is not bound")
        dave = self.identify_late(self.player("dave"), "davepw", "alice")
        alice.quit()
        self.gone(dave, "alice")
        imp = self.player("alice")
        got = imp.ask("#send dave 50")
        check(got == "bix, alice is a registered player: identify with services first",
              "the impostor got %r" % got)
        check(b.coins() == {BOT: 100, "alice": 105, "dave": 95}, "coins: %r" % b.coins())
        self.say("accounts followed without account-tag: WHO, ACCOUNT and NICK")

    def rename(self, c, nick):
        c.send("NICK " + nick)
        c.wait(lambda m: m[2] == "NICK" or m[2] in ("432", "433"), 10, "NICK " + nick)
        c.nick = nick

    def takeover(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        carol = self.player("carol")
        check(carol.ask("#coins").startswith("carol's bixcoin balance: 100."), "carol's #coins")
        bob = self.player("bob")
        check(bob.ask("#coins").startswith("bob's bixcoin balance: 100."), "bob's #coins")
        bob.quit()
        self.gone(carol, "bob")
        mallory = self.player("mallory", "mallorypw")
        self.rename(mallory, "bob")
        got = mallory.ask("#send carol 30")
        check(got.startswith("mallory sent carol 30"), "mallory on bob's nick: %r" % got)
        got = mallory.ask("#send carol 90")
        check("bob" not in got.split("'")[0] and not got.startswith("mallory sent"),
              "mallory spent more than his own: %r" % got)
        mallory.quit()
        self.gone(carol, "bob")
        bob = self.player("bob")
        got = bob.ask("#coins")
        check(got.startswith("bob's bixcoin balance: 100."), "bob, back: %r" % got)
        check(b.coins() == {BOT: 100, "carol": 130, "bob": 100, "mallory": 70},
              "coins: %r" % b.coins())
        check(b.rows("SELECT account FROM accounts") == [("mallory",)],
              "accounts: %r" % b.rows("SELECT account FROM accounts"))
        self.say("mallory on bob's nick played a record of his own; bob kept his")

    def borrowed(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        carol = self.player("carol")
        alice = self.player("alice", "alicepw")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")
        bob = self.player("bob")
        check(bob.ask("#coins").startswith("bob's bixcoin balance: 100."), "bob's #coins")
        alice.quit()
        bob.quit()
        self.gone(carol, "alice")
        self.gone(carol, "bob")
        mallory = self.player("mallory", "mallorypw")
        # alice's nick is registered: services rename mallory after the kill
        # time, long after his command.
        for nick in ("alice", "bob"):
            self.rename(mallory, nick)
            got = mallory.ask("#coins")
            check(got.startswith("mallory's bixcoin balance: 100."), "mallory as %s: %r" % (nick, got))
        for nick in ("alice", "bob"):
            got = carol.ask("#send %s 25" % nick)
            check(got.startswith("carol sent %s 25" % nick), "#send %s: %r" % (nick, got))
        check(b.coins() == {BOT: 100, "carol": 50, "alice": 125, "bob": 125, "mallory": 100},
              "coins: %r" % b.coins())
        self.say("the borrowed nicks still named alice's and bob's records")

    def casefold(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        carol = self.player("carol")
        check(carol.ask("#coins").startswith("carol's bixcoin balance: 100."), "carol's #coins")
        alice = self.player("[alice]", "alicepw")
        check(alice.ask("#coins").startswith("[alice]'s bixcoin balance: 100."), "[alice]'s #coins")
        alice.quit()
        self.gone(carol, "[alice]")
        imp = self.player("{alice}")
        got = imp.ask("#send carol 50")
        check(got == "bix, {alice} is a registered player: identify with services first",
              "the impostor {alice} got %r" % got)
        got = carol.ask("#send {alice} 20")
        check(got.startswith("carol sent [alice] 20"), "#send {alice}: %r" % got)
        check(b.coins() == {BOT: 100, "carol": 80, "[alice]": 120}, "coins: %r" % b.coins())
        self.say("{alice} is [alice], as the server and services hold")

    def tracked_part(self):
        carol = self.player("carol")  # the channel's operator
        carol.send("MODE %s -n" % CHANNEL)
        carol.wait(lambda m: m[2] == "MODE", 10, "MODE -n")
        alice = self.player("alice", "alicepw")
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        alice.wait(lambda m: m[1] == BOT and m[2] == "JOIN", 10, "the bot's JOIN")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")
        alice.send("PART " + CHANNEL)
        alice.wait(lambda m: m[2] == "PART", 10, "PART")
        self.rename(alice, "alice_gone")
        carol.round_trip()
        # A stranger on her nick, speaking from outside the channel.
        imp = self.client("alice", bind="127.0.0.50")
        imp.round_trip()
        imp.say(CHANNEL, "#send carol 50")
        got = carol.wait(lambda m: m[1] == BOT and m[2] == "PRIVMSG", 10, "the bot's answer")[3][1]
        check(got == "bix, alice is a registered player: identify with services first",
              "the stranger got %r" % got)
        check(b.coins() == {BOT: 100, "alice": 100}, "coins: %r" % b.coins())
        self.say("after alice's PART her account was forgotten")

    def hybrid_tracked(self):
        b = self.bot()
        b.wait_out("players are known by services account", 10)
        alice = self.player("alice", "alicepw")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")
        bob = self.player("bob")
        got = bob.ask("#send alice 10")
        check(got.startswith("bob sent alice 10"), "#send alice: %r" % got)
        self.rename(alice, "alice_away")
        got = alice.ask("#coins")
        check(got.startswith("alice's bixcoin balance: 110."), "alice as alice_away: %r" % got)
        alice.quit()
        self.gone(bob, "alice_away")
        imp = self.player("alice")
        got = imp.ask("#send bob 50")
        check(got == "bix, alice is a registered player: identify with services first",
              "the impostor got %r" % got)
        check(b.coins() == {BOT: 100, "alice": 110, "bob": 90}, "coins: %r" % b.coins())
        # hybrid says BOT=B: the bot has set it on itself (WHOIS 335).
        bob.send("WHOIS " + BOT)
        m = bob.wait(lambda m: m[2] in ("335", "318"), 10, "WHOIS " + BOT)
        check(m[2] == "335", "no bot mode in WHOIS")
        self.say("on ircd-hybrid with Anope, accounts followed by extended-join and "
                 "account-notify")

    def no_cap(self):
        b = self.bot()
        took = b.wait_out("players are known by nick or host", 10)
        self.no_accounts_play(b)
        self.say("no CAP at all: registered %.1f s after start, by nick or host as before" % took)

    def run(self):
        global BOT_PATH
        BOT_PATH = self.args.bot
        try:
            self.up()
            getattr(self, self.args.scenario)()
            self.say("passed")
            return 0
        except Failure as e:
            self.say("FAILED: %s" % e)
            for b in self.bots:
                print("--- %s stdout\n%s--- stderr\n%s" % (b.dir, b.out()[-3000:], b.err()[-2000:]),
                      file=sys.stderr)
            print("--- the server's log\n" + self.server.log(), file=sys.stderr)
            if self.anope:
                print("--- services\n" + self.anope.log(), file=sys.stderr)
            return 1
        finally:
            for c in self.clients:
                c.quit()
            for b in self.bots:
                b.stop()
            if self.anope:
                self.anope.stop()
            self.server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--pki", required=True)
    ap.add_argument("--max-seconds", type=int, default=300)
    return Scenarios(ap.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
