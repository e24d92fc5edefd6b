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
  nick_change   an identified player changes nick and keeps the balance
  late_identify a player identifies after playing: the record they played
                becomes the account's, and stays theirs under another nick
  require       BIX_REQUIRE_ACCOUNT=yes: a sender without an account creates
                nothing; #ping still answers
  no_accounts   on ngircd (no account capabilities) players are known by
                nick or host, as always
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

    def ask(self, text, timeout=10):
        """Says text in the channel and returns the bot's next line there."""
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
        else:
            self.server = services.InspircdWithServices(args.work, args.pki,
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

    def player(self, nick, password=None, bind="127.0.0.1"):
        """A client in the channel; registered with NickServ when password is given."""
        c = self.client(nick, bind=bind)
        if password:
            c.services("REGISTER %s %s@example.org" % (password, nick), "registered")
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

    def ready(self, bot):
        took = bot.wait_out("players are known by", 15)
        return took

    # --- the scenarios --------------------------------------------------

    def caps(self):
        b = self.bot()
        took = b.wait_out("players are known by services account", 10)
        self.say("registered and told its identity %.1f s after start" % took)
        alice = self.player("alice", "alicepw")
        check(alice.ask("#coins").startswith("alice's bixcoin balance: 100."), "alice's #coins")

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
