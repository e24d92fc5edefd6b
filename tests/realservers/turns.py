"""Commands waiting for their turn on a real server, with the bot's built-in
pacing and command budget: attackers who each stay just within the budget
beside players who are measured.

Each scenario is a function of the Play object of play.py, run after the bot
has joined its channels (play.py registers them):

  attack_<n>   n attackers each send #coins every ATTACK_EVERY s (within the
               budget) while, first, two patient players send their next
               #send 3 s after their previous reply: every command answered,
               the worst wait within (n + 2) x interval + 2 s; then two
               impatient players send a #send every 3 s whatever comes back:
               each #send answered or dropped unrun (their stored balance is
               100 less the "sent" replies they heard), the worst wait of an
               answered one within (queue + 1) rounds; meanwhile the
               administrator's raw line is out within 3 s; never disconnected
  fifty_at_once  50 players send one command each at the same moment: every
               reply, the last within (50 - burst) x interval + 2 s

The waits are printed before they are checked, so a run against another build
shows its figures too (docs/performance.md).
"""

import time

import fairness
import ircplayer

ATTACK_EVERY = 2.6  # the budget refills one command every 2.5 s
PHASE_SECONDS = 20
EVERY = 3.0
QUEUE = 5  # commands of one player that may wait
SEND_BURST, SEND_INTERVAL = fairness.SEND_BURST, fairness.SEND_INTERVAL
SINK = "boss"  # the administrator, whose record receives the coins


def _sent_replies(play, p):
    return [m for m in p.messages if m.nick == play.BOT and m.target == play.CHANNEL
            and m.text.startswith("%s sent %s 1 " % (p.nick, SINK))]


def _dropped_notices(play, p):
    return [m for m in p.messages if m.nick == play.BOT and m.kind == "privnotice"
            and "dropped" in m.text]


def _stored_coins(play, nick):
    return play.stored_coins().get(nick)


class _Attack:
    """The attackers' lines, each the moment its time comes; a line the
    server refuses is not sent again."""

    def __init__(self, channel, attackers):
        self.channel = channel
        self.attackers = attackers
        now = time.monotonic()
        self.next = {a.nick: now + i * ATTACK_EVERY / len(attackers)
                     for i, a in enumerate(attackers)}
        self.sent = 0

    def step(self):
        now = time.monotonic()
        for a in self.attackers:
            fairness._refused(a)
            if now >= self.next[a.nick]:
                a.say(self.channel, "#coins")
                self.sent += 1
                self.next[a.nick] += ATTACK_EVERY


def _phase(play, attack, players, patient, seconds):
    """Runs one phase; returns each player's send times and reply times."""
    sent = {p.nick: [] for p in players}
    arrived = {p.nick: [] for p in players}
    start = time.monotonic()
    nxt = {p.nick: start + i * EVERY / len(players) for i, p in enumerate(players)}

    def note():
        now = time.monotonic()
        for p in players:
            got = len(_sent_replies(play, p))
            while len(arrived[p.nick]) < got:
                arrived[p.nick].append(now)
                if patient:
                    nxt[p.nick] = now + EVERY

    while time.monotonic() - start < seconds:
        play.table.pump(0.02)
        if play.bot.exits:
            play.still_connected()
        attack.step()
        note()
        now = time.monotonic()
        for p in players:
            if fairness._refused(p):
                sent[p.nick].pop()  # the server took it not: neither run nor answered
                nxt[p.nick] = now + 1.0
            waiting = patient and len(arrived[p.nick]) < len(sent[p.nick])
            if now >= nxt[p.nick] and not waiting:
                sent[p.nick].append(now)
                p.say(play.CHANNEL, "[%d] #send %s 1" % (len(sent[p.nick]), SINK))
                nxt[p.nick] = now + EVERY if not patient else float("inf")
    return sent, arrived, note


def _admin_line(play, attack):
    """The administrator's raw line through the bot while the attack goes
    on: seconds until another client sees it."""
    watcher = play.admin
    marker = "turns marker %d" % int(time.monotonic() * 1000)
    seen = []

    def on_pub(conn, event):
        if event.source.nick == play.BOT and event.arguments and event.arguments[0] == marker:
            seen.append(time.monotonic())

    play.table.reactor.add_global_handler("pubmsg", on_pub)
    start = time.monotonic()
    watcher.say(play.CHANNEL, "imps PRIVMSG %s %s" % (play.CHANNEL, marker))
    while not seen and time.monotonic() - start < 30:
        play.table.pump(0.02)
        attack.step()
    play.table.reactor.remove_global_handler("pubmsg", on_pub)
    return seen[0] - start if seen else float("inf")


