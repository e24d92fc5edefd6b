"""What a channel sees of the real bot, behind a real IRC server.

run-e2e.sh starts ngircd (TLS and plain ports, a test CA, WEBIRC) inside a
private network namespace and then runs this script, which starts bixbot
against it and plays a scripted session with python3-irc players:

  - the administrator (shown by WEBIRC with the admin host) makes the bot
    join and speak; players on distinct loopback addresses play in #bix;
  - every bot reply that reaches #bix is checked by every player in it, in
    order, and no reply may come that the script did not ask for;
  - where a draw decides, the reply is matched against each allowed outcome
    and a model of every player's row follows the outcome seen; at the end
    (and after a restart of the bot) bix.db must hold exactly the model.

Run through ctest (label e2e); run-e2e.sh passes the arguments.
"""

import argparse
import ast
import os
import re
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import ircplayer  # noqa: E402

BOT = os.environ.get("BIX_NICK", "vudo")
ADMIN_HOST = os.environ.get("BIX_ADMIN_HOST", "admin.example.org")
BOT_HOST = os.environ.get("BIX_BOT_HOST", "bot.example.org")
IGNORED_HOST = os.environ.get("BIX_IGNORED_HOSTS", "ignored.example.org").split(",")[0]
SOURCE = os.environ.get("BIX_SOURCE_ADDRESS", "https://example.org/bixbot")
CHANNEL = os.environ.get("BIX_PERMITTED_CHANNELS", "#bix").split(",")[0]
CUR = "bixcoin"


def read_help_text():
    """The help text the game's unit tests check too (a C string literal)."""
    with open(os.path.join(HERE, "..", "game", "help_text.inc"), encoding="utf-8") as f:
        literal = "".join(line for line in f if not line.lstrip().startswith("//"))
    return ast.literal_eval("(" + literal + ")")


