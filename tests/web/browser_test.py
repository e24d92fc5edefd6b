#!/usr/bin/python3
"""bixbot-web as a program and in a real browser, inside a private network
namespace where only loopback exists (the script enters one itself).

  --exe      exit statuses and messages: a bad argument or setting (2), a
             missing or foreign bix.db (1), an address in use (1)
  --server   keep-alive and pipelining; 1,000 trickling clients and a fresh
             request answered within 2 s; a replaced file shown within 2 s and
             a missing one a 503; another program's 5 s lock (the style sheet
             at once, the boards from their last copy); a WAL file in a
             writable and a read-only directory with nothing made beside it
  --browser  a bix.db made by a real game (bix_game_file), served by
             bixbot-web and loaded in Debian's chromium (headless, through
             chromium-driver): every board shows the numbers SQL gives, the
             pictures are drawn, the hostile nick is text and ran nothing;
             the JSON endpoints against SQL; 405 and the size bounds; and
             the file's bytes unchanged, with no journal beside it.
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

PORT = 18080
TITLE = "bixbot standings"
HOSTILE = "<img src=x onerror=\"document.title='pwned'\">"


def fail(why):
    print(f"web test: FAIL: {why}", file=sys.stderr)
    sys.exit(1)


def check(ok, why):
    if not ok:
        fail(why)


def enter_private_network():
    if os.environ.get("BIX_WEB_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, BIX_WEB_TEST_NETNS="1")
    # A mount namespace too, for a read-only view of a directory.
    os.execvpe("unshare", ["unshare", "-n", "-m", "--", sys.executable] + sys.argv, env)


def run_web(args, cwd, env_extra=None, argv_extra=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BIX_")}
    env.update(env_extra or {})
    return subprocess.run([args.web, *argv_extra], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=20)


class Server:
    """bixbot-web serving `cwd`, stopped with SIGTERM (status 0 expected)."""

    def __init__(self, args, cwd, env_extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BIX_")}
        env["BIX_WEB_LISTEN"] = f"127.0.0.1:{PORT}"
        env.update(env_extra or {})
        self.proc = subprocess.Popen([args.web], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check("serving bix.db" in line, f"bixbot-web did not start: {line!r} "
              f"{self.proc.stderr.read() if self.proc.poll() is not None else ''}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=10)
        check(status == 0, f"bixbot-web ended with {status} on SIGTERM")


def exe_checks(args):
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    r = run_web(args, work, argv_extra=["-x"])
    check(r.returncode == 2 and "Usage" in r.stderr, f"an argument: {r.returncode} {r.stderr!r}")
    for bad in ["8080", "127.0.0.1:0", "127.0.0.1:70000", "a b:80", "[::1]80"]:
        r = run_web(args, work, {"BIX_WEB_LISTEN": bad})
        check(r.returncode == 2 and f'BIX_WEB_LISTEN="{bad}"' in r.stderr,
              f"BIX_WEB_LISTEN={bad}: {r.returncode} {r.stderr!r}")
    for bad in ["two words", "1abc"]:  # the bot's rule: a nick it cannot have
        r = run_web(args, work, {"BIX_NICK": bad})
        check(r.returncode == 2 and f'BIX_NICK="{bad}": a nick starts with' in r.stderr,
              f"BIX_NICK={bad}: {r.returncode} {r.stderr!r}")
    r = run_web(args, work)
    check(r.returncode == 1 and "bix.db" in r.stderr and "No such file" in r.stderr,
          f"missing bix.db: {r.returncode} {r.stderr!r}")
    # A typo is named; the other programs' settings (a shared env file) are not.
    r = run_web(args, work, {"BIX_WEB_LISTN": "127.0.0.1:1", "BIX_BACKUP_KEEP": "3",
                             "BIX_AUTOJOIN": "yes"})
    check(r.returncode == 1 and r.stderr.startswith(
        "bixbot-web: BIX_WEB_LISTN is not a setting; did you mean BIX_WEB_LISTEN?\n"
        "bixbot-web: cannot open bix.db"), f"typo note: {r.returncode} {r.stderr!r}")
    check(os.listdir(work) == [], f"a missing bix.db was made: {os.listdir(work)}")
    with open(os.path.join(work, "bix.db"), "w") as f:
        f.write("not a database, just text\n" * 100)
    r = run_web(args, work)
    check(r.returncode == 1 and "bix.db" in r.stderr, f"foreign bix.db: {r.returncode} {r.stderr!r}")
    os.remove(os.path.join(work, "bix.db"))
    subprocess.run([args.maker, work], check=True)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", PORT))
        taken.listen()
        r = run_web(args, work, {"BIX_WEB_LISTEN": f"127.0.0.1:{PORT}"})
        check(r.returncode == 1 and "cannot listen" in r.stderr,
              f"address in use: {r.returncode} {r.stderr!r}")
    print("web test: exe: statuses and messages as documented")


def grouped(n):
    return f"{n:,}"


def sql_boards(db_path):
    """The five boards straight from SQL: live rows, highest first, ties lowest
    id first; the richest without the bot's nick and the bot's own record (bots)."""
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    bot = con.execute("SELECT player_id FROM bots WHERE id = 1").fetchone()
    bot_id = bot[0] if bot else 0
    boards = {}
    for name, column in [("richest", "coins"), ("strongest", "anarchy"), ("healthiest", "health"),
                         ("losers", "coins_lost"), ("bankruptest", "bankrupcy")]:
        where = "deleted_at IS NULL"
        if name == "richest":
            where += " AND nick != 'vudo'"
        rows = con.execute(f"SELECT id, nick, {column} FROM players WHERE {where} "
                           f"ORDER BY {column} DESC, id LIMIT 10").fetchall()
        boards[name] = (column, [(nick, v) for (i, nick, v) in rows
                                 if not (name == "richest" and i == bot_id)])
    players = {}
    con.row_factory = sqlite3.Row
    for row in con.execute("SELECT * FROM players WHERE deleted_at IS NULL"):
        players[row["nick"]] = dict(row)
    con.close()
    return boards, players


def sql_history(db_path, nick):
    """A player's ledger rows straight from SQL, newest first, as the JSON gives them."""
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    rows = con.execute(
        "SELECT l.id, l.at, l.command_id, l.command, l.change, l.balance, o.nick FROM ledger l "
        "LEFT JOIN players o ON o.id = l.other_id AND o.deleted_at IS NULL WHERE l.player_id = "
        "(SELECT id FROM players WHERE nick = ? AND deleted_at IS NULL ORDER BY id LIMIT 1) "
        "ORDER BY l.id DESC", (nick,)).fetchall()
    con.close()
    keys = ["id", "at", "command_id", "command", "change", "balance", "other"]
    return [dict(zip(keys, r)) for r in rows]


