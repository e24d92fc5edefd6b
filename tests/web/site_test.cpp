// The pages and the JSON: the numbers exactly as stored, every text from
// the file escaped for where it goes, the player page's fields and times,
// and the 404s.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "bix/game/rules.h"
#include "bix/web/board_cache.h"
#include "bix/web/chart.h"
#include "bix/web/escape.h"
#include "bix/web/page_parts.h"
#include "bix/web/web_settings.h"
#include "support/sql_rows.h"
#include "support/test_env.h"
#include "web/web_fixture.h"

namespace bix::testing {
namespace {

using Json = nlohmann::json;
using web::Response;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(Escape, EveryTextFromTheFileForWhereItGoes) {
  const struct {
    std::string_view in, html, path;
  } cases[] = {
      {"alice", "alice", "alice"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
       "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"},
      {"</script>\"'&", "&lt;/script&gt;&quot;&#39;&amp;", "%3C%2Fscript%3E%22%27%26"},
      {"a/b?c#d%", "a/b?c#d%", "a%2Fb%3Fc%23d%25"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {std::string_view("\xFF\x01x\0y", 5), "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBDy",
       "%FF%01x%00y"},
  };
  // HTML and path need different escapes: "a/b?c#d%" stands as it is in HTML, but in a path its /,
  // ?, # and % would change the meaning. The last case is given with its length of 5 so that the
  // zero byte inside it counts; HTML shows such bytes as U+FFFD, while the path keeps their values
  // so that the link still names the same player.
  for (const auto& c : cases) {
    EXPECT_EQ(web::EscapeHtml(c.in), c.html) << c.in;
    EXPECT_EQ(web::EncodePathSegment(c.in), c.path) << c.in;
  }
  // 999 and 1000 lie on either side of the first comma.
  EXPECT_EQ(web::Grouped(uint64_t{0}), "0");
  EXPECT_EQ(web::Grouped(uint64_t{999}), "999");
  EXPECT_EQ(web::Grouped(uint64_t{1000}), "1,000");
  EXPECT_EQ(web::Grouped(store::kMaxStoredCoins), "9,223,372,036,854,775,807");
  // The magnitude of this number, 2^63, does not fit in int64_t, so negating it as a signed value
  // would overflow.
  EXPECT_EQ(web::Grouped(std::numeric_limits<int64_t>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(web::Grouped(int64_t{-12345}), "-12,345");
}

// The bars share one axis: positive to its right, negative to its left, in
// exact proportion; 0 has no bar, and -1 is not drawn like -11 or 0.
TEST(Chart, BarsOnOneAxisWithNegativesBelowIt) {
  // Reduces a bar to its class, x and width, for example "neg 89 11", and gives "none" when the
  // SVG has no rect.
  const auto rect = [](const std::string& svg) {
    std::smatch m;
    if (!std::regex_search(
            svg, m, std::regex("<rect class=\"(\\w+)\" x=\"(\\d+)\" y=\"0\" width=\"(\\d+)\""))) {
      // Wrapped in std::string because both returns of the lambda must have the same type.
      return std::string("none");
    }
    return fmt::format("{} {} {}", m[1].str(), m[2].str(), m[3].str());
  };
  // A value is a flag for negative and a magnitude, so {true, 11} is -11. The unsigned magnitude
  // leaves room for 2^63, which the smallest int64_t needs.
  const web::BarValue mixed[] = {{false, 100}, {false, 0}, {true, 1}, {true, 11}, {true, 100}};
  const std::vector<std::string> bars = web::BarsSvg(mixed);
  ASSERT_EQ(bars.size(), 5u);
  // The axis at 100 of 200: each side 100 pixels for 100.
  EXPECT_EQ(rect(bars[0]), "pos 100 100");
  EXPECT_EQ(rect(bars[1]), "none");
  EXPECT_EQ(rect(bars[2]), "neg 99 1");
  // A negative bar ends at the axis, so one of width 11 starts at 100 - 11 = 89.
  EXPECT_EQ(rect(bars[3]), "neg 89 11");
  EXPECT_EQ(rect(bars[4]), "neg 0 100");
  // The axis is drawn in every row, also in the row of 0, which has no bar.
  for (const std::string& b : bars) EXPECT_TRUE(Has(b, "x1=\"100\"")) << b;

  // The widest numbers the file holds, exactly: no overflow on either side.
  const web::BarValue extremes[] = {{false, store::kMaxStoredCoins},
                                    {false, store::kMaxStoredCoins / 2},
                                    {true, uint64_t{1} << 63}};
  // The two sides span 2^63 - 1 and 2^63, together 2^64 - 1, the most that uint64_t holds.
  // Multiplying such a value by the width of 200 needs more than 64 bits.
  const std::vector<std::string> wide = web::BarsSvg(extremes);
  EXPECT_EQ(rect(wide[0]), "pos 100 99");  // (2^63 - 1) of 2^64 - 1, floored
  // Half of the largest balance is 2^62 - 1, which comes to just under 50 pixels and is floored to
  // 49.
  EXPECT_EQ(rect(wide[1]), "pos 100 49");
  EXPECT_EQ(rect(wide[2]), "neg 0 100");
  const web::BarValue positive[] = {{false, 7}, {false, 1}};
  EXPECT_EQ(rect(web::BarsSvg(positive)[0]), "pos 0 200");  // no negatives: the axis at 0
  // 1 of 7 on 200 pixels is 28.57, floored to 28.
  EXPECT_EQ(rect(web::BarsSvg(positive)[1]), "pos 0 28");
  EXPECT_TRUE(web::BarsSvg({}).empty());
}

TEST(WebSettings, ListenAddressAndBotRecord) {
  const struct {
    const char* listen;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"[::1]:1", true},
      {"localhost:65535", true},
      {"0.0.0.0:80", true},
      {"127.0.0.1", false},
      {"127.0.0.1:0", false},
      {":8080", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80x", false},
      {"::1:80", false},
      {"[::1]80", false},
      {"a b:80", false},
      {"no.such.host.invalid:80", false},
  };
  // The ports 0 and 65536 lie just outside the range, and an IPv6 address needs its brackets,
  // since in "::1:80" the port cannot be told from the address. The last host is well formed but
  // cannot be resolved: names under .invalid never exist.
  for (const auto& c : cases) {
    auto s = web::MakeWebSettings(MapEnvironment({{"BIX_WEB_LISTEN", c.listen}}));
    EXPECT_EQ(s.ok(), c.ok) << c.listen << ": " << s.error();
    if (!c.ok) {
      // The message must name the setting, so that the operator knows which one to change.
      EXPECT_TRUE(Has(s.error(), "BIX_WEB_LISTEN=\"")) << s.error();
    }
  }
  // With nothing set, the built-in values must themselves pass the checks.
  auto built_in = web::MakeWebSettings(MapEnvironment({}));
  ASSERT_TRUE(built_in) << built_in.error();
  EXPECT_EQ(built_in->Listen.Text, "127.0.0.1:8080");
  EXPECT_EQ(built_in->BotNick, "vudo");
  auto bad_nick = web::MakeWebSettings(MapEnvironment({{"BIX_NICK", "two words"}}));
  EXPECT_FALSE(bad_nick);
}

// The bot's rules and refusals: BIX_NICK as the bot takes it (a nick the bot
// refuses names no record of the file), the address as the bot's, a control
// character refused in either; the table is the web's list in core.
TEST(WebSettings, RefusedAsTheBotRefuses) {
  // The common end of the nick messages; the cases put the setting and its quoted value in front.
  const std::string kNickRule =
      ": a nick starts with a letter or one of []\\`_^{|} and goes on with those, digits and "
      "\"-\", at most 32 bytes";
  const struct {
    std::string name, value;
    // The whole message, compared exactly, unlike the part looked for in the test above.
    std::string refused;  // empty: accepted
  } cases[] = {
      {"BIX_NICK", "[v]u_do-2", ""},
      {"BIX_NICK", "1abc", "BIX_NICK=\"1abc\"" + kNickRule},
      {"BIX_NICK", "two words", "BIX_NICK=\"two words\"" + kNickRule},
      {"BIX_NICK", std::string(33, 'v'), "BIX_NICK=\"" + std::string(33, 'v') + "\"" + kNickRule},
      {"BIX_NICK", "vu\tdo", "BIX_NICK=\"vu\\x09do\": a control character is not allowed"},
      {"BIX_WEB_LISTEN", "127.0.0.1",
       "BIX_WEB_LISTEN=\"127.0.0.1\": an address is host:port, or [v6addr]:port, with a port "
       "from 1 to 65535"},
      {"BIX_WEB_LISTEN", "127.0.0.1:+80",
       "BIX_WEB_LISTEN=\"127.0.0.1:+80\": an address is host:port, or [v6addr]:port, with a port "
       "from 1 to 65535"},
      {"BIX_WEB_LISTEN", "127.0.0.1:\n80",
       "BIX_WEB_LISTEN=\"127.0.0.1:\\x0a80\": a control character is not allowed"},
  };
  // 33 bytes is one over the limit for a nick. "+80" is refused although many number parsers take
  // a sign. Control characters are shown as \x09 or \x0a so that they cannot break up the line of
  // the message, and they are reported ahead of the fault in the form of the address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto s = web::MakeWebSettings(MapEnvironment({{c.name, c.value}}));
    // Covers both outcomes: for an accepted value the error is the empty string.
    EXPECT_EQ(s.error(), c.refused);
    if (s && c.name == "BIX_NICK") {
      // An accepted nick is kept exactly as given, brackets included.
      EXPECT_EQ(s->BotNick, c.value);
    }
  }
  // Leading zeros are accepted: the text stays as written while the port becomes 80, checked below
  // in the socket address.
  auto both = web::MakeWebSettings(
      MapEnvironment({{"BIX_NICK", "gamebot"}, {"BIX_WEB_LISTEN", "127.0.0.1:00080"}}));
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->BotNick, "gamebot");
  EXPECT_EQ(both->Listen.Text, "127.0.0.1:00080");
  sockaddr_in v4{};
  // The length shows that the address is an IPv4 one before its bytes are read as sockaddr_in.
  ASSERT_EQ(both->Listen.Len, sizeof v4);
  // Copied instead of cast, which avoids reading the storage through a pointer of another type.
  std::memcpy(&v4, &both->Listen.Addr, sizeof v4);
  // The port is stored in network byte order.
  EXPECT_EQ(ntohs(v4.sin_port), 80);
  // The names that MakeWebSettings looks up must match the list in kWebSettingNames, so a new
  // setting has to be added in both places.
  EXPECT_EQ(NamesAsked([](const EnvLookup& env) { EXPECT_TRUE(web::MakeWebSettings(env)); }),
            std::vector<std::string>(std::begin(kWebSettingNames), std::end(kWebSettingNames)));
}

using SiteTest = WebTest;

TEST_F(SiteTest, FrontPageShowsEveryBoardWithWholeNicksExactNumbersAndLinks) {
  MakePlayer("whale", store::kMaxStoredCoins);
  MakePlayer("<img src=x onerror=alert(1)>", 300);
  // A slash in the nick tests the link, and the smallest int64_t tests the strength board, both in
  // one record.
  MakePlayer("a/b", [](store::Player& p) {
    p.Anarchy = std::numeric_limits<int64_t>::min();
    p.Coins = 150;
  });
  const Response r = Get("/");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "text/html; charset=utf-8");
  EXPECT_TRUE(Has(r.Body, "<title>bixbot standings</title>"));
  // The richest in rank order, each entry its nick then its number; the bot
  // is not on it.
  const std::regex entry(
      "<li><span class=\"entry\"><a href=\"/player/([^\"]*)\" title=\"[^\"]*\"><bdi "
      "class=\"name\">([^<]*)</bdi></a> <span class=\"n\">([^<]*)");
  // Cuts out the richest board, from its id to the end of its list, so that entries of the other
  // boards are not counted.
  const size_t richest = r.Body.find("id=\"board-richest\""), next = r.Body.find("</ol>", richest);
  // Must come before substr, which throws when its start is npos.
  ASSERT_NE(richest, std::string::npos);
  const std::string list = r.Body.substr(richest, next - richest);
  std::vector<std::array<std::string, 3>> got;
  // A default-made iterator marks the end. The iterators point into list and entry, so both have
  // to be named variables that outlive the loop.
  for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it) {
    // The three captures are the nick as encoded in the link, the nick as shown, and the number.
    got.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  const std::vector<std::array<std::string, 3>> want = {
      {"whale", "whale", "9,223,372,036,854,775,807"},
      {"%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E", "&lt;img src=x onerror=alert(1)&gt;", "300"},
      {"a%2Fb", "a/b", "150"},
  };
  // Comparing the whole list also shows that the bot is not on it: there are three entries and no
  // more.
  EXPECT_EQ(got, want);
  EXPECT_FALSE(Has(r.Body, "<img"));
  // The strength of a/b, which is on another board and so is looked for in the whole page.
  EXPECT_TRUE(Has(r.Body, "-9,223,372,036,854,775,808"));
  for (const store::BoardInfo& b : store::kBoards) {
    EXPECT_TRUE(Has(r.Body, fmt::format("<section id=\"{}\">", b.Name))) << b.Name;
  }
  EXPECT_EQ(std::count(r.Body.begin(), r.Body.end(), '\n') > 10, true);
  EXPECT_EQ(Get("/style.css").ContentType, "text/css; charset=utf-8");
}

TEST_F(SiteTest, BoardsJsonHoldsExactIntegersUnderTheColumnNames) {
  MakePlayer("whale", store::kMaxStoredCoins);
  MakePlayer("weak", [](store::Player& p) {
    p.Anarchy = -5;
    p.CoinsLost = store::kMaxStoredCoins;
    p.Bankrupcy = std::numeric_limits<int64_t>::max();
  });
  const Response r = Get("/api/leaderboards.json");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.ContentType, "application/json");
  // Checked in the raw text before parsing: 9223372036854775807 has no exact double, so a number
  // that had passed through floating point would show other digits here.
  EXPECT_TRUE(Has(r.Body, "{\"coins\":9223372036854775807,\"nick\":\"whale\"}"));
  EXPECT_TRUE(Has(r.Body, "{\"coins_lost\":9223372036854775807,\"nick\":\"weak\"}"));
  EXPECT_TRUE(Has(r.Body, "{\"bankrupcy\":9223372036854775807,\"nick\":\"weak\"}"));
  // No number may be written as a floating-point one, such as 5.0.
  EXPECT_FALSE(Has(r.Body, ".0"));
  const Json j = Json::parse(r.Body);
  const std::pair<const char*, const char*> boards[] = {{"richest", "coins"},
                                                        {"strongest", "anarchy"},
                                                        {"healthiest", "health"},
                                                        {"losers", "coins_lost"},
                                                        {"bankruptest", "bankrupcy"}};
  for (const auto& [board, column] : boards) {
    ASSERT_TRUE(j.contains(board)) << board;
    for (const Json& e : j[board]) {
      // Every entry of every board has a nick and an integer under the name of that board's
      // column.
      EXPECT_TRUE(e.contains("nick") && e[column].is_number_integer()) << board << e.dump();
    }
  }
  EXPECT_EQ(j["richest"][0]["coins"].get<uint64_t>(), store::kMaxStoredCoins);
  // The strongest board runs from high to low, so the one negative strength stands last.
  EXPECT_EQ(j["strongest"].back()["anarchy"].get<int64_t>(), -5);
}

TEST_F(SiteTest, PlayerPageAndJsonMatchTheRecordCaseInsensitively) {
  const store::Player bob = MakePlayer("bob", [](store::Player& p) {
    p.Coins = 1234567;
    p.Anarchy = 250;
    p.Health = 8;
    p.CoinsLost = 42;
    p.Bankrupcy = 3;
    p.LastMined = kNow - 100;         // may mine at kNow + 500
    p.LastRested = kNow - 43200 - 1;  // may rest now
  });
  db->Act(bob, game::ActionBench);
  // The store stamps actions by the clock, so the clock is set back a minute to date the pity
  // money at kNow - 60, then forward again. This gives the "1 minute ago" and the 09:59:00
  // expected below.
  clock.Advance(-60);
  db->Act(bob, game::ActionPity);
  clock.Advance(60);
  // Performed at second 5 of 1970, so it sorts last and must show as "action 99" instead of being
  // dropped or failing the page.
  store::Action unknown{bob.ID, 99, 5};  // a kind the game does not know
  db->Save(unknown);
  const Response page = Get("/player/BOB");
  ASSERT_EQ(page.Status, 200);
  // kNow is 08:00:00 UTC on 2027-01-15. Times are rounded down to the largest unit: 500 seconds
  // are "in 8 minutes", the 32 hours until the next bench "in 1 day", and 1 hour 59 minutes "in 1
  // hour".
  for (const char* part :
       {"<title>bob - bixbot standings</title>", "<h1><bdi class=\"name\">bob</bdi></h1>",
        "<dt>Coins</dt><dd class=\"n\">1,234,567</dd>", "<dt>Strength</dt><dd class=\"n\">250</dd>",
        "<dt>Level</dt><dd class=\"n\">12</dd>", "<dt>Health</dt><dd class=\"n\">8</dd>",
        "<dt>Coins lost</dt><dd class=\"n\">42</dd>",
        "<dt>Times bankrupt</dt><dd class=\"n\">3</dd>",
        "<dt>#mine</dt><dd><time title=\"2027-01-15 08:08:20 UTC\">in 8 minutes</time></dd>",
        "<dt>#rest</dt><dd>now</dd>",
        "<dt>#bench</dt><dd><time title=\"2027-01-16 16:00:00 UTC\">in 1 day</time></dd>",
        "<dt>#riot</dt><dd>now</dd>",
        "<dt>#bankrupt (pity money)</dt><dd><time title=\"2027-01-15 09:59:00 UTC\">in 1 "
        "hour</time>",
        "<tr><td>bench</td><td><time title=\"2027-01-15 08:00:00 UTC\">just now</time></td></tr>\n"
        "<tr><td>bankrupt</td><td><time title=\"2027-01-15 07:59:00 UTC\">1 minute ago</time></td>"
        "</tr>\n<tr><td>action 99</td><td><time title=\"1970-01-01 00:00:05 UTC\">",
        "<p id=\"read-at\">Data read at <time title=\"2027-01-15 08:00:00 UTC\">08:00:00 "
        "UTC</time> "
        "(just now)."}) {
    EXPECT_TRUE(Has(page.Body, part)) << part << "\n" << page.Body;
  }
  // Asked for in another mix of capitals than the page above, and the nick still comes back as
  // stored.
  const Response json = Get("/api/players/Bob.json");
  ASSERT_EQ(json.Status, 200);
  const Json j = Json::parse(json.Body);
  EXPECT_EQ(j["nick"], "bob");
  EXPECT_EQ(j["coins"], 1234567);
  EXPECT_EQ(j["anarchy"], 250);
  EXPECT_EQ(j["coins_lost"], 42);
  EXPECT_EQ(j["bankrupcy"], 3);
  EXPECT_EQ(j["last_mined"], kNow - 100);
  // Mined 100 seconds ago with a wait of 600, so 500 remain.
  EXPECT_EQ(j["next_mine"], kNow + 500);
  // The last rest was 43201 seconds ago, one past the wait of 43200; null means it may be done
  // now.
  EXPECT_TRUE(j["next_rest"].is_null());
  EXPECT_TRUE(j["deleted_at"].is_null());
  // The host is in the record but must not be published.
  EXPECT_FALSE(j.contains("host"));
  EXPECT_EQ(j["actions"].size(), 3u);
  // The newest action comes first, as on the page.
  EXPECT_EQ(j["actions"][0]["action"], "bench");
}

TEST_F(SiteTest, UnknownPlayersAndPathsAreNotFound) {
  MakePlayer("gone", 5);
  store::Player gone = db->UserByNick("gone").value();
  // A deleted player keeps the row and gets a time in DeletedAt; the lookups must treat such a
  // record as absent.
  gone.DeletedAt = store::Time{kNow, 0, 0};
  db->Update(gone);
  // Covers an unknown name, a deleted player, an empty name, and paths that match no page.
  for (const char* url : {"/player/nobody", "/player/gone", "/player/", "/nope", "/player"}) {
    const Response r = Get(url);
    EXPECT_EQ(r.Status, 404) << url;
    EXPECT_TRUE(Has(r.Body, "not found")) << url;
    EXPECT_EQ(r.ContentType, "text/html; charset=utf-8") << url;
  }
  // Under /api a 404 is JSON too, so that a client need not handle HTML. "/api/players/bob" fails
  // for want of its ".json".
  for (const char* url : {"/api/players/nobody.json", "/api/players/gone.json",
                          "/api/players/.json", "/api/players/bob", "/api/other"}) {
    const Response r = Get(url);
    EXPECT_EQ(r.Status, 404) << url;
    EXPECT_EQ(r.ContentType, "application/json") << url;
  }
}

TEST_F(SiteTest, BytesThatAreNotUtf8StayOnePageAndOneJsonText) {
  // 0xFF can never occur in UTF-8. 0xC3 opens a two-byte character, but the "n" after it does not
  // continue one, so each gives one U+FFFD and the "n" is kept.
  MakePlayer(std::string("bad\xFF\xC3nick"), 900);
  const Response page = Get("/");
  EXPECT_EQ(page.Status, 200);
  EXPECT_TRUE(Has(page.Body, "bad\xEF\xBF\xBD\xEF\xBF\xBDnick"));
  const Response json = Get("/api/leaderboards.json");
  EXPECT_EQ(json.Status, 200);
  // The parser refuses text that is not valid UTF-8, so this fails if the raw bytes reach the
  // output.
  EXPECT_TRUE(Json::accept(json.Body));
  // The lookup takes the bytes as stored, not the replaced ones shown on the page.
  EXPECT_EQ(Get(std::string("/player/bad\xFF\xC3nick")).Status, 200);
}

TEST_F(SiteTest, BoardsAreReadAtMostOncePerMomentOtherPagesEveryTime) {
  MakePlayer("alice", 500);
  Get("/");  // makes the site
  int64_t now_ms = 5000;
  // The cache asks the lambda for the time, and the lambda reads now_ms by reference, so the test
  // moves time by changing the variable. Boards are kept for 1000 ms.
  web::BoardCache cache(
      *site, [&] { return now_ms; }, 1000);
  const std::string front = cache.Get("/").Body, json = cache.Get("/api/leaderboards.json").Body;
  // Richer than alice, so bob would head the richest board if it were read again.
  MakePlayer("bob", 900);
  // At 999 ms the kept copy still serves; one more millisecond makes it 1000, and the boards are
  // read anew.
  now_ms += 999;
  EXPECT_EQ(cache.Get("/").Body, front);
  EXPECT_EQ(cache.Get("/api/leaderboards.json").Body, json);
  EXPECT_EQ(cache.Get("/player/bob").Status, 200);  // never kept
  now_ms += 1;
  EXPECT_TRUE(Has(cache.Get("/").Body, ">bob</bdi></a>"));
  EXPECT_TRUE(Has(cache.Get("/api/leaderboards.json").Body, "\"bob\""));
  // The time is now 1000, but the last read was at 6000. The age of -5000 is less than 1000, so a
  // plain comparison of ages would go on serving the old page.
  now_ms -= 5000;  // a clock that went back keeps nothing
  MakePlayer("carol", 950);
  EXPECT_TRUE(Has(cache.Get("/").Body, ">carol</bdi></a>"));
}

// Names that would mislead: each is isolated from the numbers around it and
// shows its control characters; the whole name stands in the link's title.
TEST(Names, ControlCharactersVisibleAndEveryNameIsolated) {
  const struct {
    std::string in, visible;
  } cases[] = {
      {"\u202E020,000,999", "<U+202E>020,000,999"},
      {"a\u200Bb\u2066c\u2069", "a<U+200B>b<U+2066>c<U+2069>"},
      {"tab\there\x7F", "tab<U+0009>here<U+007F>"},
      {"\xC2\x85next", "<U+0085>next"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // Hebrew stays
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  // Direction marks, zero-width characters and control characters are spelled out by code point,
  // while ordinary right-to-left letters stay as they are.
  for (const auto& c : cases) EXPECT_EQ(web::VisibleName(c.in), c.visible) << c.in;
  // The name is made visible first and escaped afterwards, so the angle brackets around the code
  // point are escaped along with the player's own "<".
  EXPECT_EQ(web::NameHtml("\u202Ex<"), "<bdi class=\"name\">&lt;U+202E&gt;x&lt;</bdi>");
}

TEST_F(SiteTest, MisleadingAndLongNamesShowAsTheyAre) {
  MakePlayer("\u202E020", 999'000'020);
  const std::string long_name(30, 'w');
  MakePlayer(long_name, 5);
  const Response r = Get("/");
  // No raw override may stand anywhere in the page, titles of links included, since it would
  // reverse the text after it.
  EXPECT_FALSE(Has(r.Body, "\u202E"));
  EXPECT_TRUE(Has(r.Body,
                  "<bdi class=\"name\">&lt;U+202E&gt;020</bdi></a> <span class=\"n\">"
                  "999,000,020</span>"))
      << r.Body;
  // The long name is not cut short, neither in the title nor in the visible text.
  EXPECT_TRUE(Has(r.Body, "title=\"" + long_name + "\"><bdi class=\"name\">" + long_name));
  const Response page = Get("/player/%E2%80%AE020");  // not decoded here: no such player
  EXPECT_EQ(page.Status, 404);
  // The same name as raw bytes finds the player, and the page's title shows the override spelled
  // out.
  const Response own = Get("/player/\u202E020");
  EXPECT_TRUE(Has(own.Body, "<title>&lt;U+202E&gt;020 - bixbot standings</title>")) << own.Body;
}

// The player page's places against SQL's count: ties lowest id first, the
// bot only on the boards it is on.
TEST_F(SiteTest, PlayerPageRanksOnEveryBoardAndSaysWhatTheFirstMineGives) {
  MakePlayer("ann", [](store::Player& p) {
    p.Coins = 50;
    p.Health = 3;
  });
  // Ties with ann at 50 coins but has the higher id. Behind cy with 70 and ann, ben is 3rd
  // richest; with the lowest health he is last on that board.
  MakePlayer("ben", [](store::Player& p) {
    p.Coins = 50;
    p.Health = -11;
  });
  MakePlayer("cy", [](store::Player& p) {
    p.Coins = 70;
    p.Health = -1;
  });
  // The bot's own record (made by the fixture's game) is on every board but
  // the richest.
  const std::string live =
      ReadRows(path(), "SELECT COUNT(*) FROM players WHERE deleted_at IS NULL")[0][0];
  // Counts every live record, the bot's included, so the richest board has one fewer than this.
  const int64_t all = std::stoll(live);
  const Response ben = Get("/player/ben");
  ASSERT_EQ(ben.Status, 200);
  for (const std::string& part :
       {fmt::format(">3rd richest</a> of {}</li>", all - 1),
        fmt::format(">{} healthiest</a> of {}</li>", web::Ordinal(all), all),
        std::string("<dt>#mine</dt><dd>now: the first #mine hands you a pickaxe")}) {
    EXPECT_TRUE(Has(ben.Body, part)) << part << "\n" << ben.Body;
  }
  EXPECT_TRUE(Has(Get("/player/cy").Body, ">1st richest</a>"));
  // The bot has a page like any player, but the page must say that it has no place on the richest
  // board.
  const Response bot = Get("/player/vudo");
  EXPECT_TRUE(Has(bot.Body, "not on the richest board")) << bot.Body;
  EXPECT_EQ(web::Ordinal(1), "1st");
  // 12 and 111 take "th" although they end in 2 and 1; 1002 takes "nd" and also gets its comma.
  EXPECT_EQ(web::Ordinal(12), "12th");
  EXPECT_EQ(web::Ordinal(23), "23rd");
  EXPECT_EQ(web::Ordinal(111), "111th");
  EXPECT_EQ(web::Ordinal(1002), "1,002nd");
}

// /players: every player in pages of 50 by any board's column, in the
// boards' order; the search finds by name (the store's lookup, then the
// names that begin so).
TEST_F(SiteTest, PlayersInPagesByAnyColumnAndTheSearch) {
  // Coins take just seven values, so about 17 players share each one and ties run across the page
  // ends, where an order without the id could repeat or lose players. Strength runs from 60 down
  // to -59 without ties.
  for (int i = 0; i < 120; ++i) {
    MakePlayer(fmt::format("p{:03}", i), [&](store::Player& p) {
      p.Coins = static_cast<uint64_t>(i % 7);
      p.Anarchy = 60 - i;
    });
  }
  // Collects the linked names in page order, to be compared with the list that SQL gives.
  const auto entries = [](const std::string& body) {
    std::vector<std::string> out;
    const std::regex nick("<li><span class=\"entry\"><a href=\"/player/([^\"]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), nick), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  // The expected page, straight from the file: the order by column, ties by id, and the bot left
  // out by its nick.
  const auto sql = [&](const std::string& order, int offset) {
    std::vector<std::string> out;
    for (const auto& row : ReadRows(path(), fmt::format("SELECT nick FROM players WHERE deleted_at "
                                                        "IS NULL AND nick != 'vudo' ORDER BY {}, "
                                                        "id LIMIT 50 OFFSET {}",
                                                        order, offset))) {
      out.push_back(row[0]);
    }
    return out;
  };
  Get("/style.css");  // makes the site
  // The query is passed as name and value pairs, already split.
  web::Request r{"/players", {{"by", "richest"}, {"page", "2"}}};
  const Response richest = site->Get(r);
  ASSERT_EQ(richest.Status, 200);
  // Page 2 skips the first 50, so it holds places 51 to 100 and its list starts at 51.
  EXPECT_EQ(entries(richest.Body), sql("coins DESC", 50));
  EXPECT_TRUE(Has(richest.Body, "<ol class=\"board\" id=\"board-all\" start=\"51\">"));
  EXPECT_TRUE(Has(richest.Body, "120 players; page 2 of 3."));
  // The & in the link is written as &amp; because it stands inside an attribute.
  EXPECT_TRUE(Has(richest.Body, "href=\"/players?by=richest&amp;page=3\">Next</a>"));
  EXPECT_TRUE(Has(richest.Body, "<title>Players by richest, page 2 - bixbot standings</title>"));
  // The last page, and numbers that are no page.
  for (const char* page : {"3", "99", "999999999999999999999"}) {
    const Response last = site->Get(web::Request{"/players", {{"by", "anarchy"}, {"page", page}}});
    EXPECT_TRUE(Has(last.Body, "page 3 of 3")) << page;
  }
  // Zero, a negative number, text and an empty value all give the first page instead of an error.
  for (const char* page : {"0", "-1", "x", ""}) {
    const Response first = site->Get(web::Request{"/players", {{"page", page}}});
    EXPECT_TRUE(Has(first.Body, "page 1 of 3")) << page;
  }
  // The bot's own record is on the strongest board: one more there.
  const Response strongest = site->Get(web::Request{"/players", {{"by", "strongest"}}});
  EXPECT_TRUE(Has(strongest.Body, "121 players; page 1 of 3.")) << strongest.Body;

  // The capital P shows that the search ignores case; the names that begin so are the ten from
  // p010 to p019.
  const Response found = site->Get(web::Request{"/players", {{"q", "P01"}}});
  std::vector<std::string> want;
  for (int i = 10; i < 20; ++i) want.push_back(fmt::format("p{:03}", i));
  const size_t list = found.Body.find("<ul id=\"found\">");
  ASSERT_NE(list, std::string::npos) << found.Body;
  std::vector<std::string> got;
  const std::regex link("<li><a href=\"/player/([^\"]+)\"");
  // Limited to the list of results, so that other links on the page are not counted.
  const std::string part = found.Body.substr(list, found.Body.find("</ul>", list) - list);
  for (std::sregex_iterator it(part.begin(), part.end(), link), end; it != end; ++it) {
    got.push_back((*it)[1]);
  }
  EXPECT_EQ(got, want);
  // A full name finds its player too, again whatever the case.
  const Response exact = site->Get(web::Request{"/players", {{"q", "P007"}}});
  EXPECT_TRUE(Has(exact.Body, "href=\"/player/p007\"")) << exact.Body;
  const Response none = site->Get(web::Request{"/players", {{"q", "<zz>"}}});
  EXPECT_TRUE(Has(none.Body, "Nobody by that name."));
  // The search text is put back into the input field, so it must be escaped there as well.
  EXPECT_TRUE(Has(none.Body, "value=\"&lt;zz&gt;\""));
  EXPECT_FALSE(Has(none.Body, "<zz>"));
}

TEST(WebSettings, TheJoinLineFromTheBotsSettingsOrTheOperatorsText) {
  auto built_in = web::MakeWebSettings(MapEnvironment({}));
  ASSERT_TRUE(built_in) << built_in.error();
  // The whole line is compared, so a change to the default server or channels has to be made here
  // too.
  EXPECT_EQ(web::JoinLine(*built_in),
            "To play, connect to the IRC server 127.0.0.1:6697 (TLS), join #bix or #bixcasino and "
            "say #rest first: everyone starts unconscious. #help lists the commands.");
  auto set = web::MakeWebSettings(MapEnvironment(
      {{"BIX_SERVER_ADDRESS", "irc.example.net:6697"}, {"BIX_PERMITTED_CHANNELS", "#a,#b,#c"}}));
  ASSERT_TRUE(set) << set.error();
  // With three channels, commas separate all but the last two, which are joined by "or".
  EXPECT_TRUE(Has(web::JoinLine(*set), "irc.example.net:6697 (TLS), join #a, #b or #c and"));
  // The operator's text replaces the whole line; nothing is added to it.
  auto text = web::MakeWebSettings(MapEnvironment({{"BIX_WEB_JOIN_TEXT", "Ask at the desk"}}));
  EXPECT_EQ(web::JoinLine(*text), "Ask at the desk");
  // An address without a port is refused, and the message names the setting and its value.
  auto bad = web::MakeWebSettings(MapEnvironment({{"BIX_SERVER_ADDRESS", "nowhere"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Has(bad.error(), "BIX_SERVER_ADDRESS=\"nowhere\"")) << bad.error();
}

}  // namespace
}  // namespace bix::testing
