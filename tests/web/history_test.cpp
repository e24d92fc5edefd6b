// The history's query, its chart at the edges of a balance, and the routes
// of the history and the week's boards through the site (the query's
// arguments, an old file without a ledger).
#include <gtest/gtest.h>

#include <sstream>

#include "bix/store/bix_db.h"
#include "bix/web/history_page.h"
#include "bix/web/live_file.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace bix::web {
namespace {

TEST(HistoryQueryTest, CursorAndLimit) {
  const struct {
    QueryArgs args;
    int64_t before;
    int limit;
    const char* error;  // "" when accepted
  } cases[] = {
      {{}, 0, 50, ""},
      {{{"before", "17"}}, 17, 50, ""},
      {{{"limit", "500"}, {"before", "9"}}, 9, 500, ""},
      {{{"other", "x"}, {"limit", "1"}}, 0, 1, ""},
      {{{"limit", "501"}}, 0, 0, "limit is a number from 1 to 500"},
      {{{"limit", "0"}}, 0, 0, "limit is a number from 1 to 500"},
      {{{"limit", ""}}, 0, 0, "limit is a number from 1 to 500"},
      {{{"limit", "+5"}}, 0, 0, "limit is a number from 1 to 500"},
      {{{"before", "-3"}}, 0, 0, "before is a row id, a number from 1"},
      {{{"before", "99999999999999999999"}}, 0, 0, "before is a row id, a number from 1"},
      {{{"before", "1 "}}, 0, 0, "before is a row id, a number from 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.begin()->first + "=" + c.args.begin()->second);
    Result<HistoryQuery> q = ParseHistoryQuery(c.args, kMaxHistoryRows);
    if (c.error[0] != '\0') {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error(), c.error);
      continue;
    }
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->Before, c.before);
    EXPECT_EQ(q->Limit, c.limit);
  }
}

TEST(BalanceSvgTest, StepsStayInsideThePictureAtAnyBalance) {
  std::vector<store::LedgerRow> rows(2);
  rows[0].At = 1000;
  rows[0].Balance = INT64_MAX;
  rows[1].At = 5000;  // after the end: drawn at the end
  rows[1].Balance = 0;
  const std::string svg = BalanceSvg(7, rows, 0, 2000);
  // 7 of 2^63 - 1 is the bottom; the row after the end is drawn at the end.
  EXPECT_NE(svg.find("points=\"80,210 355,210 355,10 630,10 630,210 630,210\""), std::string::npos)
      << svg;
  EXPECT_NE(svg.find(">9,223,372,036,854,775,807</text>"), std::string::npos);
  // No rows and no balance before: the axes alone.
  EXPECT_EQ(BalanceSvg(std::nullopt, {}, 0, 2000).find("polyline"), std::string::npos);
}

TEST(HistoryRouteTest, TheHistoryAndTheWeekAnswerThroughTheSite) {
  testing::TempDir dir;
  FixedClock clock(1'800'000'000);
  std::ostringstream log;
  {
    auto db = store::BixDb::Open(dir.File("bix.db"), clock, log, "vudo");
    ASSERT_TRUE(db) << db.error();
    for (int i = 0; i < 3; ++i) {
      store::Player bob = (*db)->User("bob", "b.host");
      bob.Coins += 5;
      (*db)->Update(bob);
    }
  }
  {
    LiveFile file(dir.File("bix.db"), "vudo", log);
    Site site(file, {"vudo", ""}, clock);
    Response r = site.Get(Request{"/api/players/BOB/history.json", {{"limit", "2"}}});
    EXPECT_EQ(r.Status, 200);
    // Rows 4 and 3 of bob's four (his first coins, then three saves).
    EXPECT_NE(r.Body.find("\"before\":3}"), std::string::npos) << r.Body;
    // The cursor reaches the player page too: its one older row.
    r = site.Get(Request{"/player/bob", {{"before", "2"}}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find("<tr data-id=\"1\">"), std::string::npos) << r.Body;
    EXPECT_EQ(r.Body.find("<tr data-id=\"2\">"), std::string::npos);
    EXPECT_EQ(site.Get(Request{"/api/players/bob/history.json", {{"limit", "x"}}}).Status, 400);
    EXPECT_EQ(site.Get("/api/players/nobody/history.json").Status, 404);
    // Neither needs a copy of the file from the server's own thread.
    EXPECT_FALSE(Site::WithoutFile(Request{"/api/boards/week.json", {}}));
    EXPECT_FALSE(Site::WithoutFile(Request{"/api/players/bob/history.json", {}}));
  }
  // A file from before the ledger: the pages answer, with no history.
  testing::ReadRows(dir.File("bix.db"), "DROP TABLE ledger");
  LiveFile file(dir.File("bix.db"), "vudo", log);
  Site old(file, {"vudo", ""}, clock);
  Response r = old.Get("/player/bob");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("No history yet."), std::string::npos);
  EXPECT_EQ(old.Get("/api/players/bob/history.json").Body,
            "{\"player\":\"bob\",\"rows\":[],\"before\":null}\n");
  EXPECT_EQ(old.Get("/").Status, 200);
  EXPECT_EQ(old.Get("/api/boards/week.json").Body,
            "{\"since\":1799395200,\"winners\":[],\"losers\":[]}\n");
}

}  // namespace
}  // namespace bix::web