def sql_week(db_path, since):
    """This week's net change per live player, without opening rows and the bot's own record."""
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    rows = con.execute(
        "SELECT p.nick, sum(l.change) AS net FROM ledger l JOIN players p ON p.id = l.player_id "
        "AND p.deleted_at IS NULL WHERE l.at >= ? AND l.command != 'open' AND p.id != "
        "(SELECT player_id FROM bots WHERE id = 1) GROUP BY l.player_id ORDER BY net DESC, "
        "l.player_id", (since,)).fetchall()
    con.close()
    winners = [(n, c) for n, c in rows if c > 0][:10]
    losers = sorted([(n, c) for n, c in rows if c < 0], key=lambda e: e[1])[:10]
    return winners, losers


def shown(nick):
    """A nick as the page shows it: control and format characters as <U+XXXX>."""
    import unicodedata
    return "".join(f"<U+{ord(ch):04X}>" if unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp")
                   else ch for ch in nick)


RANK_WORDS = {"richest": "richest", "strongest": "strongest", "healthiest": "healthiest",
              "losers": "biggest loser", "bankruptest": "most often bankrupt"}
COLUMNS = {"richest": "coins", "strongest": "anarchy", "healthiest": "health",
           "losers": "coins_lost", "bankruptest": "bankrupcy"}


def ordinal(n):
    suffix = "th" if 11 <= n % 100 <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n:,}{suffix}"


def sql_column(db_path, column, richest):
    """Every live player by `column`, as /players lists them."""
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    bot = con.execute("SELECT player_id FROM bots WHERE id = 1").fetchone()
    where = "deleted_at IS NULL"
    if richest:
        where += f" AND nick != 'vudo' AND id != {bot[0] if bot else 0}"
    rows = con.execute(f"SELECT nick, {column} FROM players WHERE {where} "
                       f"ORDER BY {column} DESC, id").fetchall()
    con.close()
    return rows