def attack(play, n):
    attackers_binds = [("att%d" % i, "127.0.0.%d" % (60 + i)) for i in range(n)]
    people = fairness._connect_side_by_side(
        play, attackers_binds + [("pat1", "127.0.0.90"), ("pat2", "127.0.0.91"),
                                 ("imp1", "127.0.0.92"), ("imp2", "127.0.0.93")])
    attackers, patient, impatient = people[:n], people[n:n + 2], people[n + 2:]
    # The coins' receiver has a record before anyone sends.
    play.admin.say(play.CHANNEL, "#coins")
    play.wait(lambda: any(m.nick == play.BOT and m.text.startswith(SINK + "'s ")
                          for m in play.admin.messages), 15, "the administrator's #coins")
    play.idle(SEND_BURST * SEND_INTERVAL)
    for p in people:
        p.messages.clear()
    atk = _Attack(play.CHANNEL, attackers)

    # Patient players, then the administrator's line, then impatient ones.
    sent, arrived, note = _phase(play, atk, patient, True, PHASE_SECONDS)
    deadline = time.monotonic() + (n + 2) * SEND_INTERVAL + 5
    while time.monotonic() < deadline and any(
            len(arrived[p.nick]) < len(sent[p.nick]) for p in patient):
        play.table.pump(0.02)
        atk.step()
        note()
    admin_wait = _admin_line(play, atk)
    isent, iarrived, inote = _phase(play, atk, impatient, False, PHASE_SECONDS)
    # The attack ends; what still waits is served, until a round and more
    # passes with no reply.
    round_s = (n + 4) * SEND_INTERVAL
    deadline = time.monotonic() + (QUEUE + 1) * round_s + 5
    heard, quiet_since = -1, time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - quiet_since < round_s + 3:
        play.table.pump(0.02)
        inote()
        now_heard = sum(len(v) for v in iarrived.values())
        if now_heard != heard:
            heard, quiet_since = now_heard, time.monotonic()

    pwaits = [arrived[p.nick][i] - t for p in patient for i, t in enumerate(sent[p.nick])
              if i < len(arrived[p.nick])]
    unanswered = sum(len(sent[p.nick]) - len(arrived[p.nick]) for p in patient)
    iwaits = [iarrived[p.nick][i] - t for p in impatient for i, t in enumerate(isent[p.nick])
              if i < len(iarrived[p.nick])]
    isent_n = sum(len(isent[p.nick]) for p in impatient)
    ianswered = sum(len(iarrived[p.nick]) for p in impatient)
    pct = fairness._percentile
    play.say("%d attackers (%d lines): patient players %d commands, %d unanswered, wait "
             "median %.2f s, worst %.2f s; impatient players %d commands, %d answered, wait "
             "median %.2f s, worst %.2f s; the administrator's line after %.2f s"
             % (n, atk.sent, sum(len(v) for v in sent.values()), unanswered, pct(pwaits, 50),
                max(pwaits) if pwaits else float("nan"), isent_n, ianswered, pct(iwaits, 50),
                max(iwaits) if iwaits else float("nan"), admin_wait))
    play.still_connected()
    play.check(unanswered == 0, "%d of the patient players' commands got no reply" % unanswered)
    bound = (n + 2) * SEND_INTERVAL + 2
    play.check(max(pwaits) <= bound, "a patient player waited %.2f s (bound %.0f s)"
               % (max(pwaits), bound))
    play.check(admin_wait <= 3.0, "the administrator's line after %.2f s" % admin_wait)
    # Every run command was answered: the balance is what the replies say.
    for p in patient + impatient:
        heard = len(_sent_replies(play, p))
        coins = _stored_coins(play, p.nick)
        play.check(coins == 100 - heard, "%s heard %d \"sent\" and has %r coins"
                   % (p.nick, heard, coins))
        play.check(len(_dropped_notices(play, p)) <= 2,
                   "%s heard %r" % (p.nick, _dropped_notices(play, p)))
    iround = (QUEUE + 1) * round_s
    play.check(not iwaits or max(iwaits) <= iround,
               "an impatient player waited %.2f s (bound %.0f s)" % (max(iwaits), iround))


def attack_2(play):
    attack(play, 2)


def attack_5(play):
    attack(play, 5)


def attack_10(play):
    attack(play, 10)


def fifty_at_once(play):
    fairness.many_at_once(play, 50)
