#!/usr/bin/python3
"""bixbot-web as a program and in a real browser, inside a private network
namespace where only loopback exists (the script enters one itself).

  --exe      exit statuses and messages: a bad argument or setting (2), a
             missing or foreign bix.db (1), an address in use (1)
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
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, env)


def run_web(args, cwd, env_extra=None, argv_extra=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BIX_")}
    env.update(env_extra or {})
    return subprocess.run([args.web, *argv_extra], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=20)


class Server:
    """bixbot-web serving `cwd`, stopped with SIGTERM (status 0 expected)."""

    def __init__(self, args, cwd):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BIX_")}
        env["BIX_WEB_LISTEN"] = f"127.0.0.1:{PORT}"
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

    server = Server(args, work)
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
            got = [li.text for li in items]
            check(got == [f"{nick} {grouped(v)}" for nick, v in want],
                  f"board {name}: the page shows {got}, SQL gives {want}")
            links = [li.find_element(By.TAG_NAME, "a") for li in items]
            check([a.text for a in links] == [nick for nick, _ in want], f"board {name}: links")
            check(all(a.get_attribute("href") == f"http://127.0.0.1:{PORT}/player/"
                      + quote(nick, safe="") for a, (nick, _) in zip(links, want)),
                  f"board {name}: link targets")
        charts = driver.find_elements(By.CSS_SELECTOR, "svg.chart")
        check(len(charts) == 5, f"{len(charts)} pictures")
        for svg in charts:
            size = svg.size
            check(size["width"] * size["height"] >= 10000, f"a picture of {size}")
        bars = driver.find_elements(By.CSS_SELECTOR, "section#richest svg rect[fill='#c8901e']")
        check(len(bars) == len(boards["richest"][1]) and bars[0].size["width"] > 100,
              f"the richest bars: {[b.size for b in bars]}")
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
                     grouped(r["balance"]), r["other"] or "") for r in rows]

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
        driver.get(f"http://127.0.0.1:{PORT}/player/nobody")
        check("not found" in driver.find_element(By.TAG_NAME, "h1").text, "an unknown player")
        check(driver.title == TITLE, f"the 404 page's title: {driver.title!r}")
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", action="store_true")
    p.add_argument("--browser", action="store_true")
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


if __name__ == "__main__":
    main()