HELP = read_help_text()
UNCONSCIOUS = "bix, your hands fumble and fail you. try resting, weakling."
REPLY_TIMEOUT = 20  # seconds; a deadline for a reply, generous for sanitizer builds


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def level(xp):
    if xp < 100:
        return -((-xp) // 10) if xp < 0 else xp // 10
    if xp < 900:
        return xp // 100 + 10
    return 99


def clean(nick):
    return nick[0] + "\u200c" + nick[1:]


class Row:
    """The model of one players row."""

    def __init__(self, nick, host):
        self.nick, self.host = nick, host
        self.coins, self.health, self.anarchy = 100, 0, 0
        self.coins_lost, self.bankrupcy = 0, 0
        self.mined = self.rested = False
        self.actions = set()  # kinds recorded in the actions table

    def __str__(self):
        return self.nick

    @property
    def conscious(self):
        return self.health > 0


class Session:
    def __init__(self, args):
        self.args = args
        self.table = ircplayer.Table()
        self.rows = {}  # nick -> Row, every record the bot must have made
        self.bot_row = self.add_row(BOT, BOT_HOST)
        self.roid = set()
        self.bot_proc = None
        self.bot_log = None
        self.starts = 0
        self.observers = []  # players in the channel who check every reply
        self.t0 = time.time()
        self.transcript = open(os.path.join(args.work, "transcript.txt"), "w", encoding="utf-8")

    # --- processes ------------------------------------------------------

    def start_bot(self, via_option):
        self.starts += 1
        self.bot_log = os.path.join(self.args.work, "bot-%d.log" % self.starts)
        env = dict(os.environ, SSL_CERT_FILE=self.args.ca)
        cmd = ["timeout", "--kill-after=5", str(self.args.max_seconds), self.args.bot]
        if via_option:
            cmd += ["-pass", self.args.password]
            env["PASS"] = "not this one"
        else:
            env["PASS"] = self.args.password
        with open(self.bot_log, "wb") as log:
            self.bot_proc = subprocess.Popen(cmd, cwd=self.args.work, env=env, stdout=log,
                                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        ircplayer.wait_for_nick(self.table, self.admin, BOT, 60)
        out = self.bot_output()
        check(out.startswith("PASS len %d\n" % len(self.args.password.encode())),
              "the bot's first line: %r" % out[:40])

    def bot_output(self):
        with open(self.bot_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_bot_exit(self, what):
        try:
            rc = self.bot_proc.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the bot did not exit after " + what)
        return rc

    # --- channel --------------------------------------------------------

    def add_row(self, nick, host):
        row = Row(nick, host)
        self.rows[nick] = row
        return row

    def bot_messages(self, player):
        """Drops the messages of other players; returns the bot's in order."""
        msgs = player.messages
        while msgs and msgs[0].nick != BOT:
            msgs.popleft()
        return msgs

    def next_reply(self, target=CHANNEL):
        """The next line the bot sent to the channel, as every observer saw it."""
        def arrived():
            return all(self.bot_messages(p) for p in self.observers)
        self.table.wait(arrived, REPLY_TIMEOUT, "a reply from %s in %s" % (BOT, target))
        texts = set()
        for p in self.observers:
            m = self.bot_messages(p).popleft()
            check(m.kind == "pubmsg" and m.target == target,
                  "%s got %r where a reply in %s was due" % (p.nick, m, target))
            texts.add(m.text)
        check(len(texts) == 1, "players saw different replies: %r" % texts)
        return texts.pop()

    def expect(self, player, text, want):
        """player says text in the channel; the bot's reply must be want: an
        exact text (the server drops trailing blanks, so they are not
        compared) or a regex that must match all of it (its match is
        returned)."""
        player.say(CHANNEL, text)
        got = self.next_reply()
        self.transcript.write("<%s> %s\n<%s> %s\n" % (player.nick, text, BOT, got))
        if isinstance(want, re.Pattern):
            m = want.fullmatch(got)
            check(m is not None, "%s: %r\n  reply: %r\n  wanted: /%s/" % (player.nick, text, got,
                                                                         want.pattern))
            return m
        check(got == want.rstrip(" "), "%s: %r\n  reply:  %r\n  wanted: %r" % (player.nick, text,
                                                                             got, want))
        return got

    def assert_quiet(self):
        """Nothing more from the bot reached anybody."""
        for p in self.table.players.values():
            stray = [m for m in p.messages if m.nick == BOT]
            check(not stray, "unasked for lines from the bot reached %s: %r" % (p.nick, stray))

    # --- the session ----------------------------------------------------

    def run(self):
        a = self.args
        self.admin = self.table.player("Boss").connect(
            a.port, password=a.password, webirc=(a.webirc, ADMIN_HOST))
        self.refused_without_the_test_ca()
        self.start_bot(via_option=False)

        self.alice = self.player("Alice", "127.0.0.2")
        self.bob = self.player("Bob", "127.0.0.3")
        self.carol = self.player("Carol", "127.0.0.4")
        self.observers = [self.alice, self.bob, self.carol]
        for p in self.observers:
            p.join(CHANNEL)
        self.bot_joins()
        self.administrator()
        self.gate()
        self.economy_and_health()
        self.chance()
        self.training()
        self.fights()
        self.pity()
        self.leaderboards()
        self.assert_quiet()
        self.check_db("the session")

        self.restart()
        self.assert_quiet()
        self.check_db("the restart")
        self.quit_through_admin()

    def player(self, nick, addr):
        return self.table.player(nick, bind=addr).connect(self.args.port, password=self.args.password)

    def refused_without_the_test_ca(self):
        """A bot that does not trust the server's CA must not talk to it."""
        d = os.path.join(self.args.work, "untrusted")
        os.makedirs(d, exist_ok=True)
        env = dict(os.environ, SSL_CERT_FILE=self.args.other_ca, PASS=self.args.password)
        r = subprocess.run(["timeout", "60", self.args.bot], cwd=d, env=env, capture_output=True,
                           stdin=subprocess.DEVNULL)
        out = r.stdout.decode("utf-8", "replace")
        check(r.returncode == 0, "bot with an untrusted CA: exit status %d" % r.returncode)
        lines = out.splitlines()
        check(len(lines) == 3 and lines[1].startswith("settings: server ")
              and lines[2].startswith("err "),
              "bot with an untrusted CA printed %r" % out)
        check(not os.path.exists(os.path.join(d, "bix.db")), "bot with an untrusted CA made bix.db")

    def bot_joins(self):
        for p in self.observers:
            p.joins.clear()
        self.admin.say(BOT, "imp JOIN %s" % CHANNEL)
        for p in self.observers:
            p.wait_join(BOT, CHANNEL)

    def administrator(self):
        self.admin.say(BOT, "imps PRIVMSG %s hello   there" % CHANNEL)
        check(self.next_reply() == "hello there", "imps did not say hello there")
        self.admin.say(BOT, "imp PRIVMSG %s :hi there" % CHANNEL)
        check(self.next_reply() == "hi there", "imp did not say hi there")
        # A command sent to the bot's nick is answered to the sender's nick,
        # and makes the administrator a player like any other.
        self.admin.say(BOT, "#ping")
        self.table.wait(lambda: self.bot_messages(self.admin), REPLY_TIMEOUT, "the private reply")
        m = self.bot_messages(self.admin).popleft()
        check((m.kind, m.target, m.text) == ("privmsg", "Boss", ",beef"),
              "private #ping answered with %r" % m)
        self.add_row("boss", ADMIN_HOST)

    def gate(self):
        """Lines the bot must not answer, then one it must: the server hands
        the bot every line in the order it handled them (each sender's
        round trip makes sure of that), so when the answer to the last line
        is the first to come, the others got nothing."""
        dave = self.player("Dave", "127.0.0.5")
        dave.join("#elsewhere")
        self.admin.say(BOT, "imp JOIN #elsewhere")
        dave.wait_join(BOT, "#elsewhere")
        eve = self.table.player("Eve").connect(self.args.port, password=self.args.password,
                                               webirc=(self.args.webirc, IGNORED_HOST))
        eve.join(CHANNEL)
        dave.say("#elsewhere", "#ping")  # not a permitted channel
        dave.say(BOT, "#dice 1")  # ordinary players get no private answers
        eve.say(CHANNEL, "#source")  # an ignored host
        self.bob.say(BOT, "imps PRIVMSG %s pwned" % CHANNEL)  # raw commands are the admin's
        self.carol.say(CHANNEL, "imp PRIVMSG %s pwned" % CHANNEL)
        self.bob.say(CHANNEL, "ping")  # no trigger
        self.bob.say(CHANNEL, "#nosuchcommand")  # makes bob's row, answers nothing
        self.add_row("bob", "127.0.0.3")
        for p in (dave, eve, self.bob, self.carol):
            p.round_trip()
        self.expect(self.alice, "[relay] #ping", ",beef")
        self.add_row("alice", "127.0.0.2")
        check(not self.bot_messages(dave), "Dave was answered: %r" % list(dave.messages))
        check(not [m for m in eve.messages if m.nick == BOT and m.target != CHANNEL],
              "Eve was answered privately")
        self.expect(self.alice, "#source", SOURCE)
        self.expect(self.alice, "#PiNg", ",beef")
        dave.quit()
        eve.quit()
        self.table.players.pop(dave.conn, None)
        self.table.players.pop(eve.conn, None)

    def coins_text(self, who):
        return re.compile(
            re.escape("%s's %s balance: %d. Mining time credit: " % (who, CUR, who.coins))
            + r"(\d+)" + re.escape(". Total lost: %d. Bankrupt %d times." % (who.coins_lost,
                                                                            who.bankrupcy)))

    def economy_and_health(self):
        alice, bob, carol = self.alice, self.bob, self.carol
        ra, rb = self.rows["alice"], self.rows["bob"]
        self.expect(alice, "#help", HELP)

        m = self.expect(alice, "#coins", self.coins_text(ra))
        check(abs(int(m.group(1)) - time.time()) < 30, "never mined: credit is the Unix time")
        self.expect(bob, "#COINS", self.coins_text(rb))

        self.expect(carol, "#punch alice", UNCONSCIOUS)  # a new player has 0 health
        rc = self.add_row("carol", "127.0.0.4")

        self.expect(alice, "#mine", "u forgot ur pickaxe but it's okay i'll give you one in 600")
        ra.mined = True
        m = self.expect(alice, "#mine",
                        re.compile(r"bix\? 2 soon\. u earn more when u wait long \((\d+)\)"))
        check(int(m.group(1)) < 30, "the wait since the first mine")
        m = self.expect(alice, "#coins", self.coins_text(ra))
        check(int(m.group(1)) < 30, "credit since the first mine")

        first_rest = ("you've never slept before - you sleep so well, your injuries are cured "
                      "and your health is restored to 10")
        for p, r, word in ((alice, ra, "#rest"), (bob, rb, "#sleep"), (carol, rc, "#rest")):
            self.expect(p, word, first_rest)
            r.health, r.rested = 10, True
        m = self.expect(alice, "#rest", re.compile(
            r"bix were you thinking, sleeping at a time like this \((\d+) until next rest\)"))
        check(43170 <= int(m.group(1)) <= 43200, "time to the next rest: %s" % m.group(1))

        self.expect(alice, "#watch BOB", self.watch_text(rb))
        self.expect(alice, "#watch", self.watch_text(ra))
        self.send(alice, ra, rb, 5)
        self.expect(bob, "#send Bob 1", "You can't do that to yourself, silly.")
        self.expect(bob, "#send nobody 1", "Who? bix?")
        self.expect(bob, "#send alice lots", "bix kinda number is lots")
        self.expect(bob, "#send alice 100000", "bix? you're too poor!")
        self.expect(bob, "#send alice", "You forgot somethin'. send <nick> <%s>" % CUR)
        self.expect(alice, "#heal carol 29", "too cheap lol at least 30")
        self.heal(alice, ra, rc, 45)

    def watch_text(self, r):
        return "%s's Strength: %d (%d) / Coins: %d / Health: %d" % (
            r, level(r.anarchy), r.anarchy, r.coins, r.health)

    def send(self, p, frm, to, n):
        frm.coins -= n
        to.coins += n
        self.expect(p, "#send %s %d" % (to.nick, n), "%s sent %s %d %s. %s has %d %s, %s has %d %s" % (
            frm, to, n, CUR, frm, frm.coins, CUR, to, to.coins, CUR))

    def heal(self, p, frm, to, n):
        to.health += n // 30
        frm.coins -= n
        self.expect(p, "#heal %s %d" % (to.nick, n),
                    "%s throws %d on the dirt. %s picks it up and waves their hand across %s, "
                    "healing them. %s now has %d health." % (frm, n, BOT, to, to, to.health))

    # --- where draws decide ---------------------------------------------

    def roll(self, p, r, stake, die=None, word="#roll"):
        size = die if die is not None and die >= 2 else 100
        text = "%s %d" % (word, stake) + ("" if die is None else " %d" % die)
        if r.coins < stake:
            return self.expect(p, text, "bix? brokeass")
        m = self.expect(p, text, re.compile(
            re.escape("%s rolls the %d sided die... " % (r, size)) + r"(\d+)! (.*)"))
        n = int(m.group(1))
        check(1 <= n <= size, "roll %d of a %d sided die" % (n, size))
        lottery = ("You won the bixtery! Your bet was ignored, but your bank balance was "
                   "doubled!")
        if size > 100 and m.group(2) == lottery:
            r.coins *= 2
            return
        if n < size // 2:
            r.coins += stake
            want = "You win! \u25d5 \u25e1 \u25d5 total: %d %s" % (r.coins, CUR)
        else:
            r.coins -= stake
            r.coins_lost += stake
            self.bot_row.coins += stake
            want = "You lose! \u2267\u30ee\u2266 %d %s left..." % (r.coins, CUR)
        check(m.group(2) == want, "roll %d: %r, wanted %r" % (n, m.group(2), want))

    def punch(self, p, r, t):
        text = "#punch %s" % t.nick.upper()
        if not r.conscious:
            return self.expect(p, text, UNCONSCIOUS)
        if not t.conscious:
            return self.expect(p, text, "bix? you're punching someone who is already unconscious. u crazy?")
        m = self.expect(p, text, re.compile(
            re.escape("%s rolls a d6... %s " % (r, r))
            + r"(?:hits (\S+) for (-?\d+) points of damage! |fumbles, and punches themselves in "
              r"confusion! (-?\d+) self-damage\. )(.*)"))
        lv = level(r.anarchy)
        if m.group(1) is not None:
            check(m.group(1) == t.nick, "punch hit %s" % m.group(1))
            dmg, hurt = int(m.group(2)), t
        else:
            dmg, hurt = int(m.group(3)), r
        check(lv + 1 <= dmg <= lv + 6, "punch damage %d at level %d" % (dmg, lv))
        if hurt is t:
            t.health -= dmg
        else:
            r.health -= 2 * dmg
            r.anarchy -= 1
        want = ("%s has fallen unconscious." % hurt if hurt.health <= 0
                else "%s has %dHP left" % (hurt, hurt.health))
        check(m.group(4) == want, "punch: %r, wanted %r" % (m.group(4), want))

    def steal(self, p, r, t, n):
        text = "#steal %s %d" % (t.nick, n)
        if not r.conscious:
            return self.expect(p, text, UNCONSCIOUS)
        if r.coins < 2 * n:
            return self.expect(p, text, "bix? you need double what ur trying 2 steal or you'll go bankrupt...")
        if t.coins < n:
            return self.expect(p, text, "bix? %s is poor and doesn't have that much to steal. (%d %s)" % (
                t, t.coins, CUR))
        m = self.expect(p, text, re.compile(
            re.escape("%s is trying to steal %d %s from %s... " % (r, n, CUR, t)) + "(.*)"))
        if m.group(1) == "You did it! Sneaky bastard!":
            r.coins += n
            r.anarchy += 1
            t.coins -= n
        else:
            check(m.group(1) == "You were caught and I took %d %s from your pocket." % (2 * n, CUR),
                  "steal: %r" % m.group(1))
            r.coins -= 2 * n
            r.coins_lost += 2 * n
            self.bot_row.coins += 2 * n

    def frame(self, p, r, t, n):
        text = "#frame %s %d" % (t.nick, n)
        if not r.conscious:
            return self.expect(p, text, UNCONSCIOUS)
        if r.coins < n:
            return self.expect(p, text, "bix? you too poor for that.")
        if t.coins < n:
            return self.expect(p, text, "bix? %s is too poor for this." % t)
        m = self.expect(p, text, re.compile(
            re.escape("%s rolls a d6 to frame %s with %d %s: It's a " % (r, t, n, CUR))
            + r"([1-6])" + re.escape("! (<3 wins). ") + "(.*)"))
        if int(m.group(1)) < 3:
            want = "You frame %s for a minor crime. They pay me %d." % (t, n)
            r.anarchy += 1
            t.coins -= n
            self.bot_row.coins += n
        else:
            want = "You were caught and pay them %d. %s gets the rest." % (n // 2, BOT)
            r.coins -= n
            r.coins_lost += n
            t.coins += n // 2
            self.bot_row.coins += n // 2
        check(m.group(2) == want, "frame: %r, wanted %r" % (m.group(2), want))

    def leech(self, p, r, t, n):
        text = "#leech %s %d" % (t.nick, n)
        if r.coins < n:
            return self.expect(p, text, "bix great fortune do you think you have? poor bixs shouldn't "
                                        "be doing this, bix a waste...")
        m = self.expect(p, text, re.compile(
            re.escape("You muster your wealth and feed it to %s. " % BOT) + "(.*)"))
        r.coins -= n
        if m.group(1) != ("The gods do not smile upon you this bixurday. Your money vanishes and "
                          "nothing happens."):
            moved = n // 10
            t.health -= moved
            r.health += moved
            r.anarchy += 1
            want = "The deal is done, you took %d HP from %s. They now have %d HP, you have %d." % (
                moved, t, t.health, r.health)
            check(m.group(1) == want, "leech: %r, wanted %r" % (m.group(1), want))

    def chance(self):
        alice, bob, carol = self.alice, self.bob, self.carol
        ra, rb, rc = self.rows["alice"], self.rows["bob"], self.rows["carol"]
        self.expect(alice, "#roll", "roll <%s> pls - u must score < 50 if u want 2 win. u can also "
                                    "pick the dice size" % CUR)
        self.expect(alice, "#roll abc", "bix kinda number is abc")
        self.expect(alice, "#roll 100000", "bix? brokeass")
        self.expect(alice, "#dice 1", "1d1 - 1")
        self.expect(alice, "#dice", re.compile(r"1d6 - [1-6]"))
        self.roll(bob, rb, 10)
        self.roll(bob, rb, 7, die=1000)  # a lottery number is drawn, but wins 1 in 1000
        self.roll(carol, rc, 5, die=4, word="#flip")
        self.roll(carol, rc, 3, die=3)  # a 3 sided die never wins
        self.roll(alice, ra, 0)
        # Crimes and training first, while everybody is still conscious.
        self.steal(bob, rb, rc, 10)
        self.frame(carol, rc, ra, 5)

    def fights(self):
        alice, bob = self.alice, self.bob
        ra, rb, rc = self.rows["alice"], self.rows["bob"], self.rows["carol"]
        self.punch(alice, ra, rb)
        self.punch(bob, rb, rc)
        self.leech(alice, ra, rb, 25)
        self.expect(alice, "#leech bob 9", "bix? its 10 %s for 1 hp" % CUR)

    def training(self):
        bob, carol = self.bob, self.carol
        rb, rc = self.rows["bob"], self.rows["carol"]
        self.expect(carol, "#steroid", "carol has eaten anabolic steroids. While they're good for "
                    "building strength, it's dangerous to lift heavy weights. I hope you know what "
                    "you're doing...")
        self.roid.add("carol")
        self.expect(carol, "#steroid", "Taking more than the recommended amount of steroids is, "
                                       "well, not recommended.")
        for _ in range(3):  # light lifts start no waiting time: lift until one counts
            if not self.bench(carol, rc):
                break
        self.bench(bob, rb)
        self.bench(bob, rb)
        self.riot(bob, rb)
        self.riot(bob, rb)

    def bench(self, p, r):
        """Returns True when the lift was too light to count."""
        if not r.conscious:
            self.expect(p, "#bench", UNCONSCIOUS)
            return False
        if 3 in r.actions:
            self.expect(p, "#bench", "you're tired. no more lifting for now.")
            return False
        m = self.expect(p, "#bench", re.compile(
            re.escape(r.nick) + r"(?: benches (\d+)bixts for (\d) reps, (.*)| tried to lift (\d+) but "
            r"halfway through their (\d) reps, their heart literally exploded from steroid use\. "
            r"They are now unconscious\.)"))
        weight = int(m.group(1) or m.group(4))
        check(50 <= weight <= 419, "bench weight %d" % weight)
        if m.group(4) is not None:
            check(r.nick in self.roid and weight >= 150, "a heart gave out at %d" % weight)
            self.roid.discard(r.nick)
            r.health = 0
            r.anarchy -= 10
            r.actions.add(3)
            return False
        tail = m.group(3)
        if weight < 150:
            check(tail == "do u even lift bro?", "light bench: %r" % tail)
            return True
        gain = 1 if weight < 250 else 2
        if r.nick in self.roid:
            self.roid.discard(r.nick)
            gain *= 2
            want = "roid rage increased the effectiveness! ur %d stronger lol" % gain
        else:
            want = "ur %d stronger lol" % gain
        check(tail == want, "bench %d: %r, wanted %r" % (weight, tail, want))
        r.anarchy += gain
        r.actions.add(3)
        return False

    def riot(self, p, r):
        if not r.conscious:
            return self.expect(p, "#riot", UNCONSCIOUS)
        if 4 in r.actions:
            return self.expect(p, "#riot", "Planning a riot takes time and the right circumstances. "
                                           "Be prepared. (nothing happens)")
        won = "%s has successfully smashed the state! The brogeoise have been toppled. You feel stronger..." % r
        lost = ("The proletariat have been hunted down by the secret police and had their faces "
                "smashed in! Your rebellion fails and you lose 3HP.")
        m = self.expect(p, "#riot", re.compile("(%s|%s)" % (re.escape(won), re.escape(lost))))
        if m.group(1) == won:
            r.anarchy += 3
        else:
            r.health -= 3
        r.actions.add(4)

    def pity(self):
        alice, carol = self.alice, self.carol
        ra, rc = self.rows["alice"], self.rows["carol"]
        self.bankrupt(alice, ra)
        self.send(carol, rc, ra, rc.coins)
        self.bankrupt(carol, rc)  # paid: 0 coins, no pity yet
        check(rc.bankrupcy == 1, "carol got no pity")
        self.bankrupt(carol, rc)  # too rich with the 50
        self.send(carol, rc, ra, 45)
        self.bankrupt(carol, rc)  # refused: once in 2 hours

    def bankrupt(self, p, r):
        if r.coins > 10:
            return self.expect(p, "#bankrupt", "hmm, with %d %s, you're too rich. go get poor." % (
                r.coins, CUR))
        if 5 in r.actions:
            return self.expect(p, "#bankrupt", "pity is only valid once every 2 hours")
        r.coins += 50
        r.bankrupcy += 1
        r.actions.add(5)
        self.expect(p, "#bankrupt", "here's some pity money. you've been bankrupt %d times." %
                    r.bankrupcy)

    def leaderboards(self):
        boards = (
            ("#strongest", "stronk: ", "anarchy", True),
            ("#healthiest", "healthy: ", "health", True),
            ("#losers", "%s losers: " % CUR, "coins_lost", True),
            ("#bankruptest", "times bankrupt: ", "bankrupcy", True),
            ("#richest", "%s holders: " % CUR, "coins", False),
        )
        for word, head, field, with_bot in boards:
            rows = [r for r in self.rows.values() if with_bot or r.nick != BOT]
            rows.sort(key=lambda r: -getattr(r, field))
            check(len(rows) <= 10, "the model holds more rows than a list shows")
            got = self.expect(self.bob, word, re.compile(re.escape(head) + "(.*)")).group(1)
            entries = re.findall(r"\S+ \(-?\d+\)", got)
            check(" ".join(entries) == got, "%s: %r is not a list of entries" % (word, got))
            values = [int(e.rsplit("(", 1)[1][:-1]) for e in entries]
            check(values == sorted(values, reverse=True), "%s is not highest first: %r" % (word, got))
            want = sorted("%s (%d)" % (clean(r.nick), getattr(r, field)) for r in rows)
            check(sorted(entries) == want, "%s: %r, wanted the entries %r" % (word, got, want))

    # --- restart and end ------------------------------------------------

    def restart(self):
        """A new process on the same bix.db: rows and cooldowns remain, the
        steroid marks do not."""
        self.bot_proc.terminate()
        self.wait_bot_exit("SIGTERM")
        deadline = time.monotonic() + 30
        while True:  # the server must have let the old nick go
            self.admin.ison = None
            self.admin.conn.ison([BOT])
            self.table.wait(lambda: self.admin.ison is not None, 15, "the ISON reply")
            if BOT.lower() not in self.admin.ison.lower().split():
                break
            check(time.monotonic() < deadline, "the old bot stayed online")
            time.sleep(0.1)
        self.start_bot(via_option=True)
        self.bot_joins()
        alice, bob, carol = self.alice, self.bob, self.carol
        self.expect(alice, "#coins", self.coins_text(self.rows["alice"]))
        self.riot(bob, self.rows["bob"])
        self.expect(carol, "#steroid", "carol has eaten anabolic steroids. While they're good for "
                    "building strength, it's dangerous to lift heavy weights. I hope you know what "
                    "you're doing...")
        self.roid = {"carol"}
        self.bankrupt(carol, self.rows["carol"])
        self.roll(alice, self.rows["alice"], 1)  # the bot's own record is read back too
        self.leaderboards()

    def quit_through_admin(self):
        self.admin.say(BOT, "imp QUIT bye")
        rc = self.wait_bot_exit("imp QUIT")
        out = self.bot_output()
        check(rc == 0, "the bot exited with status %d" % rc)
        check("\nError returned while running client: " in out,
              "the bot's last line: %r" % out[-200:])

    # --- bix.db ---------------------------------------------------------

    def check_db(self, when):
        lo, hi = int(self.t0) - 2, int(time.time()) + 2
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.args.work, "bix.db"), uri=True)
        try:
            db.row_factory = sqlite3.Row
            rows = {r["nick"]: r for r in db.execute("SELECT * FROM players")}
            check(set(rows) == set(self.rows), "after %s the players are %s, wanted %s" % (
                when, sorted(rows), sorted(self.rows)))
            ids = {}
            for nick, model in self.rows.items():
                r = rows[nick]
                ids[r["id"]] = nick
                got = {k: r[k] for k in ("host", "coins", "health", "anarchy", "coins_lost",
                                         "bankrupcy", "bixting", "trickery", "deleted_at")}
                want = {"host": model.host, "coins": model.coins, "health": model.health,
                        "anarchy": model.anarchy, "coins_lost": model.coins_lost,
                        "bankrupcy": model.bankrupcy, "bixting": 0, "trickery": 0,
                        "deleted_at": None}
                check(got == want, "after %s the row of %s is %r, wanted %r" % (when, nick, got, want))
                for col, done in (("last_mined", model.mined), ("last_rested", model.rested)):
                    v = r[col]
                    check((lo <= v <= hi) if done else v == 0,
                          "after %s %s of %s is %r" % (when, col, nick, v))
            acts = {}
            for a in db.execute("SELECT player_id, type, performed FROM actions"):
                check(lo <= a["performed"] <= hi, "action performed at %r" % a["performed"])
                acts[(ids.get(a["player_id"]), a["type"])] = a["performed"]
            want = {(n, k) for n, m in self.rows.items() for k in m.actions}
            check(set(acts) == want, "after %s the actions are %s, wanted %s" % (
                when, sorted(acts, key=str), sorted(want)))
        finally:
            db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bot", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--other-ca", required=True)
    ap.add_argument("--port", type=int, default=6667)
    ap.add_argument("--password", required=True)
    ap.add_argument("--webirc", required=True)
    ap.add_argument("--max-seconds", type=int, default=300)
    args = ap.parse_args()
    s = Session(args)
    try:
        s.run()
    except (Failure, ircplayer.WaitTimeout) as e:
        print("FAILED: %s" % e, file=sys.stderr)
        s.transcript.close()
        with open(s.transcript.name, encoding="utf-8") as f:
            print("--- end of the transcript ---\n" + "".join(f.readlines()[-20:]), file=sys.stderr)
        if s.bot_log and os.path.exists(s.bot_log):
            print("--- end of %s ---" % s.bot_log, file=sys.stderr)
            print(s.bot_output()[-3000:], file=sys.stderr)
        return 1
    finally:
        if s.bot_proc is not None and s.bot_proc.poll() is None:
            s.bot_proc.terminate()
            try:
                s.bot_proc.wait(10)
            except subprocess.TimeoutExpired:
                s.bot_proc.kill()
        s.table.close()
    print("e2e session passed in %.1f s" % (time.time() - s.t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