def sql_ranks(db_path, nick):
    out = {}
    for name, column in COLUMNS.items():
        rows = sql_column(db_path, column, name == "richest")
        out[name] = ([n for n, _ in rows].index(nick) + 1, len(rows))
    return out


def get(path, method="GET"):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    c.request(method, path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


def raw(request):
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(request)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def browser_checks(args):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from urllib.parse import quote

    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([args.maker, work], check=True)
    db_path = os.path.join(work, "bix.db")
    before = hashlib.sha256(open(db_path, "rb").read()).hexdigest()
    stat_before = os.stat(db_path)
    listing_before = sorted(os.listdir(work))
    boards, players = sql_boards(db_path)
    check(any(n == HOSTILE for n in players), "the game file lacks the hostile nick")

    server = Server(args, work, {"BIX_SERVER_ADDRESS": "irc.test.example:6697",
                                 "BIX_PERMITTED_CHANNELS": "#bixtest"})
    profile = tempfile.mkdtemp(prefix="bix-chromium-")
    driver = None
    try:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        options.add_argument("--headless=new")
        options.add_argument(f"--user-data-dir={profile}")
        if os.geteuid() == 0:
            for a in ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]:
                options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(20)
        driver.get(f"http://127.0.0.1:{PORT}/")
        check(driver.title == TITLE, f"the page's title is {driver.title!r}")
        for name, (column, want) in boards.items():
            items = driver.find_elements(By.CSS_SELECTOR, f"ol#board-{name} > li")
            got = [li.text.replace("\n", " ") for li in items]
            check(got == [f"{shown(nick)} {grouped(v)}" for nick, v in want],
                  f"board {name}: the page shows {got}, SQL gives {want}")
            links = [li.find_element(By.TAG_NAME, "a") for li in items]
            check([a.text for a in links] == [shown(nick) for nick, _ in want],
                  f"board {name}: links")
            check([a.get_attribute("title") for a in links] == [shown(n) for n, _ in want],
                  f"board {name}: the whole names in the links' titles")
            check(all(a.get_attribute("href") == f"http://127.0.0.1:{PORT}/player/"
                      + quote(nick, safe="") for a, (nick, _) in zip(links, want)),
                  f"board {name}: link targets")
        # Each entry carries its bar: the largest the whole width, none for 0.
        bars = driver.find_elements(By.CSS_SELECTOR, "ol#board-richest > li svg.bar")
        check(len(bars) == len(boards["richest"][1]), f"{len(bars)} bars on the richest")
        widths = [b.find_element(By.TAG_NAME, "rect").size["width"] for b in bars]
        check(widths[0] >= 150 and all(w >= 1 for w in widths), f"the richest bars: {widths}")
        # The right-to-left override shows as itself and reorders nothing.
        rlo = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "ol#board-richest > li")
               if "<U+202E>020" in li.text]
        check(rlo and "999,000,020" in rlo[0].replace("\n", " "), f"the U+202E nick: {rlo}")
        check("read at" in driver.find_element(By.ID, "read-at").text, "no data read at line")
        join = driver.find_element(By.ID, "join").text
        check("irc.test.example:6697" in join and "#bixtest" in join and "#rest" in join,
              f"the join line: {join!r}")
        check("Coins" in driver.find_element(By.ID, "meanings").text, "the stats' meanings")
        # The hostile nick is text: no element was made of it, no script ran.
        check(driver.find_elements(By.TAG_NAME, "img") == [], "the hostile nick made an element")
        check(driver.find_elements(By.TAG_NAME, "script") == [], "a script element is on the page")
        hostile_links = [a for a in driver.find_elements(By.TAG_NAME, "a") if a.text == HOSTILE]
        check(hostile_links, "the hostile nick is not shown as its text")
        hostile_links[0].click()
        check(driver.find_element(By.TAG_NAME, "h1").text == HOSTILE,
              "the hostile player's page does not show the nick")
        check(driver.title == f"{HOSTILE} - {TITLE}", f"the player page's title: {driver.title!r}")
        check(driver.find_elements(By.TAG_NAME, "img") == [], "an element on the player page")
        driver.get(f"http://127.0.0.1:{PORT}/player/ALICE")
        dl = driver.find_element(By.ID, "player").text
        check(f"Coins\n{grouped(players['alice']['coins'])}" in dl, f"alice's page: {dl!r}")
        check(f"Times bankrupt\n{players['alice']['bankrupcy']}" in dl, f"alice's page: {dl!r}")
        check("bench" in driver.find_element(By.ID, "actions").text, "alice's actions")
        # The history: the newest page against SQL, the older page by its link, the chart.
        history = sql_history(db_path, "alice")
        check(len(history) > 50, f"alice has {len(history)} ledger rows")

        def shown_rows():
            out = []
            for tr in driver.find_elements(By.CSS_SELECTOR, "table#history-rows tr[data-id]"):
                cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                out.append((int(tr.get_attribute("data-id")), cells[1], cells[2], cells[3],
                            cells[4]))
            return out

        def expected_rows(rows):
            return [(r["id"], r["command"], ("+" if r["change"] > 0 else "") + grouped(r["change"]),
                     grouped(r["balance"]), shown(r["other"] or "")) for r in rows]

        check(shown_rows() == expected_rows(history[:50]),
              f"alice's history: {shown_rows()[:3]} vs {expected_rows(history[:3])}")
        chart = driver.find_element(By.ID, "balance-chart")
        check(chart.size["width"] * chart.size["height"] >= 10000, f"the chart: {chart.size}")
        line = chart.find_elements(By.CSS_SELECTOR, "polyline.balance")
        check(len(line) == 1 and len(line[0].get_attribute("points").split()) >= 2,
              "the chart has no line")
        labels = [t.text for t in chart.find_elements(By.CSS_SELECTOR, "text.axis")]
        check("coins" in labels and "0" in labels and len(labels) >= 6, f"axis labels: {labels}")
        driver.find_element(By.ID, "older").click()
        check(shown_rows() == expected_rows(history[50:100]), "alice's older page")
        check(driver.find_elements(By.ID, "older") == [], "an older link past the last page")
        driver.get(f"http://127.0.0.1:{PORT}/player/ALICE")
        ranks = driver.find_element(By.ID, "ranks").text
        for name, (place, of) in sql_ranks(db_path, "alice").items():
            check(f"{ordinal(place)} {RANK_WORDS[name]} of {grouped(of)}" in ranks,
                  f"alice's {name} rank: {ranks!r}, SQL {place} of {of}")
        cooldowns = driver.find_element(By.ID, "cooldowns").text
        for word in ["#mine", "#rest", "#bench", "#riot", "#bankrupt"]:
            check(word in cooldowns, f"alice's cooldowns lack {word}: {cooldowns!r}")
        times = driver.find_elements(By.CSS_SELECTOR, "#seen time")
        check(len(times) == 2 and all(t.get_attribute("title").endswith(" UTC") for t in times),
              "first and last seen with their UTC times")
        check(driver.title == f"alice - {TITLE}", f"alice's title: {driver.title!r}")

        # Every player by a column, against SQL; the bars of negative values
        # below the axis.
        driver.get(f"http://127.0.0.1:{PORT}/players?by=strongest")
        items = driver.find_elements(By.CSS_SELECTOR, "ol#board-all > li")
        want = sql_column(db_path, "anarchy", False)
        check([li.find_element(By.TAG_NAME, "a").text for li in items] == [shown(n) for n, _ in want],
              "players by strength against SQL")
        by_nick = {li.find_element(By.TAG_NAME, "a").text: li for li in items}
        def bar(nick):
            rects = by_nick[nick].find_elements(By.CSS_SELECTOR, "svg.bar rect")
            axis = float(by_nick[nick].find_element(By.CSS_SELECTOR, "svg.bar line")
                         .get_attribute("x1"))
            if not rects:
                return None
            r = rects[0]
            return (r.get_attribute("class"), float(r.get_attribute("x")),
                    float(r.get_attribute("width")), axis)
        w1, w11 = bar("weak1"), bar("weak11")
        check(bar("zero") is None, "0 drew a bar")
        check(w1[0] == "neg" and w11[0] == "neg" and w11[2] > w1[2] >= 1
              and w1[1] + w1[2] == w1[3] and w11[1] + w11[2] == w11[3],
              f"negative bars: -1 {w1}, -11 {w11}")
        driver.get(f"http://127.0.0.1:{PORT}/")
        box = driver.find_element(By.CSS_SELECTOR, "form#search input[name=q]")
        box.send_keys("AL")
        driver.find_element(By.CSS_SELECTOR, "form#search button").click()
        for _ in range(100):
            if "/players" in driver.current_url and driver.find_elements(By.ID, "found"):
                break
            time.sleep(0.05)
        found = driver.find_element(By.ID, "found").text
        check("alice" in found and driver.current_url.endswith("/players?q=AL"),
              f"the search: {found!r} at {driver.current_url}")

        # At a phone's width: nothing wider than the screen, long names whole
        # in their titles.
        driver.set_window_size(375, 740)
        for path in ["/", "/player/" + "w" * 30, "/players?by=richest",
                     "/player/" + quote("\u202e020", safe="")]:
            driver.get(f"http://127.0.0.1:{PORT}{path}")
            wide = driver.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth")
            check(wide <= 0, f"{path} is {wide} px wider than a phone")
        driver.set_window_size(1280, 900)
        driver.get(f"http://127.0.0.1:{PORT}/player/nobody")
        check("not found" in driver.find_element(By.TAG_NAME, "h1").text, "an unknown player")
        check(driver.title == f"not found - {TITLE}", f"the 404 page's title: {driver.title!r}")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)

    # JSON against SQL, exact integers (Python's are exact at any size).
    r, body = get("/api/leaderboards.json")
    check(r.status == 200 and r.getheader("Content-Type") == "application/json", "boards JSON")
    check(b".0" not in body, "a number written as a float")
    got = json.loads(body)
    for name, (column, want) in boards.items():
        check([(e["nick"], e[column]) for e in got[name]] == want, f"JSON {name}: {got[name]}")
    for nick, row in players.items():
        r, body = get("/api/players/" + quote(nick, safe="") + ".json")
        check(r.status == 200, f"player JSON {nick}: {r.status}")
        j = json.loads(body)
        for column in ["id", "nick", "coins", "anarchy", "health", "coins_lost", "bankrupcy",
                       "last_mined", "last_rested", "bixting", "trickery"]:
            check(j[column] == row[column], f"{nick}'s {column}: {j[column]} vs {row[column]}")
        check("host" not in j, "a player's host is published")
    r, _ = get("/api/players/nobody.json")
    check(r.status == 404, "an unknown player's JSON")
    # The history's JSON: every page by the cursor, together the rows SQL gives.
    for nick in ["alice", "judy", HOSTILE]:
        want, got, cursor = sql_history(db_path, nick), [], None
        while True:
            q = "?limit=7" + (f"&before={cursor}" if cursor else "")
            r, body = get("/api/players/" + quote(nick, safe="") + "/history.json" + q)
            check(r.status == 200 and b".0" not in body, f"history JSON of {nick}: {r.status}")
            j = json.loads(body)
            check(j["player"] == nick and len(j["rows"]) <= 7, f"history JSON page of {nick}")
            got += j["rows"]
            cursor = j["before"]
            if cursor is None:
                break
        check(got == want, f"history JSON of {nick}: {got[:2]} vs {want[:2]}")
    r, body = get("/api/players/alice/history.json")
    check(len(json.loads(body)["rows"]) == 50, "the history JSON's default limit")
    for q in ["?limit=501", "?limit=0", "?before=x", "?limit=-1"]:
        r, _ = get("/api/players/alice/history.json" + q)
        check(r.status == 400, f"history JSON with {q}: {r.status}")
    r, _ = get("/api/players/nobody/history.json")
    check(r.status == 404, "an unknown player's history JSON")
    r, body = get("/api/boards/week.json")
    week = json.loads(body)
    winners, losers = sql_week(db_path, week["since"])
    check([(e["nick"], e["change"]) for e in week["winners"]] == winners,
          f"this week's winners: {week['winners']} vs {winners}")
    check([(e["nick"], e["change"]) for e in week["losers"]] == losers,
          f"this week's losers: {week['losers']} vs {losers}")

    # Methods and bounds.
    for method in ["POST", "PUT", "DELETE", "OPTIONS", "TRACE"]:
        r, _ = get("/", method)
        check(r.status == 405 and r.getheader("Allow") == "GET, HEAD", f"{method}: {r.status}")
    r, body = get("/", "HEAD")
    check(r.status == 200 and body == b"", "HEAD")
    r, _ = get("/")
    check(r.getheader("X-Content-Type-Options") == "nosniff" and r.getheader("Set-Cookie") is None
          and "default-src 'none'" in r.getheader("Content-Security-Policy"), "headers")
    long_line = raw(b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    check(long_line.startswith(b"HTTP/1.1 414"), f"a long request line: {long_line[:40]!r}")
    big = raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"b" * 9000 + b"\r\n\r\n")
    check(big.startswith(b"HTTP/1.1 431"), f"large header fields: {big[:40]!r}")
    bad = raw(b"\x01 nonsense\r\n\r\n")
    check(bad.startswith(b"HTTP/1.1 400"), f"nonsense: {bad[:40]!r}")
    server.stop()

    after = hashlib.sha256(open(db_path, "rb").read()).hexdigest()
    check(after == before, "bix.db's bytes changed")
    check(os.stat(db_path).st_mtime_ns == stat_before.st_mtime_ns, "bix.db's time changed")
    listing = sorted(os.listdir(work))
    check(listing == listing_before, f"files beside bix.db: {listing_before} became {listing}")
    check(not any(f.endswith(("-journal", "-wal", "-shm")) for f in listing),
          f"a journal beside bix.db: {listing}")
    print("web test: browser: boards, pictures, escaping, JSON, the coin history and its JSON, "
          "this week's boards, methods, bounds; file unchanged")


