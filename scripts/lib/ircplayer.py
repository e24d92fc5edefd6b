"""IRC players for trying and testing bixbot, built on python3-irc (irc.client).

A Table holds one irc.client reactor and the players connected through it. A
Player is one client connection: it binds a chosen local address (on loopback
every 127.x.y.z address is a distinct host to the server), may announce a
host of its choice with WEBIRC, and records what it receives, so that a
script can act step by step: say something, then wait for what it expects.

Everything runs on the calling thread; a wait pumps the reactor until its
condition holds or its deadline passes (then it raises WaitTimeout).

Used as a program it is the local administrator that makes a running bot join
a channel, or a watcher that waits until the bot is in its channels:

    /usr/bin/python3 ircplayer.py join-bot --port 6667 --webirc PW \\
        --host admin.example.org --bot vudo '#bix'
    /usr/bin/python3 ircplayer.py wait-bot --port 6667 --bot vudo '#bix' '#bixcasino'
"""

import argparse
import collections
import socket
import sys
import time

import irc.client
import irc.connection


class WaitTimeout(Exception):
    pass


class _Factory(irc.connection.Factory):
    """Opens the TCP connection: binds the local address, connects with a time
    limit, then sends the lines that must come before NICK and USER."""

    def __init__(self, bind, connect_timeout, first_lines):
        super().__init__(bind_address=(bind, 0))
        self.connect_timeout = connect_timeout
        self.first_lines = first_lines

    def connect(self, server_address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(self.connect_timeout)
            sock.bind(self.bind_address)
            sock.connect(server_address)
            sock.settimeout(None)
            for line in self.first_lines:
                sock.sendall(line.encode("utf-8") + b"\r\n")
        except OSError:
            sock.close()
            raise
        return sock

    __call__ = connect


class Message:
    """One PRIVMSG or NOTICE as received: sender's nick, user@host, target, text."""

    def __init__(self, kind, nick, userhost, target, text):
        self.kind, self.nick, self.userhost = kind, nick, userhost
        self.target, self.text = target, text

    def __repr__(self):
        return "%s from %s to %s: %r" % (self.kind, self.nick, self.target, self.text)


class Player:
    def __init__(self, table, nick, bind=""):
        self.table, self.nick, self.bind = table, nick, bind
        self.conn = None
        self.registered = False
        self.disconnected = False
        self.messages = collections.deque()  # every PRIVMSG/NOTICE received
        self.joins = collections.deque()  # (nick, channel) of every JOIN seen
        self.errors = collections.deque()  # (event type, arguments) of error numerics
        self.pongs = 0
        self.ison = None  # the text of the last ISON reply

    def _on_event(self, event):
        t = event.type
        if t in ("pubmsg", "privmsg", "pubnotice", "privnotice"):
            src = event.source
            nick = src.nick if src else ""
            userhost = src.userhost if src and "!" in src else ""
            self.messages.append(Message(t, nick, userhost, event.target, event.arguments[0]))
        elif t == "join":
            self.joins.append((event.source.nick, event.target))
        elif t == "welcome":
            self.registered = True
        elif t == "pong":
            self.pongs += 1
        elif t == "ison":
            self.ison = event.arguments[0] if event.arguments else ""
        elif t == "disconnect":
            self.disconnected = True
        elif t in ("error", "nicknameinuse", "passwdmismatch", "nosuchnick",
                   "cannotsendtochan", "notregistered", "erroneusnickname"):
            self.errors.append((t, list(event.arguments)))

    def connect(self, port, host="127.0.0.1", password=None, webirc=None, username=None,
                connect_timeout=10, register_timeout=15):
        """Connects and waits for the welcome. webirc is (password, host): the
        server then shows this client with that host. password (may contain
        blanks) is sent as PASS before registration."""
        first = []
        if webirc:
            # WEBIRC <password> <user> <host> <ip>; a server that does no DNS
            # look-ups shows the last one as the host, so both carry the host.
            first.append("WEBIRC %s %s %s %s" % (webirc[0], username or self.nick, webirc[1],
                                                 webirc[1]))
        if password:
            first.append("PASS :%s" % password)
        factory = _Factory(self.bind, connect_timeout, first)
        self.conn = self.table.reactor.server()
        self.table.players[self.conn] = self
        self.conn.connect(host, port, self.nick, username=username or self.nick,
                          ircname=self.nick, connect_factory=factory)
        self.table.wait(lambda: self.registered or self.disconnected or self.errors,
                        register_timeout, "%s to register" % self.nick)
        if not self.registered:
            raise RuntimeError("%s could not register: %s" % (self.nick, list(self.errors)))
        return self

    def say(self, target, text):
        self.conn.privmsg(target, text)

    def join(self, channel):
        self.conn.join(channel)
        self.wait_join(self.nick, channel)

    def wait_join(self, nick, channel, timeout=15):
        def seen():
            return any(j == (nick, channel) for j in self.joins)
        self.table.wait(seen, timeout, "%s to see %s join %s" % (self.nick, nick, channel))

    def round_trip(self, timeout=15):
        """Waits until the server has handled everything this client sent so far."""
        before = self.pongs
        self.conn.ping("sync")
        self.table.wait(lambda: self.pongs > before, timeout, "%s's PONG" % self.nick)

    def quit(self):
        if self.conn is not None and self.conn.is_connected():
            self.conn.quit("bye")
            self.conn.close()


class Table:
    def __init__(self):
        self.reactor = irc.client.IRC()
        self.players = {}
        self.reactor.add_global_handler("all_events", self._dispatch, -10)

    def _dispatch(self, conn, event):
        player = self.players.get(conn)
        if player is not None:
            player._on_event(event)

    def player(self, nick, bind=""):
        return Player(self, nick, bind)

    def pump(self, seconds=0.05):
        self.reactor.process_once(seconds)

    def wait(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise WaitTimeout("gave up waiting for " + what)
            self.pump()

    def close(self):
        for p in list(self.players.values()):
            try:
                p.quit()
            except Exception:
                pass


def wait_for_nick(table, asker, nick, timeout):
    """Asks the server with ISON until nick is online."""
    deadline = time.monotonic() + timeout
    while True:
        asker.ison = None
        asker.conn.ison([nick])
        table.wait(lambda: asker.ison is not None, 15, "the ISON reply")
        if nick.lower() in asker.ison.lower().split():
            return
        if time.monotonic() > deadline:
            raise WaitTimeout("%s did not come online" % nick)
        time.sleep(0.2)


def _join_bot(args):
    table = Table()
    admin = table.player(args.nick)
    try:
        admin.connect(args.port, password=args.password, webirc=(args.webirc, args.host))
        wait_for_nick(table, admin, args.bot, args.timeout)
        for channel in args.channels:
            admin.say(args.bot, "imp JOIN %s" % channel)
        admin.round_trip()
    finally:
        table.close()
    return 0


def _wait_bot(args):
    """Waits until the bot is in every channel (seen in NAMES)."""
    table = Table()
    names = {}

    def on_names(conn, event):
        nicks = {n.lstrip("@+%&~").lower() for n in event.arguments[2].split()}
        names.setdefault(event.arguments[1].lower(), set()).update(nicks)

    table.reactor.add_global_handler("namreply", on_names)
    watcher = table.player(args.nick)
    try:
        watcher.connect(args.port)
        wait_for_nick(table, watcher, args.bot, args.timeout)
        deadline = time.monotonic() + args.timeout
        for channel in args.channels:
            while args.bot.lower() not in names.get(channel.lower(), ()):
                if time.monotonic() > deadline:
                    raise WaitTimeout("%s did not join %s" % (args.bot, channel))
                names.pop(channel.lower(), None)
                watcher.conn.names([channel])
                table.wait(lambda: channel.lower() in names, 15, "NAMES of " + channel)
                if args.bot.lower() not in names[channel.lower()]:
                    time.sleep(0.2)
    finally:
        table.close()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    j = sub.add_parser("join-bot", help="make the bot join channels, as the administrator")
    j.add_argument("--port", type=int, default=6667)
    j.add_argument("--webirc", required=True, help="the server's WEBIRC password")
    j.add_argument("--host", default="admin.example.org", help="the administrator's host")
    j.add_argument("--nick", default="bixadmin")
    j.add_argument("--password", default=None, help="the server password, if any")
    j.add_argument("--bot", default="vudo")
    j.add_argument("--timeout", type=float, default=30, help="seconds to wait for the bot")
    j.add_argument("channels", nargs="+")
    w = sub.add_parser("wait-bot", help="wait until the bot is in its channels")
    w.add_argument("--port", type=int, default=6667)
    w.add_argument("--nick", default="bixwatch")
    w.add_argument("--bot", default="vudo")
    w.add_argument("--timeout", type=float, default=30, help="seconds to wait for the bot")
    w.add_argument("channels", nargs="+")
    args = parser.parse_args(argv)
    return _join_bot(args) if args.what == "join-bot" else _wait_bot(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
