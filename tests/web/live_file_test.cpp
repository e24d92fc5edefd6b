// The file as the page finds it from one request to the next: put in place
// by a restore, deleted and back, locked by another program, in WAL mode
// with the bot stopped; and that nothing is ever made beside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bix/web/board_cache.h"
#include "web/web_fixture.h"

namespace bix::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

size_t Count(const std::string& s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

using LiveFileTest = WebTest;

// A restore puts another file in place (a copy moved over it, as install
// does); an rm takes it away; it comes back. Each is noticed at the next
// request and logged once.
TEST_F(LiveFileTest, AReplacedFileIsOpenedAnewAndAMissingOneSaysSo) {
  MakePlayer("alice", 5);
  EXPECT_TRUE(Has(Get("/player/alice").Body, "<dd class=\"n\">5</dd>"));
  // The copy: the same file with other coins, put in place by rename.
  const std::string copy = dir.File("copy.db");
  fs::copy_file(path(), copy);
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "UPDATE players SET coins = 777 WHERE nick = 'alice'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(c);
  }
  fs::rename(copy, path());
  EXPECT_TRUE(Has(Get("/player/alice").Body, "<dd class=\"n\">777</dd>"));
  EXPECT_TRUE(Has(log.str(), "bix.db was replaced; opened anew")) << log.str();

  fs::copy_file(path(), copy);
  fs::remove(path());
  for (const char* url : {"/", "/player/alice", "/players"}) {
    const web::Response r = Get(url);
    EXPECT_EQ(r.Status, 503) << url;
    EXPECT_TRUE(Has(r.Body, "bix.db is missing")) << url << r.Body;
  }
  const web::Response json = Get("/api/leaderboards.json");
  EXPECT_EQ(json.Status, 503);
  EXPECT_TRUE(Has(json.Body, "is missing")) << json.Body;
  EXPECT_EQ(Get("/style.css").Status, 200);
  EXPECT_EQ(Count(log.str(), "is missing"), 1u) << log.str();
  EXPECT_FALSE(fs::exists(path()));  // nothing made in its place

  fs::rename(copy, path());
  EXPECT_TRUE(Has(Get("/player/alice").Body, "<dd class=\"n\">777</dd>"));
  EXPECT_EQ(Count(log.str(), "is back"), 1u) << log.str();
}

// Another program's write lock: the boards come from the last good copy at
// once, saying its age; a page without a copy says the file is locked;
// nothing that needs no file waits; the first read after the lock is gone
// is current again.
TEST_F(LiveFileTest, UnderAnotherProgramsLockTheBoardsComeFromTheLastCopyWithItsAge) {
  MakePlayer("alice", 5);
  Get("/style.css");  // makes the site
  site->SetWaitMs(20);
  int64_t now_ms = 10'000;
  web::BoardCache cache(
      *site, [&] { return now_ms; }, 1000);
  const auto request = [](std::string path) { return web::Request{std::move(path), {}}; };
  ASSERT_FALSE(cache.AtOnce(request("/")));  // nothing kept yet: to the reader
  ASSERT_EQ(cache.Slow(request("/")).Status, 200);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  clock.Advance(9);
  now_ms += 9000;
  ASSERT_FALSE(cache.AtOnce(request("/")));  // the copy is old: the file is tried
  const web::Response old = cache.Slow(request("/"));
  EXPECT_EQ(old.Status, 200);
  EXPECT_TRUE(
      Has(old.Body, "as of <time title=\"2027-01-15 08:00:00 UTC\">08:00:00</time>, 9 s ago"))
      << old.Body;
  EXPECT_TRUE(Has(old.Body, ">alice</bdi></a>"));
  // Until the next try a second on, every board request is answered at once.
  now_ms += 500;
  const std::optional<web::Response> at_once = cache.AtOnce(request("/"));
  ASSERT_TRUE(at_once);
  EXPECT_TRUE(Has(at_once->Body, ", 9 s ago")) << at_once->Body;
  EXPECT_TRUE(cache.AtOnce(request("/style.css")));
  const web::Response player = cache.Slow(request("/player/alice"));
  EXPECT_EQ(player.Status, 503);
  EXPECT_TRUE(player.Locked);
  EXPECT_TRUE(Has(player.Body, "locked by another program")) << player.Body;

  ASSERT_EQ(sqlite3_exec(other, "UPDATE players SET coins = 6 WHERE nick = 'alice'; COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  now_ms += 600;
  ASSERT_FALSE(cache.AtOnce(request("/")));
  const web::Response fresh = cache.Slow(request("/"));
  EXPECT_TRUE(Has(fresh.Body, "Data read at")) << fresh.Body;
  EXPECT_FALSE(Has(fresh.Body, "as of"));
  EXPECT_TRUE(Has(fresh.Body, "<span class=\"n\">6</span>"));
  EXPECT_EQ(cache.Slow(request("/player/alice")).Status, 200);
}

// A WAL file whose bot has stopped: no -wal or -shm beside it. It is read
// without making either, and when the bot writes again (a -wal appears) the
// page reads what it wrote. A -wal without its -shm is refused, saying why
// and what to do.
TEST_F(LiveFileTest, AWalFileIsReadWithoutMakingAnyFile) {
  MakePlayer("alice", 5);
  game.reset();
  db.reset();
  {
    auto wal = store::BixDb::Open(path(), clock, log, "vudo", store::ConsoleStyle::Full,
                                  store::JournalMode::Wal);
    ASSERT_TRUE(wal) << wal.error();
  }  // the bot stops: its last connection takes -wal and -shm away
  const std::vector<std::string> stopped = Names(dir.path());
  ASSERT_FALSE(fs::exists(path() + "-wal"));
  ASSERT_FALSE(fs::exists(path() + "-shm"));
  for (const char* url : {"/", "/player/alice", "/players", "/api/leaderboards.json"}) {
    EXPECT_EQ(Get(url).Status, 200) << url;
  }
  EXPECT_EQ(Names(dir.path()), stopped);

  auto bot = store::BixDb::Open(path(), clock, log, "vudo", store::ConsoleStyle::Full,
                                store::JournalMode::Wal);
  ASSERT_TRUE(bot) << bot.error();
  store::Player alice = (*bot)->UserByNick("alice").value();
  alice.Coins = 88;
  (*bot)->Update(alice);
  EXPECT_TRUE(Has(Get("/player/alice").Body, "<dd class=\"n\">88</dd>"));
  site.reset();
  live.reset();
  bot->reset();

  // A -wal left without its -shm.
  std::ofstream(path() + "-wal").close();
  ASSERT_FALSE(fs::exists(path() + "-shm"));
  auto refused = store::ReadOnlyDb::Open(path(), "vudo");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Has(refused.error(), "bix.db-shm is missing")) << refused.error();
  EXPECT_TRUE(Has(refused.error(), "Start the bot once")) << refused.error();
  EXPECT_FALSE(fs::exists(path() + "-shm"));
}

}  // namespace
}  // namespace bix::testing