def timed_get(path, limit=2.0):
    t0 = time.monotonic()
    r, body = get(path)
    return r, body, time.monotonic() - t0


def set_coins(db_path, nick, coins):
    con = sqlite3.connect(db_path)
    con.execute("UPDATE players SET coins = ? WHERE nick = ?", (coins, nick))
    con.commit()
    con.close()


def server_checks(args):
    """What a crowd of slow clients, a restore, an rm, another program's lock
    and a stopped WAL bot do to the page."""
    import select
    import threading
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([args.maker, work], check=True)
    db_path = os.path.join(work, "bix.db")
    server = Server(args, work)
    try:
        # Keep-alive and pipelining: three requests on one connection, the
        # last two sent together, answered in order.
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n")
            first = s.recv(65536)
            check(first.startswith(b"HTTP/1.1 200") and b"Connection: close" not in first,
                  f"keep-alive: {first[:200]!r}")
            s.sendall(b"GET /player/alice HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /api/players/bob.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            rest = b""
            while chunk := s.recv(65536):
                rest += chunk
            check(rest.count(b"HTTP/1.1 200") == 2 and rest.find(b"<title>alice")
                  < rest.find(b'"nick":"bob"'), f"pipelining: {rest[:300]!r}")

        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096 <= hard or hard == resource.RLIM_INFINITY:
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
        # 1,000 clients trickling their requests in, a byte each second: a
        # fresh request is answered within 2 s all along, and each trickler is
        # cut once its request is 10 s old.
        slow = []
        for _ in range(1000):
            c = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            c.setblocking(False)
            c.send(b"G")
            slow.append(c)
        began = time.monotonic()
        worst = 0.0
        while time.monotonic() - began < 12.5 and slow:
            r, _, took = timed_get("/")
            check(r.status == 200, f"a fresh request under the trickle: {r.status}")
            worst = max(worst, took)
            for c in list(slow):
                try:
                    c.send(b"E")
                except OSError:
                    pass
            readable, _, _ = select.select(slow, [], [], 0)
            for c in readable:
                try:
                    data = c.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    slow.remove(c)
                    c.close()
            time.sleep(max(0.0, 1.0 - took))
        check(worst < 2.0, f"a fresh request took {worst:.2f} s under 1,000 trickling clients")
        check(not slow, f"{len(slow)} trickling clients still open after 12 s")

        # A restore puts another file in place: shown within 2 s.
        copy = os.path.join(work, "copy.db")
        shutil.copy(db_path, copy)
        set_coins(copy, "alice", 424242)
        os.replace(copy, db_path)
        # Let go of the old file within a second even while nobody asks.
        time.sleep(1.5)
        fds = [os.readlink(f"/proc/{server.proc.pid}/fd/{fd}")
               for fd in os.listdir(f"/proc/{server.proc.pid}/fd")]
        check(not any("(deleted)" in f for f in fds), f"the replaced file is still open: {fds}")
        t0 = time.monotonic()
        while b"424,242" not in get("/player/alice")[1]:
            check(time.monotonic() - t0 < 2.0, "the replaced file is not shown after 2 s")
            time.sleep(0.05)
        # An rm: a 503 saying so, logged once; back when the file is.
        shutil.copy(db_path, copy)
        os.remove(db_path)
        for _ in range(3):
            r, body = get("/player/alice")
            check(r.status == 503 and b"bix.db is missing" in body, f"a missing file: {r.status}")
        os.replace(copy, db_path)
        check(get("/player/alice")[0].status == 200, "the file put back is not shown")

        # Another program's 5 s write lock.
        check(get("/")[0].status == 200, "the boards before the lock")
        holder = subprocess.Popen([sys.executable, "-c", (
            "import sqlite3, sys, time\n"
            f"c = sqlite3.connect({db_path!r}, isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "print('locked', flush=True)\n"
            "time.sleep(5)\n"
            "c.execute('COMMIT')\n")], stdout=subprocess.PIPE, text=True)
        check(holder.stdout.readline().strip() == "locked", "the lock was not taken")
        time.sleep(1.2)  # the kept copy is older than a second now
        waiting = {}
        t = threading.Thread(target=lambda: waiting.update(r=timed_get("/player/alice")))
        t.start()
        time.sleep(0.1)
        r, _, took = timed_get("/style.css")
        check(r.status == 200 and took < 0.5, f"/style.css under the lock took {took:.2f} s")
        r, body, took = timed_get("/")
        check(r.status == 200 and b"s ago</strong>" in body and took < 0.5,
              f"the boards under the lock: {r.status} in {took:.2f} s")
        r, body, took = timed_get("/")
        check(r.status == 200 and b"as of" in body and took < 0.5,
              f"the boards again under the lock: {r.status} in {took:.2f} s")
        t.join()
        r, body, took = waiting["r"]
        check(r.status == 503 and b"locked by another program" in body and took < 3,
              f"a player page under the lock: {r.status} in {took:.2f} s")
        holder.wait(timeout=10)
        time.sleep(1.1)
        r, body = get("/")
        check(r.status == 200 and b"Data read at" in body, "the boards after the lock")
    finally:
        server.stop()

    # A WAL file whose bot has stopped, in a writable and in a read-only
    # directory: read, and nothing made beside it.
    wal = os.path.join(work, "wal")
    os.makedirs(wal)
    shutil.copy(db_path, os.path.join(wal, "bix.db"))
    con = sqlite3.connect(os.path.join(wal, "bix.db"))
    check(con.execute("PRAGMA journal_mode=wal").fetchone()[0] == "wal", "no WAL mode")
    con.close()
    check(os.listdir(wal) == ["bix.db"], f"the bot's WAL files stayed: {os.listdir(wal)}")
    for read_only in [False, True]:
        if read_only:
            subprocess.run(["mount", "--bind", wal, wal], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", wal], check=True)
        server = Server(args, wal)
        try:
            for path in ["/", "/player/alice", "/players"]:
                r, _ = get(path)
                check(r.status == 200, f"WAL, read-only {read_only}: {path} {r.status}")
        finally:
            server.stop()
            if read_only:
                subprocess.run(["umount", wal], check=True)
        check(os.listdir(wal) == ["bix.db"],
              f"WAL, read-only {read_only}: files made beside it: {os.listdir(wal)}")
    # A -wal without its -shm: refused, saying why and what to do.
    open(os.path.join(wal, "bix.db-wal"), "wb").close()
    r = run_web(args, wal)
    check(r.returncode == 1 and "bix.db-shm is missing" in r.stderr and "Start the bot" in r.stderr,
          f"a -wal without -shm: {r.returncode} {r.stderr!r}")
    check(sorted(os.listdir(wal)) == ["bix.db", "bix.db-wal"], f"made: {os.listdir(wal)}")
    print("web test: server: keep-alive, pipelining, slow clients, a replaced, missing and "
          "locked file, WAL without files made")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", action="store_true")
    p.add_argument("--browser", action="store_true")
    p.add_argument("--server", action="store_true")
    p.add_argument("--web", required=True)
    p.add_argument("--maker", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    args.web = os.path.realpath(args.web)
    args.maker = os.path.realpath(args.maker)
    args.work = os.path.realpath(args.work)
    enter_private_network()
    if args.exe:
        exe_checks(args)
    if args.browser:
        browser_checks(args)
    if args.server:
        server_checks(args)


if __name__ == "__main__":
    main()
