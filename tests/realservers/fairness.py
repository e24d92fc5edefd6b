"""Fairness between players on a real server, with the bot's built-in pacing
and command budget: one player's flood never holds up another's replies.

Each scenario is a function of the Play object of play.py, run after the bot
has joined its channels (play.py's SCENARIOS names them):

  flood_beside_innocents  one player floods #coins as fast as the server
                          relays it for FLOOD_SECONDS while two others send
                          one #coins every 3 s: each of theirs is answered,
                          p99 within 5 s and every one within 10 s; the
                          flooder hears the ignoring once (and at most one
                          notice of a dropped command); the bot stays on
  twenty_at_once          20 players send one command each at the same
                          moment: every reply arrives, the last within
                          (20 - burst) x interval + 2 s of the pacing
                          (many_at_once: the same with any number)

The latencies are printed before they are checked, so a run against another
build shows its figures too (docs/performance.md).
"""

import time

import ircplayer

FLOOD_SECONDS = 60
INNOCENT_EVERY = 3.0
SEND_BURST, SEND_INTERVAL = 5, 1.0  # the bot's built-in pacing
NOTICE = "bix, too many commands: ignoring you for 5 minutes"
DROPPED = "bix, too many commands waiting: your newest was dropped and not played"


def _connect_side_by_side(play, nicks_binds):
    players = []
    for nick, bind in nicks_binds:
        p = play.table.player(nick, bind)
        p.conn = play.table.reactor.server()
        play.table.players[p.conn] = p
        p.conn.connect("127.0.0.1", play.server.plain_port, p.nick, username=p.nick,
                       ircname=p.nick, connect_factory=ircplayer._Factory(p.bind, 10, []))
        players.append(p)
    play.table.wait(lambda: all(p.registered for p in players), 30,
                    "%d players to register" % len(players))
    for p in players:
        p.conn.join(play.CHANNEL)
    for p in players:
        p.wait_join(p.nick, play.CHANNEL)
    return players


def _refused(p):
    """True when the server refused the player's last line (hybrid's
    channel-wide limit answers "throttled due to flooding"); the notice is
    taken out of the player's messages."""
    def refusal(m):
        return m.kind == "privnotice" and "flood" in m.text.lower()
    if not any(refusal(m) for m in p.messages):
        return False
    kept = [m for m in p.messages if not refusal(m)]
    p.messages.clear()
    p.messages.extend(kept)
    return True


def _replies(play, p, channel):
    return [m for m in p.messages if m.nick == play.BOT and m.target == channel
            and m.text.startswith(p.nick + "'s ")]


