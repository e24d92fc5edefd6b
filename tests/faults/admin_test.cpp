// bixbot-admin on the file of a running bixbot: each command and each
// refusal end to end, the bot answering from the corrected balances between
// them, and the check holding (or naming what another program changed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "faults/fault_support.h"
#include "support/sql_rows.h"

namespace bix::faults {
namespace {

using testing::TlsTestServer;
using testing::TlsTestServerOptions;

struct AdminRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// bixbot-admin (the path in $BIXBOT_ADMIN) with `args`, in `dir`, as the
// operator "ops" (SUDO_USER).
AdminRun Admin(const std::string& dir, const std::vector<std::string>& args) {
  AdminRun r;
  const char* path = std::getenv("BIXBOT_ADMIN");
  if (path == nullptr) {
    ADD_FAILURE() << "BIXBOT_ADMIN names no program";
    return r;
  }
  std::vector<std::string> argv = {"bixbot-admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string sudo = "SUDO_USER=ops", tz = "TZ=UTC0";
  char* env[] = {sudo.data(), tz.data(), nullptr};
  const std::string out = dir + "/admin.out", err = dir + "/admin.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path, &fa, nullptr, cargv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// The command id in "command 12: ...".
int64_t CommandId(const std::string& out) {
  return out.starts_with("command ") ? std::stoll(out.substr(8)) : 0;
}

TEST(AdminTest, CorrectionsBesideARunningBot) {
  testing::TempDir dir(testing::TempDir::kOnDisk);
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  BotProcess bot(dir.path(), server.ca_file(), {{"BIX_JOURNAL_MODE", "wal"}});
  Session s(server);
  ASSERT_TRUE(s.Start());
  const std::string coins = " bixcoin balance: ";
  ASSERT_TRUE(s.Ask("ann", "#coins"));
  ASSERT_TRUE(s.Ask("bo", "#coins"));
  auto balance = [&](const std::string& nick) {
    std::optional<std::string> r = s.Ask(nick, "#coins");
    return r ? r->substr(0, r->find('.')) : "(no reply)";
  };

  // give and take: a command each, the bot plays on from the new balance.
  AdminRun r = Admin(dir.path(), {"give", "Ann", "50", "--reason", "lost to a bug"});
  ASSERT_EQ(r.status, 0) << r.err;
  const int64_t give = CommandId(r.out);
  EXPECT_EQ(r.out, "command " + std::to_string(give) + ": ann +50 coins, 100 -> 150\n");
  EXPECT_EQ(balance("ann"), "ann's bixcoin balance: 150");
  r = Admin(dir.path(), {"take", "bo", "30", "--reason=cheated"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(balance("bo"), "bo's bixcoin balance: 70");
  ASSERT_EQ(s.Ask("ann", "#send bo 20").value_or(""),
            "ann sent bo 20 bixcoin. ann has 130 bixcoin, bo has 90 bixcoin");

  // The refusals: exit 1, the reason on stderr, nothing changed.
  std::ofstream(dir.File("notes.db")) << std::string(4096, 'x');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"take", "bo", "91", "--reason", "x"}, "bo has only 90 coins; take never goes below 0"},
      {{"give", "bo", "9223372036854775807", "--reason", "x"},
       "bo has 90 coins and can take only 9223372036854775717 more"},
      {{"give", "ann", "5"}, "give is refused without a reason: --reason TEXT"},
      {{"take", "ann", "5", "--reason", "  "}, "take is refused without a reason: --reason TEXT"},
      {{"give", "nobody", "5", "--reason", "x"}, "no player nobody"},
      {{"revert", "999999", "--reason", "x"}, "no command 999999 in the ledger"},
      {{"forget", "vudo", "--reason", "x"}, "vudo is the bot's own record, which is not forgotten"},
      {{"--file", "missing.db", "check"}, "cannot open missing.db: No such file or directory"},
      {{"--file", "notes.db", "check"}, "notes.db cannot be read: file is not a database"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = Admin(dir.path(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "bixbot-admin: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  for (const std::vector<std::string>& usage :
       std::vector<std::vector<std::string>>{{},
                                             {"give", "ann", "lots", "--reason", "x"},
                                             {"check", "extra"},
                                             {"history"},
                                             {"frobnicate"}}) {
    EXPECT_EQ(Admin(dir.path(), usage).status, 2);
  }

  // revert: the opposite rows as a new command, once; never below 0.
  r = Admin(dir.path(), {"revert", std::to_string(give), "--reason", "was no bug"});
  ASSERT_EQ(r.status, 0) << r.err;
  const int64_t revert = CommandId(r.out);
  EXPECT_EQ(balance("ann"), "ann's bixcoin balance: 80");
  r = Admin(dir.path(), {"revert", std::to_string(give), "--reason", "twice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bixbot-admin: command " + std::to_string(give) +
                       " was reverted already, by command " + std::to_string(revert) + "\n");
  r = Admin(dir.path(), {"history", "ann", "--limit", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 4u) << r.out;  // the header and three rows
  EXPECT_NE(rows[1].find("\trevert\t-50\t80\t-\tops: revert of command " + std::to_string(give) +
                         ": was no bug"),
            std::string::npos)
      << rows[1];
  EXPECT_NE(rows[2].find("\tsend\t-20\t130\tbo"), std::string::npos) << rows[2];
  // bo spends what the send gave: its revert would leave bo below 0.
  const int64_t send = give + 2;  // after the take's one row; the send's two rows follow
  ASSERT_TRUE(s.Ask("bo", "#send ann 90"));
  r = Admin(dir.path(), {"revert", std::to_string(send), "--reason", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("would leave bo (record"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("at -20 coins"), std::string::npos) << r.err;

  // check: every record adds up; an edit by another program is named.
  r = Admin(dir.path(), {"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 records checked: every one's rows add up to its coins\n");
  {
    DbFile db(dir.File("bix.db"));
    ASSERT_EQ(db.Exec("UPDATE players SET coins = coins + 7 WHERE nick = 'bo'"), "");
  }
  r = Admin(dir.path(), {"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("(bo): coins 7, its rows add up to 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "bixbot-admin: 1 of 3 records checked do not add up to their coins\n");

  // forget: the record loses its name, the bot no longer finds it, the
  // coins and the rows stay.
  r = Admin(dir.path(), {"forget", "ann", "--reason", "asked on 2027-01-04"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.Ask("bo", "#coins ann").value_or(""), "Who? bix?");
  EXPECT_EQ(Admin(dir.path(), {"history", "ann"}).err, "bixbot-admin: no player ann\n");
  {
    DbFile db(dir.File("bix.db"));
    EXPECT_EQ(db.Rows("SELECT count(*) FROM players WHERE nick LIKE '%ann%' OR host LIKE "
                      "'%ann%'")[0][0],
              "0");
    EXPECT_EQ(db.Rows("SELECT command FROM ledger ORDER BY id DESC LIMIT 1")[0][0], "forget");
    // The bot's rows and the admin's, between each other, one chain a record.
    EXPECT_EQ(db.Rows(testing::kBrokenChainsSql), (std::vector<std::vector<std::string>>{}));
  }
  // The bot went on throughout.
  EXPECT_EQ(balance("bo"), "bo's bixcoin balance: 7");
  server.Close();
  EXPECT_EQ(bot.Wait(), 0);
}

}  // namespace
}  // namespace bix::faults