def _percentile(values, q):
    """The q-th percentile, nearest rank."""
    s = sorted(values)
    if not s:
        return float("nan")
    k = max(0, min(len(s) - 1, int(-(-q * len(s) // 100)) - 1))
    return s[k]


def flood_beside_innocents(play):
    ch = play.CHANNEL
    flooder, inno1, inno2 = _connect_side_by_side(
        play, [("flooder", "127.0.0.30"), ("inno1", "127.0.0.31"), ("inno2", "127.0.0.32")])
    innocents = [inno1, inno2]
    admin = play.admin
    admin.messages.clear()
    for p in (flooder, inno1, inno2):
        p.messages.clear()

    sent = {p.nick: [] for p in innocents}  # time of each command's first sending
    pending = {p.nick: None for p in innocents}  # (text, next resend) of a refused line
    arrived = {p.nick: [] for p in innocents}  # time each reply arrived
    flood_sent = flood_seen = 0
    flood_inflight = None
    flood_retry = 0.0
    start = time.monotonic()
    next_innocent = {inno1.nick: start, inno2.nick: start + INNOCENT_EVERY / 2}

    def note_arrivals():
        now = time.monotonic()
        for p in innocents:
            got = len(_replies(play, p, ch))
            while len(arrived[p.nick]) < got:
                arrived[p.nick].append(now)

    while time.monotonic() - start < FLOOD_SECONDS:
        play.table.pump(0.02)
        if play.bot.exits:
            play.still_connected()
        now = time.monotonic()
        note_arrivals()
        # The flood: the next line as soon as the server relayed the last.
        while admin.messages:
            m = admin.messages.popleft()
            if m.kind == "pubmsg" and m.nick == flooder.nick and m.text == flood_inflight:
                flood_inflight = None
                flood_seen += 1
        if _refused(flooder) and flood_inflight is not None:
            flood_retry = now + 1.0
            flood_sent -= 1
            flood_inflight = None
        if flood_inflight is None and now >= flood_retry:
            flood_inflight = "[%d] #coins" % flood_sent
            flood_sent += 1
            flooder.say(ch, flood_inflight)
        # The innocents: one command every 3 s each.
        for p in innocents:
            if _refused(p):
                pending[p.nick] = ("[%d] #coins" % len(sent[p.nick]), now + 1.0)
            if pending[p.nick] and now >= pending[p.nick][1]:
                p.say(ch, pending[p.nick][0])
                pending[p.nick] = None
            if now >= next_innocent[p.nick]:
                sent[p.nick].append(now)
                p.say(ch, "[%d] #coins" % len(sent[p.nick]))
                next_innocent[p.nick] += INNOCENT_EVERY
    # Every innocent command may still be answered within 10 s.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(
            len(arrived[p.nick]) < len(sent[p.nick]) for p in innocents):
        play.table.pump(0.02)
        note_arrivals()

    latencies, unanswered = [], 0
    for p in innocents:
        for i, t in enumerate(sent[p.nick]):
            if i < len(arrived[p.nick]):
                latencies.append(arrived[p.nick][i] - t)
            else:
                unanswered += 1
    notices = [m for m in flooder.messages if m.nick == play.BOT and m.kind == "privnotice"]
    flood_replies = len(_replies(play, flooder, ch))
    play.say("flood of %d commands relayed in %d s (%d answered, %d notices); innocents: %d "
             "commands, %d unanswered, latency median %.2f s, p99 %.2f s, worst %.2f s"
             % (flood_seen, FLOOD_SECONDS, flood_replies, len(notices),
                sum(len(v) for v in sent.values()), unanswered,
                _percentile(latencies, 50), _percentile(latencies, 99),
                max(latencies) if latencies else float("nan")))
    play.still_connected()
    play.check(unanswered == 0, "%d of the innocents' commands got no reply" % unanswered)
    play.check(_percentile(latencies, 99) <= 5.0, "p99 latency %.2f s" % _percentile(latencies, 99))
    play.check(max(latencies) <= 10.0, "worst latency %.2f s" % max(latencies))
    # The ignoring, once; before it, at most once, that a command was dropped
    # unrun while too many of the flooder's waited.
    texts = [m.text for m in notices]
    play.check(texts.count(NOTICE) == 1 and len(texts) <= 2
               and all(t in (NOTICE, DROPPED) for t in texts), "the flooder heard %r" % notices)
    play.check(flood_seen > 30, "the flood was only %d lines" % flood_seen)


def twenty_at_once(play):
    many_at_once(play, 20)


def many_at_once(play, count):
    """count players (at most 50) send one command each at the same moment."""
    ch = play.CHANNEL
    players = _connect_side_by_side(
        play, [("tw%d" % i, "127.0.0.%d" % (100 + i)) for i in range(count)])
    # The bot's bucket full again after its joins, as on a quiet channel.
    play.idle(SEND_BURST * SEND_INTERVAL)
    for p in players:
        p.messages.clear()
    play.admin.messages.clear()
    resends = 0
    start = time.monotonic()
    for p in players:
        p.say(ch, "#coins")
    last = {}
    retry = {}
    deadline = start + 60
    while len(last) < len(players) and time.monotonic() < deadline:
        play.table.pump(0.02)
        now = time.monotonic()
        for p in players:
            if _refused(p):
                retry[p.nick] = now + 1.0  # hybrid's channel-wide limit: again
            if retry.get(p.nick, now + 1) <= now:
                del retry[p.nick]
                resends += 1
                p.say(ch, "#coins")
            if p.nick not in last and _replies(play, p, ch):
                last[p.nick] = now - start
    bound = (count - SEND_BURST) * SEND_INTERVAL + 2
    slowest = max(last.values()) if last else float("nan")
    play.say("%d players at once: %d replies, the last after %.2f s (bound %.0f s; %d lines "
             "sent again after a refusal; replies at %s)"
             % (count, len(last), slowest, bound, resends,
                " ".join("%.1f" % v for v in sorted(last.values()))))
    play.still_connected()
    play.check(len(last) == count, "only %d of %d players were answered" % (len(last), count))
    play.check(slowest <= bound, "the last reply after %.2f s" % slowest)
